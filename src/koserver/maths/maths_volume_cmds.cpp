// Handlers of the volume commands that write modules: integrate,
// weighted-sum, stability and binary-op.

#include "koserver/maths/maths_cmds.h"

#include "maths/binop.h"
#include "maths/projections.h"

#include <array>

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// Passes the wanted projections as one bit set, so a single command can ask for several at once.
// The other qualifiers become flags, the min-last value and the output target.
int umaths_integrate(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2,
                     int t2) {
    constexpr int kMinLast = pt_qual_index(kIntegrateArgs, "min-last");
    IntegrateOptions o;
    // 63 is the low six bits. Typing x and xy sets bits 0 and 3, so directions is 9.
    o.directions = quals & 63; // x y t xy xt yt: qualifiers 0 to 5, in IntDir order
    // Stops the build when a keyword is added or removed ahead of yt. It checks that one position,
    // so the order of the five before it must be kept in step with IntDir by hand.
    static_assert(pt_qual_index(kIntegrateArgs, "yt") == To_YT);
    o.no_clear = quals & pt_qual_bit(kIntegrateArgs, "no-clear");
    o.average = quals & pt_qual_bit(kIntegrateArgs, "average");
    o.has_min_last = quals & (1 << kMinLast);
    if (o.has_min_last) o.min_last = Qualifier[kMinLast].DoubleArg;
    o.out = umaths_output_spec<kIntegrateArgs>(quals);
    return umaths_integrate_region(cn, UMathsRegion{handle, x1, y1, t1, x2, y2, t2}, o);
}

int umaths_weighted_integrate(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2,
                              int t2) {
    WeightedSumOptions o;
    o.x = quals & pt_qual_bit(kWeightedSumArgs, "x");
    o.y = quals & pt_qual_bit(kWeightedSumArgs, "y");
    o.t = quals & pt_qual_bit(kWeightedSumArgs, "t");
    o.out = umaths_output_spec<kWeightedSumArgs>(quals);
    return umaths_weighted_sum_region(cn, UMathsRegion{handle, x1, y1, t1, x2, y2, t2}, o);
}

// The axis and signed keywords are bare flags; skip carries a number, so its slot is read behind
// its bit and StabilityOptions supplies the value otherwise.
int umaths_stability(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2,
                     int t2) {
    constexpr int kSkip = pt_qual_index(kStabilityArgs, "skip");
    StabilityOptions o;
    o.x = quals & pt_qual_bit(kStabilityArgs, "x");
    o.y = quals & pt_qual_bit(kStabilityArgs, "y");
    o.t = quals & pt_qual_bit(kStabilityArgs, "t");
    o.is_signed = quals & pt_qual_bit(kStabilityArgs, "signed");
    o.has_skip = quals & (1 << kSkip);
    if (o.has_skip) o.skip = Qualifier[kSkip].IntArg;
    o.out = umaths_output_spec<kStabilityArgs>(quals);
    return umaths_stability_region(cn, UMathsRegion{handle, x1, y1, t1, x2, y2, t2}, o);
}

// The twelve numbers have neutral names because their meaning depends on how many were typed, as
// the help text of the row shows. The library learns that count from the length of the span.
int umaths_bin_op(int quals, int cn, int upath_a, int upath_b, int a1, int a2, int a3, int a4,
                  int a5, int a6, int a7, int a8, int a9, int a10, int a11, int a12) {
    constexpr int kThreshold = pt_qual_index(kBinaryOpArgs, "threshold");
    constexpr int kScale = pt_qual_index(kBinaryOpArgs, "scale");
    static_assert(pt_qual_index(kBinaryOpArgs, "div") == BinDiv);
    BinOpOptions o;
    // 15 is the low four bits: add and div together give 1 + 8, which is 9. The assertion above
    // ties the last of the four to BinDiv.
    o.operations = quals & 15; // add sub mult div: qualifiers 0 to 3, in BinOp order
    o.has_threshold = quals & (1 << kThreshold);
    if (o.has_threshold) o.threshold = Qualifier[kThreshold].DoubleArg;
    o.has_scale = quals & (1 << kScale);
    if (o.has_scale) o.scale = Qualifier[kScale].DoubleArg;
    o.out = umaths_output_spec<kBinaryOpArgs>(quals);
    // Puts the numbers side by side so that a span can cover them. The array ends with this call,
    // so the span must not be kept beyond it.
    const std::array<int, 12> all{a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12};
    // The two handles are taken off the count: 8 arguments leave 6, and the span covers a1 to a6.
    // A negative result is raised to 0 below, as it would otherwise turn into a huge unsigned
    // length.
    const int given = TotalArgumentCount - 2;
    return umaths_binary_op(cn, upath_a, upath_b,
                            std::span<const int>(all.data(), given < 0 ? 0 : given), o);
}
