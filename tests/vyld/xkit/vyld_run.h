#pragma once
// vyld under test: a private X server, a temporary working folder, and the
// real program on an ephemeral port (another port when the bind fails),
// with every GTK window an X window of its own.

#include "ko_test/e2e_helpers.h"
#include "xkit/xkit.h"

#include <memory>
#include <string>
#include <vector>

namespace xkit {

// The environment vyld runs with under the test's X server: the server's
// program_env() and vyld's leak suppressions (lsan.supp).
ko_test::ProcessOptions vyld_options(const Xvfb &x, const std::filesystem::path &cwd);

// True when the program's output holds no sanitizer report.
bool sanitizer_clean(const std::string &output);

class VyldRun {
  public:
    // Starts vyld with -port=<free port> and the extra arguments.
    explicit VyldRun(std::vector<std::string> extra_args = {});
    Xvfb x;
    ko_test::TempDir dir;
    std::unique_ptr<ko_test::ServerProcess> server;
    ko_test::ChildProcess &process() { return server->process(); }
    std::unique_ptr<ko_test::TcpClient> connect() { return server->connect(); }
    int port() const { return server->port(); }
};

// Runs vyld (no port) with the arguments to its end; its status and output.
struct VyldExit {
    int status = -1;
    std::string output;
};
VyldExit run_vyld(const Xvfb &x, const std::filesystem::path &cwd,
                  const std::vector<std::string> &args);

} // namespace xkit
