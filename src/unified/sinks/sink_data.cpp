// Output sink: the session's data port (the client listens, the server
// connects back).  A client that closes its port early, resets the
// connection or stops reading makes the write fail: partial data is never
// reported as a complete read.

#include "common/peer_look.h"
#include "session_api/session_api.h"
#include "unified/sinks/sink.h"
#include "unified/sinks/sink_common.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <poll.h>
#include <sys/socket.h>

namespace {

struct DataState : UnifSinkState {
    bool failed = false; // text was dropped or the peer went away
};

// True when the client has closed or reset its end of the connection.
bool peer_gone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    if (ko::look_peer(p) < 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// True when the connection was reset (data sent may not have arrived).
bool peer_reset(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return true;
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == ECONNRESET || errno == EPIPE);
}

int data_init(UnifOutput &out, int, int, int, int) {
    out.state.reset();
    int fd = sv_data_open(out.cn);
    if (fd < 0) return -1;
    out.state = std::make_unique<DataState>();
    out.fd = fd;
    return fd;
}

int data_term(UnifOutput &out, int abort) {
    auto *st = unif_sink::state_of<DataState>(out);
    if (!st) return -1;
    const int cn = out.cn;
    int rc = 0;
    if (abort) {
        sv_data_abort(cn);
    } else {
        int fd = sv_get_data_sock(cn);
        if (st->failed || (fd >= 0 && peer_reset(fd))) {
            sv_printf(cn, "! The client's data connection failed before all data arrived.\n");
            rc = -1;
        }
        sv_data_close(cn);
    }
    out.fd = -1;
    out.state.reset();
    return rc;
}

void data_vprintf(UnifOutput &out, const char *, va_list) {
    std::fprintf(stderr, "unifoutput: Called function at line %d which is not yet implemented.\n",
                 209);
    if (auto *st = unif_sink::state_of<DataState>(out)) st->failed = true;
}

int data_write(UnifOutput &out, const void *data, int length) {
    auto *st = unif_sink::state_of<DataState>(out);
    if (!st) return -1;
    const int cn = out.cn;
    return unif_sink::write_all(data, length, [cn, st](const char *p, long n) -> ssize_t {
        int fd = sv_get_data_sock(cn);
        if (fd >= 0 && peer_gone(fd)) {
            sv_printf(cn, "! The client closed its data port before all data were sent.\n");
            st->failed = true;
            return -1;
        }
        int chunk = static_cast<int>(n > INT_MAX ? INT_MAX : n);
        int sent = sv_data_write(cn, p, chunk);
        if (sent < 1) {
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                sv_printf(cn, "! The client stopped reading its data port; giving up.\n");
            else
                sv_printf(cn, "! Sending to the client's data port failed (errno %d).\n", errno);
            st->failed = true;
            return -1;
        }
        return sent;
    });
}

} // namespace

const UnifSinkOps unif_data_sink{data_init, data_term, data_vprintf, data_write};
