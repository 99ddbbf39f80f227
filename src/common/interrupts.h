#pragma once
// The interrupt count of the thread that runs commands (the session API's
// `sv_quit`): who adds to it and who takes from it.
//  - ^C at the server's terminal (the SIGINT handler) and the watch of the
//    running command's connection (a ^C or IAC IP from the client, or the
//    client gone) add to it, through count_interrupts: the interrupts a
//    client sent in one go are counted together, so that a mask never
//    takes one back before the next is counted.
//  - An include file's mask takes a single ^C back (take_back_masked).  A
//    ^C that comes within kSecondInterruptWindow after a mask took one back
//    is the second of a ^C ^C: it counts twice, so that it stands and ends
//    the enclosing files and loops, even when the file that took the first
//    one back had ended before it came.
// Every call is safe in a signal handler (lock-free atomics and
// clock_gettime).

#include <atomic>
#include <chrono>
#include <ctime>

namespace ko {

// How soon after a ^C taken back by a mask a ^C is the second of a ^C ^C.
inline constexpr std::chrono::milliseconds kSecondInterruptWindow{1000};

namespace detail {
// When a mask last took a ^C back (steady nanoseconds), 0: not within the
// current command line.
inline std::atomic<long long> masked_at{0};
inline long long steady_nanos() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}
} // namespace detail

// Adds n interrupts to `count`.
inline void count_interrupts(std::atomic<int> &count, int n) {
    if (n <= 0) return;
    const long long at = detail::masked_at.exchange(0);
    if (at != 0 &&
        detail::steady_nanos() - at < std::chrono::nanoseconds(kSecondInterruptWindow).count())
        ++n;
    count.fetch_add(n);
}

// The mask rule of an include file: a single ^C is taken back (true); two
// or more stand.
inline bool take_back_masked(std::atomic<int> &count) {
    int one = 1;
    if (!count.compare_exchange_strong(one, 0)) return false;
    detail::masked_at.store(detail::steady_nanos());
    return true;
}

// A new command line begins: interrupts of the one before are forgotten.
inline void clear_interrupts(std::atomic<int> &count) {
    count.store(0);
    detail::masked_at.store(0);
}

} // namespace ko
