// The watch of a session's long command: its gathered output, telnet's no-op
// and timing marks.

#include "session/command_watch.h"

#include "session/server.h"

#include <mutex>

// What session cn's command has printed goes to its client; with `nop`, a
// telnet no-op follows when nothing else waits for the client.  False when
// the connection failed or the client was dropped.
bool SessionWatchHooks::serve(int cn, bool nop) {
    if (cn < 0 || cn >= SV_MAX_CLIENTS) return true;
    client_descriptor &cd = client[cn];
    std::unique_lock lock(cd.output_mutex, std::try_to_lock);
    // A thread prints to the session: it sends, and the watch looks again
    // soon.
    if (!lock.owns_lock()) return true;
    if (!cd.valid) return true;
    sv_take_owed(cd);
    if (cd.has_output()) sv_send_waiting(cd);
    if (nop && !cd.out_dropped && !cd.has_output()) {
        static constexpr unsigned char kNop[2] = {ko::kTelnetIac, ko::kTelnetNop};
        sv_output(cd, kNop, sizeof kNop, 0);
    }
    return !cd.out_dropped;
}

// IAC WILL TIMING-MARK for each request, after the output not sent yet is
// discarded when the client sent IAC IP: the output that follows is shown
// again.  The session's readers meet the requests later and know them
// answered (they were looked at).
void SessionWatchHooks::answer_timing_marks(int cn, int marks, bool discard) {
    if (cn < 0 || cn >= SV_MAX_CLIENTS) return;
    client_descriptor &cd = client[cn];
    if (discard) cd.discard_owed.store(true);
    if (marks > 0) cd.marks_owed.fetch_add(marks);
    std::unique_lock lock(cd.output_mutex, std::try_to_lock);
    if (lock.owns_lock() && cd.valid) sv_take_owed(cd);
}
