// ^C from a session's client stops a command that polls until ^C, as ^C at
// the server's terminal does: `kelvane3 check-progress` on a hardware-free
// system follows the progress until the second ^C (the first shows every
// channel record), and the session is served again.  The dummy system's
// modules have fixed names, so ko.server runs with a private /dev/shm.
// A command that waits on the session's data port stops the same way.

#include "ko_test/e2e_helpers.h"
#include "ko_test/tcp.h"
#include "ko_test/timing.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A data connection that takes or gives nothing for this long fails.
constexpr auto kStallBound = 5s;
constexpr const char *kStalled = "The client sent nothing on its data connection for 5 s";

TEST(SessionCtrlC, TwoEndCheckProgressOnADummySystem) {
    KO_REQUIRE_PRIVATE_SHM();
    ko_test::ServerProcess server(KO_SERVER_PATH);
    auto c = server.connect();
    ASSERT_EQ(c->command("kelvane3 config 1 2 0 dummy3"), "* 0\n");
    for (const bool telnet : {false, true}) {
        SCOPED_TRACE(telnet ? "telnet's interrupt" : "^C bytes");
        const std::string ctrl_c = telnet ? "\xff\xf4" : "\x03";
        if (telnet) {
            // A telnet client: it offers its window size, and the server's
            // requests come back.
            c->send_raw("\xff\xfb\x1f");
            c->read_at_least(12, 10s);
        }
        c->send_line("kelvane3 check-progress 0");
        std::string seen = c->read_until_contains("# Completed=");
        // One ^C shows the channel records, and the command goes on.
        c->send_raw(ctrl_c);
        seen += c->read_until_contains("chan of card=", 10s);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(seen.find("> "), std::string::npos) << seen;
        const auto start = std::chrono::steady_clock::now();
        c->send_raw(ctrl_c);
        seen += c->read_until("> ", 10s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, ko_test::late(0s));
        seen = ko_test::crlf_to_lf(seen);
        // The result is the last progress read.
        EXPECT_NE(seen.find("\n* 0\n> "), std::string::npos) << seen;
        EXPECT_EQ(c->command("echo 'served'"),
                  telnet ? "echo 'served'\nserved\n* 0\n" : "served\n* 0\n");
    }
}

// A table loaded from the session's data port whose client connects the
// port and then sends nothing: the wait has the data connection's stall
// bound, a ^C ends it at once, and a client that goes (a reset) frees the
// server for the next session at once.
TEST(SessionCtrlC, ADataPortThatSendsNothingIsBoundedStoppedAndLeft) {
    KO_REQUIRE_PRIVATE_SHM();
    ko_test::ServerProcess server(KO_SERVER_PATH);
    const std::string load = "kelvane3 load-xtk-map 0 0 binary";
    for (const std::string how : {"bound", "^C", "leave"}) {
        SCOPED_TRACE(how);
        auto c = server.connect();
        ASSERT_EQ(c->command("kelvane3 config 1 2 0 dummy3"), "* 0\n");
        ko_test::TcpListener listener;
        ASSERT_EQ(c->command("port " + std::to_string(listener.port())), "* 0\n");
        ko::unique_fd accepted;
        std::thread acceptor([&] { accepted = listener.accept(10s); });
        std::size_t seen = 0;
        const auto start = std::chrono::steady_clock::now();
        if (how == "bound") {
            const std::string reply = c->command(load, 30s);
            EXPECT_LT(std::chrono::steady_clock::now() - start, ko_test::late(kStallBound));
            EXPECT_TRUE(reply.starts_with("! Read failed.\n")) << reply;
            EXPECT_NE(server.process().output().find(kStalled), std::string::npos);
            EXPECT_TRUE(reply.ends_with("* -1\n")) << reply;
        } else {
            c->send_line(load);
            acceptor.join();
            ASSERT_TRUE(accepted);
            seen = server.process().output().size();
            const auto stop = std::chrono::steady_clock::now();
            if (how == "^C") {
                c->send_raw("\x03");
                const std::string reply = ko_test::crlf_to_lf(c->read_until("> ", 30s));
                EXPECT_LT(std::chrono::steady_clock::now() - stop, ko_test::late(0s));
                EXPECT_TRUE(reply.ends_with("* -1\n> ")) << reply;
            } else {
                c->reset();
                auto other = server.connect();
                EXPECT_EQ(other->command("echo 'served'", 30s), "served\n* 0\n");
                EXPECT_LT(std::chrono::steady_clock::now() - stop, ko_test::late(0s));
                EXPECT_NE(server.process().output().find("The client has gone", seen),
                          std::string::npos);
            }
        }
        if (acceptor.joinable()) acceptor.join();
        // Stopped, not ended by the bound (which a loaded machine's time
        // alone may not tell apart from at once).
        if (how != "bound") {
            EXPECT_EQ(server.process().output().find(kStalled, seen), std::string::npos);
        }
    }
}

} // namespace
