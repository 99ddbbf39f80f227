#pragma once
// Element-by-element arithmetic of two regions (A + B, A - B, A x B, A / B)
// into a float module, B repeated by line or by frame when it has one.

#include "maths/umaths.h"

#include <span>

enum BinOp { BinAdd = 0, BinSub = 1, BinMult = 2, BinDiv = 3 };

struct BinOpOptions {
    int operations = 0; // bit k set for BinOp k given
    bool has_threshold = false, has_scale = false;
    double threshold = 1.0, scale = 0.0;
    UMathsOutputSpec out;
    std::int64_t max_bytes = kUMathsMaxBytes;
};

// `args` holds the positional arguments given after the two handles
// (0, 1, 2, 6, 9 or 12 of them).  0, or -1 after error lines.
int umaths_binary_op(int cn, int upath_a, int upath_b, std::span<const int> args,
                     const BinOpOptions &o);

// One line of the operation: dst[i] = f(a[i], b[i]) for i < n, with the
// element types of A and B as kernel codes (0 long, 1 float, 2 double).
using BinLineKernel = void (*)(const void *a, const void *b, float *dst, int n, float scaling,
                               float threshold);
// The kernel for the operation, the pair of element types and the options
// (scaling != 0, threshold > 0 for division), chosen once per line.
BinLineKernel bin_line_kernel(BinOp op, int code_a, int code_b, float scaling, float threshold);
