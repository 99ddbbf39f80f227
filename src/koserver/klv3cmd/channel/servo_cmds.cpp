// Servo, second servo word and crosstalk correction: keywords checked,
// words built (klv3/card/kelvane3_chan_words.h) and written.

#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/card/kelvane3_chan_requests.h"
#include "klv3/card/kelvane3_chan_words.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "koserver/klv3cmd/channel/reset_cmds.h"
#include "koserver/klv3cmd/common/keywords.h"
#include "lang/arg_check.h"
#include "lang/parse_tree.h"
#include "lang/session_report.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

using namespace klv3::card;
using namespace ko::klv3cmd;

namespace {

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// ---- set-xtk-corr ----

constexpr const char *kXT = kKlv3SetXtkCorrArgs;
constexpr int XT_SERVO_DELETE = pt_qual_bit(kXT, "servo-delete");
constexpr int XT_COINC_W4 = pt_qual_bit(kXT, "coinc-w4");
constexpr int XT_COINC_W6 = pt_qual_bit(kXT, "coinc-w6");
constexpr int XT_COINC_W8 = pt_qual_bit(kXT, "coinc-w8");
constexpr int XT_SERVO_DELETE_B = pt_qual_bit(kXT, "servo-delete-b");
constexpr int XT_SERVO_DELETE_C = pt_qual_bit(kXT, "servo-delete-c");
constexpr int XT_DISABLE_SPLIT = pt_qual_bit(kXT, "disable-split");
constexpr int XT_DELETE_CORRECTED = pt_qual_bit(kXT, "delete-corrected");
// The discard keywords discard-off .. sub-discard-late; from fifo1-reset on
// they are the flag bits 0 .. 9 in signature order.
constexpr int kDiscardOffQual = pt_qual_index(kXT, "discard-off");
constexpr int kFifo1Qual = pt_qual_index(kXT, "fifo1-reset");
constexpr int kSubDiscardLateQual = pt_qual_index(kXT, "sub-discard-late");
// Ten keywords must lie from fifo1-reset to sub-discard-late, because their bits are copied out as
// one block of ten. A keyword inserted between them would shift the later flags, and the build
// stops here instead.
static_assert(kSubDiscardLateQual - kFifo1Qual == 9);
// Ones from the bit of discard-off up to that of sub-discard-late: all bits up to the last, less
// those below the first. With indexes 10 and 20, for example, 0x1FFFFF without 0x3FF leaves
// 0x1FFC00, eleven keywords.
constexpr int XT_DISCARD_ANY =
    ((1 << (kSubDiscardLateQual + 1)) - 1) & ~((1 << kDiscardOffQual) - 1);
// The discard flags: 10 bits from the fifo1-reset keyword's bit on.
constexpr unsigned kDiscardFlags = 0x3FF;
// Each entry pairs a keyword's bit with the code it stands for, to be picked by choose. Code 1 is
// missing because it is the value used when none of the three is given.
constexpr Choice kDeleteModes[] = {{XT_COINC_W4, 2}, {XT_COINC_W6, 3}, {XT_COINC_W8, 4}};

// ---- set-servo ----

constexpr const char *kSV = kKlv3SetServoArgs;
constexpr Choice kDivides[] = {
    {pt_qual_bit(kSV, "div-512"), 0},  {pt_qual_bit(kSV, "div-1k"), 1},
    {pt_qual_bit(kSV, "div-4k"), 2},   {pt_qual_bit(kSV, "div-16k"), 3},
    {pt_qual_bit(kSV, "div-32k"), 4},  {pt_qual_bit(kSV, "div-64k"), 5},
    {pt_qual_bit(kSV, "div-128k"), 6}, {pt_qual_bit(kSV, "div-256k"), 7},
};
// Code 0 is a real choice here, so absence has to be shown by -1; the same holds for the
// calibrater table below.
constexpr Choice kPwl[] = {
    {pt_qual_bit(kSV, "pwl-64"), 0},
    {pt_qual_bit(kSV, "pwl-128"), 1},
    {pt_qual_bit(kSV, "pwl-256"), 2},
    {pt_qual_bit(kSV, "pwl-512"), 3},
};
constexpr Choice kCal[] = {
    {pt_qual_bit(kSV, "cal-x1"), 0},
    {pt_qual_bit(kSV, "cal-x2"), 1},
    {pt_qual_bit(kSV, "cal-x4"), 2},
    {pt_qual_bit(kSV, "cal-x8"), 3},
};
constexpr int SV_STRETCH = pt_qual_bit(kSV, "stretch");
constexpr int SV_PRE_GAP = pt_qual_bit(kSV, "pre-gap");
constexpr int SV_MASK_GLITCH = pt_qual_bit(kSV, "mask-glitch");
constexpr int SV_PWL_MON = pt_qual_bit(kSV, "pwl-mon");
constexpr int SV_TEST = pt_qual_bit(kSV, "test");
constexpr int SV_ERR_LIMIT = pt_qual_bit(kSV, "err-limit");
constexpr int SV_CLEAR_ON_UPD = pt_qual_bit(kSV, "clear-on-upd");
constexpr int SV_ACC_ON_UPD = pt_qual_bit(kSV, "acc-on-upd");
constexpr int SV_GRAD_LIMIT = pt_qual_bit(kSV, "grad-limit");
constexpr int SV_GLOB_SIZE = pt_qual_bit(kSV, "glob-adj-size");
constexpr int SV_GLOB_POSN = pt_qual_bit(kSV, "glob-adj-posn");
constexpr int SV_GLOB_DIV = pt_qual_bit(kSV, "glob-adj-div");
constexpr int SV_ADC_TOP4 = pt_qual_bit(kSV, "adc-top4");
constexpr int SV_GLITCH_AS_RESET = pt_qual_bit(kSV, "glitch-as-reset");
constexpr int SV_STRETCH_TIME = pt_qual_bit(kSV, "stretch-time");
// This is the 32nd keyword of its signature. With one bit for each keyword, a 32-bit quals has
// none left for another.
constexpr int SV_MASK_GLOB_GLITCH = pt_qual_bit(kSV, "mask-glob-glitch");
constexpr int kMaxGlobPosn = 511;

// ---- set-servo2 ----

constexpr const char *kS2 = kKlv3SetServo2Args;
// The codes count doublings: 128 shifted left by the code gives the length, so code 3 is 1024. The
// table below does the same starting from 4, where code 6 is 256.
constexpr Choice kChunkLengths[] = {
    {pt_qual_bit(kS2, "len-128"), 0},
    {pt_qual_bit(kS2, "len-256"), 1},
    {pt_qual_bit(kS2, "len-512"), 2},
    {pt_qual_bit(kS2, "len-1024"), 3},
};
constexpr Choice kChunkCounts[] = {
    {pt_qual_bit(kS2, "short-4"), 0},   {pt_qual_bit(kS2, "short-8"), 1},
    {pt_qual_bit(kS2, "short-16"), 2},  {pt_qual_bit(kS2, "short-32"), 3},
    {pt_qual_bit(kS2, "short-64"), 4},  {pt_qual_bit(kS2, "short-128"), 5},
    {pt_qual_bit(kS2, "short-256"), 6},
};
constexpr int S2_RESTART = pt_qual_bit(kS2, "restart-on-run");
constexpr int S2_OTD_SERVO = pt_qual_bit(kS2, "otd-servo");
constexpr int S2_RESET_STRETCH = pt_qual_bit(kS2, "reset-stretch");
constexpr int S2_DITHER = pt_qual_bit(kS2, "dither");
constexpr int S2_RESET_PRE = pt_qual_bit(kS2, "reset-pre");
constexpr int S2_GR_PRE_TIME = pt_qual_bit(kS2, "gr-pre-time");
constexpr int S2_GR_STRETCH = pt_qual_bit(kS2, "gr-stretch");
// The stretch-time mode bit in servo word B, which set-servo2 clears.
constexpr std::uint32_t kServoBStretchTime = 1u << 29;

// Tells whether at least one keyword of a group was typed, without caring how many. Callers use it
// to see if an option is wanted at all before choose enforces a single pick.
int any_of(int quals, std::span<const Choice> group) {
    int field = 0;
    for (const Choice &c : group) field |= quals & c.bit;
    return field;
}

// The largest value of each servo field, by its width in the servo words.
constexpr int kMaxServoStretch = 127;  // 7 bits
constexpr int kMaxServoPreGap = 15;    // 4 bits
constexpr int kMaxServoErrLimit = 255; // 8 bits
constexpr int kMaxGradLimit = 65535;   // 16 bits
constexpr int kMaxGlobSize = 3;        // 2 bits: averages of 2, 4, 8 or 16
constexpr int kMaxGlobShift = 7;       // 3 bits
// Limit for the servo's reset stretch, not the one of set-reset-corr, which has the same name in
// its own source and allows 1023.
constexpr int kMaxResetStretch = 511;  // 9 bits
constexpr int kMaxDither = 5;          // no dither, then 2 .. 32 levels
constexpr int kMaxResetPre = 31;       // 5 bits
constexpr int kMaxGrPreTime = 31;      // 5 bits
constexpr int kMaxGrStretch = 63;      // 6 bits
// Global reset pre-time and stretch are counted in steps of 4 and of 8: the
// bits below are ignored.
constexpr int kGrPreTimeIgnored = 3;
constexpr int kGrStretchIgnored = 7;
// Glitch word A bit 25, and with padding reset-crosstalk word bit 16: the
// glitch detector fires on the global reset's active level.
constexpr int kGlobalGlitchBit = 25;
constexpr int kGlobalGlitchXtkBit = 16;

// Whether the glitch detector of the channel (channel 0 for every
// channel) fires on the global reset: 0, or the result after an error line.
int read_global_glitch(int cn, int path, int chan, bool &global_glitch) {
    int padding = 0;
    const int kind = klv3_has_glitch_det(path, 0, nullptr, &padding);
    if (kind < 0) {
        sv_printf(cn, "! ERROR setting servo, cannot determine glitch detector type:%s\n",
                  klv3::error_text().c_str());
        return kind;
    }
    global_glitch = false;
    // Without a detector nothing can fire, so the answer is false and no register is read.
    if (kind == 0) return 0;
    const int ch = chan < 0 ? 0 : chan;
    std::uint32_t ga = 0, gb = 0, xtk = 0;
    // The crosstalk word is read only when the firmware has padding; otherwise the short circuit
    // skips the call.
    if (klv3_get_glitch(path, ch, &ga, &gb) != 0 ||
        (padding && klv3_get_rst_xtk(path, ch, &xtk) != 0)) {
        sv_printf(cn, "! ERROR %s\n", klv3::error_text().c_str());
        return -1;
    }
    global_glitch = (ga >> kGlobalGlitchBit) & 1;
    if (padding && ((xtk >> kGlobalGlitchXtkBit) & 1)) global_glitch = true;
    return 0;
}

// Divide, times, PWL, limits and calibrater: false after an error line.
bool read_servo_basics(int cn, int quals, Servo &s) {
    // No divide keyword gives 0, the same code as div-512. Two or more make choose fail.
    if (!choose(quals, kDivides, 0, s.divide)) {
        sv_printf(cn, "! ERROR: Please specify only one servo divide figure\n");
        return false;
    }
    if (quals & SV_STRETCH) {
        s.stretch = Qualifier[pt_qual_index(kSV, "stretch")].IntArg;
        if (s.stretch < 0 || s.stretch > kMaxServoStretch) {
            sv_printf(cn, "! ERROR: servo time =%d is outside expected range 0..%d\n", s.stretch,
                      kMaxServoStretch);
            return false;
        }
    }
    if (quals & SV_PRE_GAP) {
        s.pre_gap = Qualifier[pt_qual_index(kSV, "pre-gap")].IntArg;
        if (s.pre_gap < 0 || s.pre_gap > kMaxServoPreGap) {
            sv_printf(cn, "! ERROR: servo pre gap =%d is outside expected range 0..15\n",
                      s.pre_gap);
            return false;
        }
    }
    s.mask_glitch = quals & SV_MASK_GLITCH;
    // The default of -1 means no PWL; 0 would mean pwl-64. The adc-top4 check later depends on
    // this difference.
    if (!choose(quals, kPwl, -1, s.pwl)) {
        sv_printf(cn, "! ERROR : Please specify at most one PWL option\n");
        return false;
    }
    s.pwl_mon = quals & SV_PWL_MON;
    if (quals & SV_ERR_LIMIT) {
        s.err_limit = Qualifier[pt_qual_index(kSV, "err-limit")].IntArg;
        if (s.err_limit < 0 || s.err_limit > kMaxServoErrLimit) {
            sv_printf(cn, "! ERROR: Expected servo limit in range 0.. %d not %d\n",
                      kMaxServoErrLimit, s.err_limit);
            return false;
        }
    }
    if (!choose(quals, kCal, -1, s.cal)) {
        sv_printf(cn, "! ERROR : Please specify at most one servo from calibrater option\n");
        return false;
    }
    s.clear_on_upd = quals & SV_CLEAR_ON_UPD;
    s.acc_on_upd = quals & SV_ACC_ON_UPD;
    if (quals & SV_GRAD_LIMIT) {
        s.grad_limit = Qualifier[pt_qual_index(kSV, "grad-limit")].IntArg;
        if (s.grad_limit < 0 || s.grad_limit > kMaxGradLimit) {
            sv_printf(cn, "! ERROR: Expected gradient lim to be in range 0..65535, not %d\n",
                      s.grad_limit);
            return false;
        }
    }
    return true;
}

// The global gradient adjustment (dual servo): its average size, position
// and shift; false after an error line.
bool read_global_adjust(int cn, int quals, Servo &s) {
    // Any one of the three keywords switches the adjustment on; those left out count as 0. With
    // none, s is left alone and glob_adj keeps its default.
    if (!(quals & (SV_GLOB_SIZE | SV_GLOB_POSN | SV_GLOB_DIV))) return true;
    s.glob_adj = true;
    // A code and not a count: 0 averages 2 values and 3 averages 16.
    s.glob_size =
        (quals & SV_GLOB_SIZE) ? Qualifier[pt_qual_index(kSV, "glob-adj-size")].IntArg : 0;
    if (s.glob_size < 0 || s.glob_size > kMaxGlobSize) {
        sv_printf(cn,
                  "! ERROR: Expected global gradient average size to be 0..3 not %d, "
                  "coding 2, 4 ,8 or 16\n",
                  s.glob_size);
        return false;
    }
    s.glob_posn =
        (quals & SV_GLOB_POSN) ? Qualifier[pt_qual_index(kSV, "glob-adj-posn")].IntArg : 0;
    if (s.glob_posn < 0 || s.glob_posn > kMaxGlobPosn) {
        sv_printf(cn,
                  "! ERROR: Expected global gradient average position to be 0..511 not "
                  "%d\n",
                  s.glob_posn);
        return false;
    }
    const int extra_shift =
        (quals & SV_GLOB_DIV) ? Qualifier[pt_qual_index(kSV, "glob-adj-div")].IntArg : 0;
    // The overall shift divides by the average's size (2 << glob_size) and
    // by 2^extra_shift more.  In 64 bits: the argument may be as large as an int holds.
    const long long shift = static_cast<long long>(s.glob_size) + 1 + extra_shift;
    // A negative extra shift is tested by itself, because the sum could still look valid: size 3
    // with -1 gives 3.
    if (extra_shift < 0 || shift > kMaxGlobShift) {
        sv_printf(cn,
                  "! ERROR: Invalid additional shift %d, overall shift would %lld, must be "
                  "1..7\n",
                  extra_shift, shift);
        return false;
    }
    // The value is now known to lie in 1..7, so narrowing it loses nothing.
    s.glob_shift = static_cast<int>(shift);
    return true;
}

// The top-4-ADC-bits mode and the glitch options, with the warnings about
// combinations that are allowed but rarely meant; false after an error
// line.
bool read_glitch_options(int cn, int quals, int chan, bool global_glitch, Servo &s) {
    if (quals & SV_ADC_TOP4) {
        if (s.pwl < 0) {
            sv_printf(cn, "! Expect PWL enabled if using top 4 ADC bits\n");
            return false;
        }
        if (s.glob_adj) {
            sv_printf(cn, "! Cannot use dual servo if using top 4 ADC bits (yet)\n");
            return false;
        }
        s.adc_top4 = true;
    }
    s.glitch_as_reset = quals & SV_GLITCH_AS_RESET;
    if (s.glitch_as_reset && !s.adc_top4)
        sv_printf(cn, "# *** WARNING Requested glitch-as-reset without adc-top4 IS THIS WHAT "
                      "YOU WANT?\n");
    s.stretch_time = quals & SV_STRETCH_TIME;
    s.mask_glob_glitch = quals & SV_MASK_GLOB_GLITCH;
    // The masking and the glitch source are expected to go together, so this test and the next
    // warn of either one without the other. For a negative chan, global_glitch was read from
    // channel 0 alone and stands for all of them.
    if (s.mask_glob_glitch && !global_glitch)
        sv_printf(cn,
                  "# WARNING: Servo setup chan %d: Requested mask accumulation during Global "
                  "Reset Active, but Glitch from global reset active level NOT enabled.\n# IS "
                  "THIS WHAT YOU WANT\n",
                  chan);
    if (!s.mask_glob_glitch && global_glitch)
        sv_printf(cn,
                  "# WARNING: Servo setup chan %d: Glitch from global reset active level "
                  "enabled, but not masking servo Gradient accumulation.\n# IS THIS WHAT YOU "
                  "WANT\n",
                  chan);
    return true;
}

// ---- set-servo2 ----

// A firmware capability of channel ch as klv3_has_* answered it: true when
// present, else false after an error line naming `feature`.
bool firmware_supports(int cn, int has, const char *feature, int ch) {
    if (has < 0) {
        sv_printf(cn, "! ERROR: determining whether this firmware supports %s : %s\n", feature,
                  klv3::error_text().c_str());
        return false;
    }
    if (has == 0) {
        sv_printf(cn, "! ERROR: Current firmware does not support %s on channel %d\n", feature, ch);
        return false;
    }
    return true;
}

// Reset stretch and dither: false after an error line.
bool read_reset_stretch_dither(int cn, int quals, Servo2 &s) {
    if (quals & S2_RESET_STRETCH) {
        s.reset_stretch = Qualifier[pt_qual_index(kS2, "reset-stretch")].IntArg;
        if (s.reset_stretch < 0 || s.reset_stretch > kMaxResetStretch) {
            sv_printf(cn, "! ERROR: Expected reset stretch in range0..%d, not %d\n",
                      kMaxResetStretch, s.reset_stretch);
            return false;
        }
    }
    if (quals & S2_DITHER) {
        s.dither = Qualifier[pt_qual_index(kS2, "dither")].IntArg;
        if (s.dither < 0 || s.dither > kMaxDither) {
            sv_printf(cn,
                      "! ERROR: Expected dither cont in range 0..%d coding no-dither,2..32 "
                      "levels, not %d\n",
                      kMaxDither, s.dither);
            return false;
        }
    }
    return true;
}

// The bi-linear PWL timing (one chunk length and one short-chunk count),
// which replaces the stretch-time mode of servo word B; false after an
// error line.
bool read_bilinear(int cn, int quals, int path, int ch, std::uint32_t b, Servo2 &s) {
    // With no keyword from either group the firmware is not asked and s keeps its defaults, so
    // older firmware can still take the other options.
    if (!any_of(quals, kChunkLengths) && !any_of(quals, kChunkCounts)) return true;
    const int has = klv3_has_servo_bi_linear_time(path, ch);
    if (has < 0) {
        sv_printf(cn,
                  "! ERROR: determining whether this firmware support Bi linear time "
                  "mode : %s\n",
                  klv3::error_text().c_str());
        return false;
    }
    if (has == 0) {
        sv_printf(cn,
                  "! ERROR: Current firmware does not support bi-linear PWL timing mode "
                  "on channel %d\n",
                  ch);
        return false;
    }
    // A length and a count are needed together, one of each. For instance, len-256 with short-16
    // gives codes 1 and 2. With len-256 alone count_code stays at -1 and the request is refused,
    // as it is when two lengths are given.
    if (!choose(quals, kChunkLengths, -1, s.len_code) ||
        !choose(quals, kChunkCounts, -1, s.count_code) || s.len_code < 0 || s.count_code < 0) {
        sv_printf(cn, "! ERROR: If using longer chunk code, please specify 1 and only 1 "
                      "longer chunk start and length qualifier\n");
        return false;
    }
    s.bilinear = true;
    // The b read from the card serves only this warning; the caller changes the word itself.
    if (b & kServoBStretchTime)
        sv_printf(cn, "# Warning: Turning off stretch time mode to allow detailed "
                      "bi-lineasr time mode\n");
    return true;
}

// Reset pre-time and the global reset's pre-time and stretch, after the
// firmware's support is checked; false after an error line.
bool read_reset_times(int cn, int quals, int path, int ch, Servo2 &s) {
    // The firmware is asked only when one of these keywords was typed, so a card without the
    // feature accepts commands that do not use it.
    if ((quals & (S2_RESET_PRE | S2_GR_PRE_TIME)) &&
        !firmware_supports(cn, klv3_has_servo_reset_pre_time(path, ch), "reset pre-time", ch))
        return false;
    // The same capability query covers the global reset stretch; only the feature named in the
    // message differs.
    if ((quals & S2_GR_STRETCH) &&
        !firmware_supports(cn, klv3_has_servo_reset_pre_time(path, ch), "reset stretch", ch))
        return false;
    if (quals & S2_RESET_PRE) {
        // Five bits of servo word C: a longer pre-time would be cut to
        // another one.
        s.reset_pre = Qualifier[pt_qual_index(kS2, "reset-pre")].IntArg;
        if (!arg_in_range(cn, "reset-pre", s.reset_pre, 0, kMaxResetPre)) return false;
    }
    if (quals & S2_GR_PRE_TIME) {
        s.gr_pre_time = Qualifier[pt_qual_index(kS2, "gr-pre-time")].IntArg;
        if (s.gr_pre_time < 0 || s.gr_pre_time > kMaxGrPreTime) {
            sv_printf(cn, "! ERROR: Expected global reset pre-time in range 0..%d not %d\n",
                      kMaxGrPreTime, s.gr_pre_time);
            return false;
        }
        // The value is kept as typed and only a warning is printed. For 6 the low bits are 2, so
        // it warns, and the setting acts as 4; 8 passes silently.
        if (s.gr_pre_time & kGrPreTimeIgnored)
            sv_printf(cn, "# Warning: bottom 2 bits of gr_pre_time time are ignored, so 0..3 "
                          "gives gr_pre_time 0, 4..7 gives gr_pre_time 4 etc\n");
    }
    if (quals & S2_GR_STRETCH) {
        s.gr_stretch = Qualifier[pt_qual_index(kS2, "gr-stretch")].IntArg;
        if (s.gr_stretch < 0 || s.gr_stretch > kMaxGrStretch) {
            sv_printf(cn, "! ERROR: Expected Global reset stretch in range 0..%d, not %d\n",
                      kMaxGrStretch, s.gr_stretch);
            return false;
        }
        // Likewise in steps of 8: 20 leaves 4 in the low bits, so it warns and acts as 16.
        if (s.gr_stretch & kGrStretchIgnored)
            sv_printf(cn, "# Warning: bottom 3 bits of gr-stretch time are ignored, so 0..7 "
                          "gives stretch 0, 8..15 gives stretch 8 etc\n");
    }
    return true;
}

// The second servo options of one channel, read, changed and written back:
// 0, or the result after an error line.
int setup_servo2_channel(int quals, int cn, int path, int ch) {
    std::uint32_t a = 0, b = 0, c = 0;
    if (const int rc = klv3_get_servo(path, ch, &a, &b, &c); rc != 0) {
        sv_printf(cn, "! ERROR Getting servo options: %s\n", klv3::error_text().c_str());
        return rc;
    }
    // Filled from the keywords alone. The card's present settings enter only through a, b and c.
    Servo2 s;
    s.restart_on_run = quals & S2_RESTART;
    s.otd_servo = quals & S2_OTD_SERVO;
    if (!read_reset_stretch_dither(cn, quals, s) || !read_bilinear(cn, quals, path, ch, b, s))
        return -1;
    b &= ~kServoBStretchTime;
    if (!read_reset_times(cn, quals, path, ch, s)) return -1;
    c = servo2_c_word(c, s);
    if (const int rc = klv3_set_servo(path, ch, a, b, c); rc != 0) {
        sv_printf(cn, "! ERROR Setting servo options: %s\n", klv3::error_text().c_str());
        return rc;
    }
    return 0;
}

} // namespace

// Translates keywords and arguments into an XtkCorrRequest and leaves checks, messages and writing
// to set_xtk_corr, which reports through the session of cn. That is why nothing is refused or
// printed in this function.
int kelvane3_set_xtk_corr(int quals, int cn, int path, int chan, int len, int pre_samples,
                          int min_eng, int max_delete) {
    const auto arg = [quals](int index) -> std::optional<int> {
        if (!(quals & (1 << index))) return std::nullopt;
        return Qualifier[index].IntArg;
    };
    XtkCorrRequest r;
    r.len = len;
    r.pre_samples = pre_samples;
    r.min_eng = min_eng;
    r.max_delete = max_delete;
    // Two or more coincidence widths are recorded as a fact for set_xtk_corr to judge, not
    // rejected here. With none given, delete_mode is 1.
    r.several_modes = !choose(quals, kDeleteModes, 1, r.delete_mode);
    r.coinc = quals & (XT_COINC_W4 | XT_COINC_W6 | XT_COINC_W8);
    r.coinc_min = arg(pt_qual_index(kXT, "coinc-min-eng"));
    r.servo_max = arg(pt_qual_index(kXT, "servo-max-delete"));
    r.pre_time = arg(pt_qual_index(kXT, "servo-pre-time"));
    r.stretch = arg(pt_qual_index(kXT, "servo-stretch"));
    r.extra_advance = arg(pt_qual_index(kXT, "extra-advance"));
    r.extra_stretch = arg(pt_qual_index(kXT, "extra-stretch"));
    r.split_disable = quals & XT_DISABLE_SPLIT;
    // Plain servo-delete is shorthand for both: it sets delete_b here and delete_c on the next
    // line.
    r.delete_b = quals & (XT_SERVO_DELETE_B | XT_SERVO_DELETE);
    r.delete_c = quals & (XT_SERVO_DELETE_C | XT_SERVO_DELETE);
    r.delete_corrected = quals & XT_DELETE_CORRECTED;
    // Set only when a discard keyword was typed. With discard-off alone the flags come out as 0,
    // an explicit request for none. The keywords fifo2-reset and sub-skip give bits 1 and 3, or
    // 0xA. The mask drops the keywords that follow sub-discard-late.
    if (quals & XT_DISCARD_ANY)
        r.discard = (static_cast<unsigned>(quals) >> kFifo1Qual) & kDiscardFlags;
    return set_xtk_corr(path, chan, r, ko::session_report(cn));
}

// Builds all three servo words from scratch and writes them with one call, passing chan on even
// when it is negative. Since word C is replaced too, options set by set-servo2 are lost: run
// set-servo first and set-servo2 after it.
int kelvane3_setup_servo(int quals, int cn, int path, int chan) {
    bool global_glitch = false;
    if (const int rc = read_global_glitch(cn, path, chan, global_glitch); rc != 0) return rc;
    Servo s;
    // These zeros are what gets written when no keyword is given, and they disable the servo.
    std::uint32_t a = 0, b = 0, c = 0;
    if (quals == 0) {
        sv_printf(cn, "# Disabling servo\n");
    } else {
        // The order matters, as the last reader checks fields filled in by the first two. The
        // chain stops at the first refusal, which has already printed its reason.
        if (!read_servo_basics(cn, quals, s) || !read_global_adjust(cn, quals, s) ||
            !read_glitch_options(cn, quals, chan, global_glitch, s))
            return -1;
        s.test = quals & SV_TEST;
        a = servo_a_word(s);
        b = servo_b_word(s);
        c = servo_c_word(s);
        sv_printf(cn,
                  s.test ? "# Testing servo with servo cont=0x%08X, servo_cont_b=0x%08X, "
                           "servo_cont_c=%08X\n"
                         : "# Enabling servo with servo cont=0x%08X, servo_cont_b=0x%08X, "
                           "servo_cont_c=%08X\n",
                  a, b, c);
    }
    const int rc = klv3_set_servo(path, chan, a, b, c);
    if (rc != 0) {
        sv_printf(cn, "! ERROR %s\n", klv3::error_text().c_str());
        return rc;
    }
    return 0;
}

// Applies the second group of servo options to one channel or, for a negative chan, to all of
// them. Unlike set-servo it works on the words already in the card, so those should be in place
// first.
int kelvane3_setup_servo2(int quals, int cn, int path, int chan) {
    const int n = klv3_get_num_chan(path);
    if (n < 0) {
        sv_printf(cn, "! ERROR setting servo options: '%s'\n", klv3::error_text().c_str());
        return n;
    }
    if (chan >= n) {
        sv_printf(cn, "! ERROR: setting servo options chan=%d > %d\n", chan, n - 1);
        return -1;
    }
    const int first = chan < 0 ? 0 : chan;
    const int last = chan < 0 ? n - 1 : chan;
    // Stops at the first channel that fails and returns its result; channels before it keep their
    // new settings, and later ones are not touched.
    for (int ch = first; ch <= last; ++ch)
        if (const int rc = setup_servo2_channel(quals, cn, path, ch); rc != 0) return rc;
    return 0;
}
