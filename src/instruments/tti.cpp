// The bench supply: two outputs over TCP, commands ended by a carriage
// return, no replies.

#include "common/string_printf.h"
#include "instruments/instrument_line.h"
#include "instruments/ke2700.h"
#include "lang/arg_check.h"
#include "session_api/session_api.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// The supply's address when the environment names none (a build setting:
// -DKO_TTI_DEFAULT_ADDRESS=\"a.b.c.d\").
#ifndef KO_TTI_DEFAULT_ADDRESS
#define KO_TTI_DEFAULT_ADDRESS "127.0.0.1"
#endif

namespace ko::instruments {

namespace {

constexpr int TTI_PORT = 9221;
constexpr double TTI_VMAX = 4.6;

// KO_TTI_ADDRESS ("a.b.c.d" or "a.b.c.d:port") or the default.  False
// for a malformed setting.
bool tti_address(std::string &host, int &port) {
    const char *env = std::getenv("KO_TTI_ADDRESS");
    std::string text = env && *env ? env : KO_TTI_DEFAULT_ADDRESS;
    port = TTI_PORT;
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
        const char *b = text.c_str() + colon + 1;
        const char *e = text.c_str() + text.size();
        const auto [p, ec] = std::from_chars(b, e, port);
        if (ec != std::errc() || p != e || port <= 0 || port > 65535) return false;
        text.resize(colon);
    }
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    host = text;
    return true;
}

// One whole write within the instrument bound.  A connection the supply
// has closed takes nothing: the write fails (as a write into a closed
// connection would) instead of vanishing into the socket's buffer.
bool write_once(int cn, int sock, const std::string &line) {
    long n = -1;
    if (line_is_dead(sock))
        errno = EPIPE;
    else
        n = write_whole(sock, line, sv_should_stop, ExchangeDeadline());
    if (n == static_cast<long>(line.size())) return true;
    const int e = errno;
    sv_printf(cn, "! ERROR Failed to write to path: retval=%d, errorno=%d, descr=%s\n",
              static_cast<int>(n), e, std::strerror(e));
    return false;
}

} // namespace

TtiSupply::~TtiSupply() {
    close_line_fd(sock_);
}

void TtiSupply::drop() {
    close_line_fd(sock_);
    sock_ = -1;
}

int TtiSupply::open(int cn) {
    if (sock_ >= 0 && line_is_dead(sock_)) {
        // The supply closed the connection (switched off, restarted): a
        // new one is opened.
        sv_printf(cn, "# tti psu has hung up: closing it and opening it again\n");
        drop();
    }
    if (sock_ >= 0) {
        sv_printf(cn, "# Warning socket already open at path %d\n", sock_);
        return 0;
    }
    std::string host;
    int port = 0;
    if (!tti_address(host, port)) {
        sv_printf(cn, "! ERROR: KO_TTI_ADDRESS must be a.b.c.d or a.b.c.d:port\n");
        return -1;
    }
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        const int e = errno;
        sv_printf(cn, "! Error: socket failed errno=%d, %s\n", e, std::strerror(e));
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (ko::connect_peer(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr,
                         ExchangeDeadline(), sv_should_stop) != ko::PeerWait::ready) {
        const int e = errno;
        sv_printf(cn, "! Error: socket connect failed errno=%d, %s\n", e, std::strerror(e));
        ::close(s);
        return -1;
    }
    sock_ = s;
    sv_printf(cn, "# Connected to tti psu @ %s\n", host.c_str());
    if (!write_once(cn, sock_, "ovp1 4.8;ovp2 4.8;i1 0.05;i2 0.05;ocp1 0.1;ocp2 0.1;opall 1\r")) {
        sv_printf(cn, "! ERROR tti initialise failed\n");
        return -1;
    }
    return 0;
}

int TtiSupply::set(int cn, double volts, int channel) {
    if (sock_ < 0) {
        sv_printf(cn, "! ERROR: socket is not open to psu\n");
        return -1;
    }
    if (!arg_is_finite(cn, "voltage", volts)) return -1;
    if (volts > TTI_VMAX || volts < 0.0) {
        sv_printf(cn, "! ERROR voltage range is %f..%f, not %g\n", 0.0, TTI_VMAX, volts);
        return -1;
    }
    if (channel != 1 && channel != 2) {
        sv_printf(cn, "! ERROR psu channel range is %d..%d, not %d\n", 1, 2, channel);
        return -1;
    }
    if (!write_once(cn, sock_, ko::string_printf("v%d %f\r", channel, volts))) {
        sv_printf(cn, "! ERROR tti-set failed\n");
        // A connection that can no longer carry a command is let go, so
        // that tti-open can open a new one.
        if (line_is_dead(sock_)) drop();
        return -1;
    }
    return 0;
}

int TtiSupply::close(int cn) {
    if (sock_ < 0) {
        sv_printf(cn, "# Warning socket already closed\n");
        return 0;
    }
    // The connection is closed even when the outputs could not be switched
    // off (that failure is reported): a link kept open after a failed
    // write could never be closed or opened again.
    const bool off = write_once(cn, sock_, "opall 0\r");
    drop();
    sv_printf(cn, "# Disconnected from tti psu \n");
    return off ? 0 : -1;
}

} // namespace ko::instruments
