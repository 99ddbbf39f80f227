// `kelvane3 calib` rows of the event tail and lead tables and of the
// trigger-B timing: the handlers decode their qualifiers and hand the work,
// with the trigger change engines, to the calibration library.

#include "calib/tails/event_tail.h"
#include "calib/tails/tail_width.h"
#include "calib/trigger/adjust_timing.h"
#include "koserver/klv3cmd/calib/calib_cmds.h"
#include "koserver/klv3cmd/trigger/trigger_cmds.h"
#include "lang/parse_tree.h"
#include "lang/qualifier_values.h"

#include <optional>
#include <string>

namespace {

using ko::lang::pt_qual_bit;

// Turns an optional text argument into a string. Building a std::string straight from a null
// pointer is undefined behaviour, so null is mapped to empty text first.
std::string arg(const char *s) {
    return s ? s : "";
}

} // namespace

// Mixes two kinds of setting. Values with value_or fall back to the initial value in
// TriggerBTiming; those without, such as the sig thresholds and the first offsets, go on as
// optionals, so the library sees whether they were given.
int kelvane3_adjust_trigger_b_timing(int quals, int cn, int path, const char *average_root,
                                     const char *results) {
    constexpr const char *S = kCalibAdjustTriggerBTimingArgs;
    ko::calib::TriggerBTiming q;
    q.chan = QUAL_INT(S, quals, "chan");
    q.first = QUAL_INT(S, quals, "first");
    q.last = QUAL_INT(S, quals, "last");
    q.sig_first_thres = QUAL_DOUBLE(S, quals, "sig-first-thres");
    q.sig_last_thres = QUAL_DOUBLE(S, quals, "sig-last-thres");
    q.cfd_first_thres = QUAL_DOUBLE(S, quals, "cfd-first-thres").value_or(q.cfd_first_thres);
    q.cfd_last_thres = QUAL_DOUBLE(S, quals, "cfd-last-thres").value_or(q.cfd_last_thres);
    q.otd_first_thres = QUAL_DOUBLE(S, quals, "otd-first-thres").value_or(q.otd_first_thres);
    q.otd_last_thres = QUAL_DOUBLE(S, quals, "otd-last-thres");
    q.cfd_first_offset = QUAL_INT(S, quals, "cfd-first-offset");
    q.cfd_last_offset = QUAL_INT(S, quals, "cfd-last-offset").value_or(q.cfd_last_offset);
    q.otd_first_offset = QUAL_INT(S, quals, "otd-first-offset");
    q.otd_last_offset = QUAL_INT(S, quals, "otd-last-offset");
    q.otd_servo_first = QUAL_INT(S, quals, "otd-servo-first").value_or(q.otd_servo_first);
    q.otd_servo_last = QUAL_INT(S, quals, "otd-servo-last").value_or(q.otd_servo_last);
    q.fit_ramp = QUAL_INT(S, quals, "fit-ramp").value_or(q.fit_ramp);
    q.vortex = quals & pt_qual_bit(S, "vortex");
    q.check = QUAL_INT(S, quals, "check").value_or(0);
    // Read into a local because it decides two fields: whether the minimum width is wanted at all,
    // and by how much it is offset.
    const auto offset = QUAL_INT(S, quals, "min-width-offset");
    // Giving the offset implies min-width. Presence is tested, not value, so min-width-offset of 0
    // alone also turns it on. With min-width alone, the struct's own offset is kept.
    q.min_width = (quals & pt_qual_bit(S, "min-width")) || offset;
    q.min_width_offset = offset.value_or(q.min_width_offset);
    // The engines are paired by position, B first and C second.
    return ko::calib::adjust_trigger_b_timing(
        cn, path, arg(average_root), arg(results), q,
        {kelvane3_trigger_b_change, kelvane3_trigger_c_change});
}

// The four roots are passed in the order average, tail, servo, lead. All are plain strings, so a
// swap would compile and point the library at the wrong data.
int kelvane3_calc_event_tail(int quals, int cn, int path, const char *average_root,
                             const char *tail_root, const char *servo_root, const char *lead_root) {
    constexpr const char *S = kCalibCalcEventTailArgs;
    ko::calib::EventTail q;
    // By position: chan, first, last. All three stay optional, and a clash between chan and the
    // range is not looked for here.
    q.range = {QUAL_INT(S, quals, "chan"), QUAL_INT(S, quals, "first"), QUAL_INT(S, quals, "last")};
    q.fit_ramp = QUAL_INT(S, quals, "fit-ramp").value_or(q.fit_ramp);
    q.scale_tail = QUAL_DOUBLE(S, quals, "scale-tail").value_or(q.scale_tail);
    q.end_offset = QUAL_INT(S, quals, "end-offset").value_or(q.end_offset);
    q.servo_only = quals & pt_qual_bit(S, "servo-only");
    return ko::calib::calc_event_tail(cn, path, arg(average_root), arg(tail_root), arg(servo_root),
                                      arg(lead_root), q);
}

// Uses a module name and one root, and from the qualifiers only the channel range and fit-ramp. It
// hands over no change engine.
int kelvane3_adjust_event_tail(int quals, int cn, int path, const char *peak_module,
                               const char *root, const char *, const char *) {
    constexpr const char *S = kCalibAdjustEventTailArgs;
    ko::calib::AdjustTail q;
    q.range = {QUAL_INT(S, quals, "chan"), QUAL_INT(S, quals, "first"), QUAL_INT(S, quals, "last")};
    q.fit_ramp = QUAL_INT(S, quals, "fit-ramp").value_or(q.fit_ramp);
    return ko::calib::adjust_event_tail(cn, path, arg(peak_module), arg(root), q);
}

// Works like the event tail handler but has no servo root: the order is average, tail, lead. Its
// four numeric settings fall back to the initial values in TailWidth.
int kelvane3_calc_event_tail_width(int quals, int cn, int path, const char *average_root,
                                   const char *tail_root, const char *lead_root) {
    constexpr const char *S = kCalibCalcTailWidthArgs;
    ko::calib::TailWidth q;
    q.range = {QUAL_INT(S, quals, "chan"), QUAL_INT(S, quals, "first"), QUAL_INT(S, quals, "last")};
    q.fit_ramp = QUAL_INT(S, quals, "fit-ramp").value_or(q.fit_ramp);
    q.end_offset = QUAL_INT(S, quals, "end-offset").value_or(q.end_offset);
    q.min_num = QUAL_INT(S, quals, "min-num").value_or(q.min_num);
    q.num_fine = QUAL_INT(S, quals, "num-fine").value_or(q.num_fine);
    return ko::calib::calc_tail_width(cn, path, arg(average_root), arg(tail_root), arg(lead_root),
                                      q);
}
