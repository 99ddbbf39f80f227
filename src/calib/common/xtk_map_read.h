#pragma once
// Reading a crosstalk map module "xtk_chan_map<N>": for every destination
// channel (row), 256 words indexed by source channel, each holding the
// source's neighbour number (bits 0-3) and its two enables (bits 6 and 7; bit
// 7 alone marks an active source).  The crosstalk family builds and edits the
// maps (calib/xtalk/xtk_map.h); the other families look sources up here.

#include "datamod/mod_header.h"

namespace ko::calib {

inline constexpr int kXtkMapWords = 256;

} // namespace ko::calib

// The lowest source whose word in row `dst` of the map module has bit 7 set
// and neighbour number `neighbour`; -1 when none.
int kelvane3_xtk_find_src(int cn, MOD_IMAGE *map, int dst, int neighbour);
