// `unif-set-correction` and `unif-set-dtc-mod`: the qualifiers decoded into
// a correction of the unified library.

#include "koserver/read/corrections_cmds.h"

#include "lang/parse_tree.h"
#include "session_api/session_api.h"
#include "unified/handles/unified.h"
#include "unified/read/corrections.h"

namespace {

using ko::lang::pt_qual_bit;
constexpr int Q_MULT1D = pt_qual_bit(unif_set_correction_args, "mult1d");
constexpr int Q_DIV1D = pt_qual_bit(unif_set_correction_args, "div1d");
constexpr int Q_POLY1D = pt_qual_bit(unif_set_correction_args, "poly1d");
constexpr int Q_CHEBYSHEV1D = pt_qual_bit(unif_set_correction_args, "chebyshev1d");
// The position of the qualifier, not its mask, because the scaling value is fetched from the
// `Qualifier` array by index.
constexpr int kChebyshevQualifier =
    ko::lang::pt_qual_index(unif_set_correction_args, "chebyshev1d");

} // namespace

// Turns at most one kind qualifier into a correction type and hands it on with the module name,
// `mod_t` and a scaling that stays 1.0 except for chebyshev1d.
int cli_unif_set_corr_module(int quals, int cn, int handle, const char *mname, int mod_t) {
    int type = 0;
    double scaling = 1.0;
    // Each case is a single bit, so two kinds together, such as mult1d with div1d, match none of
    // them and reach the default error.
    switch (quals & (Q_MULT1D | Q_DIV1D | Q_POLY1D | Q_CHEBYSHEV1D)) {
    // Returns before the name check below, so removal needs no module; a given `mname` or `mod_t`
    // is ignored.
    case 0: // no kind: the handle's correction removed
        return unified_set_corr_module(cn, handle, UNIF_CORR_NONE, nullptr, 0, 1.0);
    case Q_MULT1D:
        type = UNIF_CORR_MULT;
        break;
    case Q_DIV1D:
        type = UNIF_CORR_DIV;
        break;
    case Q_POLY1D:
        type = UNIF_CORR_POLY;
        break;
    case Q_CHEBYSHEV1D:
        type = UNIF_CORR_CHEBYSHEV;
        scaling = Qualifier[kChebyshevQualifier].DoubleArg;
        break;
    default:
        sv_printf(cn, "! ERROR: Invalid qualifiers to the unif-set-correction command\n");
        return -1;
    }
    if (!mname) {
        sv_printf(cn, "! ERROR: Must specify module if enabling correction\n");
        return -1;
    }
    return unified_set_corr_module(cn, handle, type, mname, mod_t, scaling);
}

int unified_set_dtc_module(int, int cn, const char *mname) {
    return unif_set_dtc_module(cn, mname);
}
