// FTP client: reading bytes and replies from the control connection.

#include "files/ftp.h"

#include "common/stop_question.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>

int ftpGetc(FTP *conn) {
    if (!conn || conn->socket < 0) return -1;
    if (conn->nleft <= 0) {
        if (conn->stalled) return -1;
        // A server that sends nothing, or keeps sending lines of a reply
        // that never ends, is not waited for beyond the reply's bound.
        const ko::PeerDeadline own(ftpGetReplyTimeout());
        const ko::PeerDeadline &bound = conn->deadline ? *conn->deadline : own;
        ssize_t n;
        do {
            const ko::PeerWait w = ko::wait_peer(conn->socket, POLLIN, bound, ko::stop_requested);
            if (w != ko::PeerWait::ready) {
                ftpLogPrintf(1, "ftpGetc: no reply within %d s, or stopped\n", bound.seconds());
                ftpSetFailureText(w == ko::PeerWait::timeout
                                      ? "no reply within " + std::to_string(bound.seconds()) +
                                            " s from the FTP server"
                                      : std::string("stopped waiting for the FTP server (^C, or "
                                                    "the client has gone)"));
                conn->stalled = true;
                return -1;
            }
            n = ::recv(conn->socket, conn->buff, sizeof conn->buff, MSG_DONTWAIT);
        } while (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK));
        if (n <= 0) {
            ftpSetFailureText(n == 0 ? std::string("the FTP server closed the connection")
                                     : "a receive from the FTP server failed: " +
                                           std::string(std::strerror(errno)));
            return -1;
        }
        conn->bptr = conn->buff;
        conn->nleft = static_cast<int>(n);
    }
    --conn->nleft;
    return static_cast<unsigned char>(*conn->bptr++);
}

namespace {

// Reads one line ended by CR LF into conn->reply (CR LF removed; a bare LF
// or a CR before another byte stays in the line).  At most
// FTP_REPLY_SIZE - 1 characters are kept; the rest of an overlong line is
// read and dropped, so the next reply starts where the server's next line
// starts; a line longer than FTP_LINE_MAX ends the exchange.  False when
// the connection gives nothing more.
bool read_line(FTP *conn) {
    int kept = 0;
    long length = 0;
    auto keep = [&](int c) {
        if (kept < FTP_REPLY_SIZE - 1) conn->reply[kept++] = static_cast<char>(c);
    };
    bool pending_cr = false;
    for (;;) {
        int c = ftpGetc(conn);
        if (c < 0) {
            conn->reply[kept] = '\0';
            return false;
        }
        if (++length > FTP_LINE_MAX) {
            ftpSetFailureText("the FTP server sent a reply line longer than " +
                              std::to_string(FTP_LINE_MAX) + " bytes");
            conn->stalled = true;
            conn->reply[kept] = '\0';
            return false;
        }
        if (pending_cr) {
            if (c == '\n') break;
            keep('\r');
            pending_cr = false;
        }
        if (c == '\r') {
            pending_cr = true;
            continue;
        }
        keep(c);
    }
    conn->reply[kept] = '\0';
    return true;
}

bool three_digits(const char *s) {
    for (int i = 0; i < 3; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

} // namespace

int ftpReadReply(FTP *conn) {
    static constexpr const char *me = "ftpReadReply";
    auto next_line = [&]() {
        if (!read_line(conn)) {
            ftpSetError(FTP_E_NETREAD);
            ftpLogError(1, me);
            return false;
        }
        ftpLogPrintf(2, "ftpreply: %s\n", conn->reply);
        ftpSetError(ftpReplyCodeNumber(conn));
        return true;
    };
    if (!conn) {
        ftpSetError(FTP_E_NETREAD);
        return FTP_E_NETREAD;
    }
    // One bound for the whole reply, however many lines it has.
    conn->deadline.emplace(ftpGetReplyTimeout());
    struct EndBound {
        FTP *conn;
        ~EndBound() { conn->deadline.reset(); }
    } end{conn};
    if (!next_line()) return FTP_E_NETREAD;
    if (three_digits(conn->reply) && conn->reply[3] == '-') {
        char code[4];
        std::memcpy(code, conn->reply, 3);
        code[3] = '\0';
        for (;;) {
            if (!next_line()) return FTP_E_NETREAD;
            if (std::strncmp(conn->reply, code, 3) == 0 &&
                (conn->reply[3] == ' ' || conn->reply[3] == '\0'))
                break;
        }
    }
    // A refusal or failure of the server's own, in its own words.
    if (three_digits(conn->reply) && (conn->reply[0] == '4' || conn->reply[0] == '5')) {
        const char *text = conn->reply + 3;
        while (*text == ' ' || *text == '-') ++text;
        ftpSetFailureText(std::string("the FTP server replied ") + std::string(conn->reply, 3) +
                          ": " + text);
    }
    return ftpGetError();
}
