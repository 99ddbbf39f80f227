#pragma once
// The one bound of an exchange with a peer (an instrument, a file server):
// taken when the exchange begins and shared by every wait in it, so that a
// peer that chatters, dribbles its reply a byte at a time or has to be
// brought back in step cannot stretch it.  Each wait also ends when the
// caller's stop (^C, the client gone; a thread's own stop) says so.  The
// connection to the peer is one of those waits (connect_peer).

#include "common/raw_calls.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace ko {

class PeerDeadline {
  public:
    using clock = std::chrono::steady_clock;
    explicit PeerDeadline(int seconds)
        : seconds_(seconds), when_(clock::now() + std::chrono::seconds(seconds)) {}
    // A bound taken earlier (`seconds` long), ending at `when`.
    PeerDeadline(int seconds, clock::time_point when) : seconds_(seconds), when_(when) {}
    int seconds() const { return seconds_; }
    clock::time_point when() const { return when_; }
    bool passed() const { return clock::now() >= when_; }

  private:
    int seconds_;
    clock::time_point when_;
};

enum class PeerWait { ready, timeout, stopped, error };

// Waits until fd has `events` (or its peer hung up) within the deadline,
// looking at `stopped` at least every tenth of a second.  What has already
// arrived when the bound passes is still taken.  When `hangup_fd` is given
// (not -1), its peer hanging up ends the wait too: `error` with errno
// ECONNRESET.  `error` leaves errno set.
inline PeerWait wait_peer(int fd, short events, const PeerDeadline &deadline,
                          const std::function<bool()> &stopped, int hangup_fd = -1) {
    using namespace std::chrono;
    for (;;) {
        if (stopped && stopped()) return PeerWait::stopped;
        // Rounded up: a bound of less than a millisecond is still waited.
        const auto left = ceil<milliseconds>(deadline.when() - steady_clock::now());
        pollfd p[2] = {{fd, events, 0}, {hangup_fd, POLLRDHUP, 0}};
        const int r = ko::raw::poll(p, hangup_fd < 0 ? 1 : 2,
                                    static_cast<int>(std::clamp<long long>(left.count(), 0, 100)));
        if (r > 0 && p[0].revents != 0) return PeerWait::ready;
        if (r > 0) {
            errno = ECONNRESET;
            return PeerWait::error;
        }
        if (r < 0 && errno != EINTR) return PeerWait::error;
        if (left.count() <= 0) return PeerWait::timeout;
    }
}

// wait_peer for callers that answer with errno: true once fd has `events`
// (or its peer hung up); false with errno ETIMEDOUT (the deadline passed),
// `stop_errno` (stopped; EINTR unless the caller tells a stop otherwise) or
// the failure's (ECONNRESET: `hangup_fd`'s peer hung up).
inline bool wait_ready(int fd, short events, const PeerDeadline &deadline,
                       const std::function<bool()> &stopped, int hangup_fd = -1,
                       int stop_errno = EINTR) {
    switch (wait_peer(fd, events, deadline, stopped, hangup_fd)) {
    case PeerWait::ready:
        return true;
    case PeerWait::timeout:
        errno = ETIMEDOUT;
        return false;
    case PeerWait::stopped:
        errno = stop_errno;
        return false;
    case PeerWait::error:
        break;
    }
    return false;
}

// How a drain of a peer's unasked bytes ended.
enum class PeerDrain { quiet, hung_up, limit, stopped };

// Reads and appends to `dropped` whatever the peer has already sent (a
// late answer, a line nobody asked for), waiting `settle` for more after
// each piece: `quiet` once it sends nothing more.  A peer that never stops
// talking is drained no further than `limit` bytes or the deadline (when
// given).  `hung_up`: the peer closed or the line failed (an end of input
// on a socket is left for the next receive to find).
inline PeerDrain drain_peer(int fd, std::chrono::milliseconds settle, std::size_t limit,
                            const PeerDeadline *deadline, const std::function<bool()> &stopped,
                            std::string &dropped) {
    for (;;) {
        if (stopped && stopped()) return PeerDrain::stopped;
        pollfd p{fd, POLLIN, 0};
        const int r = ko::raw::poll(&p, 1, static_cast<int>(settle.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return PeerDrain::quiet;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return PeerDrain::quiet;
        if (n <= 0) return PeerDrain::hung_up;
        dropped.append(buf, static_cast<std::size_t>(n));
        if (dropped.size() >= limit || (deadline && deadline->passed())) return PeerDrain::limit;
    }
}

// Connects the socket fd to `to` within the deadline, looking at `stopped`
// as wait_peer does: a peer that never answers the connection (a listener
// whose queue is full, a host that drops it) holds the caller no longer
// than any other wait on that peer, not the system's minutes of retries.
// fd is left as blocking as it was.  `error` leaves errno the connection's
// failure; `timeout` sets ETIMEDOUT and `stopped` EINTR.
inline PeerWait connect_peer(int fd, const sockaddr *to, socklen_t length,
                             const PeerDeadline &deadline, const std::function<bool()> &stopped) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ko::raw::set_status_flags(fd, flags | O_NONBLOCK) != 0) return PeerWait::error;
    PeerWait result = PeerWait::ready;
    int err = 0;
    if (ko::raw::connect(fd, to, length) != 0) {
        err = errno;
        if (err == EINPROGRESS || err == EINTR) {
            err = 0;
            result = wait_peer(fd, POLLOUT, deadline, stopped);
            if (result == PeerWait::ready) {
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            } else {
                err = result == PeerWait::timeout   ? ETIMEDOUT
                      : result == PeerWait::stopped ? EINTR
                                                    : errno;
            }
        }
    }
    if (ko::raw::set_status_flags(fd, flags) != 0 && err == 0) err = errno;
    if (err != 0 && result == PeerWait::ready) result = PeerWait::error;
    errno = err;
    return result;
}

} // namespace ko
