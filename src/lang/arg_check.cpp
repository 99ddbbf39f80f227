// Range checks of a command's numeric arguments.

#include "lang/arg_check.h"

#include "session_api/session_api.h"

#include <cmath>

// Both ends are allowed: for 1..8, 8 passes and 9 is refused.
bool arg_in_range(int cn, const char *what, long long value, long long lo, long long hi) {
    if (value >= lo && value <= hi) return true;
    sv_printf(cn, "! ERROR: %s should be in range %lld..%lld, not %lld\n", what, lo, hi, value);
    return false;
}

bool arg_is_finite(int cn, const char *what, double value) {
    // A NaN needs this test because it compares false with every bound.
    if (std::isfinite(value)) return true;
    sv_printf(cn, "! ERROR: %s should be a finite number, not %g\n", what, value);
    return false;
}
