// Programs run for a session (`system`, `dir`, `ls`), their output and
// errors relayed as "# " lines through a private pipe.

#include "lang/session_api.h"

#include "common/unique_fd.h"
#include "vyld/server.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs a shell command or an argument vector as a child process and passes what it prints to cn,
// each line led by "# ". Both entry points check their input, build a writable argv and hand it to
// run_relayed, which spawns the child with stdout and stderr on one pipe, relays until end of file
// and then reaps the child. The caller is blocked for that whole time. A failure to start is told
// to cn in a "! " line and gives -1.
extern char **environ;

namespace {

class spawn_actions {
  public:
    spawn_actions() { ::posix_spawn_file_actions_init(&a_); }
    ~spawn_actions() { ::posix_spawn_file_actions_destroy(&a_); }
    spawn_actions(const spawn_actions &) = delete;
    spawn_actions &operator=(const spawn_actions &) = delete;
    posix_spawn_file_actions_t *get() { return &a_; }

  private:
    posix_spawn_file_actions_t a_;
};

// Sends every complete line of `pending` led by "# "; with `flush`, the
// rest too, as one line.
void relay_lines(int cn, std::string &pending, bool flush) {
    std::size_t start = 0;
    for (;;) {
        const auto nl = pending.find('\n', start);
        if (nl == std::string::npos) break;
        sv_printf(cn, "# %.*s\n", static_cast<int>(nl - start), pending.data() + start);
        start = nl + 1;
    }
    // Keeps an unfinished line for the next read: "ab\ncd" sends "# ab" and leaves "cd".
    pending.erase(0, start);
    if (flush && !pending.empty()) {
        sv_printf(cn, "# %s\n", pending.c_str());
        pending.clear();
    }
}

// Runs `file` with `argv` (searched along PATH when `search`); returns its
// wait status, or -1 when it could not be started.
int run_relayed(int cn, const char *file, char *const argv[], bool search) {
    int p[2];
    // With O_CLOEXEC the child loses both original descriptors at exec; the copies that dup2 makes
    // on 1 and 2 stay open.
    if (::pipe2(p, O_CLOEXEC) != 0) {
        sv_printf(cn, "! Cannot create a pipe for the command: %s\n", std::strerror(errno));
        return -1;
    }
    ko::unique_fd rd(p[0]);
    ko::unique_fd wr(p[1]);
    spawn_actions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), wr.get(), 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), wr.get(), 2);
    pid_t pid = -1;
    const int rc = search ? ::posix_spawnp(&pid, file, actions.get(), nullptr, argv, environ)
                          : ::posix_spawn(&pid, file, actions.get(), nullptr, argv, environ);
    // The parent's write end must close before the loop, since read() reports end of file only
    // when no write end is open.
    wr.reset();
    // posix_spawn returns the error number itself, so errno is not used here.
    if (rc != 0) {
        sv_printf(cn, "! Cannot run '%s': %s\n", file, std::strerror(rc));
        return -1;
    }
    std::string pending;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(rd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        relay_lines(cn, pending, false);
    }
    relay_lines(cn, pending, true);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // This is the raw status of waitpid; WIFEXITED and WEXITSTATUS take the exit code out of it.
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
    std::string cmd = command;
    std::string sh = "sh";
    std::string dash_c = "-c";
    char *argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
    return run_relayed(cn, "/bin/sh", argv, false);
}

int sv_fork_argv(int cn, const char *const argv[]) {
    if (!argv || !argv[0]) return -1;
    std::vector<std::string> copies;
    for (const char *const *a = argv; *a; ++a) copies.emplace_back(*a);
    // Pointers are taken after the last emplace_back, because a growing vector moves its strings
    // and would leave earlier pointers dangling.
    std::vector<char *> args;
    for (auto &c : copies) args.push_back(c.data());
    args.push_back(nullptr);
    return run_relayed(cn, copies[0].c_str(), args.data(), true);
}
