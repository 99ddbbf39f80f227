#pragma once
// Handlers of the root rows that set a unified handle's correction and the
// dead-time correction module (unified/read/corrections.h).

// The argument signature of the `unif-set-correction` row of ko.server's
// root table; the handler's qualifier bits are derived from it.
inline constexpr char unif_set_correction_args[] =
    "%d + %s %d mult1d div1d poly1d chebyshev1d %g = %d";
// unif-set-correction handle [module [frame]] [mult1d|div1d|poly1d|chebyshev1d m]
int cli_unif_set_corr_module(int quals, int cn, int handle, const char *mname, int mod_t);
// unif-set-dtc-mod module
int unified_set_dtc_module(int quals, int cn, const char *mname);
