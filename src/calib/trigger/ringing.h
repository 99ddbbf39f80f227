#pragma once
// Ringing of the trigger-B differentials after an event step: from the
// averaged event of measure-trigger-b the first (diff1) and second (diff2)
// differentials are rebuilt, the ringing after the event peak located, and
// either the firmware's two-tap ringing-removal filter designed (weighted
// least squares over the two scales at trial delays, or directly from the
// ringing points), programmed and written as `kelvane3 set-ringing` lines,
// or the trigger-B thresholds checked and raised to clear the ringing of
// the largest expected event.

#include "calib/common/trigger_timing.h"
#include "datamod/mod_header.h"

#include <optional>
#include <span>
#include <string>

// Diagnostic level of the ringing fit: 0, 1 (`debug`) or 2 (`verbose`).
extern int kelvane3_ringing_debug;

namespace ko::calib {

// The event peak and the ringing after it on one pair of differentials.
struct RingingPoints {
    int max_posn1 = 0;
    double max_diff1 = 0, max_diff2 = 0;
    int min_posn = 0;
    double min_diff = 0;
    int max_ring_posn1 = 0, max_ring_posn2 = 0;
    double max_ring1 = 0, max_ring2 = 0;
};
// Peaks searched over indices 0 .. limit - 1.  None when diff1 never rises
// above 0, when diff2 has no falling and rising zero after the peak, or
// when diff1 has no positive value after the ringing minimum.
std::optional<RingingPoints> find_ringing(std::span<const double> diff1,
                                          std::span<const double> diff2, int limit);

// The filter: out = D(x) + scale1 D(x - del1) + scale2 D(x - del2).
struct RingingFilter {
    double scale1 = 0;
    int del1 = 3;
    double scale2 = 0;
    int del2 = 3;
};
// The direct design from the ringing points.
RingingFilter simple_ringing_filter(const RingingPoints &p, int min_delay, int max_delay);
// Applies the filter to d into out (same size).
void apply_ringing_filter(std::span<const double> d, const RingingFilter &f, std::span<double> out);

// The command `adjust-for-ringing`.
struct AdjustForRinging {
    std::optional<int> chan, first, last;
    double energy = 5.89, max_energy = 20.0;
    std::optional<std::string> filter;
    bool simple = false;
    bool debug = false, verbose = false;
};
// 0, or -1 after a "! " line.
int adjust_for_ringing(int cn, int path, const std::string &average_root,
                       const std::string &results, const AdjustForRinging &q,
                       const TriggerChange &change_b);

} // namespace ko::calib

// The least-squares design over rows 6 (diff1) and 7 (diff2) of an
// averaged module: 0 with the delays and scales, or -1.
int kelvane3_ringing_least_squares(int cn, MOD_IMAGE *ave, int min_delay, int max_delay,
                                   int max_posn1, double max_diff1, int min_posn,
                                   int max_ring_posn1, int *del1, int *del2, double *scale1,
                                   double *scale2);
// Its residual function in the solver's convention (m residuals, k
// parameters, the two scales, the residual vector): 0.
int kelvane3_ringing_residuals(int m, int k, const double *x, double *fvec);
