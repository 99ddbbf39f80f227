// The scope-data accumulators on small streams written by the tests, into
// modules with unique names: persistence drawing, running averages and
// their division, comparison with an average, window means, the reset
// stop/start statistics and percentiles, card time marks and offsets, and
// the difference accumulators that rebuild a trace.

#include "calib/common/calib_accum.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_raw.h"
#include "ko_test/module_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Samples = std::vector<std::uint16_t>;

// A module of this test, removed with its name at the end.
template <class H> struct TestModule {
    ko_test::ModuleName name;
    mh_com *head = nullptr;
    H *mod = nullptr;
    ~TestModule() {
        if (head) munlink(head);
    }
};

struct Mod2 : TestModule<MOD_IMAGE> {
    Mod2(int nx, int ny, std::int32_t type) {
        mod = vy_mkmod(name.c_str(), nx, ny, "x", "y", type, &head);
    }
    template <class T = double> T &at(int x, int y) {
        return *static_cast<T *>(vy_get_ptr(mod, x, y, 0));
    }
};

struct Mod3 : TestModule<MOD_IMAGE3D> {
    Mod3(int nx, int ny, int nt, std::int32_t type) {
        mod = vy_mkmod3d(name.c_str(), nx, ny, nt, "x", "y", "t", nullptr, type, &head);
    }
    template <class T = double> T &at(int x, int y, int t) {
        return *static_cast<T *>(vy_get_ptr(mod, x, y, t));
    }
};

// The column x of a persistence image: rows with counts, as "row:count".
std::string column(Mod2 &m, int x) {
    std::string s;
    for (int y = 0; y < static_cast<int>(m.mod->num_y); ++y)
        if (const auto n = m.at<std::uint32_t>(x, y))
            s += " " + std::to_string(y) + ":" + std::to_string(n);
    return s;
}

TEST(Persistence, DigitalBandsAndAnalogueTrace) {
    // Two interleaved streams (inc 2); the stretch is samples 0..9.
    Samples dig(20), ana(20, 100);
    // Mark 0x1 set from sample 2 on; mark 0x4 toggling every sample.
    for (int i = 0; i < 10; ++i) {
        dig[2 * i] = static_cast<std::uint16_t>((i >= 2 ? 1 : 0) | (i % 2 ? 4 : 0));
    }
    {
        // One trace fills the whole band: a set mark counts on row 0, a
        // clear one on the last row, an edge with cap_len the full column.
        Mod2 m(10, 16, DATA_LONG);
        kelvane3_accumulate_persist(0, dig.data(), nullptr, 5, m.mod, 5, 5, 0, 1, 20, 1, 0, 0, 2, 0,
                                    0);
        EXPECT_EQ(column(m, 0), " 15:1");
        std::string full;
        for (int y = 0; y < 16; ++y) full += " " + std::to_string(y) + ":1";
        EXPECT_EQ(column(m, 2), full);
        EXPECT_EQ(column(m, 7), " 0:1");
    }
    {
        // Two traces in bands of 8 rows (rows 1..7 and 9..15); without
        // cap_len an edge dots every fourth row, the phase advancing on each
        // falling edge.
        Mod2 m(10, 16, DATA_LONG);
        kelvane3_accumulate_persist(0, dig.data(), nullptr, 5, m.mod, 5, 5, 0, 1, 0, 0, 1, 4, 2, 0,
                                    0);
        EXPECT_EQ(column(m, 0), " 7:1 15:1");
        EXPECT_EQ(column(m, 1), " 7:1 9:1 13:1") << "rising edge of the second trace";
        EXPECT_EQ(column(m, 2), " 1:1 5:1 9:1 13:1") << "edges of both";
        EXPECT_EQ(column(m, 3), " 1:1 10:1 14:1") << "the phase moved at the falling edge";
        EXPECT_EQ(column(m, 5), " 1:1 11:1 15:1") << "and again at the next";
    }
    {
        // Analogue: flat at bin 10 adds 100 per step with cap_len 20; a jump
        // of 50 bins adds 5 to each of the 51 rows of its column.
        Mod2 m(10, 100, DATA_LONG);
        for (int i = 0; i < 10; ++i) ana[2 * i] = i < 6 ? 100 : 600;
        kelvane3_accumulate_persist(0, nullptr, ana.data(), 5, m.mod, 5, 5, 0, 10, 20, 0, 0, 0, 2,
                                    0, 0);
        EXPECT_EQ(column(m, 0), "") << "nothing at the first step";
        EXPECT_EQ(column(m, 3), " 89:100");
        std::string jump;
        for (int y = 39; y <= 89; ++y) jump += " " + std::to_string(y) + ":5";
        EXPECT_EQ(column(m, 6), jump);
        EXPECT_EQ(column(m, 7), " 39:100");
    }
}

TEST(Averages, SumsMeansDeviationsAndComparison) {
    Mod2 ave(4, 2, DATA_DOUBLE), sd(4, 2, DATA_DOUBLE);
    const Samples a = {10, 11, 12, 13, 14, 15}, b = {14, 13, 16, 13, 14, 15};
    // Samples 1..4 of each (offset 2, pre 1, post 3), baseline 10, row 1.
    kelvane3_accumulate_ave(a.data(), 2, ave.mod, sd.mod, 1, 3, 1, 10.0, 1);
    kelvane3_accumulate_ave(b.data(), 2, ave.mod, sd.mod, 1, 3, 1, 10.0, 1);
    const std::vector<std::int16_t> neg = {-5, -6};
    kelvane3_signed_accumulate_ave(neg.data(), 1, ave.mod, nullptr, 1, 1, 0, 0.0, 1);
    EXPECT_EQ(ave.at(0, 0), -5);
    EXPECT_EQ(ave.at(1, 0), -6);
    EXPECT_EQ(kelvane3_divide_average(ave.mod, 0, 0), -1);
    EXPECT_EQ(ave.at(0, 0), -5) << "n = 0 changes nothing";

    ASSERT_EQ(kelvane3_div_average_and_stdev(ave.mod, sd.mod, 1, 2), 0);
    const double mean[] = {2, 4, 3, 4}, dev[] = {1, 2, 0, 0};
    for (int x = 0; x < 4; ++x) {
        EXPECT_DOUBLE_EQ(ave.at(x, 1), mean[x]) << x;
        EXPECT_DOUBLE_EQ(sd.at(x, 1), dev[x]) << x;
    }
    // A variance below 0 (sums that rounding could give) is a deviation of 0.
    ave.at(0, 0) = 3;
    sd.at(0, 0) = 8;
    ASSERT_EQ(kelvane3_div_average_and_stdev(ave.mod, sd.mod, 0, 1), 0);
    EXPECT_EQ(sd.at(0, 0), 0.0);
    EXPECT_EQ(kelvane3_div_average_and_stdev(nullptr, sd.mod, 0, 1), -1);

    // The stretch follows the average within 3 %, the slopes and tol.
    Mod2 ref(5, 1, DATA_DOUBLE);
    const double row[] = {100, 100, 200, 200, 200};
    for (int x = 0; x < 5; ++x) ref.at(x, 0) = row[x];
    const Samples follows = {150, 150, 250, 251, 250}, off = {150, 150, 250, 250, 270};
    EXPECT_EQ(kelvane3_compare_raw_ave(follows.data(), ref.mod, 0, 0, 50, 0, 0), 1);
    EXPECT_EQ(kelvane3_compare_raw_ave(off.data(), ref.mod, 0, 0, 50, 0, 10), 0);
    EXPECT_EQ(kelvane3_compare_raw_ave(off.data(), ref.mod, 0, 0, 50, 0, 15), 1);
}

TEST(WindowMeans, AroundATriggerAndUpToNeighbouringEvents) {
    // Stream 0 of two (inc 2): sample i is 10 i.
    Samples s(2 * 40);
    for (int i = 0; i < 40; ++i) s[2 * i] = static_cast<std::uint16_t>(10 * i);
    K3FloatAve lhs, rhs, lhs4, rhs4;
    ASSERT_EQ(kelvane3_measure_crosstalk(s.data(), 20, 5, 5, &lhs, &rhs, 2, 3, 4, &lhs4, &rhs4, 2),
              0);
    EXPECT_EQ(lhs, 155);  // samples 15, 16
    EXPECT_EQ(rhs, 230);  // 22..24
    EXPECT_EQ(lhs4, 125); // 11..14
    EXPECT_EQ(rhs4, 265); // 25..28

    // Event marks (bit 3 of stream 1) on samples 20..22 and 16.
    Samples d(2 * 40);
    for (int i : {16, 20, 21, 22}) d[2 * i + 1] = 8;
    K3FloatAve base, just_left, just_right;
    kelvane3_measure_event_baseline_near(s.data(), d.data() + 1, 20, 5, 10, &base, &lhs, &rhs, 2, 3,
                                         2, &just_left, &just_right, 8, 4);
    EXPECT_EQ(base, 220);      // 15..29
    EXPECT_EQ(lhs, 155);       // 15, 16
    EXPECT_EQ(rhs, 280);       // 27..29
    EXPECT_EQ(just_left, 180); // 19, 18, 17: stops before the marked 16
    EXPECT_EQ(just_right, 245) << "23..26, past the mark at the trigger";
    kelvane3_measure_event_baseline_near(s.data(), d.data() + 1, 20, 5, 10, &base, &lhs, &rhs, 2, 3,
                                         2, &just_left, &just_right, 8, 0);
    EXPECT_TRUE(std::isnan(just_left) && std::isnan(just_right));
}

TEST(StopStart, StatisticsAndPercentiles) {
    Mod2 ss(3, 14, DATA_DOUBLE), hist(256, 6, DATA_LONG);
    kelvane3_clear_reset_stop_start(ss.mod);
    // Channel 0: starts 100 and 300, stops 65535 (twice); channel 1: one
    // start of 0 (all its counts in bin 0); channel 2: none.
    testing::internal::CaptureStdout();
    kelvane3_reset_stop_start(ss.mod, hist.mod, 0, 0, 100);
    kelvane3_reset_stop_start(ss.mod, hist.mod, 0, 0, 300);
    kelvane3_reset_stop_start(ss.mod, hist.mod, 0, 1, 65535);
    kelvane3_reset_stop_start(ss.mod, hist.mod, 0, 1, 65535);
    kelvane3_reset_stop_start(ss.mod, hist.mod, 1, 0, 0);
    kelvane3_reset_stop_start(ss.mod, hist.mod, 0, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Reset start =0\n") << "channel 0 only";
    EXPECT_EQ(ss.at(0, 11), 2 * 4294836225.0) << "65535 squared, exactly";
    EXPECT_EQ(hist.at<std::uint32_t>(1, 0), 1u);
    EXPECT_EQ(hist.at<std::uint32_t>(255, 3), 2u) << "stops in the upper half of the rows";

    kelvane3_calc_stop_start(ss.mod, hist.mod, 0, 5);
    EXPECT_DOUBLE_EQ(ss.at(0, 2), 400.0 / 3);
    EXPECT_DOUBLE_EQ(ss.at(0, 5), std::sqrt((100.0 * 100 + 300 * 300) / 3 - 400.0 * 400 / 9));
    EXPECT_EQ(ss.at(0, 0), 0);
    EXPECT_EQ(ss.at(0, 4), 300);
    EXPECT_EQ(ss.at(0, 8), 65535);
    EXPECT_EQ(ss.at(0, 11), 0) << "equal values: no deviation";
    EXPECT_EQ(ss.at(0, 12), 3);
    EXPECT_EQ(ss.at(0, 13), 2);
    // Every count in bin 0: both percentiles inside it.
    EXPECT_DOUBLE_EQ(ss.at(1, 1), 0.05 * 256);
    EXPECT_DOUBLE_EQ(ss.at(1, 3), 0.95 * 256);
    // Start counts of channel 0 in bins 0, 0 and 1 (0, 100, 300 over 256):
    // 5 % of 3 lies in bin 0, 95 % (2.85) in bin 1.
    EXPECT_DOUBLE_EQ(ss.at(0, 1), 0.05 * 256 * 3 / 2);
    EXPECT_DOUBLE_EQ(ss.at(0, 3), ((3 - 2.85) * 1 + (2.85 - 2) * 2) * 256 / 1);
    EXPECT_EQ(hist.at<std::uint32_t>(0, 0), 2u) << "the counts come back";
    // A channel without resets keeps its minimum rows and nothing else.
    EXPECT_EQ(ss.at(2, 0), 65535);
    EXPECT_EQ(ss.at(2, 6), 65535);
    for (int r : {1, 2, 3, 5, 7, 8, 9, 11}) EXPECT_EQ(ss.at(2, r), 0) << r;
}

TEST(TimeMarks, MarksPerCardAndOffsets) {
    // Two Kelvane4 cards of 16 streams; marks in bit 15 of stream 12.
    ko_test::ModuleName name;
    mh_com *head = nullptr;
    KLV3ScopeModule *scope = klv3_scope_mod_create(name.c_str(), 2, 32768, &head, 18);
    ASSERT_NE(scope, nullptr);
    const int inc = klv3_scope_mod_get_inc(scope), num_t = scope->num_t;
    ASSERT_EQ(inc, 16);
    const std::vector<std::vector<int>> marks = {{5, 100, 200}, {8, 103, 1500}};
    for (int c = 0; c < 2; ++c) {
        std::uint16_t *p = klv3_scope_mod_get_ptr(scope, c, 12);
        for (int m : marks[static_cast<std::size_t>(c)])
            for (int i = m; i < m + 3 && i < num_t; ++i) p[i * inc] = 0x8000;
    }
    Mod2 cal(4, 2, DATA_LONG);
    ASSERT_EQ(kelvane3_search_hist_enb_edges(scope, cal.mod, 1, inc, 12), 0);
    const std::vector<std::uint32_t> row0 = {6, 101, 201, 0}, row1 = {8, 103, 1500, 0};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(cal.at<std::uint32_t>(k, 0), row0[static_cast<std::size_t>(k)]) << k;
        EXPECT_EQ(cal.at<std::uint32_t>(k, 1), row1[static_cast<std::size_t>(k)]) << k;
    }
    std::vector<int> off(2, 99);
    testing::internal::CaptureStdout();
    kelvane3_find_time_offsets(cal.mod, 50, 0, off);
    EXPECT_EQ(off, (std::vector<int>{0, 2}));
    kelvane3_find_time_offsets(cal.mod, 150, 0, off);
    EXPECT_EQ(off, (std::vector<int>{0, 0}));
    // The list ends at the empty slot: the step before it.
    kelvane3_find_time_offsets(cal.mod, 5000, 0, off);
    cal.at<std::uint32_t>(3, 0) = 300;
    cal.at<std::uint32_t>(3, 1) = 301;
    kelvane3_find_time_offsets(cal.mod, 5000, 0, off);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Large time error 1299 at step 2, card 1\n"
                                                      "Large time error 1299 at step 2, card 1\n"
                                                      "Cannot find step for time 5000\n");
    EXPECT_EQ(off, (std::vector<int>{0, 0}));
    munlink(head);
}

TEST(Differences, TraceRebuiltFromMaskedDifferences) {
    constexpr int L = 1024;
    Mod2 sum(L, 1, DATA_DOUBLE), num(L, 1, DATA_LONG);
    Samples ramp(L);
    for (int i = 0; i < L; ++i)
        ramp[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(3 * i);
    std::vector<int> all(L, 1);
    kelvane3_accumulate_diff(ramp.data(), 0, all.data(), sum.mod, nullptr, num.mod, 0, L, 0, 0, 1);
    ASSERT_EQ(kelvane3_div_average_diff(sum.mod, nullptr, num.mod, 0), 0);
    for (int x : {0, 1, 500, L - 1}) EXPECT_DOUBLE_EQ(sum.at(x, 0), 3 * x - 3 * 1018.5) << x;

    // A position masked in every window keeps count 0: the trace runs flat
    // through it.  A row shorter than 10 ends on the mean of all of it.
    Mod2 s5(5, 1, DATA_DOUBLE), n5(5, 1, DATA_LONG);
    const Samples five = {0, 2, 4, 6, 8};
    const std::vector<int> mask = {1, 1, 0, 1, 1};
    kelvane3_accumulate_diff(five.data(), 0, mask.data(), s5.mod, nullptr, n5.mod, 0, 5, 0, 0, 1);
    EXPECT_EQ(n5.at<std::uint32_t>(0, 0), 0u) << "position 0 is never added to";
    EXPECT_EQ(n5.at<std::uint32_t>(2, 0), 0u);
    ASSERT_EQ(kelvane3_div_average_diff(s5.mod, nullptr, n5.mod, 0), 0);
    // Trace 0 2 2 4 6, mean 2.8.
    const double want[] = {-2.8, -0.8, -0.8, 1.2, 3.2};
    for (int x = 0; x < 5; ++x) EXPECT_NEAR(s5.at(x, 0), want[x], 1e-12) << x;
    EXPECT_EQ(kelvane3_div_average_diff(s5.mod, nullptr, nullptr, 0), -1);
}

TEST(Differences, ThreeDimensionalSumsAndCounts) {
    Mod3 sum(6, 1, 3, DATA_DOUBLE), num(6, 1, 3, DATA_LONG);
    const std::vector<std::int16_t> v = {0, -4, 5, 300, -2, 1};
    const std::vector<int> m1 = {1, 1, 0, 1, 0, 0}, m2 = {0, 0, 1, 0, 1, 0};
    testing::internal::CaptureStdout();
    kelvane3_signed_accumulate_masked3d(v.data(), 2, m1.data(), m2.data(), sum.mod, num.mod, 2, 4,
                                        0, 1, 0, 1, 100);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Case 0: Diff 300 at 3 = (0, 3)\n");
    EXPECT_EQ(sum.at(1, 0, 1), -4);
    EXPECT_EQ(sum.at(3, 0, 1), 300);
    EXPECT_EQ(sum.at(2, 0, 2), 5) << "the second mask's plane";
    EXPECT_EQ(sum.at(4, 0, 2), -2);
    EXPECT_EQ(num.at<std::uint32_t>(5, 0, 1) + num.at<std::uint32_t>(5, 0, 2), 0u);

    // Sums over one common count: with fixed_n -1 and no count at the last
    // position the divisor is 1.
    Mod3 s(4, 1, 1, DATA_DOUBLE), n(4, 1, 1, DATA_LONG);
    for (int x = 0; x < 4; ++x) s.at(x, 0, 0) = 2 * x;
    ASSERT_EQ(kelvane3_div_average_diff3d(s.mod, n.mod, 0, 0, 1, -1, 0), 0);
    EXPECT_EQ(s.at(3, 0, 0), 0 + 2 + 4 + 6);
    // Counts per position; a position without counts is left as it is.
    Mod3 a(3, 1, 1, DATA_DOUBLE), c(3, 1, 1, DATA_LONG);
    a.at(0, 0, 0) = 9;
    a.at(1, 0, 0) = 9;
    c.at<std::uint32_t>(1, 0, 0) = 3;
    ASSERT_EQ(kelvane3_div_average_masked3d(a.mod, c.mod, 0, 0), 0);
    EXPECT_EQ(a.at(0, 0, 0), 9);
    EXPECT_EQ(a.at(1, 0, 0), 3);
    // norm_post: after position 1 each sum is scaled by how many fewer
    // windows reached it (count at norm_post / count there).
    Mod3 t(4, 1, 1, DATA_DOUBLE), k(4, 1, 1, DATA_LONG);
    const std::uint32_t counts[] = {0, 8, 4, 2};
    for (int x = 0; x < 4; ++x) {
        t.at(x, 0, 0) = 8;
        k.at<std::uint32_t>(x, 0, 0) = counts[x];
    }
    ASSERT_EQ(kelvane3_div_average_diff3d(t.mod, k.mod, 0, 0, 1, 8, 1), 0);
    EXPECT_EQ(t.at(1, 0, 0), 1);
    EXPECT_EQ(t.at(2, 0, 0), 1 + 2);
    EXPECT_EQ(t.at(3, 0, 0), 1 + 2 + 4);
}

} // namespace
