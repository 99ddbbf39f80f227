#pragma once
// Event tail, servo tail and event lead tables from averaged events
// (measure-trigger-b's "<root>_<cc>" modules), and the adjustment of a
// loaded tail table from peak fits by event length.  The tables are words
// of 131072 = 1.0 (common/calib_tables.h), 1024 entries each; they go to
// the modules "event_tail<N>", "servo_event_tail<N>", "event_lead<N>", to
// "<root>_<cc>.dat" files and to regions 5, 9 and 10.  The commands print
// to session cn and return 0, or -1 after a "! " line.

#include "calib/common/channel_range.h"
#include "calib/common/trigger_timing.h"
#include "datamod/mod_header.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ko::calib {

inline constexpr int kTailLength = 1024;
using TailTable = std::vector<std::int32_t>;

// ---- the computations of one averaged event ----

// Where an averaged event starts and ends, from its CFD and OTD fractions.
struct TailEdges {
    int cfd_start = 0, cfd_end = 0, otd_start = 0, otd_end = 0;
    bool cfd_found = false; // a CFD sample above 0.5 after sample 0
};
// A sample is high above 0.5.  Start: one before the first high sample
// (-1 when sample 0 is high, n - 1 when none is); end: one after the last
// high sample searched from n - 1 down to 1 (an OTD without one: index 0),
// plus end_offset.
TailEdges tail_edges(std::span<const double> cfd, std::span<const double> otd, int end_offset);

// The source row: `row` less the straight line fitted (maths leastsqr-fit)
// to its samples fit_ramp..n - 1, taken relative to the line's value at
// sample 0, into `res_row` (fit in `fit_row`); when base > 10 the mean of
// samples 0..base - 1 is then subtracted.  Refused (after its line) when
// the event ends after the fit start or the fit starts later than n - 4.
// `res` receives the corrected row as written into the module.
bool ramp_corrected(int cn, const std::string &name, MOD_IMAGE *ave, int row, int fit_row,
                    int res_row, int fit_ramp, int end, int base, AverageRow &res);

// The 1024 tail samples S[end..]; when the row ends first the rest is
// padded with its last sample ("# Padding tail with %f").  `end` must not
// be negative.
std::vector<double> tail_samples(int cn, std::span<const double> S, int end);

// T[i] = (mean of all w / mean of w[0..i] - 1), coded.
TailTable tail_table(std::span<const double> w);
// The servo's step response: the differences of w scaled by scale x 32 /
// (w[0] - b0) (4194304 = 32 x 131072), with the fraction lost to each
// word carried to the next; the last word 0.
TailTable servo_table(std::span<const double> w, double b0, double scale);
// L[i] = m / (H - m) with m the mean of the i + 1 samples from the start
// back (less the baseline of S's first (start - 1) / 2 samples when that
// is more than 10), H = w[1023]; the last word 0.
TailTable lead_table(std::span<const double> S, int start, std::span<const double> w);

// ---- commands ----

struct EventTail {
    ChannelRange range;
    int fit_ramp = -1;
    double scale_tail = 1.0;
    int end_offset = 0;
    bool servo_only = false;
};

// calc-event-tail: `tail_root`, `servo_root`, `lead_root` name the tables
// wanted (empty: not made).
int calc_event_tail(int cn, int path, const std::string &average_root, const std::string &tail_root,
                    const std::string &servo_root, const std::string &lead_root,
                    const EventTail &q);

struct AdjustTail {
    ChannelRange range;
    int fit_ramp = 20;
};

// adjust-event-tail: divides the peak position error of short events (rows
// 0 and 15 of the peak module, column chan x 1024 + length) out of the
// first 21 entries of each channel's loaded tail table.
int adjust_event_tail(int cn, int path, const std::string &peak_module, const std::string &root,
                      const AdjustTail &q);

} // namespace ko::calib
