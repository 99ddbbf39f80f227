#pragma once
// A small command server of the session protocol (fake_command_server.py
// under /usr/bin/python3) on an ephemeral loopback port, for tests of
// clients of command servers: it answers the commands a client sends
// (unified-handle shapes, "read" over the reverse data port, listings,
// clears and starts) and records every line it receives.  Options make it
// misbehave on demand: no prompt, a refused "disable", short transfers, a
// connection closed in the middle of a reply.

#include "ko_test/process.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ko_test {

#ifdef KO_SOURCE_DIR
inline std::filesystem::path fake_command_server_script() {
    return std::filesystem::path(KO_SOURCE_DIR) / "tests/support/ko_test/fake_command_server.py";
}
#endif

class FakeCommandServer {
  public:
    // Starts the script with the options (see the script) and waits until
    // it listens; throws on failure.
    FakeCommandServer(const std::filesystem::path &script, std::vector<std::string> options);
    ~FakeCommandServer();
    FakeCommandServer(const FakeCommandServer &) = delete;
    FakeCommandServer &operator=(const FakeCommandServer &) = delete;

    int port() const { return port_; }
    // Every line received so far, in order.
    std::vector<std::string> lines() const;
    // How many of them start with `prefix`.
    std::size_t count(const std::string &prefix) const;
    // Waits until a line equal to `line` has arrived; false on time-out.
    bool wait_for_line(const std::string &line,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::string output() const { return proc_->output(); }

  private:
    std::unique_ptr<ChildProcess> proc_;
    int port_ = 0;
};

} // namespace ko_test
