// Programs run for a session (`system`, `dir`, `ls`), their output and
// errors relayed as "# " lines through a private pipe.

#include "session_api/session_api.h"

#include "common/relayed_run.h"
#include "vyld/shell/server.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

// Runs the program for session cn (standard input from /dev/null), its lines
// relayed as "# " lines.
int run_for_session(int cn, const char *file, const char *const argv[], bool search) {
    std::string error, buf;
    const int status = ko::run_relayed(
        file, argv, search, true,
        [cn, &buf](std::string_view block) { sv_print_lines(cn, block, "# ", buf); },
        sv_should_stop, error);
    if (status < 0 && !error.empty()) sv_printf(cn, "! %s\n", error.c_str());
    return status;
}

} // namespace

int sv_fork_command(int cn, const char *command) {
    if (!command) return -1;
    const std::size_t n = std::strlen(command);
    if (n > VY_MAX_SHELL_COMMAND) {
        sv_printf(cn, "! Shell command of %zu characters is too long (at most %zu)\n", n,
                  VY_MAX_SHELL_COMMAND);
        return -1;
    }
    const char *argv[] = {"sh", "-c", command, nullptr};
    return run_for_session(cn, "/bin/sh", argv, false);
}

int sv_fork_argv(int cn, const char *const argv[]) {
    if (!argv || !argv[0]) return -1;
    return run_for_session(cn, nullptr, argv, true);
}
