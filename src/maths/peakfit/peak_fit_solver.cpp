// The solver passes of a peak fit and its outputs.
#include "maths/peakfit/peak_fit_solver.h"

#include "datamod/img_mod.h"
#include "lang/session_api.h"
#include "maths/lmdif.h"
#include "maths/peakfit/peak_fit_model.h"
#include "maths/peakfit/peak_fit_modules.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

std::atomic<int> peak_fit_debug{0};
std::atomic<int> peak_fit_single_pass{-1};

namespace {

using ko::maths::PeakFitResult;
using ko::maths::PeakFitWork;

// The model of a parameter vector over every channel.
std::vector<float> model_curve(const PeakFitConstraint &c, const double *x, bool enb_lor,
                               int num_x) {
    PeakFitPeak peaks[PEAK_FIT_MAX_PEAKS];
    peak_fit_x_to_trial_peak(c, x, peaks, enb_lor ? 1 : 0);
    std::vector<float> curve(static_cast<std::size_t>(num_x));
    for (int e = 0; e < num_x; ++e)
        curve[static_cast<std::size_t>(e)] =
            static_cast<float>(peak_fit_calc_point(e, c.num_peaks, peaks));
    return curve;
}

// Rows 2 and 3 of a plane: the fitted model and data - model.
std::string save_fit_rows(const PeakFitWork &work, int plane, std::span<const float> data,
                          const std::vector<float> &fit) {
    std::vector<float> resid(fit.size());
    for (std::size_t i = 0; i < fit.size(); ++i) resid[i] = data[i] - fit[i];
    std::string why = work.write_row(plane, 2, fit);
    if (why.empty()) why = work.write_row(plane, 3, resid);
    return why;
}

// The debug module of a solve (debug level 2 or more), released at the end.
struct DebugModule {
    mh_com *link = nullptr;
    void *mod = nullptr;
    ~DebugModule() {
        if (link) munlink(link);
    }
};

} // namespace

int peak_fit_run_solver(const PeakFitSolverArgs &a) {
    const int cn = a.cn;
    const int debug = a.debug;
    const PeakFitConstraint &c = *a.constraint;
    if (debug != 0) sv_printf(cn, "# Starting peak_fit_run solver x=%d..%d\n", a.x1, a.x2);
    if (c.num_peaks < 1 || c.num_peaks > PEAK_FIT_MAX_PEAKS) {
        sv_printf(cn, "! ERROR: A fit needs 1..%d peaks, not %d\n", PEAK_FIT_MAX_PEAKS,
                  c.num_peaks);
        return -1;
    }
    const PeakFitCounts counts = peak_fit_counts(c);
    const int n = counts.n;
    if (debug >= 1) sv_printf(cn, "# .... Determined n=%d\n", n);
    if (a.single_pass > 8 || a.single_pass < -1) {
        sv_printf(cn, "! ERROR: Single pass must be -1 or 0..8, not %d\n", a.single_pass);
        return -1;
    }

    PeakFitWork work;
    PeakFitResult res;
    std::string why = work.attach(a.work_module);
    if (why.empty()) why = res.attach(a.result_module);
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: Point %d: %s\n", a.point, why.c_str());
        return -1;
    }
    const int num_x = work.num_x();
    if (a.result_column < 0 || a.result_column >= res.shape.num_x) {
        sv_printf(cn, "! ERROR: Result column %d is outside 0..%d of the result module\n",
                  a.result_column, res.shape.num_x - 1);
        return -1;
    }
    int x1 = a.x1, x2 = a.x2;
    if (x1 < 0 || x2 < 0) {
        x1 = 0;
        x2 = num_x - 1;
    }
    if (x1 > x2) std::swap(x1, x2);
    if (x2 >= num_x) {
        sv_printf(cn, "! ERROR: Search limits %d..%d lie outside 0..%d\n", x1, x2, num_x - 1);
        return -1;
    }

    std::vector<float> data;
    std::vector<double> store; // the parameter vectors of the 15 passes
    try {
        data.resize(static_cast<std::size_t>(num_x));
        store.assign(static_cast<std::size_t>(PEAK_FIT_PASSES) * n, 0.0);
    } catch (const std::bad_alloc &) {
        sv_printf(cn, "! ERROR: Cannot malloc memory for x vector\n");
        return -1;
    }
    why = work.read_row(0, 0, data);
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: Point %d: %s\n", a.point, why.c_str());
        return -1;
    }
    if (debug >= 2) sv_printf(cn, "# Calling peak_fit_initialise\n");

    PeakFitWindow win;
    int result = peak_fit_search(cn, a.point, data, work, x1, x2, c, a.typical_width, debug, win);
    if (result < 0) return -1;
    if (debug != 0) sv_printf(cn, "# determined region start=%d, size = %d\n", win.start, win.m);
    const int m = win.m;
    // A value that is not a number would make every residual of every
    // pass undefined, and the seeds would pass for a fit.
    for (int i = win.start; i < win.start + m && i < num_x; ++i) {
        const float v = data[static_cast<std::size_t>(i)];
        if (!std::isfinite(v)) {
            sv_printf(cn, "! ERROR: Point %d: Channel %d in the fit window holds %g, not a count\n",
                      a.point, i, static_cast<double>(v));
            return -1;
        }
    }
    std::vector<double> fvec;
    try {
        fvec.resize(static_cast<std::size_t>(std::max(m, 0)));
    } catch (const std::bad_alloc &) {
        sv_printf(cn, "! ERROR: Cannot malloc memory for x vector\n");
        return -1;
    }
    auto vec = [&](int pass) { return store.data() + static_cast<std::size_t>(pass) * n; };

    const bool no_lor = (c.fit_flags & PEAK_FIT_NO_LOR) != 0;
    const bool ng = (c.fit_flags & PEAK_FIT_NEUTRON_GAMMA) != 0;
    const double threshold1 = no_lor ? 4 : 7, threshold2 = no_lor ? 16 : 28;
    int info[PEAK_FIT_PASSES] = {};
    double resid[PEAK_FIT_PASSES] = {};
    int best = 0;
    bool solved = false;
    double last_resid = -1.0;

    PeakFitSolve ctx;
    ctx.constraint = &c;
    ctx.n_no_lor = counts.n_no_lor;
    ctx.debug = debug;
    ctx.debug_cn = cn;
    ctx.region_start = win.start;
    ctx.measured_peaks = data.data() + win.start;
    ctx.fitter_peak = a.result_column;
    auto residuals = [&ctx](int mm, int nn, const double *x, double *f) {
        peak_fit_residuals(ctx, mm, nn, x, f);
    };
    DebugModule dbg_mod;

    const bool low1 = win.max < threshold1;
    const bool low2 = !low1 && win.max < threshold2;
    if (low1) {
        sv_printf(cn, "# Found peak < %g height, so not trying fit\n", threshold1);
        result = win.max == 0 ? PEAK_FIT_LOW_NOT_FITTED | PEAK_FIT_EMPTY : PEAK_FIT_LOW_NOT_FITTED;
    } else if (low2) {
        result = PEAK_FIT_LOW;
    }
    if (low1 || (low2 && a.skip_if_low)) {
        peak_fit_seed(cn, 0, win.centre, win.hw, win.value, c, vec(0), vec(0), debug);
    } else if (m < n) {
        sv_printf(cn, "! ERROR: Point %d: Fit window of %d points is too small for %d parameters\n",
                  a.point, m, n);
        return -1;
    } else {
        const int first = a.single_pass >= 0 ? a.single_pass : 0;
        const int last = a.single_pass >= 0 ? a.single_pass : ng ? 14 : 11;
        best = first;
        for (int p = first; p <= last; ++p) {
            if (p == 9) {
                best = 0;
                for (int q = 1; q <= 8; ++q)
                    if (resid[q] < resid[best]) best = q;
            }
            const int np =
                peak_fit_seed(cn, p, win.centre, win.hw, win.value, c, vec(best), vec(p), debug);
            const bool enb_lor = np == n;
            if (a.save_fit) {
                if (debug != 0) sv_printf(cn, "# Saving starting point fit to peak_fit module\n");
                why = work.write_row(p, 1, model_curve(c, vec(p), enb_lor, num_x));
                if (!why.empty()) {
                    sv_printf(cn, "! ERROR: Point %d: %s\n", a.point, why.c_str());
                    return -1;
                }
            }
            if (debug >= 2 && !dbg_mod.mod) {
                const std::string name = "peakfit_debug" + std::to_string(m);
                dbg_mod.mod =
                    app_mkmod_head(cn, name.c_str(), m, 1000, "X", "Attempt", 2, &dbg_mod.link);
                ctx.debug_mod = dbg_mod.mod;
            }
            ctx.num_calls = 0;
            ctx.fitter_pass = 0;
            const double tol = ng || p >= 9 ? 1e-5 : 1e-4;
            info[p] = ko::maths::lmdif1(
                residuals, m, std::span<double>(vec(p), static_cast<std::size_t>(np)), fvec, tol);
            solved = true;
            double r = 0.0;
            if (ng) {
                // Mean square up to two widths above peak 0.
                PeakFitPeak peaks[PEAK_FIT_MAX_PEAKS];
                peak_fit_x_to_trial_peak(c, vec(p), peaks, enb_lor ? 1 : 0);
                const double top = peaks[0].posn + 2.0 * peaks[0].sigma;
                const double limit = top >= 2147483647.0    ? 2147483647.0
                                     : top <= -2147483648.0 ? -2147483648.0
                                                            : top;
                const long lim = static_cast<long>(limit);
                int count = 0;
                for (int i = 0; i < m && (i <= 2 || win.start + i <= lim); ++i, ++count)
                    r += fvec[static_cast<std::size_t>(i)] * fvec[static_cast<std::size_t>(i)];
                r /= count;
            } else {
                for (double f : fvec) r += f * f;
            }
            resid[p] = r;
            last_resid = r;
            if (debug != 0) {
                sv_printf(cn, "# Pass %d, Solver returns %d after %d calls, tol =%g, residual=%g\n",
                          p, info[p], ctx.num_calls, tol, r);
                const double eps = ko::maths::machine_precision();
                sv_printf(cn, "# Note machine precission = %g, sqrt(machine prec) = %g\n", eps,
                          std::sqrt(eps));
            }
            if (a.save_fit) {
                if (debug != 0) sv_printf(cn, "# Saving trail fit %d to peak_fit module\n", p);
                why = save_fit_rows(work, p, data, model_curve(c, vec(p), enb_lor, num_x));
                if (!why.empty()) {
                    sv_printf(cn, "! ERROR: Point %d: %s\n", a.point, why.c_str());
                    return -1;
                }
            }
        }
        if (a.single_pass < 0) {
            best = first;
            for (int q = first + 1; q <= last; ++q)
                if (resid[q] < resid[best]) best = q;
            ctx.num_calls = 0;
            ctx.fitter_pass = 0;
            info[best] = ko::maths::lmdif1(
                residuals, m, std::span<double>(vec(best), static_cast<std::size_t>(n)), fvec,
                1e-6);
            double r = 0.0;
            for (double f : fvec) r += f * f;
            last_resid = r;
            if (debug != 0)
                sv_printf(cn,
                          "# Refining best pass=%d, Solver returns %d after %d calls, tol =%g, "
                          "residual=%g\n",
                          best, info[best], ctx.num_calls, 1e-6, r);
        }
    }

    // The outputs, from the best vector with the Lorentzian enabled.
    PeakFitPeak peaks[PEAK_FIT_MAX_PEAKS];
    peak_fit_x_to_trial_peak(c, vec(best), peaks, 1);
    if (a.save_fit) {
        if (debug != 0) sv_printf(cn, "# Saving fit to peak_fit module ROW 0\n");
        why = save_fit_rows(work, 0, data, model_curve(c, vec(best), true, num_x));
        if (!why.empty()) {
            sv_printf(cn, "! ERROR: Point %d: %s\n", a.point, why.c_str());
            return -1;
        }
    }
    const PeakFitPeak &p0 = peaks[0];
    const double fwhm = peak_fit_calc_fwhm(p0);
    const double g = p0.posn / c.peak[0].rel_posn; // channels per keV
    const double num_sum = a.num_sum;
    if (a.print)
        sv_printf(cn,
                  "# Point %d : Fitted posn=%g, Hgt=%g, FWHM (kev)=%g, sigma=%g, lor_wid=%g, "
                  "lor_frac=%g\n",
                  a.point, p0.posn, p0.height / num_sum, fwhm / g, p0.sigma, p0.lor_width,
                  p0.lor_frac);

    // The outputs are collected, then written into the column at once.
    std::vector<float> values;
    bool full = false;
    auto put = [&](double value) {
        if (static_cast<int>(values.size()) >= res.shape.num_y) {
            if (!full) sv_printf(cn, "! Out of space in result mod\n");
            full = true;
            return false;
        }
        values.push_back(static_cast<float>(value));
        return true;
    };
    auto write_outputs = [&] {
        why = res.write_column(a.result_column, 0, values);
        if (!why.empty()) {
            sv_printf(cn, "! ERROR: Point %d: %s\n", a.point, why.c_str());
            return -1;
        }
        return result;
    };
    if (a.save_flags & PEAK_FIT_PER_PEAK) {
        const int np = c.num_peaks;
        bool ok = true;
        const int n_posn = (c.fit_flags & PEAK_FIT_EACH_POSN) ? np : 1;
        const int n_hgt = (c.fit_flags & PEAK_FIT_EACH_HGT) ? np : 1;
        for (int i = 0; ok && i < n_posn; ++i) ok = put(peaks[i].posn);
        for (int i = 0; ok && i < n_hgt; ++i) ok = put(peaks[i].height / num_sum);
        if (c.fit_flags & PEAK_FIT_EACH_SIGMA)
            for (int i = 0; ok && i < np; ++i) ok = put(peak_fit_calc_fwhm(peaks[i]));
        else if (ok)
            put(fwhm);
        return write_outputs();
    }

    const int num_x_data = num_x;
    auto valley = [&]() {
        if (c.num_peaks < 2) return 1.0;
        const double q0 = std::floor(p0.posn), q1 = std::floor(peaks[1].posn);
        if (!(q0 >= 0 && q0 < num_x_data && q1 >= 0 && q1 < num_x_data)) return 1.0;
        const int i0 = static_cast<int>(p0.posn), i1 = static_cast<int>(peaks[1].posn);
        float low = data[static_cast<std::size_t>(i0)];
        for (int i = i0; i <= i1; ++i) low = std::min(low, data[static_cast<std::size_t>(i)]);
        return static_cast<double>(low) / data[static_cast<std::size_t>(i0)];
    };
    for (int bit = 0; bit < 16; ++bit) {
        if (!(a.save_flags >> bit & 1)) continue;
        double v = 0.0;
        switch (bit) {
        case 0:
            v = p0.posn;
            break;
        case 1:
            v = p0.height / num_sum;
            break;
        case 2:
            v = p0.sigma;
            break;
        case 3:
            v = p0.lor_width;
            break;
        case 4:
            v = p0.lor_frac;
            break;
        case 5:
            v = g;
            break;
        case 6:
            v = fwhm;
            break;
        case 7:
            v = fwhm / g;
            break;
        case 8:
            v = valley();
            break;
        case 9:
            v = peak_fit_calc_tail_to_total(data, c.num_peaks, peaks);
            break;
        case 10:
            v = peak_fit_calc_peak_total(data, c.num_peaks, peaks, a.single_precision_peaks_total) /
                num_sum;
            break;
        case 11:
            v = peak_fit_calc_mca_total(data) / num_sum;
            break;
        case 12:
            v = solved ? info[best] : 0;
            break;
        case 13:
            v = best;
            break;
        case 14:
            v = last_resid;
            break;
        case 15:
            v = peak_fit_calc_mca_most_total(data) / num_sum;
            break;
        }
        if (!put(v)) break;
    }
    return write_outputs();
}
