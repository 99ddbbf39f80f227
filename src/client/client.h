#pragma once
// The client side of the session protocol: TCP connections to up to 16 other
// command servers at once, command lines out, classified reply lines in,
// messages and progress reports handed to installable handlers, integer,
// double and string results, and the reverse data port through which the
// other server streams bulk data.
//
// The library has no session of its own: its diagnostics go to the standard
// error stream and reply messages only to its handlers.  It never ends the
// program.  Single-threaded: every slot, buffer and handler is main-thread
// state.

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/select.h>

// Number of connection slots; `sn` (the server number) is 0 .. 15.
inline constexpr int CLN_MAX_SERVERS = 16;
// Bytes taken from a connection by one receive.
inline constexpr std::size_t CLN_RECV_SIZE = 1000;
// A formatted command line, its line end included, holds at most 1023 bytes.
inline constexpr std::size_t CLN_LINE_SIZE = 1024;
// Longest message text delivered; the rest of a longer line is dropped.
inline constexpr std::size_t CLN_MAX_TEXT = 1023;
// A wait for another server gives up when it has sent nothing for this long
// (a server busy for longer sends progress lines meanwhile), or at once when
// the command is interrupted (^C, or its session's client has gone).  The
// connection is then broken: its user disconnects.
inline constexpr int CLN_REPLY_TIMEOUT_MS = 5000;
// The bound in force, in ms: the environment's KO_CLIENT_TIMEOUT (whole
// seconds, from 1 to 600, for a machine so loaded that its servers are
// slower to begin a reply), else CLN_REPLY_TIMEOUT_MS.
int cln_reply_timeout_ms();
// The longest line (or quoted string) of a server that is read: a longer
// one ends the wait for the reply.
inline constexpr std::size_t CLN_MAX_LINE = std::size_t{1} << 20;
// Longest string result; a longer one is a malformed reply.
inline constexpr std::size_t CLN_MAX_STRING = 1023;
// Longest number text of a result or progress line; a longer one is malformed.
inline constexpr std::size_t CLN_MAX_NUMBER = 79;

// What cln_next read.
enum cln_code : int {
    CLN_END = -1,      // end of input (close, receive error, a 0xFF byte)
    CLN_PROMPT = 0,    // "> "
    CLN_ERROR = 1,     // "! text"
    CLN_INFO = 2,      // "# text"
    CLN_PROGRESS = 3,  // "@ done outoff 'text'"
    CLN_OTHER = 4,     // a line of any other class (its first character dropped)
    CLN_INT = 5,       // "* number" read as an integer
    CLN_DOUBLE = 6,    // "* number" read as a double
    CLN_STRING = 7,    // "* \"text\"" or "* (null)"
    CLN_MALFORMED = 8, // a result line that is not a value: too long, or not a number
};

// Reply handlers.  Defaults: error messages go to the standard error stream
// as "server: %s"; information and progress are dropped; library errors go
// to the standard error stream, with " (fatal)" when fatal is non-zero.
using cln_msg_handler = void (*)(int sn, const char *message);
using cln_timebar_handler = void (*)(int sn, int done, int outoff, const char *message);
using cln_error_handler = void (*)(int sn, const char *message, int fatal);

// Installs each handler that is not null, ignores SIGPIPE and marks every
// slot free.  Called once before any connection.
void cln_init(cln_msg_handler errmsg_handler, cln_msg_handler debugmsg_handler,
              cln_timebar_handler timebar_handler, cln_error_handler error_handler);

// Connects to hostname:port in the first free slot: the slot number, or -1.
int cln_connect(const char *hostname, int port);
// Sends "quit\r\n", closes the connection and the data-port listening socket
// of the slot, and frees it.  A free slot is left alone.
void cln_disconnect(int sn);
// 1 while slot sn holds an open connection, else 0.
int cln_valid(int sn);

// Formats one command line (the caller writes its line end) and sends all of
// it.  0, or -1: invalid slot, a line of more than CLN_LINE_SIZE - 1 bytes
// (refused whole, errno EMSGSIZE), an empty line, or a failed send.
int cln_cmd_printf(int sn, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Reads one reply line and returns its cln_code.  Every output may be null;
// what has none is read and dropped.  Texts are bounded (see above).
int cln_next(int sn, std::string *errmsg_return, int *int_return, double *dbl_return,
             std::string *str_return, int *done, int *outoff);

// 0 once the server's prompt has been seen, -1 when the connection is broken
// or the slot is invalid.  Blocks until one of these happens.  Lines that
// came after an earlier command was answered (a late reply, a result
// nobody asked for) are dropped, here or right after the prompt, and kept
// for cln_stale: the next command's reply is its own.
int cln_wait_prompt(int sn);
// The same wait against a bound the caller took earlier (one exchange that
// connects again shares its first bound).  A server that sent its prompt
// and then closed the connection fails the wait: nothing is sent to it.
int cln_wait_prompt_by(int sn, std::chrono::steady_clock::time_point by);
// What the last cln_wait_prompt dropped as not asked for (empty: nothing).
std::string cln_stale(int sn);
// 1 when the last wait on the connection was given up (the server silent
// beyond the bound, or ^C) and the library has reported it: the link is
// out of step, and there is no system error to add.
int cln_gave_up(int sn);
// Wait for the result of a command sent: 0 with the result stored, or -1.
int cln_wait_response(int sn, int *ret_code);
int cln_wait_double_response(int sn, double *ret_code);
int cln_wait_string_response(int sn, std::string *str_return);

// Sets up the slot's reverse data port once ("port %d" announced to the
// server) and returns its local port, or -1.
int cln_init_data_port(int sn);
// Accepts one data connection on the slot's data port: the socket, or -1.
int cln_accept(int sn);

// Sets the signal number of the slot's socket to signum / back to SIGIO.
int cln_signal(int sn, int signum);
int cln_release(int sn);

// The slot's socket (-1 for an invalid slot) and whether received reply
// bytes wait in its buffer, for callers that wait on the connection
// together with other descriptors.
int cln_socket(int sn);
int cln_buffered(int sn);

// select() helpers: add every open socket to the set (returns the largest
// descriptor, starting from n); test which ones are readable, freeing slots
// whose peer has gone.  cln_select_test returns the number found ready.
int cln_select_add(fd_set *readfds, int n);
int cln_select_test(fd_set *readfds);
