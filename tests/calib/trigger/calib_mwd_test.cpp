// The MWD decay measurement without a session: fits of synthetic decays
// with known parameters, the window scan's choice of stretches, the
// collection of fits into point lists and the outlier analysis with its
// report on the standard output.

#include "calib/trigger/measure_mwd.h"
#include "ko_test/module_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using ko::calib::MwdState;

// w(i) = a exp(-(i + 1) / tau) + c, rounded as the ADC words are.
std::vector<double> decay(double a, double tau, double c, int n) {
    std::vector<double> w(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        w[static_cast<std::size_t>(i)] = std::round(a * std::exp(-(i + 1) / tau) + c);
    return w;
}

TEST(MwdFit, KnownDecaysWithinBoundsAreFoundOthersRefused) {
    const struct {
        double a, tau, c;
        int n;
        bool accepted;
    } cases[] = {
        {20000, 2000, 3000, 16000, true},
        {3000, 800, 50000, 12000, true},
        {40000, 5000, 100, 20000, true},
        {500, 2000, 3000, 16000, false}, // a below 1000
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.a);
        const ko::calib::MwdFit f = ko::calib::mwd_fit(decay(k.a, k.tau, k.c, k.n));
        EXPECT_EQ(f.accepted, k.accepted);
        if (!k.accepted) continue;
        EXPECT_NEAR(1.0 / f.b, k.tau, 0.01 * k.tau);
        EXPECT_NEAR(f.c, k.c, 0.01 * k.c);
        EXPECT_NEAR(f.a, k.a, 0.01 * k.a);
    }
}

// A 3D result module of this test: 10000 columns, 2 rows, one frame per
// channel.
struct Result {
    ko_test::ModuleName name;
    mh_com *head = nullptr;
    MOD_IMAGE3D *mod = nullptr;
    explicit Result(int chans) {
        mod = vy_mkmod3d(name.c_str(), ko::calib::kMwdColumns, 2, chans, "Row", "Variable", "Chan",
                         nullptr, DATA_DOUBLE, &head);
    }
    ~Result() {
        if (head) munlink(head);
    }
    double &at(int x, int y, int t) { return *static_cast<double *>(vy_get_ptr(mod, x, y, t)); }
};

// OTD pulses of 10 samples; a window per pulse, each seeing only its own.
TEST(MwdScan, StretchesLongerThanTheMinimumAreFittedFromTheSecondWindowOn) {
    constexpr int kN = 40000, kMin = 100;
    std::vector<std::uint16_t> dig(kN, 0), ana(kN, 0);
    const int starts[] = {1000, 1110, 1221, 17000, 17200};
    for (int s : starts)
        for (int t = s; t < s + 10; ++t) dig[static_cast<std::size_t>(t)] = 1;
    // Each stretch decays from its start (the end of the pulse before).
    for (int k = 0; k + 1 < 5; ++k) {
        const int from = starts[k] + 10, to = starts[k + 1];
        const auto w = decay(20000, 2000, 3000, to - from);
        for (int i = 0; i < to - from; ++i)
            ana[static_cast<std::size_t>(from + i)] =
                static_cast<std::uint16_t>(w[static_cast<std::size_t>(i)]);
    }
    Result r(1);
    ASSERT_TRUE(r.mod);
    auto st = std::make_unique<MwdState>();
    auto scan = [&](int n_events) {
        st->begin_capture(0);
        std::vector<int> fits;
        for (int s : starts) {
            ko::calib::kelvane3_mwd_process(*st, dig.data(), ana.data(), s, 20, 50, 1, 1, kMin,
                                            n_events, 0, r.mod);
            fits.push_back(st->mwd_n_m_events_counted[0]);
        }
        return fits;
    };
    // 1000: no end yet; 1110: exactly 100 after it; 1221: 101; 17000 and
    // 17200 (column 1).
    EXPECT_EQ(scan(1000), (std::vector<int>{0, 0, 1, 2, 3}));
    EXPECT_EQ(st->mwd_last_row[0], 1);
    EXPECT_NEAR(r.at(0, 0, 0), 2000, 20) << "the long stretch replaced the short one";
    EXPECT_NEAR(r.at(0, 1, 0), 3000, 30);
    EXPECT_GT(r.at(1, 0, 0), 0);
    // A new capture starts without an end; the count caps the fits.
    st->mwd_n_m_events_counted[0] = 0;
    EXPECT_EQ(scan(2), (std::vector<int>{0, 0, 1, 2, 2}));
}

TEST(MwdCollection, ColumnsBeforeTheLatestAreCollectedOnceThenAnalysed) {
    Result r(2);
    ASSERT_TRUE(r.mod);
    auto st = std::make_unique<MwdState>();
    const int chans[] = {0, 1};
    // Channel 0: good fits in columns 0..11, a rejected one (zeros) in 12,
    // the latest in 13; channel 1 nothing.
    const double tau[] = {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1010, 990, 5000, 1000};
    for (int x = 0; x < 12; ++x) r.at(x, 0, 0) = tau[x], r.at(x, 1, 0) = 3000 + (x == 11 ? 900 : 0);
    r.at(13, 0, 0) = 1000, r.at(13, 1, 0) = 3000;
    st->mwd_last_row[0] = 13;
    ko::calib::mwd_m_c_calculation(*st, r.mod, chans, false);
    EXPECT_EQ(st->points[0].size(), 12u);
    EXPECT_EQ(st->mwd_m_c_storage_count[0], 12);
    EXPECT_EQ(r.at(13, 0, 0), 0.0) << "cleared before the next pass";
    ko::calib::mwd_m_c_calculation(*st, r.mod, chans, true);
    EXPECT_EQ(st->points[0].size(), 12u) << "nothing collected twice";

    testing::internal::CaptureStdout();
    ASSERT_EQ(ko::calib::mwd_remove_anoms(-1, *st, 0, 1), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // Offsets: median 3000, the 3900 beyond two sigma (and its point with
    // it); decay times: 5000 above twice the median 1000, then 990 and 1010
    // beyond two sigma of what is left.
    EXPECT_NE(out.find("Chan 0 : We have 12 starting points of appropriate length\n"
                       "Chan 0 :Median value of offset is 3000.000000 @ 6 from 12 points\n"
                       "Chan 0 :Median value of 1/m is 1000.000000 @ 5 from 11 points\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Chan 0: offset average 3000.000000 with std 0.000000 and 8 points\n"
                       "Chan 0: 1/m average 1000.000000 with std 0.000000 and 8 points\n"
                       "32 bit decimal representing multiplier with 32 fractional bits for "
                       "set-mwd-multiplier: 4294967\n"),
              std::string::npos)
        << out;
    // No points: median 0, averages over nothing, no multiplier.
    EXPECT_NE(out.find("Chan 1 :Median value of 1/m is 0.000000 @ 0 from 0 points\n"
                       "Chan 1: offset average 0.000000 with std 0.000000 and 0 points\n"
                       "Chan 1: 1/m average 0.000000 with std 0.000000 and 0 points\n"
                       "32 bit decimal representing multiplier with 32 fractional bits for "
                       "set-mwd-multiplier: 0\n"),
              std::string::npos)
        << out;
}

} // namespace

namespace {

// Another process cuts the fit module to its first page: collecting and
// clearing the frames, and storing a fit, keep the reason per channel and
// touch nothing (the measurement then fails with it) instead of faulting.
TEST(MwdCollection, AFitModuleCutByAnotherProcessIsAReasonNotAFault) {
    Result r(2);
    ASSERT_TRUE(r.mod);
    auto st = std::make_unique<MwdState>();
    r.at(0, 0, 1) = 1000, r.at(0, 1, 1) = 3000;
    st->mwd_last_row[1] = 1;
    const int fd = ::shm_open(r.name.object().c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    ::close(fd);
    const int chans[] = {0, 1};
    ko::calib::mwd_m_c_calculation(*st, r.mod, chans, false);
    for (int chan : chans)
        EXPECT_NE(st->module_fault[static_cast<std::size_t>(chan)].find("module 'mwd_m_c'"),
                  std::string::npos)
            << st->module_fault[static_cast<std::size_t>(chan)];
    EXPECT_TRUE(st->points[1].empty());
    EXPECT_EQ(st->mwd_last_row[1], 1) << "the frame was not cleared";

    // A fit stored after the cut is refused the same way.
    auto fresh = std::make_unique<MwdState>();
    std::vector<std::uint16_t> ana(300);
    const auto w = decay(20000, 2000, 3000, 300);
    for (std::size_t i = 0; i < ana.size(); ++i) ana[i] = static_cast<std::uint16_t>(w[i]);
    ko::calib::mwd_do_lmdiff(*fresh, ana.data(), 0, 300, 1, 0, r.mod);
    EXPECT_NE(fresh->module_fault[0].find("module 'mwd_m_c'"), std::string::npos);
    EXPECT_EQ(fresh->mwd_last_row[0], 0);
}

} // namespace
