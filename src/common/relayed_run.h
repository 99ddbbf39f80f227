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

#include <algorithm>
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

// The size asked for the relay's pipe (the most the system gives a user
// by default).
inline constexpr int kPipeBytes = 1 << 20;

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

// Takes what the pipe `fd` (non-blocking) holds now, at most `limit` bytes
// (so that a writer that never stops cannot keep the caller here) and no
// more once `stop` says so, and hands its lines on in one block.  The pipe
// is read in large reads, into `buf`.  False at the pipe's end.
template <class Stop>
bool take_output(int fd, std::vector<char> &buf, std::string &pending, std::size_t limit,
                 const std::function<void(std::string_view)> &lines, Stop &&stop) {
    std::size_t taken = 0;
    bool open = true;
    while (taken < limit && !(taken > 0 && stop())) {
        const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), limit - taken));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            break;
        }
        pending.append(buf.data(), static_cast<std::size_t>(n));
        taken += static_cast<std::size_t>(n);
    }
    relay_lines(pending, false, lines);
    return open;
}

} // namespace detail

// Each line of `block` (as relay_lines hands it on) after `prefix` and
// ended by `line_end`, in `buf`; a line ends at its first NUL, as a C
// string of it would.  The lines are copied whole into room made once, and
// `buf` is only ever grown, so that a relay that reuses it for every block
// makes a block of millions of short lines at the cost of a copy.
inline std::string_view prefix_lines(std::string_view block, std::string_view prefix,
                                     std::string_view line_end, std::string &buf) {
    if (block.empty()) return {};
    std::size_t lines = static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
    if (block.back() != '\n') ++lines;
    const std::size_t most = block.size() + lines * (prefix.size() + line_end.size());
    if (buf.size() < most) buf.resize(most);
    char *const start = buf.data();
    char *w = start;
    const char *p = block.data();
    const char *const end = p + block.size();
    const bool nul = std::memchr(p, '\0', block.size()) != nullptr;
    // Short lines are the costly ones (a call to find or copy each would
    // cost more than the line): their bytes are looked at and copied one
    // by one, and only a long line's rest is left to memchr and memcpy.
    constexpr std::size_t kShort = 32;
    while (p < end) {
        for (const char c : prefix) *w++ = c;
        const char *q = p;
        const char *const short_end = std::min(end, p + kShort);
        while (q < short_end && *q != '\n') ++q;
        if (q == short_end && q < end) {
            const auto *nl =
                static_cast<const char *>(std::memchr(q, '\n', static_cast<std::size_t>(end - q)));
            q = nl ? nl : end;
        }
        std::size_t n = static_cast<std::size_t>(q - p);
        if (nul) {
            if (const auto *z = static_cast<const char *>(std::memchr(p, '\0', n)))
                n = static_cast<std::size_t>(z - p);
        }
        if (n <= kShort) {
            for (std::size_t i = 0; i < n; ++i) w[i] = p[i];
        } else {
            std::memcpy(w, p, n);
        }
        w += n;
        for (const char c : line_end) *w++ = c;
        p = q < end ? q + 1 : end;
    }
    return {start, static_cast<std::size_t>(w - start)};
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
    ko::raw::set_status_flags(rd.get(), ::fcntl(rd.get(), F_GETFL) | O_NONBLOCK);
    // A large pipe lets a program that prints much run on while the relay
    // passes its output on, and the relay read it in few reads.  The
    // system's own size serves where it allows no more.
    ::fcntl(rd.get(), F_SETPIPE_SZ, detail::kPipeBytes);
    detail::spawn_actions actions;
    if (no_input)
        ko::raw::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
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
    // What one look takes from a program that prints without end, in reads
    // of kReadBytes; what is taken of a program that was stopped.
    constexpr std::size_t kTakeBytes = std::size_t{4} << 20, kReadBytes = std::size_t{256} << 10,
                          kStoppedTakeBytes = std::size_t{64} << 10;
    const auto never = [] { return false; };
    std::vector<char> buf(kReadBytes);
    std::string pending;
    bool open = true;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        const int wait_error = errno;
        if (done == pid || (done < 0 && wait_error != EINTR)) {
            // What it printed is there: take it (and no more than a
            // while's worth from a background job that goes on printing).
            if (open) detail::take_output(rd.get(), buf, pending, kTakeBytes, lines, never);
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
            // What it printed before it was stopped matters little: a
            // look's worth at most (telnet's ^C has dropped what was queued
            // for the client, and no more than that follows it).
            if (open) detail::take_output(rd.get(), buf, pending, kStoppedTakeBytes, lines, never);
            detail::relay_lines(pending, true, lines);
            error = std::string("'") + file + "' was ended (^C, or the client has gone)";
            return -1;
        }
        if (open) {
            pollfd look{rd.get(), POLLIN, 0};
            if (ko::raw::poll(&look, 1, kLookMillis) > 0)
                open = detail::take_output(rd.get(), buf, pending, kTakeBytes, lines, stop);
        } else {
            // The pipe has ended before the program: wait for it alone.
            ko::raw::poll(nullptr, 0, kLookMillis);
        }
    }
}

} // namespace ko
