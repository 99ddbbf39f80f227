// A command server killed while a client was connected is started again on
// the same port at once: the connections of the killed one, still closing,
// do not keep the port from it.  Fixed ports, so in a private network
// namespace.

#include "ko_test/e2e_helpers.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"
#include "ko_test/timing.h"

#include "netns.h"
#include "xkit/vyld_run.h"
#include "xkit/xkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

// Waits until the program listens on `port`; false when it ends first or
// does not within the time.
bool listening(ChildProcess &p, int port) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!p.running()) return false;
        if (listens_on(p.pid(), port)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Starts the server, speaks to it, kills it while the client is connected
// and closes the client (the killed server's side of the connection now
// waits out its close), then starts it again on the same port.
void restart_binds_at_once(const std::vector<std::string> &argv, const ProcessOptions &o, int port,
                           const std::string &line, const std::string &reply) {
    auto first = std::make_unique<ChildProcess>(argv, o);
    ASSERT_TRUE(listening(*first, port)) << first->output();
    {
        TcpClient c(port);
        c.read_until();
        EXPECT_EQ(c.command(line), reply);
        first->signal(SIGKILL);
        first->wait();
    }
    const auto start = std::chrono::steady_clock::now();
    ChildProcess again(argv, o);
    EXPECT_TRUE(listening(again, port)) << again.output();
    // A start-up, which a loaded machine may slow by many seconds, but not
    // the minute the old connections take to close.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
    EXPECT_EQ(again.output().find("Can't bind socket."), std::string::npos) << again.output();
    TcpClient c(port);
    c.read_until();
    EXPECT_EQ(c.command(line), reply);
}

TEST(ListenRestart, KoServerBindsItsPortAtOnceAfterAKill) {
    KO_REQUIRE_PRIVATE_NETNS();
    TempDir dir;
    restart_binds_at_once({KO_SERVER_PATH, "-port=7001"}, in_folder(dir.path()), 7001, "42",
                          "* 42\n");
}

TEST(ListenRestart, VyldBindsItsPortAtOnceAfterAKill) {
    KO_REQUIRE_PRIVATE_NETNS();
    xkit::Xvfb x;
    TempDir dir;
    restart_binds_at_once({VYLD_PATH, "-port=7002"}, xkit::vyld_options(x, dir.path()), 7002,
                          "echo 'served'", "served\n* 0\n");
}

} // namespace
