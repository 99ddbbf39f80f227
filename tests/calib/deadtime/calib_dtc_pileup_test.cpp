// The pile-up weighted sum of a spectrum: its windows, weights and the
// last-bin rule; the automatic energy window: its main peak and the
// escape-peak rule; against values worked out by hand.

#include "calib/deadtime/calib_dtc.h"

#include <gtest/gtest.h>

#include <vector>

using ko::calib::kelvane23_dtc_pileup_sum;

namespace {

// A spectrum with one count of value `v` in each listed bin.
std::vector<double> spectrum(std::initializer_list<std::pair<int, double>> counts) {
    std::vector<double> b(4096, 0.0);
    for (auto [bin, v] : counts) b[static_cast<std::size_t>(bin)] = v;
    return b;
}

} // namespace

TEST(DtcPileupSum, WindowsWeightsAndTheLastBin) {
    struct Case {
        const char *what;
        int lo, w;
        std::vector<double> bins;
        double want;
    };
    const std::vector<Case> cases = {
        // Main peak 905: windows 520..1425 (x1), ..2375 (x2), ..3325 (x3),
        // 3326..4094 (x4) and bin 4095 (x5).
        {"last bin with the next weight", 520, 950,
         spectrum({{600, 1}, {2000, 10}, {3000, 100}, {4000, 1000}, {4095, 10000}}),
         1 + 20 + 300 + 4000 + 50000},
        // Main peak 2000: 1150..3150 (x1), then 3151..4095 (x2): the pile-up
        // limit is past the spectrum, so bin 4095 is an ordinary bin.
        {"window to the end", 1150, 2100, spectrum({{1149, 7}, {2000, 1}, {4000, 10}, {4095, 100}}),
         1 + 20 + 200},
        {"start past the spectrum", 4096, 10, spectrum({{4095, 5}}), 0},
        // A window of no width (hand window 0..1) still ends.
        {"no width", 0, 0, spectrum({{0, 1}, {1, 1}, {2, 1}}), 1 + 1 + 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kelvane23_dtc_pileup_sum(c.bins, c.lo, c.w, 0), c.want) << c.what;
}

TEST(DtcEnergyWindow, MainPeakAndEscapeRule) {
    struct Case {
        const char *what;
        std::vector<double> bins;
        bool adj_ge_escape;
        int peak, min_eng, max_eng;
        bool near_k_beta;
    };
    const std::vector<Case> cases = {
        {"empty spectrum", spectrum({}), false, 100, 70, 140, false},
        {"counts below the search ignored", spectrum({{50, 1000}, {500, 3}}), false, 500, 350, 700,
         false},
        {"first of equal maxima", spectrum({{300, 9}, {400, 9}}), false, 300, 210, 420, false},
        {"bin 4095 not searched", spectrum({{4095, 99}, {3000, 1}}), false, 3000, 2100, 4095,
         false},
        {"at the K edge: no escape rule", spectrum({{1111, 5}}), true, 1111, 777, 1554, false},
        // e = 2 x 2000 - 990 = 3010; 2800 > 2709 moves the top to
        // (2200 + 3010) / 2, well above 115% of the peak.
        {"escape moves the top", spectrum({{2000, 5}}), true, 2000, 1400, 2605, false},
        {"escape rule not asked", spectrum({{2000, 5}}), false, 2000, 1400, 2800, false},
        // e = 1410: (1320 + 1410) / 2 = 1365 < 1380.
        {"moved close to K beta", spectrum({{1200, 5}}), true, 1200, 840, 1365, true},
    };
    for (const Case &c : cases) {
        const auto w = ko::calib::dtc_auto_energy_window(c.bins, c.adj_ge_escape);
        EXPECT_EQ(w.peak, c.peak) << c.what;
        EXPECT_EQ(w.min_eng, c.min_eng) << c.what;
        EXPECT_EQ(w.max_eng, c.max_eng) << c.what;
        EXPECT_EQ(w.near_k_beta, c.near_k_beta) << c.what;
    }
}
