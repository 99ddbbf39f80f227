// The solver passes of a peak fit and its outputs.
#include "maths/peakfit/peak_fit_solver.h"

#include "datamod/img_mod.h"
#include "maths/lmdif.h"
#include "maths/peakfit/peak_fit_model.h"
#include "maths/peakfit/peak_fit_modules.h"
#include "session_api/session_api.h"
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

// The outputs of the standard layout, by their bit in save_flags (the
// names of the result rows: peak_fit_func_names, then peak_fit_extra_names).
enum class Output {
    posn,           // position of peak 0 (channels)
    height,         // height of peak 0 per summed spectrum
    sigma,          // Gaussian width of peak 0
    lor_width,      // Lorentzian half width of peak 0
    lor_frac,       // Lorentzian fraction of peak 0
    eng_cal,        // energy scale, channels per keV
    fwhm_codes,     // FWHM of peak 0 in channels
    fwhm_kev,       // FWHM of peak 0 in keV
    valley_peak,    // lowest data between peaks 0 and 1 over the data at peak 0
    tail_total,     // tail to total
    peaks_total,    // counts in the peaks per summed spectrum
    mca_total,      // counts in the spectrum per summed spectrum
    info,           // the least-squares result of the best pass (0 unfitted)
    best_pass,      // the pass whose vector gave the outputs
    residual,       // the sum of squares of the last solve
    mca_most_total, // counts in most of the spectrum per summed spectrum
};
constexpr int kNumOutputs = static_cast<int>(Output::mca_most_total) + 1;
static_assert(kNumOutputs == PEAK_FIT_NUM_OUTPUTS);
static_assert(static_cast<int>(Output::info) == PEAK_FIT_FIRST_EXTRA_OUTPUT);

// Passes 0 .. 8 are seeded from the table; from pass 9 on, each starts from
// the best of them.
constexpr int kFirstRefinedPass = 9;
constexpr int kLastPlainPass = 11;        // the last pass of an ordinary fit
constexpr int kLastNeutronGammaPass = 14; // the last pass of a neutron-gamma fit
// Tolerances of the least-squares solves: the seeded passes, the passes
// from the best seed (and every neutron-gamma pass), and the refinement.
constexpr double kSeedTolerance = 1e-4;
constexpr double kRefinedTolerance = 1e-5;
constexpr double kFinalTolerance = 1e-6;
// Maxima below the first threshold are not fitted; below the second they
// are fitted unless the caller retries with summed neighbours.  Without
// Lorentzian tails a peak of fewer counts still shows its shape.
constexpr double kNotFittedBelow = 7, kNotFittedBelowNoLor = 4;
constexpr double kLowBelow = 28, kLowBelowNoLor = 16;

// One solve of one spectrum: its modules, its data and the vectors of every
// pass; one method per step of peak_fit_run_solver.
class SolverRun {
  public:
    explicit SolverRun(const PeakFitSolverArgs &a)
        : a_(a), cn_(a.cn), debug_(a.debug), c_(*a.constraint) {}

    // Number of peaks and the single pass.
    bool check_inputs();
    // The work and result modules, the search limits and the spectrum.
    bool attach_inputs();
    // The main peak and the fit window; false after an error line.
    bool find_window();
    // The result code of a low maximum; true when the spectrum is fitted.
    bool classify_signal();
    // The seed of a spectrum that is not fitted (vector 0).
    void seed_unfitted();
    bool window_fits_parameters() const;
    bool run_seeded_passes();
    void refine_best();
    // The fitted quantities into the result column; the result code or -1.
    int collect_outputs();

  private:
    double *vec(int pass) { return store_.data() + static_cast<std::size_t>(pass) * n_; }
    bool run_pass(int pass);
    // A module that could not be read or written.
    void report(const std::string &why) const {
        sv_printf(cn_, "! ERROR: Point %d: %s\n", a_.point, why.c_str());
    }
    bool write_per_peak(const PeakFitPeak *peaks, double fwhm);
    double output_value(Output which, const PeakFitPeak *peaks, double fwhm, double g) const;
    bool put(double value);

    const PeakFitSolverArgs &a_;
    const int cn_;
    const int debug_;
    const PeakFitConstraint &c_;
    PeakFitCounts counts_{};
    int n_ = 0; // parameters of a full vector
    PeakFitWork work_;
    PeakFitResult res_;
    int num_x_ = 0;
    int x1_ = 0, x2_ = 0;
    std::vector<float> data_;
    std::vector<double> store_; // the parameter vectors of the 15 passes
    std::vector<double> fvec_;
    PeakFitWindow win_;
    int result_ = 0;
    bool ng_ = false;
    int info_[PEAK_FIT_PASSES] = {};
    double resid_[PEAK_FIT_PASSES] = {};
    int best_ = 0;
    bool solved_ = false;
    double last_resid_ = -1.0;
    int first_pass_ = 0, last_pass_ = 0;
    PeakFitSolve ctx_;
    DebugModule dbg_mod_;
    std::vector<float> values_; // the outputs, written into the column at once
    bool full_ = false;
};

bool SolverRun::check_inputs() {
    if (debug_ != 0) sv_printf(cn_, "# Starting peak_fit_run solver x=%d..%d\n", a_.x1, a_.x2);
    if (c_.num_peaks < 1 || c_.num_peaks > PEAK_FIT_MAX_PEAKS) {
        sv_printf(cn_, "! ERROR: A fit needs 1..%d peaks, not %d\n", PEAK_FIT_MAX_PEAKS,
                  c_.num_peaks);
        return false;
    }
    counts_ = peak_fit_counts(c_);
    n_ = counts_.n;
    if (debug_ >= 1) sv_printf(cn_, "# .... Determined n=%d\n", n_);
    if (a_.single_pass > 8 || a_.single_pass < -1) {
        sv_printf(cn_, "! ERROR: Single pass must be -1 or 0..8, not %d\n", a_.single_pass);
        return false;
    }
    return true;
}

bool SolverRun::attach_inputs() {
    std::string why = work_.attach(a_.work_module);
    if (why.empty()) why = res_.attach(a_.result_module);
    if (!why.empty()) {
        report(why);
        return false;
    }
    num_x_ = work_.num_x();
    if (a_.result_column < 0 || a_.result_column >= res_.shape.num_x) {
        sv_printf(cn_, "! ERROR: Result column %d is outside 0..%d of the result module\n",
                  a_.result_column, res_.shape.num_x - 1);
        return false;
    }
    // Negative limits mean the whole spectrum; limits in either order.
    x1_ = a_.x1;
    x2_ = a_.x2;
    if (x1_ < 0 || x2_ < 0) {
        x1_ = 0;
        x2_ = num_x_ - 1;
    }
    if (x1_ > x2_) std::swap(x1_, x2_);
    if (x2_ >= num_x_) {
        sv_printf(cn_, "! ERROR: Search limits %d..%d lie outside 0..%d\n", x1_, x2_, num_x_ - 1);
        return false;
    }
    try {
        data_.resize(static_cast<std::size_t>(num_x_));
        store_.assign(static_cast<std::size_t>(PEAK_FIT_PASSES) * n_, 0.0);
    } catch (const std::bad_alloc &) {
        sv_printf(cn_, "! ERROR: Cannot malloc memory for x vector\n");
        return false;
    }
    why = work_.read_row(0, 0, data_);
    if (!why.empty()) {
        report(why);
        return false;
    }
    if (debug_ >= 2) sv_printf(cn_, "# Calling peak_fit_initialise\n");
    return true;
}

bool SolverRun::find_window() {
    result_ =
        peak_fit_search(cn_, a_.point, data_, work_, x1_, x2_, c_, a_.typical_width, debug_, win_);
    if (result_ < 0) return false;
    if (debug_ != 0)
        sv_printf(cn_, "# determined region start=%d, size = %d\n", win_.start, win_.m);
    // A value that is not a number would make every residual of every
    // pass undefined, and the seeds would pass for a fit.
    for (int i = win_.start; i < win_.start + win_.m && i < num_x_; ++i) {
        const float v = data_[static_cast<std::size_t>(i)];
        if (!std::isfinite(v)) {
            sv_printf(cn_,
                      "! ERROR: Point %d: Channel %d in the fit window holds %g, not a count\n",
                      a_.point, i, static_cast<double>(v));
            return false;
        }
    }
    try {
        fvec_.resize(static_cast<std::size_t>(std::max(win_.m, 0)));
    } catch (const std::bad_alloc &) {
        sv_printf(cn_, "! ERROR: Cannot malloc memory for x vector\n");
        return false;
    }
    ctx_.constraint = &c_;
    ctx_.n_no_lor = counts_.n_no_lor;
    ctx_.debug = debug_;
    ctx_.debug_cn = cn_;
    ctx_.region_start = win_.start;
    ctx_.measured_peaks = data_.data() + win_.start;
    ctx_.fitter_peak = a_.result_column;
    return true;
}

bool SolverRun::classify_signal() {
    const bool no_lor = (c_.fit_flags & PEAK_FIT_NO_LOR) != 0;
    ng_ = (c_.fit_flags & PEAK_FIT_NEUTRON_GAMMA) != 0;
    const double threshold1 = no_lor ? kNotFittedBelowNoLor : kNotFittedBelow;
    const double threshold2 = no_lor ? kLowBelowNoLor : kLowBelow;
    const bool low1 = win_.max < threshold1;
    const bool low2 = !low1 && win_.max < threshold2;
    if (low1) {
        sv_printf(cn_, "# Found peak < %g height, so not trying fit\n", threshold1);
        result_ =
            win_.max == 0 ? PEAK_FIT_LOW_NOT_FITTED | PEAK_FIT_EMPTY : PEAK_FIT_LOW_NOT_FITTED;
    } else if (low2) {
        result_ = PEAK_FIT_LOW;
    }
    return !(low1 || (low2 && a_.skip_if_low));
}

void SolverRun::seed_unfitted() {
    peak_fit_seed(cn_, 0, win_.centre, win_.hw, win_.value, c_, vec(0), vec(0), debug_);
}

bool SolverRun::window_fits_parameters() const {
    if (win_.m >= n_) return true;
    sv_printf(cn_, "! ERROR: Point %d: Fit window of %d points is too small for %d parameters\n",
              a_.point, win_.m, n_);
    return false;
}

bool SolverRun::run_pass(int p) {
    const int m = win_.m;
    if (p == kFirstRefinedPass) {
        best_ = 0;
        for (int q = 1; q < kFirstRefinedPass; ++q)
            if (resid_[q] < resid_[best_]) best_ = q;
    }
    const int np =
        peak_fit_seed(cn_, p, win_.centre, win_.hw, win_.value, c_, vec(best_), vec(p), debug_);
    // A seed of fewer parameters leaves the Lorentzian tails out.
    const bool enb_lor = np == n_;
    if (a_.save_fit) {
        if (debug_ != 0) sv_printf(cn_, "# Saving starting point fit to peak_fit module\n");
        const std::string why = work_.write_row(p, 1, model_curve(c_, vec(p), enb_lor, num_x_));
        if (!why.empty()) {
            report(why);
            return false;
        }
    }
    if (debug_ >= 2 && !dbg_mod_.mod) {
        const std::string name = "peakfit_debug" + std::to_string(m);
        // Not held: a debugging record, made once per fit.
        dbg_mod_.mod =
            app_mkmod_head(cn_, name.c_str(), m, 1000, "X", "Attempt", 2, &dbg_mod_.link);
        ctx_.debug_mod = dbg_mod_.mod;
    }
    ctx_.num_calls = 0;
    ctx_.fitter_pass = 0;
    const double tol = ng_ || p >= kFirstRefinedPass ? kRefinedTolerance : kSeedTolerance;
    auto residuals = [this](int mm, int nn, const double *x, double *f) {
        peak_fit_residuals(ctx_, mm, nn, x, f);
    };
    info_[p] = ko::maths::lmdif1(
        residuals, m, std::span<double>(vec(p), static_cast<std::size_t>(np)), fvec_, tol);
    solved_ = true;
    double r = 0.0;
    if (ng_) {
        // Mean square up to two widths above peak 0.
        PeakFitPeak peaks[PEAK_FIT_MAX_PEAKS];
        peak_fit_x_to_trial_peak(c_, vec(p), peaks, enb_lor ? 1 : 0);
        const double top = peaks[0].posn + 2.0 * peaks[0].sigma;
        const double limit = top >= 2147483647.0    ? 2147483647.0
                             : top <= -2147483648.0 ? -2147483648.0
                                                    : top;
        const long lim = static_cast<long>(limit);
        int count = 0;
        for (int i = 0; i < m && (i <= 2 || win_.start + i <= lim); ++i, ++count)
            r += fvec_[static_cast<std::size_t>(i)] * fvec_[static_cast<std::size_t>(i)];
        r /= count;
    } else {
        for (double f : fvec_) r += f * f;
    }
    resid_[p] = r;
    last_resid_ = r;
    if (debug_ != 0) {
        sv_printf(cn_, "# Pass %d, Solver returns %d after %d calls, tol =%g, residual=%g\n", p,
                  info_[p], ctx_.num_calls, tol, r);
        const double eps = ko::maths::machine_precision();
        sv_printf(cn_, "# Note machine precission = %g, sqrt(machine prec) = %g\n", eps,
                  std::sqrt(eps));
    }
    if (a_.save_fit) {
        if (debug_ != 0) sv_printf(cn_, "# Saving trail fit %d to peak_fit module\n", p);
        const std::string why =
            save_fit_rows(work_, p, data_, model_curve(c_, vec(p), enb_lor, num_x_));
        if (!why.empty()) {
            report(why);
            return false;
        }
    }
    return true;
}

bool SolverRun::run_seeded_passes() {
    first_pass_ = a_.single_pass >= 0 ? a_.single_pass : 0;
    last_pass_ = a_.single_pass >= 0 ? a_.single_pass
                 : ng_               ? kLastNeutronGammaPass
                                     : kLastPlainPass;
    best_ = first_pass_;
    for (int p = first_pass_; p <= last_pass_; ++p)
        if (!run_pass(p)) return false;
    return true;
}

void SolverRun::refine_best() {
    if (a_.single_pass >= 0) return;
    best_ = first_pass_;
    for (int q = first_pass_ + 1; q <= last_pass_; ++q)
        if (resid_[q] < resid_[best_]) best_ = q;
    ctx_.num_calls = 0;
    ctx_.fitter_pass = 0;
    auto residuals = [this](int mm, int nn, const double *x, double *f) {
        peak_fit_residuals(ctx_, mm, nn, x, f);
    };
    info_[best_] = ko::maths::lmdif1(residuals, win_.m,
                                     std::span<double>(vec(best_), static_cast<std::size_t>(n_)),
                                     fvec_, kFinalTolerance);
    double r = 0.0;
    for (double f : fvec_) r += f * f;
    last_resid_ = r;
    if (debug_ != 0)
        sv_printf(cn_,
                  "# Refining best pass=%d, Solver returns %d after %d calls, tol =%g, "
                  "residual=%g\n",
                  best_, info_[best_], ctx_.num_calls, kFinalTolerance, r);
}

bool SolverRun::put(double value) {
    if (static_cast<int>(values_.size()) >= res_.shape.num_y) {
        if (!full_) sv_printf(cn_, "! Out of space in result mod\n");
        full_ = true;
        return false;
    }
    values_.push_back(static_cast<float>(value));
    return true;
}

// Positions, heights and FWHMs: one per peak where the constraint fits
// them per peak, else one.
bool SolverRun::write_per_peak(const PeakFitPeak *peaks, double fwhm) {
    const double num_sum = a_.num_sum;
    const int np = c_.num_peaks;
    bool ok = true;
    const int n_posn = (c_.fit_flags & PEAK_FIT_EACH_POSN) ? np : 1;
    const int n_hgt = (c_.fit_flags & PEAK_FIT_EACH_HGT) ? np : 1;
    for (int i = 0; ok && i < n_posn; ++i) ok = put(peaks[i].posn);
    for (int i = 0; ok && i < n_hgt; ++i) ok = put(peaks[i].height / num_sum);
    if (c_.fit_flags & PEAK_FIT_EACH_SIGMA)
        for (int i = 0; ok && i < np; ++i) ok = put(peak_fit_calc_fwhm(peaks[i]));
    else if (ok)
        put(fwhm);
    return ok;
}

double SolverRun::output_value(Output which, const PeakFitPeak *peaks, double fwhm,
                               double g) const {
    const PeakFitPeak &p0 = peaks[0];
    const double num_sum = a_.num_sum;
    switch (which) {
    case Output::posn:
        return p0.posn;
    case Output::height:
        return p0.height / num_sum;
    case Output::sigma:
        return p0.sigma;
    case Output::lor_width:
        return p0.lor_width;
    case Output::lor_frac:
        return p0.lor_frac;
    case Output::eng_cal:
        return g;
    case Output::fwhm_codes:
        return fwhm;
    case Output::fwhm_kev:
        return fwhm / g;
    case Output::valley_peak: {
        if (c_.num_peaks < 2) return 1.0;
        const double q0 = std::floor(p0.posn), q1 = std::floor(peaks[1].posn);
        if (!(q0 >= 0 && q0 < num_x_ && q1 >= 0 && q1 < num_x_)) return 1.0;
        const int i0 = static_cast<int>(p0.posn), i1 = static_cast<int>(peaks[1].posn);
        float low = data_[static_cast<std::size_t>(i0)];
        for (int i = i0; i <= i1; ++i) low = std::min(low, data_[static_cast<std::size_t>(i)]);
        return static_cast<double>(low) / data_[static_cast<std::size_t>(i0)];
    }
    case Output::tail_total:
        return peak_fit_calc_tail_to_total(data_, c_.num_peaks, peaks);
    case Output::peaks_total:
        return peak_fit_calc_peak_total(data_, c_.num_peaks, peaks,
                                        a_.single_precision_peaks_total) /
               num_sum;
    case Output::mca_total:
        return peak_fit_calc_mca_total(data_) / num_sum;
    case Output::info:
        return solved_ ? info_[best_] : 0;
    case Output::best_pass:
        return best_;
    case Output::residual:
        return last_resid_;
    case Output::mca_most_total:
        return peak_fit_calc_mca_most_total(data_) / num_sum;
    }
    return 0.0;
}

int SolverRun::collect_outputs() {
    // The outputs, from the best vector with the Lorentzian enabled.
    PeakFitPeak peaks[PEAK_FIT_MAX_PEAKS];
    peak_fit_x_to_trial_peak(c_, vec(best_), peaks, 1);
    if (a_.save_fit) {
        if (debug_ != 0) sv_printf(cn_, "# Saving fit to peak_fit module ROW 0\n");
        const std::string why =
            save_fit_rows(work_, 0, data_, model_curve(c_, vec(best_), true, num_x_));
        if (!why.empty()) {
            report(why);
            return -1;
        }
    }
    const PeakFitPeak &p0 = peaks[0];
    const double fwhm = peak_fit_calc_fwhm(p0);
    const double g = p0.posn / c_.peak[0].rel_posn; // channels per keV
    const double num_sum = a_.num_sum;
    if (a_.print)
        sv_printf(cn_,
                  "# Point %d : Fitted posn=%g, Hgt=%g, FWHM (kev)=%g, sigma=%g, lor_wid=%g, "
                  "lor_frac=%g\n",
                  a_.point, p0.posn, p0.height / num_sum, fwhm / g, p0.sigma, p0.lor_width,
                  p0.lor_frac);
    if (a_.save_flags & PEAK_FIT_PER_PEAK) {
        write_per_peak(peaks, fwhm);
    } else {
        for (int bit = 0; bit < kNumOutputs; ++bit) {
            if (!(a_.save_flags >> bit & 1)) continue;
            if (!put(output_value(static_cast<Output>(bit), peaks, fwhm, g))) break;
        }
    }
    const std::string why = res_.write_column(a_.result_column, 0, values_);
    if (!why.empty()) {
        report(why);
        return -1;
    }
    return result_;
}

} // namespace

int peak_fit_run_solver(const PeakFitSolverArgs &a) {
    SolverRun run(a);
    if (!run.check_inputs() || !run.attach_inputs() || !run.find_window()) return -1;
    if (!run.classify_signal()) {
        run.seed_unfitted();
    } else {
        if (!run.window_fits_parameters() || !run.run_seeded_passes()) return -1;
        run.refine_best();
    }
    return run.collect_outputs();
}
