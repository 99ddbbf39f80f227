/*
 * Starts a program with its standard output and error going to a file, and follows it by polling.
 * Because the output is in a file, it can be read again at any time and the child never blocks on
 * a full pipe. The exit status is collected in wait, which running and wait_for_output rely on;
 * once stored in status_, it marks the process id as no longer ours.
 */
#include "ko_test/process.h"

#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ko_test {

ChildProcess::ChildProcess(std::vector<std::string> argv, ProcessOptions opts) {
    if (opts.stdout_file.empty()) {
        out_path_ = std::filesystem::temp_directory_path() / (unique_name("kotest_out") + ".log");
        own_out_ = true;
    } else {
        out_path_ = opts.stdout_file;
    }
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("cannot create child output file");
    int in_pipe[2] = {-1, -1};
    if (opts.pipe_stdin && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

    // The pointers refer to the strings in argv, which must stay unchanged until execv; the null
    // ends the list as execv requires.
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
        // Without a pipe the child reads end of file at once instead of sharing the test's input.
        // The dup2 copies survive execv, while the descriptors opened with O_CLOEXEC close there.
        int in = opts.pipe_stdin ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        for (auto &e : opts.env) ::putenv(e.data());
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out);
    if (opts.pipe_stdin) {
        ::close(in_pipe[0]);
        stdin_fd_ = in_pipe[1];
    }
}

ChildProcess::~ChildProcess() {
    close_stdin();
    // No stored status means the child was not yet reaped, so it is killed and then waited for to
    // leave no zombie.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    // A file named by the caller is kept.
    if (own_out_) {
        std::error_code ec;
        std::filesystem::remove(out_path_, ec);
    }
}

void ChildProcess::write_stdin(const std::string &data) {
    std::size_t done = 0;
    // A pipe may take only part of the data, so the loop goes on from what was written.
    while (stdin_fd_ >= 0 && done < data.size()) {
        ssize_t n = ::write(stdin_fd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void ChildProcess::close_stdin() {
    // Closing the write end is what lets the child see end of file on its input.
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137. The value is stored
            // because a child can be reaped only once.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ChildProcess::running() {
    // Asking also reaps a child that has ended, so its status is kept for later calls.
    return !wait(std::chrono::milliseconds(0)).has_value();
}

void ChildProcess::signal(int sig) {
    // After reaping, the system may give the same id to another process.
    if (!status_) ::kill(pid_, sig);
}

std::string ChildProcess::output() const {
    return read_file(out_path_);
}

bool ChildProcess::wait_for_output(const std::string &text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (output().find(text) != std::string::npos) return true;
        if (status_ || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The child may have printed the text between the last search and its end, so the output
        // gets one final look.
        if (!running()) return output().find(text) != std::string::npos;
    }
}

bool wait_sleeping(int tid, std::chrono::milliseconds timeout) {
    const std::string stat = "/proc/" + std::to_string(tid) + "/stat";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // "<tid> (<name>) <state> ...": the name may hold spaces and ')'.
        const std::string text = read_file(stat);
        // Searching from the end copes with odd names: in "12 (a) b) S 1" the last ')' is found
        // and the state S stands two characters after it.
        const auto close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size()) return false; // gone
        if (text[close + 2] == 'S') return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string run_python(const std::string &script, const std::vector<std::string> &args) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess py(argv);
    auto status = py.wait();
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(status.value_or(-1), 0) << py.output();
    return py.output();
}

} // namespace ko_test
