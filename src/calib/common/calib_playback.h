#pragma once
// The operator's playback line of the calibration measurements: a command
// line run in the operator's session before a capture pass, with the pass
// index in place of every "%d".

#include <optional>
#include <string>
#include <string_view>

namespace ko::calib {

// The longest line the command interpreter is handed (bytes, the end of
// the string included).
inline constexpr std::size_t kPlaybackLineMax = 2048;

// `line` with `pass` written for every "%d" and "%" for every "%%"; none
// when the line holds any other conversion or the result does not fit
// kPlaybackLineMax bytes.
std::optional<std::string> format_playback(std::string_view line, int pass);

// Formats and runs the line for pass `pass` in session `cn`: true when it
// ran; false after "! Cannot run playback command '%s'" (the formatted
// line, or the line as given when it cannot be formatted).
bool run_playback(int cn, std::string_view line, int pass);

} // namespace ko::calib
