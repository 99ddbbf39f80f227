// Peak model, residuals, search, seeding and derived quantities of a fit.
#include "maths/peakfit/peak_fit_model.h"

#include "common/user_file.h"
#include "datamod/access.h"
#include "datamod/mod_header.h"
#include "maths/peakfit/peak_fit_solver.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

// (int) of a double, defined for every value: NaN gives 0, values beyond
// the int range the nearest end.
int to_int(double v) {
    // NaN is the one value unequal to itself. The test has to come first, because NaN fails both
    // range checks below and the cast would then be undefined.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

bool has(const PeakFitConstraint &c, int flag) {
    return (c.fit_flags & flag) != 0;
}

// Peak 0 has no predecessor to take its height from, so its link flag is ignored. The count, the
// unpacking and the seeding all ask this function, which keeps their numbers of height entries
// equal.
bool linked(const PeakFitConstraint &c, int i) {
    return i > 0 && (c.peak[static_cast<std::size_t>(i)].peak_flags & PEAK_FLAG_LINK_HGT) != 0;
}

// A peak of height 1: (1 - eta) exp(-t^2 / (2 sigma^2)) + eta / (1 + t^2 / w^2).
double unit_shape(double t, double sigma, double w, double eta) {
    // The centre is answered before any division, so a zero sigma or w cannot turn it into 0/0.
    if (t == 0.0) return 1.0;
    const double t2 = t * t;
    double f = (1.0 - eta) * std::exp(-t2 / (2.0 * sigma * sigma));
    if (eta != 0.0) f += eta / (1.0 + t2 / (w * w));
    return f;
}

} // namespace

// The section order and lengths set here must match how peak_fit_x_to_trial_peak reads x and how
// peak_fit_seed fills it. Example: 3 peaks with their own positions and heights, peak 2 linked,
// one shared sigma and shared Lorentzian values give 3 + 2 + 1 = 6 entries without and 8 with the
// Lorentzian.
PeakFitCounts peak_fit_counts(const PeakFitConstraint &c) {
    PeakFitCounts k;
    const int n = c.num_peaks;
    k.n_pos = has(c, PEAK_FIT_EACH_POSN) ? n : 1;
    if (has(c, PEAK_FIT_EACH_HGT)) {
        k.n_hgt = 0;
        for (int i = 0; i < n; ++i) k.n_hgt += linked(c, i) ? 0 : 1;
    } else {
        k.n_hgt = 1;
    }
    k.n_sig = has(c, PEAK_FIT_EACH_SIGMA) ? n : 1;
    k.n_no_lor = k.n_pos + k.n_hgt + k.n_sig;
    // With PEAK_FIT_NO_LOR both Lorentzian counts stay 0, so n equals n_no_lor.
    if (!has(c, PEAK_FIT_NO_LOR)) {
        // A width per peak takes precedence over a width derived from sigma when both flags are
        // set; the unpacking tests them in the same order. A derived width needs no entry in x.
        k.n_lor_wid = has(c, PEAK_FIT_EACH_LOR_WID)         ? n
                      : has(c, PEAK_FIT_LOR_WID_FROM_SIGMA) ? 0
                                                            : 1;
        k.n_lor_frac = has(c, PEAK_FIT_EACH_LOR_FRAC) ? n : 1;
    }
    k.n = k.n_no_lor + k.n_lor_wid + k.n_lor_frac;
    return k;
}

double peak_fit_calc_point(double e, int num_peaks, const PeakFitPeak *peaks) {
    double sum = 0.0;
    for (int k = 0; k < num_peaks; ++k) {
        const PeakFitPeak &p = peaks[k];
        const double t = e - p.posn;
        if (t == 0.0) {
            sum += p.height; // both parts are exactly the height at the centre
            continue;
        }
        const double t2 = t * t;
        // Below -746 the exponential is exactly 0; its underflow path is slow.
        const double arg = -t2 / (2.0 * p.sigma * p.sigma);
        if (arg > -746.0) sum += (1.0 - p.lor_frac) * p.height * std::exp(arg);
        // At fraction 0 the Lorentzian width is not read, so its value does not matter for a pure
        // Gaussian.
        if (p.lor_frac != 0.0)
            sum += p.lor_frac * p.height / (1.0 + t2 / (p.lor_width * p.lor_width));
    }
    return sum;
}

// Walks x once with the running index k, so each section must be consumed completely before the
// next begins. Sigma has to be filled before the Lorentzian part, which may derive its width from
// it.
int peak_fit_x_to_trial_peak(const PeakFitConstraint &c, const double *x, PeakFitPeak *trial,
                             int enb_lor) {
    const int n = c.num_peaks;
    int k = 0;
    if (has(c, PEAK_FIT_EACH_POSN)) {
        for (int i = 0; i < n; ++i) trial[i].posn = x[k++];
    } else {
        const double g = x[k++]; // channels per keV
        for (int i = 0; i < n; ++i)
            trial[i].posn = c.peak[static_cast<std::size_t>(i)].rel_posn * g;
    }
    if (has(c, PEAK_FIT_EACH_HGT)) {
        for (int i = 0; i < n; ++i) {
            // A linked height keeps the constraint's ratio to the peak before it, so links can be
            // chained: with rel_hgt 1, 0.5, 0.25, peaks 1 and 2 linked and 80 in x, the heights
            // are 80, 40 and 20. The predecessor's rel_hgt is a divisor and must not be 0.
            if (linked(c, i))
                trial[i].height = trial[i - 1].height *
                                  c.peak[static_cast<std::size_t>(i)].rel_hgt /
                                  c.peak[static_cast<std::size_t>(i - 1)].rel_hgt;
            else
                trial[i].height = x[k++];
        }
    } else {
        const double h = x[k++];
        for (int i = 0; i < n; ++i)
            trial[i].height = c.peak[static_cast<std::size_t>(i)].rel_hgt * h;
    }
    if (has(c, PEAK_FIT_EACH_SIGMA)) {
        for (int i = 0; i < n; ++i) trial[i].sigma = x[k++];
    } else {
        const double s = x[k++];
        for (int i = 0; i < n; ++i) trial[i].sigma = s;
    }
    if (enb_lor && !has(c, PEAK_FIT_NO_LOR)) {
        if (has(c, PEAK_FIT_EACH_LOR_WID)) {
            for (int i = 0; i < n; ++i) trial[i].lor_width = x[k++];
        } else if (has(c, PEAK_FIT_LOR_WID_FROM_SIGMA)) {
            // Half of the factor 2.35 between sigma and FWHM: the Lorentzian gets about the
            // Gaussian's own half width, 4.7 channels for a sigma of 4.
            for (int i = 0; i < n; ++i) trial[i].lor_width = 1.175 * trial[i].sigma;
        } else {
            const double w = x[k++];
            for (int i = 0; i < n; ++i) trial[i].lor_width = w;
        }
        if (has(c, PEAK_FIT_EACH_LOR_FRAC)) {
            for (int i = 0; i < n; ++i) trial[i].lor_frac = x[k++];
        } else {
            const double f = x[k++];
            for (int i = 0; i < n; ++i) trial[i].lor_frac = f;
        }
    } else {
        // Fraction 0 removes the Lorentzian from the model; the width of 1 is just a harmless
        // filler.
        for (int i = 0; i < n; ++i) {
            trial[i].lor_width = 1.0;
            trial[i].lor_frac = 0.0;
        }
    }
    return 0;
}

// Called repeatedly by the solver with trial vectors. It unpacks x, works out the penalty, puts
// the bare model into fvec, writes any debug output from it, and last turns fvec into residuals.
// Besides fvec it changes the two evaluation counters in s, so two threads must not share one
// PeakFitSolve.
int peak_fit_residuals(PeakFitSolve &s, int m, int n, const double *x, double *fvec) {
    const PeakFitConstraint &c = *s.constraint;
    // The length of the vector alone tells the two kinds of pass apart: n_no_lor entries mean a
    // Gaussian fit, and reading further would run past what the solver is varying.
    const bool enb_lor = n != s.n_no_lor;
    PeakFitPeak peaks[PEAK_FIT_MAX_PEAKS];
    peak_fit_x_to_trial_peak(c, x, peaks, enb_lor ? 1 : 0);
    const int np = c.num_peaks;
    const bool dbg = s.debug >= 2;

    // Penalty factor: grows with every parameter outside its sound range.
    double p = 1.0;
    if (has(c, PEAK_FIT_NEUTRON_GAMMA) && np > 1) {
        // The second peak has to stay below 0.95 of the first one's position. With peaks at 100
        // and 97, d is 2 and the factor starts at 5 instead of 1.
        const double d = peaks[1].posn - 0.95 * peaks[0].posn;
        if (d > 0) p = 1.0 + d * d;
    }
    const bool lor = enb_lor && !has(c, PEAK_FIT_NO_LOR);
    for (int i = 0; i < np; ++i) {
        const PeakFitPeak &k = peaks[i];
        // The penalties are squared distances from the limit, so they start at 0 there and rise
        // smoothly: a height of -3 adds 9.
        if (k.height < 0) p += k.height * k.height;
        // Widths are small numbers, hence the large weight: a sigma of 0.05 adds 10000 * 0.05 *
        // 0.05 = 25.
        if (k.sigma < 0.1) p += 10000.0 * (k.sigma - 0.1) * (k.sigma - 0.1);
        if (lor) {
            if (k.lor_width < 0) p += k.lor_width * k.lor_width;
            if (k.lor_frac < 0) p += k.lor_frac * k.lor_frac;
            if (k.lor_frac > 1) p += (1.0 - k.lor_frac) * (1.0 - k.lor_frac);
            const double r = (k.lor_width / k.sigma) * 1.174;
            if (r < 1) p += 10000.0 * (1.0 - r) * (1.0 - r);
            // The upper limit on the Lorentzian width is ten times 1.174 sigma. With sigma 2 and
            // width 28.176, q is 12 and the penalty grows by 4. The guard keeps a zero or negative
            // sigma out of this quotient; such a sigma is already penalised above.
            if (k.sigma > 0) {
                const double q = k.lor_width / (1.174 * k.sigma);
                if (q > 10) p += (q - 10.0) * (q - 10.0);
            }
        }
        // These lines only report; they leave the penalty factor unchanged.
        if (dbg) {
            if (k.height < 0) sv_printf(s.debug_cn, "# Peak height[%d]=%g < 0\n", i, k.height);
            if (k.sigma < 0) sv_printf(s.debug_cn, "# Peak sigma[%d]=%g < 0\n", i, k.sigma);
            if (!has(c, PEAK_FIT_NO_LOR)) {
                if (k.lor_width < 0)
                    sv_printf(s.debug_cn, "# Peak lor_wid[%d]=%g < 0\n", i, k.lor_width);
                if (k.lor_frac < 0)
                    sv_printf(s.debug_cn, "# Peak lor frac[%d]=%g < 0\n", i, k.lor_frac);
                if (k.lor_frac > 1)
                    sv_printf(s.debug_cn, "# Peak lor_frac[%d]=%g > 1.0\n", i, k.lor_frac);
                if (k.lor_width - 1.174 * k.sigma < 0)
                    sv_printf(s.debug_cn, "# Peak lor_wid[%d]=%g < sigma*1.174=%g\n", i,
                              k.lor_width, 1.174 * k.sigma);
            }
        }
    }
    if (dbg)
        sv_printf(s.debug_cn,
                  "# Posn=%12.11g, hgt=%12.11g, sigma=%12.11g, lor_width=%g, lor_frac=%g, "
                  "scale_err=%g\n",
                  x[0], x[1], peaks[0].sigma, peaks[0].lor_width, peaks[0].lor_frac, p);

    // For now fvec holds the model curve itself. The debug module and the attempt file below store
    // that curve, so they must come before the loop that subtracts the data.
    for (int i = 0; i < m; ++i) fvec[i] = peak_fit_calc_point(s.region_start + i, np, peaks);

    if (dbg && s.debug_mod) {
        // Layout of the debug module, one row of m doubles each: row 0 the measured data, row 1
        // the first evaluation, row num_calls + 1 the later ones. The limit of 998 makes row 999
        // the last one written, which just fits the 1000 rows; later evaluations are not stored.
        const std::int64_t row_bytes = std::int64_t{8} * m;
        if (s.num_calls == 0) {
            // The data are floats while the module holds doubles, so they are converted into a
            // temporary row first.
            std::vector<double> data(static_cast<std::size_t>(m));
            for (int i = 0; i < m; ++i) data[static_cast<std::size_t>(i)] = s.measured_peaks[i];
            ko::datamod::write_span(s.debug_mod, MOD_HEADER_SIZE, data.data(), row_bytes);
            ko::datamod::write_span(s.debug_mod, MOD_HEADER_SIZE + row_bytes, fvec, row_bytes);
        } else if (s.num_calls <= 998) {
            ko::datamod::write_span(s.debug_mod, MOD_HEADER_SIZE + row_bytes * (s.num_calls + 1),
                                    fvec, row_bytes);
        }
    }
    if (s.debug >= 3) {
        char name[64];
        std::snprintf(name, sizeof name, "peak_attempt%03d_%02d_%03d.txt", s.log_num, s.fitter_peak,
                      s.fitter_pass);
        ko::replacement_file out(name);
        if (std::FILE *f = out.stream()) {
            for (int i = 0; i < m; ++i)
                std::fprintf(f, "%d\t%g\t%g\n", s.region_start + i,
                             static_cast<double>(s.measured_peaks[i]), fvec[i]);
        }
        if (!out.commit())
            // The attempt files are for debugging: the fit goes on without one.
            sv_printf(s.debug_cn, "# Cannot write output file '%s': %s\n", name, out.why().c_str());
    }
    // Raised after the file name was built from it, so file numbering starts at the value the
    // caller set.
    ++s.fitter_pass;
    double sum = 0.0;
    for (int i = 0; i < m; ++i) {
        // The factor multiplies each difference, so the sum of squares grows with p squared: a
        // difference of 2 with p = 5 counts as 10, or 100 in the sum. This steers the solver back
        // without hard limits on its parameters.
        fvec[i] = (fvec[i] - s.measured_peaks[i]) * p;
        sum += fvec[i] * fvec[i];
    }
    if (dbg) sv_printf(s.debug_cn, "# .. Sum sqr error = %15.10g\n", sum);
    ++s.num_calls;
    return 0;
}

namespace {

// The half-maximum edges around max_posn in row[x1 .. x2] (rows may be the
// data or the smoothed data).
void half_edges(std::span<const float> row, int x1, int x2, int max_posn, double half, int &lhs,
                int &rhs) {
    // The left edge is sought from x1 towards the peak, not from the peak outwards, so it ends at
    // the first channel above half even if that belongs to another bump. For row 1 2 6 10 7 3 with
    // the maximum at 3 and half 5, i stops at 2 and lhs is 1.
    int i = x1;
    if (x1 <= max_posn && row[static_cast<std::size_t>(x1)] <= half)
        while (i <= max_posn && row[static_cast<std::size_t>(i)] <= half) ++i;
    // The last channel at or below half. If row[x1] is already above half, this is x1 - 1, so lhs
    // must not be used as an index unchecked.
    lhs = i - 1;
    // The right edge is sought from the peak outwards. In the same example channels 3 and 4 are at
    // least half, so rhs is 5 and the half width (5 - 1) / 2 = 2.
    int j = max_posn;
    if (max_posn <= x2 && row[static_cast<std::size_t>(max_posn)] >= half)
        while (j <= x2 && row[static_cast<std::size_t>(j)] >= half) ++j;
    // The first channel below half, or x2 + 1 when the data never fall below half within the
    // range.
    rhs = j;
}

// The channel of the largest value of row[x1 .. x2], the highest channel
// holding it.
int highest_channel(std::span<const float> row, int x1, int x2) {
    float max = row[static_cast<std::size_t>(x1)];
    int posn = x1;
    for (int i = x1; i <= x2; ++i)
        if (row[static_cast<std::size_t>(i)] >= max) {
            max = row[static_cast<std::size_t>(i)];
            posn = i;
        }
    return posn;
}

// Where the search found the main peak.
struct PeakFound {
    int max_posn = 0;
    int lhs = 0, rhs = 0, hw = 0;   // half-maximum edges and half width
    double value = 0.0;             // its height
    double left = 0.0, right = 0.0; // the searched data at x1 and x2
};

// The main peak on the data as they are.
PeakFound find_in_data(std::span<const float> data, int x1, int x2, int max_posn, float max,
                       double typical_width) {
    auto at = [&](int i) { return data[static_cast<std::size_t>(i)]; };
    PeakFound f;
    f.max_posn = max_posn;
    f.value = max;
    half_edges(data, x1, x2, max_posn, 0.5 * max, f.lhs, f.rhs);
    // Integer division: edges one to three channels apart give 0 or 1, which the caller and the
    // two steps below have to deal with.
    f.hw = (f.rhs - f.lhs) / 2;
    // A spike of one or two channels where a wide peak is expected: the
    // height is taken over three channels.
    if (f.hw < 2 && typical_width >= 5 && x1 < max_posn && max_posn < x2)
        f.value = (at(max_posn - 1) + at(max_posn) + at(max_posn + 1)) / 3.0f;
    // The expected width is a lower limit for the half width: with a typical width of 12, a
    // measured 2 becomes 6. A width of 0 or less means none was given and the measured value
    // stays.
    if (typical_width > 0 && f.hw < 0.5 * typical_width)
        f.hw = static_cast<int>(0.5 * typical_width);
    f.left = at(x1);
    f.right = at(x2);
    return f;
}

// The Gaussian filter of FWHM `typical_width` (sigma FWHM / 2.35),
// normalised to unit area, into filter[0 .. fw-1], and data[x1 .. x2]
// smoothed by it into smooth[x1 .. x2] (points where the sum is not
// positive keep their value).
void gaussian_smooth(std::span<const float> data, int x1, int x2, double typical_width,
                     std::vector<float> &filter, std::vector<float> &smooth) {
    const int num_x = static_cast<int>(data.size());
    const double s = typical_width / 2.35;
    const double norm = std::sqrt(2.0 * M_PI * s * s);
    // The filter spans two FWHM but never more than the spectrum, which is also the size of the
    // filter buffer. A typical width of 10 gives 20 points with the centre at index 10.
    const int fw = std::min(num_x, static_cast<int>(2.0 * typical_width));
    const int h = fw / 2;
    for (int k = 0; k < fw; ++k)
        filter[static_cast<std::size_t>(k)] =
            static_cast<float>(std::exp(-(k - h) * (k - h) / (2.0 * s * s)) / norm);
    for (int x = x1; x <= x2; ++x) {
        float sum = 0.0f, weight = 0.0f;
        for (int k = 0; k < fw; ++k) {
            const int i = x - h + k;
            // Neighbours outside the searched range are left out, and their filter weight too.
            // Dividing by the weight really used keeps the smoothed curve from sagging near x1 and
            // x2.
            if (i < x1 || i > x2) continue;
            sum += filter[static_cast<std::size_t>(k)] * data[static_cast<std::size_t>(i)];
            weight += filter[static_cast<std::size_t>(k)];
        }
        if (sum > 0) smooth[static_cast<std::size_t>(x)] = sum / weight;
    }
}

// Few counts: the main peak on the data smoothed by a Gaussian of the
// typical width; the filter and the smoothed data are kept in rows 1 and 2
// of the work module's last plane.  False after an error line.
bool find_in_smoothed(int cn, int point, std::span<const float> data,
                      const ko::maths::PeakFitWork &work, int x1, int x2, double typical_width,
                      int debug, PeakFound &f) {
    const int num_x = static_cast<int>(data.size());
    const int last = work.shape.num_t - 1;
    std::vector<float> filter(static_cast<std::size_t>(num_x), 0.0f);
    std::vector<float> smooth(static_cast<std::size_t>(num_x), 0.0f);
    // Both rows are read before smoothing because gaussian_smooth fills just part of them: the
    // first fw filter points and the points in x1 .. x2 whose sum is positive. What it leaves
    // alone is written back unchanged.
    std::string why = work.read_row(last, 1, filter);
    if (why.empty()) why = work.read_row(last, 2, smooth);
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: Point %d: %s\n", point, why.c_str());
        return false;
    }
    gaussian_smooth(data, x1, x2, typical_width, filter, smooth);
    why = work.write_row(last, 1, filter);
    if (why.empty()) why = work.write_row(last, 2, smooth);
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: Point %d: %s\n", point, why.c_str());
        return false;
    }
    // Position, edges and height are all taken from the smoothed row, so single-channel noise in a
    // weak spectrum does not decide the peak.
    f.max_posn = highest_channel(smooth, x1, x2);
    const float smax = smooth[static_cast<std::size_t>(f.max_posn)];
    half_edges(smooth, x1, x2, f.max_posn, 0.5 * smax, f.lhs, f.rhs);
    f.hw = (f.rhs - f.lhs) / 2;
    f.value = smax;
    if (debug >= 1)
        sv_printf(cn, "# Searching Using smoothed data found posn=%d, height=%g, FWHM=%d\n",
                  f.max_posn, f.value, f.hw);
    // The same lower limit as in find_in_data, applied after the debug line, which therefore shows
    // the measured half width.
    if (f.hw < 0.5 * typical_width) f.hw = static_cast<int>(0.5 * typical_width);
    f.left = smooth[static_cast<std::size_t>(x1)];
    f.right = smooth[static_cast<std::size_t>(x2)];
    return true;
}

// Above this maximum a spectrum is searched as it is, below it smoothed
// (when a typical width is given).
constexpr float kSmoothBelow = 40;
// The fit window reaches this many half widths beyond the expected peaks.
constexpr int kWindowHalfWidths = 5;

} // namespace

// Finds the main peak in the raw or smoothed data, scales the constraint's relative positions so
// that peak 0 falls on it, and spans the window over the expected peaks. The warning bits do not
// stop the search: out is filled whenever the result is not -1.
int peak_fit_search(int cn, int point, std::span<const float> data,
                    const ko::maths::PeakFitWork &work, int x1, int x2, const PeakFitConstraint &c,
                    double typical_width, int debug, PeakFitWindow &out) {
    const int num_x = static_cast<int>(data.size());
    // The raw maximum decides which search is used, and it stays the reference for the edge
    // warning and for out.max even if the smoothed search then picks another channel.
    const int max_posn = highest_channel(data, x1, x2);
    const float max = data[static_cast<std::size_t>(max_posn)];

    PeakFound f;
    if (max >= kSmoothBelow || typical_width <= 0)
        f = find_in_data(data, x1, x2, max_posn, max, typical_width);
    else if (!find_in_smoothed(cn, point, data, work, x1, x2, typical_width, debug, f))
        return -1;
    int hw = f.hw;

    int ext = 0;
    // A half width of 0 is raised to 1 so that the window and the seeds keep some extent: it then
    // reaches 5 channels beyond the outer peaks, against 20 for a half width of 4.
    if (hw < 1) {
        hw = 1;
        ext = kWindowHalfWidths;
    } else {
        ext = kWindowHalfWidths * hw;
    }
    // Averages the middle of the half-maximum edges with the highest channel, which tempers both a
    // skewed peak and a noisy top. Edges 90 and 110 with the maximum at 104 give (100 + 104) / 2 =
    // 102.
    const int centre = ((f.rhs + f.lhs) / 2 + f.max_posn) / 2;

    // Where the constraint expects its peaks.
    int first = num_x, last = 0;
    // Peak 0 lands on the centre and the others in proportion: relative positions 1 and 0.5 with
    // centre 200 give 200 and 100. The peaks need not be in ascending order, since the lowest and
    // highest are tracked separately. peak[0].rel_posn must not be 0.
    for (int i = 0; i < c.num_peaks; ++i) {
        const int ci =
            to_int(c.peak[static_cast<std::size_t>(i)].rel_posn * centre / c.peak[0].rel_posn);
        if (ci < first) first = ci;
        if (ci > last) last = ci;
    }

    int result = 0;
    // A range end above half the maximum suggests that the peak is cut off or sits on a high
    // background: with a maximum of 100, a value of 60 at x1 sets the bit.
    if (0.5 * max < f.left || 0.5 * max < f.right) {
        sv_printf(cn,
                  "# Warning: Point %d: At left data[%d]=%g or right data[%d]=%g is high compared "
                  "to max=%g\n",
                  point, x1, f.left, x2, f.right, static_cast<double>(max));
        result |= PEAK_FIT_EDGES_HIGH;
    }
    // Warns when an outer peak has less than one half width of room inside x1 .. x2. The sums are
    // made in long because to_int may have returned either end of the int range.
    if (static_cast<long>(first) - hw < x1 || static_cast<long>(last) + hw > x2) {
        sv_printf(cn,
                  "# Warning: Point %d: First peak at %d seems close to x1=%d, or last peak at %d "
                  "close to x2=%d\n",
                  point, first, x1, last, x2);
        result |= PEAK_FIT_NEAR_LIMITS;
    }

    // The window keeps off channel 0 and the last channel.
    long start = static_cast<long>(first) - ext;
    if (start < 1) start = 1;
    long end = static_cast<long>(last) + ext;
    // The window may go beyond x1 .. x2, but not beyond the spectrum. For 1024 channels, a last
    // peak at 1010 with ext 50 would end at 1060 and is cut to 1022.
    if (end < 0 || end >= num_x - 1) end = num_x - 2;
    out.start = static_cast<int>(start);
    // Both ends belong to the window, hence the + 1: 50 to 149 is 100 points.
    out.m = static_cast<int>(end + 1 - start);
    out.centre = centre;
    out.hw = hw;
    out.max = to_int(max);
    out.value = f.value;
    return result;
}

// Gives each pass a different starting point, so that the solver has several chances to leave a
// poor local minimum. Passes 0 to 8 vary position and width of Gaussian seeds, later ones add the
// Lorentzian to an earlier result, and neutron-gamma pairs have a scheme of their own. The
// returned count goes with peak_fit_residuals, which recognises a Gaussian pass by it.
int peak_fit_seed(int cn, int pass, int centre, int hw, double value, const PeakFitConstraint &c,
                  const double *earlier, double *x, int debug) {
    const PeakFitCounts k = peak_fit_counts(c);
    const int np = c.num_peaks;
    const double r0 = c.peak[0].rel_posn;
    auto rel_posn = [&](int i) { return c.peak[static_cast<std::size_t>(i)].rel_posn; };
    auto rel_hgt = [&](int i) { return c.peak[static_cast<std::size_t>(i)].rel_hgt; };
    int j = 0;

    if (has(c, PEAK_FIT_NEUTRON_GAMMA) && np == 2) {
        // Neutron-gamma: 15 passes over 5 positions of peak 1 and 3 widths.
        double s = hw == 0 ? 1.0 / 2.35 : 2.0 * hw / 2.35;
        const double sigma = (pass / 5) % 3 == 0 ? s : 0.9 * s;
        if (!has(c, PEAK_FIT_EACH_POSN)) {
            // With shared positions the single parameter is the gain in channels per unit of
            // rel_posn, chosen so that peak 0 falls on the centre.
            x[j++] = centre / r0;
        } else {
            for (int i = 0; i < np; ++i) {
                // Peak 1 is tried at 0.3, 0.4, 0.5, 0.6 and 0.7 of the centre as pass % 5 goes
                // from 0 to 4: for a centre of 200 at channels 60, 80, 100, 120 and 140.
                double posn = i == 0   ? centre
                              : i == 1 ? (0.5 + 0.1 * ((pass % 5) - 2)) * centre
                                       : rel_posn(i) * centre / r0;
                if (debug >= 1) sv_printf(cn, "# Trying peak %d posn %g\n", i, posn);
                x[j++] = posn;
            }
        }
        if (!has(c, PEAK_FIT_EACH_HGT)) {
            x[j++] = value * rel_hgt(0);
        } else {
            for (int i = 0; i < np; ++i) {
                // A linked peak has no entry in x. Writing one would shift the widths that follow.
                if (linked(c, i)) continue;
                if (debug >= 1)
                    sv_printf(cn, "# Trying peak %d height %g\n", i, value * rel_hgt(i));
                x[j++] = value * rel_hgt(i);
            }
        }
        for (int i = 0; i < k.n_sig; ++i) x[j++] = sigma;
    } else if (pass <= 8) {
        // Nine combinations: pass % 3 picks the position and pass / 3 the width. For centre 200
        // and hw 10, pass 5 starts at 200 - 5 = 195 with a half width of 12.
        int p = centre;
        if (pass % 3 == 1) p = centre + hw / 2;
        if (pass % 3 == 2) p = centre - hw / 2;
        int w = hw;
        // Up to 5 channels the width changes by one whole channel, since a fifth of it would
        // mostly round down to 0. Wider peaks change by 20 percent.
        if ((pass / 3) % 3 == 1) w = hw <= 5 ? hw + 1 : hw + hw / 5;
        // A half width of 1 becomes 0 here; the sigma below then uses a FWHM of one channel
        // instead of a zero width.
        if ((pass / 3) % 3 == 2) w = hw <= 5 ? hw - 1 : hw - hw / 5;
        if (!has(c, PEAK_FIT_EACH_POSN)) {
            x[j++] = p / r0;
        } else {
            for (int i = 0; i < np; ++i) {
                const double posn = rel_posn(i) * p / r0;
                if (debug >= 1) sv_printf(cn, "# Trying peak %d posn %g\n", i, posn);
                x[j++] = posn;
            }
        }
        // Gaussian sigma from the half width at half maximum: FWHM = 2.35 sigma.
        const double s = w == 0 ? 1.0 / 2.35 : 2.0 * w / 2.35;
        if (!has(c, PEAK_FIT_EACH_HGT)) {
            x[j++] = value * rel_hgt(0);
        } else {
            // total is the relative height, at the last unlinked peak, of that peak plus the
            // linked ones handled so far; last_j is where its height sits in x. Both are reset at
            // each unlinked peak, so a linked peak corrects the nearest unlinked one before it.
            double total = 0.0;
            int last_unlinked = 0, last_j = j;
            for (int i = 0; i < np; ++i) {
                const int flags = c.peak[static_cast<std::size_t>(i)].peak_flags;
                if (i == 0 && (flags & PEAK_FLAG_LINK_HGT))
                    sv_printf(cn, "! ERROR: PEAK_FLAG_LINK_HGT flags should not be set on firt "
                                  "peak, ignoring\n");
                if (!linked(c, i)) {
                    const double h = value * rel_hgt(i);
                    total = rel_hgt(i);
                    last_unlinked = i;
                    last_j = j;
                    if (debug >= 1)
                        sv_printf(cn, "# Trying peak %d rel_hgt=%g, height %g\n", i, rel_hgt(i), h);
                    x[j++] = h;
                } else if (flags & PEAK_FLAG_OVERLAP_HGT) {
                    // The overlapping peak adds G rel_hgt to the observed maximum.
                    const double d = (rel_posn(i) - rel_posn(last_unlinked)) * p / r0;
                    // The height of a unit Gaussian at the distance d in channels: near 1 for
                    // peaks that coincide, near 0 for well separated ones, which then need no
                    // correction.
                    const double g = std::exp(-d * d / (2.0 * s * s));
                    // Lowers the seed so that the sum of the peaks, not one of them, matches the
                    // observed maximum. With value 100, relative heights 1 and 0.5 and g near 1,
                    // the seed becomes 100 / 1.5 = 66.7, and the linked peak adds the other 33.3.
                    x[last_j] = x[last_j] * total / (total + g * rel_hgt(i));
                    // Updated after the division, so with several overlapping peaks the factors
                    // multiply to the first total over the final one.
                    total += g * rel_hgt(i);
                    if (debug >= 1)
                        sv_printf(
                            cn,
                            "#  .. Scaling peak %d combined with previous hgt by %g, new hgt=%g\n",
                            i, total, x[last_j]);
                }
            }
        }
        for (int i = 0; i < k.n_sig; ++i) x[j++] = s;
    } else {
        // Passes 9 to 11: the earlier pass's peaks with Lorentzian seeds.
        for (; j < k.n_no_lor; ++j) x[j] = earlier[j];
        // The first entry of the sigma section. With a sigma per peak, the Lorentzian seeds of all
        // peaks start from that of peak 0.
        const double sigma0 = earlier[k.n_pos + k.n_hgt];
        if (!has(c, PEAK_FIT_NO_LOR)) {
            const double widths[3] = {1.2, 2.4, 4.8};
            const double fracs[3] = {0.5, 0.2, 0.1};
            // Wider tails are paired with smaller fractions. For sigma0 = 4, pass 9 seeds width
            // 4.8 and fraction 0.5, pass 10 seeds 9.6 and 0.2, pass 11 seeds 19.2 and 0.1; the min
            // keeps a higher pass number inside the arrays.
            const int step = std::min(pass - 9, 2);
            for (int i = 0; i < k.n_lor_wid; ++i) x[j++] = widths[step] * sigma0;
            for (int i = 0; i < k.n_lor_frac; ++i) x[j++] = fracs[step];
        }
        // Here the Lorentzian entries are part of the count, so the solver varies them too.
        return j;
    }
    // Taken before the Lorentzian entries are appended: they complete the vector, but this pass
    // does not fit them.
    const int fitted = j;
    // The same curve with the Lorentzian enabled: fraction 0.
    const double sigma0 = x[k.n_pos + k.n_hgt];
    for (int i = 0; i < k.n_lor_wid; ++i) x[j++] = 1.2 * sigma0;
    for (int i = 0; i < k.n_lor_frac; ++i) x[j++] = 0.0;
    return fitted;
}

// Solves shape(t) = 0.5 numerically, since the mixed shape has no simple inverse. The half width
// is first enclosed between d and 2d by doubling or halving, then refined by bisection. Height and
// position do not enter.
double peak_fit_calc_fwhm(const PeakFitPeak &peak) {
    const double sigma = peak.sigma, w = peak.lor_width, eta = peak.lor_frac;
    auto f = [&](double t) { return unit_shape(t, sigma, w, eta); };
    // A rough starting scale taken from the broader influence; the bracketing corrects it, so it
    // needs to be just positive and finite.
    double d = eta > 0.5 ? (w + sigma) / 4.0 : sigma / 2.0;
    // Written as a negation so that NaN is caught together with zero and negative values.
    if (!(d > 0.0) || !std::isfinite(d)) return 0.0;
    // Bracket the half-maximum point: f(d) >= 0.5 > f(2d).
    if (f(d) >= 0.5) {
        int k = 0;
        while (f(d) >= 0.5) {
            // 2100 doublings cross the whole exponent range of a double, so reaching the limit
            // means that no crossing exists.
            if (++k > 2100 || !std::isfinite(d)) return 0.0; // never falls to half
            d *= 2.0;
        }
        // The loop ended one doubling too far; stepping back restores f(d) >= 0.5. For sigma 1
        // without a Lorentzian, d goes 0.5, 1, 2 and returns to 1.
        d /= 2.0;
    } else {
        int k = 0;
        while (f(d) < 0.5) {
            if (++k > 2100 || d == 0.0) return 0.0; // below half at once: no width
            d /= 2.0;
        }
    }
    // Builds the half width from ever smaller steps, keeping a step if the curve is still at least
    // half there. In the example 1 is kept, 1.5 and 1.25 are refused, 1.125 is kept, and x
    // approaches 1.177. The 56 halvings exceed the 53-bit precision of a double.
    double x = 0.0;
    for (int i = 0; i < 56; ++i) {
        const double t = x + d;
        d /= 2.0;
        if (f(t) >= 0.5) x = t;
    }
    // The shape is symmetric, so the full width is twice the half width: about 2.355 in the
    // example.
    return 2.0 * x;
}

double peak_fit_calc_tail_to_total(std::span<const float> data, int num_peaks,
                                   const PeakFitPeak *peaks) {
    const int num_x = static_cast<int>(data.size());
    if (num_peaks < 2) return -1.0;
    const double p0 = peaks[0].posn, p1 = peaks[1].posn;
    // The negated form also rejects NaN positions, which would otherwise reach the casts to int
    // below.
    if (!(p0 >= 0 && p0 < num_x && p1 >= 0 && p1 < num_x)) return -1.0;
    // Integer sums lose the fraction at each step, not once at the end: three channels of 1.5 give
    // 1, 2, 3 and not 4.5.
    int tail = 0, total = 0;
    // Each addition in single precision, truncated toward zero.
    auto add = [](int sum, float v) { return to_int(static_cast<float>(sum) + v); };
    // With posn0 = 200 the tail covers channels 170 to 190, ends included. The test against num_x
    // stops the loop at the end of the spectrum.
    for (int k = static_cast<int>(0.85 * p0); k < num_x && k <= 0.95 * p0; ++k)
        tail = add(tail, data[static_cast<std::size_t>(k)]);
    for (int k = static_cast<int>(0.85 * p0); k < num_x && k <= 1.15 * p1; ++k)
        total = add(total, data[static_cast<std::size_t>(k)]);
    // Guards the division; -1.0 also marks the other cases without a ratio.
    if (total == 0) return -1.0;
    return static_cast<double>(tail) / total;
}

double peak_fit_calc_peak_total(std::span<const float> data, int num_peaks,
                                const PeakFitPeak *peaks, bool single) {
    const int num_x = static_cast<int>(data.size());
    const double p0 = peaks[0].posn, p1 = num_peaks > 1 ? peaks[1].posn : p0;
    // Positions outside the spectrum are clamped here, not rejected as in the tail-to-total ratio,
    // so a sum is returned for them as well.
    const int a = std::max(0, to_int(0.85 * p0));
    int b = to_int(1.15 * p1);
    // An upper end below 0 or past the spectrum becomes the last channel. If a then lies above b,
    // the loop does not run and the result is 0.
    if (b < 0 || b >= num_x) b = num_x - 1;
    double sum = 0.0;
    // Kept beside the double sum because rounding differs: a float holding 16777216 no longer
    // changes when 1 is added.
    float fsum = 0.0f;
    for (int k = a; k <= b; ++k) {
        sum += data[static_cast<std::size_t>(k)];
        fsum += data[static_cast<std::size_t>(k)];
    }
    return single ? fsum : sum;
}

double peak_fit_calc_mca_total(std::span<const float> data) {
    double sum = 0.0;
    for (float v : data) sum += v;
    return sum;
}

double peak_fit_calc_mca_most_total(std::span<const float> data) {
    double sum = 0.0;
    // A spectrum of 200 channels or fewer gives 0, because the loop does not start.
    for (std::size_t k = 200; k < data.size(); ++k) sum += data[k];
    return sum;
}
