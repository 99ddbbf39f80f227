#pragma once
// Reset-detector and glitch-detector settings as a command requests them:
// every value is checked against the range of its field, and the
// combinations against the detector the firmware has, before the words are
// built (kelvane3_chan_words.h).  A refusal is the text of its error line
// (without the "! " marker and the newline); an empty text accepts.

#include "klv3/card/kelvane3_chan_words.h"

#include <optional>
#include <string>

namespace klv3::card {

// Each value present when the command gave it.
struct ResetDetRequest {
    std::optional<int> sep, diff_thres, data_delay;
    bool sum2 = false, sum4 = false;
    std::optional<int> fixed, diff, level, hold_off, long_hold_off;
};
// The reset detector enabled as requested, on a detector of kind `kind`
// (0 none, 1 without long hold-off, 2 long hold-off kept in reset C).
std::string reset_det_settings(const ResetDetRequest &r, int kind, ResetDet &d);

struct GlitchRequest {
    std::optional<int> time, thres, pre_time, re_trig, mask_bog, bge_stretch, sep;
    bool long_diff = false, mask_event = false, count_time = false, global_edge = false,
         global_level = false, sum2 = false, sum4 = false, force_event = false, bge_extend = false,
         short_padding = false, bge_lookahead = false;
};
// The largest pre-time of a glitch detector kind.
int glitch_max_pre_time(int kind);
// The glitch detector set as requested, on a detector of kind `kind` (0
// none) whose threshold may go down to `limit`.
std::string glitch_settings(const GlitchRequest &r, int kind, int limit, Glitch &g);

} // namespace klv3::card
