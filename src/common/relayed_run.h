#pragma once
// Runs a program with its standard output and error going into a private
// pipe, and hands each line it prints to the caller: the way both command
// servers relay `system`, `dir` and `ls` to a session.

#include "common/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace ko {

namespace detail {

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

// Hands every complete line of `pending` to `line`; with `flush`, the rest
// too, as one line.
inline void relay_lines(std::string &pending, bool flush,
                        const std::function<void(std::string_view)> &line) {
    std::size_t start = 0;
    for (;;) {
        const auto nl = pending.find('\n', start);
        if (nl == std::string::npos) break;
        line(std::string_view(pending).substr(start, nl - start));
        start = nl + 1;
    }
    pending.erase(0, start);
    if (flush && !pending.empty()) {
        line(pending);
        pending.clear();
    }
}

} // namespace detail

// Runs `file` (argv[0] when null) with `argv` (searched along PATH when
// `search`; standard input from /dev/null when `no_input`), each line of its
// output and errors handed to `line`.  Returns the wait status, or -1 with
// the reason in `error` when the program could not be started.
inline int run_relayed(const char *file, const char *const argv[], bool search, bool no_input,
                       const std::function<void(std::string_view)> &line, std::string &error) {
    if (!argv || !argv[0]) {
        error = "No program to run";
        return -1;
    }
    std::vector<std::string> copies;
    for (const char *const *a = argv; *a; ++a) copies.emplace_back(*a);
    std::vector<char *> args;
    for (auto &c : copies) args.push_back(c.data());
    args.push_back(nullptr);

    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        error = std::string("Cannot create a pipe for the command: ") + std::strerror(errno);
        return -1;
    }
    unique_fd rd(p[0]);
    unique_fd wr(p[1]);
    detail::spawn_actions actions;
    if (no_input) ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), wr.get(), 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), wr.get(), 2);
    pid_t pid = -1;
    if (!file) file = copies[0].c_str();
    const int rc = search ? ::posix_spawnp(&pid, file, actions.get(), nullptr, args.data(), environ)
                          : ::posix_spawn(&pid, file, actions.get(), nullptr, args.data(), environ);
    wr.reset();
    if (rc != 0) {
        error = std::string("Cannot run '") + file + "': " + std::strerror(rc);
        return -1;
    }
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(rd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        detail::relay_lines(pending, false, line);
    }
    detail::relay_lines(pending, true, line);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

} // namespace ko
