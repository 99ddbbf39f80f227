#pragma once
// Reads the lines of an include or script file, the way both command
// servers run them: one line at a time, the file's read position left just
// after the line, so that the loop commands can note and move it between
// lines.  The read stops at the command's stop (^C, the client gone), and a
// line that never ends (a device that never sends a line end, a huge file
// of one line) is given up at a bound instead of being read for ever.

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <unistd.h>

namespace ko {

enum class ScriptLine {
    Line,    // a line (the last one may lack its line end)
    TooLong, // a line longer than the caller's limit, read to its end
    Endless, // no line end within kScriptLineBound bytes: the file is given up
    End,     // nothing more
    Error,   // the read failed: errno says why
    Stopped, // the command's stop was seen
};

// How much of one line is read while looking for its end.
inline constexpr std::size_t kScriptLineBound = 1 << 20;

// The error line for a file given up as Endless.
inline std::string endless_script_line_message() {
    return "! Include file line runs past " + std::to_string(kScriptLineBound) +
           " bytes without a line end\n";
}

// Reads the next line of `fd` into `line` (its line end removed).  Lines
// longer than `max_line` are read to their end and answered TooLong, with
// nothing kept.  `stop` is asked between reads.
template <class Stop>
ScriptLine read_script_line(int fd, std::string &line, std::size_t max_line, Stop &&stop) {
    line.clear();
    bool any = false, too_long = false;
    std::size_t seen = 0;
    // Where the position cannot be moved back, a byte at a time.
    const bool seekable = ::lseek(fd, 0, SEEK_CUR) >= 0;
    std::array<char, 4096> buf;
    for (;;) {
        if (stop()) return ScriptLine::Stopped;
        const ssize_t n = ::read(fd, buf.data(), seekable ? buf.size() : 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ScriptLine::Error;
        if (n == 0) {
            if (!any) return ScriptLine::End;
            break;
        }
        any = true;
        const auto count = static_cast<std::size_t>(n);
        const void *nl = std::memchr(buf.data(), '\n', count);
        const std::size_t used =
            nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - buf.data()) : count;
        seen += used;
        if (seen > max_line) {
            too_long = true;
            line.clear();
        } else {
            line.append(buf.data(), used);
        }
        if (nl) {
            const std::size_t rest = count - used - 1;
            if (rest > 0) ::lseek(fd, -static_cast<off_t>(rest), SEEK_CUR);
            break;
        }
        if (seen >= kScriptLineBound) {
            line.clear();
            return ScriptLine::Endless;
        }
    }
    return too_long ? ScriptLine::TooLong : ScriptLine::Line;
}

} // namespace ko
