// Dead-time correction: parameters, the correction of one channel and
// frame, and the factors of requests of scalers.

#include "klv3/scalers/kelvane3_dtc.h"

#include <cfloat>
#include <cmath>
#include <vector>

using klv3::path_ok;
using klv3::print;
using klv3::set_error;

namespace {

constexpr double kInvE = 0.36787944117144233; // e^-1
constexpr int kHalvings = 56;
constexpr int kScalers = 9;
enum : int { kTime = 0, kResetTicks = 1, kAllEvents = 3, kGoodEvents = 4 };

double out_rate(double n, double tae, double rae) {
    return n * std::exp(-n * (tae + rae * n));
}

// Whether out_rate(n) <= m, as out_rate computes it.  The partial sums of
// the series of e^-x (x = n (tae + rae n), 0 <= x <= 1: alternating, with
// falling terms) bracket e^-x; where the bracket puts n e^-x further from m
// than rounding could move either side, the answer is known without the
// exponential, and is the same.
bool out_rate_at_most(double n, double m, double tae, double rae) {
    const double x = n * (tae + rae * n);
    if (n > 0.0 && m > 0.0 && x >= 0.0 && x <= 1.0) {
        constexpr double k1_6 = 1.0 / 6.0, k1_24 = 1.0 / 24.0, k1_120 = 1.0 / 120.0;
        const double x2 = x * x;
        const double upper = 1.0 - x * (1.0 - x * (0.5 - x * (k1_6 - x * k1_24)));
        const double lower = upper - x2 * x2 * x * k1_120;
        constexpr double kRoom = 1e-12; // rounding is below 1e-15 here
        if (n * upper < m * (1.0 - kRoom)) return true;
        if (n * lower > m * (1.0 + kRoom)) return false;
    }
    return out_rate(n, tae, rae) <= m;
}

// The search for the input rate: 56 halvings of [0, search), each trial
// kept when out_rate(trial) <= m.  Halving a double is exact: step i is
// search x 2^-i.
double bisect(double search, double m, double tae, double rae) {
    double n = 0.0, step = search;
    for (int i = 1; i <= kHalvings; ++i) {
        step *= 0.5;
        const double trial = n + step;
        if (out_rate_at_most(trial, m, tae, rae)) n = trial;
    }
    return n;
}

// Where out_rate crosses m, to within a few units in the last place:
// Newton's method on ln n - n (tae + rae n) - ln m, which is concave and
// rising below the peak, from a start below the root (n = m e^x(n) >=
// m (1 + a + a^2 / 2), a = x(m)); 0 when it does not settle.
double root_estimate(double search, double m, double tae, double rae) {
    const double a = m * (tae + rae * m);
    double n = m * (1.0 + a * (1.0 + 0.5 * a));
    if (!(n < search)) n = m;
    for (int i = 0; i < 12; ++i) {
        const double slope = 1.0 / n - tae - 2.0 * rae * n;
        if (!(slope > 0.0)) return 0.0;
        const double next = n - (std::log(n / m) - n * (tae + rae * n)) / slope;
        // Convergence is quadratic: a step this small leaves an error far
        // below the rounding of the step itself.
        if (std::fabs(next - n) <= 1e-9 * n) return next;
        n = next;
    }
    return 0.0;
}

// The same search where the answer of most trials is known beforehand.
// On the rising side of the curve (input rates below the peak, where
// 0 <= x <= 1), out_rate computes the exact n e^-x to within 6 units of
// 2^-53 (3 in x, 2 in the exponential, which is good to one unit in the
// last place, 1 in the product); so once out_rate(lo) <=
// m (1 - kMu) and out_rate(hi) >= m (1 + kMu), every trial at or below lo
// is kept and every trial at or above hi (up to the peak) is not, as the
// exponential would decide.  Only the few trials between lo and hi, all
// within some 1e-14 of the root, are decided by out_rate; the results are
// those of bisect to the last bit.  False (nothing found) where that does
// not hold: the curve does not turn, a dead time is negative, the values
// are extreme, or the root is too close to the peak.
bool bisect_around_root(double search, double m, double tae, double rae, double &n) {
    constexpr double kMu = 5e-15;
    if (!(tae >= 0.0 && rae >= 0.0 && std::isfinite(tae) && std::isfinite(rae) && m >= 1e-250 &&
          m < search && search <= 1e250))
        return false;
    const double root = root_estimate(search, m, tae, rae);
    if (!(root > 0.0 && root < search)) return false;
    // The relative slope of the curve at the root: the curve's output at lo
    // and hi lies some 8e-15 m below and above m.
    const double elasticity = 1.0 - root * (tae + 2.0 * rae * root);
    if (!(elasticity > 1e-6)) return false;
    const double width = 8e-15 / elasticity;
    const double lo = root * (1.0 - width), hi = root * (1.0 + width);
    // hi well below the peak: no rate between hi and the end of the range
    // gives less than hi does.
    if (!(hi <= search * (1.0 - 1e-4)) || !(out_rate(lo, tae, rae) <= m * (1.0 - kMu)) ||
        !(out_rate(hi, tae, rae) >= m * (1.0 + kMu)))
        return false;
    double r = 0.0, step = search;
    for (int i = 1; i <= kHalvings; ++i) {
        step *= 0.5;
        const double trial = r + step;
        const bool below = trial <= lo;
        r = below ? trial : r;
        if (!below && trial < hi && trial != r && out_rate(trial, tae, rae) <= m) r = trial;
    }
    n = r;
    return true;
}

double effective(double offset, double gradient, double energy) {
    if (gradient == 0.0 || energy == 0.0) return offset;
    return offset + gradient * energy;
}

// The parameters of system channel `chan`, resolved to its card; the
// resolve call's code with its text on failure.
int channel_params(int path, int chan, ChannelDTC **params) {
    int leaf = 0, idx = 0;
    const int rc = klv3_resolve_path(path, chan, &leaf, &idx);
    if (rc < 0) return rc;
    *params = &Klv3Sys[leaf].dtc[idx];
    return 0;
}

void print_stored(int path, int chan, const ChannelDTC &d) {
    if (Klv3Sys[path].debug <= 1) return;
    print("path %d chan %d\n", path, chan);
    print("  all-event: gradient %g offset %g, in-window: gradient %g offset %g\n",
          d.processDeadTimeAllEventGradient, d.processDeadTimeAllEventOffset,
          d.processDeadTimeInWindowGradient, d.processDeadTimeInWindowOffset);
}

// Runs `store` on one channel, or on every channel of the path for chan < 0
// (stopping at the first failure).
template <class Store> int for_channels(int path, int chan, Store store) {
    const int first = chan < 0 ? 0 : chan;
    const int last = chan < 0 ? Klv3Sys[path].num_chan - 1 : chan;
    for (int c = first; c <= last; ++c) {
        ChannelDTC *d = nullptr;
        const int rc = channel_params(path, c, &d);
        if (rc < 0) return rc;
        store(*d);
        print_stored(path, c, *d);
    }
    return 0;
}

// The correction of the nine scalers at `s` with the channel's parameters.
Klv3DtcResult correct(const std::uint32_t *s, const ChannelDTC &d, double energy,
                      double clock_period) {
    const int counted = (d.flags & KLV3_DTC_GOOD_EVENT) ? kGoodEvents : kAllEvents;
    return klv3_dtc(s[counted], s[kResetTicks], s[kTime], klv3_dtc_effective(d, energy),
                    clock_period);
}

// The shared loop of the whole-frame and sub-frame factors: `n_sf` results
// per (frame, channel); an omitted channel gets `omitted_factor`.
int factors(const char *fn, int path, const std::uint32_t *readings, double *dtcFactors,
            double *inpEst, int num_tf, int first_chan, int num_chan, int n_sf,
            double omitted_factor) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const double energy = Klv3Sys[path].deadtimeEnergy;
    const double clock_period = Klv3Sys[path].clock_period;
    // Every channel resolves before anything is written.
    std::vector<const ChannelDTC *> params(num_chan > 0 ? static_cast<std::size_t>(num_chan) : 0);
    for (int k = 0; k < num_chan; ++k) {
        ChannelDTC *d = nullptr;
        const int rc = channel_params(path, first_chan + k, &d);
        if (rc < 0) return rc;
        params[static_cast<std::size_t>(k)] = d;
    }
    for (int f = 0; f < num_tf; ++f) {
        for (int k = 0; k < num_chan; ++k) {
            const ChannelDTC &d = *params[static_cast<std::size_t>(k)];
            for (int j = 0; j < n_sf; ++j) {
                const std::size_t at =
                    (static_cast<std::size_t>(f) * static_cast<std::size_t>(num_chan) +
                     static_cast<std::size_t>(k)) *
                        static_cast<std::size_t>(n_sf) +
                    static_cast<std::size_t>(j);
                Klv3DtcResult r{omitted_factor, 0.0};
                if (!(d.flags & KLV3_DTC_OMIT))
                    r = correct(readings + kScalers * at, d, energy, clock_period);
                dtcFactors[at] = r.factor;
                if (inpEst) inpEst[at] = r.input;
            }
        }
    }
    return 0;
}

} // namespace

Klv3DeadTimes klv3_dtc_effective(const ChannelDTC &p, double energy) {
    return {
        effective(p.processDeadTimeAllEventOffset, p.processDeadTimeAllEventGradient, energy),
        effective(p.processDeadTimeAllEventRateOffset, p.processDeadTimeAllEventRateGradient,
                  energy),
        effective(p.processDeadTimeInWindowOffset, p.processDeadTimeInWindowGradient, energy),
        effective(p.processDeadTimeInWindowRateOffset, p.processDeadTimeInWindowRateGradient,
                  energy),
    };
}

Klv3DtcPeak klv3_correct_tp_lin(double tae, double rae, double measured) {
    if (rae == 0.0) return {1.0 / tae, kInvE / tae, 1.0 / tae, true};
    const double d = tae * tae + 8.0 * rae;
    if (d > 0.0) {
        const double p = (std::sqrt(d) - tae) / (4.0 * rae);
        return {p, out_rate(p, tae, rae), p, true};
    }
    const double peak = kInvE / tae;
    return {0.0, peak, measured > peak ? 2.0 * measured : 1.8 / tae, false};
}

Klv3DtcResult klv3_dtc(std::int64_t count, std::int64_t reset_ticks, std::int64_t time,
                       const Klv3DeadTimes &dt, double clock_period) {
    if (time - reset_ticks <= 0 || !(clock_period > 0.0)) return {1.0, 0.0};
    const double live = static_cast<double>(time - reset_ticks) * clock_period;
    const double total = static_cast<double>(time) * clock_period;
    const double m = static_cast<double>(count) / live;

    double n = 0.0;
    if (m < 0.0) {
        n = 0.0;
    } else if (dt.tae == 0.0 && dt.rae == 0.0) {
        n = m; // nothing is lost
    } else {
        const Klv3DtcPeak peak = klv3_correct_tp_lin(dt.tae, dt.rae, m);
        if (peak.saturates && m > peak.peak_output) {
            n = peak.peak_rate;
        } else {
            // The input rate on the rising side of the curve whose output
            // is the measured rate.  Where the curve never turns, the range
            // grows until it holds that rate.
            double search = peak.search;
            for (int i = 0; !peak.saturates && i < 1024 && out_rate(search, dt.tae, dt.rae) < m;
                 ++i)
                search *= 2.0;
            if (!peak.saturates || !bisect_around_root(search, m, dt.tae, dt.rae, n))
                n = bisect(search, m, dt.tae, dt.rae);
        }
    }
    double factor = 1.0 / std::exp(-2.0 * n * (dt.tiw + dt.riw * n)) * (total / live);
    if (!std::isfinite(factor) || factor == DBL_MAX || factor == DBL_MIN) factor = 1.0;
    return {factor, n * total};
}

int klv3_setDeadtimeCorrectionParameters(int path, int chan, int flags, double aeGradient,
                                         double aeOffset, double iwOffset, double iwGradient) {
    if (!path_ok(path)) {
        set_error("klv3_setDeadtimeCorrectionParameters: invalid path %d", path);
        return -2;
    }
    return for_channels(path, chan, [&](ChannelDTC &d) {
        d = ChannelDTC{};
        d.flags = flags;
        d.processDeadTimeAllEventGradient = aeGradient;
        d.processDeadTimeAllEventOffset = aeOffset;
        d.processDeadTimeInWindowOffset = iwOffset;
        d.processDeadTimeInWindowGradient = iwGradient;
    });
}

int klv3_setDeadtimeCorrectionParameters2(int path, int chan, int flags, double aeOffset,
                                          double aeGradient, double aeRateOffset,
                                          double aeRateGradient, double iwOffset, double iwGradient,
                                          double iwRateOffset, double iwRateGradient) {
    if (!path_ok(path)) {
        set_error("klv3_setDeadtimeCorrectionParameters2: invalid path %d", path);
        return -2;
    }
    return for_channels(path, chan, [&](ChannelDTC &d) {
        d.flags = flags;
        d.processDeadTimeAllEventOffset = aeOffset;
        d.processDeadTimeAllEventGradient = aeGradient;
        d.processDeadTimeAllEventRateOffset = aeRateOffset;
        d.processDeadTimeAllEventRateGradient = aeRateGradient;
        d.processDeadTimeInWindowOffset = iwOffset;
        d.processDeadTimeInWindowGradient = iwGradient;
        d.processDeadTimeInWindowRateOffset = iwRateOffset;
        d.processDeadTimeInWindowRateGradient = iwRateGradient;
    });
}

int klv3_getDeadtimeCorrectionParameters(int path, int chan, int *flags, double *aeGradient,
                                         double *aeOffset, double *iwOffset, double *iwGradient) {
    if (!path_ok(path)) {
        set_error("klv3_getDeadtimeCorrectionParameters: invalid path %d", path);
        return -2;
    }
    ChannelDTC *d = nullptr;
    const int rc = channel_params(path, chan, &d);
    if (rc < 0) return rc;
    *flags = d->flags;
    *aeGradient = d->processDeadTimeAllEventGradient;
    *aeOffset = d->processDeadTimeAllEventOffset;
    *iwOffset = d->processDeadTimeInWindowOffset;
    *iwGradient = d->processDeadTimeInWindowGradient;
    return 0;
}

int klv3_getDeadtimeCorrectionParameters2(int path, int chan, int *flags, double *aeOffset,
                                          double *aeGradient, double *aeRateOffset,
                                          double *aeRateGradient, double *iwOffset,
                                          double *iwGradient, double *iwRateOffset,
                                          double *iwRateGradient) {
    if (!path_ok(path)) {
        set_error("klv3_getDeadtimeCorrectionParameters2: invalid path %d", path);
        return -2;
    }
    ChannelDTC *d = nullptr;
    const int rc = channel_params(path, chan, &d);
    if (rc < 0) return rc;
    *flags = d->flags;
    *aeOffset = d->processDeadTimeAllEventOffset;
    *aeGradient = d->processDeadTimeAllEventGradient;
    *aeRateOffset = d->processDeadTimeAllEventRateOffset;
    *aeRateGradient = d->processDeadTimeAllEventRateGradient;
    *iwOffset = d->processDeadTimeInWindowOffset;
    *iwGradient = d->processDeadTimeInWindowGradient;
    *iwRateOffset = d->processDeadTimeInWindowRateOffset;
    *iwRateGradient = d->processDeadTimeInWindowRateGradient;
    return 0;
}

int klv3_getDeadtimeCorrectionFlags(int path, int chan, int *flags) {
    if (!path_ok(path)) {
        set_error("klv3_getDeadtimeCorrectionFlags: invalid path %d", path);
        return -2;
    }
    ChannelDTC *d = nullptr;
    const int rc = channel_params(path, chan, &d);
    if (rc < 0) return rc;
    *flags = d->flags;
    return 0;
}

int klv3_setDeadtimeCalculationEnergy(int path, double energy) {
    if (!path_ok(path)) {
        set_error("klv3_setDeadtimeCalculationEnergy: invalid path %d", path);
        return -2;
    }
    Klv3Sys[path].deadtimeEnergy = energy;
    return 0;
}

double klv3_getDeadtimeCalculationEnergy(int path) {
    if (!path_ok(path)) {
        set_error("klv3_getDeadtimeCalculationEnergy: invalid path %d", path);
        return -2.0;
    }
    return Klv3Sys[path].deadtimeEnergy;
}

int klv3_calculateDeadtimeCorrectionFactors(int path, const std::uint32_t *hardwareScalerReadings,
                                            double *dtcFactors, double *inpEst, int num_tf,
                                            int first_chan, int num_chan) {
    return factors("klv3_calculateDeadtimeCorrectionFactors", path, hardwareScalerReadings,
                   dtcFactors, inpEst, num_tf, first_chan, num_chan, 1, 0.0);
}

int klv3_calculateDeadtimeCorrectionFactors_sf(int path, const std::uint32_t *readings,
                                               double *dtcFactors, double *inpEst, int num_tf,
                                               int first_chan, int num_chan, int num_sub_frames) {
    return factors("klv3_calculateDeadtimeCorrectionFactors_sf", path, readings, dtcFactors, inpEst,
                   num_tf, first_chan, num_chan, num_sub_frames, 1.0);
}
