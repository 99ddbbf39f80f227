// Seeding, MINPACK fits, curves and quality figures of the dead-time model.
#include "calib/deadtime/calib_dtc_fit.h"

#include "maths/lmdif.h"
#include "session_api/session_api.h"

#include <cmath>
#include <cstdio>

namespace ko::calib {

namespace {

// The curve r exp(-r T) peaks at r = 1/T with the value kInvE / T. For T = 1e-6 s the highest
// measurable rate is about 367,879 per second, reached at 1e6 input events per second.
constexpr double kInvE = 0.36787944117144233; // e^-1

// Penalty of negative parameters: 1 + sum of their squares.
double penalty(std::initializer_list<double> ps) {
    // The factor is exactly 1 while no listed parameter is negative, so it leaves the residuals
    // alone inside the allowed region. A value of -0.5 gives 1.25, and since the factor multiplies
    // every residual, the solver is pushed back towards positive values.
    double p = 1.0;
    for (double v : ps)
        if (v < 0) p += v * v;
    return p;
}

// R(r) = r exp(-r (T + a r)), T and a in seconds.
double rate_all(double r, double T, double a) {
    // With T positive and a zero or positive, the curve rises from 0, peaks and falls again, so
    // one measured rate can belong to two input rates. The inverse below therefore searches the
    // rising side only.
    return r * std::exp(-r * (T + a * r));
}

void pass_lines(int cn, int info, int calls, double tol, std::span<const double> fvec) {
    double sum = 0;
    // The printed residual is the plain sum of squares, with the penalty factor still in it when a
    // parameter ended negative.
    for (double v : fvec) sum += v * v;
    sv_printf(cn, "# Pass %d, Solver returns %d after %d calls, tol =%g, residual=%g\n", 0, info,
              calls, tol, sum);
    const double eps = ko::maths::machine_precision();
    sv_printf(cn, "# Note machine precission = %g, sqrt(machine prec) = %g\n", eps, std::sqrt(eps));
}

void window_line(int cn, int info, int calls, double tol, std::span<const double> fvec) {
    double sum = 0;
    for (double v : fvec) sum += v * v;
    sv_printf(cn,
              "# Fitting window event, Solver returns %d after %d calls, tol =%g, residual=%g\n",
              info, calls, tol, sum);
}

using Residuals = void (*)(DtcSolve &, int, int, const double *, double *);

// Runs MINPACK on one residual function; x is start value and result in one, and fvec needs room
// for at least m values. The returned info is only printed by the callers, which store x whatever
// it says.
int solve(DtcSolve &s, Residuals fn, int m, std::span<double> x, std::vector<double> &fvec,
          double tol) {
    // The count restarts here so that each printed line gives the evaluations of its own solve;
    // the residual functions do the counting.
    s.num_calls = 0;
    // The lambda carries s along, because the solver itself hands over nothing but the sizes, the
    // unknowns and the residual array.
    auto f = [&](int mm, int nn, const double *xx, double *ff) { fn(s, mm, nn, xx, ff); };
    return ko::maths::lmdif1(f, m, x, std::span<double>(fvec.data(), static_cast<std::size_t>(m)),
                             tol);
}

// The window fit of one channel and fit: x = (T_w s, phi[, a_w]).
void fit_window(int cn, DtcData &d, DtcSolve &s, std::vector<double> &fvec, bool tp_lin) {
    // The window residuals take the input rate from the Est-ICR row, so that row must hold the
    // final rates of this fit and channel before the call.
    const int f = s.fit, c = s.chan;
    std::vector<double> x{1e-9 * d.param(f, c, kTpWin), d.param(f, c, kFracInWin)};
    // The growth unknown is kept in seconds per million counts per second; the residuals multiply
    // it by 1e-6. A stored 2 becomes 2e-9 here and 2e-15 in the model.
    if (tp_lin) x.push_back(1e-9 * d.param(f, c, kAdjWin));
    const double tol = 1e-6;
    const int info =
        solve(s, tp_lin ? kelvane23_dtc_residuals_win_tp_lin : kelvane23_dtc_residuals_win,
              d.num_pts, x, fvec, tol);
    window_line(cn, info, s.num_calls, tol, std::span<const double>(fvec.data(), d.num_pts));
    d.param(f, c, kTpWin) = 1e9 * x[0];
    d.param(f, c, kFracInWin) = x[1];
    if (tp_lin) d.param(f, c, kAdjWin) = 1e9 * x[2];
}

} // namespace

// The cast to size_t comes first in each product, so the sizes are not computed in int. Two fits,
// three channels and ten points give 480 row values, 36 parameters, 180 ratios and 18 figures, all
// starting at zero.
DtcData::DtcData(int fits, int chans, int pts)
    : num_fits(fits), num_chans(chans), num_pts(pts),
      rows(static_cast<std::size_t>(fits) * chans * kDtcRows * pts),
      params(static_cast<std::size_t>(fits) * chans * kDtcParams),
      ratios(static_cast<std::size_t>(3) * fits * chans * pts),
      figures(static_cast<std::size_t>(fits) * chans * 3) {}

// Inverts the rate curve by finding its peak and bisecting below it. A rate above the peak has no
// matching input, so the peak position is returned as the closest answer.
double kelvane_correct_tp_lin(double ffr, double T, double a) {
    if (ffr < 0) return 0.0;
    double h;
    // Zero growth needs its own branch because the general peak formula divides by 4a.
    if (a == 0.0) {
        const double r_max = 1.0 / T;
        if (ffr > kInvE / T) return r_max;
        h = r_max;
    } else {
        // The slope of the curve vanishes where 2 a r^2 + T r = 1, and D is the discriminant of
        // that equation. With T = 1e-6 and a = 1e-12, D is 9e-12 and the peak lies at r = 5e5,
        // where the measured rate is about 236,000. When D is not positive there is no peak to cap
        // the answer.
        const double D = T * T + 8 * a;
        if (D > 0) {
            const double r_max = (std::sqrt(D) - T) / (4 * a);
            if (ffr > rate_all(r_max, T, a)) return r_max;
            h = r_max;
        } else {
            h = ffr > kInvE / T ? 2 * ffr : 1.8 / T;
        }
    }
    // Bisection on the rising branch [0, h].
    double x = 0;
    // Each step adds half the previous width if the model still stays at or below ffr, so x
    // approaches the answer from below. For T = 1e-6, a = 0 and ffr = 3e5, the trial 5e5 gives
    // 303,265 and is refused, 2.5e5 is kept, and x settles near 489,400. After 56 halvings the
    // step is below double precision relative to h.
    for (int k = 1; k <= 56; ++k) {
        const double t = x + std::ldexp(h, -k);
        if (rate_all(t, T, a) <= ffr) x = t;
    }
    return x;
}

// Unknowns are x = (T_a in seconds, S). The input rate is rebuilt from I0 at every evaluation
// because S changes during the fit.
void kelvane23_dtc_residuals_all(DtcSolve &s, int m, int, const double *x, double *fvec) {
    ++s.num_calls;
    const double P = penalty({x[0], x[1]});
    for (int j = 0; j < m; ++j) {
        const double r = x[1] * s.data->at(s.fit, s.chan, kMeasI0, j);
        fvec[j] = P * (s.data->at(s.fit, s.chan, kMeasAll, j) - r * std::exp(-r * x[0]));
    }
}

void kelvane23_dtc_residuals_win(DtcSolve &s, int m, int, const double *x, double *fvec) {
    ++s.num_calls;
    const double P = penalty({x[0], x[1]});
    for (int j = 0; j < m; ++j) {
        // The rate is a fixed input here, taken from the preceding all-event step; only the dead
        // time and the window share move.
        const double r = s.data->at(s.fit, s.chan, kEstIcr, j);
        fvec[j] = P * (s.data->at(s.fit, s.chan, kMeasWin, j) - x[1] * r * std::exp(-2 * r * x[0]));
    }
}

// Only the dead time is unknown: the input rate is already stored in Est-ICR, so there is no I0
// scale to fit.
void kelvane23_dtc_residuals_all_pileup(DtcSolve &s, int m, int, const double *x, double *fvec) {
    ++s.num_calls;
    const double P = penalty({x[0]});
    for (int j = 0; j < m; ++j) {
        const double r = s.data->at(s.fit, s.chan, kEstIcr, j);
        fvec[j] = P * (s.data->at(s.fit, s.chan, kMeasAll, j) - r * std::exp(-r * x[0]));
    }
}

void kelvane23_dtc_residuals_all_tp_lin(DtcSolve &s, int m, int, const double *x, double *fvec) {
    ++s.num_calls;
    // One line per evaluation would flood the session, so only channel 0 is traced.
    if (s.chan == 0)
        sv_printf(s.debug_cn, "# calls=%d, TPall=%g, scale=%g, TPlin=%g\n", s.num_calls, x[0], x[1],
                  1e-6 * x[2]);
    // The growth x[2] is left out of the penalty and may turn negative without cost.
    const double P = penalty({x[0], x[1]});
    for (int j = 0; j < m; ++j) {
        const double r = x[1] * s.data->at(s.fit, s.chan, kMeasI0, j);
        fvec[j] = P * (s.data->at(s.fit, s.chan, kMeasAll, j) -
                       r * std::exp(-r * (x[0] + 1e-6 * x[2] * r)));
    }
}

void kelvane23_dtc_residuals_win_tp_lin(DtcSolve &s, int m, int, const double *x, double *fvec) {
    ++s.num_calls;
    const double P = penalty({x[0], x[1]});
    for (int j = 0; j < m; ++j) {
        const double r = s.data->at(s.fit, s.chan, kEstIcr, j);
        fvec[j] = P * (s.data->at(s.fit, s.chan, kMeasWin, j) -
                       x[1] * r * std::exp(-2 * r * (x[0] + 1e-6 * x[2] * r)));
    }
}

// Without I0 the input rate of every point is itself an unknown: x holds T_a, T_w and phi, then
// one rate per point. Each point gives two residuals, the all-event one at 2j and the window one
// at 2j + 1, and both share the rate x[3 + j].
void kelvane23_dtc_residuals_no_i0(DtcSolve &s, int m, int, const double *x, double *fvec) {
    ++s.num_calls;
    // Dead times in ns here: their penalty is weighted by 1e12.
    double P = 1.0;
    // A dead time of -0.001 ns already multiplies the residuals by about a million, because 1e12
    // times 1e-6 is 1e6.
    if (x[0] < 0) P += 1e12 * x[0] * x[0];
    if (x[1] < 0) P += 1e12 * x[1] * x[1];
    if (x[2] < 0) P += x[2] * x[2];
    const int N = m / 2;
    for (int j = 0; j < N; ++j) {
        const double r = x[3 + j];
        fvec[2 * j] = P * (s.data->at(s.fit, s.chan, kMeasAll, j) - r * std::exp(-r * x[0] * 1e-9));
        fvec[2 * j + 1] = P * (s.data->at(s.fit, s.chan, kMeasWin, j) -
                               x[2] * r * std::exp(-2 * r * x[1] * 1e-9));
    }
}

// Estimates the I0 scale from the point that lost least, then solves R = r exp(-r T) for T at the
// highest measured rate.
int kelvane23_dtc_seed_fits(int cn, DtcData &d, const DtcFitSettings &st) {
    for (int f = 0; f < d.num_fits; ++f)
        for (int c = 0; c < d.num_chans; ++c) {
            double r_max = 0, i0_m = 0;
            // The test on j == 0 takes the first point whatever its value, and equal maxima keep
            // the earlier point.
            for (int j = 0; j < d.num_pts; ++j)
                if (j == 0 || d.at(f, c, kMeasAll, j) > r_max) {
                    r_max = d.at(f, c, kMeasAll, j);
                    i0_m = d.at(f, c, kMeasI0, j);
                }
            double S = 0;
            for (int j = 0; j < d.num_pts; ++j) {
                const double all = d.at(f, c, kMeasAll, j);
                // Points at or below the given share of the top rate are left out, as their ratio
                // to I0 is the least certain. Dead time only lowers the ratio, so the largest one
                // left comes nearest to the true scale.
                if (all > st.min_all_frac * r_max) {
                    const double q = all / d.at(f, c, kMeasI0, j);
                    if (q > S) S = q;
                }
            }
            double tp = 0;
            const double r = i0_m * S;
            if (S > 0 && r > 0) {
                // With S = 100, I0 = 5000 and a measured 3e5, the input is r = 5e5 and T =
                // -ln(0.6) / 5e5, about 1022 ns.
                tp = -std::log(r_max / r) / r * 1e9;
            } else {
                // A channel without counts has no usable ratio, so scale and dead time both start
                // at 0 and the logarithm is never taken.
                S = 0;
            }
            sv_printf(cn, "# Chan %d: Seeding IO to ICR scaling=%g, Tp=%g ns\n", c, S, tp);
            d.param(f, c, kTpAll) = d.param(f, c, kTpWin) = tp;
            d.param(f, c, kScaleAll) = S;
            // The window starts with the whole event share and the all-event dead time; the window
            // fit separates them later.
            d.param(f, c, kFracInWin) = 1;
            d.param(f, c, kAdjAll) = d.param(f, c, kAdjWin) = 0;
        }
    return 0;
}

int kelvane23_dtc_seed_fits_no_i0(int cn, DtcData &d) {
    for (int f = 0; f < d.num_fits; ++f)
        for (int c = 0; c < d.num_chans; ++c) {
            double w_max = 0, r_at = 0;
            for (int j = 0; j < d.num_pts; ++j)
                if (j == 0 || d.at(f, c, kMeasWin, j) > w_max) {
                    w_max = d.at(f, c, kMeasWin, j);
                    r_at = d.at(f, c, kMeasAll, j);
                }
            // If phi is 1 and both dead times are equal, all^2 / win cancels the exponentials and
            // leaves the input rate. With all = 3e5 and win = 2e5 this gives r = 4.5e5 and T =
            // -ln(2/3) / 4.5e5, about 901 ns.
            const double r = r_at * r_at / w_max;
            const double T = -std::log(w_max / r_at) / r;
            for (int j = 0; j < d.num_pts; ++j) {
                const double all = d.at(f, c, kMeasAll, j), win = d.at(f, c, kMeasWin, j);
                double rate;
                // A nearly empty window would make the quotient huge or divide by zero, so the
                // all-event rate stands in as the estimate.
                if (win < 10) {
                    sv_printf(cn, "# Warning: Chan %d, fit_type %d, Very few counts in window=%g\n",
                              c, f, win);
                    rate = all;
                } else {
                    rate = all * all / win;
                }
                // These estimates are not just for display: the solver without I0 starts its
                // per-point rates from them.
                d.at(f, c, kEstIcr, j) = rate;
                if (c == 0)
                    sv_printf(cn,
                              "# No I0 Seeding chan %d fit %d point %d inp rate=%g from all=%g, "
                              "win=%g\n",
                              0, f, j, rate, all, win);
            }
            sv_printf(cn, "# Chan %d: Seeding Tp=%g ns from win_max=%g @ all=%g => inp=%g\n", c,
                      1e9 * T, w_max, r_at, r);
            d.param(f, c, kTpAll) = d.param(f, c, kTpWin) = 1e9 * T;
            d.param(f, c, kScaleAll) = 0;
            d.param(f, c, kFracInWin) = 1;
            d.param(f, c, kAdjAll) = d.param(f, c, kAdjWin) = 0;
        }
    return 0;
}

// Needs Est-ICR filled beforehand with the rates from the pile-up sum, since both dead times are
// derived from it.
int kelvane23_dtc_seed_fits_sum_pileup(int cn, DtcData &d) {
    for (int f = 0; f < d.num_fits; ++f)
        for (int c = 0; c < d.num_chans; ++c) {
            double r_max = 0, r_a = 0, w_max = 0, r_w = 0;
            for (int j = 0; j < d.num_pts; ++j) {
                if (j == 0 || d.at(f, c, kMeasAll, j) > r_max) {
                    r_max = d.at(f, c, kMeasAll, j);
                    r_a = d.at(f, c, kEstIcr, j);
                }
                // The window maximum is searched separately because its loss exponent is doubled,
                // so it can peak at another point of the scan than the all-event rate.
                if (j == 0 || d.at(f, c, kMeasWin, j) > w_max) {
                    w_max = d.at(f, c, kMeasWin, j);
                    r_w = d.at(f, c, kEstIcr, j);
                }
            }
            double ta, tw;
            if (r_a < 100) {
                sv_printf(cn, "# Warning: Chan %d, fit_type %d, Very few counts in All =%g\n", c, f,
                          r_a);
                // 100 ns is the fallback start when the input rate is too small, or, in the next
                // branch, below the measured rate, where the logarithm would give a negative dead
                // time.
                ta = 100;
            } else if (r_max > r_a) {
                sv_printf(cn,
                          "# Warning: Chan %d, fit_type %d, More count in All=%g than estimate "
                          "ICR=%g???\n",
                          c, f, r_max, r_a);
                ta = 100;
            } else {
                ta = -std::log(r_max / r_a) / r_a * 1e9;
            }
            if (r_w < 100) {
                sv_printf(
                    cn, "# Warning: Chan %d, fit_type %d, Very few counts in All and win_max =%g\n",
                    c, f, r_w);
                tw = 100;
            } else if (w_max > r_w) {
                sv_printf(cn,
                          "# Warning: Chan %d, fit_type %d, More count in Win=%g than estimate "
                          "ICR=%g???\n",
                          c, f, w_max, r_w);
                tw = 100;
            } else {
                // The window model loses exp(-2 r T), hence the half. An input of 5e5 with 2.5e5
                // seen in the window gives 0.5 ln 2 / 5e5, about 693 ns.
                tw = -0.5 * std::log(w_max / r_w) / r_w * 1e9;
            }
            sv_printf(cn, "# Chan %d: Seeding Tp_all=%g ns Tp_win=%g from all_max=%g, win_max=%g\n",
                      c, ta, tw, r_max, w_max);
            d.param(f, c, kTpAll) = ta;
            d.param(f, c, kTpWin) = tw;
            // Est-ICR already is a rate, so the scale stays at 1; the solver of this mode does not
            // fit it.
            d.param(f, c, kScaleAll) = 1;
            d.param(f, c, kFracInWin) = 1;
            d.param(f, c, kAdjAll) = d.param(f, c, kAdjWin) = 0;
        }
    return 0;
}

// The order within a channel matters: the all-event fit yields S, S fills Est-ICR, the window fit
// reads that row, and the curves need both sets of parameters.
int kelvane23_dtc_run_solver(int cn, DtcData &d) {
    std::vector<double> fvec(static_cast<std::size_t>(d.num_pts));
    DtcSolve s{&d, 0, 0, 0, cn};
    for (int f = 0; f < d.num_fits; ++f)
        for (int c = 0; c < d.num_chans; ++c) {
            s.fit = f;
            s.chan = c;
            std::vector<double> x{1e-9 * d.param(f, c, kTpAll), d.param(f, c, kScaleAll)};
            const double tol = 1e-5;
            const int info = solve(s, kelvane23_dtc_residuals_all, d.num_pts, x, fvec, tol);
            pass_lines(cn, info, s.num_calls, tol, fvec);
            d.param(f, c, kTpAll) = 1e9 * x[0];
            d.param(f, c, kScaleAll) = x[1];
            // Replaces whatever Est-ICR held with the fitted scale times I0, before the window fit
            // uses it.
            for (int j = 0; j < d.num_pts; ++j)
                d.at(f, c, kEstIcr, j) = d.at(f, c, kMeasI0, j) * x[1];
            fit_window(cn, d, s, fvec, false);
            kelvane23_dtc_calc_fit(cn, d, c, f, false);
        }
    return 0;
}

int kelvane23_dtc_run_solver_tp_lin(int cn, DtcData &d) {
    std::vector<double> fvec(static_cast<std::size_t>(d.num_pts));
    DtcSolve s{&d, 0, 0, 0, cn};
    for (int f = 0; f < d.num_fits; ++f)
        for (int c = 0; c < d.num_chans; ++c) {
            s.fit = f;
            s.chan = c;
            // The third unknown is the growth in seconds per million counts per second, as in the
            // window fit, so the same factor 1e9 converts it back.
            std::vector<double> x{1e-9 * d.param(f, c, kTpAll), d.param(f, c, kScaleAll),
                                  1e-9 * d.param(f, c, kAdjAll)};
            const double tol = 1e-5;
            const int info = solve(s, kelvane23_dtc_residuals_all_tp_lin, d.num_pts, x, fvec, tol);
            pass_lines(cn, info, s.num_calls, tol, fvec);
            sv_printf(cn, "# Chan %d: All=%g, scale=%g, lin=%g\n", c, x[0], x[1], x[2]);
            d.param(f, c, kTpAll) = 1e9 * x[0];
            d.param(f, c, kScaleAll) = x[1];
            d.param(f, c, kAdjAll) = 1e9 * x[2];
            for (int j = 0; j < d.num_pts; ++j)
                d.at(f, c, kEstIcr, j) = d.at(f, c, kMeasI0, j) * x[1];
            fit_window(cn, d, s, fvec, true);
            kelvane23_dtc_calc_fit(cn, d, c, f, false);
        }
    return 0;
}

int kelvane23_dtc_run_solver_sum_pileup(int cn, DtcData &d) {
    std::vector<double> fvec(static_cast<std::size_t>(d.num_pts));
    DtcSolve s{&d, 0, 0, 0, cn};
    for (int f = 0; f < d.num_fits; ++f)
        for (int c = 0; c < d.num_chans; ++c) {
            s.fit = f;
            s.chan = c;
            std::vector<double> x{1e-9 * d.param(f, c, kTpAll)};
            const double tol = 1e-5;
            const int info = solve(s, kelvane23_dtc_residuals_all_pileup, d.num_pts, x, fvec, tol);
            pass_lines(cn, info, s.num_calls, tol, fvec);
            d.param(f, c, kTpAll) = 1e9 * x[0];
            // Est-ICR was not touched by the all-event fit, so the window fit uses the same
            // pile-up rates; passing true below keeps them for the curves as well.
            fit_window(cn, d, s, fvec, false);
            kelvane23_dtc_calc_fit(cn, d, c, f, true);
        }
    return 0;
}

int kelvane23_dtc_run_solver_no_i0(int cn, DtcData &d) {
    // Two residuals per point face N + 3 unknowns. MINPACK needs at least as many residuals as
    // unknowns, so a channel needs three points or more.
    const int N = d.num_pts, m = 2 * N;
    std::vector<double> fvec(static_cast<std::size_t>(m));
    DtcSolve s{&d, 0, 0, 0, cn};
    for (int f = 0; f < d.num_fits; ++f)
        for (int c = 0; c < d.num_chans; ++c) {
            s.fit = f;
            s.chan = c;
            // Dead times go in and out in ns here, without the 1e-9 conversion of the other
            // solvers; the residual function applies it.
            std::vector<double> x{d.param(f, c, kTpAll), d.param(f, c, kTpWin),
                                  d.param(f, c, kFracInWin)};
            for (int j = 0; j < N; ++j) x.push_back(d.at(f, c, kEstIcr, j));
            const double tol = 1e-8;
            const int info = solve(s, kelvane23_dtc_residuals_no_i0, m, x, fvec, tol);
            pass_lines(cn, info, s.num_calls, tol, fvec);
            d.param(f, c, kTpAll) = x[0];
            d.param(f, c, kTpWin) = x[1];
            d.param(f, c, kFracInWin) = x[2];
            // The fitted rates replace the seeds, and the curves below are then drawn from them.
            for (int j = 0; j < N; ++j) d.at(f, c, kEstIcr, j) = x[3 + j];
            std::printf("Saving chan=%d, TPall=%g, TPwin=%g, frac=%g\n", c, x[0], x[1], x[2]);
            std::fflush(stdout);
            kelvane23_dtc_calc_fit(cn, d, c, f, true);
        }
    return 0;
}

int kelvane23_dtc_calc_fit(int cn, DtcData &d, int c, int f, bool no_i0) {
    const double ta = 1e-9 * d.param(f, c, kTpAll), tw = 1e-9 * d.param(f, c, kTpWin);
    // The factor 1e-15 joins 1e-9 for ns to seconds and 1e-6 for per million counts to per count.
    const double aa = 1e-15 * d.param(f, c, kAdjAll), aw = 1e-15 * d.param(f, c, kAdjWin);
    const double phi = d.param(f, c, kFracInWin), S = d.param(f, c, kScaleAll);
    sv_printf(cn, "# Chan %d : fit_type=%d, TPall=%g, TP_win=%g\n", c, f, ta, tw);
    for (int j = 0; j < d.num_pts; ++j) {
        double r;
        if (no_i0) {
            r = d.at(f, c, kEstIcr, j);
        } else {
            r = S * d.at(f, c, kMeasI0, j);
            d.at(f, c, kEstIcr, j) = r;
        }
        d.at(f, c, kFitAll, j) = rate_all(r, ta, aa);
        d.at(f, c, kFitWin, j) = phi * r * std::exp(-2 * r * (tw + aw * r));
        d.at(f, c, kExpWin, j) = phi * r;
        // The correction starts from the measured all-event rate, not from Est-ICR, so Calc-Win
        // depends only on measured rates and fitted parameters. Comparing it with Exp-Win
        // therefore tests the correction itself.
        const double rp = kelvane_correct_tp_lin(d.at(f, c, kMeasAll, j), ta, aa);
        // The positive exponent undoes the window loss: at rp = 5e5 and T_w = 1e-7 without growth,
        // the measured value is raised by exp(0.1), about 10.5 percent.
        d.at(f, c, kCalcWin, j) = d.at(f, c, kMeasWin, j) * std::exp(2 * rp * (tw + aw * rp));
    }
    return 0;
}

int kelvane23_dtc_residuals(DtcData &d, const DtcFitSettings &st) {
    for (int f = 0; f < d.num_fits; ++f)
        for (int c = 0; c < d.num_chans; ++c) {
            double sum[3] = {0, 0, 0};
            int n[3] = {0, 0, 0};
            for (int j = 0; j < d.num_pts; ++j) {
                const double ma = d.at(f, c, kMeasAll, j), fa = d.at(f, c, kFitAll, j);
                const double mw = d.at(f, c, kMeasWin, j), fw = d.at(f, c, kFitWin, j);
                const double ew = d.at(f, c, kExpWin, j), cw = d.at(f, c, kCalcWin, j);
                // Ratios of very small rates mean little and could divide by zero, so they are set
                // to 1, which adds no deviation.
                const double q[3] = {ma > 100 && fa > 1 ? ma / fa : 1.0,
                                     mw > 100 && fw > 1 ? mw / fw : 1.0,
                                     ew > 100 && cw > 100 ? cw / ew : 1.0};
                // Whether a point counts is decided by the fitted rate, separately from the ratio.
                // The third figure shares the window threshold, and a ratio set to 1 still raises
                // the count if the fit is above it.
                const bool counts[3] = {fa > st.min_rate_residual, fw > st.min_rate_residual,
                                        fw > st.min_rate_residual};
                for (int k = 0; k < 3; ++k) {
                    d.ratio(k, f, c, j) = q[k];
                    if (counts[k]) {
                        sum[k] += (q[k] - 1) * (q[k] - 1);
                        ++n[k];
                    }
                }
            }
            // Ratios of 1.03 and 0.99 give sqrt((0.0009 + 0.0001) / 2), about 0.022. A figure of 0
            // can also mean that no point passed the threshold.
            for (int k = 0; k < 3; ++k) d.figure(f, c, k) = n[k] ? std::sqrt(sum[k] / n[k]) : 0.0;
        }
    return 0;
}

} // namespace ko::calib
