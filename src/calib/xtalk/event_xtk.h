#pragma once
// Event crosstalk signatures: for each destination channel, the 16
// signature slots of region 13 (slot k = words 128k .. 128k + 127, table
// words of 131072 = 1.0 per unit of the aggressor's event height) derived
// from the hardware-event averages of measure-resets2, or a fixed test
// pattern; each destination's signature row goes to "<root>_xtk_<dd>.dat"
// and region 13, its map row (calc only) to "<root>_xtk_map<dd>.dat" and
// region 12.  Signatures are kept in the module "xtk_shape<N>".  The
// commands print to session cn and return 0, or -1 after a "! " line.

#include <optional>
#include <string>

namespace ko::calib {

inline constexpr int kXtkSlots = 16;
inline constexpr int kXtkSlotWords = 128;
inline constexpr int kXtkShapeWords = kXtkSlots * kXtkSlotWords; // 2048

struct EventXtk {
    std::optional<int> chan, first, last;
    int fit_ramp = -1;
    double scale = 1.0;
    int pre_samples = 5;
    int pre = 200;
    bool auto_map = false;
    bool sum_remaining = false;
};

int calc_event_xtk(int cn, int path, const std::string &average_root,
                   const std::string &output_root, const EventXtk &x);
// The test pattern: for every source 0..15 of the path other than the
// destination, pre-samples words of 0.25, twenty of 0.5, then zeros.
int dummy_event_xtk(int cn, int path, const std::string &output_root, const EventXtk &x);

} // namespace ko::calib
