#pragma once
// A look at a peer that does not wait: whether it has hung up, or has
// something to read, now.  (A wait goes through common/peer_deadline.h.)

#include "common/raw_calls.h"

#include <poll.h>

namespace ko {

// poll() of p with a time-out of 0: 1 with p.revents set, 0 when nothing is
// pending, -1 with errno.
inline int look_peer(pollfd &p) {
    return ko::raw::poll(&p, 1, 0);
}

} // namespace ko
