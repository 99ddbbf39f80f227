// A card that stops answering, through real sessions of ko.server against a
// simulated Kelvane4 (fixed ports and addresses in a private network
// namespace, the fixed module names in a private /dev/shm), with the card
// time-out set to 1 s: a command whose reply is dropped ends with an "! "
// line within the bound, another session is served meanwhile and
// afterwards, later commands on the card fail at once saying to configure
// the system again, and `kelvane3 config` brings the card back.  Files the
// playback commands name must be regular files: a FIFO never holds the
// server.

#include "kelvane4_card.h"
#include "ko_test/eventually.h"
#include "ko_test/tempdir.h"
#include "ko_test/timing.h"
#include "netns.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kConfig = klv3cmd_test::kKelvane4Config;

class SilentCard : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.64");
        KO_REQUIRE_PRIVATE_SHM();
        sim = std::make_unique<ko_test::Klv3Sim>();
        server = klv3cmd_test::start_kelvane4_card(
            *sim, {"KO_CARD_TIMEOUT=1", "KO_CALIB_SCOPE_WAIT_MS=0"});
        c = server->connect();
        ASSERT_EQ(c->command(kConfig), "* 0\n") << server->process().output();
    }
    void TearDown() override {
        if (HasFailure()) sim->print_diagnostics("c0");
        c.reset();
        server.reset();
    }

    ko_test::TempDir dir;
    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
};

TEST_F(SilentCard, ADroppedReplyEndsTheCommandWithinTheBoundAndConfigBringsTheCardBack) {
    for (const char *line :
         {"kelvane3 playback generate 0 0", "kelvane3 calib count-scope 0 num-pass 1",
          "kelvane3 read-scope-data 0 0"}) {
        SCOPED_TRACE(line);
        sim->ok("faults-clear c0");
        sim->fault("c0", 1, "drop");
        const auto t0 = Clock::now();
        c->send_line(line);
        // Another session is served while the card is silent.
        auto other = server->connect();
        EXPECT_EQ(other->command("echo 'served'"), "served\n* 0\n");
        std::string reply = c->read_until();
        reply.resize(reply.size() - 2); // the prompt
        // Within the bound of 1 s, not the default of 10 s.
        EXPECT_LT(ko_test::seconds_since(t0), ko_test::late_seconds(1.0));
        EXPECT_TRUE(ko_test::has_error_line(reply)) << reply;
        EXPECT_EQ(ko_test::result_line(reply).rfind("* -", 0), 0u) << reply;
        if (std::string(line).find("count-scope") != std::string::npos)
            EXPECT_NE(reply.find(": no reply within 1 s from the card at 127.0.0.1:30124"),
                      std::string::npos)
                << reply;

        // Until configured again, the card's commands fail at once, without
        // a word to the card (this one's line carries the library's text).
        const std::uint64_t logged = sim->log_next("c0");
        const std::string again = c->command("kelvane3 calib count-scope 0 num-pass 1");
        for (const char *kind : {"open", "req"})
            EXPECT_TRUE(ko_test::of_kind(sim->log("c0", logged), kind).empty()) << kind;
        EXPECT_NE(again.find("the connection to the card at 127.0.0.1:30124 was closed after no "
                             "reply within 1 s; configure the system again (kelvane3 config)"),
                  std::string::npos)
            << again;
        EXPECT_EQ(ko_test::result_line(again).rfind("* -", 0), 0u) << again;
        EXPECT_EQ(other->command("echo 'still'"), "still\n* 0\n");

        ASSERT_EQ(c->command(kConfig), "* 0\n") << server->process().output();
        const std::string counted = c->command("kelvane3 calib count-scope 0 num-pass 1");
        EXPECT_EQ(ko_test::result_line(counted), "* 0\n") << counted;
    }
}

// With the full 10 s bound, a command waiting on a card that stopped
// answering for good ends as soon as its client has gone.
TEST_F(SilentCard, ACommandWaitingForASilentCardEndsWhenItsClientHasGone) {
    c.reset();
    server.reset();
    server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
    c = server->connect();
    ASSERT_EQ(c->command(kConfig), "* 0\n") << server->process().output();
    sim->fault("c0", 1, "mute");
    const std::uint64_t logged = sim->log_next("c0");
    c->send_line("kelvane3 calib count-scope 0 num-pass 1");
    // The command waits for the card's reply.
    ASSERT_TRUE(ko_test::eventually(
        [&] { return !ko_test::of_kind(sim->log("c0", logged), "req").empty(); }));
    const auto t0 = Clock::now();
    // Gone: the connection is reset (a plain close while the command writes
    // nothing is only an end of input).
    c->reset();
    c.reset();
    auto other = server->connect();
    EXPECT_EQ(other->command("echo 'served'"), "served\n* 0\n");
    // At once, not after the card's bound of 10 s.
    EXPECT_LT(ko_test::seconds_since(t0), ko_test::late_seconds(0));
    const std::string again = other->command("kelvane3 calib count-scope 0 num-pass 1");
    EXPECT_NE(again.find("was closed after stopped waiting for the card (^C, or the client has "
                         "gone); configure the system again (kelvane3 config)"),
              std::string::npos)
        << again;
}

TEST_F(SilentCard, AFifoOrADirectoryAsPlaybackFileIsRefusedWithoutWaiting) {
    const std::string fifo = (dir / "fifo").string(), sub = (dir / "sub").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(sub);
    for (const std::string &name : {fifo, sub}) {
        const std::string reply =
            c->command("kelvane3 playback load-k3 0 0 '" + name + "' 0 1 streams 2");
        EXPECT_TRUE(ko_test::has_error_line(reply)) << reply;
        EXPECT_NE(reply.find("Can't open file '" + name + "'"), std::string::npos) << reply;
        EXPECT_EQ(ko_test::result_line(reply).rfind("* -", 0), 0u) << reply;
    }
    EXPECT_EQ(c->command("echo 'served'"), "served\n* 0\n");
}

} // namespace
