#pragma once
// What the two reset crosstalk measurements (measure_resets.h and
// measure_resets2.h) do the same way: the argument checks they share, the
// stop value of a reset, and the reset timing sums and their storing.

#include "calib/common/calib_accum.h"
#include "calib/common/calib_common.h"
#include "common/string_printf.h"
#include "datamod/access.h"
#include "datamod/mod_header.h"
#include "klv3/card/kelvane3_ipxr.h"
#include "klv3/card/kelvane3_timing.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ko::calib {

// Triggers are searched only this many samples clear of both ends of the
// capture beyond the stretch and its side windows, so that no window read
// around a trigger reaches the capture's edge.
inline constexpr int kCaptureMargin = 1000;

// Card time alignment: every card takes its time frames as a veto on TTL
// input 1 (timing register A frame source 4), card 0 makes them with its
// internal time frame generator (frame source 1); bits 16-23 (0x28) are a
// debounce of 40 cycles.
inline constexpr std::uint32_t kTimeAFramesFromTtl1 = 0x280004;
inline constexpr std::uint32_t kTimeAInternalFrames = 0x280001;
// Cycles per internal time frame: num_t / kFrameCycles frames in a capture.
inline constexpr int kFrameCycles = 10000;
// The adjustment the time calibration has always added to card 0's marks.
inline constexpr int kCard0MarkAdjust = 60;

// Starts the time frames that align the cards' captures: every card on
// TTL input 1, card 0's internal generator making num_t / kFrameCycles
// frames (trigger mode 0, gap mode 3).  The results are not checked.
inline void start_card_time_frames(int path, int num_t) {
    klv3_set_glob_timeA(path, -1, kTimeAFramesFromTtl1);
    klv3_set_glob_timeA(path, 0, kTimeAInternalFrames);
    klv3_ipxr_setup(path, 0, num_t / kFrameCycles, kFrameCycles, 0, 3);
}

// The stop value of a reset is the lower of the samples 1 and
// kStopLateSample after its end (the later one once the ADC has settled).
inline constexpr int kStopLateSample = 51;

// The reset timings: the reset mark's length, and from the reset's start
// to where its ADC fall starts and ends.
inline constexpr int kResetTimings = 3;
// The ADC fall after a reset is timed from where it passes 3/4 of the
// 14-bit ADC range (0x3000) down to where it passes 1/4 (0x1000).
inline constexpr int kFallStartLevel = 12288;
inline constexpr int kFallEndLevel = 4096;

// What becomes of a destination's stretch: taken, dropped, or compared
// with the average of the phase before.
enum class CrosstalkVerdict { Accept, Reject, CompareWithFirstPhase };

// Count, sum and sum of squares of one reset timing.
struct ResetSums {
    double n = 0, s = 0, s2 = 0;
    void add(double v) {
        n += 1;
        s += v;
        s2 += v * v;
    }
};

struct MeanAndDeviation {
    double mean = 0, deviation = 0;
};
// The mean and standard deviation of the sums (a variance that rounding
// left at or below 0 gives 0); the sums must hold at least one value.
inline MeanAndDeviation mean_and_deviation(const ResetSums &x) {
    const double mu = x.s / x.n, var = x.s2 / x.n - mu * mu;
    return {mu, var > 0 ? std::sqrt(var) : 0.0};
}

// Column `chan` of the reset-time module `name`: rows 0..2 the means of the
// three timings, rows 3..5 their standard deviations; a timing without
// values leaves its rows as they were.  The shape comes from a checked copy
// of the header and the values go through the module access calls, as
// another process may truncate or rewrite the module at any time: empty,
// or why the module could not be written.
inline std::string store_reset_times(MOD_IMAGE *mod, std::string_view name, int chan,
                                     std::span<const ResetSums, kResetTimings> sums) {
    ko::datamod::ModuleShape shape;
    if (std::string why = ko::datamod::read_shape(mod, name, shape); !why.empty()) return why;
    if (shape.data_type != DATA_DOUBLE || chan < 0 || chan >= shape.nx ||
        shape.ny < 2 * kResetTimings)
        return ko::string_printf("module '%.*s' has no column %d of reset times",
                                 static_cast<int>(name.size()), name.data(), chan);
    for (int i = 0; i < kResetTimings; ++i) {
        const ResetSums &x = sums[static_cast<std::size_t>(i)];
        if (x.n <= 0) continue;
        const MeanAndDeviation md = mean_and_deviation(x);
        const double values[2] = {md.mean, md.deviation};
        for (int j = 0; j < 2; ++j) {
            const std::int64_t at = shape.offset_of(chan, i + j * kResetTimings, 0);
            if (std::string why = ko::datamod::write_span(mod, at, &values[j], sizeof(double));
                !why.empty())
                return why;
        }
    }
    return {};
}

// The stop value of a reset whose end (or its stop-stretch delay) is at
// ts, sample(t) being the source's ADC sample t of a capture of num_t.
template <class Sample> int reset_stop_value(const Sample &sample, int ts, int num_t) {
    return ts + kStopLateSample < num_t ? std::min(sample(ts + 1), sample(ts + kStopLateSample))
                                        : sample(ts + 1);
}

// The stop/start module holds kStopStartRows functions of each channel;
// the start and stop values are histogrammed and scattered in 256 bins of
// 256 ADC codes.
inline constexpr int kStopStartRows = 14;
inline constexpr int kAdcBins = 256, kAdcBinWidth = 256;

struct StopStartModules {
    MOD_IMAGE *values = nullptr, *hist = nullptr;
    std::vector<MOD_IMAGE *> scatter; // one a channel, made for first..last
};
// With `name` the stop/start module (cleared as such) and its histogram
// "<name>_hist"; with `scatter_root` the scatter "<root>_%02d" of each
// source first..last.  False when one cannot be made (the module library
// has said why).
inline bool make_stop_start_modules(ko::module::ModuleSet &links, int cn,
                                    const std::optional<std::string> &name,
                                    const std::optional<std::string> &scatter_root, int num_chan,
                                    int first, int last, StopStartModules &mods) {
    if (name) {
        mods.values = links.make(cn, *name, num_chan, kStopStartRows, "Chan", "Function", 2);
        if (!mods.values) return false;
        kelvane3_clear_reset_stop_start(mods.values);
        mods.hist = links.make(cn, *name + "_hist", kAdcBins, 2 * num_chan, "ADC Value", "Chan", 0);
        if (!mods.hist || !clear_or_stop(cn, mods.hist)) return false;
    }
    mods.scatter.assign(static_cast<std::size_t>(num_chan), nullptr);
    // A scatter image per source, each made and cleared: the stop (^C, the
    // client gone) is asked before each.
    for (int s = first; s <= last && scatter_root; ++s) {
        if (stopped(cn)) return false;
        MOD_IMAGE *x = links.make(cn, ko::string_printf("%s_%02d", scatter_root->c_str(), s),
                                  kAdcBins, kAdcBins, "Start", "Stop", 0);
        if (!x || !clear_or_stop(cn, x)) return false;
        mods.scatter[static_cast<std::size_t>(s)] = x;
    }
    return true;
}

// The checks of the stretch and persistence arguments, in the order both
// commands make them: false after the line.
inline bool check_stretch_args(int cn, int pre, int post, int scale_reset, int col_sat) {
    if (pre < 1 || pre > 2000) {
        sv_printf(cn, "! ERROR: Expected pre in range 1..2000 not %d\n", pre);
        return false;
    }
    if (post < 1 || post > 2000) {
        sv_printf(cn, "! ERROR: Expected post in range 1..2000 not %d\n", post);
        return false;
    }
    // The persistence height is 65536 / scale-reset.
    if (scale_reset < 1) {
        sv_printf(cn, "! ERROR : expected scale-reset > 0, not %d\n", scale_reset);
        return false;
    }
    if (col_sat < 0) {
        sv_printf(cn, "! ERROR : expected colour saturation control > 0, not %d\n", col_sat);
        return false;
    }
    return true;
}

inline bool check_glitch_thres(int cn, int glitch_thres) {
    if (glitch_thres < -10000 || glitch_thres > 0) {
        sv_printf(cn, "! ERROR : expected %d <= glitch_thres <= %d , not %d\n", -10000, 0,
                  glitch_thres);
        return false;
    }
    return true;
}

} // namespace ko::calib
