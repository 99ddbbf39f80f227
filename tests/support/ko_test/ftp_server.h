#pragma once
// A real FTP server (Debian's pyftpdlib under /usr/bin/python3) on
// 127.0.0.1 at the "ftp" service port, serving a temporary folder for one
// user and for anonymous logins.  The client always dials that fixed port,
// which other test runs on the same machine want too, so the server and
// the test run in a network namespace of the test's own (own_ftp_port).
// Where that is not allowed they share the machine's port: the tests that
// use it live in files whose names contain "ftp", so that one ctest run
// never runs two at the same time, and the server waits for the port.

#include "ko_test/process.h"
#include "ko_test/tempdir.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ko_test {

// `plain` coded as the FTP password arguments of the read command and the
// remote-file sink take it: base64 with padding.
std::string base64(std::string_view plain);

#ifdef KO_SOURCE_DIR
// The server script in the source tree.
inline std::filesystem::path ftp_server_script() {
    return std::filesystem::path(KO_SOURCE_DIR) / "tests/support/ko_test/ftp_server.py";
}
#endif

// Moves this process, the first time it is called, into a private network
// namespace with lo up (root only), so that the FTP port is its own; the
// processes and threads it starts afterwards share that namespace.  Call
// it before starting any other server or thread the test talks to.  Empty
// when this process has its own namespace, else why not (the process then
// stays where it was).
std::string own_ftp_port();

class FtpServer {
  public:
    static constexpr const char *user = "kouser";
    static constexpr const char *password = "Ko-Test-Pw-7";

    // Takes the FTP port (own_ftp_port), starts the server and waits until
    // it listens; throws on failure.
    explicit FtpServer(const std::filesystem::path &script);
    ~FtpServer();
    FtpServer(const FtpServer &) = delete;
    FtpServer &operator=(const FtpServer &) = delete;

    // The folder the server serves ("/" on the server).
    const std::filesystem::path &root() const { return root_; }
    // Everything the server printed: one "CMD <verb> <argument>" line per
    // command received (PASS without its argument).
    std::string log() const { return proc_->output(); }

  private:
    TempDir dir_;
    std::filesystem::path root_;
    std::unique_ptr<ChildProcess> proc_;
};

} // namespace ko_test
