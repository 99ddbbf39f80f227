#pragma once
// The far end of an instrument's line for tests: a pseudo-terminal (the
// server opens its slave path) or a TCP listener on 127.0.0.1 (the server
// connects to its port).  A thread of the fake (std::thread, joined by the
// destructor) records every byte it receives with its time, splits the
// bytes into command lines at the terminator and hands each line to the
// instrument's responder, whose answer it sends back (after a delay when
// the responder asks for one).

#include "common/unique_fd.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ko_test {

struct ReceivedLine {
    std::chrono::steady_clock::time_point time;
    std::string text; // without the terminator (and a CR before a LF)
};

// What a responder answers: bytes to send (may be empty) after `delay`;
// `hang_up` closes the connection afterwards (TCP only).
struct FakeAnswer {
    std::string bytes;
    std::chrono::milliseconds delay{0};
    bool hang_up = false;
};

class FakeLine {
  public:
    enum class Kind { pty, tcp };
    using Responder = std::function<FakeAnswer(const std::string &line)>;

    // `terminator` ends a command line ('\n' or '\r').
    FakeLine(Kind kind, char terminator, Responder responder);
    ~FakeLine();
    FakeLine(const FakeLine &) = delete;
    FakeLine &operator=(const FakeLine &) = delete;

    std::string slave_path() const { return slave_path_; } // pty
    int slave_fd() const { return slave_.get(); }          // pty: for tcgetattr
    int port() const { return port_; }                     // tcp

    std::vector<ReceivedLine> lines() const;
    std::vector<std::string> texts() const;
    std::string raw() const;
    void clear();
    // Waits until `n` lines have arrived; false on time-out.
    bool wait_lines(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until every line received so far has been answered (its
    // answer sent, a late one too, and the connection closed where the
    // answer hangs up); false on time-out.
    bool wait_answered(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  private:
    void run();
    void handle(const std::string &bytes);

    Kind kind_;
    char terminator_;
    Responder responder_;
    ko::unique_fd master_;   // pty master, or the accepted connection
    ko::unique_fd slave_;    // pty: kept open so the master never sees a hang-up
    ko::unique_fd listener_; // tcp
    ko::unique_fd wake_[2];
    std::string slave_path_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<ReceivedLine> lines_; // guarded by mutex_
    std::string raw_;                 // guarded by mutex_
    std::size_t unanswered_ = 0;      // guarded by mutex_
    std::string partial_;             // the thread's own
    std::thread thread_;
};

} // namespace ko_test
