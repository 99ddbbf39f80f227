// FTP client: the data movers for an open data connection and the
// whole-file transfers built on them.

#include "common/stdio_file.h"
#include "common/stop_question.h"
#include "common/user_file.h"
#include "files/ftp.h"

#include "common/send_all.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The command that moves the data stops (^C, its client gone).
bool stopped() {
    return ko::stop_requested();
}

constexpr std::size_t block_size = 8192;

// A data connection that stalled (or a stopped command) ends the exchange:
// the server's reply to it is not waited for again.
void data_stalled(FTP *conn, bool timeout, const char *what) {
    ftpSetFailureText(timeout ? std::string(what) + " within " +
                                    std::to_string(ftpGetReplyTimeout()) + " s"
                              : std::string("stopped (^C, or the client has gone)"));
    conn->stalled = true;
}

// One receive of up to block_size bytes; -1 on failure (also when no
// bytes came within the reply bound, or the command was stopped), 0 at the
// end.
ssize_t receive(FTP *conn, char *buffer) {
    const int fd = conn->dsock;
    const ko::PeerDeadline bound(ftpGetReplyTimeout());
    ssize_t n;
    do {
        const ko::PeerWait w = ko::wait_peer(fd, POLLIN, bound, ko::stop_requested);
        if (w != ko::PeerWait::ready) {
            data_stalled(conn, w == ko::PeerWait::timeout, "the FTP server sent no data");
            return -1;
        }
        n = ::recv(fd, buffer, block_size, MSG_DONTWAIT);
    } while (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK));
    return n;
}

long fail(int error) {
    ftpSetError(error);
    return -1;
}

// The name and the system's reason of the last whole-file transfer's
// local-file failure, and the errno of the last failed local write.
std::string local_failure;
int local_write_errno = 0;
bool local_kept = false; // ftpLocalFileKept

long local_write_failed(int error) {
    local_write_errno = errno ? errno : EIO;
    return fail(error);
}

// A failure of the data connection, logged under `me`.
long net_fail(const char *me, int error) {
    ftpLogError(1, me);
    return fail(error);
}

// A failure to read the local file, logged under `me`.
long local_read_fail(const char *me) {
    ftpLogPrintf(1, "%s: Error reading input file\n", me);
    return fail(FTP_E_LOCALREAD);
}

} // namespace

long ftpWriteAscii(FTP *conn, FILE *local) {
    static constexpr const char *me = "ftpWriteAscii";
    if (!conn || conn->dsock < 0 || !local) return fail(FTP_E_NETWRITE);
    // Each newline of the local file goes out as CR LF.  The text is
    // gathered into blocks so that short lines do not each cost a send.
    std::vector<char> out;
    out.reserve(2 * block_size);
    long moved = 0;
    auto flush = [&]() {
        if (!ko::send_all(conn->dsock, {out.data(), out.size()}, ftpGetReplyTimeout(), stopped)) {
            if (errno == ETIMEDOUT || errno == EINTR)
                data_stalled(conn, errno == ETIMEDOUT, "the FTP server took no data");
            return false;
        }
        moved += static_cast<long>(out.size());
        out.clear();
        return true;
    };
    for (int c; (c = std::getc(local)) != EOF;) {
        if (c == '\n') out.push_back('\r');
        out.push_back(static_cast<char>(c));
        if (out.size() >= block_size && !flush()) return net_fail(me, FTP_E_NETWRITE);
    }
    if (std::ferror(local)) return local_read_fail(me);
    if (!flush()) return net_fail(me, FTP_E_NETWRITE);
    return moved;
}

long ftpWriteBinary(FTP *conn, FILE *local) {
    static constexpr const char *me = "ftpWriteBinary";
    if (!conn || conn->dsock < 0 || !local) return fail(FTP_E_NETWRITE);
    std::vector<char> buf(block_size);
    long moved = 0;
    for (;;) {
        std::size_t n = std::fread(buf.data(), 1, buf.size(), local);
        if (n > 0) {
            if (!ko::send_all(conn->dsock, {buf.data(), n}, ftpGetReplyTimeout(), stopped)) {
                if (errno == ETIMEDOUT || errno == EINTR)
                    data_stalled(conn, errno == ETIMEDOUT, "the FTP server took no data");
                return net_fail(me, FTP_E_NETWRITE);
            }
            moved += static_cast<long>(n);
        }
        if (n < buf.size()) break;
    }
    if (std::ferror(local)) return local_read_fail(me);
    return moved;
}

long ftpReadAscii(FTP *conn, FILE *local) {
    static constexpr const char *me = "ftpReadAscii";
    if (!conn || conn->dsock < 0 || !local) return fail(FTP_E_NETREAD);
    std::vector<char> in(block_size);
    std::vector<char> out;
    out.reserve(block_size + 1);
    bool pending_cr = false; // a CR whose next byte has not arrived yet
    long moved = 0;
    auto put = [&]() {
        if (out.empty() || std::fwrite(out.data(), 1, out.size(), local) == out.size()) {
            out.clear();
            return true;
        }
        local_write_errno = errno ? errno : EIO;
        ftpLogPrintf(1, "%s: End of file detected on output file\n", me);
        return false;
    };
    for (;;) {
        ssize_t n = receive(conn, in.data());
        if (n < 0) return net_fail(me, FTP_E_NETREAD);
        if (n == 0) break;
        moved += n;
        for (ssize_t i = 0; i < n; ++i) {
            char c = in[static_cast<std::size_t>(i)];
            if (pending_cr) {
                pending_cr = false;
                if (c == '\n') {
                    out.push_back('\n');
                    continue;
                }
                out.push_back('\r');
            }
            if (c == '\r')
                pending_cr = true;
            else
                out.push_back(c);
        }
        if (!put()) return fail(FTP_E_LOCALEOF);
    }
    if (pending_cr) out.push_back('\r');
    if (!put()) return fail(FTP_E_LOCALEOF);
    return moved;
}

long ftpReadBinary(FTP *conn, FILE *local) {
    static constexpr const char *me = "ftpReadBinary";
    if (!conn || conn->dsock < 0 || !local) return fail(FTP_E_NETREAD);
    std::vector<char> in(block_size);
    long moved = 0;
    for (;;) {
        ssize_t n = receive(conn, in.data());
        if (n < 0) return net_fail(me, FTP_E_NETREAD);
        if (n == 0) break;
        if (std::fwrite(in.data(), 1, static_cast<std::size_t>(n), local) !=
            static_cast<std::size_t>(n)) {
            const long r = local_write_failed(FTP_E_LOCALWRITE);
            ftpLogPrintf(1, "%s: Error writing to output file\n", me);
            return r;
        }
        moved += n;
    }
    return moved;
}

namespace {

enum class Direction { put, get };

// One whole-file transfer.  A put opens its local file before it contacts
// the server, so a missing local file never truncates the remote one; a get
// opens its local file once the server has the remote file ready, so a
// missing remote file leaves the local one alone.  A get writes a new local
// file that takes the old one's place only when the server has confirmed
// the whole transfer: a failed or stopped transfer leaves the old file.
int transfer(const char *me, const char *host, const char *user, const char *password,
             const char *local_path, const char *remote_path, bool ascii, const char *mode) {
    const Direction dir = (mode[0] == 'r') ? Direction::get : Direction::put;
    local_failure.clear();
    local_kept = false;
    struct stat old {};
    const bool had_old = dir == Direction::get && local_path && ::stat(local_path, &old) == 0 &&
                         S_ISREG(old.st_mode);
    const auto local_failed = [&](const std::string &why) {
        // Appended piece by piece: GCC 12 at -O3 warns wrongly (-Wrestrict)
        // of a chain of string concatenations here.
        local_failure.assign(1, '\'');
        local_failure.append(local_path ? local_path : "");
        local_failure.append("': ");
        local_failure.append(why);
    };
    ko::StdioFile local;
    ko::replacement_file fresh; // the local file of a get
    if (dir == Direction::put) {
        std::string why;
        local.reset(ko::fopen_regular_file(local_path, why));
        if (!local) {
            local_failed(why);
            ftpSetError(FTP_E_LOCALREAD);
            ftpLogError(1, me);
            return FTP_E_LOCALREAD;
        }
    }

    FTP *conn = ftpOpen(host);
    if (!conn) return ftpGetError();

    int rc = ftpAuth(conn, user, password);
    if (rc == 0) rc = ascii ? ftpSetAscii(conn) : ftpSetBinary(conn);
    if (rc == 0) rc = ftpOpenData(conn, remote_path, mode);
    if (rc == 0) {
        if (dir == Direction::get) {
            fresh = ko::replacement_file(local_path);
            if (fresh) local.reset(fresh.stream());
            if (!local) {
                rc = FTP_E_LOCALWRITE;
                ftpSetError(rc);
                local_failed(fresh.why());
                ftpLogError(1, me);
                ftpCloseData(conn); // drops the data connection, reads the reply
            }
        }
        if (local) {
            std::time_t start = std::time(nullptr);
            long moved = 0;
            if (dir == Direction::put)
                moved =
                    ascii ? ftpWriteAscii(conn, local.get()) : ftpWriteBinary(conn, local.get());
            else
                moved = ascii ? ftpReadAscii(conn, local.get()) : ftpReadBinary(conn, local.get());
            if (moved < 0) rc = ftpGetError();
            if (dir == Direction::get && (rc == FTP_E_LOCALWRITE || rc == FTP_E_LOCALEOF))
                local_failed(ko::user_file_detail::reason(local_write_errno));
            if (moved > 0) {
                double seconds = std::difftime(std::time(nullptr), start);
                double rate = static_cast<double>(moved) / 1024.0 / (seconds > 0 ? seconds : 1.0);
                ftpLogPrintf(1, "%ld bytes transferred in %.2g seconds (%.2g Kbytes/s)\n", moved,
                             seconds, rate);
            }
            if (dir == Direction::put) std::fclose(local.release());
            int close_rc = ftpCloseData(conn);
            if (rc == 0) rc = close_rc;
            // A get is complete once the server has confirmed it and the local
            // file is closed without error; only then does it replace the old.
            if (dir == Direction::get) {
                local.release(); // the stream belongs to `fresh`
                if (rc == 0 && !fresh.commit()) {
                    rc = FTP_E_LOCALWRITE;
                    local_failed(fresh.why());
                    ftpLogPrintf(1, "%s: Error writing to output file\n", me);
                }
                fresh.discard();
            }
        }
    }
    int quit_rc = ftpClose(conn);
    if (rc == 0) rc = quit_rc;
    local_kept = rc != 0 && had_old && !fresh.emptied();
    ftpSetError(rc);
    return rc;
}

} // namespace

const char *ftpLocalFileError() {
    return local_failure.c_str();
}

const char *ftpLocalFileKept() {
    return local_kept ? "; the old local file is kept" : "";
}

int ftpPutAsciiFile(const char *host, const char *user, const char *password,
                    const char *local_path, const char *remote_path) {
    return transfer("ftpPutAsciiFile", host, user, password, local_path, remote_path, true, "w");
}

int ftpPutBinaryFile(const char *host, const char *user, const char *password,
                     const char *local_path, const char *remote_path) {
    return transfer("ftpPutBinaryFile", host, user, password, local_path, remote_path, false, "w");
}

int ftpGetAsciiFile(const char *host, const char *user, const char *password,
                    const char *local_path, const char *remote_path) {
    return transfer("ftpGetAsciiFile", host, user, password, local_path, remote_path, true, "r");
}

int ftpGetBinaryFile(const char *host, const char *user, const char *password,
                     const char *local_path, const char *remote_path) {
    return transfer("ftpGetBinaryFile", host, user, password, local_path, remote_path, false, "r");
}

int ftpPutAsciiApndFile(const char *host, const char *user, const char *password,
                        const char *local_path, const char *remote_path) {
    return transfer("ftpPutAsciiApndFile", host, user, password, local_path, remote_path, true,
                    "a");
}
