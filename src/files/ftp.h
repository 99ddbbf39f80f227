#pragma once
// A small FTP client (active mode only): one control connection per `FTP`
// record, one data connection at a time opened by PORT.  Every call leaves
// a library error number (0 success, negative for local failures and for
// unwelcome replies) that callers read with ftpGetError() and turn into
// text with ftpErrorMessage().
//
// The error number, log level and log stream are process-wide: use the
// library from one thread at a time.  There are no time-outs: a silent
// server blocks the caller in its receive.

#include "common/peer_deadline.h"

#include <cstdio>
#include <netinet/in.h>
#include <optional>
#include <string>

// Local error numbers.
enum FtpLocalError : int {
    FTP_E_SUCCESS = 0,
    FTP_E_NETWRITE = -1,
    FTP_E_NETREAD = -2,
    FTP_E_LISTEN = -3,
    FTP_E_SETSOCKOPT = -4,
    FTP_E_BIND = -5,
    FTP_E_SOCKET = -6,
    FTP_E_GETSERVBYNAME = -7,
    FTP_E_CONNECT = -8,
    FTP_E_GETSOCKNAME = -9,
    FTP_E_HOSTNAME = -10,
    FTP_E_LOCALWRITE = -20,
    FTP_E_LOCALEOF = -21,
    FTP_E_MODE = -22,
    FTP_E_NOMEM = -23,
    FTP_E_UNKNOWN = -97,
    FTP_E_ACCEPT = -98,
    FTP_E_LOCALREAD = -99,
};

inline constexpr int FTP_REPLY_SIZE = 120;   // last reply line, NUL included
inline constexpr int FTP_BUFFER_SIZE = 8192; // control-connection receive buffer

// One connection.  Made by ftpOpen, freed by ftpClose; the record owns its
// control and data sockets and closes them when it goes.
struct FTP {
    sockaddr_in client{}; // local address of the control connection
    sockaddr_in server{}; // the server's address and FTP port
    int socket = -1;      // control connection
    int dsock = -1;       // open data connection, -1 when none
    char reply[FTP_REPLY_SIZE] = {};
    char buff[FTP_BUFFER_SIZE] = {};
    char *bptr = buff; // next unread byte of buff
    int nleft = 0;     // bytes left in buff
    // The bound of the reply being read (every line of it); none: each
    // wait for bytes has a bound of its own.
    std::optional<ko::PeerDeadline> deadline;
    // A reply did not come within its bound (or the command was stopped):
    // the exchange with this server is over, and no later read on the
    // control connection waits again (a QUIT after a missing final reply
    // would otherwise double the bound).
    bool stalled = false;

    FTP() = default;
    FTP(const FTP &) = delete;
    FTP &operator=(const FTP &) = delete;
    ~FTP();
};

// Connection and commands; each returns the error number after the call.
FTP *ftpOpen(const char *host); // null on failure
int ftpClose(FTP *conn);        // QUIT, close, free (a null conn is ignored)
int ftpUser(FTP *conn, const char *user);
int ftpPass(FTP *conn, const char *password);
int ftpAuth(FTP *conn, const char *user, const char *password);
int ftpType(FTP *conn, const char *type);
int ftpSetAscii(FTP *conn);
int ftpSetBinary(FTP *conn);
int ftpDelete(FTP *conn, const char *remote_path);
// mode "r" RETR, "w" STOR, "a" APPE (either case); on success conn->dsock
// is the data connection.
int ftpOpenData(FTP *conn, const char *remote_path, const char *mode);
int ftpCloseData(FTP *conn);
int ftpWriteCmd(FTP *conn, const char *command, const char *argument);
// Reads one reply, all its lines within one bound (see ftpSetReplyTimeout).
int ftpReadReply(FTP *conn);
// 0-255, -1 when the connection gives nothing more, the bound has passed,
// or the command was stopped (^C, the client gone).
int ftpGetc(FTP *conn);
// Seconds a reply (and each wait of a data transfer for its next bytes)
// may take; 30 unless set.
void ftpSetReplyTimeout(int seconds);
int ftpGetReplyTimeout();

// Reply inspection of conn->reply.
int ftpReplyCodeMajor(FTP *conn);
int ftpReplyCodeClass(FTP *conn);
int ftpReplyCodeMinor(FTP *conn);
int ftpReplyCodeNumber(FTP *conn);
const char *ftpReplyCodeMessage(FTP *conn); // valid until the next call

// Errors.
int ftpGetError();
void ftpSetError(int n);
void ftpClrError();
const char *ftpErrorMessage(int n);
// Why the last exchange failed, in words that say whose failure it was
// ("the FTP server replied 451: ...", "no reply within 30 s"); empty when
// only the error number tells.  The first cause found is kept until
// ftpClrError() (ftpOpen calls it).
const char *ftpFailureText();
void ftpSetFailureText(const std::string &text);
// The longest line of a reply the client reads: a longer one ends the
// exchange.
inline constexpr int FTP_LINE_MAX = 65536;

// Logging: nothing is printed unless a stream is set and the line's level
// is not above the debug level.
void ftpSetDebugLevel(int level);
void ftpSetLogFile(FILE *stream);
FILE *ftpGetLogFile();
void ftpLogPrintf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void ftpLogError(int level, const char *source);

// Whole-file transfers: connect, log in, set the type, move the file, close.
int ftpPutAsciiFile(const char *host, const char *user, const char *password,
                    const char *local_path, const char *remote_path);
int ftpPutBinaryFile(const char *host, const char *user, const char *password,
                     const char *local_path, const char *remote_path);
int ftpGetAsciiFile(const char *host, const char *user, const char *password,
                    const char *local_path, const char *remote_path);
int ftpGetBinaryFile(const char *host, const char *user, const char *password,
                     const char *local_path, const char *remote_path);
int ftpPutAsciiApndFile(const char *host, const char *user, const char *password,
                        const char *local_path, const char *remote_path);
// The local file of the last whole-file transfer that failed on it, with
// the system's reason ("'name': reason"), or "".
const char *ftpLocalFileError();
// After a failed get of a whole file: "; the old local file is kept" when
// a local file of that name was there and stays as it was, else empty.
const char *ftpLocalFileKept();

// Data movers for the open data connection: bytes moved on the network
// side, or -1.
long ftpWriteAscii(FTP *conn, FILE *local);
long ftpWriteBinary(FTP *conn, FILE *local);
long ftpReadAscii(FTP *conn, FILE *local);
long ftpReadBinary(FTP *conn, FILE *local);
