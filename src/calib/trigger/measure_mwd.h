#pragma once
// The decay of each channel's preamplifier signal between events, for the
// moving-window deconvolution: the quiet stretches between the end of one
// OTD pulse and the start of the next, found in the event windows of the
// trigger-B scan, are fitted with a.exp(-b.i) + c (MINPACK through the
// maths library's wrapper); the decay time 1/b and the offset c of every
// fit go into the 3D module "mwd_m_c" (one column per 16384 capture
// samples), the good ones into per-channel point lists after each pass, and
// after the last pass outliers are removed and the mean decay time, the
// offset and the multiplier of `kelvane3 set-mwd-multiplier` are printed on
// the server's standard output.
//
// State is per channel: each card's worker touches only its own channels'
// counters, OTD end position, point list and module frames; the analysis
// runs once, after every worker has been joined.

#include "calib/trigger/measure_trigger_b.h"
#include "datamod/mod_header.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ko::calib {

inline constexpr int kMwdMaxEvents = 10000;
inline constexpr int kMwdColumns = 10000;
inline constexpr int kMwdBlock = 16384;
inline constexpr int kMwdMaxPoints = 10000;

struct mwd_m_c_point {
    double m = 0;            // decay time 1/b (samples)
    double c = 0;            // offset (ADC codes)
    std::uint8_t status = 0; // 0 in use, 1 excluded
};

// Running statistics (Welford's method).
struct std_vars {
    int count = 0;
    double mean = 0;
    double M2 = 0;
    double variance = 0;
    void add(double v) {
        ++count;
        const double d = v - mean;
        mean += d / count;
        M2 += d * (v - mean);
        variance = M2 / count;
    }
};

struct MwdState {
    std::array<int, 512> mwd_n_m_events_counted{};
    std::array<int, 512> mwd_last_row{};
    std::array<int, 512> mwd_m_c_storage_count{};
    // The end of the channel's last OTD pulse in the current capture (0:
    // none yet).
    std::array<int, 512> otd_end{};
    std::array<std::vector<mwd_m_c_point>, 512> points;
    // Why the channel's frame of the fit module could not be read or
    // written (another process truncated it, ...): the channel's fits stop,
    // and the measurement fails with it.  Per channel, as the workers of a
    // measurement scan different channels.
    std::array<std::string, 512> module_fault;
    void begin_capture(int chan) { otd_end[static_cast<std::size_t>(chan)] = 0; }
};

// The result of one fit of n samples w(0..n-1): x = (a, b, c) of
// w(i) ~ a.exp(-b (i + 1)) + c.
struct MwdFit {
    double a = 0, b = 0, c = 0;
    bool accepted = false;
};
MwdFit mwd_fit(std::span<const double> w);

// Fits the stretch of n_points samples from `offset` of channel `chan` and
// stores 1/b and c (or zeros) at column offset / 16384 of its frame.
void mwd_do_lmdiff(MwdState &st, const std::uint16_t *ana_ptr, int offset, int n_points,
                   int scope_inc, int chan, MOD_IMAGE3D *mod);
// Scans the event window t - pre .. t + post - 1 for quiet stretches.
void kelvane3_mwd_process(MwdState &st, const std::uint16_t *dig_ptr, const std::uint16_t *ana_ptr,
                          int t, int pre, int post, int scope_inc, std::uint16_t otd_mask,
                          int min_length, int n_events, int chan, MOD_IMAGE3D *mod);
// After a pass of a worker: the good fits of the channels it scanned into
// their point lists; before a further pass their frames are cleared.
void mwd_m_c_calculation(MwdState &st, MOD_IMAGE3D *mod, std::span<const int> chans,
                         bool last_pass);
// Two-sigma cut on the offsets (loop_count 0) or the decay times of a
// channel's points; the statistics of the values in use before the cut.
std_vars mwd_process_std_anoms(std::vector<mwd_m_c_point> &points, int loop_count);
// Outlier removal and report of channels first..last (standard output).
int mwd_remove_anoms(int cn, MwdState &st, int first, int last);

// The command.
struct MeasureMwd {
    std::optional<int> min_length, n_events, num_pass;
    std::optional<std::string> playback;
};
int measure_mwd(int cn, int path, const MeasureMwd &q, TriggerBChangeFn change);

} // namespace ko::calib
