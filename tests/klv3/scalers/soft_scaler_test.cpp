// Software scalers of a hardware-free system of two cards of four
// channels: another process fills the scaler module and the histogram
// modules the way the readout threads do, and the reads turn them into the
// scaler set, whole frames and sub-frames.

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/readout/kelvane3_soft_scaler.h"
#include "klv3/scalers/kelvane3_scaler.h"
#include "klv3/system/kelvane3.h"
#include "ko_test/module_name.h"
#include "scaler_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using scaler_test::bin_count;
using scaler_test::entry_word;
using scaler_test::err;
using Words = std::vector<std::uint32_t>;

constexpr int kChans = 8;
constexpr int kE = 256, kA1 = 2, kA2 = 2, kFrames = 6;

class SoftScalers : public ::testing::Test {
  protected:
    void SetUp() override {
        path = klv3_config_tcp(nullptr, 0, 2, -1, 0, KelvaneDummy3);
        ASSERT_GE(path, 0) << err();
        ASSERT_EQ(klv3_features_unpack(path, -1), 0) << err();
        ASSERT_EQ(klv3_get_num_chan(path), kChans);
        ASSERT_TRUE(Klv3Sys[path].features.soft_scalers);
    }
    void TearDown() override { scaler_test::close_all(); }

    // The scaler module for `slots` time slots, filled by the peer.
    void scalers(int slots) {
        ASSERT_EQ(klv3_config_soft_scaler(path, module.c_str(), slots), 0) << err();
        EXPECT_EQ(klv3_scaler_get_num_tf(path), slots);
        scaler_test::peer_fill(module.name,
                               {"entries", std::to_string(kChans), std::to_string(slots)});
    }
    // Histogram memory of every channel (kFrames frames), filled by the peer.
    void histograms() { scaler_test::peer_histograms(path, hist, kE, kA1, kA2, kFrames); }
    Histogram &record(int chan) { return scaler_test::record(path, chan); }
    // The window sum of channel c, frame f, over aux1 < aux and energies
    // lo..hi of the histogram block from aux1 bin a0 on.
    static std::uint32_t window(int c, int f, int a0, int aux, int lo, int hi) {
        std::uint32_t sum = 0;
        for (int k = 0; k < kA2; ++k)
            for (int a = a0; a < a0 + aux; ++a)
                for (int e = lo; e <= hi; ++e) sum += bin_count(c, f, k, a, e);
        return sum;
    }

    int path = -1;
    ko_test::ModuleName module;
    ko_test::ModuleName hist[kChans];
};

TEST_F(SoftScalers, EntriesBecomeTheScalerSetByGoodGradeModeAndWindows) {
    scalers(kFrames);
    histograms();
    // Good-grade modes, a region-of-interest table on some channels, aux1
    // mode 1 on one (only its first half of aux1 bins counts).
    const struct {
        int ggm;
        bool roi;
        std::uint32_t format_reg;
        window_limits w0, w1;
    } chans[kChans] = {
        {0, false, 0, {100, 199}, {0, 0}},   {2, false, 0, {5, 4}, {250, 400}},
        {3, true, 0, {0, 255}, {0, 255}},    {1, false, 2, {100, 199}, {10, 20}},
        {3, false, 0, {0, 9}, {-5, 3}},      {2, true, 2, {0, 1}, {0, 1}},
        {0, false, 4, {17, 17}, {255, 255}}, {3, false, 6, {30, 31}, {40, 41}},
    };
    for (int c = 0; c < kChans; ++c) {
        Histogram &h = record(c);
        h.good_grade_mode = chans[c].ggm;
        h.format_reg = chans[c].format_reg;
        h.window[0] = chans[c].w0;
        h.window[1] = chans[c].w1;
        h.roi_lut = chans[c].roi ? static_cast<std::uint16_t *>(std::calloc(4096, 2)) : nullptr;
    }
    // Scalers 1..8 of channels 2..7 (across both cards), frames 1..4.
    const unsigned s0 = 1, ns = 8, c0 = 2, nc = 6, f0 = 1, nf = 4;
    Words out(ns * nc * nf, 0xDEAD);
    ASSERT_EQ(klv3_scaler_read(path, out.data(), s0, c0, f0, ns, nc, nf), 0) << err();
    for (unsigned f = f0; f < f0 + nf; ++f)
        for (unsigned c = c0; c < c0 + nc; ++c) {
            const auto &k = chans[c];
            const int first = c < 4 ? 0 : 4; // the card's first channel
            const int aux = (k.format_reg >> 1 & 3) == 1 ? kA1 / 2 : kA1;
            auto win = [&](const window_limits &w) {
                return w.high < w.low
                           ? 0u
                           : window(c, f, 0, aux, std::max(w.low, 0), std::min(w.high, kE - 1));
            };
            const int ci = static_cast<int>(c), fi = static_cast<int>(f);
            const std::uint32_t want[9] = {
                entry_word(ci, fi, 0),
                entry_word(ci, fi, 1),
                entry_word(ci, fi, 2),
                entry_word(ci, fi, k.ggm == 3 ? 5 : 3),
                entry_word(ci, fi,
                           k.ggm == 2   ? 7
                           : k.ggm == 3 ? 6
                                        : 5),
                k.roi ? entry_word(ci, fi, 9) : win(k.w0),
                k.roi ? entry_word(ci, fi, 10) : win(k.w1),
                entry_word(ci, fi, 4),
                entry_word(first, fi, 8),
            };
            for (unsigned s = s0; s < s0 + ns; ++s)
                EXPECT_EQ(out[((f - f0) * nc + (c - c0)) * ns + (s - s0)], want[s])
                    << "frame " << f << " chan " << c << " scaler " << s;
        }
    // The specified example: energies 100..199 of every aux2 bin and both
    // aux1 bins of channel 0, frame 0.
    std::uint32_t s5 = 0;
    ASSERT_EQ(klv3_scaler_read(path, &s5, 5, 0, 0, 1, 1, 1), 0) << err();
    EXPECT_EQ(s5, window(0, 0, 0, kA1, 100, 199));
}

TEST_F(SoftScalers, RefusedRangesLeaveTheDestinationAlone) {
    scalers(4);
    histograms();
    const struct {
        unsigned scaler, chan, t, ns, nc, dt;
        int rc;
        const char *text;
    } cases[] = {
        {0, 0, 0, 10, 1, 1, -6,
         "klv3_soft_scaler_read: invalid scaler range first=0, num=10 out of range 0..8"},
        {8, 0, 0, 2, 1, 1, -6,
         "klv3_soft_scaler_read: invalid scaler range first=8, num=2 out of range 0..8"},
        // Near 2^32 a small count must not wrap into range.
        {0xFFFFFFFFu, 0, 0, 2, 1, 1, -6,
         "klv3_soft_scaler_read: invalid scaler range first=-1, num=2 out of range 0..8"},
        {0, 0xFFFFFFF0u, 0, 1, 0x20, 1, -6,
         "klv3_soft_scaler_read: invalid channel range first=-16, num=32 out of range 0..7"},
        {0, 7, 0, 1, 2, 1, -6,
         "klv3_soft_scaler_read: invalid channel range first=7, num=2 out of range 0..7"},
        {0, 0, 3, 1, 1, 2, -6,
         "klv3_soft_scaler_read: invalid time frame range first=3, num=2 out of range 0..3"},
        {0, 0, 0xFFFFFFFFu, 1, 1, 2, -6,
         "klv3_soft_scaler_read: invalid time frame range first=-1, num=2 out of range 0..3"},
    };
    for (const auto &k : cases) {
        Words out(64, 0xDEAD);
        EXPECT_EQ(klv3_scaler_read(path, out.data(), k.scaler, k.chan, k.t, k.ns, k.nc, k.dt),
                  k.rc);
        EXPECT_EQ(err(), k.text);
        EXPECT_EQ(out, Words(64, 0xDEAD));
    }
    std::uint32_t one = 0xDEAD;
    EXPECT_EQ(klv3_scaler_read(34, &one, 0, 0, 0, 1, 1, 1), -2);
    EXPECT_EQ(err(), "klv3_scaler_read: invalid path 34");
    EXPECT_EQ(klv3_scaler_read(path, &one, 0, 0, 0, 1, 0, 1), 0); // no channels: nothing
    EXPECT_EQ(one, 0xDEADu);
}

TEST_F(SoftScalers, CircularModeWrapsAtTheFramesTheMemoryHolds) {
    scalers(8); // histogram memory holds kFrames = 6
    histograms();
    Klv3Sys[path].run_flags |= 0x100;
    // Frame N + 3 reads slot 3, frames 4..7 read slots 4, 5, 0, 1.
    std::uint32_t s0 = 0;
    ASSERT_EQ(klv3_scaler_read(path, &s0, 2, 1, kFrames + 3, 1, 1, 1), 0) << err();
    EXPECT_EQ(s0, entry_word(1, 3, 2));
    Words out(4);
    ASSERT_EQ(klv3_scaler_read(path, out.data(), 2, 1, 4, 1, 1, 4), 0) << err();
    EXPECT_EQ(out, (Words{entry_word(1, 4, 2), entry_word(1, 5, 2), entry_word(1, 0, 2),
                          entry_word(1, 1, 2)}));
    Words big(kFrames + 1, 0xDEAD);
    EXPECT_EQ(klv3_scaler_read(path, big.data(), 0, 0, 0, 1, 1, kFrames + 1), -6);
    EXPECT_EQ(err(), "klv3_soft_scaler_read: Circular buffer read requests 7 frames, but buffer "
                     "has only 6");
    EXPECT_EQ(big, Words(kFrames + 1, 0xDEAD));
}

TEST_F(SoftScalers, SubFramesTakeTheFramesOwnSlotsAndLiveTicks) {
    constexpr int S = 3, frames = 2;
    scalers(S * frames);
    KLV3Path &p = Klv3Sys[path];
    for (int c = 0; c < kChans; ++c) {
        record(c).num_sub_frames = c == 5 ? 1 : S;
        record(c).ts_divide = 50;
    }
    ASSERT_EQ(klv3_update_scalar_num_sub_frames(path), 0) << err();
    ASSERT_EQ(klv3_scaler_get_num_sub_frames(path), S);
    ASSERT_EQ(klv3_scaler_get_num_tf(path), frames);

    // Sub-frames 0..2 of channels 4 and 5, frame 1, every scaler.
    Words out(9 * S * 2);
    testing::internal::CaptureStderr();
    ASSERT_EQ(klv3_scaler_read_sf(path, out.data(), 0, 0, 4, 1, 9, S, 2, 1), 0) << err();
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("WARNING:klv3_soft_scaler_read_sf IPXR not in use."), std::string::npos)
        << printed;
    for (int c = 4; c < 6; ++c)
        for (int j = 0; j < S; ++j) {
            const int slot = 1 * S + j;
            const std::uint32_t *got = &out[((c - 4) * S + j) * 9];
            // Live ticks: the frame's total ticks (word 8 of slot f*S + 1)
            // over the channel's sub-frames; a channel of one sub-frame
            // keeps word 0.
            EXPECT_EQ(got[0], c == 5 ? entry_word(c, slot, 0) : entry_word(c, 1 * S + 1, 8) / S)
                << c << "/" << j;
            EXPECT_EQ(got[1], entry_word(c, slot, 1));
            EXPECT_EQ(got[7], entry_word(c, slot, 4));
            EXPECT_EQ(got[8], j == 1 || j == 2 ? entry_word(c, slot, 8) : entry_word(4, 1 * S, 8));
        }
    // Whole frames on a path of sub-frames: frame 1's own slots 3..5, its
    // counts summed and its time the frame's total ticks.
    Words whole(9);
    ASSERT_EQ(klv3_scaler_read(path, whole.data(), 0, 6, 1, 9, 1, 1), 0) << err();
    std::uint32_t all = 0;
    for (int j = 0; j < S; ++j) all += entry_word(6, S + j, 3);
    EXPECT_EQ(whole[0], entry_word(6, S + 1, 8));
    EXPECT_EQ(whole[3], all);
    EXPECT_EQ(whole[8], entry_word(4, S, 8));

    // The generator's set-up decides the live ticks; the advice is printed
    // once per path.
    p.timing_src = 1;
    p.ipxr_col_time = 3000;
    const struct {
        int acq;
        std::uint32_t live;
    } timing[] = {{0, 3000 / S}, {2, 50 * 3000}, {1, 50 * 3000}};
    for (const auto &k : timing) {
        p.ipxr_acq_in_pause = k.acq;
        std::uint32_t live = 0;
        testing::internal::CaptureStderr();
        ASSERT_EQ(klv3_scaler_read_sf(path, &live, 0, 2, 0, 0, 1, 1, 1, 1), 0) << err();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(live, k.live) << k.acq;
    }
    EXPECT_EQ(p.sf_warnings_sent, 1);

    const struct {
        unsigned first_sf, n_sf, slots_needed;
        const char *text;
    } refused[] = {
        {2, 2, 0,
         "klv3_soft_scaler_read: invalid sub-frame range first=2, num=2 out of range 0..2"},
        {0xFFFFFFFFu, 2, 0,
         "klv3_soft_scaler_read: invalid sub-frame range first=-1, num=2 out of range 0..2"},
    };
    for (const auto &k : refused) {
        Words none(8, 0xDEAD);
        EXPECT_EQ(klv3_scaler_read_sf(path, none.data(), 0, k.first_sf, 0, 0, 1, k.n_sf, 1, 1), -6);
        EXPECT_EQ(err(), k.text);
        EXPECT_EQ(none, Words(8, 0xDEAD));
    }
    // More sub-frames than the module was sized for: refused, never read
    // through a missing element.
    record(0).num_sub_frames = 4;
    ASSERT_EQ(klv3_update_scalar_num_sub_frames(path), 0);
    p.scaler_num_tf = 2; // as the frame count was before
    Words none(9, 0xDEAD);
    EXPECT_EQ(klv3_scaler_read_sf(path, none.data(), 0, 0, 0, 1, 9, 1, 1, 1), -6);
    EXPECT_EQ(err(), "klv3_soft_scaler_read: 8 time slots are needed, but the scaler module has "
                     "only 6");
    EXPECT_EQ(klv3_scaler_read(path, none.data(), 0, 0, 1, 9, 1, 1), -6);
    EXPECT_EQ(klv3_soft_scaler_clear(path, 0, 1, 1, 1), -6);
    EXPECT_EQ(err(), "klv3_soft_scaler_clear: 8 time slots are needed, but the scaler module has "
                     "only 6");
    EXPECT_EQ(none, Words(9, 0xDEAD));
}

TEST_F(SoftScalers, SubFrameWindowsAndTheThreadsFrameTicks) {
    // Two sub-frames of one aux1 bin each: sub-frame j of frame w is the
    // block of A2 x 1 x E counters from w*F + j*A2*E.
    constexpr int S = 2, frames = 3;
    scalers(S * frames);
    histograms();
    for (int c = 0; c < kChans; ++c) {
        record(c).num_sub_frames = S;
        record(c).window[0] = {10, 12};
    }
    ASSERT_EQ(klv3_update_scalar_num_sub_frames(path), 0) << err();
    constexpr int F = kE * kA1 * kA2;
    for (int w = 0; w < frames; ++w)
        for (int j = 0; j < S; ++j) {
            std::uint32_t got = 0;
            ASSERT_EQ(klv3_scaler_read_sf(path, &got, 5, j, 3, w, 1, 1, 1, 1), 0) << err();
            std::uint32_t want = 0;
            for (int k = 0; k < kA2; ++k)
                for (int e = 10; e <= 12; ++e) {
                    const int i = w * F + j * kA2 * kE + k * kE + e; // index in memory
                    const int row = (i % F) / kE;
                    want += bin_count(3, i / F, row / kA1, row % kA1, i % kE);
                }
            EXPECT_EQ(got, want) << w << "/" << j;
        }

    // The readout thread adds a frame's total ticks to word 8 of its slot
    // f*S + 1: the live ticks of sub-frames without the generator.
    KLV3Path &p = Klv3Sys[path];
    p.sf_warnings_sent = 1;
    const std::uint32_t before = entry_word(2, 2 * S + 1, 8);
    ASSERT_EQ(klv3_soft_scaler_add_frame_ticks(path, 2, 2, 1000, 7), 0) << err();
    std::uint32_t got[2] = {0, 0};
    ASSERT_EQ(klv3_scaler_read_sf(path, got, 8, 1, 2, 2, 1, 1, 1, 1), 0) << err();
    EXPECT_EQ(got[0], before + 1000);
    ASSERT_EQ(klv3_scaler_read_sf(path, got, 0, 0, 2, 2, 1, 2, 1, 1), 0) << err();
    EXPECT_EQ(got[0], (before + 1000) / S);
    EXPECT_EQ(got[1], (before + 1000) / S);
    EXPECT_EQ(klv3_soft_scaler_add_frame_ticks(path, 8, 0, 1, 1), -6);
    EXPECT_EQ(err(), "klv3_soft_scaler_add_frame_ticks: channel 8 lies beyond the 8 channels of "
                     "the scaler module");
    EXPECT_EQ(klv3_soft_scaler_add_frame_ticks(path, 0, frames, 1, 1), 0); // beyond the frames
}

TEST_F(SoftScalers, ClearZeroesTheChannelsAndFramesAsked) {
    scalers(6);
    KLV3Path &p = Klv3Sys[path];
    p.scaler_num_sub_frames = 2; // 3 frames of 2 slots
    p.scaler_num_tf = 3;
    const void *mod = p.scalers_mod;
    auto cleared = [&](int c, int slot) {
        for (int w = 0; w < KLV3_SOFT_SCALER_WORDS; ++w)
            if (scaler_test::element(mod, w, c, slot) != 0) return false;
        return true;
    };
    auto intact = [&](int c, int slot) {
        for (int w = 0; w < KLV3_SOFT_SCALER_WORDS; ++w)
            if (scaler_test::element(mod, w, c, slot) != entry_word(c, slot, w)) return false;
        return true;
    };
    // Refusals first: nothing is zeroed.
    const struct {
        int first_chan, first_frame, num_chan, num_frames;
        const char *text;
    } refused[] = {
        {-1, 0, 1, 1,
         "klv3_soft_scaler_clear: invalid channel range first=-1, num=1 out of range 0..7"},
        {0, 0, -1, 1,
         "klv3_soft_scaler_clear: invalid channel range first=0, num=-1 out of range 0..7"},
        {6, 0, 3, 1,
         "klv3_soft_scaler_clear: invalid channel range first=6, num=3 out of range 0..7"},
        {0, -1, 1, 1,
         "klv3_soft_scaler_clear: invalid time frame range first=-1, num=1 out of range 0..2"},
        {0, 2, 1, 2,
         "klv3_soft_scaler_clear: invalid time frame range first=2, num=2 out of range 0..2"},
    };
    for (const auto &k : refused) {
        EXPECT_EQ(
            klv3_soft_scaler_clear(path, k.first_chan, k.first_frame, k.num_chan, k.num_frames),
            -6);
        EXPECT_EQ(err(), k.text);
    }
    EXPECT_EQ(klv3_soft_scaler_clear(34, 0, 0, 1, 1), -2);
    EXPECT_EQ(err(), "klv3_soft_scaler_clear: invalid path 34");
    for (int c = 0; c < kChans; ++c)
        for (int slot = 0; slot < 6; ++slot) ASSERT_TRUE(intact(c, slot)) << c << "/" << slot;

    // Every channel of frame 1 (slots 2 and 3); channels 2..4 of frame 2
    // (slots 4 and 5).
    ASSERT_EQ(klv3_soft_scaler_clear(path, 0, 1, kChans, 1), 0) << err();
    ASSERT_EQ(klv3_soft_scaler_clear(path, 2, 2, 3, 1), 0) << err();
    for (int c = 0; c < kChans; ++c)
        for (int slot = 0; slot < 6; ++slot) {
            const bool zero = slot == 2 || slot == 3 || (slot >= 4 && c >= 2 && c <= 4);
            EXPECT_TRUE(zero ? cleared(c, slot) : intact(c, slot)) << c << "/" << slot;
        }
}

} // namespace
