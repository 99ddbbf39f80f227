#pragma once
// The one bound of an exchange with a peer (an instrument, a file server):
// taken when the exchange begins and shared by every wait in it, so that a
// peer that chatters, dribbles its reply a byte at a time or has to be
// brought back in step cannot stretch it.  Each wait also ends when the
// caller's stop (^C, the client gone; a thread's own stop) says so.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <poll.h>

namespace ko {

class PeerDeadline {
  public:
    using clock = std::chrono::steady_clock;
    explicit PeerDeadline(int seconds)
        : seconds_(seconds), when_(clock::now() + std::chrono::seconds(seconds)) {}
    int seconds() const { return seconds_; }
    clock::time_point when() const { return when_; }
    bool passed() const { return clock::now() >= when_; }

  private:
    int seconds_;
    clock::time_point when_;
};

enum class PeerWait { ready, timeout, stopped, error };

// Waits until fd has `events` (or its peer hung up) within the deadline,
// looking at `stopped` at least every tenth of a second.  `error` leaves
// errno set.
inline PeerWait wait_peer(int fd, short events, const PeerDeadline &deadline,
                          const std::function<bool()> &stopped) {
    using namespace std::chrono;
    for (;;) {
        if (stopped && stopped()) return PeerWait::stopped;
        const auto left = duration_cast<milliseconds>(deadline.when() - steady_clock::now());
        if (left.count() <= 0) return PeerWait::timeout;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (r > 0) return PeerWait::ready;
        if (r < 0 && errno != EINTR) return PeerWait::error;
    }
}

} // namespace ko
