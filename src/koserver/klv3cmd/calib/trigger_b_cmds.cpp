// `kelvane3 calib measure-trigger-b` and `measure-mwd`: the qualifiers
// decoded and handed to the calibration library with the trigger-B change
// engine of this command set.

#include "calib/trigger/measure_mwd.h"
#include "calib/trigger/measure_trigger_b.h"
#include "koserver/klv3cmd/calib/calib_cmds.h"
#include "koserver/klv3cmd/trigger/trigger_cmds.h"
#include "lang/parse_tree.h"
#include "lang/qualifier_values.h"

#include <optional>
#include <string>

namespace {

using ko::lang::pt_qual_bit;

} // namespace

// Applies no default at all: each valued qualifier is passed as an optional, so what an omitted
// one means is decided in the library. Only the flags become plain values, with absent meaning
// off.
int kelvane3_measure_trigger_b(int quals, int cn, int path) {
    constexpr const char *S = kCalibMeasureTriggerBArgs;
    ko::calib::MeasureTriggerB q;
    q.pre = QUAL_INT(S, quals, "pre");
    q.post = QUAL_INT(S, quals, "post");
    q.persist = QUAL_STR(S, quals, "persist");
    q.average = QUAL_STR(S, quals, "average");
    q.num_pass = QUAL_INT(S, quals, "num-pass");
    q.num_y = QUAL_INT(S, quals, "num-y");
    q.col_sat = QUAL_INT(S, quals, "col-sat");
    q.chan = QUAL_INT(S, quals, "chan");
    q.min_event = QUAL_INT(S, quals, "min-event");
    q.max_event = QUAL_INT(S, quals, "max-event");
    q.eog_thres = QUAL_INT(S, quals, "eog-thres");
    q.bge_time = QUAL_INT(S, quals, "bge-time");
    q.trig_otd_min = QUAL_INT(S, quals, "trig-otd-min");
    q.trig_otd_max = QUAL_INT(S, quals, "trig-otd-max");
    q.playback = QUAL_STR(S, quals, "playback");
    // Flags are tested directly against their bit in the argument string. Several phase flags may
    // be set together; nothing here makes them exclude each other.
    q.two_phase = quals & pt_qual_bit(S, "two-phase");
    q.three_phase = quals & pt_qual_bit(S, "three-phase");
    q.auto_k_alpha = quals & pt_qual_bit(S, "auto-k-alpha");
    q.with_servo = quals & pt_qual_bit(S, "with-servo");
    q.no_threads = quals & pt_qual_bit(S, "no-threads");
    q.first = QUAL_INT(S, quals, "first");
    q.last = QUAL_INT(S, quals, "last");
    q.by_width = QUAL_INT(S, quals, "by-width");
    q.fine_time = QUAL_INT(S, quals, "fine-time");
    q.min_event_close = QUAL_INT(S, quals, "min-event-close");
    q.max_event_close = QUAL_INT(S, quals, "max-event-close");
    q.from_prev = QUAL_INT(S, quals, "from-prev");
    // The trigger-B engine is passed as a callback through which the library can apply new
    // settings.
    return ko::calib::measure_trigger_b(cn, path, q, kelvane3_trigger_b_change);
}

// Like the trigger-B measurement it sets no defaults and passes the trigger-B engine on.
int kelvane3_measure_mwd(int quals, int cn, int path) {
    constexpr const char *S = kCalibMeasureMwdArgs;
    ko::calib::MeasureMwd q;
    // This name and n_events are spelled with underscores, unlike num-pass. The text must match
    // the argument string exactly.
    q.min_length = QUAL_INT(S, quals, "min_length");
    q.n_events = QUAL_INT(S, quals, "n_events");
    q.num_pass = QUAL_INT(S, quals, "num-pass");
    q.playback = QUAL_STR(S, quals, "playback");
    return ko::calib::measure_mwd(cn, path, q, kelvane3_trigger_b_change);
}
