// Change rules of the trigger records: thresholds, separations, the CFD
// window and length, the over-threshold window, averaging, the scaled end
// threshold, the fast path alignment and trigger C's minimum width.

#include "klv3/card/kelvane3_trigger_rules.h"

#include "common/string_printf.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace klv3::card {

namespace {

// Field limits of the trigger registers.
constexpr int kMaxDataDelay = 127;
// The floor used when a CFD edge or window moves. TRIGB_CFD_WIDTH passes 0 as its floor instead,
// so an explicit width may go below 2.
constexpr int kMinEventTime = 2;
constexpr int kMaxEventTime = 127;
constexpr int kMaxVaryDelay = 31;
constexpr int kMaxOtdDelay = 31;
constexpr int kMaxOtdStretch = 63;
constexpr int kMaxOtdTrim = 31;
constexpr int kMaxFastAlign = 15;
constexpr int kMaxTrigCSep = 127;
constexpr int kMaxServoTrim = 15;
constexpr int kTrigCBaseStretch = 5;
// The register holds the minimum width less 2, so the smallest width it can express is 2.
constexpr int kMinWidthOffset = 2;
// The over-threshold stretch a CFD event of length E asks for: E / 5.
constexpr int kStretchDivisor = 5;

// The format attribute lets the compiler check each message's arguments against its format,
// counting fmt as argument 2 and the first value as argument 3. Text is added to out, so several
// notes of one change build up in order.
[[gnu::format(printf, 2, 3)]] void appendf(std::string &out, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    out += ko::string_vprintf(fmt, ap);
    va_end(ap);
}

void hold_data_delay(Kelvane3_TriggerB &t, int chan, std::string &out) {
    if (t.data_delay < 0) {
        appendf(out, "# Data delay=%d out of range on chan %d, limiting to 0\n", t.data_delay,
                chan);
        t.data_delay = 0;
    } else if (t.data_delay > kMaxDataDelay) {
        appendf(out, "# Data delay=%d out of range on chan %d, limiting to %d\n", t.data_delay,
                chan, kMaxDataDelay);
        t.data_delay = kMaxDataDelay;
    }
}

// The caller gives the floor, while the ceiling is always 127. The note is written before the
// field is overwritten, so it shows the value that was asked for.
void hold_event_time(Kelvane3_TriggerB &t, int chan, int low, std::string &out) {
    const int held = std::clamp(t.event_time, low, kMaxEventTime);
    if (held != t.event_time)
        appendf(out, "# Event Time=%d out of range on chan %d, limiting to %d\n", t.event_time,
                chan, held);
    t.event_time = held;
}

void hold_vary_delay(Kelvane3_TriggerB &t, int chan, std::string &out) {
    const int held = std::clamp(t.variable_width_delay, 0, kMaxVaryDelay);
    if (held != t.variable_width_delay)
        appendf(out, "# Variable width delay=%d out of range on chan %d, limiting to %d\n",
                t.variable_width_delay, chan, held);
    t.variable_width_delay = held;
}

// A positive v moves the edge later. For the start, the delay and the length both drop by v, so
// the end stays put: delay 20 and length 40 with v = 5 become 15 and 35. For the stop, only the
// length grows. With variable width on, variable_width_delay stands in for event_time. The fields
// are held separately afterwards, so when one is limited the other is not readjusted.
void cfd_timing(Kelvane3_TriggerB &t, int chan, bool start, int v, std::string &out) {
    if (t.enb_variable_width) {
        if (start) {
            t.data_delay -= v;
            t.variable_width_delay -= v;
        } else {
            t.variable_width_delay += v;
        }
        hold_vary_delay(t, chan, out);
    } else {
        if (start) {
            t.data_delay -= v;
            t.event_time -= v;
        } else {
            t.event_time += v;
        }
        hold_event_time(t, chan, kMinEventTime, out);
    }
    hold_data_delay(t, chan, out);
}

// Moves both ends at once, the start by v and the end by dt2, so the length changes by dt2 - v.
// With v = -3 and dt2 = 4 the delay grows by 3 and the length by 7. The limits apply once to the
// final result, where two separate edge moves could be cut halfway.
void cfd_window(Kelvane3_TriggerB &t, int chan, int v, int dt2, std::string &out) {
    t.data_delay -= v;
    const int d = dt2 - v;
    if (t.enb_variable_width) {
        t.variable_width_delay += d;
        hold_vary_delay(t, chan, out);
    } else {
        t.event_time += d;
        hold_event_time(t, chan, kMinEventTime, out);
    }
    hold_data_delay(t, chan, out);
}

void otd_timing(Kelvane3_TriggerB &t, int chan, bool start, int v, int otd_len, std::string &out) {
    // What counts for the over-threshold length is stretch minus trim. Taking that off the
    // measured otd_len gives the length without either. An otd_len of 0 or less means it is not
    // known, and the comparison with the CFD length is then skipped.
    const int net = t.over_thres_stretch - t.over_thres_trim;
    const int known = otd_len > 0 ? otd_len - net : otd_len;
    int target;
    if (start) {
        target = net - v;
        t.over_thres_delay += v;
    } else {
        target = net + v;
    }
    // The wanted stretch is a fifth of the CFD length, 8 for a length of 40. If the known length
    // plus that stretch would outlast the CFD event, the stretch is cut to what fits: a known
    // length of 33 leaves 7.
    const int length = t.enb_variable_width ? t.variable_width_delay + 1 : t.event_time;
    int stretch = std::min(length / kStretchDivisor, kMaxOtdStretch);
    if (known > 0 && length < known + stretch) {
        stretch = length - known;
        if (length / kStretchDivisor > stretch) {
            appendf(out,
                    "# Warning Channel %d: Overthreshold stretch required to make OTD <= CFD is "
                    "%d. Consider changing end thres to make OTD negate sooner\n",
                    chan, stretch);
            if (stretch < 0) stretch = 0;
            appendf(out, "# .... Chosing compromise OTD stretch = %d\n", stretch);
        }
    }
    // The trim makes up the difference, so that stretch minus trim equals the target. With stretch
    // 8 and a target of 7 the trim is 1. A target of 15 would need a trim of -7, so the stretch
    // becomes 15 and the trim 0. If the trim would pass 31, it stays at 31 and the stretch absorbs
    // the rest.
    int trim = stretch - target;
    if (trim < 0) {
        stretch = target;
        trim = 0;
    } else if (trim > kMaxOtdTrim) {
        trim = kMaxOtdTrim;
        stretch = target + kMaxOtdTrim;
    }
    // Only a target beyond what both fields can express gets here out of range: a target of -40
    // gives trim 31 and stretch -9, which is held at 0.
    if (stretch < 0) {
        appendf(out, "# Over thresh stretch require %d <0, on chan %d, limiting to 0\n", stretch,
                chan);
        stretch = 0;
    } else if (stretch > kMaxOtdStretch) {
        appendf(out, "# Over thresh stretch require %d > %d, on chan %d, limiting to %d\n", stretch,
                kMaxOtdStretch, chan, kMaxOtdStretch);
        stretch = kMaxOtdStretch;
    }
    if (t.over_thres_delay < 0) {
        appendf(out, "# Over threshold delay=%d on chan %d is not possible, limiting to 0\n",
                t.over_thres_delay, chan);
        t.over_thres_delay = 0;
    } else if (t.over_thres_delay > kMaxOtdDelay) {
        appendf(out, "# Over Threshold delay %d is > %d on chan %d, limiting to %d\n",
                t.over_thres_delay, kMaxOtdDelay, chan, kMaxOtdDelay);
        t.over_thres_delay = kMaxOtdDelay;
    }
    t.over_thres_stretch = stretch;
    t.over_thres_trim = trim;
}

// Here v is the new alignment itself, not a change to it. It is refused only when the fast OTD is
// off; a value outside 0..15 is limited with a warning and the call still succeeds.
int fast_align(Kelvane3_TriggerB &t, int chan, int v, std::string &out) {
    if (!t.enb_fast_otd) {
        appendf(out, "! ERROR: Attempt to adjust fast align when dual differential it is not "
                     "enabled\n");
        return -1;
    }
    if (v < 0) {
        appendf(out,
                "# Warning: Adjusting fast align on channel %d: change %d makes delay <0, "
                "limiting to 0\n",
                chan, v);
        v = 0;
    } else if (v > kMaxFastAlign) {
        appendf(out,
                "# Warning: Adjusting fast align on channel %d: change %d makes delay > %d, "
                "limiting to %d\n",
                chan, v, kMaxFastAlign, kMaxFastAlign);
        v = kMaxFastAlign;
    }
    // The shift is taken after v has been limited, so the other delays move by what the alignment
    // really changed: from 4 with 20 asked for, it is 11.
    const int delta = v - t.fast_align;
    t.fast_align = v;
    // With enb_fast_diff2 the data delay takes up the shift and nothing else moves. Otherwise the
    // over-threshold delay moves the opposite way, and with variable width on the variable delay
    // follows it.
    if (t.enb_fast_diff2) {
        t.data_delay += delta;
        hold_data_delay(t, chan, out);
        return 0;
    }
    t.over_thres_delay -= delta;
    if (t.over_thres_delay < 0) {
        appendf(out,
                "# Adjusting fast-align: Over threshold delay=%d on chan %d is not possible, "
                "limiting to 0\n",
                t.over_thres_delay, chan);
        t.over_thres_delay = 0;
    } else if (t.over_thres_delay > kMaxOtdDelay) {
        appendf(out,
                "# Adjusting fast-align: Over Threshold delay %d is > %d on chan %d, limiting to "
                "%d\n",
                t.over_thres_delay, kMaxOtdDelay, chan, kMaxOtdDelay);
        t.over_thres_delay = kMaxOtdDelay;
    }
    if (t.enb_variable_width) {
        t.variable_width_delay -= delta;
        hold_vary_delay(t, chan, out);
    }
    return 0;
}

// Turns a wanted separation into the register value, which is the separation less a fixed offset.
// With an offset of 10 and a maximum of 127, 50 is stored as 40, 4 as 0 (a real separation of 10),
// and 200 as 127. Limiting adds a note and is not an error.
int separation(int v, int offset, int max, const char *which, int chan, std::string &out) {
    // In 64 bits: v is any integer the session gives.
    const long long s = static_cast<long long>(v) - offset;
    if (s < 0) {
        appendf(out, "# Limiting %s=0 => separation of %d for chan %d\n", which, offset, chan);
        return 0;
    }
    if (s > max) {
        appendf(out, "# Limiting max sepation to %d\n", max);
        return max;
    }
    return static_cast<int>(s);
}

bool timing_in_range(int chan, const char *what, int v, std::string &out) {
    if (v >= -kTriggerMaxTimingChange && v <= kTriggerMaxTimingChange) return true;
    appendf(out, "! ERROR: %s %d for chan %d should be in range %d..%d\n", what, v, chan,
            -kTriggerMaxTimingChange, kTriggerMaxTimingChange);
    return false;
}

} // namespace

// The test relies on the codes from TRIGB_ARM_THRES to TRIGB_CFD_WIDTH being consecutive. A new
// code outside that range has to be added here, as TRIGB_CFD_WINDOW is.
bool trigger_b_known(int what) {
    return (what >= TRIGB_ARM_THRES && what <= TRIGB_CFD_WIDTH) || what == TRIGB_CFD_WINDOW;
}

// These are the same codes that the switch in trigger_c_apply handles, and the two lists have to
// change together.
bool trigger_c_known(int what) {
    switch (what) {
    case TRIGC_ARM_THRES:
    case TRIGC_END_THRES:
    case TRIGC_SEP:
    case TRIGC_OTD_START:
    case TRIGC_OTD_STOP:
    case TRIGC_AVEMODE:
    case TRIGC_MIN_WIDTH:
        return true;
    default:
        return false;
    }
}

bool trigger_b_is_threshold(int what) {
    return what == TRIGB_ARM_THRES || what == TRIGB_END_THRES || what == TRIGB_REARM_THRES ||
           what == TRIGB_FAST_ARM_THRES || what == TRIGB_FAST_END_THRES;
}

bool trigger_c_is_threshold(int what) {
    return what == TRIGC_ARM_THRES || what == TRIGC_END_THRES;
}

bool threshold_ok(int value) {
    return value >= 0 && value <= kTriggerMaxThres;
}

bool trigger_b_is_timing(int what) {
    return what == TRIGB_CFD_START || what == TRIGB_CFD_STOP || what == TRIGB_OTD_START ||
           what == TRIGB_OTD_STOP || what == TRIGB_CFD_WINDOW;
}

bool trigger_c_is_timing(int what) {
    return what == TRIGC_OTD_START || what == TRIGC_OTD_STOP;
}

// The checks stop at the first value out of range, so out receives one error line and not three.
bool timing_change_ok(int chan, int value, int otd_len, int dt2, std::string &out) {
    return timing_in_range(chan, "Timing change", value, out) &&
           timing_in_range(chan, "Over threshold length", otd_len, out) &&
           timing_in_range(chan, "CFD window end", dt2, out);
}

int trigger_b_apply(Kelvane3_TriggerB &t, int chan, int what, int value, int otd_len, int dt2,
                    const TriggerBLimits &limits, std::string &out) {
    if (trigger_b_is_threshold(what) && !threshold_ok(value)) {
        // The text spells the range out as 0..1023 while the test uses kTriggerMaxThres, so a
        // change of that limit needs this message and the one for trigger C changed too.
        appendf(out, "! Threshold %d for chan %d is out of range 0..1023\n", value, chan);
        return -1;
    }
    // otd_len and dt2 are checked for every timing change, including those that do not use them,
    // so a caller should pass 0 where they have no meaning.
    if (trigger_b_is_timing(what) && !timing_change_ok(chan, value, otd_len, dt2, out)) return -1;
    // The change is made on a copy that replaces t only at the end. A -1 from any case therefore
    // leaves the record untouched, though its messages are already in out.
    Kelvane3_TriggerB r = t;
    switch (what) {
    case TRIGB_ARM_THRES:
        r.arm_thres = value;
        break;
    case TRIGB_END_THRES:
        r.end_thres = value;
        break;
    case TRIGB_REARM_THRES:
        r.rearm_thres = value;
        break;
    case TRIGB_FAST_ARM_THRES:
    case TRIGB_FAST_END_THRES:
        // The fast thresholds reach the card only with the fast OTD on: a
        // change without it would answer success and write nothing.
        if (!r.enb_fast_otd) {
            appendf(out,
                    "! ERROR: Attempt to set fast %s threshold when dual differential it is not "
                    "enabled\n",
                    what == TRIGB_FAST_ARM_THRES ? "arm" : "end");
            return -1;
        }
        (what == TRIGB_FAST_ARM_THRES ? r.fast_arm_thres : r.fast_end_thres) = value;
        break;
    case TRIGB_SEP1:
        r.sep1 = separation(value, limits.sep_offset, limits.sep_max, "sep1", chan, out);
        break;
    case TRIGB_SEP2:
        r.sep2 = separation(value, limits.sep_offset, limits.sep_max, "sep2", chan, out);
        break;
    case TRIGB_CFD_START:
    case TRIGB_CFD_STOP:
        cfd_timing(r, chan, what == TRIGB_CFD_START, value, out);
        break;
    case TRIGB_OTD_START:
    case TRIGB_OTD_STOP:
        otd_timing(r, chan, what == TRIGB_OTD_START, value, otd_len, out);
        break;
    case TRIGB_AVEMODE:
        r.avemode = value;
        break;
    case TRIGB_END_DIV:
        r.scaled_thres_mode = value;
        break;
    case TRIGB_FAST_ALIGN:
        if (fast_align(r, chan, value, out) != 0) return -1;
        break;
    case TRIGB_VARIABLE_DELAY:
        appendf(out, "! ERROR: K2_CHANGE_VARIABLE_DELAY not implememtned yet, use CHANGE_CFD "
                     "STOP|START\n");
        return -1;
    case TRIGB_CFD_WIDTH:
        // The width is an absolute value, not a shift, and it goes into event_time whether or not
        // variable width is on.
        r.event_time = value;
        hold_event_time(r, chan, 0, out);
        break;
    case TRIGB_CFD_WINDOW:
        cfd_window(r, chan, value, dt2, out);
        break;
    default:
        appendf(out, "! ERROR: Unknown triggerb change %d\n", what);
        return -1;
    }
    t = r;
    return 0;
}

// Needs no record, so a value can be judged before one is at hand. An unknown code passes here and
// is refused by the switch in trigger_c_apply. Trigger C has no measured length or window end, so
// zeros stand in for them.
bool trigger_c_value_ok(int chan, int what, int value, std::string &out) {
    if (trigger_c_is_timing(what)) return timing_change_ok(chan, value, 0, 0, out);
    if (trigger_c_is_threshold(what) && !threshold_ok(value)) {
        appendf(out, "! Threshold %d for chan %d is out of range 0..1023\n", value, chan);
        return false;
    }
    if (what == TRIGC_MIN_WIDTH && (value < 0 || value > kTriggerCMaxMinWidth)) {
        appendf(out, "! ERROR: Expected Trigger-C minimum width in range 0..%d, not %d\n",
                kTriggerCMaxMinWidth, value);
        return false;
    }
    return true;
}

int trigger_c_apply(Kelvane3_TriggerC &t, int chan, int what, int value, std::string &out) {
    if (!trigger_c_value_ok(chan, what, value, out)) return -1;
    Kelvane3_TriggerC r = t;
    switch (what) {
    case TRIGC_ARM_THRES:
    case TRIGC_END_THRES:
        (what == TRIGC_ARM_THRES ? r.arm_thres : r.end_thres) = value;
        break;
    case TRIGC_SEP:
        r.sep1 = separation(value, kTriggerCSepOffset, kMaxTrigCSep, "sep1", chan, out);
        break;
    case TRIGC_OTD_START:
    case TRIGC_OTD_STOP: {
        // The same split as in otd_timing, but with a fixed starting stretch of 5. From stretch 5
        // and trim 2 the net is 3: moving the stop by 1 gives trim 1, and moving it by 4 gives
        // stretch 7 and trim 0. Moving the start by 15 makes the target -12, which becomes trim 15
        // and stretch 3.
        const int net = r.over_thres_servo_stretch - r.over_thres_servo_trim;
        int target = net + value;
        if (what == TRIGC_OTD_START) {
            target = net - value;
            r.over_thres_servo_delay += value;
        }
        int stretch = kTrigCBaseStretch;
        int trim = kTrigCBaseStretch - target;
        // Set when the stretch was worked out from the target; only then can it leave 0..63, as
        // the fixed 5 is within the range.
        bool hold = false;
        if (trim < 0) {
            stretch = target;
            trim = 0;
            hold = true;
        } else if (trim > kMaxServoTrim) {
            trim = kMaxServoTrim;
            stretch = target + kMaxServoTrim;
            hold = true;
        }
        if (hold && stretch < 0) {
            appendf(out, "# Trig-C over thresh stretch require %d <0, on chan %d, limiting to 0\n",
                    stretch, chan);
            stretch = 0;
        } else if (hold && stretch > kMaxOtdStretch) {
            appendf(out,
                    "# Trig-C over thresh stretch require %d > %d, on chan %d, limiting to %d\n",
                    stretch, kMaxOtdStretch, chan, kMaxOtdStretch);
            stretch = kMaxOtdStretch;
        }
        if (r.over_thres_servo_delay < 0) {
            appendf(out,
                    "# Trig-C  over threshold delay=%d on chan %d is not possible, limiting to "
                    "0\n",
                    r.over_thres_servo_delay, chan);
            r.over_thres_servo_delay = 0;
        } else if (r.over_thres_servo_delay > kMaxOtdDelay) {
            appendf(out, "# Trig-C over Threshold delay %d is > %d on chan %d, limiting to %d\n",
                    r.over_thres_servo_delay, kMaxOtdDelay, chan, kMaxOtdDelay);
            r.over_thres_servo_delay = kMaxOtdDelay;
        }
        r.over_thres_servo_stretch = stretch;
        r.over_thres_servo_trim = trim;
        break;
    }
    case TRIGC_AVEMODE:
        r.avemode = value;
        break;
    case TRIGC_MIN_WIDTH:
        // Widths of 0, 1 and 2 all store 0, and 10 stores 8.
        r.min_width = std::max(value - kMinWidthOffset, 0);
        break;
    default:
        appendf(out, "! ERROR: Unknown trigger-C change %d\n", what);
        return -1;
    }
    t = r;
    return 0;
}

} // namespace klv3::card
