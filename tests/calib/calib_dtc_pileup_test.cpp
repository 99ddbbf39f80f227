// The pile-up weighted sum of a spectrum: its windows, weights and the
// last-bin rule, against sums worked out by hand.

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
