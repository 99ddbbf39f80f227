// The capture set-ups on two simulated Kelvane4 cards of eight channels
// (fixed ports on their own loopback addresses in a private network
// namespace): the selections that reach the cards' scope registers, the
// outputs, the reset masks of a channel range and the capture halves; the
// run flags a capture leaves.

#include "calib/common/calib_setup.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "ko_test/fake_session.h"
#include "ko_test/module_name.h"
#include "session_api/session_api.h"
#include "sim_cards.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;
constexpr int kCn = 4;
class Kelvane4Setups : public ko_test::SimCards {
  protected:
    Kelvane4Setups() : SimCards({"127.0.0.2", "127.0.0.3"}, Klv3UnlinkCreated) {}
    void SetUp() override {
        SimCards::SetUp();
        if (IsSkipped()) return;
        path = open("gen2", 0x00031003, 8);
        ASSERT_GE(path, 0);
    }
    void TearDown() override {
        SimCards::TearDown();
        ko_test::clear_session_output();
    }
    // Channel, source and alternative words of card 0 (two each).
    Words select_words() { return sim->regpeek("c0", 31, 15, 5, 6); }

    int path = -1;
};

TEST_F(Kelvane4Setups, MasksHalvesAndInputSelections) {
    ASSERT_EQ(klv3_get_chans_per_card(path), 8);
    std::vector<int> masks(2, -1);
    ASSERT_EQ(kelvane3_calib_setup_inp_all_masks(kCn, path, 3, 12, masks), 0);
    // The all-channel mask is not cut to the channels of a card.
    EXPECT_EQ(masks, (std::vector<int>{0x3FF8, 0x001F}));
    EXPECT_EQ(ko_test::take_session_output(kCn),
              "# Card 0 : ResetMask=0x3FF8\n# Card 1 : ResetMask=0x001F\n");
    // One capture holds every channel.
    EXPECT_EQ(kelvane3_need_this_half(path, 0, 3, 12, 0, 8), 1);
    EXPECT_EQ(kelvane3_need_this_half(path, 0, 3, 12, 1, 8), 0);

    const ko_test::ModuleName mod;
    // Room for a few thousand samples per stream (the cards' memory set-up
    // would give the size of their scope buffers).
    Klv3Sys[path].total_lwords_per_card = 0x10000;
    ASSERT_EQ(klv3_create_data_module(path, mod.c_str(), 18), 0) << klv3_get_error_message();
    const int rd = klv3_has_reset_det(path, 0) > 0 ? 1 : 0;
    int first = -1, last = -1, rbo = -1, split = -1;
    ASSERT_EQ(kelvane3_calib_setup_inp(kCn, path, 0, &first, &last, &rbo, &split, 0), 0)
        << ko_test::session_output(kCn);
    EXPECT_EQ(ko_test::take_session_output(kCn),
              rd ? "# System has reset detector so taking output and reset after reset detector\n"
                 : "# System does not have reset detector so taking output and reset at input\n");
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 7);
    EXPECT_EQ(rbo, 0);
    EXPECT_EQ(split, 0);
    // Slots 0..11 on channel s mod 8 at the input, 12..15 the 5-bit marks.
    const std::uint32_t alts = rd ? 0x11111111u : 0u;
    EXPECT_EQ(select_words(),
              (Words{0x76543210u, 0x00003210u, 0u, 0x88880000u, alts, alts & 0x0000FFFFu}));

    // Trigger-B outputs with fine time: slots 12, 13 the 4-bit marks, 14, 15
    // the fine time.
    int otd, cfd, tc, rst, gr;
    ASSERT_EQ(kelvane3_calib_setup_trig_or_servo(kCn, path, 0, 0, &first, &last, &otd, &cfd, &tc,
                                                 &rst, &gr, &split, 1, 0),
              0)
        << ko_test::session_output(kCn);
    EXPECT_EQ((std::vector<int>{first, last, otd, cfd, tc, rst, gr, split}),
              (std::vector<int>{0, 7, 0, 1, 3, 2, -1, 0}));
    EXPECT_EQ(select_words(), (Words{0x76543210u, 0x00003210u, 0x11111111u, 0xFF991111u, 0u, 0u}));
}

// The capture pass sets the scope-read flag for its captures and writes the
// path's run flags back however it ends: stopped before a pass or during
// one, or a half's set-up or a pass's hook failing.
TEST_F(Kelvane4Setups, ACaptureLeavesTheRunFlagsAsItFoundThem) {
    using ko::calib::CapturePass;
    using ko::calib::CaptureResult;
    struct WayOut {
        const char *what;
        std::function<void(CapturePass &)> arrange;
        CaptureResult result;
    };
    const WayOut ways[] = {
        {"stopped before the first pass", [](CapturePass &) { sv_quit = 1; },
         CaptureResult::Interrupted},
        {"stopped in a pass",
         [](CapturePass &p) {
             p.before_pass = [](int) {
                 sv_quit = 1;
                 return true;
             };
         },
         CaptureResult::Interrupted},
        {"the set-up of a half fails", [](CapturePass &p) { p.setup = [](int) { return -1; }; },
         CaptureResult::Failed},
        {"a pass's hook fails", [](CapturePass &p) { p.before_pass = [](int) { return false; }; },
         CaptureResult::Failed},
    };
    for (const WayOut &w : ways) {
        SCOPED_TRACE(w.what);
        ASSERT_EQ(klv3_set_run_flags(path, Klv3Run_Scalers), 0);
        CapturePass p;
        p.cn = kCn;
        p.path = path;
        p.first_chan = 0;
        p.last_chan = 7;
        p.chans_per_card = 8;
        p.num_pass = 2;
        int flags_in_pass = -1;
        p.setup = [&](int) {
            flags_in_pass = klv3_get_run_flags(path);
            return 0;
        };
        w.arrange(p);
        EXPECT_EQ(ko::calib::capture(p), w.result) << ko_test::session_output(kCn);
        sv_quit = 0;
        if (flags_in_pass >= 0) {
            EXPECT_EQ(flags_in_pass, Klv3Run_Scalers | Klv3Run_Scope);
        }
        EXPECT_EQ(klv3_get_run_flags(path), Klv3Run_Scalers);
        ko_test::clear_session_output();
    }
}

} // namespace
