// The signal chain of the channels: data source and control words, trigger
// B and trigger C, the ringing filter, scaling, regions of interest,
// windows, the pile-up width table, calibration events, the ADC multiplexer,
// the scope search value and the raw register rows of the `dma` subtree.

#include "koserver/klv3cmd/channel/chan_cmds.h"

#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/card/kelvane3_chan_requests.h"
#include "klv3/card/kelvane3_lut.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/control/kelvane3_format.h"
#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "klv3/transport/kelvane3_fields.h"
#include "koserver/klv3cmd/common/firmware_checks.h"
#include "koserver/klv3cmd/common/keywords.h"
#include "lang/arg_check.h"
#include "lang/parse_tree.h"
#include "session_api/session_api.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace {

using ko::klv3cmd::Choice;
using ko::klv3cmd::choose;
using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// A pass-through setter's result: 0, or the library's code after its text.
int checked(int cn, int rc) {
    // Any non-zero code counts as an error here, positive ones too, so calls that return a useful
    // count must not go through this helper. The text is fetched at this point, so call it
    // straight after the failing library call. After a failed field check the callers pass -1
    // themselves.
    if (rc != 0) sv_printf(cn, "! ERROR %s\n", klv3::error_text().c_str());
    return rc;
}

// ---- set-c2c ----

constexpr Choice kNebModes[] = {
    {pt_qual_bit(kKlv3SetC2cArgs, "trigger"), 1},
    {pt_qual_bit(kKlv3SetC2cArgs, "reject-lone"), 2},
    {pt_qual_bit(kKlv3SetC2cArgs, "reject-all"), 3},
};

// ---- set-chan-cont ----

constexpr const char *kCC = kKlv3SetChanContArgs;

// Code 3 has no keyword. With no keyword given the source is 0, the fallback passed to choose.
constexpr Choice kDataSources[] = {
    {pt_qual_bit(kCC, "alt"), 1},     {pt_qual_bit(kCC, "mux"), 2},
    {pt_qual_bit(kCC, "pb0"), 4},     {pt_qual_bit(kCC, "pb1"), 5},
    {pt_qual_bit(kCC, "pb-chan"), 6}, {pt_qual_bit(kCC, "glob-rst"), 7},
};
// pb-chan is in the source table and is also tested by its bit, since the request records it
// separately from source code 6.
constexpr int CC_PB_CHAN = pt_qual_bit(kCC, "pb-chan");
// Codes start at 1, leaving 0 for a line that names no live mode.
constexpr Choice kLiveTickModes[] = {
    {pt_qual_bit(kCC, "live-on-reset"), 1},
    {pt_qual_bit(kCC, "live-on-win1"), 2},
    {pt_qual_bit(kCC, "live-on-pileup"), 3},
};
// Here the first keyword has code 0, the same as giving none. It still counts as a choice, so
// combining it with another grade keyword is a conflict.
constexpr Choice kGoodGradeModes[] = {
    {pt_qual_bit(kCC, "good-grade-mca-only"), 0},
    {pt_qual_bit(kCC, "good-grade-mca-win"), 1},
    {pt_qual_bit(kCC, "good-grade-all-event"), 2},
    {pt_qual_bit(kCC, "good-grade-all-good"), 3},
};
constexpr int CC_INV_DATA = pt_qual_bit(kCC, "inv-data");
constexpr int CC_INV_RESET = pt_qual_bit(kCC, "inv-reset");
constexpr int CC_GR_MASKS_RESET = pt_qual_bit(kCC, "gr-masks-reset");
constexpr int CC_RINGING_REMOVED = pt_qual_bit(kCC, "ringing-removed");
constexpr int CC_NO_EXTEND_RESET_TICKS = pt_qual_bit(kCC, "no-extend-reset-ticks");
constexpr int CC_LEAD_TAIL_BY_WIDTH = pt_qual_bit(kCC, "lead-tail-by-width");
constexpr int CC_FINE_END = pt_qual_bit(kCC, "fine-end");
constexpr int CC_RUN_AVE_LEN = pt_qual_bit(kCC, "run-ave-len");
constexpr int CC_SHIFT_ENG = pt_qual_bit(kCC, "shift-eng");
constexpr int CC_DISABLE_LEAD = pt_qual_bit(kCC, "disable-lead");
constexpr int CC_LOST_ON_PILEUP = pt_qual_bit(kCC, "lost-on-pileup");
constexpr int CC_FINE_RUN_AVE = pt_qual_bit(kCC, "fine-run-ave-len");
// The bit constants test whether a keyword was given; these indexes fetch its value from the
// Qualifier table. Both come from the same argument string and so move together when it changes.
constexpr int kRunAveLenQual = pt_qual_index(kCC, "run-ave-len");
constexpr int kShiftEngQual = pt_qual_index(kCC, "shift-eng");
constexpr int kFineRunAveQual = pt_qual_index(kCC, "fine-run-ave-len");

// ---- set-trigger-b ----

constexpr const char *kTB = kKlv3SetTriggerBArgs;
constexpr int TB_AVE2 = pt_qual_bit(kTB, "ave2");
constexpr int TB_AVE4 = pt_qual_bit(kTB, "ave4");
constexpr int TB_AVE8 = pt_qual_bit(kTB, "ave8");
constexpr int TB_CFD_START = pt_qual_bit(kTB, "cfd-adjust-start");
constexpr int TB_OTD_START = pt_qual_bit(kTB, "otd-adjust-start");
constexpr int TB_TWO_OVER = pt_qual_bit(kTB, "two-over");
constexpr int TB_SPLIT = pt_qual_bit(kTB, "split");
constexpr int TB_COMBINED = pt_qual_bit(kTB, "combined");
constexpr int TB_ENB_CFD = pt_qual_bit(kTB, "enb-cfd");
constexpr int TB_ENB_OTD = pt_qual_bit(kTB, "enb-otd");
constexpr int TB_END_DIV_2 = pt_qual_bit(kTB, "end-div-2");
constexpr int TB_END_DIV_4 = pt_qual_bit(kTB, "end-div-4");
constexpr int TB_NO_SPLIT_OTD = pt_qual_bit(kTB, "no-split-otd");
constexpr int TB_FAST_AVE2 = pt_qual_bit(kTB, "fast-ave2");
constexpr int TB_FAST_AVE4 = pt_qual_bit(kTB, "fast-ave4");
constexpr int TB_FAST_AVE8 = pt_qual_bit(kTB, "fast-ave8");
constexpr int TB_FAST_SEP = pt_qual_bit(kTB, "fast-sep");
constexpr int TB_FAST_ALIGN = pt_qual_bit(kTB, "fast-align");
constexpr int TB_FAST_ARM = pt_qual_bit(kTB, "fast-arm");
constexpr int TB_FAST_END = pt_qual_bit(kTB, "fast-end");
constexpr int TB_VARY_CFD = pt_qual_bit(kTB, "vary-cfd");
constexpr int TB_SPLIT_TOUCHING = pt_qual_bit(kTB, "split-touching");
constexpr int TB_FAST_DIFF2 = pt_qual_bit(kTB, "fast-diff2");
constexpr int TB_DISABLE = pt_qual_bit(kTB, "disable");
// Any keyword of the fast over-threshold path (fast-ave2 .. fast-end).
constexpr int TB_FAST_ANY = TB_FAST_AVE2 | TB_FAST_AVE4 | TB_FAST_AVE8 | TB_FAST_SEP |
                            TB_FAST_ALIGN | TB_FAST_ARM | TB_FAST_END;
// The part of TB_FAST_ANY that is compulsory once any fast keyword appears. Averaging and
// alignment may be left out and then count as 0.
constexpr int TB_FAST_NEEDED = TB_FAST_SEP | TB_FAST_ARM | TB_FAST_END;

// The value of keyword `index` of set-trigger-b, or `otherwise`.
int tb_value(int quals, int index, int otherwise) {
    // The bit is 1 shifted by the index, so one number serves for both the test and the lookup.
    // The Qualifier entry is read only when its keyword was given.
    return (quals & (1 << index)) ? Qualifier[index].IntArg : otherwise;
}
constexpr int kCfdStartQual = pt_qual_index(kTB, "cfd-adjust-start");
constexpr int kCfdStopQual = pt_qual_index(kTB, "cfd-adjust-stop");
constexpr int kOtdStartQual = pt_qual_index(kTB, "otd-adjust-start");
constexpr int kOtdStopQual = pt_qual_index(kTB, "otd-adjust-stop");
constexpr int kFastSepQual = pt_qual_index(kTB, "fast-sep");
constexpr int kFastAlignQual = pt_qual_index(kTB, "fast-align");
constexpr int kFastArmQual = pt_qual_index(kTB, "fast-arm");
constexpr int kFastEndQual = pt_qual_index(kTB, "fast-end");
constexpr int kVaryCfdQual = pt_qual_index(kTB, "vary-cfd");

// Limits of the trigger-B timing fields.
constexpr int kMinEventTime = 2;
constexpr int kMaxEventTime = 127;
constexpr int kMaxOtdField = 31; // over-threshold delay and trim
constexpr int kOtdBase = 5;      // default over-threshold stretch and trim
// The default data delay is the signal time plus this margin, and the over-threshold delay is the
// data delay less 48. A rise time of 30 gives 70 and then 22.
constexpr int kDataDelayMargin = 40;
constexpr int kOtdFromDataDelay = 48;
// The argument counts of the three forms: path, channel and thresholds,
// then the full rise time; the delay and width; or the seven timings.
constexpr int kTbRiseTimeArgs = 6, kTbDelayWidthArgs = 7, kTbDetailedArgs = 12;
constexpr int kDataDelayOffset = 3; // the detailed form's data delay is stored less 3

// The clamped separation field of one differentiator.
int separation_value(int cn, const char *which, int separation, int sep_min, int sep_max) {
    // In 64 bits: the separation is the session's argument.
    long long value = static_cast<long long>(separation) - sep_min;
    // The register holds the distance above sep_min, and sep_max limits that stored value, not the
    // separation itself. With sep_min 2 and sep_max 15, a separation of 10 is stored as 8. A
    // separation of 1 is stored as 0 with a warning and acts as 2.
    if (separation < sep_min) {
        sv_printf(cn,
                  "# Warning: Minimum separation with this hardware is %d, so cannot acheived %d, "
                  "setting %s:value=0 => delay=%d\n",
                  sep_min, separation, which, sep_min);
        value = 0;
    }
    // Continuing with those limits, a separation of 20 gives 18, is cut to 15 and acts as 17, the
    // sum of both limits.
    if (value > sep_max) {
        sv_printf(
            cn,
            "# Warning: Maximum separation with this hardware is %d, so cannot acheived %lld, "
            "setting %s:value=%d => delay=%d\n",
            sep_max, value, which, sep_max, sep_min + sep_max);
        value = sep_max;
    }
    // By now the value lies between 0 and sep_max, so narrowing it to int loses nothing.
    return static_cast<int>(value);
}

// The default timing from a separation, data delay and event time: the
// over-threshold path follows the data delay, adjusted by the keywords.
void default_otd(int cn, int quals, Kelvane3_TriggerB &t) {
    // Derives delay, stretch and trim from t.data_delay, which must already carry the CFD
    // adjustments. With a data delay of 70 and no keywords the delay is 22, and stretch and trim
    // are both 5.
    int otd;
    // A negative data delay is put back to 0 in the record itself, so the CFD path changes too.
    // The over-threshold delay then starts from 0, not from -48.
    if (t.data_delay < 0) {
        sv_printf(cn, "# Data delay=%d out of range, limiting to 0\n", t.data_delay);
        t.data_delay = 0;
        sv_printf(cn, "# Over threshold event signal data = %d out of range, limiting to 0\n",
                  -kOtdFromDataDelay);
        otd = 0;
    } else {
        otd = t.data_delay - kOtdFromDataDelay;
        if (otd < 0) {
            sv_printf(cn, "# Over threshold event signal data = %d out of range, limiting to 0\n",
                      otd);
            otd = 0;
        }
    }
    // The start adjustment is added to both the trim and the delay. With otd-adjust-start 3 and a
    // data delay of 70, the delay becomes 25 and the trim 8. A negative adjustment may push the
    // delay below 0, which is why it is limited again further down.
    int s = kOtdBase;
    if (quals & TB_OTD_START) {
        const int a = tb_value(quals, kOtdStartQual, 0);
        s += a;
        otd += a;
    }
    // The stop adjustment acts on the trim alone: a positive value lowers it, a negative one
    // raises it.
    int trim = s - tb_value(quals, kOtdStopQual, 0);
    int stretch = kOtdBase;
    // A trim that cannot be stored is moved into the stretch, so that stretch minus trim stays the
    // same. With otd-adjust-stop 8 the trim would be 5 - 8 = -3, so the stretch becomes 8 and the
    // trim 0.
    if (trim < 0) {
        stretch = kOtdBase - trim;
        trim = 0;
    } else if (trim > kMaxOtdField) {
        // The same exchange at the upper end: a trim of 35 becomes 31 and the stretch drops from 5
        // to 1, which keeps the difference at -30.
        stretch = kOtdBase + kMaxOtdField - trim;
        trim = kMaxOtdField;
        // From a trim of 37 the stretch would fall below 0. It stops at 0, and the difference is
        // no longer kept.
        if (stretch < 0) {
            sv_printf(cn, "# Over thresh stretch require %d <0, limiting to 0\n", stretch);
            stretch = 0;
        }
    }
    // Limited only after the start adjustment, so the adjusted delay is what has to fit 0 to 31.
    // The default 22 passes, while a data delay of 100 gives 52 and is cut to 31.
    if (otd < 0) {
        sv_printf(cn, "# Over threshold delay=%d is not possible, limiting to 0\n", otd);
        otd = 0;
    } else if (otd > kMaxOtdField) {
        sv_printf(cn, "# Over Threshold delay %d is > %d, limiting to %d\n", otd, kMaxOtdField,
                  kMaxOtdField);
        otd = kMaxOtdField;
    }
    // Delay and trim are within 0 to 31 here. The stretch has no upper limit in this function; the
    // field check in kelvane3_setup_trigger_b refuses one that is too large.
    t.over_thres_delay = otd;
    t.over_thres_stretch = stretch;
    t.over_thres_trim = trim;
}

// Trigger B's enable bits: CFD 1, OTD 2.
constexpr int kEnableCfd = 1, kEnableOtd = 2;
// Codes of the end-threshold scaling: the end threshold is the arm
// threshold divided by 4 (8) or by 2 (9); 0 uses the end threshold given.
constexpr int kEndDiv4Mode = 8, kEndDiv2Mode = 9;

// Averaging code of ave2 / ave4 / ave8 (and of the fast trigger's): 1, 2, 3.
int ave_code(int quals, int ave2, int ave4, int ave8) {
    // The longest average wins when several are given: ave2 with ave8 yields 3. With none the code
    // is 0.
    return (quals & ave8) ? 3 : (quals & ave4) ? 2 : (quals & ave2) ? 1 : 0;
}

// The path's trigger-B separation limits and channel count, with the
// channel checked: 0, or the result after an error line.
int check_trigger_b_path(int cn, int path, int chan, int &sep_min, int &sep_max) {
    // The limits are filled in for the caller, which needs them for separation_value. They are
    // read before the channel is checked.
    if (const int rc = klv3_trigger_b_get_diff_params(path, &sep_min, &sep_max); rc != 0) {
        sv_printf(cn, "! ERROR Reading trigger B hardware limits: %s\n",
                  klv3::error_text().c_str());
        return rc;
    }
    const int nchan = klv3_get_num_chan(path);
    if (nchan < 0) {
        sv_printf(cn, "! ERROR: Cannot determine number of channels for path %d: %s\n", path,
                  klv3::error_text().c_str());
        return -1;
    }
    // A negative channel passes, as it stands for all channels. With 8 channels, 7 is accepted and
    // 8 is refused.
    if (chan > 0 && chan >= nchan) {
        sv_printf(cn, "! ERROR: kelvane3_setup_trigger_b: Channel %d is out of range 0..%d\n", chan,
                  nchan - 1);
        return -1;
    }
    return 0;
}

// Timings and adjustments are counts of clock cycles for fields of far
// fewer bits; a value beyond this bound can mean nothing, and refusing it
// keeps every sum and difference of a few of them inside an int.
constexpr int kMaxTimingMagnitude = 1 << 28;

// False after an "! " line when one of the values the form uses, or of the
// adjustments given, lies beyond the bound.
bool trigger_b_values_in_range(int cn, int quals, std::initializer_list<int> values) {
    // The bound is 268435456. Seven values of that size add up to 1879048192, still below the
    // largest int, 2147483647.
    auto beyond = [](int v) { return v > kMaxTimingMagnitude || v < -kMaxTimingMagnitude; };
    int bad = 0;
    bool found = false;
    // Only the first value out of range is kept, so the command prints one error line however many
    // are bad.
    for (const int v : values)
        if (!found && beyond(v)) bad = v, found = true;
    // Only the keywords whose values enter a sum or difference are tested here, and only if given,
    // since the table entry of an absent one means nothing. fast-sep belongs to them because 1 is
    // subtracted from it later.
    for (const int q : {kCfdStartQual, kCfdStopQual, kOtdStartQual, kOtdStopQual, kFastSepQual})
        if (!found && (quals & (1 << q)) && beyond(Qualifier[q].IntArg))
            bad = Qualifier[q].IntArg, found = true;
    if (!found) return true;
    sv_printf(cn, "! ERROR: Trigger B timing value %d is beyond +-%d cycles\n", bad,
              kMaxTimingMagnitude);
    return false;
}

// The mode keywords that need no value.
void read_trigger_b_modes(int quals, Kelvane3_TriggerB &t) {
    // The caller passes a zeroed record; this fills the mode fields and leaves the timings and
    // thresholds alone.
    t.avemode = ave_code(quals, TB_AVE2, TB_AVE4, TB_AVE8);
    t.two_over_mode = (quals & TB_TWO_OVER) ? 1 : 0;
    // Both triggers are on unless an enb keyword appears; from then on only the named ones are.
    // enb-otd alone gives 2, and both keywords give 3, the same as none.
    t.enable = kEnableCfd | kEnableOtd;
    if (quals & (TB_ENB_CFD | TB_ENB_OTD))
        t.enable =
            ((quals & TB_ENB_CFD) ? kEnableCfd : 0) | ((quals & TB_ENB_OTD) ? kEnableOtd : 0);
    // The two split settings have opposite defaults: CFD splitting is off until split is given,
    // while over-threshold splitting below is on until no-split-otd is given.
    t.disable_split = (quals & TB_SPLIT) ? 0 : 1;
    t.combined = (quals & TB_COMBINED) ? 1 : 0;
    // end-div-4 is tested first and wins if both divisors are given.
    t.scaled_thres_mode = (quals & TB_END_DIV_4)   ? kEndDiv4Mode
                          : (quals & TB_END_DIV_2) ? kEndDiv2Mode
                                                   : 0;
    t.enb_otd_split = (quals & TB_NO_SPLIT_OTD) ? 0 : 1;
}

// The default set-up from the full rise time (p5), or from the
// differentiation delay (p5) and event width (p6), adjusted by the
// cfd-adjust keywords, with the OTD from them.  The separations go to sep.
void default_trigger_b_timing(int cn, int quals, int p5, int p6, Kelvane3_TriggerB &t, int &sep) {
    // The argument count selects the form, so p5 means the rise time here and the differentiation
    // delay in the other branch. p6 is used only there.
    if (TotalArgumentCount == kTbRiseTimeArgs) {
        sv_printf(cn, "# Building default set-up with full rise time = %d\n", p5);
        // A rise time of 40 gives a data delay of 80, an event time of 40 and a separation of 20.
        // An odd rise time rounds the separation down, 41 giving 20 as well.
        t.data_delay = p5 + kDataDelayMargin;
        t.event_time = p5;
        sep = p5 / 2;
    } else {
        sv_printf(cn,
                  "# Building default set-up with differentiation delay=%d and event "
                  "width=%d\n",
                  p5, p6);
        // A delay of 20 with a width of 40 gives 20 + 20 + 40 = 80, the same set-up as a rise time
        // of 40 in the first form.
        t.data_delay = p5 + p6 / 2 + kDataDelayMargin;
        t.event_time = p6;
        sep = p5;
    }
    // A start adjustment shortens the event and the data delay by the same amount. From 80 and 40,
    // a value of 4 leaves a data delay of 76 and an event time of 36.
    if (quals & TB_CFD_START) {
        const int a = tb_value(quals, kCfdStartQual, 0);
        t.event_time -= a;
        t.data_delay -= a;
    }
    // The stop adjustment changes the event time only; the data delay stays where it is.
    t.event_time += tb_value(quals, kCfdStopQual, 0);
    // Has to come last: the over-threshold values are computed from the adjusted data delay, and a
    // negative one is put back to 0 there.
    default_otd(cn, quals, t);
}

// The event width the hardware can take, with a warning when it is cut.
void limit_event_time(int cn, Kelvane3_TriggerB &t) {
    // Only the event time is changed. A rise time of 200 keeps its data delay of 240 and its
    // separation while the width is cut to 127.
    if (t.event_time < kMinEventTime) {
        sv_printf(cn,
                  "# Warning: Minimum event width with this hardware is %d, so cannot acheived "
                  "%d, setting event_width=%d\n",
                  kMinEventTime, t.event_time, kMinEventTime);
        t.event_time = kMinEventTime;
    } else if (t.event_time > kMaxEventTime) {
        sv_printf(cn,
                  "# Warning: Maximum event width with this hardware is %d, so cannot acheived "
                  "%d, setting event_width=%d\n",
                  kMaxEventTime, t.event_time, kMaxEventTime);
        t.event_time = kMaxEventTime;
    }
}

// The fast OTD trigger and the variable-width CFD: false after an error
// line.
bool read_trigger_b_extras(int cn, int quals, Kelvane3_TriggerB &t) {
    // Any one fast keyword opens this block, and separation, arm and end must then all be present.
    // fast-diff2 is not one of the keywords that open it, so it has an effect only beside them.
    if (quals & TB_FAST_ANY) {
        if ((quals & TB_FAST_NEEDED) != TB_FAST_NEEDED) {
            sv_printf(cn, "! ERROR: If using fast OTD trigger, please specify at least the "
                          "separation, arm and end thresholds\n");
            return false;
        }
        t.enb_fast_otd = 1;
        t.fast_avemode = ave_code(quals, TB_FAST_AVE2, TB_FAST_AVE4, TB_FAST_AVE8);
        // The register holds the separation less one.
        t.fast_sep1 = tb_value(quals, kFastSepQual, 0) - 1;
        t.fast_align = tb_value(quals, kFastAlignQual, 0);
        t.fast_arm_thres = tb_value(quals, kFastArmQual, 0);
        t.fast_end_thres = tb_value(quals, kFastEndQual, 0);
        t.enb_fast_diff2 = (quals & TB_FAST_DIFF2) ? 1 : 0;
    }
    // Independent of the fast trigger. split-touching is read only inside this block, so it needs
    // vary-cfd to take effect. Without vary-cfd the fields keep the zeros of the caller's record.
    if (quals & TB_VARY_CFD) {
        t.enb_variable_width = 1;
        t.variable_width_delay = tb_value(quals, kVaryCfdQual, 0);
        t.enb_split_touching = (quals & TB_SPLIT_TOUCHING) ? 1 : 0;
    }
    return true;
}

// ---- set-trigger-c ----

constexpr const char *kTC = kKlv3SetTriggerCArgs;
constexpr int TC_AVE4 = pt_qual_bit(kTC, "ave4");
constexpr int TC_AVE8 = pt_qual_bit(kTC, "ave8");
constexpr int TC_AVE16 = pt_qual_bit(kTC, "ave16");
constexpr int TC_TWO_OVER = pt_qual_bit(kTC, "two-over");
constexpr int TC_ENB_NEGATIVE = pt_qual_bit(kTC, "enb-negative");
constexpr int TC_IGNORE_GLITCH = pt_qual_bit(kTC, "ignore-glitch");
constexpr int TC_DET_RESET_B = pt_qual_bit(kTC, "use-det-reset-b");
constexpr int TC_DET_RESET_C = pt_qual_bit(kTC, "use-det-reset-c");
constexpr int TC_MIN_WIDTH = pt_qual_bit(kTC, "min-width");
constexpr int kMinWidthQual = pt_qual_index(kTC, "min-width");
// The separation is stored less 3: 10 becomes 7, and anything below 3 becomes 0.
constexpr int kTrigCSepOffset = 3;
constexpr int kTrigCMaxMinWidth = 127;
// The minimum width is stored less 2, so the accepted range up to 127 reaches the record as at
// most 125.
constexpr int kTrigCMinWidthOffset = 2;

// ---- set-roi, set-pileup-max-width, set-cal-events, set-adc-mux ----

constexpr int kRoiMaxRegions = 8;
// Four pairs make the eight values w and a1 to a7 of kelvane3_build_pileup_time.
constexpr int kPileupMaxPairs = 4;
constexpr int PILEUP_SAVE = pt_qual_bit(kKlv3SetPileupArgs, "save");
constexpr int kPileupSaveQual = pt_qual_index(kKlv3SetPileupArgs, "save");

constexpr int CAL_AVOID = pt_qual_bit(kKlv3SetCalEventsArgs, "avoid");
constexpr int CAL_NUM_TF = pt_qual_bit(kKlv3SetCalEventsArgs, "num-tf");
constexpr int CAL_RISE = pt_qual_bit(kKlv3SetCalEventsArgs, "enb-ext-rise");
constexpr int CAL_FALL = pt_qual_bit(kKlv3SetCalEventsArgs, "enb-ext-fall");
constexpr int CAL_TTL3 = pt_qual_bit(kKlv3SetCalEventsArgs, "sel-ttl3");
constexpr int kCalNumTfQual = pt_qual_index(kKlv3SetCalEventsArgs, "num-tf");

constexpr int MUX_GRST_FROM_0 = pt_qual_bit(kKlv3SetAdcMuxArgs, "grst-from-0");
// Bit 15 of the multiplexer word, 0x8000. It is set or cleared by hand, next to the channel number
// that goes in through the field packer.
constexpr std::uint32_t kMuxGrstFrom0 = 1u << 15;

} // namespace

// ---------------------------------------------------------------------------
// Channel control words

int kelvane3_set_chan2chan(int quals, int cn, int path, int chan) {
    // The channel count is needed both to check the channel and to expand a negative one. A failed
    // count is returned with the library's own code, not as -1.
    const int nchan = klv3_get_num_chan(path);
    if (nchan < 0) {
        sv_printf(cn, "! ERROR setting channel to channel trigger : '%s'\n",
                  klv3::error_text().c_str());
        return nchan;
    }
    // Only the upper end is tested, because a negative channel is valid and means all of them.
    if (chan >= nchan) {
        sv_printf(cn, "! ERROR: Channel %d out of range\n", chan);
        return -1;
    }
    // With no mode keyword 0 is written, so the bare command replaces the former mode. choose
    // returns false when more than one keyword is given.
    int mode = 0;
    if (!choose(quals, kNebModes, 0, mode)) {
        sv_printf(cn, "! ERROR: Please specify at most one neb event mode\n");
        return -1;
    }
    // Becomes an inclusive range: a negative channel with 8 channels runs from 0 to 7, and a
    // single channel runs once.
    const int first = chan < 0 ? 0 : chan;
    const int last = chan < 0 ? nchan - 1 : chan;
    for (int ch = first; ch <= last; ++ch) {
        // Each channel's word is read, changed in one field and written back, so its other control
        // bits survive. Writing one word to all channels would wipe their differences.
        std::uint32_t word = 0;
        int rc = klv3_get_chan_cont(path, ch, &word);
        if (rc != 0) {
            sv_printf(cn, "! ERROR reading chan cont %s\n", klv3::error_text().c_str());
            return rc;
        }
        // If the mode does not fit its field, the word is not written and the error text of the
        // packer is printed.
        if (!klv3::fields::pack("set-c2c", word, {{klv3::fields::kChanContNebMode, mode}}))
            return checked(cn, -1);
        rc = klv3_set_chan_cont(path, ch, word);
        // The loop stops at the first failure. Channels before it already have the new mode and
        // are not set back.
        if (rc != 0) {
            sv_printf(cn, "! ERROR setting chan cont %s\n", klv3::error_text().c_str());
            return rc;
        }
    }
    return 0;
}

// Collects the keywords in a request, lets the library turn it into two control words, and writes
// both. No word is written until the whole request has been accepted.
int kelvane3_set_chan_cont(int quals, int cn, int path, int chan) {
    // Returns an empty optional for an absent keyword, so a value of 0 that was typed remains a
    // real setting.
    const auto arg = [quals](int bit, int index) -> std::optional<int> {
        if (!(quals & bit)) return std::nullopt;
        return Qualifier[index].IntArg;
    };
    klv3::card::ChanContRequest r;
    // choose returns false for several keywords, hence the negation. The conflict is only noted
    // here, as for the live and grade modes below, and is left to chan_cont_words to judge.
    r.several_sources = !choose(quals, kDataSources, 0, r.source);
    r.pb_chan = quals & CC_PB_CHAN;
    r.inv_data = quals & CC_INV_DATA;
    r.inv_reset = quals & CC_INV_RESET;
    r.gr_masks_reset = quals & CC_GR_MASKS_RESET;
    r.ringing_removed = quals & CC_RINGING_REMOVED;
    r.no_extend_reset_ticks = quals & CC_NO_EXTEND_RESET_TICKS;
    r.lead_tail_by_width = quals & CC_LEAD_TAIL_BY_WIDTH;
    r.fine_end = quals & CC_FINE_END;
    r.several_live = !choose(quals, kLiveTickModes, 0, r.live);
    r.several_grades = !choose(quals, kGoodGradeModes, 0, r.grade);
    r.ave_code = arg(CC_RUN_AVE_LEN, kRunAveLenQual);
    r.shift_eng = arg(CC_SHIFT_ENG, kShiftEngQual);
    r.fine_ave = arg(CC_FINE_RUN_AVE, kFineRunAveQual);
    r.disable_lead = quals & CC_DISABLE_LEAD;
    r.lost_on_pileup = quals & CC_LOST_ON_PILEUP;
    klv3::card::ChanContWords w;
    // An empty text means success and w holds both words. Any other text is the reason for
    // refusal, and nothing is written.
    if (const std::string why = klv3::card::chan_cont_words(path, chan, r, w); !why.empty()) {
        sv_printf(cn, "! %s\n", why.c_str());
        return -1;
    }
    // The first write that fails ends the command: with the card gone the
    // second would only say so again.
    int rc = klv3_set_chan_cont(path, chan, w.word);
    // The second word is written only after the first succeeded, so a failure here leaves the
    // first in place.
    if (rc == 0) rc = klv3_set_chan_cont2(path, chan, w.word2);
    return checked(cn, rc);
}

// ---------------------------------------------------------------------------
// Pass-through setters

int kelvane3_set_mwd_multiplier(int, int cn, int path, int chan, int multiplier) {
    return checked(cn, klv3_set_mwd_multiplier(path, chan, static_cast<std::uint32_t>(multiplier)));
}

int kelvane3_set_mwd_dc_offset(int, int cn, int path, int chan, int offset) {
    // Tested while still signed: the cast below would turn -1 into 4294967295 and hide what was
    // typed.
    if (!klv3::fields::check("set-mwd-dc-offset", {{klv3::fields::kMwdDcOffset, offset}}))
        return checked(cn, -1);
    return checked(cn, klv3_set_mwd_dc_offset(path, chan, static_cast<std::uint32_t>(offset)));
}

// Both shifts are checked before the single library call, so a bad positive shift does not leave
// the negative one applied.
int kelvane3_set_diff_baseline_shifts_offset(int, int cn, int path, int chan, int neg, int pos) {
    // Four bits each: a larger shift would be cut to another one.
    if (!arg_in_range(cn, "Negative shift", neg, 0, 15) ||
        !arg_in_range(cn, "Positive shift", pos, 0, 15))
        return -1;
    return checked(cn, klv3_set_diff_baseline_shifts_offset(path, chan, neg, pos));
}

// Only 0 and 1 are accepted; other non-zero numbers are refused, not taken as on.
int kelvane3_enable_diff_baseline(int, int cn, int path, int chan, int enable) {
    if (!arg_in_range(cn, "Enable bit", enable, 0, 1)) return -1;
    return checked(cn, klv3_enable_diff_baseline(path, chan, enable));
}

int kelvane3_enable_trigc_magic(int, int cn, int path, int chan, int enable) {
    if (!arg_in_range(cn, "Enable bit", enable, 0, 1)) return -1;
    return checked(cn, klv3_enable_trigc_magic(path, chan, enable));
}

// Two scale and delay pairs, each with the scale first. Values are not checked in this handler; a
// refusal by the library is printed by checked.
int kelvane3_set_ringing_sub(int, int cn, int path, int chan, double scale_a, int delay_a,
                             double scale_b, int delay_b) {
    return checked(cn, klv3_set_trigger_b_ringing(path, chan, scale_a, delay_a, scale_b, delay_b));
}

int kelvane3_set_window(int, int cn, int path, int chan, int win, int low, int high) {
    return checked(cn, klv3_set_window(path, chan, win, low, high));
}

int kelvane3_set_good_thres(int, int cn, int path, int chan, int thres) {
    return checked(cn, klv3_set_good_thres(path, chan, static_cast<std::uint32_t>(thres)));
}

// Addresses a card, not a channel, unlike the setters around it.
int kelvane3_set_scope_search(int, int cn, int path, int card, int value) {
    return checked(cn, klv3_set_scope_search(path, card, static_cast<std::uint32_t>(value)));
}

// The row gives no time-C word: each channel keeps its own.
int kelvane3_set_trigger_regs_b(int, int cn, int path, int chan, int thres, int timea, int timeb,
                                int fast) {
    int first = chan;
    int last = chan;
    // A negative channel is expanded here, not in the library, because each channel's own time-C
    // word has to be read and written back.
    if (chan < 0) {
        const int nchan = klv3_get_num_chan(path);
        // A count of 0 is also a failure, returned as -1; otherwise the loop would not run and the
        // command would report success.
        if (nchan <= 0) return checked(cn, nchan < 0 ? nchan : -1);
        first = 0;
        last = nchan - 1;
    }
    int rc = 0;
    for (int ch = first; ch <= last; ++ch) {
        std::uint32_t w[5] = {};
        // All five words are read, but only w[4] is used again; the first four are replaced by the
        // arguments.
        rc = klv3_get_trigger_regs_b(path, ch, &w[0], &w[1], &w[2], &w[3], &w[4]);
        if (rc != 0) return checked(cn, rc);
        rc = klv3_set_trigger_regs_b(
            path, ch, static_cast<std::uint32_t>(thres), static_cast<std::uint32_t>(timea),
            static_cast<std::uint32_t>(timeb), static_cast<std::uint32_t>(fast), w[4]);
        // Stops at the first channel that fails; the earlier ones keep their new values.
        if (rc != 0) return checked(cn, rc);
    }
    return rc;
}

// The raw register rows pass their words on bit for bit. A negative argument wraps to its 32-bit
// pattern, so -1 arrives as 0xFFFFFFFF. Note the order: time before threshold.
int kelvane3_set_trigger_regs_c(int, int cn, int path, int chan, int time, int thres) {
    return checked(cn, klv3_set_trigger_regs_c(path, chan, static_cast<std::uint32_t>(time),
                                               static_cast<std::uint32_t>(thres)));
}

int kelvane3_set_reset_regs(int, int cn, int path, int chan, int a, int b, int c) {
    return checked(cn,
                   klv3_set_reset(path, chan, static_cast<std::uint32_t>(a),
                                  static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c)));
}

int kelvane3_set_glitch_regs(int, int cn, int path, int chan, int a, int b) {
    return checked(cn, klv3_set_glitch(path, chan, static_cast<std::uint32_t>(a),
                                       static_cast<std::uint32_t>(b)));
}

int kelvane3_set_servo_regs(int, int cn, int path, int chan, int a, int b, int c) {
    return checked(cn,
                   klv3_set_servo(path, chan, static_cast<std::uint32_t>(a),
                                  static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c)));
}

// ---------------------------------------------------------------------------
// Triggers

int kelvane3_setup_trigger_b(int quals, int cn, int path, int chan, int arm, int end, int rearm,
                             int p5, int p6, int p7, int p8, int p9, int p10, int p11) {
    // Steps in order: limits and channel, modes, timing by argument count, clamping, threshold
    // checks, extras, field checks, then one library call. Each failure returns before that call,
    // so a refused command writes no trigger settings.
    int sep_min = 0;
    int sep_max = 0;
    if (const int rc = check_trigger_b_path(cn, path, chan, sep_min, sep_max); rc != 0) return rc;
    // Zeroed, because the fields of keywords that were not given are still checked and passed on;
    // they must read as 0.
    Kelvane3_TriggerB t{};
    read_trigger_b_modes(quals, t);
    int sep1 = 0;
    int sep2 = 0;
    // The detailed form sums none of its values: each is clamped (the
    // separations, data delay and event time, over all of int) or checked
    // against its field.
    if (!trigger_b_values_in_range(
            cn, quals,
            TotalArgumentCount == kTbRiseTimeArgs     ? std::initializer_list<int>{p5}
            : TotalArgumentCount == kTbDelayWidthArgs ? std::initializer_list<int>{p5, p6}
                                                      : std::initializer_list<int>{}))
        return -1;
    switch (TotalArgumentCount) {
    // Both short forms share one path and give the two differentiators the same separation. Only
    // the detailed form can set them apart.
    case kTbRiseTimeArgs:
    case kTbDelayWidthArgs: {
        int separation = 0;
        default_trigger_b_timing(cn, quals, p5, p6, t, separation);
        sep1 = sep2 = separation;
        break;
    }
    case kTbDetailedArgs:
        sep1 = p5;
        sep2 = p6;
        // A typed 50 is stored as 47, and anything below 3 as 0. Comparing first avoids a
        // subtraction that could overflow for a very negative argument.
        t.data_delay = p7 < kDataDelayOffset ? 0 : p7 - kDataDelayOffset;
        t.event_time = p8;
        // The event time is clamped further down, but these over-threshold values are taken as
        // given. One that does not fit is refused by the final field check, not cut.
        t.over_thres_delay = p9;
        t.over_thres_stretch = p10;
        t.over_thres_trim = p11;
        break;
    default:
        sv_printf(cn, "! ERROR in number of argument either specify full rise time for default "
                      "set-up or all 7 timing values\n");
        return -1;
    }
    // Applied to all forms, after the switch. From here on sep1 and sep2 in the record are
    // register values, counted from sep_min.
    t.sep1 = separation_value(cn, "sep1", sep1, sep_min, sep_max);
    t.sep2 = separation_value(cn, "sep2", sep2, sep_min, sep_max);
    limit_event_time(cn, t);
    // The thresholds against their fields before their order: a value past
    // its field is refused as such.
    namespace fld = klv3::fields;
    if (!fld::check("set-trigger-b",
                    {{fld::kTrigBArm, arm}, {fld::kTrigBEnd, end}, {fld::kTrigBRearm, rearm}})) {
        sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
        return -1;
    }
    if (arm < end) {
        sv_printf(cn, "! ERROR: Arm Threshold must be > end threshold otherwise Trigger Sm will "
                      "imediately retrigger\n");
        return -1;
    }
    // Shows the stored values: with sep_min 2 a separation of 10 is printed as 8, and a detailed
    // data delay of 50 as 47.
    sv_printf(cn,
              "# Setting trigger B CFD diff1 sep=%d, diff2 sep=%d, data_delay=%d, "
              "event_width=%d\n",
              t.sep1, t.sep2, t.data_delay, t.event_time);
    sv_printf(cn, "# Setting trigger B Over Threshold delay=%d, stretch=%d, trim=%d\n",
              t.over_thres_delay, t.over_thres_stretch, t.over_thres_trim);
    t.arm_thres = arm;
    t.end_thres = end;
    t.rearm_thres = rearm;
    // Needed before the final field check, which also covers the fast and vary-cfd values read
    // here.
    if (!read_trigger_b_extras(cn, quals, t)) return -1;
    // Placed after the modes and extras so that it overrides enb-cfd and enb-otd. The thresholds
    // and timings are still checked and written.
    if (quals & TB_DISABLE) t.enable = 0;
    // Every value the record carries against its field, in the terms the
    // line gave it, so that the library never refuses one in its own.
    const bool detailed = TotalArgumentCount == kTbDetailedArgs;
    // An entry with a fourth number gives the value as typed, and that number is what storing
    // takes off. A detailed data delay of 50 is passed as 47 + 3 with 3. Without the fast trigger
    // fast_sep1 is 0 and goes in as 1 less 1, which is 0 again.
    if (!fld::check_typed(
            "set-trigger-b",
            {{fld::kTrigBDataDelay, detailed ? "data delay" : "data delay (from the timing given)",
              detailed ? t.data_delay + kDataDelayOffset : t.data_delay,
              detailed ? kDataDelayOffset : 0},
             {fld::kTrigBOtdDelay, "over threshold delay", t.over_thres_delay},
             {fld::kTrigBOtdStretch, "over threshold stretch", t.over_thres_stretch},
             {fld::kTrigBOtdTrim, "over threshold trim", t.over_thres_trim},
             {fld::kTrigBFastSep, "fast-sep", t.fast_sep1 + 1, 1},
             {fld::kTrigBFastAlign, "fast-align", t.fast_align},
             {fld::kTrigBFastArm, "fast-arm", t.fast_arm_thres},
             {fld::kTrigBFastEnd, "fast-end", t.fast_end_thres},
             {fld::kTrigBVaryDelay, "vary-cfd", t.variable_width_delay}})) {
        sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
        return -1;
    }

    // The channel goes through unchanged, so a negative one is left for the library to expand.
    if (const int rc = klv3_set_trigger_b(path, chan, &t); rc != 0) {
        sv_printf(cn, "! ERROR %s\n", klv3::error_text().c_str());
        return rc;
    }
    return 0;
}

int kelvane3_setup_trigger_c(int quals, int cn, int path, int chan, int arm, int end, int sep,
                             int servo_delay, int servo_stretch, int servo_trim) {
    // The type decides whether min-width is available. For all channels, channel 0 is asked to
    // stand for the rest.
    const int type = kelvane3_trigger_c_type(cn, path, chan < 0 ? 0 : chan);
    if (type < 0) return type;
    Kelvane3_TriggerC t{};
    t.arm_thres = arm;
    t.end_thres = end;
    // Compared before subtracting: the separation is the session's argument.
    t.sep1 = sep < kTrigCSepOffset ? 0 : sep - kTrigCSepOffset;
    // The longest average wins, as for trigger B, but the codes 1, 2 and 3 stand for 4, 8 and 16
    // here.
    t.avemode = (quals & TC_AVE16) ? 3 : (quals & TC_AVE8) ? 2 : (quals & TC_AVE4) ? 1 : 0;
    t.two_over_mode = (quals & TC_TWO_OVER) ? 1 : 0;
    t.enb_negative = (quals & TC_ENB_NEGATIVE) ? 1 : 0;
    t.ignore_near_glitch = (quals & TC_IGNORE_GLITCH) ? 1 : 0;
    t.over_thres_servo_delay = servo_delay;
    t.over_thres_servo_stretch = servo_stretch;
    t.over_thres_servo_trim = servo_trim;
    t.use_det_reset_b = (quals & TC_DET_RESET_B) ? 1 : 0;
    t.use_det_reset_c = (quals & TC_DET_RESET_C) ? 1 : 0;
    // 0 means no minimum width, whether the keyword is absent or was given as 0, and skips the
    // checks below. An ordinary command therefore also works on type 1 firmware.
    const int w = (quals & TC_MIN_WIDTH) ? Qualifier[kMinWidthQual].IntArg : 0;
    if (w != 0) {
        if (type == 1) {
            sv_printf(cn, "! ERROR: Requested trigger-C min-width feature, but firmware does nto "
                          "support it\n");
            return -1;
        }
        // The range is checked on the typed value, before the offset of 2 comes off.
        if (w < 0 || w > kTrigCMaxMinWidth) {
            sv_printf(cn, "! ERROR: Expected min wodth in range0..%d, not %d\n", kTrigCMaxMinWidth,
                      w);
            return -1;
        }
        // A width of 10 is stored as 8; 1 and 2 both become 0.
        t.min_width = w - kTrigCMinWidthOffset < 0 ? 0 : w - kTrigCMinWidthOffset;
    }
    const int rc = klv3_set_trigger_c(path, chan, &t);
    if (rc != 0) {
        sv_printf(cn, "! ERROR %s\n", klv3::error_text().c_str());
        return rc;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Tables and windows

int kelvane3_set_scaling(int, int cn, int path, int chan, double scaling) {
    // Only a warning: 0.25 is reported and still sent. Negative and non-finite values get no
    // warning here and go on to the library.
    if (std::isfinite(scaling) && scaling >= 0.0 && (scaling < 0.5 || scaling > 2.0))
        sv_printf(cn, "# Warning: large magnitude scaling %g on channel %d, should be 0.5 to 2.0\n",
                  scaling, chan);
    const int rc = klv3_bram_init(path, chan, 3, scaling);
    // Only negative codes are errors; any other result is returned as it is, without a message.
    if (rc < 0)
        sv_printf(cn, "! Error setting scaling in quotient BRAM: %s\n", klv3::error_text().c_str());
    return rc;
}

int kelvane3_set_roi(int, int cn, int path, int chan, int v0, int v1, int v2, int v3, int v4,
                     int v5, int v6, int v7, int v8, int v9, int v10, int v11, int v12, int v13,
                     int v14, int v15, int v16, int v17, int v18, int v19, int v20, int v21,
                     int v22, int v23) {
    // Gathers the 24 parameters so that they can be indexed as triples. Only the first 3 * k of
    // them are read.
    const std::array<int, 3 *kRoiMaxRegions> v = {v0,  v1,  v2,  v3,  v4,  v5,  v6,  v7,
                                                  v8,  v9,  v10, v11, v12, v13, v14, v15,
                                                  v16, v17, v18, v19, v20, v21, v22, v23};
    // The count includes path and channel. Eight arguments give two regions. Nine also give k = 2,
    // but 2 + 3 * 2 is 8 and not 9, so the incomplete set is refused below.
    const int k = (TotalArgumentCount - 2) / 3;
    // With only path and channel given, k is 0 and the regions are initialised instead of set.
    if (k == 0) return klv3_init_roi(path, chan);
    if (TotalArgumentCount != 2 + 3 * k) {
        sv_printf(cn, "! ERROR: Please specify complete sets or 3 values: lhs, rhs and output "
                      "bins\n");
        return -1;
    }
    int nbins = 0;
    // The bin count serves only the closing note, yet a failure here stops the command before any
    // region is set. For all channels it is taken from channel 0.
    const int rc = klv3_get_format(path, chan < 0 ? 0 : chan, &nbins, nullptr, nullptr, nullptr);
    if (rc < 0) {
        sv_printf(cn, "! ERROR: Cannot get format: %s\n", klv3::error_text().c_str());
        return rc;
    }
    std::vector<KLV3Roi> roi(static_cast<std::size_t>(k));
    for (int i = 0; i < k; ++i)
        roi[static_cast<std::size_t>(i)] = {v[static_cast<std::size_t>(3 * i)],
                                            v[static_cast<std::size_t>(3 * i + 1)],
                                            v[static_cast<std::size_t>(3 * i + 2)]};
    // A result of 0 or more is the number of bins used, not a status, so it is tested for being
    // negative and not passed through checked.
    const int used = klv3_set_roi(path, chan, k, roi.data());
    if (used < 0) {
        sv_printf(cn, "! ERROR: setting ROI: %s\n", klv3::error_text().c_str());
        return used;
    }
    sv_printf(cn, "# Note used %d bins of %d\n", used, nbins - 1);
    return used;
}

int kelvane3_build_pileup_time(int quals, int cn, int path, int chan, int w, int a1, int a2, int a3,
                               int a4, int a5, int a6, int a7) {
    std::vector<KLV3_PileupTimes> points;
    // Path, channel and one width: the width is entered as a single point at energy 0.
    if (TotalArgumentCount == 3) {
        points.push_back({0, w});
    } else {
        // Path and channel make two, so complete pairs keep the total even. Five arguments leave
        // an energy without its width and are refused.
        if (TotalArgumentCount % 2 != 0) {
            sv_printf(cn, "! ERROR: If not specifiying single width, please specify "
                          "energy/width pairs\n");
            return -1;
        }
        const std::array<int, 2 *kPileupMaxPairs> v = {w, a1, a2, a3, a4, a5, a6, a7};
        // In the pair form w is the first energy, not a width. Six arguments give two points, (w,
        // a1) and (a2, a3).
        for (int i = 0; i < (TotalArgumentCount - 2) / 2; ++i)
            points.push_back(
                {v[static_cast<std::size_t>(2 * i)], v[static_cast<std::size_t>(2 * i + 1)]});
    }
    // A null name tells the library that no file was asked for.
    const char *fname = (quals & PILEUP_SAVE) ? Qualifier[kPileupSaveQual].StringArg : nullptr;
    const int rc =
        klv3_build_pileup_time(path, chan, static_cast<int>(points.size()), points.data(), fname);
    if (rc < 0)
        sv_printf(cn, "! ERROR: Build Pileup times failes: %s\n", klv3::error_text().c_str());
    return rc;
}

int kelvane3_setup_cal_events(int quals, int cn, int path, int chan, int period) {
    // Giving the period switches calibration events on, and leaving it out switches them off.
    // There is no separate keyword for this.
    const bool enable = OptionalArgumentCount >= 1;
    // -1 marks an absent num-tf, which keeps a typed 0 distinct.
    const int num_tf = (quals & CAL_NUM_TF) ? Qualifier[kCalNumTfQual].IntArg : -1;
    const int soft = klv3_get_has_soft_scalers(path);
    if (soft < 0) {
        sv_printf(cn, "! ERROR setting calibration events:%s\n", klv3::error_text().c_str());
        return -1;
    }
    // The modules are built only when soft scalers are present and events are being enabled; the
    // && order keeps the call from running otherwise. It comes before the hardware is set, so a
    // failed build leaves the events untouched.
    if (soft && enable && klv3_calib_histogram_mkmod(path, chan, nullptr, num_tf) < 0) {
        sv_printf(cn, "! ERROR building data modules for calibration events:%s\n",
                  klv3::error_text().c_str());
        return -1;
    }
    const int rc = klv3_set_cal_events(path, chan, enable ? 1 : 0, period,
                                       (quals & CAL_AVOID) ? 1 : 0, (quals & CAL_RISE) ? 1 : 0,
                                       (quals & CAL_FALL) ? 1 : 0, (quals & CAL_TTL3) ? 1 : 0);
    if (rc < 0)
        sv_printf(cn, "! ERROR setting calibration events:%s\n", klv3::error_text().c_str());
    return rc;
}

// The upper limit is inclusive: adc_chan may be 0 to 8.
constexpr int kMaxMuxAdcChan = 8;

int kelvane3_setup_adc_mux(int quals, int cn, int path, int card, int adc_chan) {
    // The ADC channels the multiplexer feeds (four bits of its word).
    if (!arg_in_range(cn, "ADC Channel", adc_chan, 0, kMaxMuxAdcChan)) return -1;
    const int ncards = klv3_get_num_cards(path);
    if (ncards < 0) {
        sv_printf(cn, "! ERROR getting number of cards: %s\n", klv3::error_text().c_str());
        return ncards;
    }
    // A negative card means all cards, so only the upper end is tested.
    if (card >= ncards) {
        sv_printf(cn, "! ERROR: Expected card <0 for all or 0.. %d, not %d\n", ncards - 1, card);
        return -1;
    }
    const int first = card < 0 ? 0 : card;
    const int last = card < 0 ? ncards - 1 : card;
    for (int k = first; k <= last; ++k) {
        // Read, change and write back for each card, so the multiplexer bits not named here keep
        // their values.
        std::uint32_t word = 0;
        int rc = klv3_get_data_mux_cont(path, k, &word);
        if (rc != 0) {
            sv_printf(cn, "! ERROR getting data mux register: %s\n", klv3::error_text().c_str());
            return rc;
        }
        if (!klv3::fields::pack("set-adc-mux", word, {{klv3::fields::kDataMuxAdcChan, adc_chan}}))
            return checked(cn, -1);
        // The bit is written either way: leaving out grst-from-0 clears it, even if an earlier
        // command had set it.
        if (quals & MUX_GRST_FROM_0)
            word |= kMuxGrstFrom0;
        else
            word &= ~kMuxGrstFrom0;
        rc = klv3_set_data_mux_cont(path, k, word);
        // A failure ends the loop; cards already written keep the new setting.
        if (rc != 0) {
            sv_printf(cn, "! ERROR setting data mux register: %s\n", klv3::error_text().c_str());
            return rc;
        }
    }
    return 0;
}
