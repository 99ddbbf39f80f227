// The dead-time model fits on rate scans generated from the model itself
// with known dead times, window share, I0 scale and rate growth.

#include "calib/deadtime/calib_dtc_fit.h"

#include "ko_test/fake_session.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ko::calib;

namespace {

constexpr int CN = 3;

struct Truth {
    double Ta = 500e-9, Tw = 800e-9; // s
    double phi = 0.7, S = 2.5;
    double aa = 0, aw = 0; // s per count per second
};

// N points of I0 from 2000 to 200000 per second (input rates up to 5e5 per
// second), identical for every fit and channel; channel c has dead times
// scaled by 1 + c/4.
DtcData scan(const Truth &t, int fits, int chans, int N) {
    DtcData d(fits, chans, N);
    for (int f = 0; f < fits; ++f)
        for (int c = 0; c < chans; ++c)
            for (int j = 0; j < N; ++j) {
                const double k = 1 + c / 4.0;
                const double i0 = 2000 + (200000.0 - 2000) * j / (N - 1);
                const double r = t.S * i0;
                d.at(f, c, kMeasI0, j) = i0;
                d.at(f, c, kMeasAll, j) = r * std::exp(-r * (k * t.Ta + t.aa * r));
                d.at(f, c, kMeasWin, j) = t.phi * r * std::exp(-2 * r * (k * t.Tw + t.aw * r));
            }
    return d;
}

void expect_within(double got, double want, double rel, const char *what) {
    EXPECT_NEAR(got, want, std::abs(want) * rel) << what;
}

} // namespace

TEST(DtcInversion, EdgeCasesAndRoundTrip) {
    const double T = 1e-6;
    // Above the top of the curve (e^-1/T) the input rate saturates at 1/T.
    EXPECT_EQ(kelvane_correct_tp_lin(0.4 / T, T, 0), 1 / T);
    EXPECT_EQ(kelvane_correct_tp_lin(0, T, 0), 0);
    EXPECT_EQ(kelvane_correct_tp_lin(-5, T, 0), 0);
    // Rising branch: r exp(-r T) inverted back to r.
    for (double r : {1e3, 1e5, 5e5, 9e5})
        expect_within(kelvane_correct_tp_lin(r * std::exp(-r * T), T, 0), r, 1e-12, "a = 0");
    for (double r : {1e3, 1e5, 5e5}) { // below the top of the curve at 7.65e5
        const double a = 2e-13;
        expect_within(kelvane_correct_tp_lin(r * std::exp(-r * (T + a * r)), T, a), r, 1e-12,
                      "a > 0");
    }
    // a > 0: saturation at the top of the curve, r_max = (sqrt(T^2 + 8a) - T) / 4a.
    {
        const double a = 2e-13, rmax = (std::sqrt(T * T + 8 * a) - T) / (4 * a);
        EXPECT_EQ(kelvane_correct_tp_lin(1e9, T, a), rmax);
    }
    // a < 0 with T^2 + 8a <= 0: no saturation, the search goes up to 2 x the
    // measured rate (above e^-1/T) or 1.8/T.
    const double a = -T * T / 4;
    const double big = 0.4 / T; // above e^-1/T, still below the curve at 2 x 0.4/T
    const double r_big = kelvane_correct_tp_lin(big, T, a);
    EXPECT_LE(r_big, 2 * big);
    expect_within(r_big * std::exp(-r_big * (T + a * r_big)), big, 1e-9, "a < 0, high rate");
    const double small = 1e4;
    const double r_small = kelvane_correct_tp_lin(small, T, a);
    expect_within(r_small * std::exp(-r_small * (T + a * r_small)), small, 1e-9, "a < 0");
}

TEST(DtcFits, I0PathRecoversDeadTimesShareAndScale) {
    ko_test::clear_session_output(CN);
    const Truth t;
    DtcData d = scan(t, 2, 2, 25);
    DtcFitSettings st;
    ASSERT_EQ(kelvane23_dtc_seed_fits(CN, d, st), 0);
    ASSERT_EQ(kelvane23_dtc_run_solver(CN, d), 0);
    kelvane23_dtc_residuals(d, st);
    for (int f = 0; f < 2; ++f)
        for (int c = 0; c < 2; ++c) {
            const double k = 1 + c / 4.0;
            expect_within(d.param(f, c, kTpAll), 1e9 * k * t.Ta, 0.005, "TpAll");
            expect_within(d.param(f, c, kTpWin), 1e9 * k * t.Tw, 0.005, "TpWin");
            expect_within(d.param(f, c, kScaleAll), t.S, 0.005, "ScaleAll");
            expect_within(d.param(f, c, kFracInWin), t.phi, 0.005, "FracInWin");
            for (int j = 0; j < d.num_pts; ++j) {
                // Exact model data: the corrected window rate is the expected one.
                expect_within(d.at(f, c, kCalcWin, j), d.at(f, c, kExpWin, j), 1e-4, "Calc-Win");
                expect_within(d.at(f, c, kFitAll, j), d.at(f, c, kMeasAll, j), 1e-4, "Fit-All");
            }
            for (int kind = 0; kind < 3; ++kind) EXPECT_LT(d.figure(f, c, kind), 1e-4);
        }
    const std::string out = ko_test::session_output(CN);
    EXPECT_NE(out.find("# Chan 1: Seeding IO to ICR scaling="), std::string::npos);
    EXPECT_NE(out.find("# Pass 0, Solver returns "), std::string::npos);
    EXPECT_NE(out.find("# Note machine precission = "), std::string::npos);
    EXPECT_NE(out.find("# Fitting window event, Solver returns "), std::string::npos);
    EXPECT_NE(out.find("# Chan 0 : fit_type=1, TPall="), std::string::npos);
}

TEST(DtcFits, RateDependentPathRecoversTheGrowth) {
    ko_test::clear_session_output(CN);
    Truth t;
    t.aa = 3e-13; // 300 ns per million counts per second
    t.aw = 5e-13;
    DtcData d = scan(t, 1, 1, 30);
    DtcFitSettings st;
    kelvane23_dtc_seed_fits(CN, d, st);
    ASSERT_EQ(kelvane23_dtc_run_solver_tp_lin(CN, d), 0);
    expect_within(d.param(0, 0, kTpAll), 1e9 * t.Ta, 0.005, "TpAll");
    expect_within(d.param(0, 0, kScaleAll), t.S, 0.005, "ScaleAll");
    expect_within(d.param(0, 0, kAdjAll), 1e15 * t.aa, 0.005, "AdjAll");
    expect_within(d.param(0, 0, kTpWin), 1e9 * t.Tw, 0.005, "TpWin");
    expect_within(d.param(0, 0, kFracInWin), t.phi, 0.005, "FracInWin");
    expect_within(d.param(0, 0, kAdjWin), 1e15 * t.aw, 0.005, "AdjWin");
    EXPECT_NE(ko_test::session_output(CN).find("# calls=1, TPall="), std::string::npos);
    EXPECT_NE(ko_test::session_output(CN).find("# Chan 0: All="), std::string::npos);
}

TEST(DtcFits, JointFitWithoutI0RecoversDeadTimesAndInputRates) {
    ko_test::clear_session_output(CN);
    const Truth t;
    DtcData d = scan(t, 1, 2, 20);
    ASSERT_EQ(kelvane23_dtc_seed_fits_no_i0(CN, d), 0);
    ASSERT_EQ(kelvane23_dtc_run_solver_no_i0(CN, d), 0);
    for (int c = 0; c < 2; ++c) {
        const double k = 1 + c / 4.0;
        expect_within(d.param(0, c, kTpAll), 1e9 * k * t.Ta, 0.005, "TpAll");
        expect_within(d.param(0, c, kTpWin), 1e9 * k * t.Tw, 0.005, "TpWin");
        expect_within(d.param(0, c, kFracInWin), t.phi, 0.005, "FracInWin");
        for (int j = 0; j < d.num_pts; ++j)
            expect_within(d.at(0, c, kEstIcr, j), t.S * d.at(0, c, kMeasI0, j), 0.005, "Est-ICR");
    }
    const std::string out = ko_test::session_output(CN);
    EXPECT_NE(out.find("# No I0 Seeding chan 0 fit 0 point 3 inp rate="), std::string::npos);
    EXPECT_NE(out.find("# Chan 1: Seeding Tp="), std::string::npos);
}

TEST(DtcFits, PileupSeedingAndSolversGiveFiniteParameters) {
    const Truth t;
    for (bool adjusted : {false, true}) {
        ko_test::clear_session_output(CN);
        DtcData d = scan(t, 1, 1, 15);
        // The weighted pile-up sum, an estimate of the input rate 10 % low.
        for (int j = 0; j < d.num_pts; ++j)
            d.at(0, 0, kEstIcr, j) = d.at(0, 0, kMeasI0, j) = 0.9 * t.S * d.at(0, 0, kMeasI0, j);
        ASSERT_EQ(kelvane23_dtc_seed_fits_sum_pileup(CN, d), 0);
        if (adjusted)
            kelvane23_dtc_run_solver(CN, d);
        else
            kelvane23_dtc_run_solver_sum_pileup(CN, d);
        for (int p = 0; p < kDtcParams; ++p) EXPECT_TRUE(std::isfinite(d.param(0, 0, p))) << p;
        EXPECT_GT(d.param(0, 0, kTpAll), 0);
        EXPECT_NE(ko_test::session_output(CN).find("# Chan 0: Seeding Tp_all="), std::string::npos);
        if (adjusted) expect_within(d.param(0, 0, kScaleAll), 1 / 0.9, 0.005, "ScaleAll");
    }
}

TEST(DtcFits, QualityFiguresCountOnlyPointsAboveTheRateLimit) {
    // Every fitted rate below 20000 per second: nothing counted, E = 0.
    DtcData d(1, 1, 3);
    for (int j = 0; j < 3; ++j) {
        d.at(0, 0, kMeasAll, j) = d.at(0, 0, kMeasWin, j) = 15000;
        d.at(0, 0, kFitAll, j) = d.at(0, 0, kFitWin, j) = 10000; // ratio 1.5
        d.at(0, 0, kExpWin, j) = d.at(0, 0, kCalcWin, j) = 10000;
    }
    kelvane23_dtc_residuals(d, DtcFitSettings{});
    EXPECT_EQ(d.ratio(0, 0, 0, 1), 1.5);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(d.figure(0, 0, k), 0);
    // One point above: E = |ratio - 1| of that point.
    d.at(0, 0, kFitAll, 2) = 30000;
    d.at(0, 0, kMeasAll, 2) = 33000;
    kelvane23_dtc_residuals(d, DtcFitSettings{});
    EXPECT_NEAR(d.figure(0, 0, 0), 0.1, 1e-12);
}

TEST(DtcFits, NegativeParametersArePenalisedNotClamped) {
    DtcData d(1, 1, 2);
    for (int j = 0; j < 2; ++j) {
        d.at(0, 0, kMeasI0, j) = 1000;
        d.at(0, 0, kMeasAll, j) = 500;
        d.at(0, 0, kEstIcr, j) = 1000;
        d.at(0, 0, kMeasWin, j) = 300;
    }
    DtcSolve s{&d, 0, 0, 0, -1};
    double f[2];
    // T_a = 0, S = -2: r = -2000 and the residual 500 + 2000 grows by 1 + 4.
    const double all[2] = {0, -2};
    kelvane23_dtc_residuals_all(s, 2, 2, all, f);
    EXPECT_DOUBLE_EQ(f[0], 5 * 2500);
    // T_w = 0, phi = -0.5: 300 + 500, times 1.25.
    const double win[2] = {0, -0.5};
    kelvane23_dtc_residuals_win(s, 2, 2, win, f);
    EXPECT_DOUBLE_EQ(f[1], 1.25 * 800);
    // Positive parameters: no penalty.
    const double pos[2] = {0, 0.5};
    kelvane23_dtc_residuals_all(s, 2, 2, pos, f);
    EXPECT_DOUBLE_EQ(f[0], 0);
    EXPECT_EQ(s.num_calls, 3);
}
