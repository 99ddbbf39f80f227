// The pure steps of the reset crosstalk measurements on worked examples:
// which destination stretches are taken, which channel each scope stream
// carries, the reset timing statistics and the stop value of a reset.

#include "calib/resets/measure_resets.h"
#include "calib/resets/measure_resets2.h"
#include "calib/resets/reset_shared.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using ko::calib::CrosstalkVerdict;

TEST(AcceptCrosstalk, TakesFlatStretchesAndComparesTheRestInTheSecondPhase) {
    // Levels: flat is |rhs - lhs| = 2 and |rhs4 - lhs4| = 3; steep has 30.
    const struct {
        int phases, phase;
        double tol, lhs, rhs, lhs4, rhs4;
        CrosstalkVerdict want;
    } cases[] = {
        // One phase without tolerance takes everything, steep or not.
        {1, 0, -1.0, 0, 30, 0, 30, CrosstalkVerdict::Accept},
        // Within the tolerance on both measures.
        {1, 0, 5.0, 10, 12, 10, 13, CrosstalkVerdict::Accept},
        // Outside on one measure only: one phase drops it.
        {1, 0, 5.0, 10, 12, 10, 40, CrosstalkVerdict::Reject},
        {1, 0, 5.0, 10, 40, 10, 13, CrosstalkVerdict::Reject},
        // Equal to the tolerance is not within it.
        {1, 0, 3.0, 10, 12, 10, 13, CrosstalkVerdict::Reject},
        // A tolerance of 0 takes no stretch in one phase.
        {1, 0, 0.0, 10, 10, 10, 10, CrosstalkVerdict::Reject},
        // Two phases: the first takes everything, the second compares.
        {2, 0, -1.0, 0, 30, 0, 30, CrosstalkVerdict::Accept},
        {2, 0, 5.0, 0, 30, 0, 30, CrosstalkVerdict::Accept},
        {2, 1, 5.0, 0, 30, 0, 30, CrosstalkVerdict::CompareWithFirstPhase},
        {2, 1, -1.0, 0, 30, 0, 30, CrosstalkVerdict::CompareWithFirstPhase},
        {2, 1, 5.0, 10, 12, 10, 13, CrosstalkVerdict::Accept},
    };
    for (const auto &c : cases)
        EXPECT_EQ(
            ko::calib::accept_crosstalk(c.phases, c.phase, c.tol, c.lhs, c.rhs, c.lhs4, c.rhs4),
            c.want)
            << c.phases << " phases, phase " << c.phase << ", tol " << c.tol << ", " << c.lhs
            << ".." << c.rhs << " / " << c.lhs4 << ".." << c.rhs4;
}

TEST(AcceptXtkWindow, QuietWindowsAndTheLastPhaseComparison) {
    const struct {
        bool two_phase;
        int p, phases;
        bool can_compare;
        double tol;
        bool quiet;
        CrosstalkVerdict want;
    } cases[] = {
        // One phase: tolerance off takes all, else only quiet windows (a
        // tolerance of 0 makes none quiet, so none is taken).
        {false, 1, 1, true, -1.0, false, CrosstalkVerdict::Accept},
        {false, 1, 1, true, 20.0, true, CrosstalkVerdict::Accept},
        {false, 1, 1, true, 20.0, false, CrosstalkVerdict::Reject},
        {false, 1, 1, true, 0.0, false, CrosstalkVerdict::Reject},
        // Without two-phase the later phases (auto-height) never compare.
        {false, 2, 2, true, 20.0, false, CrosstalkVerdict::Reject},
        // Two phases: the first takes all with the tolerance off.
        {true, 1, 2, true, -1.0, false, CrosstalkVerdict::Accept},
        {true, 1, 2, true, 20.0, false, CrosstalkVerdict::Reject},
        {true, 2, 2, true, 20.0, true, CrosstalkVerdict::Accept},
        {true, 2, 2, true, 20.0, false, CrosstalkVerdict::CompareWithFirstPhase},
        {true, 2, 2, true, -1.0, false, CrosstalkVerdict::CompareWithFirstPhase},
        // Nothing to compare with (reset-only or no averages).
        {true, 2, 2, false, 20.0, false, CrosstalkVerdict::Reject},
        // Two-phase with auto-height: only the third phase compares.
        {true, 2, 3, true, -1.0, false, CrosstalkVerdict::Accept},
        {true, 3, 3, true, -1.0, false, CrosstalkVerdict::CompareWithFirstPhase},
    };
    for (const auto &c : cases)
        EXPECT_EQ(
            ko::calib::accept_xtk_window(c.two_phase, c.p, c.phases, c.can_compare, c.tol, c.quiet),
            c.want)
            << "two-phase " << c.two_phase << ", phase " << c.p << "/" << c.phases << ", tol "
            << c.tol << ", quiet " << c.quiet;
}

TEST(StreamChannel, TwoHalvesSeeChannels0To8AndBothCarryTheSource) {
    const struct {
        int k;
        std::array<int, 5> half0, half1;
    } cases[] = {
        {0, {0, 1, 2, 3, 4}, {0, 5, 6, 7, 8}}, {3, {0, 1, 2, 3, 4}, {3, 5, 6, 7, 8}},
        {4, {0, 1, 2, 3, 4}, {4, 5, 6, 7, 8}}, {5, {5, 0, 1, 2, 3}, {4, 5, 6, 7, 8}},
        {8, {8, 0, 1, 2, 3}, {4, 5, 6, 7, 8}},
    };
    for (const auto &c : cases)
        for (int j = 1; j <= 5; ++j) {
            EXPECT_EQ(ko::calib::stream_channel(0, c.k, j), c.half0[j - 1])
                << "k " << c.k << " j " << j;
            EXPECT_EQ(ko::calib::stream_channel(1, c.k, j), c.half1[j - 1])
                << "k " << c.k << " j " << j;
        }
}

TEST(ResetTiming, MeanAndDeviationOfTheSums) {
    ko::calib::ResetSums x;
    for (double v : {10.0, 12.0, 14.0}) x.add(v);
    const ko::calib::MeanAndDeviation md = ko::calib::mean_and_deviation(x);
    EXPECT_DOUBLE_EQ(md.mean, 12.0);
    EXPECT_NEAR(md.deviation, 1.632993161855452, 1e-12); // sqrt(8 / 3), population
    // Equal values whose sums round to a variance just below 0: no root of
    // a negative number.
    ko::calib::ResetSums same;
    for (int i = 0; i < 7; ++i) same.add(0.7);
    EXPECT_EQ(ko::calib::mean_and_deviation(same).deviation, 0.0);
}

TEST(ResetStopValue, LowerOfTheFirstAndLateSampleUnlessTheLateOneIsOutside) {
    std::vector<int> a(100, 500);
    a[11] = 900; // the first sample after a reset ending at 10
    a[61] = 700; // the late sample
    auto sample = [&](int t) { return a[static_cast<std::size_t>(t)]; };
    EXPECT_EQ(ko::calib::reset_stop_value(sample, 10, 100), 700);
    a[61] = 950;
    EXPECT_EQ(ko::calib::reset_stop_value(sample, 10, 100), 900);
    // ts + 51 at or past the capture's end: the first sample alone.
    EXPECT_EQ(ko::calib::reset_stop_value(sample, 10, 61), 900);
    EXPECT_EQ(ko::calib::reset_stop_value(sample, 10, 62), 900);
    a[61] = 100;
    EXPECT_EQ(ko::calib::reset_stop_value(sample, 10, 62), 100);
}

} // namespace
