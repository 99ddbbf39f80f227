#pragma once
// A program run on a pseudo-terminal, as a user at a terminal runs it: the
// test types keys and reads what the program shows.  Used to drive the real
// telnet client against ko.server, and ko.server's own terminal session.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace session_test {

class PtyTerminal {
  public:
    // Starts argv[0] (a full path) with the given extra environment
    // ("NAME=value") in folder `cwd` (empty: this one), on a terminal of
    // `cols` x `rows`.
    PtyTerminal(std::vector<std::string> argv, std::vector<std::string> env,
                const std::filesystem::path &cwd = {}, unsigned short cols = 100,
                unsigned short rows = 30) {
        std::vector<char *> args;
        for (auto &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        winsize ws{};
        ws.ws_col = cols;
        ws.ws_row = rows;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
            for (auto &e : env) ::putenv(e.data());
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~PtyTerminal() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    PtyTerminal(const PtyTerminal &) = delete;
    PtyTerminal &operator=(const PtyTerminal &) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }
    int pid() const { return pid_; }

    // Types keys.
    void type(const std::string &keys) {
        std::size_t done = 0;
        while (done < keys.size()) {
            ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0) << "the terminal is gone";
            done += static_cast<std::size_t>(n);
        }
    }

    // Waits until `text` has been shown after what earlier calls took, and
    // returns what was shown up to its end (empty after `timeout`, with
    // everything shown meanwhile in `missed`).
    std::string shown_through(const std::string &text,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto at = screen_.find(text);
            if (at != std::string::npos) {
                std::string head = screen_.substr(0, at + text.size());
                screen_.erase(0, at + text.size());
                return head;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_more(static_cast<int>(left.count()))) {
                missed = screen_;
                return {};
            }
        }
    }

    // The exit status of the program (128 + signal), or -1 when it has not
    // ended within `timeout`.
    int exit_status(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            // Keep the terminal drained, so that the program never waits on it.
            read_more(20);
        }
        return -1;
    }

    std::string missed;

  private:
    bool read_more(int wait_ms) {
        pollfd p{master_, POLLIN, 0};
        int r = ::poll(&p, 1, wait_ms);
        if (r < 0 && errno == EINTR) return true;
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;
        screen_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int pid_ = -1;
    int master_ = -1;
    std::string screen_;
};

} // namespace session_test
