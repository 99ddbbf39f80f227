// Running an open file as an include file of a session.

#include "session_api/session_api.h"

#include "common/interrupts.h"
#include "common/script_line.h"
#include "session/server.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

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
    // The include ends at a ^C.  Without mask_sv_quit the ^C stays for the
    // session; with it, the end of this function takes it back.
    // A stopped file never ends in success: a masked ^C taken back below
    // gives the result its mask asks for.
    const auto report_stop = [&] {
        r = -1;
        if (!mask_sv_quit) {
            sv_printf(cn, "! Include file aborted with ^C\n");
            ctrl_c_unmasked = true;
        } else {
            sv_printf(cn, "! Inner Include file aborted with ^C \n");
        }
    };
    std::string line;
    bool failed = false;
    while (client[cn].valid) {
        const ko::ScriptLine got = ko::read_script_line(fd, line, SV_MAX_LINE, sv_should_stop);
        if (got == ko::ScriptLine::End) break;
        if (got == ko::ScriptLine::Stopped) {
            report_stop();
            break;
        }
        if (got == ko::ScriptLine::Error) {
            sv_printf(cn, "! Cannot read the include file: %s\n", std::strerror(errno));
            failed = true;
            break;
        }
        if (got == ko::ScriptLine::Endless) {
            sv_printf(cn, "%s", ko::endless_script_line_message().c_str());
            failed = true;
            break;
        }
        if (got == ko::ScriptLine::TooLong) {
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
        // A ^C is reported by every file it ends, also when the line it
        // stopped failed.
        if (sv_should_stop()) {
            sv_break_include = 0;
            report_stop();
            break;
        }
        if (r == -1 && exit_on_error && !was_assignment) break;
        if (sv_break_include) break;
    }
    if (!ctrl_c_unmasked) {
        sv_break_include = 0;
        // A mask is for ^C: a client that has gone ends every enclosing
        // file, loop and command.
        if (mask_sv_quit != 0 && !sv_client_gone(cn) && ko::take_back_masked(sv_quit)) {
            r = (mask_sv_quit == 2 || mask_sv_quit == 3) ? -1 : 0;
        }
    }
    cd->in = saved_in;
    --cd->include_lvl;
    return failed ? -1 : r;
}
