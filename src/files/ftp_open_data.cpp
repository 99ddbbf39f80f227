// FTP client: opening a data connection in active mode (PORT) and closing
// it again.

#include "common/stop_question.h"
#include "common/unique_fd.h"
#include "files/ftp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// Sets up an active-mode transfer: it listens on a local port, names that port to the server with
// PORT, sends the transfer command and accepts the server's connection into conn->dsock. The
// caller then moves the data through conn->dsock and ends with ftpCloseData, which closes that
// socket and reads the server's closing reply. Both use the control connection, where replies must
// be read in step with the commands.
int ftpOpenData(FTP *conn, const char *remote_path, const char *mode) {
    static constexpr const char *me = "ftpOpenData";
    const char *command = nullptr;
    const char *mode_name = nullptr;
    switch (mode ? mode[0] : '\0') {
    case 'r':
    case 'R':
        command = "RETR";
        mode_name = "read";
        break;
    case 'w':
    case 'W':
        command = "STOR";
        mode_name = "write";
        break;
    case 'a':
    case 'A':
        command = "APPE";
        mode_name = "append";
        break;
    default:
        ftpSetError(FTP_E_MODE);
        return FTP_E_MODE;
    }
    if (!conn || conn->socket < 0) {
        ftpSetError(FTP_E_NETWRITE);
        return FTP_E_NETWRITE;
    }

    // Closed on every return, success included; the accepted data connection is a separate
    // descriptor.
    ko::unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) {
        ftpSetError(FTP_E_SOCKET);
        ftpLogError(1, me);
        return FTP_E_SOCKET;
    }
    // ftpOpen recorded this end's address of the control connection, so the listener sits where
    // the server already reaches this machine. Port 0 lets the system pick a free port, which
    // getsockname then reads back.
    sockaddr_in local = conn->client;
    local.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        ftpSetError(FTP_E_BIND);
        ftpLogError(1, me);
        return FTP_E_BIND;
    }
    socklen_t len = sizeof local;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        ftpSetError(FTP_E_GETSOCKNAME);
        ftpLogError(1, me);
        return FTP_E_GETSOCKNAME;
    }
    // Has to come before PORT and the transfer command, or the server could connect before
    // anything listens.
    if (::listen(listener.get(), 0) != 0) {
        ftpSetError(FTP_E_LISTEN);
        ftpLogError(1, me);
        return FTP_E_LISTEN;
    }

    // Both fields are in network byte order, so their bytes are already high first as PORT wants
    // them: port 50000 is sent as "195,80" (195 * 256 + 80).
    const auto *a = reinterpret_cast<const unsigned char *>(&local.sin_addr.s_addr);
    const auto *p = reinterpret_cast<const unsigned char *>(&local.sin_port);
    std::string port_arg = std::to_string(a[0]) + ',' + std::to_string(a[1]) + ',' +
                           std::to_string(a[2]) + ',' + std::to_string(a[3]) + ',' +
                           std::to_string(p[0]) + ',' + std::to_string(p[1]);
    if (ftpWriteCmd(conn, "PORT", port_arg.c_str()) != 0) return ftpGetError();
    if (ftpReadReply(conn) != 0) {
        ftpLogPrintf(1, "%s: %s\n", me, conn->reply);
        return ftpGetError();
    }

    if (ftpWriteCmd(conn, command, remote_path) != 0) return ftpGetError();
    ftpReadReply(conn);
    if (ftpReplyCodeMajor(conn) == 2 || ftpReplyCodeMajor(conn) == 1)
        ftpLogPrintf(1, "%s: File transfer initiated, mode %s\n", me, mode_name);
    else
        ftpLogPrintf(1, "%s: %s\n", me, conn->reply);
    // The reply class above only chooses the log line; the error ftpReadReply recorded decides
    // whether to go on.
    if (ftpGetError() != 0) return ftpGetError();

    // The server's connection is waited for like its replies: within the
    // reply bound, and no longer than the command runs (^C, client gone).
    int data = -1;
    if (ko::wait_ready(listener.get(), POLLIN, ko::PeerDeadline(ftpGetReplyTimeout()),
                       ko::stop_requested))
        data = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (data < 0) {
        ftpSetError(FTP_E_ACCEPT);
        ftpLogError(1, me);
        return FTP_E_ACCEPT;
    }
    // An earlier data socket is closed only once its successor is accepted, so a failed open
    // leaves it in place.
    if (conn->dsock >= 0) ::close(conn->dsock);
    conn->dsock = data;
    return 0;
}

int ftpCloseData(FTP *conn) {
    static constexpr const char *me = "ftpCloseData";
    if (!conn) {
        ftpSetError(FTP_E_NETREAD);
        return FTP_E_NETREAD;
    }
    // The close comes before the reply is read because it marks the end of an upload, which the
    // server waits for before it confirms. The -1 keeps FTP's destructor from closing the same
    // number again.
    if (conn->dsock >= 0) {
        ::close(conn->dsock);
        conn->dsock = -1;
    }
    ftpReadReply(conn);
    if (ftpReplyCodeMajor(conn) == 2 && ftpGetError() == 0)
        ftpLogPrintf(2, "%s: Closing data socket, transfer complete\n", me);
    else
        ftpLogPrintf(2, "%s: %s\n", me, conn->reply);
    return ftpGetError();
}
