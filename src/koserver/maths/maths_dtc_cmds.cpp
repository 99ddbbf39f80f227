// Handler of `maths kelvane-dtc`: decodes the qualifiers and runs the
// dead-time calibration of the calibration library.

#include "koserver/maths/maths_cmds.h"

#include "calib/deadtime/calib_dtc.h"
#include "lang/session_api.h"

using ko::lang::pt_qual_index;

int kelvane23_calib_dtc(int quals, int cn, int i0_handle, int scalar_handle, int mca_handle) {
#define Q(name) pt_qual_index(kKelvaneDtcArgs, name)
    const auto given = [&](int q) { return (quals & (1 << q)) != 0; };
    const auto int_of = [](int q) { return Qualifier[q].IntArg; };
    ko::calib::DtcOptions o;
    o.i0_handle = i0_handle;
    o.scalar_handle = scalar_handle;
    o.mca_handle = mca_handle;
    if ((o.has_num_pts = given(Q("num-pts")))) o.num_pts = int_of(Q("num-pts"));
    constexpr int good[3] = {Q("good0"), Q("good1"), Q("good2")};
    for (int k = 0; k < 3; ++k)
        if ((o.has_good[k] = given(good[k]))) o.good[k] = int_of(good[k]);
    if ((o.has_min_eng = given(Q("min-eng")))) o.min_eng = int_of(Q("min-eng"));
    if ((o.has_max_eng = given(Q("max-eng")))) o.max_eng = int_of(Q("max-eng"));
    o.point_x = given(Q("i0-point-x"));
    o.point_y = given(Q("i0-point-y"));
    o.point_t = given(Q("i0-point-t"));
    if ((o.has_i0_x = given(Q("i0-x")))) o.i0_x = int_of(Q("i0-x"));
    if ((o.has_i0_y = given(Q("i0-y")))) o.i0_y = int_of(Q("i0-y"));
    if ((o.has_i0_t = given(Q("i0-t")))) o.i0_t = int_of(Q("i0-t"));
    if ((o.has_i0_offset = given(Q("i0-offset"))))
        o.i0_offset = Qualifier[Q("i0-offset")].DoubleArg;
    if ((o.has_pick = given(Q("pick")))) o.pick = int_of(Q("pick"));
    if ((o.has_script = given(Q("script")))) o.script = Qualifier[Q("script")].StringArg;
    if (given(Q("kelvane3-num"))) o.kelvane3_path = int_of(Q("kelvane3-num"));
    o.wgt_sum = given(Q("wgt-sum"));
    o.wgt_sum_adj = given(Q("wgt-sum-adj"));
    if ((o.has_save = given(Q("save")))) o.save_fname = Qualifier[Q("save")].StringArg;
    if (given(Q("clock-period"))) o.clock_period = Qualifier[Q("clock-period")].DoubleArg;
    o.tp_lin = given(Q("tp-lin"));
    o.adj_ge_escape = given(Q("adj-ge-escape"));
#undef Q
    return ko::calib::kelvane23_calib_dtc(cn, o);
}
