#pragma once
// What the watch of a session's long command (common/gone_watch.h) does in
// ko.server beyond the common watch: it sends what the command has printed
// and not sent yet now and then, and a telnet no-op to a client whose
// command prints nothing; and it answers telnet's requests for a timing
// mark on the session's output (after an IAC IP, ahead of the output not
// sent yet, which is discarded).  It never waits for the session's output
// mutex: a thread that holds it is sending, and does what is asked of the
// output before its next output.

#include "common/gone_watch.h"

class SessionWatchHooks : public ko::ConnectionWatch::Hooks {
  public:
    bool serve(int cn, bool nop) override;
    void answer_timing_marks(int cn, int marks, bool discard) override;
};
