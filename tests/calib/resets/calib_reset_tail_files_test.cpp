// The reset-tail table entries, the script line's fields from the reset
// registers and the stretch-time choice, on small worked examples.

#include "calib/resets/reset_tail_files.h"
#include "ko_test/fake_session.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int kCn = 4;

TEST(ResetTailEntries, RoundedHalvesUpAndLimitedTo18Bits) {
    const struct {
        double a;
        std::int32_t entry;
    } cases[] = {
        {2.5, 10},         {0.375, 2},         {-0.375, -1},
        {0.124, 0},        {-0.126, -1},       {40000, 131071},
        {-40000, -131071}, {32767.75, 131071}, {-32767.75, -131071},
        {32767.5, 131070},
    };
    for (const auto &c : cases) {
        const int pre = 3, post = 1024;
        std::vector<double> row(pre + post, 99.0);
        for (int j = 0; j < post; ++j) row[static_cast<std::size_t>(pre + j)] = c.a;
        std::array<std::int32_t, ko::calib::kTailEntries> out{};
        ko::calib::tail_entries(row, pre, post, 4.0, out);
        EXPECT_EQ(out[0], c.entry) << c.a;
        EXPECT_EQ(out[1023], c.entry) << c.a;
    }
}

TEST(ResetTailEntries, ShortTailRepeatsItsLastEntry) {
    const int pre = 2, post = 10;
    std::vector<double> row(pre + post);
    for (int x = 0; x < pre + post; ++x) row[static_cast<std::size_t>(x)] = x;
    std::array<std::int32_t, ko::calib::kTailEntries> out{};
    ko::calib::tail_entries(row, pre, post, 4.0, out);
    EXPECT_EQ(out[0], 8);
    EXPECT_EQ(out[9], 44);
    EXPECT_EQ(out[10], 44);
    EXPECT_EQ(out[1023], 44);
}

TEST(ResetTailScript, OptionalFieldsFollowTheRegisters) {
    const struct {
        std::uint32_t a, c;
        const char *tail;
    } cases[] = {
        {3u << 12, 0, " delay 3"},
        {1u << 11, 0x12345, " extend 9029"},
        {0, 0x12345, ""}, // the level alone is not written
        {5u << 16, 0, " req-thres 5"},
        {0xFFFFu << 16 | 15u << 12 | 1u << 11, 0xFFFF, " delay 15 req-thres 65535 extend 65535"},
        {7u << 16 | 2u << 12 | 1u << 11, 7, " delay 2 req-thres 7 extend 7"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(
            ko::calib::reset_corr_line(1, 3, 42, "tail.c03.d32", ko::calib::reset_fields(c.a, c.c)),
            std::string("kelvane3 set-reset-corr 1 3 42 tail-sub binary from-local-file "
                        "'tail.c03.d32'") +
                c.tail);
    EXPECT_EQ(ko::calib::tail_file_name("tail", 3), "tail.c03.d32");
    EXPECT_EQ(ko::calib::tail_file_name("a/b", 12), "a/b.c12.d32");
}

// sigma over pre + post positions from a list of (first, last, value)
// stretches of tail positions k, 0.5 elsewhere.
std::vector<double> sigma_row(int pre, int post,
                              std::initializer_list<std::array<double, 3>> runs) {
    std::vector<double> s(static_cast<std::size_t>(pre + post), 0.5);
    for (const auto &r : runs)
        for (int k = static_cast<int>(r[0]); k <= static_cast<int>(r[1]); ++k)
            s[static_cast<std::size_t>(pre + k)] = r[2];
    return s;
}

TEST(ResetTailStretch, WorkedExamples) {
    const int pre = 2, post = 200;
    // Unstable for 50 positions, then 0.5: mu 0.5, threshold 0.75, the
    // last unstable pair at k = 49; refined threshold 0.8 x 1.5 x 50 / 100
    // = 0.6 lies above sigma at k = 50, so the stretch is 50.
    auto s = sigma_row(pre, post, {{0, 49, 10}});
    ko::calib::StretchChoice c = ko::calib::choose_stretch(kCn, 7, s, pre, post, 1.5);
    EXPECT_DOUBLE_EQ(c.mu, 0.5);
    EXPECT_EQ(c.coarse, 49);
    EXPECT_EQ(c.stretch, 50);
    EXPECT_EQ(ko_test::take_session_output(kCn),
              "# Channel 7, sigma approx = 0.5, Coarse start of good section=51, refined start "
              "of good section=52, choosing stretch time 50\n");

    // A threshold above half the largest deviation is brought down to it.
    s = sigma_row(pre, post, {{0, 199, 1}, {10, 10, 1.5}});
    c = ko::calib::choose_stretch(kCn, 1, s, pre, post, 1.5);
    EXPECT_NE(ko_test::take_session_output(kCn).find(
                  "# Chan 1: Sigma thres 1 * 1.5 = 1.5, but max_stddev=1.5. Setting thres=0.75\n"),
              std::string::npos);
    EXPECT_EQ(c.coarse, 199);

    // Unstable at the very end: the refinement has nothing inside the row
    // to sum and the stretch search stops at the row's end (post).
    s = sigma_row(pre, post, {{195, 199, 10}});
    c = ko::calib::choose_stretch(kCn, 0, s, pre, post, 1.5);
    EXPECT_EQ(c.coarse, 199);
    EXPECT_EQ(c.stretch, 200);

    // Never unstable: q = -1, and with a flat zero row the refinement runs
    // its 20 steps.
    s.assign(static_cast<std::size_t>(pre + post), 0.0);
    c = ko::calib::choose_stretch(kCn, 0, s, pre, post, 1.5);
    EXPECT_EQ(c.coarse, -1);
    EXPECT_EQ(c.stretch, 19);
    ko_test::clear_session_output();
}

} // namespace
