#pragma once
// The dead-time model of a rate scan and its fits.
//
// Paralysable model, input (incident) rate r per second:
//   all events   R_all(r) = r exp(-r (T_a + a_a r))
//   in window    R_win(r) = phi r exp(-2 r (T_w + a_w r))
//   with I0      r = S I0
// T_a, T_w dead times (s), a_a, a_w their growth with rate (s per count/s),
// phi the share of events in the energy window, S the I0-to-rate scale.
//
// DtcData holds, per fit f, channel c and point j, the eight rows of the fit
// modules and the six parameters (stored as in the modules: dead times in
// ns, growth in ns per million counts per second).  The seeding, solvers,
// curves and quality figures work on it; progress lines go to session `cn`
// (none when negative).

#include <span>
#include <vector>

namespace ko::calib {

enum DtcRow { kEstIcr, kMeasI0, kMeasAll, kFitAll, kMeasWin, kFitWin, kExpWin, kCalcWin };
inline constexpr int kDtcRows = 8;
enum DtcParam { kTpAll, kTpWin, kScaleAll, kFracInWin, kAdjAll, kAdjWin };
inline constexpr int kDtcParams = 6;

inline constexpr const char *kelvane_param_names[] = {"TpAll",  "TpWin",  "ScaleAll", "FracInWin",
                                                      "AdjAll", "AdjWin", nullptr};
inline constexpr const char *fit_row_names[] = {"Est-ICR", "Meas-I0",  "Meas-All",
                                                "Fit-All", "Meas-Win", "Fit-Win",
                                                "Exp-Win", "Calc-Win", nullptr};

struct DtcData {
    int num_fits = 0, num_chans = 0, num_pts = 0;
    std::vector<double> rows;   // [f][c][row][j]
    std::vector<double> params; // [f][c][param]
    // Quality: ratios [kind][f][c][j] (kind 0 all, 1 win, 2 calc), figures [f][c][kind].
    std::vector<double> ratios, figures;

    DtcData(int fits, int chans, int pts);
    double &at(int f, int c, int row, int j) {
        return rows[((static_cast<std::size_t>(f) * num_chans + c) * kDtcRows + row) * num_pts + j];
    }
    double &param(int f, int c, int p) {
        return params[(static_cast<std::size_t>(f) * num_chans + c) * kDtcParams + p];
    }
    double &ratio(int kind, int f, int c, int j) {
        return ratios[((static_cast<std::size_t>(kind) * num_fits + f) * num_chans + c) * num_pts +
                      j];
    }
    double &figure(int f, int c, int kind) {
        return figures[(static_cast<std::size_t>(f) * num_chans + c) * 3 + kind];
    }
};

struct DtcFitSettings {
    double min_all_frac = 0.1;          // share of the top rate taking part in the I0 scale seed
    double min_rate_residual = 20000.0; // fitted rate above which a point counts in the figures
};

// The input rate on the rising branch of r exp(-r (T + a r)) that gives the
// measured rate `ffr` (per second); T in s, a in s per count per second.
double kelvane_correct_tp_lin(double ffr, double T, double a);

// The solve of one fit and channel: what MINPACK's callback cannot carry.
struct DtcSolve {
    DtcData *data = nullptr;
    int fit = 0, chan = 0;
    int num_calls = 0;
    int debug_cn = -1;
};

// Residual functions (m residuals of n parameters x), one per model form.
void kelvane23_dtc_residuals_all(DtcSolve &s, int m, int n, const double *x, double *fvec);
void kelvane23_dtc_residuals_win(DtcSolve &s, int m, int n, const double *x, double *fvec);
void kelvane23_dtc_residuals_all_pileup(DtcSolve &s, int m, int n, const double *x, double *fvec);
void kelvane23_dtc_residuals_all_tp_lin(DtcSolve &s, int m, int n, const double *x, double *fvec);
void kelvane23_dtc_residuals_win_tp_lin(DtcSolve &s, int m, int n, const double *x, double *fvec);
void kelvane23_dtc_residuals_no_i0(DtcSolve &s, int m, int n, const double *x, double *fvec);

// Seeding: with I0, without I0 (fills "Est-ICR"), from the pile-up sum.
int kelvane23_dtc_seed_fits(int cn, DtcData &d, const DtcFitSettings &st);
int kelvane23_dtc_seed_fits_no_i0(int cn, DtcData &d);
int kelvane23_dtc_seed_fits_sum_pileup(int cn, DtcData &d);
// Solvers, each followed by the curves.  0.
int kelvane23_dtc_run_solver(int cn, DtcData &d);
int kelvane23_dtc_run_solver_tp_lin(int cn, DtcData &d);
int kelvane23_dtc_run_solver_sum_pileup(int cn, DtcData &d);
int kelvane23_dtc_run_solver_no_i0(int cn, DtcData &d);
// Model curves of one channel and fit; `no_i0` keeps the stored "Est-ICR".
int kelvane23_dtc_calc_fit(int cn, DtcData &d, int chan, int fit, bool no_i0);
// Quality figures: ratios and their rms deviation from 1.
int kelvane23_dtc_residuals(DtcData &d, const DtcFitSettings &st);

} // namespace ko::calib
