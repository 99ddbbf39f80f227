#pragma once
// The report of a library operation run for a session: its lines are
// printed on the session and it stops when the session's command is to stop.

#include "common/line_report.h"
#include "session_api/session_api.h"

namespace ko {

inline LineReport session_report(int cn) {
    return LineReport{[cn](const std::string &s) { sv_printf(cn, "%s", s.c_str()); },
                      [] { return sv_should_stop(); }};
}

} // namespace ko
