// The playback line of the calibration measurements.

#include "calib/common/calib_playback.h"

#include "common/typed_line.h"
#include "session_api/session_api.h"

#include <vector>

namespace ko::calib {

// Writes the pass index into the operator's command line and runs the result in the session, with
// one error line if either step fails. With pass 3, "play f%d 50%%" becomes "play f3 50%".
std::optional<std::string> format_playback(std::string_view line, int pass) {
    const std::string index = std::to_string(pass);
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '%') {
            out += line[i];
        } else if (i + 1 < line.size() && line[i + 1] == '%') {
            out += '%';
            ++i;
        } else if (i + 1 < line.size() && line[i + 1] == 'd') {
            out += index;
            ++i;
        } else {
            return std::nullopt;
        }
        // Reaching the limit already fails, which leaves room for the ending null: at most 2047
        // characters pass.
        if (out.size() >= kPlaybackLineMax) return std::nullopt;
    }
    return out;
}

bool run_playback(int cn, std::string_view line, int pass) {
    const std::optional<std::string> text = format_playback(line, pass);
    if (!text) {
        // A string_view need not end in a null, so the length is passed as the precision.
        sv_printf(cn, "! Cannot run playback command '%.*s'\n", static_cast<int>(line.size()),
                  line.data());
        return false;
    }
    if (ko::run_as_typed(cn, *text) < 0) {
        sv_printf(cn, "! Cannot run playback command '%s'\n", text->c_str());
        return false;
    }
    return true;
}

} // namespace ko::calib
