// ^C from a session's client stops a command that polls until ^C, as ^C at
// the server's terminal does: `kelvane3 check-progress` on a hardware-free
// system follows the progress until the second ^C (the first shows every
// channel record), and the session is served again.  The dummy system's
// modules have fixed names, so ko.server runs with a private /dev/shm.

#include "ko_test/e2e_helpers.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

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
        std::this_thread::sleep_for(300ms);
        // One ^C shows the channel records, and the command goes on.
        c->send_raw(ctrl_c);
        seen += c->read_until_contains("chan of card=", 10s);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(seen.find("> "), std::string::npos) << seen;
        const auto start = std::chrono::steady_clock::now();
        c->send_raw(ctrl_c);
        seen += c->read_until("> ", 10s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
        seen = ko_test::crlf_to_lf(seen);
        // The result is the last progress read.
        EXPECT_NE(seen.find("\n* 0\n> "), std::string::npos) << seen;
        EXPECT_EQ(c->command("echo 'served'"),
                  telnet ? "echo 'served'\nserved\n* 0\n" : "served\n* 0\n");
    }
}

} // namespace
