// Range checks of the reset-detector and glitch-detector requests.

#include "klv3/card/kelvane3_chan_requests.h"

#include "common/string_printf.h"

namespace klv3::card {

namespace {

constexpr int kMax16 = 65535;
constexpr int kLongDiffSepCode = 3;

} // namespace

std::string reset_det_settings(const ResetDetRequest &r, int kind, ResetDet &d) {
    if (kind == 0)
        return "ERROR: Attempt to enable reset detetcor when firmware does not have in enabled";
    if (!r.sep || !r.diff_thres || !r.data_delay)
        return "ERROR: If using reset detector, please specify all of separation and threshold "
               "for differential and data delay";
    d.sep = *r.sep;
    d.diff_thres = *r.diff_thres;
    d.data_delay = *r.data_delay;
    if (d.sep < 1 || d.sep > 16)
        return ko::string_printf("ERROR: Expected differential separation in range 1..%d, not %d",
                                 16, d.sep);
    if (d.diff_thres < -32768 || d.diff_thres > -1)
        return ko::string_printf(
            "ERROR: Expected differential threshold to be in range -1 to %d not %d", -32768,
            d.diff_thres);
    if (d.data_delay < 0 || d.data_delay > 63)
        return ko::string_printf("ERROR: Expected data delay to be in range 0 to %d not %d", 63,
                                 d.data_delay);
    d.sum2 = r.sum2;
    d.sum4 = r.sum4;
    const bool f = r.fixed.has_value(), df = r.diff.has_value(), lv = r.level.has_value(),
               h = r.hold_off.has_value();
    if (f && !df && !lv && !h) {
        d.mode = 1;
        d.raw_time = *r.fixed;
    } else if (df && h && !f && !lv) {
        d.mode = 2;
        d.end_thres = *r.diff;
        d.raw_time = *r.hold_off;
    } else if (lv && h && !f && !df) {
        d.mode = 3;
        d.end_thres = *r.level;
        d.raw_time = *r.hold_off;
    } else if ((df != lv) && !f && !h) {
        return "Please specify hold off time as well";
    } else {
        return "ERROR: Please specify 1 and only 1 reset detector mode flag";
    }
    if (r.long_hold_off && kind == 1)
        return "ERROR: Request to setup reset detector long hold off, but firmware does not "
               "support it";
    d.long_hold_off = r.long_hold_off.value_or(0);
    if (d.long_hold_off < 0 || d.long_hold_off > 15)
        return ko::string_printf("ERROR: Expected unscaled long hold off in range 0...%d, not %d",
                                 15, d.long_hold_off);
    if (d.raw_time < 0 || d.raw_time > 63)
        return ko::string_printf("ERROR: Expected raw time to be in range 0 to %d, not %d", 63,
                                 d.raw_time);
    if (d.mode == 3 && (d.end_thres < 0 || d.end_thres > kMax16))
        return ko::string_printf("ERROR : Expected reset End Threshold in range 0..%d not %d",
                                 kMax16, d.end_thres);
    if (d.mode == 2 && (d.end_thres < -32768 || d.end_thres > 32767))
        return ko::string_printf("ERROR : Expected reset End Diff Threshold in range %d..%d not %d",
                                 -32768, 32767, d.end_thres);
    d.long_hold_off_in_c = kind == 2;
    return {};
}

int glitch_max_pre_time(int kind) {
    return kind == 3 ? 511 : 31;
}

namespace {

// True when the request sets anything at all (not only the detector off).
bool sets_anything(const GlitchRequest &r) {
    return r.time || r.thres || r.pre_time || r.re_trig || r.mask_bog || r.bge_stretch || r.sep ||
           r.long_diff || r.mask_event || r.count_time || r.global_edge || r.global_level ||
           r.sum2 || r.sum4 || r.force_event || r.bge_extend || r.short_padding || r.bge_lookahead;
}

} // namespace

std::string glitch_settings(const GlitchRequest &r, int kind, int limit, Glitch &g) {
    g.kind = kind;
    const bool suppression = r.time || r.thres;
    // A setting the firmware cannot take is a failure, not a warning: only
    // switching the (absent) detector off is done.
    if (kind == 0 && suppression)
        return "ERROR: Requesting glitch suppression, but firmware has no glitch detector";
    if (kind == 0 && sets_anything(r))
        return "ERROR: Requesting glitch detector settings, but firmware has no glitch detector";
    if (kind != 0 && suppression) {
        if (!r.time || !r.thres)
            return "Please specify both glitch time and threshold to enable glitch suppresion";
        g.time = *r.time;
        g.thres = *r.thres;
        if (g.time < 0 || g.time > 511)
            return ko::string_printf(
                "ERROR: Expected Glitch time in 12.5 ns cycles to be 0..%d not %d", 511, g.time);
        if (g.thres > 0)
            return ko::string_printf("ERROR: Expected Glitch threshold to be negative, not %d",
                                     g.thres);
        if (g.thres < limit)
            return ko::string_printf("ERROR: Glitch threshold %d has greater magnitude than %d",
                                     g.thres, limit);
        g.enable = true;
    }
    if (r.pre_time) {
        const int p = *r.pre_time;
        if (p < 0 || p > glitch_max_pre_time(kind))
            return ko::string_printf("ERROR: Expected reset time to be 0..%d not %d",
                                     glitch_max_pre_time(kind), p);
        g.pre_time_code = glitch_pre_time_code(kind, p);
    }
    g.mask_event = r.mask_event;
    g.count_time = r.count_time;
    g.re_trig = r.re_trig.has_value();
    g.global_edge = r.global_edge;
    g.global_level = r.global_level;
    if (r.re_trig) {
        g.hold_off = *r.re_trig;
        if (g.hold_off < 0 || g.hold_off > 511)
            return ko::string_printf("ERROR: Expected hold off time in range 0 to %d not %d", 511,
                                     g.hold_off);
    }
    if (r.mask_bog) {
        g.mask_bog = true;
        g.bog_stretch = *r.mask_bog;
        if (g.bog_stretch < 0 || g.bog_stretch > 63)
            return ko::string_printf("ERROR: Expected glitch stretch time near event time in "
                                     "range 0 to %d not %d",
                                     63, g.bog_stretch);
    }
    if (r.bge_stretch) {
        if (!g.mask_bog) return "ERROR: Please specific mask-bog-event as well";
        g.bge_stretch = *r.bge_stretch;
        if (g.bge_stretch < 0 || g.bge_stretch > 31)
            return ko::string_printf("ERROR: Expected BGE event stretch time near event time in "
                                     "range 0 to %d not %d",
                                     31, g.bge_stretch);
    }
    g.running_sum = r.sum4 ? 2 : r.sum2 ? 1 : 0;
    if (r.long_diff) g.sep_code = kLongDiffSepCode;
    if (r.sep) {
        if (*r.sep < 1 || *r.sep > 16)
            return ko::string_printf(
                "ERROR: Expected differentail separation in range 1.. %d, not %d", 16, *r.sep);
        g.sep_code = *r.sep - 1;
    }
    g.force_event = r.force_event;
    g.bge_extend = r.bge_extend;
    g.short_padding = r.short_padding;
    g.bge_lookahead = r.bge_lookahead;
    return {};
}

} // namespace klv3::card
