// Which trigger thresholds adjust-trigger-thres sets for each choice of
// trigger-B, trigger-B-fast and trigger-C qualifiers.

#include "calib/noise/diff_noise.h"

#include <gtest/gtest.h>

namespace {

TEST(ThresholdSpan, OneFilterAloneOrAll) {
    struct Case {
        bool trig_b, fast, trig_c;
        int lo, hi;
    };
    // 0..2 trigger B, 3..4 trigger C, 5..6 the fast filter.
    const Case cases[] = {
        {false, false, false, 0, 6}, {true, false, false, 0, 2}, {false, true, false, 5, 6},
        {false, false, true, 3, 4},  {true, true, false, 0, 6},  {true, false, true, 0, 6},
        {false, true, true, 0, 6},   {true, true, true, 0, 6},
    };
    for (const Case &c : cases) {
        ko::calib::AdjustThresholds a;
        a.trig_b = c.trig_b;
        a.trig_b_fast = c.fast;
        a.trig_c = c.trig_c;
        const ko::calib::ThresholdSpan s = ko::calib::threshold_span(a);
        EXPECT_EQ(s.lo, c.lo) << c.trig_b << c.fast << c.trig_c;
        EXPECT_EQ(s.hi, c.hi) << c.trig_b << c.fast << c.trig_c;
    }
}

} // namespace
