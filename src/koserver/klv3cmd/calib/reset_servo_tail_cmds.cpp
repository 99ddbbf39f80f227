// `kelvane3 calib measure-servo-tail` and `measure-reset-tail`: the
// qualifiers decoded into the measurements' settings.

#include "calib/resets/reset_tail.h"
#include "calib/servo/servo_tail.h"
#include "koserver/klv3cmd/calib/calib_cmds.h"
#include "lang/parse_tree.h"
#include "lang/qualifier_values.h"
#include "session_api/session_api.h"

#include <optional>
#include <string>

// The defaults live in MeasureResetTail, not here: value_or(m.x) puts a field's own initial value
// back when its qualifier is absent. Fields assigned without value_or, such as persist, src and
// fit-ramp, stay optional and tell the library whether they were given.
int kelvane3_measure_reset_tail(int quals, int cn, int path) {
    constexpr const char *S = kCalibMeasureResetTailArgs;
    ko::calib::MeasureResetTail m;
    // value_or evaluates its argument even when the qualifier is present, so each field read this
    // way needs an initialiser in the struct. To change a default, change it there.
    m.pre = QUAL_INT(S, quals, "pre").value_or(m.pre);
    m.post = QUAL_INT(S, quals, "post").value_or(m.post);
    m.persist = QUAL_STR(S, quals, "persist");
    // Text with a default of its own, so the library always gets a value. The servo measurement
    // below leaves the same qualifier optional.
    m.average = QUAL_STR(S, quals, "average").value_or(m.average);
    m.num_pass = QUAL_INT(S, quals, "num-pass").value_or(m.num_pass);
    m.scale_reset = QUAL_INT(S, quals, "scale-reset").value_or(m.scale_reset);
    m.col_sat = QUAL_INT(S, quals, "col-sat").value_or(m.col_sat);
    m.event_thres = QUAL_INT(S, quals, "event-thres").value_or(m.event_thres);
    m.rise_time = QUAL_INT(S, quals, "rise-time").value_or(m.rise_time);
    m.src = QUAL_INT(S, quals, "src");
    m.debug_trig = QUAL_STR(S, quals, "debug-trig");
    m.glitch_thres = QUAL_INT(S, quals, "glitch-thres").value_or(m.glitch_thres);
    m.files = QUAL_STR(S, quals, "files");
    m.script = QUAL_STR(S, quals, "script");
    m.search_delay = QUAL_INT(S, quals, "search-delay").value_or(m.search_delay);
    m.multi_ave = QUAL_STR(S, quals, "multi-ave");
    // Flags are assigned outright: an absent qualifier gives false, whatever the struct's initial
    // value was.
    m.offset_multi = QUAL_SET(S, quals, "offset-multi");
    m.first = QUAL_INT(S, quals, "first");
    m.last = QUAL_INT(S, quals, "last");
    m.glitch_sep = QUAL_INT(S, quals, "glitch-sep").value_or(m.glitch_sep);
    m.sum2 = QUAL_SET(S, quals, "sum2");
    m.sum4 = QUAL_SET(S, quals, "sum4");
    m.no_collect = QUAL_SET(S, quals, "no-collect");
    m.fit_ramp = QUAL_INT(S, quals, "fit-ramp");
    m.scale_sigma = QUAL_DOUBLE(S, quals, "scale-sigma").value_or(m.scale_sigma);
    m.by_end_level = QUAL_INT(S, quals, "by-end-level");
    m.diffs = QUAL_SET(S, quals, "diffs");
    m.playback = QUAL_STR(S, quals, "playback");
    m.min_level = QUAL_INT(S, quals, "min-level").value_or(m.min_level);
    return ko::calib::measure_reset_tail(cn, path, m);
}

// Follows the same scheme as the reset tail: struct defaults through value_or, optionals where
// absence matters, plain flags for the rest. Combinations are not checked here; other-near4 and
// other-near8 given together both arrive set.
int kelvane3_measure_servo_tail(int quals, int cn, int path) {
    constexpr const char *S = kCalibMeasureServoTailArgs;
    ko::calib::MeasureServoTail m;
    m.pre = QUAL_INT(S, quals, "pre").value_or(m.pre);
    m.post = QUAL_INT(S, quals, "post").value_or(m.post);
    m.persist = QUAL_STR(S, quals, "persist");
    m.average = QUAL_STR(S, quals, "average");
    m.num_pass = QUAL_INT(S, quals, "num-pass").value_or(m.num_pass);
    // These two are read as doubles, while the thresholds and delays around them are whole
    // numbers. The macro has to agree with the type the argument string declares.
    m.min_event = QUAL_DOUBLE(S, quals, "min-event").value_or(m.min_event);
    m.max_event = QUAL_DOUBLE(S, quals, "max-event").value_or(m.max_event);
    m.col_sat = QUAL_INT(S, quals, "col-sat").value_or(m.col_sat);
    m.chan = QUAL_INT(S, quals, "chan");
    m.first = QUAL_INT(S, quals, "first");
    m.last = QUAL_INT(S, quals, "last");
    m.search_glitch = QUAL_INT(S, quals, "search-glitch").value_or(m.search_glitch);
    m.glitch_max = QUAL_INT(S, quals, "glitch-max").value_or(m.glitch_max);
    m.eg_cases = QUAL_SET(S, quals, "eg-cases");
    m.accum_d = QUAL_SET(S, quals, "accum-d");
    m.acc_event = QUAL_SET(S, quals, "acc-event");
    m.reset = QUAL_SET(S, quals, "reset");
    m.lone = QUAL_SET(S, quals, "lone");
    m.height_div = QUAL_INT(S, quals, "height-div");
    m.servo_otd = QUAL_SET(S, quals, "servo-otd");
    // No default: an absent other-chan stays distinct from channel 0. The same holds for
    // height-div and async.
    m.other_chan = QUAL_INT(S, quals, "other-chan");
    m.other_next = QUAL_SET(S, quals, "other-next");
    m.async = QUAL_INT(S, quals, "async");
    m.event_or_reset = QUAL_SET(S, quals, "event-or-reset");
    m.debug_thres = QUAL_INT(S, quals, "debug-thres").value_or(m.debug_thres);
    m.async_offset = QUAL_INT(S, quals, "async-offset").value_or(m.async_offset);
    m.reset_pre = QUAL_INT(S, quals, "reset-pre").value_or(m.reset_pre);
    m.reset_start = QUAL_SET(S, quals, "reset-start");
    m.glob_reset = QUAL_SET(S, quals, "glob-reset");
    m.other_near4 = QUAL_SET(S, quals, "other-near4");
    m.other_near8 = QUAL_SET(S, quals, "other-near8");
    m.other_tdiff = QUAL_INT(S, quals, "other-tdiff").value_or(m.other_tdiff);
    // Takes no trigger change engine, so this handler gives the library no callback for altering
    // trigger settings.
    return ko::calib::measure_servo_tail(cn, path, m);
}
