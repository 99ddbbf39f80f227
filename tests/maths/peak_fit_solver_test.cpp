// The fit of one spectrum against synthetic spectra of known peaks: the
// outputs, the pass curves kept in the work module, low counts, the result
// module's limits, single passes and the debug output.

#include "peak_fit_fixture.h"

#include "ko_test/fake_session.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace pf_test;
using ko_test::take_session_output;

namespace {

// Runs the whole fit through peak_fit_run_solver and reads back what it leaves behind. A spectrum
// of known peaks is written to row 0 of each plane of the work module, args() ties the modules and
// the constraint to a call, and the outputs then come from a column of the result module and the
// curves from the planes. Return codes and session text are checked as well; tests empty the text
// of kCn before a call whose output they compare.
constexpr int kCn = 4;
// Leaves room for the highest peak used, platinum at 12.942 * 200, about channel 2588.
constexpr int kChannels = 4096;

// Stores the address of the constraint, so c must be a named object that outlives the solver call.
// Fields not set here keep their defaults, which search the whole spectrum and run the normal
// series of passes.
PeakFitSolverArgs args(const FitModules &m, const PeakFitConstraint &c, int column = 0) {
    PeakFitSolverArgs a;
    a.cn = kCn;
    a.work_module = m.work;
    a.result_module = m.result;
    a.result_column = column;
    a.constraint = &c;
    return a;
}

// The tolerance scales with the expected value, so an expected 0 would allow no difference at all;
// such outputs are compared with EXPECT_EQ instead.
void expect_rel(double got, double want, double rel, const char *what) {
    EXPECT_NEAR(got, want, std::fabs(want) * rel) << what;
}

// The Fe-55 pair at 200 channels per keV.
const PeakFitPeak kKa{1179.0, 1000.0, 10.0, 1.0, 0.0};
// Follows the Fe-55 table: 6.4904 * 200 = 1298.08 and 0.17 * 1000 = 170, so the linked shape can
// match the data exactly.
const PeakFitPeak kKb{1298.08, 170.0, 10.0, 1.0, 0.0};

TEST(PeakFitSolver, GaussianFe55PairIsFoundWithItsCurves) {
    // Three columns with the fit in the middle one, so a write to a wrong column shows on either
    // side.
    FitModules m(kChannels, 3);
    const auto data = spectrum(kChannels, {kKa, kKb});
    m.load(data);
    const PeakFitConstraint c = table("Fe55", true);
    take_session_output(kCn);
    auto a = args(m, c, 1);
    a.print = true;
    EXPECT_EQ(peak_fit_run_solver(a), 0);
    const auto out = m.column(1);
    expect_rel(out[POSN], 1179.0, 1e-4, "posn");
    expect_rel(out[HEIGHT], 1000.0, 1e-4, "height");
    expect_rel(out[SIGMA], 10.0, 1e-4, "sigma");
    expect_rel(out[ENG_CAL], 200.0, 1e-4, "eng_cal");
    // Without a Lorentzian part the outputs carry the neutral values, width 1 and fraction 0.
    EXPECT_EQ(out[LOR_WID], 1.0f);
    EXPECT_EQ(out[LOR_FRAC], 0.0f);
    expect_rel(out[FWHM], 23.5482004503, 1e-4, "fwhm");
    expect_rel(out[FWHM_KEV], 23.5482004503 / 200, 1e-4, "fwhm_kev");
    double total = 0, most = 0, peaks = 0;
    for (int k = 0; k < kChannels; ++k) {
        total += data[static_cast<std::size_t>(k)];
        if (k >= 200) most += data[static_cast<std::size_t>(k)];
        // The limits are 0.85 * 1179 = 1002.15 and 1.15 * 1298.08 = 1492.79, both cut to whole
        // channels.
        if (k >= 1002 && k <= 1492) peaks += data[static_cast<std::size_t>(k)];
    }
    expect_rel(out[MCA_TOTAL], total, 1e-6, "mca_total");
    expect_rel(out[MCA_MOST], most, 1e-6, "mca_most_total");
    expect_rel(out[PEAKS_TOTAL], peaks, 1e-6, "peaks_total");
    // The valley between the peaks against the Kalpha height.
    float low = 1e9f;
    // The lowest channel from peak to peak, both ends included; the next line divides it by the
    // count at the Kalpha channel.
    for (int k = 1179; k <= 1298; ++k) low = std::min(low, data[static_cast<std::size_t>(k)]);
    expect_rel(out[VALLEY], low / data[1179], 1e-6, "valley");
    // The tail sum is truncated after each addition, so channels below one count leave it at 0
    // however many there are.
    EXPECT_EQ(out[TAIL], 0.0f); // every channel of the tail holds less than one count
    // Codes 1 to 4 mean that the least-squares solver stopped on one of its convergence tests.
    EXPECT_GE(out[INFO], 1.0f);
    EXPECT_LE(out[INFO], 4.0f);
    EXPECT_GE(out[BEST_PASS], 0.0f);
    EXPECT_LE(out[BEST_PASS], 11.0f);
    EXPECT_LT(out[RESIDUAL], 1e-3f);
    // Relies on a new module being filled with zeros.
    EXPECT_EQ(m.column(0), std::vector<float>(16, 0.0f)); // other columns untouched
    EXPECT_EQ(m.column(2), std::vector<float>(16, 0.0f));
    const std::string line = take_session_output(kCn);
    EXPECT_EQ(line.rfind("# Point 0 : Fitted posn=1179, Hgt=1000, FWHM (kev)=0.117741, sigma=10, "
                         "lor_wid=1, lor_frac=0\n",
                         0),
              0u)
        << line;

    // Every pass left its seed, fit and residual curves; plane 0 ends
    // with the final fit.
    for (int p = 0; p <= 11; ++p) {
        const auto seed = m.row(p, 1), fit = m.row(p, 2), res = m.row(p, 3);
        // An unwritten plane would hold zeros, so this shows that the pass stored its seed.
        EXPECT_GT(*std::max_element(seed.begin(), seed.end()), 100.0f) << p;
        // The stored residual is data minus fit, so the two rows add up to the spectrum again.
        EXPECT_NEAR(fit[1179] + res[1179], data[1179], 1e-3) << p;
    }
    const auto final_fit = m.row(0, 2);
    // Steps of 7 channels sample both peaks and the valley between them.
    for (int k = 1100; k < 1350; k += 7)
        EXPECT_NEAR(final_fit[static_cast<std::size_t>(k)], data[static_cast<std::size_t>(k)], 0.05)
            << k;
    EXPECT_EQ(m.row(12, 1), std::vector<float>(kChannels, 0.0f)); // no pass 12
}

// One synthetic spectrum with the element table that should recover it. The outputs describe peak
// 0, so it must be the peak the table lists first.
struct TruthCase {
    const char *what;
    const char *element;
    bool no_lor;
    std::vector<PeakFitPeak> peaks;
    double rel; // tolerance of posn, height and sigma of peak 0
};

// Recovers known peaks with three tables: a shared Lorentzian, four peaks tied to one gain, and
// two peaks with their own positions and widths.
TEST(PeakFitSolver, TablesFitTheirSyntheticSpectra) {
    // Channels per keV for the Fe-55 and platinum rows; the neutron-gamma row gives its positions
    // directly in channels.
    const double g = 200.0;
    const TruthCase cases[] = {
        {"Fe-55 with Lorentzian",
         "Fe55",
         false,
         {{5.895 * g, 1000.0, 10.0, 12.0, 0.3}, {6.4904 * g, 170.0, 10.0, 12.0, 0.3}},
         1e-3},
        {"platinum",
         "Pt",
         true,
         {{9.434322522522521 * g, 1000.0, 10.0, 1.0, 0.0},
          {11.0707 * g, 50.0, 10.0, 1.0, 0.0},
          {11.2505 * g, 230.0, 10.0, 1.0, 0.0},
          {12.942 * g, 50.0, 10.0, 1.0, 0.0}},
         1e-3},
        {"neutron-gamma",
         "ng",
         false,
         {{2000.0, 1000.0, 30.0, 1.0, 0.0}, {1000.0, 150.0, 40.0, 1.0, 0.0}},
         1e-3},
    };
    for (const TruthCase &tc : cases) {
        FitModules m(kChannels, 1);
        std::vector<float> data(kChannels);
        // Filled by hand because spectrum() takes an initializer list and the peaks of a row are a
        // vector.
        for (int e = 0; e < kChannels; ++e)
            data[static_cast<std::size_t>(e)] = static_cast<float>(
                peak_fit_calc_point(e, static_cast<int>(tc.peaks.size()), tc.peaks.data()));
        m.load(data);
        const PeakFitConstraint c = table(tc.element, tc.no_lor);
        take_session_output(kCn);
        // The session text is added to the failure message, as it may hold the solver's own error
        // line.
        EXPECT_EQ(peak_fit_run_solver(args(m, c)), 0) << tc.what << take_session_output(kCn);
        const auto out = m.column(0);
        expect_rel(out[POSN], tc.peaks[0].posn, tc.rel, tc.what);
        expect_rel(out[HEIGHT], tc.peaks[0].height, tc.rel, tc.what);
        expect_rel(out[SIGMA], tc.peaks[0].sigma, tc.rel, tc.what);
        // Gives 200 for the two element tables and 2000 for neutron-gamma, whose first relative
        // position is 1.
        expect_rel(out[ENG_CAL], tc.peaks[0].posn / c.peak[0].rel_posn, tc.rel, tc.what);
        // Both conditions are needed: the neutron-gamma table switches the Lorentzian off by its
        // own flags although no_lor is false in its row. This leaves the Fe-55 row.
        if (!tc.no_lor && !(c.fit_flags & PEAK_FIT_NO_LOR)) {
            expect_rel(out[LOR_WID], tc.peaks[0].lor_width, 1e-2, tc.what);
            expect_rel(out[LOR_FRAC], tc.peaks[0].lor_frac, 1e-2, tc.what);
        }
        if (c.fit_flags & PEAK_FIT_NEUTRON_GAMMA) {
            // This table may use passes up to 14, where the Fe-55 fit above ends at 11.
            EXPECT_LE(out[BEST_PASS], 14.0f);
            // Per-peak layout: positions, heights, FWHM of both peaks.
            FitModules pp(kChannels, 1, 6);
            pp.load(data);
            auto a = args(pp, c);
            // Needs 3 rows per peak, which is why pp has 6. Grouping is by quantity, so rows 0 and
            // 1 are the positions of peaks 0 and 1.
            a.save_flags = PEAK_FIT_PER_PEAK;
            EXPECT_EQ(peak_fit_run_solver(a), 0);
            const auto rows = pp.column(0);
            expect_rel(rows[0], 2000.0, 1e-3, "ng posn 0");
            expect_rel(rows[1], 1000.0, 1e-3, "ng posn 1");
            expect_rel(rows[2], 1000.0, 1e-3, "ng height 0");
            expect_rel(rows[3], 150.0, 1e-3, "ng height 1");
            // This layout stores the full width, not sigma: 30 * 2.35482 is about 70.6.
            expect_rel(rows[4], 30.0 * 2.3548200450309493, 1e-3, "ng fwhm 0");
            expect_rel(rows[5], 40.0 * 2.3548200450309493, 1e-3, "ng fwhm 1");
        }
    }
}

TEST(PeakFitSolver, PoissonNoiseFromAFixedSeed) {
    // 1e5 counts in the main peak: height = 1e5 / (sigma sqrt(2 pi)).
    const double h = 1e5 / (10.0 * std::sqrt(2 * M_PI));
    // For sigma 10 this makes a height of about 3989 counts per channel.
    const PeakFitPeak ka{1179.0, h, 10.0, 1.0, 0.0}, kb{1298.08, 0.17 * h, 10.0, 1.0, 0.0};
    const auto clean = spectrum(kChannels, {ka, kb});
    // Over seeds the fitted position scatters by about 0.04 channel; the
    // fixed seed keeps the test repeatable.
    std::mt19937 rng(1);
    std::vector<float> noisy(kChannels);
    for (int e = 0; e < kChannels; ++e) {
        const double mean = clean[static_cast<std::size_t>(e)];
        noisy[static_cast<std::size_t>(e)] =
            static_cast<float>(std::poisson_distribution<int>(mean)(rng));
    }
    FitModules m(kChannels, 1);
    m.load(noisy);
    const PeakFitConstraint c = table("Fe55", true);
    EXPECT_EQ(peak_fit_run_solver(args(m, c)), 0);
    const auto out = m.column(0);
    EXPECT_NEAR(out[POSN], 1179.0, 0.05);
    // With 1e5 counts the statistical error of sigma is about 10 / sqrt(2e5) = 0.022, well inside
    // the 1 % allowed.
    expect_rel(out[SIGMA], 10.0, 0.01, "sigma");
    expect_rel(out[HEIGHT], h, 0.02, "height");
    take_session_output(kCn);
}

// One weak spectrum and how the solver should treat it. The result code and fitted are separate,
// because code 8 is returned both when the low fit runs and when skip_if_low stops it.
struct LowCase {
    const char *what;
    double height;
    bool no_lor;
    bool skip;
    // A sum of flags: 1 when the peak is too low to try, 8 for low counts, and 16, seen here in
    // the empty row, which also has the edge warning: 1 + 16 = 17.
    int result;
    bool fitted;
    std::string line;
};

// The least height depends on the shape: 7 counts with a Lorentzian, 4 without. That is why 5
// counts are refused in the first row and fitted in the second.
TEST(PeakFitSolver, LowCountsAreNotFittedOrFlagged) {
    const LowCase cases[] = {
        {"5 counts", 5.0, false, false, 1, false, "# Found peak < 7 height, so not trying fit\n"},
        {"5 counts no-lor", 5.0, true, false, 8, true, ""},
        {"3 counts no-lor", 3.0, true, false, 1, false,
         "# Found peak < 4 height, so not trying fit\n"},
        {"empty", 0.0, false, false, 17, false,
         "# Warning: Point 0: First peak at 1022 seems close to x1=0, or last peak at 1126 close "
         "to "
         "x2=1023\n# Found peak < 7 height, so not trying fit\n"},
        {"20 counts", 20.0, false, false, 8, true, ""},
        {"20 counts skipped", 20.0, false, true, 8, false, ""},
    };
    for (const LowCase &lc : cases) {
        FitModules m(1024, 1);
        // The second peak follows the Fe-55 ratios, near channel 440, so the table fits the shape
        // and the low height is what is tested.
        m.load(spectrum(1024, {{400.0, lc.height, 6.0, 1.0, 0.0},
                               {400.0 * 6.4904 / 5.895, 0.17 * lc.height, 6.0, 1.0, 0.0}}));
        const PeakFitConstraint c = table("Fe55", lc.no_lor);
        take_session_output(kCn);
        auto a = args(m, c);
        a.skip_if_low = lc.skip;
        EXPECT_EQ(peak_fit_run_solver(a), lc.result) << lc.what;
        // Compares the full text, so a row with an empty line also checks that nothing was
        // printed.
        EXPECT_EQ(take_session_output(kCn), lc.line) << lc.what;
        const auto out = m.column(0);
        if (lc.fitted) {
            EXPECT_GE(out[INFO], 1.0f) << lc.what;
            EXPECT_GE(out[RESIDUAL], 0.0f) << lc.what;
            // Plane 11 belongs to the last pass of this table, so a curve there means the series
            // ran to its end.
            EXPECT_NE(m.row(11, 2), std::vector<float>(1024, 0.0f)) << lc.what;
            if (lc.height > 0) {
                EXPECT_NEAR(out[POSN], 400.0, 0.5) << lc.what;
            }
        } else {
            EXPECT_EQ(out[BEST_PASS], 0.0f) << lc.what;
            EXPECT_EQ(out[INFO], 0.0f) << lc.what;
            // A real residual is 0 or more, so -1 marks a spectrum without a fit; best pass and
            // info stay 0.
            EXPECT_EQ(out[RESIDUAL], -1.0f) << lc.what;
            EXPECT_EQ(m.row(1, 2), std::vector<float>(1024, 0.0f)) << lc.what; // no pass ran
            // The outputs come from pass 0's starting vector; its
            // Lorentzian part is set, with fraction 0.
            EXPECT_EQ(out[LOR_FRAC], 0.0f) << lc.what;
            // The width has to be a usable number even though no solver step ran.
            EXPECT_TRUE(std::isfinite(out[LOR_WID])) << lc.what;
        }
    }
}

TEST(PeakFitSolver, ResultModuleLimitsSinglePassAndSums) {
    const PeakFitConstraint c = table("Fe55", true);
    const auto data = spectrum(kChannels, {kKa, kKb});
    {
        // Ten rows are fewer than the standard outputs need, so the solver runs out of space while
        // saving.
        FitModules m(kChannels, 1, 10);
        m.load(data);
        ko::maths::PeakFitResult r;
        ASSERT_EQ(r.attach(m.result), "");
        // Fills the column with a value the outputs do not take, so a row still at -7 was not
        // written.
        for (int row = 0; row < 10; ++row) ASSERT_EQ(r.write(0, row, -7.0f), "");
        take_session_output(kCn);
        // Running out of rows is reported but is not a failure: the code stays 0 and the rows that
        // exist are filled.
        EXPECT_EQ(peak_fit_run_solver(args(m, c)), 0);
        EXPECT_EQ(take_session_output(kCn), "! Out of space in result mod\n");
        const auto out = m.column(0);
        expect_rel(out[POSN], 1179.0, 1e-4, "posn");
        for (int row = 0; row < 10; ++row)
            EXPECT_NE(out[static_cast<std::size_t>(row)], -7.0f) << row;
    }
    {
        // A single pass: only its curves, no refinement, its outputs.
        FitModules m(kChannels, 1);
        m.load(data);
        auto a = args(m, c);
        a.single_pass = 3;
        EXPECT_EQ(peak_fit_run_solver(a), 0);
        const auto out = m.column(0);
        EXPECT_EQ(out[BEST_PASS], 3.0f);
        expect_rel(out[POSN], 1179.0, 1e-3, "single pass posn");
        // Plane 0 would hold the final fit after a full run, so zeros here show that no refinement
        // followed.
        EXPECT_EQ(m.row(0, 1), std::vector<float>(kChannels, 0.0f));
        EXPECT_EQ(m.row(4, 1), std::vector<float>(kChannels, 0.0f));
        EXPECT_NE(m.row(3, 1), std::vector<float>(kChannels, 0.0f));
        // Passes from 9 on copy the result of an earlier pass when they are seeded, which a single
        // pass does not have; 8 is the highest accepted.
        a.single_pass = 9;
        take_session_output(kCn);
        EXPECT_EQ(peak_fit_run_solver(a), -1);
        EXPECT_EQ(take_session_output(kCn), "! ERROR: Single pass must be -1 or 0..8, not 9\n");
    }
    {
        // Three spectra summed: heights and totals are per spectrum.
        FitModules one(kChannels, 1), three(kChannels, 1);
        one.load(data);
        std::vector<float> tripled(data);
        // Scales the data exactly as three equal spectra added together would.
        for (float &v : tripled) v *= 3;
        three.load(tripled);
        EXPECT_EQ(peak_fit_run_solver(args(one, c)), 0);
        auto a = args(three, c);
        a.num_sum = 3;
        EXPECT_EQ(peak_fit_run_solver(a), 0);
        const auto o1 = one.column(0), o3 = three.column(0);
        // Heights and totals must come back divided by 3, while position and sigma do not depend
        // on the number of spectra and must agree as they are.
        for (int k : {HEIGHT, PEAKS_TOTAL, MCA_TOTAL, MCA_MOST, POSN, SIGMA})
            expect_rel(o3[static_cast<std::size_t>(k)], o1[static_cast<std::size_t>(k)], 1e-4,
                       peak_fit_func_names[k]);
    }
    {
        // Search limits beyond the spectrum and a column outside the module.
        FitModules m(kChannels, 1);
        m.load(data);
        auto a = args(m, c);
        a.x1 = 10;
        // One past the last channel, 4095, so the smallest excess is already refused.
        a.x2 = kChannels;
        take_session_output(kCn);
        EXPECT_EQ(peak_fit_run_solver(a), -1);
        // Valid again, so that the second call gets as far as the column check.
        a.x2 = 2000;
        a.result_column = 1;
        EXPECT_EQ(peak_fit_run_solver(a), -1);
        // Both refusals are read together, which also fixes their order.
        EXPECT_EQ(take_session_output(kCn),
                  "! ERROR: Search limits 10..4096 lie outside 0..4095\n"
                  "! ERROR: Result column 1 is outside 0..0 of the result module\n");
        // Limits given swapped are put in order.
        a.result_column = 0;
        a.x1 = 2000;
        a.x2 = 900;
        EXPECT_EQ(peak_fit_run_solver(a), 0);
        expect_rel(m.column(0)[POSN], 1179.0, 1e-4, "swapped limits");
    }
}

TEST(PeakFitSolver, DebugLevelsGiveLinesModuleAndFiles) {
    // The debug output writes files into the current directory, so the test moves into a temporary
    // one for the run.
    ko_test::TempDir dir;
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    FitModules m(512, 1);
    m.load(spectrum(
        512, {{200.0, 500.0, 3.0, 1.0, 0.0}, {200.0 * 6.4904 / 5.895, 85.0, 3.0, 1.0, 0.0}}));
    const PeakFitConstraint c = table("Fe55", true);
    auto a = args(m, c, 7 - 7);
    // One pass keeps the number of evaluations small, as each of them writes its own file.
    a.single_pass = 0;
    a.debug = 3;
    take_session_output(kCn);
    EXPECT_EQ(peak_fit_run_solver(a), 0);
    const std::string out = take_session_output(kCn);
    // Goes back before the checks, because a failing ASSERT leaves the test at once and would keep
    // the whole process in a directory about to be removed.
    std::filesystem::current_path(cwd);
    // Each piece of text is looked for anywhere in the output, so their order is not checked.
    for (const char *line :
         {"# Starting peak_fit_run solver x=-1..-1\n", "# .... Determined n=4\n",
          "# Calling peak_fit_initialise\n",
          "# determined region start=", "# Trying peak 0 rel_hgt=1, height 500\n",
          "Posn=", ".. Sum sqr error = ", "# Pass 0, Solver returns ",
          "# Note machine precission = ", "# Saving trail fit 0 to peak_fit module\n",
          "# Saving fit to peak_fit module ROW 0\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    // The debug module of the window and one file per evaluation.
    const auto start = out.find("size = ");
    // Must hold before the number is parsed: start + 7 skips the 7 characters of "size = ".
    ASSERT_NE(start, std::string::npos);
    const int size = std::stoi(out.substr(start + 7));
    // The window size is part of the module name, so it has to be taken from the output first.
    ko_test::ModuleName dbg("peakfit_debug" + std::to_string(size));
    EXPECT_TRUE(dbg.exists());
    EXPECT_EQ(dbg.size(), static_cast<std::size_t>(360 + 8 * size * 1000));
    EXPECT_TRUE(std::filesystem::exists(dir / "peak_attempt000_00_000.txt"));
    const std::string first = ko_test::read_file(dir / "peak_attempt000_00_001.txt");
    // One line per channel of the window in each evaluation file.
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), size);
}

} // namespace
