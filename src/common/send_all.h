#pragma once
// Sending a whole buffer to a peer that may stop taking data: the one
// bounded send.

#include "common/peer_deadline.h"

#include <cerrno>
#include <cstddef>
#include <functional>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace ko {

// Sends all of `data` on `fd`, a socket (a closed peer raises no SIGPIPE)
// or a device or FIFO opened non-blocking: what fits goes at once; each
// wait for room has `seconds` (a peer that takes nothing for that long
// fails the send with ETIMEDOUT) and ends when `stopped` says so (EINTR:
// ^C, the client gone).  false with errno set (EIO when a send transfers
// nothing).
inline bool send_all(int fd, std::string_view data, int seconds,
                     const std::function<bool()> &stopped) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!wait_ready(fd, POLLOUT, PeerDeadline(seconds), stopped)) return false;
    }
    return true;
}

} // namespace ko
