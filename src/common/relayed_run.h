#pragma once
// Runs a program with its standard output and error going into a private
// pipe, and hands the lines it prints to the caller: the way both command
// servers relay `system`, `dir` and `ls` to a session.
//
// The relay waits for the program, not for the pipe: a background job the
// program leaves behind may keep the pipe open for as long as it runs, so
// once the program has ended what it printed is taken and the relay
// returns.  The program runs in a process group of its own (unless it
// shares the operator's terminal, whose ^C then reaches it too), which is
// ended when the command is to stop (^C, the client gone), also while
// output keeps coming.

#include "common/raw_calls.h"
#include "common/unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace ko {

namespace detail {

class spawn_attributes {
  public:
    spawn_attributes() { ::posix_spawnattr_init(&a_); }
    ~spawn_attributes() { ::posix_spawnattr_destroy(&a_); }
    spawn_attributes(const spawn_attributes &) = delete;
    spawn_attributes &operator=(const spawn_attributes &) = delete;
    posix_spawnattr_t *get() { return &a_; }

  private:
    posix_spawnattr_t a_;
};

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

// Hands the complete lines of `pending` (each with its '\n') to `lines` as
// one block; with `flush`, the rest too (the block's last line then lacks
// its '\n').  One call a block, not one a line: a program that prints
// millions of short lines costs the session one print per block.
inline void relay_lines(std::string &pending, bool flush,
                        const std::function<void(std::string_view)> &lines) {
    std::size_t end = pending.size();
    if (!flush) {
        const auto nl = pending.rfind('\n');
        if (nl == std::string::npos) return;
        end = nl + 1;
    }
    if (end == 0) return;
    lines(std::string_view(pending).substr(0, end));
    pending.erase(0, end);
}

// Takes what the pipe `fd` (non-blocking) holds now, handing its lines on;
// at most `limit` bytes, so that a writer that never stops cannot keep the
// caller here.  False at the pipe's end.
inline bool take_output(int fd, std::string &pending, std::size_t limit,
                        const std::function<void(std::string_view)> &lines) {
    char buf[4096];
    std::size_t taken = 0;
    while (taken < limit) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        pending.append(buf, static_cast<std::size_t>(n));
        taken += static_cast<std::size_t>(n);
        relay_lines(pending, false, lines);
    }
    return true;
}

} // namespace detail

// Appends each line of `block` (as relay_lines hands it on) to `out` after
// `prefix`, each ended by '\n'; a line ends at its first NUL, as a C string
// of it would.
inline void prefix_lines(std::string_view block, std::string_view prefix, std::string &out) {
    out.reserve(out.size() + block.size() + block.size() / 2 + prefix.size() + 1);
    while (!block.empty()) {
        const auto nl = block.find('\n');
        std::string_view l = block.substr(0, nl);
        block = nl == std::string_view::npos ? std::string_view{} : block.substr(nl + 1);
        l = l.substr(0, l.find('\0'));
        out.append(prefix);
        out.append(l);
        out.push_back('\n');
    }
}

// Runs `file` (argv[0] when null) with `argv` (searched along PATH when
// `search`; standard input from /dev/null when `no_input`), each line of its
// output and errors handed to `lines` in blocks (see relay_lines).  `stop` is asked while it runs:
// when true its process group is ended (the program alone with `at_terminal`, where it stays in the
// caller's group, in the terminal's foreground). Returns the wait status, or -1 with the reason in
// `error` when the program could not be started or was stopped.
template <class Stop>
int run_relayed(const char *file, const char *const argv[], bool search, bool no_input,
                const std::function<void(std::string_view)> &lines, Stop &&stop, std::string &error,
                bool at_terminal = false) {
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
    // Only the relay's end waits for nothing: the program's stays as
    // programs expect it.
    ::fcntl(rd.get(), F_SETFL, ::fcntl(rd.get(), F_GETFL) | O_NONBLOCK);
    detail::spawn_actions actions;
    if (no_input) ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), wr.get(), 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), wr.get(), 2);
    detail::spawn_attributes attributes;
    if (!at_terminal) {
        ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(attributes.get(), 0);
    }
    pid_t pid = -1;
    if (!file) file = copies[0].c_str();
    const int rc =
        search ? ::posix_spawnp(&pid, file, actions.get(), attributes.get(), args.data(), environ)
               : ::posix_spawn(&pid, file, actions.get(), attributes.get(), args.data(), environ);
    wr.reset();
    if (rc != 0) {
        error = std::string("Cannot run '") + file + "': " + std::strerror(rc);
        return -1;
    }
    // One look at the pipe waits this long before the program and the stop
    // are looked at again.
    constexpr int kLookMillis = 100;
    // What one look takes from a program that prints without end.
    constexpr std::size_t kTakeBytes = 1 << 16;
    std::string pending;
    bool open = true;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        const int wait_error = errno;
        if (done == pid || (done < 0 && wait_error != EINTR)) {
            // What it printed is there: take it (and no more than a
            // while's worth from a background job that goes on printing).
            if (open) detail::take_output(rd.get(), pending, kTakeBytes, lines);
            detail::relay_lines(pending, true, lines);
            if (done < 0) {
                error = std::string("Cannot wait for '") + file + "': " + std::strerror(wait_error);
                return -1;
            }
            return status;
        }
        if (stop()) {
            ::kill(at_terminal ? pid : -pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (open) detail::take_output(rd.get(), pending, kTakeBytes, lines);
            detail::relay_lines(pending, true, lines);
            error = std::string("'") + file + "' was ended (^C, or the client has gone)";
            return -1;
        }
        if (open) {
            pollfd look{rd.get(), POLLIN, 0};
            if (ko::raw::poll(&look, 1, kLookMillis) > 0)
                open = detail::take_output(rd.get(), pending, kTakeBytes, lines);
        } else {
            // The pipe has ended before the program: wait for it alone.
            ko::raw::poll(nullptr, 0, kLookMillis);
        }
    }
}

} // namespace ko
