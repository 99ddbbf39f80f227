// FTP client: opening and closing the control connection.

#include "common/stop_question.h"
#include "files/ftp.h"

#include <array>
#include <memory>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

FTP::~FTP() {
    if (dsock >= 0) ::close(dsock);
    if (socket >= 0) ::close(socket);
}

namespace {

// The server's IPv4 address by host name (or dotted address); false when
// there is none.
bool resolve_host(const char *host, in_addr &addr) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (!host || ::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(res, &::freeaddrinfo);
    addr = reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr;
    return true;
}

// The port of the "ftp" service, in network byte order; false when the
// services database has no entry.
bool ftp_service_port(in_port_t &port) {
    servent entry{};
    servent *found = nullptr;
    std::array<char, 1024> buf{};
    if (::getservbyname_r("ftp", "tcp", &entry, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    port = static_cast<in_port_t>(found->s_port);
    return true;
}

} // namespace

FTP *ftpOpen(const char *host) {
    static constexpr const char *me = "ftpOpen";
    ftpClrError();
    auto conn = std::make_unique<FTP>();

    in_addr addr{};
    if (!resolve_host(host, addr)) {
        ftpSetError(FTP_E_HOSTNAME);
        ftpLogPrintf(1, "%s: No matching hostname or alias found\n", me);
        return nullptr;
    }
    conn->socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (conn->socket < 0) {
        ftpSetError(FTP_E_SOCKET);
        ftpLogError(1, me);
        return nullptr;
    }
    in_port_t port = 0;
    if (!ftp_service_port(port)) {
        ftpSetError(FTP_E_GETSERVBYNAME);
        ftpLogError(1, me);
        return nullptr;
    }
    conn->server.sin_family = AF_INET;
    conn->server.sin_addr = addr;
    conn->server.sin_port = port;
    // A server that never answers the connection is given the reply bound.
    if (ko::connect_peer(conn->socket, reinterpret_cast<const sockaddr *>(&conn->server),
                         sizeof conn->server, ko::PeerDeadline(ftpGetReplyTimeout()),
                         ko::stop_requested) != ko::PeerWait::ready) {
        ftpSetError(FTP_E_CONNECT);
        ftpLogError(1, me);
        return nullptr;
    }
    socklen_t len = sizeof conn->client;
    if (::getsockname(conn->socket, reinterpret_cast<sockaddr *>(&conn->client), &len) != 0) {
        ftpSetError(FTP_E_GETSOCKNAME);
        ftpLogError(1, me);
        return nullptr;
    }
    if (ftpReadReply(conn.get()) != 0) return nullptr;
    return conn.release();
}

int ftpClose(FTP *conn) {
    if (!conn) return ftpGetError();
    std::unique_ptr<FTP> owner(conn);
    if (ftpWriteCmd(conn, "QUIT", nullptr) == 0) ftpReadReply(conn);
    return ftpGetError();
}
