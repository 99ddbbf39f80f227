#pragma once
// Sending a whole buffer on a stream socket.

#include "common/peer_deadline.h"

#include <cerrno>
#include <cstddef>
#include <functional>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>

namespace ko {

// Sends all of `data` on the socket `fd` (a closed peer raises no SIGPIPE;
// an interrupted send is repeated); false when a send fails or transfers
// nothing.
inline bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The same to a peer that may stop taking data: what fits goes at once;
// each wait for room has `seconds` (a peer that takes nothing for that
// long fails the send with ETIMEDOUT) and ends when `stopped` says so
// (EINTR: ^C, the client gone).
inline bool send_all(int fd, std::string_view data, int seconds,
                     const std::function<bool()> &stopped) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        switch (wait_peer(fd, POLLOUT, PeerDeadline(seconds), stopped)) {
        case PeerWait::ready:
            break;
        case PeerWait::timeout:
            errno = ETIMEDOUT;
            return false;
        case PeerWait::stopped:
            errno = EINTR;
            return false;
        case PeerWait::error:
            return false;
        }
    }
    return true;
}

} // namespace ko
