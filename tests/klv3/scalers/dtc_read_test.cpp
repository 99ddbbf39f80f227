// Dead-time corrected reads of a hardware-free system of two cards of four
// channels with software scalers: another process (python3) fills the
// scaler module and the histogram modules, and the corrected scalers and
// histograms, whole frames and sub-frames, are checked against corrections
// computed here from the raw reads by another method.

#include "dtc_reference.h"
#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/control/kelvane3_dtc_read.h"
#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/readout/kelvane3_soft_scaler.h"
#include "klv3/scalers/kelvane3_dtc.h"
#include "klv3/scalers/kelvane3_scaler.h"
#include "klv3/system/kelvane3.h"
#include "ko_test/module_name.h"
#include "scaler_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using dtc_reference::input_rate;
using scaler_test::bin_count;
using scaler_test::err;
using Words = std::vector<std::uint32_t>;
using Doubles = std::vector<double>;

constexpr int kChans = 8;
constexpr int kE = 32, kFrames = 4;
constexpr double kTick = 12.5e-9;
constexpr std::uint32_t kT = 80000000; // one second of ticks

// The parameters each channel gets: zero dead time (the state after
// configuration), rate terms of each sign, the good-event flag, omitted.
struct Params {
    int flags;
    double tae, rae, tiw, riw;
};
const Params kParams[kChans] = {
    {0, 0, 0, 0, 0},
    {0, 1e-6, 0, 4e-7, 0},
    {KLV3_DTC_GOOD_EVENT, 8e-7, 0, 2e-7, 1e-14},
    {0, 1e-6, 0, 5e-7, 0},
    {0, 5e-7, 1e-13, 2e-7, 0},
    {KLV3_DTC_OMIT, 1e-6, 0, 4e-7, 0},
    {0, 1e-6, -5e-13, 1e-7, 0},
    {0, 1.2e-6, -1e-13, 3e-7, -1e-14},
};

// The correction of one raw set: the factor and the estimated input counts.
struct Expected {
    double factor, input;
};
Expected expected(int chan, const std::uint32_t *raw, bool sub_frame) {
    const Params &p = kParams[chan];
    if (p.flags & KLV3_DTC_OMIT) return {sub_frame ? 1.0 : 0.0, 0.0};
    const double T = raw[0], R = raw[1];
    const double A = raw[(p.flags & KLV3_DTC_GOOD_EVENT) ? 4 : 3];
    if (T <= R) return {1.0, 0.0};
    const double n = input_rate(A / ((T - R) * kTick), p.tae, p.rae);
    return {std::exp(2.0 * n * (p.tiw + p.riw * n)) * T / (T - R), n * T * kTick};
}

// Scaler s of a corrected set.
double corrected(int chan, const std::uint32_t *raw, int s, const Expected &x) {
    const int counted = (kParams[chan].flags & KLV3_DTC_GOOD_EVENT) ? 4 : 3;
    if (s == 5 || s == 6) return raw[s] * x.factor;
    if (s == counted) return x.input;
    return raw[s];
}

void expect_near(double got, double want, const std::string &what) {
    EXPECT_NEAR(got, want, 1e-9 * std::fabs(want) + 1e-12) << what;
}

class DtcReads : public ::testing::Test {
  protected:
    void SetUp() override {
        path = klv3_config_tcp(nullptr, 0, 2, -1, 0, KelvaneDummy3);
        ASSERT_GE(path, 0) << err();
        ASSERT_EQ(klv3_features_unpack(path, -1), 0) << err();
        ASSERT_EQ(klv3_get_num_chan(path), kChans);
        ASSERT_TRUE(Klv3Sys[path].features.soft_scalers);
        Klv3Sys[path].clock_period = kTick;
        Klv3Sys[path].sf_warnings_sent = 1;
        for (int c = 0; c < kChans; ++c) {
            const Params &p = kParams[c];
            ASSERT_EQ(klv3_setDeadtimeCorrectionParameters2(path, c, p.flags, p.tae, 0, p.rae, 0,
                                                            p.tiw, 0, p.riw, 0),
                      0)
                << err();
        }
    }
    void TearDown() override { scaler_test::close_all(); }

    // The scaler module of `slots` slots: one second per frame (word 0, and
    // word 8 for the sub-frame runs' frame ticks), resets taking a
    // different share on each channel and slot, event counts from low
    // rates to above the peak of a 1 us dead time (channel 3, slot 1); no
    // live time at all in channel 6, slot 2.
    void scalers(int slots) {
        ASSERT_EQ(klv3_config_soft_scaler(path, module.c_str(), slots), 0) << err();
        std::vector<std::string> words{"set", "0"};
        for (int s = 0; s < slots; ++s)
            for (int c = 0; c < kChans; ++c) {
                const std::uint32_t reset = c == 6 && s == 2 ? kT : 2000000u * (c + 1) + 1000u * s;
                const std::uint32_t events =
                    c == 3 && s == 1 ? 600000u : 40000u * (c + 1) + 7000u * s;
                const std::uint32_t entry[KLV3_SOFT_SCALER_WORDS] = {kT,
                                                                     reset,
                                                                     100u + c,
                                                                     events,
                                                                     900u + s,
                                                                     events - 5000u,
                                                                     events - 6000u,
                                                                     events - 7000u,
                                                                     kT,
                                                                     events / 2u + 11u * c,
                                                                     events / 3u + s};
                for (std::uint32_t w : entry) words.push_back(std::to_string(w));
            }
        scaler_test::peer_fill(module.name, words);
        // Channels of region-of-interest tables count in-window events in
        // words 9 and 10.
        for (int c = 0; c < kChans; ++c)
            record(c).roi_lut = static_cast<std::uint16_t *>(std::calloc(4096, 2));
    }
    // Histogram memory of every channel, kFrames frames of kE x a1 x a2.
    void histograms(int a1, int a2) {
        scaler_test::peer_histograms(path, hist, kE, a1, a2, kFrames);
    }
    Histogram &record(int chan) { return scaler_test::record(path, chan); }
    // The raw sets of every channel and frame (sub-frames 0..n_sf-1 when
    // n_sf > 0), as the scaler reads give them.
    Words raw(int frames, int n_sf) {
        Words out(static_cast<std::size_t>(9 * kChans * frames * std::max(n_sf, 1)));
        const int rc =
            n_sf > 0 ? klv3_scaler_read_sf(path, out.data(), 0, 0, 0, 0, 9, n_sf, kChans, frames)
                     : klv3_scaler_read(path, out.data(), 0, 0, 0, 9, kChans, frames);
        EXPECT_EQ(rc, 0) << err();
        return out;
    }

    int path = -1;
    ko_test::ModuleName module;
    ko_test::ModuleName hist[kChans];
};

TEST_F(DtcReads, WholeFrameScalersAndHistograms) {
    constexpr int A1 = 2, A2 = 2;
    scalers(kFrames);
    histograms(A1, A2);
    const Words all = raw(kFrames, 0);
    auto set = [&](int f, int c) { return &all[(f * kChans + c) * 9]; };
    // The fill arrived as meant: the saturated frame and the frame without
    // live time are there.
    ASSERT_EQ(set(1, 3)[3], 600000u);
    ASSERT_EQ(set(2, 6)[1], kT);

    // Scalers 2..8 of channels 1..7 (across both cards), frames 1..3.
    {
        const unsigned s0 = 2, ns = 7, c0 = 1, nc = 7, f0 = 1, nf = 3;
        Doubles out(ns * nc * nf, -1.0);
        ASSERT_EQ(klv3_scaler_dtc_read(path, out.data(), s0, c0, f0, ns, nc, nf), 0) << err();
        for (unsigned f = f0; f < f0 + nf; ++f)
            for (unsigned c = c0; c < c0 + nc; ++c) {
                const std::uint32_t *r = set(int(f), int(c));
                const Expected x = expected(int(c), r, false);
                for (unsigned s = s0; s < s0 + ns; ++s)
                    expect_near(out[((f - f0) * nc + (c - c0)) * ns + (s - s0)],
                                corrected(int(c), r, int(s), x),
                                "frame " + std::to_string(f) + " chan " + std::to_string(c) +
                                    " scaler " + std::to_string(s));
            }
        // Pinned values: no dead time corrects the count by T / (T - R);
        // the saturated channel estimates 1e6 events in its second; the
        // omitted channel reads 0 in-window and as its estimate; the
        // good-event channel keeps scaler 3 raw.
        auto at = [&](unsigned f, unsigned c, unsigned s) {
            return out[((f - f0) * nc + (c - c0)) * ns + (s - s0)];
        };
        expect_near(at(1, 3, 3), 1e6, "saturated estimate");
        EXPECT_EQ(at(2, 5, 3), 0.0);
        EXPECT_EQ(at(2, 5, 5), 0.0);
        EXPECT_EQ(at(2, 5, 6), 0.0);
        EXPECT_EQ(at(3, 2, 3), set(3, 2)[3]);
        EXPECT_EQ(at(2, 6, 5), set(2, 6)[5]); // no live time: factor 1
        Doubles zero(9);
        ASSERT_EQ(klv3_scaler_dtc_read(path, zero.data(), 0, 0, 2, 9, 1, 1), 0) << err();
        const double T = kT, R = set(2, 0)[1];
        expect_near(zero[3], set(2, 0)[3] * T / (T - R), "no dead time");
        expect_near(zero[5], set(2, 0)[5] * T / (T - R), "no dead time, in-window");
    }

    // Histogram region: energies 3..12, aux 1..3, channels 2..6, frames
    // 1..2, with the corrected scalers of each (frame, channel).  The path
    // has no sub-frame count yet: the read takes it as 1.
    Klv3Sys[path].scaler_num_sub_frames = 0;
    const int e0 = 3, ne = 10, a0 = 1, na = 3, c0 = 2, nc = 5, f0 = 1, nf = 2;
    Doubles h(ne * na * nc * nf, -1.0), s(9 * nc * nf, -1.0);
    ASSERT_EQ(klv3_hist_dtc_read4d(path, h.data(), s.data(), e0, a0, c0, f0, ne, na, nc, nf), 0)
        << err();
    EXPECT_EQ(Klv3Sys[path].scaler_num_sub_frames, 1);
    for (int f = f0; f < f0 + nf; ++f)
        for (int c = c0; c < c0 + nc; ++c) {
            const Expected x = expected(c, set(f, c), false);
            for (int a = a0; a < a0 + na; ++a)
                for (int e = e0; e < e0 + ne; ++e)
                    expect_near(h[(((f - f0) * nc + (c - c0)) * na + (a - a0)) * ne + (e - e0)],
                                bin_count(c, f, a / A1, a % A1, e) * x.factor,
                                "hist " + std::to_string(f) + "/" + std::to_string(c) + "/" +
                                    std::to_string(a) + "/" + std::to_string(e));
            for (int k = 0; k < 9; ++k)
                expect_near(s[((f - f0) * nc + (c - c0)) * 9 + k], corrected(c, set(f, c), k, x),
                            "scalers of hist read");
        }
    // The omitted channel's histograms read 0.
    EXPECT_EQ(h[(((2 - f0) * nc + (5 - c0)) * na) * ne], 0.0);
    // Without a scaler buffer only the histograms are written.
    Doubles h2(h.size(), -1.0);
    ASSERT_EQ(klv3_hist_dtc_read4d(path, h2.data(), nullptr, e0, a0, c0, f0, ne, na, nc, nf), 0);
    EXPECT_EQ(h2, h);
}

// Rows of the 3-D view are channel x M + aux index, M = aux1 x aux2 bins:
// a region starting and ending inside channels takes each row's own
// channel's factor.
TEST_F(DtcReads, ThreeDViewRowsTakeTheirChannelsFactor) {
    constexpr int A1 = 2, A2 = 2, M = A1 * A2;
    scalers(kFrames);
    histograms(A1, A2);
    const Words all = raw(kFrames, 0);
    const struct {
        int x, y, t, dx, dy, dt;
    } regions[] = {
        {0, 3, 0, kE, 7, kFrames}, // the last row of channel 0 to the first two of 2
        {5, 13, 1, 4, 14, 2},      // channel 3 from its second row, on to channel 6
        {2, 20, 3, 1, 2, 1},       // inside the omitted channel
    };
    for (const auto &g : regions) {
        Doubles out(static_cast<std::size_t>(g.dx * g.dy * g.dt), -1.0);
        ASSERT_EQ(klv3_hist_dtc_read3d(path, out.data(), g.x, g.y, g.t, g.dx, g.dy, g.dt), 0)
            << err();
        for (int f = 0; f < g.dt; ++f)
            for (int r = 0; r < g.dy; ++r) {
                const int row = g.y + r, c = row / M, a = row % M, frame = g.t + f;
                const Expected x = expected(c, &all[(frame * kChans + c) * 9], false);
                for (int e = 0; e < g.dx; ++e)
                    expect_near(out[(f * g.dy + r) * g.dx + e],
                                bin_count(c, frame, a / A1, a % A1, g.x + e) * x.factor,
                                "row " + std::to_string(row) + " frame " + std::to_string(frame));
            }
    }
}

TEST_F(DtcReads, SubFramesTakeTheirOwnFactors) {
    constexpr int S = 3, frames = 2;
    scalers(S * frames);
    histograms(S, 1); // sub-frames are the aux1 bins
    for (int c = 0; c < kChans; ++c) record(c).num_sub_frames = S;
    ASSERT_EQ(klv3_update_scalar_num_sub_frames(path), 0) << err();
    ASSERT_EQ(klv3_scaler_get_num_sub_frames(path), S);
    const Words all = raw(frames, S);
    auto set = [&](int f, int c, int j) { return &all[((f * kChans + c) * S + j) * 9]; };

    // Scalers 0..8 of sub-frames 1..2, channels 3..6, frames 0..1.
    const unsigned j0 = 1, nj = 2, c0 = 3, nc = 4;
    Doubles out(9 * nj * nc * frames, -1.0);
    ASSERT_EQ(klv3_scaler_dtc_read_sf(path, out.data(), 0, j0, c0, 0, 9, nj, nc, frames), 0)
        << err();
    for (unsigned f = 0; f < frames; ++f)
        for (unsigned c = c0; c < c0 + nc; ++c)
            for (unsigned j = j0; j < j0 + nj; ++j) {
                const std::uint32_t *r = set(int(f), int(c), int(j));
                const Expected x = expected(int(c), r, true);
                for (int s = 0; s < 9; ++s)
                    expect_near(out[((f * nc + (c - c0)) * nj + (j - j0)) * 9 + s],
                                corrected(int(c), r, s, x),
                                "sub-frame " + std::to_string(j) + " chan " + std::to_string(c));
            }

    // Histograms of a path with sub-frames: the aux arguments are
    // sub-frames, each bin corrected by its own sub-frame's factor; the
    // omitted channel (5) keeps its counts (factor 1.0).
    const int e0 = 4, ne = 6, hc0 = 4, hnc = 3;
    Doubles h(ne * nj * hnc * frames, -1.0), s(9 * nj * hnc * frames, -1.0);
    ASSERT_EQ(klv3_hist_dtc_read4d(path, h.data(), s.data(), e0, int(j0), hc0, 0, ne, int(nj), hnc,
                                   frames),
              0)
        << err();
    for (int f = 0; f < frames; ++f)
        for (int c = hc0; c < hc0 + hnc; ++c)
            for (int j = int(j0); j < int(j0 + nj); ++j) {
                const Expected x = expected(c, set(f, c, j), true);
                for (int e = e0; e < e0 + ne; ++e)
                    expect_near(
                        h[(((f * hnc + (c - hc0)) * int(nj)) + (j - int(j0))) * ne + (e - e0)],
                        bin_count(c, f, 0, j, e) * x.factor,
                        "hist sub-frame " + std::to_string(j) + " chan " + std::to_string(c));
                for (int k = 0; k < 9; ++k)
                    expect_near(s[(((f * hnc + (c - hc0)) * int(nj)) + (j - int(j0))) * 9 + k],
                                corrected(c, set(f, c, j), k, x), "scalers of sub-frame read");
            }
    EXPECT_EQ(h[(1 * int(nj)) * ne], bin_count(5, 0, 0, int(j0), e0)); // omitted channel 5
}

TEST_F(DtcReads, RefusedReadsLeaveTheBuffersAlone) {
    scalers(kFrames);
    histograms(2, 2);
    const std::string scaler_chans =
        "klv3_soft_scaler_read: invalid channel range first=7, num=2 out of range 0..7";
    const std::string scaler_frames =
        "klv3_soft_scaler_read: invalid time frame range first=3, num=2 out of range 0..3";
    using Read = std::function<int(double *, double *)>;
    const struct {
        const char *name;
        Read read;
        int rc;
        std::string text;
    } cases[] = {
        {"scaler range",
         [&](double *d, double *) { return klv3_scaler_dtc_read(path, d, 3, 0, 0, 7, 1, 1); }, -6,
         "klv3_scaler_dtc_read: invalid scaler range first=3, num=7 out of range 0..8"},
        {"scaler channels",
         [&](double *d, double *) { return klv3_scaler_dtc_read(path, d, 0, 7, 0, 9, 2, 1); }, -6,
         "klv3_scaler_dtc_read: read error: " + scaler_chans},
        {"scaler path",
         [&](double *d, double *) { return klv3_scaler_dtc_read(34, d, 0, 0, 0, 9, 1, 1); }, -2,
         "klv3_scaler_dtc_read: read error: klv3_scaler_read: invalid path 34"},
        {"sub-frame scaler range",
         [&](double *d, double *) {
             return klv3_scaler_dtc_read_sf(path, d, 8, 0, 0, 0, 2, 1, 1, 1);
         },
         -6, "klv3_scaler_dtc_read_sf: invalid scaler range first=8, num=2 out of range 0..8"},
        {"sub-frame frames",
         [&](double *d, double *) {
             return klv3_scaler_dtc_read_sf(path, d, 0, 0, 0, 3, 9, 1, 1, 2);
         },
         -6, "klv3_scaler_dtc_read_sf: read error: " + scaler_frames},
        {"hist path",
         [&](double *d, double *s) {
             return klv3_hist_dtc_read4d(34, d, s, 0, 0, 0, 0, 1, 1, 1, 1);
         },
         -2, "klv3_hist_dtc_read4d: invalid path 34"},
        {"hist negative",
         [&](double *d, double *s) {
             return klv3_hist_dtc_read4d(path, d, s, 0, 0, 0, 0, 1, 1, -1, 1);
         },
         -6, "klv3_hist_dtc_read4d: negative origin or size in the requested region"},
        {"hist scaler frames",
         [&](double *d, double *s) {
             return klv3_hist_dtc_read4d(path, d, s, 0, 0, 0, 3, 1, 1, 1, 2);
         },
         -6, "klv3_hist_dtc_read4d: read scaler error: " + scaler_frames},
        {"hist energies",
         [&](double *d, double *s) {
             return klv3_hist_dtc_read4d(path, d, s, 30, 0, 0, 0, 3, 1, 1, 1);
         },
         -6,
         "klv3_hist_dtc_read4d: read hist error: klv3_histogram_read4d: Requested region from "
         "(30, 0, 0, 0) for (3, 1, 1, 1) DOES NOT FIT IN (32, 4, 8, 4)"},
        {"3d rows beyond the channels",
         [&](double *d, double *) { return klv3_hist_dtc_read3d(path, d, 0, 30, 0, 1, 3, 1); }, -6,
         "klv3_hist_dtc_read3d: read scaler error: " + scaler_chans},
        {"3d empty",
         [&](double *d, double *) { return klv3_hist_dtc_read3d(path, d, 0, 0, 0, 1, 0, 1); }, -6,
         "klv3_hist_dtc_read3d: read hist error: klv3_histogram_read3d: num data requested from "
         "region from (0, 0, 0) for (1, 0, 1)"},
        {"3d negative",
         [&](double *d, double *) { return klv3_hist_dtc_read3d(path, d, 0, -4, 0, 1, 3, 1); }, -6,
         "klv3_hist_dtc_read3d: negative origin or size in the requested region"},
        {"3d path",
         [&](double *d, double *) { return klv3_hist_dtc_read3d(34, d, 0, 0, 0, 1, 1, 1); }, -2,
         "klv3_hist_dtc_read3d: get current memory config: klv3_get_format: invalid path 34"},
    };
    for (const auto &k : cases) {
        Doubles d(64, -1.0), s(64, -1.0);
        EXPECT_EQ(k.read(d.data(), s.data()), k.rc) << k.name;
        EXPECT_EQ(err(), k.text) << k.name;
        EXPECT_EQ(d, Doubles(64, -1.0)) << k.name;
        EXPECT_EQ(s, Doubles(64, -1.0)) << k.name;
    }
}

} // namespace
