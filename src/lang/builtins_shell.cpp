// The built-ins that run other programs: dir, ls and system.  dir and ls run
// "ls" with an argument vector, so a directory name is only ever a name;
// system hands its text to the shell, which is its purpose.

#include "lang/builtins.h"
#include "session_api/session_api.h"

#include <cstring>
#include <vector>

namespace {

int list(int cn, const char *dir, bool long_form) {
    const char *command = long_form ? "ls -l" : "ls";
    if (dir) {
        // The name must fit the command line "ls -l <name>" of 256 bytes.
        const std::size_t limit = KO_MAX_LIST_LINE - std::strlen(command) - 1;
        const std::size_t n = std::strlen(dir);
        if (n > limit) {
            sv_printf(cn, "! Directory name of %zu characters is too long (at most %zu)\n", n,
                      limit);
            return -1;
        }
    }
    std::vector<const char *> argv = {"ls"};
    if (long_form) argv.push_back("-l");
    if (dir) {
        argv.push_back("--"); // a name that starts with '-' is still a name
        argv.push_back(dir);
    }
    argv.push_back(nullptr);
    return sv_fork_argv(cn, argv.data());
}

} // namespace

int simple_do_dir(int, int cn, const char *dir) {
    return list(cn, dir, true);
}

int simple_do_ls(int, int cn, const char *dir) {
    return list(cn, dir, false);
}

int simple_do_system(int, int cn, const char *command) {
    return sv_fork_command(cn, command ? command : "");
}
