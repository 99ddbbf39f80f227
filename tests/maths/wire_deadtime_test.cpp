// The wire-detector dead-time helpers as library functions.

#include "maths/wire_deadtime.h"

#include "ko_test/fake_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using ko_test::take_session_output;

namespace {

constexpr int CN = 2;

// The broadening of a single 1 at index `at` of `num` values: the filter
// read backwards, so the filter itself can be compared.
std::vector<float> broaden_unit(int fine, int do_y, int num, int at) {
    std::vector<float> s(static_cast<std::size_t>(num), 0.0f), d(s.size(), -1.0f);
    s[static_cast<std::size_t>(at)] = 1.0f;
    s[0] = 100.0f; // element 0 never contributes
    EXPECT_EQ(dtc_broaden(CN, s.data(), d.data(), num, fine, do_y), 0);
    return d;
}

} // namespace

TEST(DtcHelpers, FiltersOfOneAndTwoFineBinsPerWire) {
    // fine 1: d[m] = f[at + 5 - m]; filter 0 0.2 1 1 1 1 1 1 0.2 0.
    const auto d1 = broaden_unit(1, 0, 20, 10);
    const std::vector<float> f1 = {0, 0.2f, 1, 1, 1, 1, 1, 1, 0.2f, 0};
    for (int t = 0; t < 10; ++t) EXPECT_FLOAT_EQ(d1[static_cast<std::size_t>(15 - t)], f1[t]) << t;
    EXPECT_EQ(d1[5], 0.0f);
    EXPECT_EQ(d1[16], 0.0f);
    // fine 2: 0 0.2 0.6, fourteen 1.0, 0.6 0.2 0.
    const auto d2 = broaden_unit(2, 1, 40, 20);
    std::vector<float> f2 = {0, 0.2f, 0.6f};
    f2.insert(f2.end(), 14, 1.0f);
    f2.insert(f2.end(), {0.6f, 0.2f, 0});
    for (int t = 0; t < 20; ++t) EXPECT_FLOAT_EQ(d2[static_cast<std::size_t>(30 - t)], f2[t]) << t;
    EXPECT_EQ(take_session_output(CN), "# Building filter for 1 fine bins per wire\n"
                                       "# Building filter for 2 fine bins per wire\n");
}

TEST(DtcHelpers, EachAxisBuildsItsFilterOncePerFineCount) {
    std::vector<float> s(30, 1.0f), d(30);
    struct Step {
        int fine, do_y;
        bool builds;
    };
    for (const Step &st : {Step{2, 0, true}, Step{2, 0, false}, Step{2, 1, true}, Step{2, 0, false},
                           Step{2, 1, false}, Step{3, 0, true}, Step{2, 1, false}}) {
        ASSERT_EQ(dtc_broaden(CN, s.data(), d.data(), 30, st.fine, st.do_y), 0);
        EXPECT_EQ(take_session_output(CN),
                  st.builds
                      ? "# Building filter for " + std::to_string(st.fine) + " fine bins per wire\n"
                      : "")
            << st.fine << " " << st.do_y;
    }
    // A fine count below 1 is refused and nothing is written.
    std::fill(d.begin(), d.end(), -7.0f);
    EXPECT_EQ(dtc_broaden(CN, s.data(), d.data(), 30, 0, 0), -1);
    EXPECT_EQ(take_session_output(CN), "! Fine bins per wire must be 1 or more, not 0\n");
    EXPECT_EQ(d, std::vector<float>(30, -7.0f));
    // So is one whose taps would not fit an int (nor the memory).
    EXPECT_EQ(dtc_broaden(CN, s.data(), d.data(), 30, 2147483647, 0), -1);
    EXPECT_EQ(take_session_output(CN),
              "! Fine bins per wire must be at most 65536, not 2147483647\n");
    EXPECT_EQ(d, std::vector<float>(30, -7.0f));
    // No values: nothing written, the filter still built.
    EXPECT_EQ(dtc_broaden(CN, s.data(), d.data(), 0, 5, 0), 0);
    EXPECT_EQ(take_session_output(CN), "# Building filter for 5 fine bins per wire\n");
}

TEST(DtcHelpers, FixedDeadTimeCorrectionAndDefaults) {
    const double tau = 1e-7;
    const std::vector<float> rate = {0.0f, 5e6f, 1e7f, 2e7f};
    std::vector<float> corr(4, 0.0f);
    EXPECT_EQ(dtc_fixed_make_correction(tau, rate.data(), corr.data(), 4), 0);
    EXPECT_EQ(corr[0], 1.0f);
    EXPECT_FLOAT_EQ(corr[1], 2.0f);
    EXPECT_TRUE(std::isinf(corr[2]));
    EXPECT_FLOAT_EQ(corr[3], -1.0f);
    EXPECT_EQ(dtc_fixed_make_correction(tau, rate.data(), corr.data(), 0), 0);
    EXPECT_EQ(dtc_default_deadtime(0), 1.45e-07);
    EXPECT_EQ(dtc_default_deadtime(1), 1.45e-07);
}
