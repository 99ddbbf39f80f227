// Running an open file as an include file of a session.

#include "lang/session_api.h"

#include "session/server.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

enum class ScriptLine { Line, TooLong, End };

// Reads the next line of a script (the line end removed).  The file's read
// position ends just after the line, so that the loop commands can note and
// move it between lines.  A last line without a line end counts as a line.
ScriptLine read_script_line(int fd, std::string &line) {
    line.clear();
    bool any = false;
    bool too_long = false;
    const bool seekable = ::lseek(fd, 0, SEEK_CUR) >= 0;
    std::array<char, SV_LINE_SIZE> buf;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), seekable ? buf.size() : 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!any) return ScriptLine::End;
            break;
        }
        any = true;
        auto count = static_cast<std::size_t>(n);
        const void *nl = std::memchr(buf.data(), '\n', count);
        std::size_t used =
            nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - buf.data()) : count;
        if (line.size() + used > static_cast<std::size_t>(SV_MAX_LINE))
            too_long = true;
        else
            line.append(buf.data(), used);
        if (nl) {
            std::size_t rest = count - used - 1;
            if (rest > 0) ::lseek(fd, -static_cast<off_t>(rest), SEEK_CUR);
            break;
        }
    }
    return too_long ? ScriptLine::TooLong : ScriptLine::Line;
}

} // namespace

int sv_include_file(int cn, int fd, int echo, int exit_on_error, int show_return,
                    int mask_sv_quit) {
    client_descriptor *cd = sv_get_descriptor(cn);
    if (!cd) return -1;
    if (cd->include_lvl >= SV_MAX_INCLUDE_DEPTH) {
        std::fprintf(stderr, "server: Current maximum include depth (%d) exceeded\n",
                     SV_MAX_INCLUDE_DEPTH);
        return -1;
    }
    if (cd->include_lvl == 0) cd->include_top_path = cd->in;
    sv_break_include = 0;
    int r = 0;
    const int saved_in = cd->in;
    ++cd->include_lvl;
    cd->in = fd;

    bool ctrl_c_unmasked = false;
    std::string line;
    while (client[cn].valid) {
        ScriptLine got = read_script_line(fd, line);
        if (got == ScriptLine::End) break;
        if (got == ScriptLine::TooLong) {
            // Never run a piece of a line: the whole line fails.
            sv_printf(cn, "! Include file line longer than %d characters\n", SV_MAX_LINE);
            r = -1;
            if (exit_on_error) break;
            continue;
        }
        if (!line.empty() && (line[0] == '#' || line[0] == '*')) continue;
        if (echo || vlog_file) {
            // Password values are never echoed or logged.
            const std::string shown = sv_loggable_line(line);
            if (echo) sv_printf(cn, "# %s\n", shown.c_str());
            if (vlog_file) {
                std::fprintf(vlog_file, "%d.File%d:Cmd:%s\n", cn, cd->include_lvl, shown.c_str());
                std::fflush(vlog_file);
            }
        }
        std::array<char, SV_LINE_SIZE> text{};
        std::memcpy(text.data(), line.data(), line.size());
        int was_assignment = 0;
        r = sv_run_script_line(cn, text.data(), show_return, nullptr, vlog_file, &was_assignment);
        if (r == -1 && exit_on_error && !was_assignment) break;
        if (sv_quit > 0) {
            sv_break_include = 0;
            if (!mask_sv_quit) {
                sv_printf(cn, "! Include file aborted with ^C\n");
                ctrl_c_unmasked = true;
            } else {
                sv_printf(cn, "! Inner Include file aborted with ^C \n");
            }
            break;
        }
        if (sv_break_include) break;
    }
    if (!ctrl_c_unmasked) {
        sv_break_include = 0;
        if (mask_sv_quit != 0 && sv_quit == 1) {
            sv_quit = 0;
            r = (mask_sv_quit == 2 || mask_sv_quit == 3) ? -1 : 0;
        }
    }
    cd->in = saved_in;
    --cd->include_lvl;
    return r;
}
