#pragma once
// Width and fine-time dependent tail and lead tables: from measure-trigger-b's
// by-width averages ("<root>_<cc>", 6 M + 1 rows for M classes k = fine x W +
// width, the last row holding the class counts) one tail (and lead) table
// per class with enough events, placed in the 16 rows of regions 5 and 10
// (rows of 512 entries), the rows no class supplied filled from their
// neighbours, and the width-time look-up table (region 11, 256 words
// indexed by fine x 16 + width) choosing a row per class; the channel's
// width-dependent selection (channel-control bit 18) is switched on.

#include "calib/tails/event_tail.h"
#include "datamod/mod_header.h"

#include <cstdint>
#include <span>
#include <vector>

namespace ko::calib {

inline constexpr std::uint32_t kChanContLeadTailByWidth = 0x40000; // bit 18

struct TailWidth {
    ChannelRange range;
    int fit_ramp = -1;
    int end_offset = 0;
    int min_num = 20;
    int num_fine = 1;
};

// The width classes of one fine time that get rows of its block: first to
// last (at most `rows` of them) and the modal one, among the classes with
// at least `min_num` events; `any` false (first 0, last -1, modal 0) when
// none has.
struct WidthRange {
    int first = 0, last = -1, modal = 0;
    bool any = false;
};
WidthRange width_classes_in_use(std::span<const double, 16> counts, int min_num, int rows);

// calc-tail-width: `lead_root` empty when no lead table is wanted.
int calc_tail_width(int cn, int path, const std::string &average_root, const std::string &tail_root,
                    const std::string &lead_root, const TailWidth &q);

} // namespace ko::calib

// Merges the 256 classes of channel `ch` (rows 0..255 of the merge modules,
// their counts in row 256 of the tail merge module) into at most
// `num_tail_rows` rows of the channel's tables, two classes at a time, the
// pair whose count-weighted spread over the first 50 entries is least;
// the survivor keeps its rows.  `wtt` (256 entries) maps every class to its
// row.  A lead merge module and table may be null.  Returns 0.
int kelvane3_lead_tail_merge(int cn, int ch, MOD_IMAGE *tail_merge, MOD_IMAGE *lead_merge,
                             MOD_IMAGE *tail_tables, MOD_IMAGE *lead_tables, int min_num,
                             int num_fine, int num_width, int num_tail_rows, int num_lead_rows,
                             std::span<std::int32_t> wtt);
