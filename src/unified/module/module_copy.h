#pragma once
// The `copy` command of the module set: copies a box of frames, rows and
// columns of one headed module into another (made when it does not exist),
// optionally transposed, scaled or added to what the destination holds.

// Qualifier bits of `copy`, in signature order.
enum ModuleCopyQual : int {
    MCOPY_TRANSPOSE = 0,
    MCOPY_SRC_X = 1,
    MCOPY_DST_X = 2,
    MCOPY_NUM_X = 3,
    MCOPY_SRC_Y = 4,
    MCOPY_DST_Y = 5,
    MCOPY_NUM_Y = 6,
    MCOPY_SRC_T = 7,
    MCOPY_DST_T = 8,
    MCOPY_NUM_T = 9,
    MCOPY_MAX_X = 10,
    MCOPY_MAX_Y = 11,
    MCOPY_MAX_T = 12,
    MCOPY_QUIET = 13,
    MCOPY_VERBOSE = 14,
    MCOPY_SCALE = 15, // a double
    MCOPY_ADD = 16,
};

// The handler: qualifier values come from Qualifier[] (lang/parse_tree.h).
// 0, or -1 after one error line; no module is written before every check
// has passed.  A copy within one module works from a snapshot of the source
// box, so overlapping boxes copy as if the source were read first.
int module_copy(int quals, int cn, const char *src_name, const char *dst_name);
