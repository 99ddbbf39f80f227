// A card that goes silent, on both protocol generations against the board
// simulator: every wait ends within the card time-out (KO_CARD_TIMEOUT, 1 s
// here) or on the command's stop, the connection is closed at once so
// that a late reply never reaches a later request, later calls fail at once
// naming the card, and reconnecting brings the handle back.

#include "common/stop_question.h"
#include "fem_handle.h"
#include "klv3/transport/kelvane3_error.h"
#include "klv3/transport/kelvane3_fem.h"
#include "klv3/transport/kelvane3_fem_bus.h"
#include "klv3sim_harness.h"
#include "ko_test/eventually.h"
#include "ko_test/timing.h"
#include "test_word.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace {

using ko_test::test_word;

using Clock = std::chrono::steady_clock;

std::string err() {
    return klv3_get_error_message();
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

class FemSilent : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        ::setenv("KO_CARD_TIMEOUT", "1", 1);
        card = sim.card("c", GetParam());
        h.reset(kelvane3FemInitialise("127.0.0.1", card.port1, card.port2));
        ASSERT_TRUE(h) << err();
        ASSERT_TRUE(sim.wait_connections("c", 1));
        sim.regpoke("c", 0, 0, 5, {0xA5A5});
        sim.regpoke("c", 0, 0, 6, {0xB6B6});
        const bool gen1 = std::string(GetParam()) == "gen1";
        name = "the card at 127.0.0.1:" + std::to_string(gen1 ? card.port1 : card.port2);
    }
    void TearDown() override {
        if (replaced) ko::install_stop_question(*replaced);
        ::unsetenv("KO_CARD_TIMEOUT");
        if (HasFailure()) sim.print_diagnostics("c");
    }
    std::uint32_t get(int offset, int *rc) {
        std::uint32_t v = 0;
        *rc = kelvane3FemGetInt(h.get(), 0, 0, offset, &v);
        return v;
    }

    ko_test::Klv3Sim sim;
    ko_test::SimCard card;
    ko_test::FemHandlePtr h;
    std::string name;
    // The stop question a test replaced, given back when it ends.
    std::optional<ko::StopQuestion> replaced;
};

TEST_P(FemSilent, ADroppedReplyEndsTheCallWithinTheBoundAndLosesTheCardUntilReconnected) {
    sim.fault("c", 1, "drop");
    auto t0 = Clock::now();
    int rc = 0;
    get(5, &rc);
    const double took = seconds_since(t0);
    EXPECT_EQ(rc, -1);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, ko_test::late_seconds(1)); // the card's bound, not the default 10 s
    EXPECT_NE(err().find(": no reply within 1 s from " + name), std::string::npos) << err();
    // The connection is closed at once: the card sees the host go.
    EXPECT_TRUE(sim.wait_connections("c", 0));
    EXPECT_TRUE(kelvane3FemLost(h.get()));

    // Every later call fails at once, naming the card, nothing sent.
    const auto txn = sim.transactions("c");
    t0 = Clock::now();
    EXPECT_EQ(kelvane3FemSetInt(h.get(), 0, 0, 5, test_word(1)), -2);
    EXPECT_LT(seconds_since(t0), ko_test::late_seconds(0));
    EXPECT_EQ(err(), "femAccessWrite: Not connected to the FEM: the connection to " + name +
                         " was closed after no reply within 1 s; configure the system again "
                         "(kelvane3 config)");
    get(5, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err().find("femAccessRead: Not connected to the FEM: the connection to " + name),
              std::string::npos)
        << err();
    EXPECT_EQ(sim.transactions("c"), txn);

    ASSERT_EQ(kelvane3FemReconnect(h.get()), 0) << err();
    EXPECT_FALSE(kelvane3FemLost(h.get()));
    EXPECT_EQ(get(5, &rc), 0xA5A5u);
    EXPECT_EQ(rc, 0) << err();
    EXPECT_EQ(kelvane3FemSetInt(h.get(), 0, 0, 5, test_word(7)), 0) << err();
    EXPECT_EQ(sim.regpeek("c", 0, 0, 5)[0], 7u);
}

TEST_P(FemSilent, AWriteWhoseReplyIsDroppedGivesItsReplyCodeWithTheReason) {
    sim.fault("c", 1, "drop");
    EXPECT_EQ(kelvane3FemSetInt(h.get(), 0, 0, 5, test_word(1)), -4);
    EXPECT_NE(err().find("responseTransaction failed: no reply within 1 s from " + name),
              std::string::npos)
        << err();
}

// A reply that comes a byte every 300 ms takes longer than the bound: the
// wait for its rest counts against the bound of the exchange, not anew
// after every byte.
TEST_P(FemSilent, AReplyDribbledAByteAtATimeEndsAtTheBoundOfItsExchange) {
    sim.fault("c", 1, "dribble 300");
    const auto t0 = Clock::now();
    int rc = 0;
    get(5, &rc);
    const double took = seconds_since(t0);
    EXPECT_EQ(rc, -1);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, ko_test::late_seconds(1));
    EXPECT_NE(err().find("within 1 s from " + name), std::string::npos) << err();
    EXPECT_TRUE(kelvane3FemLost(h.get()));
    ASSERT_EQ(kelvane3FemReconnect(h.get()), 0) << err();
    EXPECT_EQ(get(5, &rc), 0xA5A5u);
    EXPECT_EQ(rc, 0) << err();
}

TEST_P(FemSilent, ALateReplyIsNeverTakenForALaterRequest) {
    // Late beyond the bound of 1 s by more than a loaded machine may hold
    // the host up.
    const auto delay = ko_test::late(std::chrono::seconds(1));
    sim.fault("c", 1, "delay " + std::to_string(delay.count()));
    const auto t0 = Clock::now();
    int rc = 0;
    get(5, &rc);
    ASSERT_EQ(rc, -1);
    ASSERT_EQ(kelvane3FemReconnect(h.get()), 0) << err();
    // The held reply found its connection closed.
    EXPECT_TRUE(
        ko_test::eventually([&] { return ko_test::of_kind(sim.log("c"), "late").size() == 1; }));
    // Asked at once and again after the late reply was due: offset 6's word
    // each time, never offset 5's.
    EXPECT_EQ(get(6, &rc), 0xB6B6u);
    std::this_thread::sleep_until(t0 + delay);
    EXPECT_EQ(get(6, &rc), 0xB6B6u);
    EXPECT_EQ(rc, 0) << err();
    EXPECT_EQ(ko_test::of_kind(sim.log("c"), "late").size(), 1u);
}

TEST_P(FemSilent, ACardSilentForGoodIsGivenUpAtEveryCallAndTheStopCheckEndsAWaitEarly) {
    sim.fault("c", 1, "mute");
    int rc = 0;
    get(5, &rc);
    EXPECT_EQ(rc, -1);
    ASSERT_EQ(kelvane3FemReconnect(h.get()), 0) << err();
    auto t0 = Clock::now();
    get(5, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_GE(seconds_since(t0), 0.9);

    // The command thread's stop ends the wait after a short grace.
    ASSERT_EQ(kelvane3FemReconnect(h.get()), 0) << err();
    replaced = ko::install_stop_question([] { return true; });
    t0 = Clock::now();
    get(5, &rc);
    EXPECT_EQ(rc, -1);
    // Not the bound (the text below tells them apart where time on a loaded
    // machine may not).
    EXPECT_LT(seconds_since(t0), ko_test::late_seconds(0));
    EXPECT_NE(err().find("stopped waiting for the card (^C, or the client has gone) from " + name),
              std::string::npos)
        << err();

    // A thread that serves no command (a readout thread) never stops on it.
    ASSERT_EQ(kelvane3FemReconnect(h.get()), 0) << err();
    double took = 0;
    std::thread([&] {
        const auto t1 = Clock::now();
        std::uint32_t v = 0;
        kelvane3FemGetInt(h.get(), 0, 0, 5, &v);
        took = seconds_since(t1);
    }).join();
    EXPECT_GE(took, 0.9);

    sim.ok("faults-clear c");
    ASSERT_EQ(kelvane3FemReconnect(h.get()), 0) << err();
    EXPECT_EQ(get(5, &rc), 0xA5A5u);
}

INSTANTIATE_TEST_SUITE_P(BothGenerations, FemSilent, ::testing::Values("gen1", "gen2"));

TEST(CardTimeout, TheSettingMayOnlyShortenTheBound) {
    const struct {
        const char *text;
        long seconds;
    } cases[] = {{"1", 1},  {"7", 7},   {"10", 10}, {"11", 10},
                 {"0", 10}, {"-2", 10}, {"3s", 10}, {"", 10}};
    for (const auto &c : cases) {
        ::setenv("KO_CARD_TIMEOUT", c.text, 1);
        EXPECT_EQ(klv3_card_timeout().count(), c.seconds) << c.text;
    }
    ::unsetenv("KO_CARD_TIMEOUT");
    EXPECT_EQ(klv3_card_timeout().count(), KLV3_CARD_TIMEOUT_SECONDS);
}

} // namespace
