// vyld's command port in the states issue-prone for ^C and for clients that
// arrive or leave: a ^C behind much typed-ahead input stops its command,
// a batch's last line without a line end runs, and thirty clients that
// connect at once while a command runs are all served.

#include "xkit/vyld_run.h"
#include "xkit/xkit.h"

#include "ko_test/timing.h"

#include "common/unique_fd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using xkit::VyldRun;

void shut_down(VyldRun &v, ko_test::TcpClient &c) {
    c.send_line("shutdown");
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(v.process().wait(), 1);
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
}

// Waits until vyld (started with -vlog) has begun the command `line`: the
// log shows each command ("<session>: <line>") as it begins.
bool command_began(VyldRun &v, const std::string &line) {
    return v.process().wait_for_output(": " + line + "\n", 60s);
}

TEST(VyldCtrlC, CtrlCBehindTypedAheadInputAndABatchsLastLine) {
    VyldRun v{{"-vlog"}};
    {
        auto c = v.connect();
        c->send_line("sleep 20");
        ASSERT_TRUE(command_began(v, "sleep 20")) << v.process().output();
        std::string ahead;
        while (ahead.size() < 100000) ahead += "rem 'typed ahead while the command runs'\n";
        const auto start = std::chrono::steady_clock::now();
        c->send_raw(ahead + "\x03");
        const std::string reply = ko_test::crlf_to_lf(c->read_until("> ", 20s));
        // At once, not at the end of the sleep.
        EXPECT_LT(std::chrono::steady_clock::now() - start, ko_test::late(0s));
        EXPECT_EQ(reply.substr(0, 7), "* -1\n> ") << reply;
    }
    ko_test::TcpClient b(v.port());
    b.read_until();
    b.send_raw("echo 'first'\necho 'last'");
    b.end_input();
    EXPECT_EQ(ko_test::crlf_to_lf(ko_test::read_all(b.fd(), 20s)), "first\n* 0\n> last\n* 0\n> ");
    auto other = v.connect();
    shut_down(v, *other);
}

TEST(VyldCtrlC, ThirtyClientsConnectingAtOnceWhileACommandRunsAreServed) {
    VyldRun v{{"-vlog"}};
    auto busy = v.connect();
    // Longer than a loaded machine may hold the test up.
    busy->send_line("sleep 6");
    ASSERT_TRUE(command_began(v, "sleep 6")) << v.process().output();
    // Thirty connections begun at once: those the listen queue cannot hold
    // would try again only seconds later.  The queue holds them all: each
    // is made while the command still runs.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(v.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<ko::unique_fd> fds;
    for (int i = 0; i < 30; ++i) {
        fds.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(fds.back().get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    std::vector<pollfd> made;
    for (auto &fd : fds) made.push_back({fd.get(), POLLOUT, 0});
    made.push_back({busy->fd(), POLLIN, 0}); // the command's end
    for (;;) {
        for (auto &p : made) p.revents = 0;
        ASSERT_GT(::poll(made.data(), made.size(), 20000), 0);
        ASSERT_EQ(made.back().revents, 0) << "the command ended before every connection was made";
        std::erase_if(made, [](const pollfd &p) { return p.events == POLLOUT && p.revents; });
        if (made.size() == 1) break;
    }
    EXPECT_EQ(ko_test::crlf_to_lf(busy->read_until("> ", 20s)), "* 0\n> ");
    // Each has its prompt at once after the command's end.
    const auto until = std::chrono::steady_clock::now() + ko_test::late(0s);
    int served = 0;
    for (auto &fd : fds) {
        std::string got;
        while (got.find("> ") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[256];
            const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        if (got.find("> ") != std::string::npos) ++served;
    }
    EXPECT_EQ(served, 30);
    shut_down(v, *busy);
}

} // namespace
