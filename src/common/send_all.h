#pragma once
// Sending a whole buffer on a stream socket.

#include <cerrno>
#include <cstddef>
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

} // namespace ko
