// Range checks of the reset-detector, glitch-detector and channel-control
// requests.

#include "klv3/card/kelvane3_chan_requests.h"

#include "common/string_printf.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "klv3/transport/kelvane3_fields.h"

#include <utility>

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

namespace klv3::card {

namespace {

constexpr int kDefaultAveCode = 2;
constexpr int kDefaultShiftEng = 2;
constexpr int kFineAveCode = 7;
constexpr int kLiveOnPileup = 3;

// "ERROR: <what> should be in range lo..hi, not v", or empty.
std::string out_of_range(const char *what, int v, int lo, int hi) {
    if (v >= lo && v <= hi) return {};
    return ko::string_printf("ERROR: %s should be in range %d..%d, not %d", what, lo, hi, v);
}

// The fine running-average length, checked against the firmware, into the
// second word.
std::string fine_ave_len(int path, int chan, int v, std::uint32_t &word2) {
    const int ask = chan < 0 ? 0 : chan;
    const int has = klv3_has_fine_run_ave_len(path, ask);
    if (has < 0)
        return "ERROR: Cannot determine if firmware has fine run ave length control: " +
               error_text();
    if (has == 0)
        return "ERROR: Requested fine control of run-ave-length but this firmware does not "
               "support it";
    const int max = klv3_max_run_ave_len(path, ask);
    if (max < 0)
        return "ERROR: Cannot determine maximum run ave length supported by firmware : " +
               error_text();
    if (v < 4 || v > max)
        return ko::string_printf("ERROR: Expected run ave length in range 4... %d, not %d", max, v);
    // Bits 0-1 of the length are not kept: a multiple of 4.
    if (!fields::pack("set-chan-cont", word2, {{fields::kChanCont2FineAve, v & ~3}}))
        return "ERROR " + error_text();
    return {};
}

} // namespace

std::string chan_cont_words(int path, int chan, const ChanContRequest &r, ChanContWords &w) {
    const int soft_scalers = klv3_get_has_soft_scalers(path);
    if (soft_scalers < 0)
        return "ERROR: Cannot determine software scaler mode: '" + error_text() + "'";
    const int generation = klv3_get_generation(path, 0);
    if (generation < 0) return "ERROR Determining kelvane3 generation : " + error_text();
    if (r.several_sources)
        return "Please Specify at most 1 data source (omit quals for normal ADC input)";
    if (r.pb_chan && generation == KelvaneGen3)
        return "ERROR pb-chan option is not available on Kelvane3, use pb0 pb1";
    if ((r.several_live || r.live != 0) && soft_scalers)
        return "ERROR: Cannot implement live ticks mode with software scalers (yet?)";
    if (r.several_live) return "Please specify at most 1 live ticks mode qualifier";
    if (r.several_grades) return "Please specify at most 1 good grade mode qualifier";
    int ave_code = r.ave_code.value_or(kDefaultAveCode);
    const int shift_eng = r.shift_eng.value_or(kDefaultShiftEng);
    // Each is a field of the control word (3 bits, and 4 bits of two's
    // complement): a value past it would be cut to another one.
    if (std::string why = out_of_range("run-ave-len", ave_code, 0, 7); !why.empty()) return why;
    if (std::string why = out_of_range("shift-eng", shift_eng, -8, 7); !why.empty()) return why;

    std::uint32_t word2 = r.disable_lead ? 1u : 0u;
    if (r.lost_on_pileup) {
        if (r.live == kLiveOnPileup)
            return "ERROR: Cannot use pileup counter for both lost events ans libe ticks";
        word2 |= 2u;
    }
    if (r.fine_ave) {
        if (std::string why = fine_ave_len(path, chan, *r.fine_ave, word2); !why.empty())
            return why;
        ave_code = kFineAveCode;
    }
    std::uint32_t word = static_cast<std::uint32_t>(r.source);
    const std::pair<bool, std::uint32_t> flags[] = {
        {r.inv_data, 1u << 3},
        {r.inv_reset, 1u << 4},
        {r.gr_masks_reset, 1u << 8},
        {r.ringing_removed, 1u << 11},
        {r.no_extend_reset_ticks, 1u << 17},
        {r.lead_tail_by_width, 1u << 18},
        {r.fine_end, 1u << 27},
    };
    for (const auto &[on, bit] : flags)
        if (on) word |= bit;
    if (!fields::pack("set-chan-cont", word,
                      {{fields::kChanContLive, r.live},
                       {fields::kChanContGrade, r.grade},
                       {fields::kChanContAveCode, ave_code},
                       {fields::kChanContShiftEng, shift_eng}}))
        return "ERROR " + error_text();
    w.word = word;
    w.word2 = word2;
    return {};
}

} // namespace klv3::card
