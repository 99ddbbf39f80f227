#pragma once
// The library's own playback generator asked for test data: the command's
// qualifiers turned into the generator's parameter record.

#include "klv3/playback/kelvane3_gen_playback.h"

#include <optional>
#include <string>
#include <variant>

namespace ko::calib {

// The qualifiers of `generate-lib` (absent: not given).
struct GenLibRequest {
    std::optional<int> marker_chan, marker_fixed, fixed_num_sf, divisor, divisor_num_sf;
    std::optional<int> full_frame, marker_width;
    bool lin_height = false;
    std::optional<double> height;
    std::optional<int> period, ff_chan, ff_width, front_porch, back_porch, first_fp, num_frames,
        reset_time;
    bool omit_last_sync = false, cal = false, rise10 = false, lin_rate = false, tri_rate = false;
    std::optional<int> min_sep, max_sep;
};

// The record for a path of `num_chan` channels, or the refusal line.
// Qualifiers apply in the command's order, a later one overriding what an
// earlier one set.
std::variant<Klv3GenDataType, std::string> gen_lib_record(const GenLibRequest &q, int num_chan);

// The command: 0, or -1 after an error line.
int generate_lib(int cn, int path, int card, const GenLibRequest &q);

} // namespace ko::calib
