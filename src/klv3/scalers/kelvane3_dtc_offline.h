#pragma once
// The dead-time correction run offline between two data modules that any
// process fills: a 3D module of scaler readings (scaler x channel x time
// frame, 32-bit integers) in, a 3D module of doubles (channel x time frame x
// 2: the correction factors, then the estimated rates) out.

#include "common/line_report.h"
#include "datamod/module_view.h"

#include <optional>

namespace klv3::scalers {

// Scalers of each channel and time frame in the readings module.
inline constexpr int kDtcOfflineScalers = 9;

// The shapes and types of the two modules checked against each other and
// against the `num_chan` channels of `path`, the first `frames` time frames
// (all when not given) corrected and the results written.  Error lines go
// to `report`; answers 0, or the failing step's answer (-1 for a refusal).
int dtc_offline(int path, int num_chan, const ko::datamod::ModuleView &scal,
                const ko::datamod::ModuleView &corr, std::optional<int> frames,
                const ko::LineReport &report);

} // namespace klv3::scalers
