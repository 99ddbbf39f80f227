#pragma once
// The `copy` command of the module set: copies a box of frames, rows and
// columns of one headed module into another (made when it does not exist),
// optionally transposed, scaled or added to what the destination holds.

// The argument signature of the `copy` row of the module set (with its
// trailing blank); the handler's qualifier numbers are derived from it.
inline constexpr char module_copy_args[] =
    "%s %s transpose src-x %d dst-x %d num-x %d src-y %d dst-y %d num-y %d src-t %d dst-t %d "
    "num-t %d max-x %d max-y %d max-t %d quiet verbose scale %g add = %d ";

// The handler: qualifier values come from Qualifier[] (lang/parse_tree.h).
// 0, or -1 after one error line; no module is written before every check
// has passed.  A copy within one module works from a snapshot of the source
// box, so overlapping boxes copy as if the source were read first.
int module_copy(int quals, int cn, const char *src_name, const char *dst_name);
