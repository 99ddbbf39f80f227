#pragma once
// Reset-detector, glitch-detector and channel-control settings as a
// command requests them: every value is checked against the range of its
// field, and the combinations against what the firmware has, before the
// words are built (kelvane3_chan_words.h).  A refusal is the text of its error line
// (without the "! " marker and the newline); an empty text accepts.

#include "common/line_report.h"
#include "klv3/card/kelvane3_chan_words.h"

#include <cstdint>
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

// set-chan-cont: the keywords of each group as the command gave them.
struct ChanContRequest {
    int source = 0; // the data source, 0 the channel's own ADC
    bool several_sources = false, pb_chan = false;
    bool inv_data = false, inv_reset = false, gr_masks_reset = false, ringing_removed = false,
         no_extend_reset_ticks = false, lead_tail_by_width = false, fine_end = false;
    int live = 0; // live ticks mode, 0 none
    bool several_live = false;
    int grade = 0; // good grade mode
    bool several_grades = false;
    std::optional<int> ave_code, shift_eng, fine_ave;
    bool disable_lead = false, lost_on_pileup = false;
};
// The two control words of channel `chan` (-1 for all) of `path`, checked
// against the request's own rules and against what the firmware has.
struct ChanContWords {
    std::uint32_t word = 0, word2 = 0;
};
std::string chan_cont_words(int path, int chan, const ChanContRequest &r, ChanContWords &w);

// set-xtk-corr: the arguments, and the keywords as the command gave them.
struct XtkCorrRequest {
    int len = 0, pre_samples = 0, min_eng = 0, max_delete = 0;
    int delete_mode = 1;                       // the coincidence check given (1 none)
    bool several_modes = false, coinc = false; // more than one given, any given
    std::optional<int> coinc_min, servo_max, pre_time, stretch, extra_advance, extra_stretch;
    bool split_disable = false, delete_b = false, delete_c = false, delete_corrected = false;
    std::optional<unsigned> discard; // the discard flags, when any was given
};
// Crosstalk correction of channel `chan` (-1 for all) of `path` set as
// requested; with an extra advance or stretch, each channel's servo times
// are moved from those of its servo word A.  Error lines and warnings go to
// `report`; answers 0, or what the failing step answered (-1 for a refusal).
int set_xtk_corr(int path, int chan, const XtkCorrRequest &r, const ko::LineReport &report);

} // namespace klv3::card
