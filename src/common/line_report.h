#pragma once
// How a library operation tells its caller what happened while it ran: each
// message line it makes ("! ..." errors, "# ..." warnings) goes whole to
// `text`, and `stop` answers whether the operation is to end early (^C, the
// client gone).  The caller decides where the lines go: a command handler
// passes its session (lang/session_report.h), a test collects them.  A
// report with no `text` drops the lines; with no `stop` it never stops.

#include "common/string_printf.h"

#include <cstdarg>
#include <functional>
#include <string>

namespace ko {

struct LineReport {
    std::function<void(const std::string &)> text;
    std::function<bool()> stop;

    void printf(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    bool should_stop() const { return stop && stop(); }
};

inline void LineReport::printf(const char *format, ...) const {
    if (!text) return;
    va_list ap;
    va_start(ap, format);
    const std::string s = string_vprintf(format, ap);
    va_end(ap);
    text(s);
}

} // namespace ko
