#pragma once
// Crosstalk maps: for every destination channel, 256 words indexed by source
// channel (register region 12), each holding the source's neighbour number
// (bits 0-3), servo masking (bit 4 unconditional, bit 5 conditional, delay
// bits 8-13, width bits 14-19, stretch bit 31) and its two enables (bits 6
// and 7; bit 7 alone marks an active source).  Neighbour numbers are compass
// positions in a detector of rows and columns (N=0, E=1, S=2, W=3, NE=4 ...
// NWW=15).
//
// Built here: the map module "xtk_chan_map<N>" for the fixed detector
// layouts, and the editing of the maps held in the electronics (servo
// masking of selected neighbours, enables of the others).  The commands
// print to session cn and return 0, or -1 after a "! " line.

#include "calib/common/xtk_map_read.h"
#include "datamod/mod_header.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// The neighbour table of the 19-element hexagonal detector: row =
// destination, column = neighbour number (signature slot), entry = the
// source channel in that position or -1.  Not symmetric; used as it stands.
extern const std::int8_t kelvane3_brask19_map[19][16];

// Fills rows 0 .. num_chan - 1 (at most 19) of a map module from
// kelvane3_brask19_map: 0.
int kelvane3_map_brask19(int cn, MOD_IMAGE *map, int num_chan, int no_enables);

namespace ko::calib {

struct Neighbour {
    const char *name;
    int drow, dcol; // north is one row up, east one column right
};
extern const std::array<Neighbour, 16> kNeighbours;

// The five-line legend of the neighbour numbers.
void print_xtk_legend(int cn);

// The fixed layouts, by their qualifier bits (one of them).
enum XtkLayout : unsigned {
    XtkCan64Full = 1,
    XtkCan64Pb = 2,
    XtkBrask19 = 4,
    XtkOne2One = 8,
    XtkCan36 = 16,
};

// Builds "xtk_chan_map<N>" for the layout given by `layout_bits` (exactly
// one bit); N from num_chan, else the path, else the layout's default.
int xtk_fixed_map(int cn, std::optional<int> path, std::optional<int> num_chan, bool no_enables,
                  unsigned layout_bits);

// The neighbour selection of the direction qualifiers near4 near8 n e s w ne
// se sw nw nn ee ss ww nee see sww nww (bit i of `given` for the i-th of
// them); every neighbour when none is given.
std::uint32_t xtk_direction_mask(unsigned given);

// The destinations edited.
struct XtkRange {
    std::optional<int> chan, first, last;
};

// Sets (uncond or cond: the width) or clears the servo masking of the
// selected sources in region 12 of each destination, and saves each
// destination's map to "<root>_xtk_map<dd>.dat".
int xtk_mask_servo(int cn, int path, const std::string &root, XtkRange range, std::uint32_t mask,
                   int pre_samples, std::optional<int> uncond, std::optional<int> cond,
                   int pre_time, bool stretch);
// Clears both enables of every active source not selected by `mask`.
int xtk_clear_enables(int cn, int path, XtkRange range, std::uint32_t mask);

} // namespace ko::calib
