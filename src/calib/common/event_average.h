#pragma once
// The averaged events the analysis commands read: the module
// "<root>_<cc>" of channel cc (two digits), made by an averaging
// measurement, linked and checked for the layout the reading command
// expects.  Each command keeps its own refusal lines.

#include "calib/common/calib_common.h"
#include "datamod/mod_header.h"

#include <string>

namespace ko::calib {

// The rows of one channel's averaged event of the trigger-B measurement
// (signal, marks and the fit's working rows: 12 in all).
inline constexpr int kEventAverageRows = 12;

// The line refusing a missing module.
enum class AverageMissingWording {
    CannotOpen, // "! ERROR: Cannot open average module name <name>"
    CannotLink, // "! Cannot link to data module <name>"
};

// The layout a command expects, and how it refuses another.
enum class AverageLayout {
    // `rows` rows ("... is wrong size. Expected num_y=<rows> not <num_y>"),
    // then doubles, at least one sample ("... does not hold averages").
    RowsThenDoubles,
    // `rows` rows of doubles, one test ("... is wrong size ...").
    RowsOfDoubles,
    // `rows` rows of doubles, at least one sample, one test ("Module for
    // channel <chan> has wrong num_y=<num_y> or data type <type>").
    ChannelRowsOfDoubles,
    // 6 rows a class, at least 4 classes, and the class counts row
    // ("... Expected num_y-1=<num_y - 1> to divide by 6"), then doubles, at
    // least one sample ("... does not hold averages").  `rows` is unused.
    ClassesThenDoubles,
};

struct EventAverage {
    AverageMissingWording missing = AverageMissingWording::CannotOpen;
    AverageLayout layout = AverageLayout::RowsThenDoubles;
    int rows = kEventAverageRows;
};

// Links channel chan's averaged event "<root>_<cc>" into `links` (its name
// in `name`) and checks it: null after the line.
MOD_IMAGE *open_event_average(int cn, ko::module::ModuleSet &links, const std::string &root,
                              int chan, const EventAverage &expect, std::string &name);

} // namespace ko::calib
