#pragma once
// Noise of the trigger-filter differentials from the histograms of
// hist-diffs: mean, standard deviation ("sigma") and tail positions per
// channel into float noise modules, and trigger thresholds set from them.

#include "calib/common/trigger_timing.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace ko::calib {

// The statistics of one channel's histogram row h (bin i standing for the
// differential i - h.size()/2).  With mask_zero the zero bin counts as the
// truncated mean of its neighbours in the entry total (never in the
// moments).  Tail k (0 .. decades-1) is the differential beyond which no
// more than total x fraction / 10^k entries lie: from the low end for the
// glitch differential (low_end), else from the high end.
struct DiffStats {
    double mean = 0, sigma = 0;
    std::uint32_t total = 0;
    std::array<int, 3> tail{};
};
DiffStats diff_stats(std::span<const std::uint32_t> h, bool mask_zero, bool low_end,
                     double fraction, int decades);

// The worker of measure-diffs: differential d (0 glitch, 1 trigger-B first,
// 2 fast first, 3 trigger-B second, 4 trigger C, 5 the running-average
// series), tail fraction, decades (1..3) and settings (1, or the series).
// 0, or -1 after an error line.
int app_kelvane3_measure_diff_hist(int cn, int path, int diff, double fraction, int decades,
                                   int settings, int mask_0_diff);

// The command `measure-diffs`: the qualifiers as bits 0 glitch, 1 diff1,
// 2 diff2, 3 trig-c, 4 all-glitch, 5 all-run-ave, 6 no-mask-0-diff.
int measure_diff_hist(int cn, int path, unsigned quals);

// The command `adjust-trigger-thres`.
struct AdjustThresholds {
    std::optional<int> chan, first, last;
    bool trig_b = false, trig_b_fast = false, trig_c = false;
    // Per threshold (Arm-B, End-B, Rearm-B, Start-C, End-C, A-Fast,
    // E-Fast): the scale of sigma, or the tail fraction.
    std::array<std::optional<double>, 7> std_dev, fraction;
};
// The thresholds the qualifiers select, lo..hi in the order above: all of
// them, or only trigger B, only the fast filter or only trigger C when
// just that one is asked for.
struct ThresholdSpan {
    int lo = 0, hi = 6;
};
ThresholdSpan threshold_span(const AdjustThresholds &a);
int adjust_trigger_thresholds(int cn, int path, const AdjustThresholds &a,
                              const TriggerChange &trigger_b, const TriggerChange &trigger_c);

} // namespace ko::calib
