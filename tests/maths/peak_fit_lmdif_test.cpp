// The lmdif1_ gateway: two well-known hard Gaussian-plus-decay problems
// solved from their two published start vectors, and eight peak fits on
// eight threads at once that give the single-thread results bit for bit.

#include "maths/lmdif.h"
#include "peak_fit_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using Params = std::array<double, 8>;

// y = b1 exp(-b2 x) + b3 exp(-(x - b4)^2 / b5^2) + b6 exp(-(x - b7)^2 / b8^2)
double gauss_model(const double *b, double x) {
    return b[0] * std::exp(-b[1] * x) + b[2] * std::exp(-(x - b[3]) * (x - b[3]) / (b[4] * b[4])) +
           b[5] * std::exp(-(x - b[6]) * (x - b[6]) / (b[7] * b[7]));
}

struct GaussCase {
    const char *name;
    Params truth; // certified values of the set
    std::array<Params, 2> starts;
};

// Noise-free data from the certified values at x = 1 .. 250: the solver
// must find those values again from both start vectors.
const GaussCase kCases[] = {
    {"Gauss1",
     {98.778210871, 0.010497276517, 100.48990633, 67.481111276, 23.129773360, 71.994503004,
      178.99805021, 18.389389025},
     {{{97.0, 0.009, 100.0, 65.0, 20.0, 70.0, 178.0, 16.5},
       {94.0, 0.0105, 99.0, 63.0, 25.0, 71.0, 180.0, 20.0}}}},
    {"Gauss3",
     {98.940368970, 0.010945879335, 100.69553078, 111.63619459, 23.300500029, 73.705031418,
      147.76164251, 19.668221230},
     {{{94.9, 0.009, 90.1, 113.0, 20.0, 73.8, 140.0, 20.0},
       {96.0, 0.0096, 80.0, 110.0, 25.0, 74.0, 139.0, 25.0}}}},
};

TEST(PeakFitLmdif, GaussianProblemsConvergeFromBothStartVectors) {
    for (const GaussCase &gc : kCases) {
        std::vector<double> y(250);
        for (int i = 0; i < 250; ++i)
            y[static_cast<std::size_t>(i)] = gauss_model(gc.truth.data(), i + 1);
        for (const Params &start : gc.starts) {
            Params b = start;
            std::vector<double> fvec(250);
            int calls = 0;
            auto f = [&](int m, int n, const double *x, double *fv) {
                ASSERT_EQ(n, 8);
                ++calls;
                for (int i = 0; i < m; ++i)
                    fv[i] = y[static_cast<std::size_t>(i)] - gauss_model(x, i + 1);
            };
            const int info = ko::maths::lmdif1(f, 250, b, fvec, 1e-10);
            EXPECT_GE(info, 1) << gc.name;
            EXPECT_LE(info, 3) << gc.name;
            EXPECT_GT(calls, 8);
            for (std::size_t k = 0; k < 8; ++k)
                EXPECT_NEAR(b[k], gc.truth[k], 1e-6 * std::fabs(gc.truth[k]))
                    << gc.name << " b" << k + 1;
        }
    }
}

TEST(PeakFitLmdif, ImproperInputIsRefusedWithoutCallingTheSolver) {
    std::vector<double> x(3, 1.0), fvec(2);
    bool called = false;
    auto f = [&](int, int, const double *, double *) { called = true; };
    EXPECT_EQ(ko::maths::lmdif1(f, 2, x, fvec, 1e-6), 0); // fewer points than parameters
    EXPECT_EQ(ko::maths::lmdif1(f, 3, x, std::span<double>(fvec), 1e-6), 0); // fvec too short
    EXPECT_FALSE(called);
    EXPECT_GT(ko::maths::machine_precision(), 0.0);
    EXPECT_LT(ko::maths::machine_precision(), 1e-15);
}

// A solve inside a residual function keeps its own callback; the outer
// one resumes afterwards.
TEST(PeakFitLmdif, NestedSolvesKeepTheirOwnFunctions) {
    std::vector<double> outer_x{0.0}, outer_f(3);
    auto outer = [&](int m, int, const double *x, double *fv) {
        std::vector<double> ix{5.0}, ifv(2);
        auto inner = [](int mm, int, const double *xx, double *ff) {
            for (int i = 0; i < mm; ++i) ff[i] = xx[0] - 2.0;
        };
        ko::maths::lmdif1(inner, 2, ix, ifv, 1e-10);
        for (int i = 0; i < m; ++i) fv[i] = x[0] - ix[0] - i; // minimum at 2 + 1
    };
    EXPECT_GE(ko::maths::lmdif1(outer, 3, outer_x, outer_f, 1e-10), 1);
    EXPECT_NEAR(outer_x[0], 3.0, 1e-8);
}

// Eight Fe-55 fits of different spectra on eight threads at once give the
// results of the same fits one after the other, bit for bit.
TEST(PeakFitLmdif, FitsOnEightThreadsMatchSingleThreadResults) {
    constexpr int kFits = 8;
    const PeakFitConstraint c = pf_test::table("Fe55");
    std::vector<std::unique_ptr<pf_test::FitModules>> mods;
    std::vector<std::vector<float>> spectra;
    for (int k = 0; k < kFits; ++k) {
        mods.push_back(std::make_unique<pf_test::FitModules>(2048, 2));
        const double g = 150.0 + 5 * k;
        spectra.push_back(pf_test::spectrum(
            2048, {{5.895 * g, 800.0 + 50 * k, 8.0 + 0.3 * k, 11.0, 0.2},
                   {6.4904 * g, 0.17 * (800.0 + 50 * k), 8.0 + 0.3 * k, 11.0, 0.2}}));
        mods.back()->load(spectra.back());
    }
    auto fit = [&](int k, int column) {
        PeakFitSolverArgs a;
        a.cn = 1;
        a.point = k;
        a.work_module = mods[static_cast<std::size_t>(k)]->work;
        a.result_module = mods[static_cast<std::size_t>(k)]->result;
        a.result_column = column;
        a.constraint = &c;
        return peak_fit_run_solver(a);
    };
    for (int k = 0; k < kFits; ++k) ASSERT_EQ(fit(k, 0), 0);
    std::vector<int> codes(kFits, -2);
    {
        std::vector<std::jthread> threads;
        for (int k = 0; k < kFits; ++k)
            threads.emplace_back([&, k] { codes[static_cast<std::size_t>(k)] = fit(k, 1); });
    }
    for (int k = 0; k < kFits; ++k) {
        EXPECT_EQ(codes[static_cast<std::size_t>(k)], 0);
        const auto single = mods[static_cast<std::size_t>(k)]->column(0);
        const auto threaded = mods[static_cast<std::size_t>(k)]->column(1);
        EXPECT_EQ(std::memcmp(single.data(), threaded.data(), single.size() * 4), 0) << "fit " << k;
        EXPECT_NEAR(single[pf_test::POSN], 5.895 * (150.0 + 5 * k), 1e-2);
    }
}

} // namespace
