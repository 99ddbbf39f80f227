#pragma once
// One-dimensional corrections of unified handles, applied by the read
// command to every block after type conversion and before byte swapping:
// flat-field multiplication or division of each line by a correction row,
// or a per-column calibration curve given as polynomial or Chebyshev
// coefficients.
//
// Correction data for a handle of width nx, at absolute column X:
//   multiply, divide: one row of nx floats, value corr_data[X];
//   polynomial, Chebyshev: corr_order + 1 rows of nx doubles, coefficient k
//   at corr_data[k * nx + X].
// In a correction module these are the rows of one frame: the module is as
// wide as the handle, holds floats (module type 3) for multiply and divide
// and doubles (module type 4) in at least 2 rows for the polynomials.
//
// Settings change on the main thread between reads; do_corrections runs on
// the main thread inside a read.

#include "datamod/img_mod.h"
#include "unified/handles/unified.h"

// The dead-time module that `unif-set-dtc-mod` links (8 rows of floats):
// its link and contents, null when none is linked.  Nothing reads it yet.
extern mh_com *unif_dtc_head;
extern mh_data *unif_dtc_mod;

// (Re)sets the correction of `handle` from frame `mod_t` of module `mname`;
// `scaling` is the Chebyshev input multiplier.  The present correction is
// removed first, also when the new one then fails; corr_type 0 only removes
// it.  0, or -1 after a message to session `cn`.
int unified_set_corr_module(int cn, int handle, int corr_type, const char *mname, int mod_t,
                            double scaling);
// Sets a correction from the caller's memory, which must outlive the
// setting (a module linked before stays linked).  0, or -1 after a message.
int unified_set_corr_ptr(int cn, int handle, int corr_type, void *corr_data, int order);
// Sets the per-frame hook of the polynomial and Chebyshev corrections (null
// removes it).  0, or -1 after "! Invalid handle".
int unified_set_corr_pre_post(int cn, int handle, unif_pre_post_fn hook);

// Applies the correction of `rec` to a block of dx x dy x dt elements of
// `data_type` (x fastest) whose first element is (x, y, t).  0 when done or
// when the handle has no correction; -1 after a message to session `cn`
// when the correction cannot be applied (unsupported type or correction,
// missing data, a module that no longer covers the image): the block is
// then unchanged or incomplete and must not be sent as corrected.
int do_corrections(int cn, _unif_open_tbl *rec, int data_type, void *data, int x, int y, int t,
                   int dx, int dy, int dt);

// Links the dead-time correction module `mname` (8 rows of floats) in
// place of the one linked before: 0, or -1 after an error line (none is
// linked then).
int unif_set_dtc_module(int cn, const char *mname);
