#pragma once
// Dead-time helpers of a two-dimensional wire detector whose x and y wires
// are each sampled in `fine` bins: broadening of a fine-binned rate profile
// over the neighbourhood one wire's dead time affects, the correction
// factors of a fixed dead time, and each axis's default dead time.  Main
// thread only (the filters are shared by the process).

// Broadens the `num` values of `s` into `d` (distinct arrays) with the
// filter of the axis (do_y non-zero: y) for `fine` bins per wire.  0, or -1
// after a "! " line (fine below 1, no memory for the filter).
int dtc_broaden(int cn, const float *s, float *d, int num, int fine, int do_y);
// Builds (or keeps) the axis's filter for `fine` bins per wire; 0 or -1.
int init_filters(int cn, int fine, int do_y);
// corr[i] = 1 / (1 - acc[i] x deadtime), rates and dead time in one time unit.
int dtc_fixed_make_correction(double deadtime, const float *acc, float *corr, int num);
// The default dead time of one wire of the axis, in seconds.
double dtc_default_deadtime(int do_y);
