#pragma once
// Trigger-B timing adjustment: from the averaged events of measure-trigger-b
// ("<root>_<cc>", 12 rows of doubles) find where each channel's analogue
// step and its CFD, OTD and servo-OTD signals start and end, record them in
// a results module (32-bit, one column per channel, 12 rows) and move the
// signal edges to their set offsets from the analogue edges through the
// trigger change engines (or only report the changes with `check`).

#include "calib/common/trigger_timing.h"

#include <optional>
#include <string>

namespace ko::calib {

struct TriggerBTiming {
    std::optional<int> chan, first, last;
    std::optional<double> sig_first_thres, sig_last_thres;
    double cfd_first_thres = 0.5, cfd_last_thres = 0.5;
    double otd_first_thres = 0.05;
    std::optional<double> otd_last_thres;
    std::optional<int> cfd_first_offset;
    int cfd_last_offset = 0;
    std::optional<int> otd_first_offset, otd_last_offset;
    int otd_servo_first = -5, otd_servo_last = 15;
    int fit_ramp = 0;
    bool vortex = false;
    int check = 0;
    bool min_width = false;
    int min_width_offset = -5;
};

// The trigger change engines of trigger B and trigger C.
struct TriggerEngines {
    TriggerChange b, c;
};

// Rows of the results module.
enum TimingResult : int {
    kTimingSigStart,
    kTimingSigEnd,
    kTimingOtdStart,
    kTimingOtdEnd,
    kTimingCfdStart,
    kTimingCfdEnd,
    kTimingServoStart,
    kTimingServoEnd,
    kTimingSigLength,
    kTimingOtdLength,
    kTimingCfdLength,
    kTimingServoLength,
    kTimingRows
};

// 0, or -1 after a "! " line (channels adjusted before keep their timing).
int adjust_trigger_b_timing(int cn, int path, const std::string &average_root,
                            const std::string &results, const TriggerBTiming &q,
                            const TriggerEngines &engines);

} // namespace ko::calib
