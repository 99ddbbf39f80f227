// Card replies that fail, and stored values that the arguments would push
// out of their fields, through real sessions of ko.server against a
// simulated Kelvane4 (fixed ports and addresses in a private network
// namespace, the fixed module names in a private /dev/shm):
// - a card that stops answering: the session's error lines say that the card
//   did not answer within the bound, and a later call that the system must
//   be configured again, under the texts of the layers above;
// - a malformed reply to a step of a run start: never skipped;
// - a stored servo time plus an extreme argument: no overflow.
// Every case ends with an "! " line and a negative result within the bound,
// and the server goes on serving another session.

#include "kelvane4_card.h"
#include "ko_test/timing.h"
#include "netns.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kConfig = klv3cmd_test::kKelvane4Config;
constexpr const char *kCard = "the card at 127.0.0.1:30124";

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

class CardFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.64");
        KO_REQUIRE_PRIVATE_SHM();
        sim = std::make_unique<ko_test::Klv3Sim>();
        start({});
    }
    // Starts the server (again) with its environment and configures it.
    // The card's own bound (10 s) unless a case needs a shorter one: a
    // loaded machine can hold a simulated card's answer up for seconds.
    void start(std::vector<std::string> env) {
        c.reset();
        server.reset();
        server = klv3cmd_test::start_kelvane4_card(*sim, std::move(env));
        c = server->connect();
        configure();
    }
    void TearDown() override {
        if (HasFailure()) sim->print_diagnostics("c0");
        c.reset();
        server.reset();
    }
    void configure() {
        sim->ok("faults-clear c0");
        ASSERT_EQ(c->command(kConfig), "* 0\n") << server->process().output();
    }
    void expect_served() {
        auto other = server->connect();
        EXPECT_EQ(other->command("echo 'served'"), "served\n* 0\n");
    }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
};

// Each error line of a call that gave up names the bound, and a later call
// on the closed connection says to configure again, whichever layer wrote
// the line's own words.
TEST_F(CardFaults, TheTransportsReasonReachesTheSessionUnderEveryLayersText) {
    // A bound that, held up as a loaded machine may, still ends before
    // the card's default of 10 s.
    constexpr int kBound = 4;
    static_assert(ko_test::late_seconds(kBound) < 10);
    ASSERT_NO_FATAL_FAILURE(start({"KO_CARD_TIMEOUT=" + std::to_string(kBound)}));
    for (const char *line : {"kelvane3 format-run 0 -1", "kelvane3 hist start 0",
                             "kelvane3 set-servo 0 0 stretch 4"}) {
        SCOPED_TRACE(line);
        configure();
        sim->fault("c0", 1, "mute");
        const auto t0 = Clock::now();
        const std::string reply = c->command(line);
        const double took = seconds_since(t0);
        EXPECT_GE(took, kBound - 0.1) << reply;                  // the bound is waited out,
        EXPECT_LT(took, ko_test::late_seconds(kBound)) << reply; // not the default 10 s
        EXPECT_TRUE(ko_test::has_error_line(reply)) << reply;
        EXPECT_EQ(ko_test::result_line(reply).rfind("* -", 0), 0u) << reply;
        EXPECT_NE(reply.find("no reply within " + std::to_string(kBound) + " s from " + kCard),
                  std::string::npos)
            << reply;

        // At once, without a word to the card.
        const std::uint64_t logged = sim->log_next("c0");
        const std::string again = c->command(line);
        for (const char *kind : {"open", "req"})
            EXPECT_TRUE(ko_test::of_kind(sim->log("c0", logged), kind).empty()) << kind;
        EXPECT_TRUE(ko_test::has_error_line(again)) << again;
        EXPECT_EQ(ko_test::result_line(again).rfind("* -", 0), 0u) << again;
        EXPECT_NE(again.find("configure the system again (kelvane3 config)"), std::string::npos)
            << again;
        expect_served();
    }
    // A failure of another kind does not carry the earlier reason.
    const std::string other = c->command("kelvane3 format-run 5 -1");
    EXPECT_EQ(other.find("no reply"), std::string::npos) << other;
    EXPECT_EQ(other.find("configure the system again"), std::string::npos) << other;
}

// A malformed reply to the first step of a run start (the read-modify-write
// that stops the card) is not passed over: the start fails.
TEST_F(CardFaults, AMalformedReplyToARunStartStepFailsTheStart) {
    for (const char *fault : {"nack", "magic 305419896", "count 0", "truncate 10", "close"}) {
        SCOPED_TRACE(fault);
        configure();
        sim->fault("c0", 1, fault);
        const auto t0 = Clock::now();
        const std::string reply = c->command("kelvane3 hist start 0");
        // At once, not after the card's bound of 10 s.
        EXPECT_LT(seconds_since(t0), ko_test::late_seconds(0)) << reply;
        EXPECT_TRUE(ko_test::has_error_line(reply)) << reply;
        EXPECT_EQ(ko_test::result_line(reply).rfind("* -", 0), 0u) << reply;
        expect_served();
        // The card can be started once the fault has passed.
        configure();
        EXPECT_EQ(c->command("kelvane3 hist start 0"), "* 0\n");
        EXPECT_EQ(c->command("kelvane3 hist stop 0"), "* 0\n");
    }
}

// The crosstalk correction's servo times are the stored servo word's plus
// the arguments: extreme arguments are worked out without overflow, held to
// the field as ever when the sum is a time, and refused beyond that.
TEST_F(CardFaults, ExtraServoTimesOnTopOfStoredOnesNeverOverflow) {
    const std::string servo = c->command("kelvane3 set-servo 0 0 stretch 64 pre-gap 15");
    ASSERT_EQ(ko_test::result_line(servo), "* 0\n") << servo;
    struct Case {
        std::string args;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"extra-stretch 2147483647", true},
        {"extra-advance 2147483647", true},
        {"extra-advance -2147483647 extra-stretch -2147483647", true},
        // Sums an int still holds: held to the field with the warning.
        {"extra-advance -2147483648", false},
        {"extra-stretch -2147483648", false},
        {"extra-stretch 1000", false},
        {"extra-advance -40", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args);
        const std::string reply = c->command("kelvane3 set-xtk-corr 0 0 0 0 0 0 " + k.args);
        if (k.refused) {
            EXPECT_TRUE(ko_test::has_error_line(reply)) << reply;
            EXPECT_NE(reply.find("far outside"), std::string::npos) << reply;
            EXPECT_EQ(ko_test::result_line(reply), "* -1\n") << reply;
        } else {
            EXPECT_FALSE(ko_test::has_error_line(reply)) << reply;
            EXPECT_NE(reply.find("# WARNING: To achieve advance="), std::string::npos) << reply;
            EXPECT_EQ(ko_test::result_line(reply), "* 0\n") << reply;
        }
    }
    expect_served();
}

} // namespace
