// Constraints, the peak model, the search and the seeding of peak fits, on
// small hand-made spectra.

#include "peak_fit_fixture.h"

#include "ko_test/fake_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace pf_test;
using ko_test::take_session_output;

namespace {

// Checks the steps a peak fit is made of, each called on its own without running the solver.
// Keywords become a constraint; the constraint turns a parameter vector into peaks; the peaks give
// a curve, its width, residuals and totals; the search and the seeding supply the window and the
// first parameter vector. Many expected values are worked out again in the test from the formula.
// Session output under kCn is shared between the tests, so those that compare it empty it first.
constexpr int kCn = 3;

// ---- Constraints

struct ConstraintCase {
    const char *what;
    Keywords keywords;
    int num_peaks; // 0: refused
    // Compared as one whole value, so an extra flag fails the row just as a missing one does.
    int fit_flags;
    // Expected rel_posn by peak index, with hgt as its partner; both stay empty in refused rows,
    // which leave the loop before they are read.
    std::vector<double> posn;
    std::vector<double> hgt;
    std::string output;
};

// Builds the keywords of each row and compares the printed text, then the table. An element name
// wins over an element keyword. User peaks given alone get height 1 each; given with an element
// they are appended, so peak 3 after the two Cu peaks lands at index 2 with height 0.3.
TEST(PeakFitConstraint, KeywordsBuildTablesOrTheirErrors) {
    const ConstraintCase cases[] = {
        {"nothing: Fe-55", Keywords{}, 2, 2, {5.895, 6.4904}, {1.0, 0.17}, ""},
        {"Mn", Keywords{}.element("Mn"), 2, 2, {5.895, 6.4904}, {1.0, 0.17}, ""},
        {"Fe55", Keywords{}.element("Fe55"), 2, 2, {5.895, 6.4904}, {1.0, 0.17}, ""},
        {"mn",
         Keywords{}.element("mn"),
         0,
         0,
         {},
         {},
         "! ERROR: Cannot identify element name 'mn'\n"},
        {"element wins",
         Keywords{}.element("Cu").element_keyword(1),
         2,
         2,
         {8.041157894736841, 8.904},
         {1.0, 0.15},
         ""},
        {"fe and cu",
         Keywords{}.element_keyword(1).element_keyword(5),
         0,
         0,
         {},
         {},
         "! Please specify at most 1 element qualifier or use the element 'Xx' qualifier\n"},
        {"gap",
         Keywords{}.peak(0, 5.9).peak(2, 6.5),
         0,
         0,
         {},
         {},
         "! ERROR: Please supply peaks 0..1 without gaps, gap at 2\n"},
        {"user peaks ignore no-lor",
         Keywords{}.peak(0, 5.9).peak(1, 6.5).no_lor().by_top_sum(),
         2,
         2,
         {5.9, 6.5},
         {1.0, 1.0},
         ""},
        {"cu plus peak3",
         Keywords{}.element_keyword(5).peak(3, 9.0),
         3,
         2,
         {8.041157894736841, 8.904, 9.0},
         {1.0, 0.15, 0.3},
         "# Added user peak to element specific peak, num_peaks = 3, posn[0]=8.04116 "
         "[posn][num_peaks-1]=9\n"},
        {"ng", Keywords{}.element("ng"), 2, 199, {1.0, 0.5}, {1.0, 0.1}, ""},
        {"sn keyword, no-lor, by-top-sum",
         Keywords{}.element_keyword(11).no_lor().by_top_sum(),
         4,
         2 | 64 | 256,
         {25.272, 25.044, 28.473666666666663, 29.122},
         {1.0, 0.53, 0.3, 0.05},
         ""},
        {"Pb-l3",
         Keywords{}.element("Pb-l3"),
         3,
         2,
         {10.545727272727273, 12.625, 9.185},
         {1.0, 0.15, 0.1},
         ""},
        {"mg keyword", Keywords{}.element_keyword(16), 2, 2, {1.253, 1.302}, {1.0, 0.2}, ""},
        {"pt plus 7 peaks: too many",
         Keywords{}
             .element_keyword(2)
             .peak(0, 1)
             .peak(1, 2)
             .peak(2, 3)
             .peak(3, 4)
             .peak(4, 5)
             .peak(5, 6)
             .peak(6, 7),
         0,
         0,
         {},
         {},
         "! ERROR: Too many peaks (11), at most 10\n"},
    };
    // Drops text left by an earlier test, which would otherwise be compared with the first row's
    // output.
    take_session_output(kCn);
    for (const ConstraintCase &cc : cases) {
        const auto c = cc.keywords.build(kCn);
        // Checked before the refused rows are skipped, because for those rows the message is the
        // main result.
        EXPECT_EQ(take_session_output(kCn), cc.output) << cc.what;
        if (cc.num_peaks == 0) {
            EXPECT_FALSE(c.has_value()) << cc.what;
            continue;
        }
        // Has to stop the test on failure, since the lines below dereference c.
        ASSERT_TRUE(c.has_value()) << cc.what;
        EXPECT_EQ(c->num_peaks, cc.num_peaks) << cc.what;
        EXPECT_EQ(c->fit_flags, cc.fit_flags) << cc.what;
        // Holds for each accepted row, whatever its element or flags, so it has no field of its
        // own in ConstraintCase.
        EXPECT_EQ(c->lor_frac, 0.5) << cc.what;
        for (int i = 0; i < cc.num_peaks; ++i) {
            // Compared without a tolerance, so expected positions must be written to full double
            // precision, as in 8.041157894736841.
            EXPECT_EQ(c->peak[static_cast<std::size_t>(i)].rel_posn,
                      cc.posn[static_cast<std::size_t>(i)])
                << cc.what;
            EXPECT_EQ(c->peak[static_cast<std::size_t>(i)].rel_hgt,
                      cc.hgt[static_cast<std::size_t>(i)])
                << cc.what;
        }
    }
    // The linked height is why Sn has four peaks but three height parameters; the overlap flag is
    // what the seeding of peak 0 reacts to in the tin test below.
    EXPECT_EQ(table("Sn").peak[1].peak_flags, PEAK_FLAG_LINK_HGT | PEAK_FLAG_OVERLAP_HGT);
    // Fe-55 with all eight user peaks fills the record exactly.
    Keywords ten;
    // The Fe-55 table brings 2 peaks and the loop adds 8, which gives the limit of 10; the Pt row
    // above, with 4 + 7 = 11, is refused.
    ten.element_keyword(0);
    for (int k = 0; k < 8; ++k) ten.peak(k, 7.0 + k);
    auto c10 = ten.build(kCn);
    ASSERT_TRUE(c10.has_value());
    EXPECT_EQ(c10->num_peaks, 10);
    // Index 9 is user peak 7, placed after the two table peaks: 7.0 + 7 = 14.
    EXPECT_EQ(c10->peak[9].rel_posn, 14.0);
    // Discards what this build printed so that it does not reach the next test.
    take_session_output(kCn);
}

// ---- Model and widths

TEST(PeakFitModel, ShapeSumAndFullWidthAtHalfMaximum) {
    // With no Lorentzian part the full width is 2 sqrt(2 ln 2) sigma, which is 2.35482 * 10 for
    // this sigma.
    const PeakFitPeak gauss{100.0, 1.0, 10.0, 0.0, 0.0};
    EXPECT_NEAR(peak_fit_calc_fwhm(gauss), 23.5482004503, 23.5482004503 * 1e-9);
    EXPECT_EQ(peak_fit_calc_point(100.0, 1, &gauss), 1.0);
    // One sigma from the centre: exp(-10^2 / (2 * 10^2)) = exp(-0.5).
    EXPECT_NEAR(peak_fit_calc_point(110.0, 1, &gauss), std::exp(-0.5), 1e-15);
    // For a pure Lorentzian lor_width is the half width at half maximum, as 1 / (1 + (w / w)^2) =
    // 0.5. The values lie on both sides of sigma 10, so a sigma that leaked into the result would
    // show.
    for (double w : {0.5, 3.0, 12.0, 250.0}) {
        const PeakFitPeak lor{0.0, 1.0, 10.0, w, 1.0};
        EXPECT_NEAR(peak_fit_calc_fwhm(lor), 2 * w, 2 * w * 1e-9) << w;
    }
    // A mixed shape: the half-maximum point of 0.7 G + 0.3 L.
    const PeakFitPeak mix{0.0, 1.0, 10.0, 12.0, 0.3};
    // The width of a mixed shape has no closed formula, so the check goes backwards: the curve
    // taken at half the returned width must give half the height. 200 is 2 * 10^2 and 144 is 12^2.
    const double half = peak_fit_calc_fwhm(mix) / 2;
    EXPECT_NEAR(0.7 * std::exp(-half * half / 200.0) + 0.3 / (1 + half * half / 144.0), 0.5, 1e-12);
    // Two peaks add; at a centre a peak gives exactly its height.
    const PeakFitPeak two[2] = {{50.0, 3.0, 4.0, 6.0, 0.4}, {60.0, 2.0, 5.0, 1.0, 0.0}};
    // Channel 55 lies 5 from both centres, hence 25 in each term, over 2 * 4^2 = 32, 6^2 = 36 and
    // 2 * 5^2 = 50.
    const double e = 55.0;
    const double expect =
        0.6 * 3 * std::exp(-25.0 / 32) + 0.4 * 3 / (1 + 25.0 / 36) + 2 * std::exp(-25.0 / 50);
    EXPECT_NEAR(peak_fit_calc_point(e, 2, two), expect, 1e-14);
    // Passing two + 1 with a count of 1 evaluates the second peak alone.
    EXPECT_EQ(peak_fit_calc_point(60.0, 1, two + 1), 2.0);

    // No width, or a shape that never falls to half: 0, never a hang.
    EXPECT_EQ(peak_fit_calc_fwhm({0, 1, 0.0, 0.0, 0.0}), 0.0);
    // A negative sigma counts as no width; squared in the exponent it would otherwise act like +3.
    EXPECT_EQ(peak_fit_calc_fwhm({0, 1, -3.0, 0.0, 0.0}), 0.0);
    EXPECT_EQ(peak_fit_calc_fwhm({0, 1, 0.0, 0.0, 1.0}), 0.0);
    EXPECT_EQ(peak_fit_calc_fwhm({0, 1, INFINITY, 0.0, 0.0}), 0.0); // never falls to half
    // Here 1e300 squared overflows a double to infinity, so the result must not depend on the
    // squares staying finite.
    EXPECT_EQ(peak_fit_calc_fwhm({0, 1, 1e300, 1e300, 0.7}), 0.0);
    // lor_frac 0 and lor_width 0: no division by the width.
    const PeakFitPeak no_lor{10.0, 5.0, 2.0, 0.0, 0.0};
    EXPECT_TRUE(std::isfinite(peak_fit_calc_point(12.0, 1, &no_lor)));
    EXPECT_NEAR(peak_fit_calc_fwhm(no_lor), 2 * 2.0 * std::sqrt(2 * std::log(2.0)), 1e-9);
}

// The parameter vector is laid out in sections: positions, heights, sigmas, Lorentzian widths,
// Lorentzian fractions. A section holds one shared value or one per peak, depending on the fit
// flags, and linked heights take no place.
TEST(PeakFitModel, ParameterLayoutFollowsTheFitFlags) {
    const PeakFitConstraint sn = table("Sn"); // 4 peaks, peak 1 linked
    const PeakFitCounts k = peak_fit_counts(sn);
    EXPECT_EQ(k.n_pos, 1);
    EXPECT_EQ(k.n_hgt, 3);
    EXPECT_EQ(k.n_sig, 1);
    // The Gaussian part is 1 + 3 + 1 = 5 parameters; one shared Lorentzian width and one shared
    // fraction make n = 7.
    EXPECT_EQ(k.n_no_lor, 5);
    EXPECT_EQ(k.n, 7);
    // Gain 40, heights of peaks 0, 2 and 3, then sigma, Lorentzian width and fraction.
    const double x[7] = {40.0, 1000.0, 300.0, 50.0, 4.0, 6.0, 0.25};
    PeakFitPeak p[4];
    peak_fit_x_to_trial_peak(sn, x, p, 1);
    EXPECT_DOUBLE_EQ(p[1].posn, 25.044 * 40.0);
    // Peak 1 takes its height from peak 0, 1000 * 0.53 = 530, so the next value, 300, belongs to
    // peak 2.
    EXPECT_DOUBLE_EQ(p[1].height, 1000.0 * 0.53);
    EXPECT_EQ(p[2].height, 300.0);
    EXPECT_EQ(p[3].sigma, 4.0);
    EXPECT_EQ(p[3].lor_width, 6.0);
    EXPECT_EQ(p[3].lor_frac, 0.25);
    // The last argument 0 leaves the Lorentzian sections out: the peaks get width 1 and fraction 0
    // although x holds 6 and 0.25.
    peak_fit_x_to_trial_peak(sn, x, p, 0);
    EXPECT_EQ(p[0].lor_width, 1.0);
    EXPECT_EQ(p[0].lor_frac, 0.0);

    PeakFitConstraint each = table("Fe55");
    // These flags give each peak its own position, height, sigma and fraction, 4 * 2 = 8
    // parameters, while the Lorentzian width is derived from sigma and has no section.
    each.fit_flags = 1 | 2 | 4 | 16 | 32;
    const PeakFitCounts e = peak_fit_counts(each);
    EXPECT_EQ(e.n_lor_wid, 0);
    EXPECT_EQ(e.n_lor_frac, 2);
    EXPECT_EQ(e.n, 8);
    const double y[8] = {10, 20, 1, 2, 3, 4, 0.1, 0.2};
    peak_fit_x_to_trial_peak(each, y, p, 1);
    EXPECT_EQ(p[1].posn, 20.0);
    EXPECT_EQ(p[1].sigma, 4.0);
    // Follows the peak's own sigma, 1.175 * 4 = 4.7, and not the shared or first one.
    EXPECT_DOUBLE_EQ(p[1].lor_width, 1.175 * 4.0);
    EXPECT_EQ(p[1].lor_frac, 0.2);
    EXPECT_EQ(peak_fit_counts(table("ng")).n, 6);
}

// Outside a sound range the residual is multiplied by a factor above 1, which steers the solver
// back without a hard limit. Each check rebuilds the peaks from the same vector, so what remains
// to compare is the factor.
TEST(PeakFitModel, ResidualsArePenalisedOutsideSoundRanges) {
    const PeakFitConstraint c = table("Fe55"); // g, h0, h1, sigma, lor_wid, lor_frac
    std::vector<float> data(50, 1.0f);
    PeakFitSolve s;
    s.constraint = &c;
    s.n_no_lor = 4;
    s.region_start = 10;
    // Points at the first channel of the region, so residual i belongs to channel 10 + i.
    s.measured_peaks = data.data() + 10;
    std::vector<double> good(20), bad(20);
    const double x[6] = {3.0, 10.0, 1.7, 2.0, 3.0, 0.3};
    peak_fit_residuals(s, 20, 6, x, good.data());
    const double xneg[6] = {3.0, -2.0, 1.7, 2.0, 3.0, 0.3};
    peak_fit_residuals(s, 20, 6, xneg, bad.data());
    EXPECT_EQ(s.num_calls, 2);
    PeakFitPeak p[2];
    peak_fit_x_to_trial_peak(c, xneg, p, 1);
    for (int i = 0; i < 20; ++i) {
        const double model = peak_fit_calc_point(10 + i, 2, p);
        // The factor is 1 + h^2 for the negative height -2, so 5; the model itself still uses the
        // negative height.
        EXPECT_DOUBLE_EQ(bad[static_cast<std::size_t>(i)], (model - 1.0) * (1.0 + 4.0)) << i;
    }
    // Lorentzian narrower than the Gaussian: the ratio times 1.174 below 1.
    const double narrow[6] = {3.0, 10.0, 1.7, 2.0, 1.0, 0.3};
    std::vector<double> f(20);
    peak_fit_residuals(s, 20, 6, narrow, f.data());
    peak_fit_x_to_trial_peak(c, narrow, p, 1);
    // Lorentzian width over sigma is 1 / 2, so r = 0.587. Each of the two peaks adds 10000 *
    // 0.413^2, about 1706, which makes a factor near 3412.
    const double r = 0.5 * 1.174;
    EXPECT_DOUBLE_EQ(f[0], (peak_fit_calc_point(10, 2, p) - 1.0) *
                               (1 + 2 * 10000 * (1 - r) * (1 - r))); // per peak
    // Without the Lorentzian sections (n = n_no_lor) nothing of it counts.
    peak_fit_residuals(s, 20, 4, narrow, f.data());
    peak_fit_x_to_trial_peak(c, narrow, p, 0);
    // Residual 3 is channel 13. The narrow Lorentzian values are still in the vector, but with n =
    // 4 they bring neither a curve nor a penalty.
    EXPECT_DOUBLE_EQ(f[3], peak_fit_calc_point(13, 2, p) - 1.0);
}

// ---- Search

struct SearchFixture : ::testing::Test {
    FitModules mods{400, 1};
    PeakFitConstraint fe55 = table("Fe55");
    // Cut to one peak, so the window lies evenly around it and its limits can be checked by hand.
    PeakFitConstraint single = [] {
        PeakFitConstraint c = table("Fe55");
        c.num_peaks = 1;
        return c;
    }();
    void SetUp() override { take_session_output(kCn); }
};

TEST_F(SearchFixture, PlainAndSmoothedSearchWithTheirLimits) {
    // A Gaussian of height 1000 at 200 (sigma 10): half width 11 or 12.
    auto data = spectrum(400, {{200.0, 1000.0, 10.0, 1.0, 0.0}});
    PeakFitWindow w;
    EXPECT_EQ(peak_fit_search(kCn, 7, data, mods.view(), 0, 399, single, -1.0, 1, w), 0);
    EXPECT_EQ(take_session_output(kCn), "");
    EXPECT_EQ(w.max, 1000);
    EXPECT_EQ(w.centre, 200);
    EXPECT_EQ(w.hw, 12); // lhs 188, rhs 212
    // The window reaches 5 half widths to each side, 5 * 12 = 60, and with the centre that makes 2
    // * 60 + 1 = 121 channels.
    EXPECT_EQ(w.start, 200 - 60);
    EXPECT_EQ(w.m, 121);
    EXPECT_EQ(w.value, 1000.0);

    // Two equal maxima: the higher channel is the peak.
    std::vector<float> twin(400, 0.0f);
    twin[100] = twin[101] = 100.0f;
    EXPECT_EQ(peak_fit_search(kCn, 7, twin, mods.view(), 0, 399, single, -1.0, 1, w), 0);
    // Integer division decides here: (101 + 99) / 2 = 100, then (100 + 101) / 2 = 100.
    EXPECT_EQ(w.centre, (100 + 101) / 2); // ((101 + 99) / 2 + 101) / 2
    EXPECT_EQ(w.hw, 1);
    EXPECT_EQ(w.start, 100 - 5);

    // A narrow peak with a typical width: hw widened to half of it, the
    // peak value the mean of three channels.
    std::vector<float> spike(400, 0.0f);
    spike[150] = 90.0f;
    spike[149] = spike[151] = 30.0f;
    EXPECT_EQ(peak_fit_search(kCn, 7, spike, mods.view(), 0, 399, single, 8.0, 1, w), 0);
    // Half the typical width 8 is 4, and the value is (30 + 90 + 30) / 3 = 50.
    EXPECT_EQ(w.hw, 4);
    EXPECT_FLOAT_EQ(static_cast<float>(w.value), 50.0f);

    // Maximum 30 with a typical width: the smoothed search and its line.
    auto low = spectrum(400, {{220.0, 30.0, 10.0 / 2.35, 1.0, 0.0}});
    EXPECT_EQ(peak_fit_search(kCn, 7, low, mods.view(), 0, 399, single, 10.0, 1, w), 0);
    const std::string line = take_session_output(kCn);
    // Compared as a prefix, because the smoothed height that follows is not fixed here.
    EXPECT_EQ(line.rfind("# Searching Using smoothed data found posn=220, height=", 0), 0u) << line;
    EXPECT_EQ(w.centre, 220);
    EXPECT_LT(w.value, 30.0);
    EXPECT_GT(w.value, 15.0);
    // The search leaves the smoothed curve in row 2 of the last plane, and w.value must be read
    // from it.
    auto smooth = mods.row(PEAK_FIT_PASSES - 1, 2);
    EXPECT_EQ(smooth[220], static_cast<float>(w.value));
    // The raw maximum is kept even when the peak value comes from the smoothed curve.
    EXPECT_EQ(w.max, 30);
    // With 40 counts it does not smooth.
    auto forty = spectrum(400, {{220.0, 40.0, 10.0 / 2.35, 1.0, 0.0}});
    peak_fit_search(kCn, 7, forty, mods.view(), 0, 399, single, 10.0, 1, w);
    EXPECT_EQ(take_session_output(kCn), "");
    EXPECT_EQ(w.value, 40.0);
}

TEST_F(SearchFixture, EdgeWarningsAndWindowClamps) {
    // Data above half the maximum at x1, and a window that would pass
    // channel 0: it starts at channel 1.
    auto data = spectrum(400, {{30.0, 1000.0, 10.0, 1.0, 0.0}});
    PeakFitWindow w;
    // The code 6 joins 2 for the high data at the edge and 4 for a peak close to a limit; the
    // Fe-55 case below returns the 4 alone.
    EXPECT_EQ(peak_fit_search(kCn, 5, data, mods.view(), 25, 399, single, -1.0, 0, w), 6);
    EXPECT_EQ(
        take_session_output(kCn),
        "# Warning: Point 5: At left data[25]=882.497 or right data[399]=0 is high compared to "
        "max=1000\n"
        "# Warning: Point 5: First peak at 30 seems close to x1=25, or last peak at 30 close to "
        "x2=399\n");
    // Five half widths below channel 30 would be negative.
    EXPECT_EQ(w.start, 1);
    // The Fe-55 Kbeta near the top: the window ends two channels before
    // the last one and the search limit warns.
    auto top = spectrum(400, {{360.0, 1000.0, 6.0, 1.0, 0.0}});
    // Kbeta is expected at 360 * 6.4904 / 5.895, about 396, only 3 channels from x2.
    EXPECT_EQ(peak_fit_search(kCn, 6, top, mods.view(), 0, 399, fe55, -1.0, 0, w), 4);
    EXPECT_EQ(w.start + w.m - 1, 398);
    take_session_output(kCn);
}

// ---- Seeding

TEST(PeakFitSeed, PassesShiftCentreAndWidth) {
    const PeakFitConstraint c = table("Fe55");
    double x[6] = {}, earlier[6] = {};
    // Pass 4: centre + hw / 2, hw + hw / 5, sigma = 2 hw / 2.35.
    EXPECT_EQ(peak_fit_seed(kCn, 4, 100, 10, 500.0, c, earlier, x, 0), 4);
    // Centre 100 + 10 / 2 = 105; dividing by the relative position of peak 0 turns it into a gain.
    EXPECT_DOUBLE_EQ(x[0], 105.0 / 5.895);
    EXPECT_EQ(x[1], 500.0);
    EXPECT_DOUBLE_EQ(x[2], 500.0 * 0.17);
    EXPECT_DOUBLE_EQ(x[3], 24.0 / 2.35);
    // The Lorentzian entries describe the same curve: fraction 0.
    EXPECT_DOUBLE_EQ(x[4], 1.2 * 24.0 / 2.35);
    EXPECT_EQ(x[5], 0.0);
    // Pass 8: centre - hw / 2, hw - 1 for a small hw.
    EXPECT_EQ(peak_fit_seed(kCn, 8, 100, 4, 500.0, c, earlier, x, 0), 4);
    EXPECT_DOUBLE_EQ(x[0], 98.0 / 5.895);
    // The half width 4 becomes 3, so sigma is 2 * 3 / 2.35.
    EXPECT_DOUBLE_EQ(x[3], 6.0 / 2.35);
    // Passes 9 .. 11 copy the earlier pass and add the Lorentzian seeds.
    const double fitted[6] = {200.0, 900.0, 150.0, 8.0, 0, 0};
    const double lw[3] = {1.2, 2.4, 4.8}, lf[3] = {0.5, 0.2, 0.1};
    // The return value grows from 4 to 6 because these passes also fit width and fraction. The
    // seeded widths are 9.6, 19.2 and 38.4 for sigma 8, with a smaller fraction for each wider
    // one.
    for (int p = 9; p <= 11; ++p) {
        EXPECT_EQ(peak_fit_seed(kCn, p, 100, 4, 500.0, c, fitted, x, 0), 6);
        EXPECT_EQ(x[0], 200.0);
        EXPECT_EQ(x[3], 8.0);
        EXPECT_DOUBLE_EQ(x[4], lw[p - 9] * 8.0);
        EXPECT_EQ(x[5], lf[p - 9]);
    }
}

TEST(PeakFitSeed, TinOverlapAndNeutronGammaCycle) {
    take_session_output(kCn);
    const PeakFitConstraint sn = table("Sn");
    double x[7] = {}, e[7] = {};
    EXPECT_EQ(peak_fit_seed(kCn, 0, 1000, 10, 800.0, sn, e, x, 1), 5);
    const double s = 20.0 / 2.35;
    // Distance of the two overlapping peaks in channels, about -9.02 against a sigma of 8.51, so g
    // is about 0.57.
    const double d = (25.044 - 25.272) * 1000 / 25.272;
    const double g = std::exp(-d * d / (2 * s * s));
    // The 800 counts found at the top include a share of peak 1, so peak 0 is seeded lower, at
    // about 614. Peaks 2 and 3 still scale from the full 800.
    EXPECT_DOUBLE_EQ(x[1], 800.0 / (1.0 + g * 0.53));
    EXPECT_DOUBLE_EQ(x[2], 800.0 * 0.3);
    EXPECT_DOUBLE_EQ(x[3], 800.0 * 0.05);
    const std::string out = take_session_output(kCn);
    EXPECT_NE(out.find("#  .. Scaling peak 1 combined with previous hgt by "), std::string::npos)
        << out;

    const PeakFitConstraint ng = table("ng");
    double y[6] = {}, ye[6] = {};
    EXPECT_EQ(peak_fit_seed(kCn, 6, 1000, 20, 300.0, ng, ye, y, 0), 6);
    EXPECT_EQ(y[0], 1000.0);
    // The second position moves with the pass, 0.4 of the first in pass 6 and 0.3 in pass 0, while
    // the first stays at the centre.
    EXPECT_DOUBLE_EQ(y[1], 0.4 * 1000);
    EXPECT_EQ(y[2], 300.0);
    EXPECT_DOUBLE_EQ(y[3], 30.0);
    EXPECT_DOUBLE_EQ(y[4], 0.9 * 40.0 / 2.35);
    EXPECT_DOUBLE_EQ(y[5], 0.9 * 40.0 / 2.35);
    EXPECT_EQ(peak_fit_seed(kCn, 0, 1000, 0, 300.0, ng, ye, y, 0), 6);
    EXPECT_DOUBLE_EQ(y[1], 0.3 * 1000);
    // A half width of 0 is seeded as a full width of 1, so sigma does not start at 0.
    EXPECT_DOUBLE_EQ(y[4], 1.0 / 2.35);
}

// ---- Totals

TEST(PeakFitTotals, TailPeakAndSpectrumTotals) {
    // The half counts make truncation after each addition differ from one plain sum, so the two
    // ways of adding can be told apart.
    std::vector<float> data(400, 0.0f);
    for (int k = 0; k < 400; ++k)
        data[static_cast<std::size_t>(k)] = static_cast<float>(k % 7) + 0.5f;
    const PeakFitPeak p[2] = {{100.0, 1, 1, 1, 0}, {120.0, 1, 1, 1, 0}};
    // tail 85 .. 95, total 85 .. 138, each addition truncated.
    int tail = 0, total = 0;
    for (int k = 85; k <= 95; ++k)
        tail = static_cast<int>(static_cast<float>(tail) + data[static_cast<std::size_t>(k)]);
    for (int k = 85; k <= 138; ++k)
        total = static_cast<int>(static_cast<float>(total) + data[static_cast<std::size_t>(k)]);
    // The tail runs from 0.85 to 0.95 of peak 0, the total up to 1.15 of the last peak, 1.15 * 120
    // = 138.
    EXPECT_DOUBLE_EQ(peak_fit_calc_tail_to_total(data, 2, p), static_cast<double>(tail) / total);
    double sum = 0;
    for (int k = 85; k <= 138; ++k) sum += data[static_cast<std::size_t>(k)];
    // Same channels as the total above, but summed in double without truncation.
    EXPECT_DOUBLE_EQ(peak_fit_calc_peak_total(data, 2, p), sum);
    double all = 0, most = 0;
    for (int k = 0; k < 400; ++k) {
        all += data[static_cast<std::size_t>(k)];
        if (k >= 200) most += data[static_cast<std::size_t>(k)];
    }
    EXPECT_DOUBLE_EQ(peak_fit_calc_mca_total(data), all);
    EXPECT_DOUBLE_EQ(peak_fit_calc_mca_most_total(data), most);
    // The count starts at channel 200, which a spectrum of 200 channels does not have.
    EXPECT_EQ(peak_fit_calc_mca_most_total(std::span<const float>(data).first(200)), 0.0);
    // Outside the spectrum, one peak only or no counts: -1.
    const PeakFitPeak out[2] = {{100.0, 1, 1, 1, 0}, {400.0, 1, 1, 1, 0}};
    EXPECT_EQ(peak_fit_calc_tail_to_total(data, 2, out), -1.0);
    EXPECT_EQ(peak_fit_calc_tail_to_total(data, 1, p), -1.0);
    std::vector<float> empty(400, 0.0f);
    EXPECT_EQ(peak_fit_calc_tail_to_total(empty, 2, p), -1.0);
    // Peak 1 near the end: the tail and total stop at the last channel,
    // the peak total too.
    const PeakFitPeak high[2] = {{340.0, 1, 1, 1, 0}, {390.0, 1, 1, 1, 0}};
    EXPECT_GT(peak_fit_calc_tail_to_total(data, 2, high), 0.0);
    double to_end = 0;
    // Starts at 0.85 * 340 = 289; 1.15 * 390 would be 448, beyond the last channel 399.
    for (int k = 289; k < 400; ++k) to_end += data[static_cast<std::size_t>(k)];
    EXPECT_DOUBLE_EQ(peak_fit_calc_peak_total(data, 2, high), to_end);
    // One peak: the peak total runs from 0.85 to 1.15 of its position.
    double one = 0;
    // The end is 114 and not 115, because 1.15 * 100 in double comes out just below 115 and is
    // cut.
    for (int k = 85; k <= 114; ++k) one += data[static_cast<std::size_t>(k)];
    EXPECT_DOUBLE_EQ(peak_fit_calc_peak_total(data, 1, p), one);
}

} // namespace
