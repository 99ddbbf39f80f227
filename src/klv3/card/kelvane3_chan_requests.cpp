// Range checks of the reset-detector, glitch-detector and channel-control
// requests.

#include "klv3/card/kelvane3_chan_requests.h"

#include "common/string_printf.h"
#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "klv3/transport/kelvane3_fields.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace klv3::card {

namespace {

// Upper limit of the end threshold in level mode, which is read as an unsigned 16-bit number. Diff
// mode has the signed 16-bit limits written out instead.
constexpr int kMax16 = 65535;
// The code is the separation minus 1, so 3 stands for a separation of 4, the same code that an
// explicit `sep` of 4 gives.
constexpr int kLongDiffSepCode = 3;

} // namespace

// Works in three steps: the values that must be present, then the mode from the combination of the
// optional ones, then the ranges that depend on the mode. It writes into `d` as it goes, so after
// a refusal `d` may be half filled and must not be turned into register words. Fields that the
// chosen mode has no use for, such as `end_thres` in mode 1, keep what the caller had in them.
std::string reset_det_settings(const ResetDetRequest &r, int kind, ResetDet &d) {
    if (kind == 0)
        return "ERROR: Attempt to enable reset detetcor when firmware does not have in enabled";
    // None of these three has a default. Their presence is tested before the dereferences below,
    // since reading an empty optional is undefined behaviour.
    if (!r.sep || !r.diff_thres || !r.data_delay)
        return "ERROR: If using reset detector, please specify all of separation and threshold "
               "for differential and data delay";
    d.sep = *r.sep;
    d.diff_thres = *r.diff_thres;
    d.data_delay = *r.data_delay;
    if (d.sep < 1 || d.sep > 16)
        return ko::string_printf("ERROR: Expected differential separation in range 1..%d, not %d",
                                 16, d.sep);
    // Zero and positive values are refused because the threshold must be a negative step. The
    // value is kept here in full; reset_b_word later drops its low four bits, so -100 goes to the
    // register as -7, which is -112 in the units asked for here.
    if (d.diff_thres < -32768 || d.diff_thres > -1)
        return ko::string_printf(
            "ERROR: Expected differential threshold to be in range -1 to %d not %d", -32768,
            d.diff_thres);
    if (d.data_delay < 0 || d.data_delay > 63)
        return ko::string_printf("ERROR: Expected data delay to be in range 0 to %d not %d", 63,
                                 d.data_delay);
    // Both sum flags may be set at once. The choice between them is left to reset_b_word, where
    // sum4 wins.
    d.sum2 = r.sum2;
    d.sum4 = r.sum4;
    // The mode has no field of its own in the request. It follows from which of the four values
    // are present: `fixed` alone is mode 1, `diff` with `hold_off` is mode 2, `level` with
    // `hold_off` is mode 3.
    const bool f = r.fixed.has_value(), df = r.diff.has_value(), lv = r.level.has_value(),
               h = r.hold_off.has_value();
    if (f && !df && !lv && !h) {
        d.mode = 1;
        // `raw_time` holds the fixed width in this mode and the hold-off in the other two, so the
        // one range check further down covers both meanings.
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
        // Singles out the case that adding one value would repair: exactly one of `diff` and
        // `level`, with no hold-off. Nothing at all, `hold_off` alone, `fixed` with a hold-off, or
        // `diff` and `level` together go to the general message below.
        return "Please specify hold off time as well";
    } else {
        return "ERROR: Please specify 1 and only 1 reset detector mode flag";
    }
    // Presence is tested and not the value, so an explicit long hold-off of 0 is refused on kind 1
    // too. Leaving it out gives 0 on the next line.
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
    // The end threshold is 16 bits wide in both modes but is read differently: unsigned for a
    // level, signed for a difference. A value of 40000 is therefore accepted in mode 3 and refused
    // in mode 2, while -5 is accepted in mode 2 and refused in mode 3.
    if (d.mode == 3 && (d.end_thres < 0 || d.end_thres > kMax16))
        return ko::string_printf("ERROR : Expected reset End Threshold in range 0..%d not %d",
                                 kMax16, d.end_thres);
    if (d.mode == 2 && (d.end_thres < -32768 || d.end_thres > 32767))
        return ko::string_printf("ERROR : Expected reset End Diff Threshold in range %d..%d not %d",
                                 -32768, 32767, d.end_thres);
    // Tells reset_c_word to lay the long hold-off over the low four bits of the end threshold. On
    // kind 2 this happens even when the hold-off is 0, so the end threshold then works in steps of
    // 16.
    d.long_hold_off_in_c = kind == 2;
    return {};
}

int glitch_max_pre_time(int kind) {
    // Kind 3 codes longer times in steps of 8, and 511 gives (511 >> 3) | 64 = 127, the largest
    // 7-bit code. The other kinds store the time as it is, and 31 is the most that fits in the low
    // five bits of the code.
    return kind == 3 ? 511 : 31;
}

namespace {

// True when the request sets anything at all (not only the detector off).
bool sets_anything(const GlitchRequest &r) {
    // An optional counts as soon as it is present, even with the value 0. A field added to
    // GlitchRequest has to be added here as well, or firmware without a detector would accept it
    // without a word.
    return r.time || r.thres || r.pre_time || r.re_trig || r.mask_bog || r.bge_stretch || r.sep ||
           r.long_diff || r.mask_event || r.count_time || r.global_edge || r.global_level ||
           r.sum2 || r.sum4 || r.force_event || r.bge_extend || r.short_padding || r.bge_lookahead;
}

} // namespace

// Expects a fresh `g`: `enable` and `mask_bog` are only ever raised here, and `hold_off`,
// `sep_code` and the times are written only when the request has them, so old contents would show
// through. As with the reset detector, a refusal can leave `g` half filled.
std::string glitch_settings(const GlitchRequest &r, int kind, int limit, Glitch &g) {
    g.kind = kind;
    // Either half of the pair counts as asking for suppression, so that a time without a threshold
    // is refused below and not dropped. With neither, `enable` stays false and the remaining
    // settings are still taken.
    const bool suppression = r.time || r.thres;
    // A setting the firmware cannot take is a failure, not a warning: only
    // switching the (absent) detector off is done.
    if (kind == 0 && suppression)
        return "ERROR: Requesting glitch suppression, but firmware has no glitch detector";
    // An empty request on firmware without a detector gets past this line, finds nothing to set in
    // the rest of the function and is accepted. That is how switching the detector off comes
    // through.
    if (kind == 0 && sets_anything(r))
        return "ERROR: Requesting glitch detector settings, but firmware has no glitch detector";
    if (kind != 0 && suppression) {
        if (!r.time || !r.thres)
            return "Please specify both glitch time and threshold to enable glitch suppresion";
        g.time = *r.time;
        g.thres = *r.thres;
        // The limit of 511 cycles of 12.5 ns is 6387.5 ns.
        if (g.time < 0 || g.time > 511)
            return ko::string_printf(
                "ERROR: Expected Glitch time in 12.5 ns cycles to be 0..%d not %d", 511, g.time);
        if (g.thres > 0)
            return ko::string_printf("ERROR: Expected Glitch threshold to be negative, not %d",
                                     g.thres);
        // `limit` is a negative number, and the more negative threshold has the greater magnitude.
        // With a limit of -512, for instance, -600 is refused and -512 itself is accepted.
        if (g.thres < limit)
            return ko::string_printf("ERROR: Glitch threshold %d has greater magnitude than %d",
                                     g.thres, limit);
        // Raised after the time and the threshold have passed their checks. glitch_a_word places
        // those two in the register when this is set and leaves them at zero otherwise.
        g.enable = true;
    }
    // The pre-time does not depend on suppression being requested. Its range does depend on the
    // detector kind: 100 is fine on kind 3 and refused on kinds 1 and 2.
    if (r.pre_time) {
        const int p = *r.pre_time;
        if (p < 0 || p > glitch_max_pre_time(kind))
            return ko::string_printf("ERROR: Expected reset time to be 0..%d not %d",
                                     glitch_max_pre_time(kind), p);
        g.pre_time_code = glitch_pre_time_code(kind, p);
    }
    g.mask_event = r.mask_event;
    g.count_time = r.count_time;
    // One option does two jobs: being present switches re-triggering on, and its value is the
    // hold-off. A re-trigger of 0 is therefore enabled with no hold-off, which differs from
    // leaving it out.
    g.re_trig = r.re_trig.has_value();
    g.global_edge = r.global_edge;
    g.global_level = r.global_level;
    if (r.re_trig) {
        g.hold_off = *r.re_trig;
        if (g.hold_off < 0 || g.hold_off > 511)
            return ko::string_printf("ERROR: Expected hold off time in range 0 to %d not %d", 511,
                                     g.hold_off);
    }
    // As with re-triggering, presence sets the flag and the value is the stretch. This block has
    // to stay ahead of the next one, which looks at the flag it sets.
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
    // sum4 outranks sum2, so a request with both gets code 2.
    g.running_sum = r.sum4 ? 2 : r.sum2 ? 1 : 0;
    // The long difference is applied first and an explicit separation afterwards, so `sep` wins
    // when both are given. A `sep` of 1 becomes code 0 and 16 becomes code 15.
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
constexpr int kMinShiftEng = -4, kMaxShiftEng = 4;
// Goes into the control word's average field when a fine length is requested, in place of whatever
// code was asked for. The fine length itself travels in the second word.
constexpr int kFineAveCode = 7;
// The one live ticks mode that cannot be combined with counting lost events on pileup, because
// both would need the pileup counter.
constexpr int kLiveOnPileup = 3;

// "ERROR: <what> should be in range lo..hi, not v", or empty.
std::string out_of_range(const char *what, int v, int lo, int hi) {
    // Both bounds belong to the range. The callers test the answer with empty() and hand a
    // non-empty one straight on, so a shift-eng of 5 comes out as "ERROR: shift-eng should be in
    // range -4..4, not 5".
    if (v >= lo && v <= hi) return {};
    return ko::string_printf("ERROR: %s should be in range %d..%d, not %d", what, lo, hi, v);
}

// The fine running-average length, checked against the firmware, into the
// second word.
std::string fine_ave_len(int path, int chan, int v, std::uint32_t &word2) {
    // The firmware questions need a real channel number, so a request for all channels asks
    // channel 0 and takes its answer for the rest.
    const int ask = chan < 0 ? 0 : chan;
    // The answer has three meanings: negative for a failed query, 0 for no support, anything above
    // for support. The failure has to be sorted out first, or it would pass for support.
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
    // Lengths below 4 are refused because rounding down to a multiple of 4 would turn them into 0.
    // Others are shortened without a message: 10 is stored as 8.
    if (v < 4 || v > max)
        return ko::string_printf("ERROR: Expected run ave length in range 4... %d, not %d", max, v);
    // Bits 0-1 of the length are not kept: a multiple of 4.
    if (!fields::pack("set-chan-cont", word2, {{fields::kChanCont2FineAve, v & ~3}}))
        return "ERROR " + error_text();
    return {};
}

} // namespace

// The firmware is asked about scalers and generation before the request is looked at, so a failing
// query is reported ahead of a bad option. The words are built in local variables and copied to
// `w` at the very end, so a refusal leaves the caller's `w` as it was.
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
    // This comes before the test for several live modes. On a system with software scalers, two
    // live qualifiers therefore produce this message and not the one about giving at most one.
    if ((r.several_live || r.live != 0) && soft_scalers)
        return "ERROR: Cannot implement live ticks mode with software scalers (yet?)";
    if (r.several_live) return "Please specify at most 1 live ticks mode qualifier";
    if (r.several_grades) return "Please specify at most 1 good grade mode qualifier";
    // Not const, because a fine length replaces it with kFineAveCode further down. It is range
    // checked before that, so a bad code is refused even when the fine length would have
    // overridden it.
    int ave_code = r.ave_code.value_or(kDefaultAveCode);
    const int shift_eng = r.shift_eng.value_or(kDefaultShiftEng);
    // Each is a field of the control word (3 bits, and 4 bits of two's
    // complement): a value past it would be cut to another one.  The extra
    // energy precision the card defines is -4..4 of its field's -8..7.
    if (std::string why = out_of_range("run-ave-len", ave_code, 0, 7); !why.empty()) return why;
    if (std::string why = out_of_range("shift-eng", shift_eng, kMinShiftEng, kMaxShiftEng);
        !why.empty())
        return why;

    // Bit 0 of the second word disables the lead and bit 1 counts lost events on pileup. The fine
    // length is packed in afterwards.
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
    // The source is put in from bit 0 upwards without a check, and the lowest flag sits at bit 3.
    // The caller must keep it within 0..7, as a larger value would switch flags on.
    std::uint32_t word = static_cast<std::uint32_t>(r.source);
    // One row for each single-bit option with the bit it sets. For example, `inv_data` and
    // `fine_end` together add 0x08000008.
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
    // The fields wider than one bit go through pack, and its refusal is passed on as an error
    // text.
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

namespace {

// Bits 2 to 9, used when the command names no discard flags at all. Naming some replaces this set
// and does not add to it.
constexpr int kDefaultDiscard = 0x3FC;
// Bit 10, just above the default flags. It is added to the default set as well as to a given one,
// so the default with corrected events deleted is 0x7FC.
constexpr unsigned kDeleteCorrected = 0x400;
// Servo pre-time (5 bits) and stretch (6 bits) of the crosstalk correction.
constexpr int kMaxXtkPreTime = 31;
// Six bits, while the stretch field read from servo word A is seven bits wide. A stored stretch
// can thus lie above this limit before anything is added, and xtk_corr_moved then limits it.
constexpr int kMaxXtkStretch = 63;
// Servo word A: the pre-gap in bits 12-15 and the stretch in bits 3-9,
// which the extra advance and stretch move the correction's times from.
constexpr int kServoPreGapShift = 12, kServoStretchShift = 3;
constexpr unsigned kServoPreGapMask = 15, kServoStretchMask = 127;

// The values klv3_set_xtk_corr takes besides the channel's servo times.
struct XtkCorr {
    // `pre_time` and `stretch` here are the explicit servo times of the command. They are used
    // when no extra advance or stretch is given; otherwise xtk_corr_moved works out its own pair
    // for each channel.
    int mode = 0, coinc_min = 0, servo_max = 0, pre_time = 0, stretch = 0, discard = 0;
};

// True when a sum worked out in 64 bits is a value an int holds.
bool fits_int(long long v) {
    return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
}

// The request checked, in the order the command has always said its faults.
bool xtk_corr_values(const XtkCorrRequest &r, XtkCorr &x, const ko::LineReport &report) {
    // The delete mode is taken over only when `max_delete` is above 0. Without it the mode stays 0
    // and a coincidence keyword has nothing to act on, so it is refused and not ignored.
    if (r.max_delete > 0) {
        if (r.several_modes) {
            report.printf("! ERROR: Please specify at most one of coinc or coinc-wide\n");
            return false;
        }
        x.mode = r.delete_mode;
    } else if (r.coinc) {
        report.printf("! ERROR: Please specify minimum energy > 0 if using event delete with or "
                      "without coincidence checks\n");
        return false;
    }
    x.coinc_min = r.coinc_min.value_or(0);
    // Without a servo maximum of its own the correction uses the value of `max_delete` for it.
    x.servo_max = r.servo_max.value_or(r.max_delete);
    x.pre_time = r.pre_time.value_or(0);
    if (x.pre_time < 0 || x.pre_time > kMaxXtkPreTime) {
        report.printf("! ERROR: Expected servo pre time in range 0..%d, not %d\n", kMaxXtkPreTime,
                      x.pre_time);
        return false;
    }
    x.stretch = r.stretch.value_or(0);
    if (x.stretch < 0 || x.stretch > kMaxXtkStretch) {
        report.printf("! ERROR: Expected servo stretch time in range 0..%d, not %d\n",
                      kMaxXtkStretch, x.stretch);
        return false;
    }
    x.discard = static_cast<int>(r.discard.value_or(kDefaultDiscard) |
                                 (r.delete_corrected ? kDeleteCorrected : 0u));
    return true;
}

int write_xtk_corr(int path, int ch, const XtkCorrRequest &r, const XtkCorr &x, int pre_time,
                   int stretch) {
    // Keeps the long argument order of the library call in one place. The servo times are separate
    // parameters because the two callers differ in exactly these: one passes the requested times,
    // the other the moved ones. The library's answer is returned as it is, and reporting it is
    // left to the caller.
    return klv3_set_xtk_corr(path, ch, r.len, r.pre_samples, r.min_eng, r.max_delete, x.mode,
                             r.delete_b, x.servo_max, r.delete_c, x.coinc_min, r.split_disable,
                             pre_time, stretch, x.discard);
}

// One channel's servo times moved by the extra advance and stretch from
// those of its servo word A, limited to their fields with a warning, and
// written, `written` the write's answer.  False, after the error line, when
// the servo word cannot be read or the times are far out of range.
bool xtk_corr_moved(int path, int ch, const XtkCorrRequest &r, const XtkCorr &x,
                    const ko::LineReport &report, int &written) {
    const int advance = r.extra_advance.value_or(0);
    const int extra = r.extra_stretch.value_or(0);
    // The read delivers all three servo words, but the times come from `a` alone.
    std::uint32_t a = 0, b = 0, c = 0;
    if (klv3_get_servo(path, ch, &a, &b, &c) != 0) {
        report.printf("! ERROR reading servo registers from channel %d: %s\n", ch,
                      error_text().c_str());
        return false;
    }
    // The stored times plus the arguments, in 64 bits: arguments as large
    // as an int holds cannot overflow.  A time beyond what the warning
    // can name is no time the card could be asked for: refused.
    const long long want_pt =
        static_cast<long long>((a >> kServoPreGapShift) & kServoPreGapMask) + advance;
    // The advance is added to the stretch as well as to the pre-time, and the extra stretch comes
    // on top. A stored pre-gap of 5 and stretch of 20 with an advance of 3 and an extra stretch of
    // 4 give a pre-time of 8 and a stretch of 27.
    const long long want_st =
        static_cast<long long>((a >> kServoStretchShift) & kServoStretchMask) + advance + extra;
    // Guards the two narrowing casts below. Sums that fit an int but miss the field's range are
    // only warned about and limited; those beyond an int end the command.
    if (!fits_int(want_pt) || !fits_int(want_st)) {
        report.printf("! ERROR: extra-advance %d and extra-stretch %d give servo_pre_time %lld "
                      "and servo_stretch %lld on channel %d, far outside 0..%d and 0..%d\n",
                      advance, extra, want_pt, want_st, ch, kMaxXtkPreTime, kMaxXtkStretch);
        return false;
    }
    int pt = static_cast<int>(want_pt);
    if (pt < 0 || pt > kMaxXtkPreTime) {
        report.printf("# WARNING: To achieve advance=%d requires servo_pre_time %d, which is out "
                      "of range  0..%d, limiting\n",
                      advance, pt, kMaxXtkPreTime);
        // A limited time is still written. A stored 5 with an advance of 30 asks for 35, gives the
        // warning and goes out as 31.
        pt = std::clamp(pt, 0, kMaxXtkPreTime);
    }
    // The stretch was worked out from the full advance, so limiting the pre-time above does not
    // shorten it. The two are limited independently.
    int st = static_cast<int>(want_st);
    if (st < 0 || st > kMaxXtkStretch) {
        report.printf("# WARNING: To achieve advance=%d requires servo_stretch in range 0..%d\n",
                      advance, st);
        st = std::clamp(st, 0, kMaxXtkStretch);
    }
    // A failed write is not a false return: its code goes back through `written`, and true lets
    // the caller carry on with the next channel.
    written = write_xtk_corr(path, ch, r, x, pt, st);
    if (written != 0) report.printf("! ERROR %s\n", error_text().c_str());
    return true;
}

} // namespace

int set_xtk_corr(int path, int chan, const XtkCorrRequest &r, const ko::LineReport &report) {
    const int n = klv3_get_num_chan(path);
    if (n < 0) {
        report.printf("! ERROR: Cannot get number of channels: %s\n", error_text().c_str());
        return -1;
    }
    // A negative channel gets past this test on purpose, since it stands for all channels.
    if (chan >= n) {
        report.printf("! ERROR: Channel %d out of range 0..%d\n", chan, n - 1);
        return -1;
    }
    XtkCorr x;
    // Checked once, before the first write, so a refused value leaves the correction of every
    // channel as it was.
    if (!xtk_corr_values(r, x, report)) return -1;
    // With no extra times a single library call does the work, and a negative `chan` is handed on
    // to it unchanged. The loop over channels is needed only when each channel starts from its own
    // stored times.
    if (!r.extra_advance && !r.extra_stretch) {
        const int rc = write_xtk_corr(path, chan, r, x, x.pre_time, x.stretch);
        if (rc != 0) report.printf("! ERROR %s\n", error_text().c_str());
        return rc;
    }
    // Extra times are added to what the card holds, and explicit ones would replace it, so the two
    // cannot both be honoured. Presence decides: an explicit 0 is refused here too.
    if (r.pre_time || r.stretch) {
        report.printf("! ERROR: Do not combine extra-advance or extra stretch options with "
                      "explicit servo-pre-time or servo-stretch\n");
        return -1;
    }
    // A channel whose servo word cannot be read, or whose times are far out
    // of range, ends the command; a failing write is said and the next
    // channel still set, the last channel's answer being the command's.
    const int first = chan < 0 ? 0 : chan;
    // Both ends are included. For all channels of a path with none, `last` is -1, the loop does
    // not run and the answer is 0.
    const int last = chan < 0 ? n - 1 : chan;
    int result = 0;
    for (int ch = first; ch <= last; ++ch)
        if (!xtk_corr_moved(path, ch, r, x, report, result)) return -1;
    return result;
}

} // namespace klv3::card
