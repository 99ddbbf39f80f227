#pragma once
// The stop question: whether the command the calling thread works for is to
// end early (^C, its client gone).  Libraries below the command language
// (the FTP client, the hardware library's waits and loops) ask it through
// ko::stop_requested; the program's session provider, the one that knows
// its sessions, installs the process's answer once, when it starts, on the
// thread that runs the commands (in ko.server and vyld: sv_should_stop, on
// the main thread).  With none installed nothing asks to stop.
//
// The answer is the calling thread's:
//   - the thread that installed the question answers it;
//   - a thread started to do part of a command's work answers as its
//     starter does: the starter captures its stop (ko::StopShare) and the
//     worker holds a ko::TakenStop while it works;
//   - any other thread (a readout thread, a monitor, a logger) serves no
//     command and is never asked to stop, so a session's ^C never cuts its
//     exchanges with a healthy peer short.

#include <atomic>

namespace ko {

using StopQuestion = bool (*)();

namespace stop_detail {

inline std::atomic<StopQuestion> process_question{nullptr};
// Whether the calling thread works for the command that is running.
inline thread_local bool serves_command = false;

} // namespace stop_detail

// Installs the process's answer (null: none) and makes the calling thread
// one that answers it; returns the answer it replaces.
inline StopQuestion install_stop_question(StopQuestion ask) {
    stop_detail::serves_command = true;
    return stop_detail::process_question.exchange(ask);
}

// True when the command the calling thread works for is to stop (never on a
// thread that serves no command).
inline bool stop_requested() {
    if (!stop_detail::serves_command) return false;
    const StopQuestion ask = stop_detail::process_question.load();
    return ask && ask();
}

// The stop of the thread that makes it, to be taken by a thread it starts
// for part of its work (a TakenStop on that thread).
class StopShare {
  public:
    StopShare() = default;

  private:
    friend class TakenStop;
    bool serves_command_ = stop_detail::serves_command;
};

// While it lives, the thread that made it answers the stop of the thread
// that made `share`; the thread's own stop comes back when it ends.
class TakenStop {
  public:
    explicit TakenStop(const StopShare &share) : before_(stop_detail::serves_command) {
        stop_detail::serves_command = share.serves_command_;
    }
    ~TakenStop() { stop_detail::serves_command = before_; }
    TakenStop(const TakenStop &) = delete;
    TakenStop &operator=(const TakenStop &) = delete;

  private:
    bool before_;
};

} // namespace ko
