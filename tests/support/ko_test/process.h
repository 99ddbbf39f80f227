#pragma once
// Child processes for end-to-end tests: start a real program, feed or read
// it, and make sure it is gone when the test ends.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ko_test {

// Waits until the process or thread `tid` (a thread of this process from
// gettid(), or a child's pid) sleeps in the kernel: blocked on a lock, a
// condition or input.  False on time-out or when it is gone.  For tests
// that must see a call wait, instead of pausing and hoping it got there.
bool wait_sleeping(int tid, std::chrono::milliseconds timeout = std::chrono::seconds(20));

struct ProcessOptions {
    std::filesystem::path cwd;          // empty: the test's own
    std::vector<std::string> env;       // extra "NAME=value" entries
    bool pipe_stdin = false;            // give the child a pipe as stdin
    std::filesystem::path stdout_file;  // empty: a temporary file
    bool new_network_namespace = false; // reserved for tests that need one
};

class ChildProcess {
  public:
    ChildProcess(std::vector<std::string> argv, ProcessOptions opts = {});
    ~ChildProcess(); // kills (SIGKILL) and reaps a child still running
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    int pid() const { return pid_; }
    // Writes to the child's stdin (needs pipe_stdin); closes it with close_stdin.
    void write_stdin(const std::string &data);
    void close_stdin();
    // Exit status (or 128 + signal); nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool running();
    void signal(int sig);
    // Everything the child wrote to stdout and stderr so far (merged).
    std::string output() const;
    // Waits until output() contains `text`; false on time-out or exit.
    bool wait_for_output(const std::string &text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until the child's main thread sleeps in the kernel (blocked,
    // for example reading its input); false on time-out or exit.
    bool wait_sleeping(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return running() && ko_test::wait_sleeping(pid_, timeout);
    }

  private:
    int pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_path_;
    bool own_out_ = false;
};

// Runs a Python script (Debian's /usr/bin/python3 -c script args...) to its
// end, as a peer program of the test; returns its merged output.  A failure
// to finish or a non-zero exit fails the test.
std::string run_python(const std::string &script, const std::vector<std::string> &args);

} // namespace ko_test
