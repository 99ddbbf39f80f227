// `kelvane3 calib` handlers of the noise and threshold commands: hist-diffs,
// measure-diffs, adjust-trigger-thres, adjust-for-ringing and
// emulate-low-energy.  They decode qualifiers and hand the trigger change
// engines to the calibration library.

#include "calib/noise/diff_hist.h"
#include "calib/noise/diff_noise.h"
#include "calib/trigger/ringing.h"
#include "calib/xtalk/low_energy.h"
#include "koserver/klv3cmd/calib/calib_cmds.h"
#include "koserver/klv3cmd/trigger/trigger_cmds.h"
#include "lang/parse_tree.h"
#include "lang/qualifier_values.h"
#include "session_api/session_api.h"

#include <optional>
#include <string>

namespace {

using ko::lang::pt_qual_index;

} // namespace

// Decodes the qualifiers into a HistDiffs and returns the library's result unchanged. Three values
// get their default here: num-pass 1, col-sat 0 and event-tol 40.0. The other valued qualifiers go
// on as optionals, so one that was not given stays distinct from one given as zero.
int kelvane3_histogram_diffs(int quals, int cn, int path) {
    constexpr const char *S = kCalibHistDiffsArgs;
    ko::calib::HistDiffs h;
    h.length = QUAL_INT(S, quals, "length");
    h.persist = QUAL_STR(S, quals, "persist");
    h.num_pass = QUAL_INT(S, quals, "num-pass").value_or(1);
    h.col_sat = QUAL_INT(S, quals, "col-sat").value_or(0);
    h.chan = QUAL_INT(S, quals, "chan");
    h.event_tol = QUAL_DOUBLE(S, quals, "event-tol").value_or(40.0);
    h.playback = QUAL_STR(S, quals, "playback");
    // Filled by position: glitch, diff1, diff2, trig-c. All four have the same type, so a swap
    // against the member order would compile unnoticed.
    h.errant = {QUAL_INT(S, quals, "errant-glitch"), QUAL_INT(S, quals, "errant-diff1"),
                QUAL_INT(S, quals, "errant-diff2"), QUAL_INT(S, quals, "errant-trig-c")};
    auto &q = h.slots;
    q.glitch_short = QUAL_SET(S, quals, "glitch-short");
    q.glitch_long = QUAL_SET(S, quals, "glitch-long");
    q.glitch_sum2 = QUAL_SET(S, quals, "glitch-sum2");
    q.glitch_sum4 = QUAL_SET(S, quals, "glitch-sum4");
    q.glitch_sep = QUAL_INT(S, quals, "glitch-sep");
    // Of the averaging qualifiers the last one given wins.
    q.trig_b_ave = QUAL_SET(S, quals, "trig-b-ave8")   ? 8
                   : QUAL_SET(S, quals, "trig-b-ave4") ? 4
                   : QUAL_SET(S, quals, "trig-b-ave2") ? 2
                                                       : 1;
    q.trig_b_sep1 = QUAL_INT(S, quals, "trig-b-sep1");
    q.trig_b_sep2 = QUAL_INT(S, quals, "trig-b-sep2");
    // Tested from the longest down, so trig-c-ave16 together with trig-c-ave4 gives 16 whatever
    // their order on the line. With none of them the length is 2, where trigger B falls back to 1.
    q.trig_c_ave = QUAL_SET(S, quals, "trig-c-ave16")  ? 16
                   : QUAL_SET(S, quals, "trig-c-ave8") ? 8
                   : QUAL_SET(S, quals, "trig-c-ave4") ? 4
                                                       : 2;
    q.trig_c_sep = QUAL_INT(S, quals, "trig-c-sep");
    h.trig_b_hw = QUAL_SET(S, quals, "trig-b-hw");
    h.trig_c_hw = QUAL_SET(S, quals, "trig-c-hw");
    h.all_glitch = QUAL_SET(S, quals, "all-glitch");
    h.all_run_ave = QUAL_SET(S, quals, "all-run-ave");
    h.first = QUAL_INT(S, quals, "first");
    h.last = QUAL_INT(S, quals, "last");
    h.ignore_others = QUAL_SET(S, quals, "ignore-others");
    return ko::calib::histogram_diffs(cn, path, h);
}

// Decodes nothing: the whole qualifier word goes to the library, which has to know the qualifiers
// by their bit position.
int kelvane3_measure_diff_hist(int quals, int cn, int path) {
    constexpr const char *S = kCalibMeasureDiffsArgs;
    // Pins glitch to index 0 (bit value 1) and no-mask-0-diff to index 6 (bit value 64). A
    // qualifier inserted before or between them stops the build instead of shifting the bits the
    // library receives. The order of the five in between must be kept by hand.
    static_assert(pt_qual_index(S, "glitch") == 0 && pt_qual_index(S, "no-mask-0-diff") == 6);
    return ko::calib::measure_diff_hist(cn, path, static_cast<unsigned>(quals));
}

int kelvane3_adjust_trigger_thresholds(int quals, int cn, int path) {
    constexpr const char *S = kCalibAdjustTriggerThresArgs;
    ko::calib::AdjustThresholds a;
    a.chan = QUAL_INT(S, quals, "chan");
    a.first = QUAL_INT(S, quals, "first-chan");
    a.last = QUAL_INT(S, quals, "last-chan");
    a.trig_b = QUAL_SET(S, quals, "trig-b");
    a.trig_b_fast = QUAL_SET(S, quals, "trig-b-fast");
    a.trig_c = QUAL_SET(S, quals, "trig-c");
    // Seven optionals by position: arm, end and rearm for B, then arm and end for C, then arm and
    // end for the fast trigger. The fraction list below follows the same order, and only B has a
    // rearm entry.
    a.std_dev = {
        QUAL_DOUBLE(S, quals, "arm-std-dev-b"),   QUAL_DOUBLE(S, quals, "end-std-dev-b"),
        QUAL_DOUBLE(S, quals, "rearm-std-dev-b"), QUAL_DOUBLE(S, quals, "arm-std-dev-c"),
        QUAL_DOUBLE(S, quals, "end-std-dev-c"),   QUAL_DOUBLE(S, quals, "arm-std-dev-fast"),
        QUAL_DOUBLE(S, quals, "end-std-dev-fast")};
    a.fraction = {
        QUAL_DOUBLE(S, quals, "arm-fraction-b"),   QUAL_DOUBLE(S, quals, "end-fraction-b"),
        QUAL_DOUBLE(S, quals, "rearm-fraction-b"), QUAL_DOUBLE(S, quals, "arm-fraction-c"),
        QUAL_DOUBLE(S, quals, "end-fraction-c"),   QUAL_DOUBLE(S, quals, "arm-fraction-fast"),
        QUAL_DOUBLE(S, quals, "end-fraction-fast")};
    // The change engines go in as callbacks, B before C, so the library can alter the triggers
    // through this command set's own routines.
    return ko::calib::adjust_trigger_thresholds(cn, path, a, kelvane3_trigger_b_change,
                                                kelvane3_trigger_c_change);
}

// Sets two defaults here, one pass and an event tolerance of 200.0. The other valued qualifiers,
// manual-thres and scatter among them, stay optional. No trigger change engine is handed over,
// unlike in the two adjust commands.
int kelvane3_emulate_low_energy(int quals, int cn, int path) {
    constexpr const char *S = kCalibEmulateLowEnergyArgs;
    ko::calib::EmulateLowEnergy e;
    e.num_pass = QUAL_INT(S, quals, "num-pass").value_or(1);
    e.event_tolerance = QUAL_DOUBLE(S, quals, "event-tolerance").value_or(200.0);
    e.src = QUAL_INT(S, quals, "src");
    e.first = QUAL_INT(S, quals, "first");
    e.last = QUAL_INT(S, quals, "last");
    e.playback = QUAL_STR(S, quals, "playback");
    e.manual_thres = QUAL_INT(S, quals, "manual-thres");
    e.check_gr = QUAL_SET(S, quals, "check-gr");
    e.brask19 = QUAL_SET(S, quals, "brask19");
    e.scatter = QUAL_INT(S, quals, "scatter");
    e.scale = QUAL_SET(S, quals, "scale");
    return ko::calib::emulate_low_energy(cn, path, e);
}

// Defaults energy to 5.89 and max-energy to 20.0, and leaves the channel range and filter
// optional. Only the trigger-B engine is passed, as C is not adjusted here.
int kelvane3_adjust_trigger_b_threshold_ringing(int quals, int cn, int path, const char *root,
                                                const char *results) {
    constexpr const char *S = kCalibAdjustForRingingArgs;
    ko::calib::AdjustForRinging q;
    q.chan = QUAL_INT(S, quals, "chan");
    q.first = QUAL_INT(S, quals, "first");
    q.last = QUAL_INT(S, quals, "last");
    q.energy = QUAL_DOUBLE(S, quals, "energy").value_or(5.89);
    q.max_energy = QUAL_DOUBLE(S, quals, "max-energy").value_or(20.0);
    q.filter = QUAL_STR(S, quals, "filter");
    q.simple = QUAL_SET(S, quals, "simple");
    q.debug = QUAL_SET(S, quals, "debug");
    q.verbose = QUAL_SET(S, quals, "verbose");
    // A null root or results becomes empty text, so no null pointer reaches the library.
    return ko::calib::adjust_for_ringing(cn, path, root ? root : "", results ? results : "", q,
                                         kelvane3_trigger_b_change);
}
