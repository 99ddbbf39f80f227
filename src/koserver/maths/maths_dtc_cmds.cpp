// Handler of `maths kelvane-dtc`: decodes the qualifiers and runs the
// dead-time calibration of the calibration library.

#include "koserver/maths/maths_cmds.h"

#include "calib/deadtime/calib_dtc.h"
#include "session_api/session_api.h"

using ko::lang::pt_qual_index;

namespace {

// The value slot of a keyword of the signature.
consteval int slot_of(const char *name) {
    // consteval makes the look-up happen while compiling, so running the command searches no
    // signature text, and a keyword moved within kKelvaneDtcArgs changes its slot here without an
    // edit.
    return pt_qual_index(kKelvaneDtcArgs, name);
}

} // namespace

// Copies the qualifiers into a DtcOptions and hands that over. A field whose keyword was not typed
// keeps the value DtcOptions gives it.
int kelvane23_calib_dtc(int quals, int cn, int i0_handle, int scalar_handle, int mca_handle) {
    // Bit q of quals says whether keyword q was typed: slot 3 is tested with 1 << 3, which is 8.
    const auto given = [&](int q) { return (quals & (1 << q)) != 0; };
    const auto int_of = [](int q) { return Qualifier[q].IntArg; };
    ko::calib::DtcOptions o;
    o.i0_handle = i0_handle;
    o.scalar_handle = scalar_handle;
    o.mca_handle = mca_handle;
    // The single = is meant: it records the flag and tests it in one go, so the value slot is read
    // for a typed keyword only.
    if ((o.has_num_pts = given(slot_of("num-pts")))) o.num_pts = int_of(slot_of("num-pts"));
    constexpr int good[3] = {slot_of("good0"), slot_of("good1"), slot_of("good2")};
    for (int k = 0; k < 3; ++k)
        if ((o.has_good[k] = given(good[k]))) o.good[k] = int_of(good[k]);
    if ((o.has_min_eng = given(slot_of("min-eng")))) o.min_eng = int_of(slot_of("min-eng"));
    if ((o.has_max_eng = given(slot_of("max-eng")))) o.max_eng = int_of(slot_of("max-eng"));
    o.point_x = given(slot_of("i0-point-x"));
    o.point_y = given(slot_of("i0-point-y"));
    o.point_t = given(slot_of("i0-point-t"));
    if ((o.has_i0_x = given(slot_of("i0-x")))) o.i0_x = int_of(slot_of("i0-x"));
    if ((o.has_i0_y = given(slot_of("i0-y")))) o.i0_y = int_of(slot_of("i0-y"));
    if ((o.has_i0_t = given(slot_of("i0-t")))) o.i0_t = int_of(slot_of("i0-t"));
    if ((o.has_i0_offset = given(slot_of("i0-offset"))))
        o.i0_offset = Qualifier[slot_of("i0-offset")].DoubleArg;
    if ((o.has_pick = given(slot_of("pick")))) o.pick = int_of(slot_of("pick"));
    if ((o.has_script = given(slot_of("script"))))
        o.script = Qualifier[slot_of("script")].StringArg;
    // No has_ flag goes with this one: leaving it out shows only as the default of kelvane3_path.
    if (given(slot_of("kelvane3-num"))) o.kelvane3_path = int_of(slot_of("kelvane3-num"));
    o.wgt_sum = given(slot_of("wgt-sum"));
    o.wgt_sum_adj = given(slot_of("wgt-sum-adj"));
    if ((o.has_save = given(slot_of("save")))) o.save_fname = Qualifier[slot_of("save")].StringArg;
    if (given(slot_of("clock-period")))
        o.clock_period = Qualifier[slot_of("clock-period")].DoubleArg;
    o.tp_lin = given(slot_of("tp-lin"));
    o.adj_ge_escape = given(slot_of("adj-ge-escape"));
    // The library function shares the handler's name, and the namespace tells the reader which one
    // runs.
    return ko::calib::kelvane23_calib_dtc(cn, o);
}
