#pragma once
// The process's stop question: whether the command running now is to end
// early (^C, its client gone).  Libraries below the command language (the
// FTP client) ask it through ko::stop_requested; the program's session
// provider, the one that knows its sessions, installs the answer when it
// starts (in ko.server and vyld: sv_should_stop).  With none installed
// nothing asks to stop.

#include <atomic>

namespace ko {

using StopQuestion = bool (*)();

inline std::atomic<StopQuestion> g_stop_question{nullptr};

inline void install_stop_question(StopQuestion ask) {
    g_stop_question.store(ask);
}

inline bool stop_requested() {
    const StopQuestion ask = g_stop_question.load();
    return ask && ask();
}

} // namespace ko
