// The ringing points of trigger-B differentials and the direct filter
// design on small hand-made rows, the rows read only within their ends.

#include "calib/trigger/ringing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ko::calib::find_ringing;

TEST(Ringing, PointsOfAPeakWithADipAndABump) {
    // diff1: peak 10 at 2, dip -4 at 6, bump 2 at 9; diff2 its slope.
    const std::vector<double> d1 = {0, 5, 10, 5, 0, -2, -4, -2, 0, 2, 1, 0, 0};
    std::vector<double> d2(d1.size(), 0);
    for (std::size_t i = 1; i + 1 < d1.size(); ++i) d2[i] = d1[i + 1] - d1[i - 1];
    const auto p = find_ringing(d1, d2, static_cast<int>(d1.size()) - 2);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->max_posn1, 2);
    EXPECT_EQ(p->max_diff1, 10);
    EXPECT_EQ(p->min_posn, 6);
    EXPECT_EQ(p->min_diff, -4);
    EXPECT_EQ(p->max_ring_posn1, 9);
    EXPECT_EQ(p->max_ring1, 2);
    // Direct design: delays 4 and 7, scales 0.4 and -0.2; delays outside
    // the filter's range give scale 0 at the smallest delay.
    const auto f = ko::calib::simple_ringing_filter(*p, 3, 34);
    EXPECT_EQ(f.del1, 4);
    EXPECT_DOUBLE_EQ(f.scale1, 0.4);
    EXPECT_EQ(f.del2, 7);
    EXPECT_DOUBLE_EQ(f.scale2, -0.2);
    const auto g = ko::calib::simple_ringing_filter(*p, 5, 6);
    EXPECT_EQ(g.del1, 5);
    EXPECT_EQ(g.scale1, 0);
    EXPECT_EQ(g.del2, 5);
    EXPECT_EQ(g.scale2, 0);
}

TEST(Ringing, NoPeakOrRingingFoundWithinTheRows) {
    struct Case {
        const char *what;
        std::vector<double> d1, d2;
    };
    const Case cases[] = {
        {"diff1 never above 0", {0, -1, -2, -1, 0}, {0, -1, 0, 1, 0}},
        {"no rising zero of diff2", {0, 5, 10, 5, 0}, {5, 5, 0, -5, -5}},
        // The rising zero at the last pair: the minimum window would reach
        // beyond the rows.
        {"ringing at the very end", {0, 5, 10, 5, -1}, {5, 5, -5, -6, 1}},
        {"empty rows", {}, {}},
    };
    for (const Case &c : cases) {
        const auto p = find_ringing(c.d1, c.d2, static_cast<int>(c.d1.size()));
        EXPECT_FALSE(p) << c.what;
    }
}

} // namespace
