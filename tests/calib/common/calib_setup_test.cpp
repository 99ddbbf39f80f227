// The capture halves and the reset masks of the capture set-ups on
// hardware-free systems of each generation; what each session line says.

#include "calib/common/calib_setup.h"
#include "calib/common/stream_walk.h"
#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "ko_test/fake_session.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kCn = 3;

class CalibSetup : public ::testing::Test {
  protected:
    void TearDown() override {
        for (int p : paths) klv3_close(p, Klv3UnlinkNone);
        ko_test::clear_session_output();
    }
    // A hardware-free system of `ncards` cards of `num_chan` channels in all.
    int dummy(KelvaneDummy kind, int ncards, int num_chan = -1) {
        const int path = klv3_config_tcp(nullptr, 0, ncards, num_chan, 0, kind);
        EXPECT_GE(path, 0) << klv3_get_error_message();
        klv3_features_unpack(path, -1);
        paths.push_back(path);
        return path;
    }
    std::vector<int> paths;
};

TEST_F(CalibSetup, HalvesOfAFirstGenerationCard) {
    const int k3 = dummy(KelvaneDummy3, 2);
    ASSERT_EQ(klv3_get_generation(k3, 0), KelvaneGen3);
    const struct {
        int first, last;
        bool half0, half1;
    } cases[] = {
        {0, 4, true, false}, // inside channels 0..4 of one card
        {5, 9, false, true}, // inside 5..9
        {2, 7, true, true},  // across the halves
        {8, 12, true, true}, // across two cards (10 channels each)
        {15, 17, false, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.first) + ".." + std::to_string(k.last));
        EXPECT_EQ(kelvane3_need_this_half(k3, 0, k.first, k.last, 0, 10), k.half0);
        EXPECT_EQ(kelvane3_need_this_half(k3, 0, k.first, k.last, 1, 10), k.half1);
    }
}

// The capture pass stops at the first failing step with that step's line,
// the run flags written back; the hooks run in their order.
TEST_F(CalibSetup, CapturePassStopsAtAFailingStep) {
    const int k3 = dummy(KelvaneDummy3, 1);
    ASSERT_EQ(klv3_set_run_flags(k3, 0x10), 0) << klv3_get_error_message();
    std::string order;
    ko::calib::CapturePass p;
    p.cn = kCn;
    p.path = k3;
    p.first_chan = 0;
    p.last_chan = 3;
    p.chans_per_card = 4;
    p.num_pass = 2;
    p.setup = [&](int u) {
        order += "setup" + std::to_string(u) + " ";
        return 0;
    };
    p.before_pass = [&](int pass) {
        order += "pass" + std::to_string(pass) + " ";
        return true;
    };
    p.card_done = [&](int, int, int) {
        order += "card ";
        return true;
    };
    const ko::calib::CaptureResult r = ko::calib::capture(p);
    const std::string out = ko_test::take_session_output(kCn);
    if (r == ko::calib::CaptureResult::Failed) {
        // A hardware-free card has no run to start.
        EXPECT_EQ(order, "setup0 pass0 ");
        EXPECT_EQ(out.rfind("! ERROR", 0), 0u) << out;
    } else {
        EXPECT_EQ(order, "setup0 pass0 card pass1 card ");
    }
    EXPECT_EQ(klv3_get_run_flags(k3), 0x10);
    // A set-up that fails ends the capture before any pass.
    order.clear();
    p.setup = [&](int) { return -1; };
    EXPECT_EQ(ko::calib::capture(p), ko::calib::CaptureResult::Failed);
    EXPECT_EQ(order, "");
}

// Passes of the caller's set-up: no set-up call, the run flags untouched,
// each pass's whole-capture accumulation after its cards.
TEST_F(CalibSetup, CapturePassOfTheCallersSetUp) {
    const int k3 = dummy(KelvaneDummy3, 1);
    ASSERT_EQ(klv3_set_run_flags(k3, 0x10), 0) << klv3_get_error_message();
    std::string order;
    ko::calib::CapturePass p;
    p.cn = kCn;
    p.path = k3;
    p.last_chan = 3;
    p.chans_per_card = 4;
    p.num_pass = 2;
    p.caller_set_up = true;
    p.setup = [&](int) {
        order += "setup ";
        return 0;
    };
    p.before_pass = [&](int pass) {
        order += "pass" + std::to_string(pass) + " ";
        return true;
    };
    p.card_done = [&](int u, int, int) {
        order += "card" + std::to_string(u) + " ";
        return true;
    };
    p.pass_done = [&](int pass) {
        order += "done" + std::to_string(pass) + " ";
        return pass == 0;
    };
    const ko::calib::CaptureResult r = ko::calib::capture(p);
    const std::string out = ko_test::take_session_output(kCn);
    EXPECT_EQ(r, ko::calib::CaptureResult::Failed);
    if (order == "pass0 ")
        EXPECT_EQ(out.rfind("! ERROR", 0), 0u) << out; // a hardware-free card has no run
    else
        EXPECT_EQ(order, "pass0 card0 done0 pass1 card0 done1 ");
    EXPECT_EQ(klv3_get_run_flags(k3), 0x10);
}

} // namespace

namespace {

// The channels a card's walk visits, as (channel, stream) pairs.
using Visits = std::vector<std::pair<int, int>>;

TEST(CapturedStreams, WalkVisitsTheCardsChannelsOfTheRangeInStreamOrder) {
    const ko::calib::CapturedStreams first_gen{1, 5, 1, 8}, newer{0, 11, 0, 12};
    const struct {
        const char *what;
        ko::calib::CapturedStreams captured;
        int half, card, first, last;
        Visits visits;
    } cases[] = {
        {"lower half", first_gen, 0, 1, 0, 15, {{8, 1}, {9, 2}, {10, 3}, {11, 4}, {12, 5}}},
        {"upper half past the card's end", first_gen, 1, 1, 0, 15, {{13, 1}, {14, 2}, {15, 3}}},
        {"range cuts the half", first_gen, 1, 0, 6, 6, {{6, 2}}},
        {"one capture of every channel", newer, 0, 0, 3, 5, {{3, 3}, {4, 4}, {5, 5}}},
        {"card outside the range", newer, 0, 1, 0, 11, {}},
    };
    for (const auto &c : cases) {
        Visits seen;
        EXPECT_TRUE(ko::calib::for_each_captured_channel(
            c.captured, c.half, c.card, c.first, c.last,
            [&](int chan, int stream) { seen.emplace_back(chan, stream); }));
        EXPECT_EQ(seen, c.visits) << c.what;
    }
}

TEST(CapturedStreams, AVisitSayingNoEndsTheWalk) {
    Visits seen;
    EXPECT_FALSE(ko::calib::for_each_captured_channel(ko::calib::CapturedStreams{0, 11, 0, 12}, 0,
                                                      0, 0, 11, [&](int chan, int stream) {
                                                          seen.emplace_back(chan, stream);
                                                          return chan < 1;
                                                      }));
    EXPECT_EQ(seen, (Visits{{0, 0}, {1, 1}}));
    const ko::calib::StreamPlace place =
        ko::calib::captured_place(ko::calib::CapturedStreams{1, 5, 1, 8}, 13);
    EXPECT_EQ(place.card, 1);
    EXPECT_EQ(place.stream, 6);
}

} // namespace
