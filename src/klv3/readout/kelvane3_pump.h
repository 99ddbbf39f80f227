#pragma once
// The receive loop of every readout thread of a UDP channel: one datagram
// at a time without blocking, a wait on the stop when none is queued, the
// module guards renewed every kGuardedBatch datagrams and whenever the
// socket is drained.  What a datagram means is the format's own take.

#include "datamod/access.h"
#include "klv3/readout/kelvane3_thread.h"
#include "klv3/system/kelvane3.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace klv3 {

// Receives the datagrams of `fd` into `area` (`size` bytes) for the channel
// record `h` until the stop is requested.  take(n) gets each datagram's own
// length (MSG_TRUNC: it may exceed `size`), guards through `guards` the
// modules it writes and returns the reason one cannot be guarded, or "".  A
// socket error ends with fail(blocking, errno), a module refused with
// fail_module(why); a stop with kThreadStopped and the record not busy.
template <class Take, class Fail, class FailModule>
void *pump_datagrams(Histogram &h, const ThreadStop &stop, ko::datamod::GuardSet &guards, int fd,
                     void *area, std::size_t size, Take take, Fail fail, FailModule fail_module) {
    int batch = 0;
    for (;;) {
        if (stop.requested()) break;
        relaxed_store(h.busy, char{1});
        const ssize_t n = ::recv(fd, area, size, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            const int err = errno;
            // A refused acknowledge, or a forged or stale ICMP
            // port-unreachable, comes back as an error of the next receive;
            // it says nothing of the data.
            if (err == EINTR || err == ECONNREFUSED) continue;
            if (err != EAGAIN && err != EWOULDBLOCK) return fail(false, err);
            if (std::string why = guards.finish(); !why.empty()) return fail_module(why);
            batch = 0;
            relaxed_store(h.busy, char{0});
            const int ready = stop.wait_readable(fd);
            if (ready == 0) break;
            if (ready < 0) return fail(true, errno);
            continue;
        }
        if (std::string why = take(static_cast<std::size_t>(n)); !why.empty())
            return fail_module(why);
        if (++batch == kGuardedBatch) {
            if (std::string why = guards.finish(); !why.empty()) return fail_module(why);
            batch = 0;
        }
    }
    if (std::string why = guards.finish(); !why.empty()) return fail_module(why);
    relaxed_store(h.busy, char{0});
    return kThreadStopped;
}

} // namespace klv3
