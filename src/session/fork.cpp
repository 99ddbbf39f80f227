// Operating-system commands run for a session, their output relayed as
// "# " lines.  The output comes back through a private pipe.

#include "session_api/session_api.h"

#include "common/relayed_run.h"
#include "session/server.h"

#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Runs the program for session cn, its lines relayed as "# " lines.
int run_for_session(int cn, const char *file, const char *const argv[], bool search) {
    // At the terminal the program may talk with the operator, as the
    // server's own foreground.
    const bool at_terminal = !use_network && ::isatty(STDIN_FILENO);
    std::string error, buf;
    const int status = ko::run_relayed(
        file, argv, search, false,
        [cn, &buf](std::string_view block) { sv_print_lines(cn, block, "# ", buf); },
        sv_should_stop, error, at_terminal);
    if (status < 0 && !error.empty()) sv_printf(cn, "! %s\n", error.c_str());
    return status;
}

} // namespace

int sv_fork_command(int cn, const char *command) {
    if (!command) return -1;
    const char *argv[] = {"sh", "-c", command, nullptr};
    return run_for_session(cn, "/bin/sh", argv, false);
}

int sv_fork_argv(int cn, const char *const argv[]) {
    if (!argv || !argv[0]) return -1;
    return run_for_session(cn, nullptr, argv, true);
}
