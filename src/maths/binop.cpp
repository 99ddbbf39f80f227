// binary-op: A + B, A - B, A x B and A / B element by element.

#include "maths/binop.h"

#include "maths/kernels.h"
#include "session_api/session_api.h"
#include "unified/handles/unified.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <iterator>
#include <type_traits>

namespace {

// Working precision of add and sub: the usual promotion of the two element
// types, except that two 32-bit integers are combined in double: their sum
// or difference (33 bits at most) is exact there, as in 64-bit integers, and
// its rounding to float is the same, but the conversions vectorise.
template <class A, class B>
using AddWork = std::conditional_t<
    std::is_same_v<A, std::int32_t> && std::is_same_v<B, std::int32_t>, double,
    std::conditional_t<std::is_same_v<A, double> || std::is_same_v<B, double>, double, float>>;
// Whether the scaling multiplies the working value (double data) or the
// float result (the exact integer sum is rounded to float first).
template <class A, class B>
inline constexpr bool kScaleInDouble = std::is_same_v<A, double> || std::is_same_v<B, double>;

// q where keep holds, else +0.0, without a branch: the quotient is formed
// for every element (a divisor at or below the threshold gives at worst an
// infinity or not-a-number that is dropped here), so the loop vectorises.
inline float kept_or_zero(float q, bool keep) {
    const std::uint32_t mask = keep ? 0xFFFFFFFFu : 0u;
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(q) & mask);
}

// One line of one operation for one pair of element types.  Scale: the
// result (A for division) is multiplied by the scaling; Test: division only
// where B (in single precision) is above the threshold, 0 elsewhere.  The
// loop itself carries no test of type or option, and no branch: each
// compiles to vector instructions.
template <BinOp Op, class A, class B, bool Scale, bool Test>
inline __attribute__((always_inline)) void line(const void *pa, const void *pb,
                                                float *__restrict dst, int n, float s, float thr) {
    const A *__restrict a = static_cast<const A *>(pa);
    const B *__restrict b = static_cast<const B *>(pb);
    for (int i = 0; i < n; ++i) {
        if constexpr (Op == BinAdd || Op == BinSub) {
            using W = AddWork<A, B>;
            const W r = Op == BinAdd ? static_cast<W>(a[i]) + static_cast<W>(b[i])
                                     : static_cast<W>(a[i]) - static_cast<W>(b[i]);
            if constexpr (!Scale)
                dst[i] = static_cast<float>(r);
            else if constexpr (kScaleInDouble<A, B>)
                dst[i] = static_cast<float>(r * static_cast<double>(s));
            else
                dst[i] = static_cast<float>(r) * s;
        } else if constexpr (Op == BinMult) {
            float r = static_cast<float>(a[i]) * static_cast<float>(b[i]);
            if constexpr (Scale) r *= s;
            dst[i] = r;
        } else {
            float fa = static_cast<float>(a[i]);
            if constexpr (Scale) fa *= s;
            const float fb = static_cast<float>(b[i]);
            if constexpr (Test)
                dst[i] = kept_or_zero(fa / fb, fb > thr);
            else
                dst[i] = fa / fb;
        }
    }
}

// The lines of each instruction set: the loop above compiled with its
// options (the widest set the processor runs is used).
struct IsaPlain {
    template <BinOp Op, class A, class B, bool Scale, bool Test>
    static void run(const void *a, const void *b, float *dst, int n, float s, float thr) {
        line<Op, A, B, Scale, Test>(a, b, dst, n, s, thr);
    }
};
#if defined(__x86_64__)
struct IsaAvx2 {
    template <BinOp Op, class A, class B, bool Scale, bool Test>
    __attribute__((target("avx2"))) static void run(const void *a, const void *b, float *dst, int n,
                                                    float s, float thr) {
        line<Op, A, B, Scale, Test>(a, b, dst, n, s, thr);
    }
};
struct IsaAvx512 {
    template <BinOp Op, class A, class B, bool Scale, bool Test>
    __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq"))) static void
    run(const void *a, const void *b, float *dst, int n, float s, float thr) {
        line<Op, A, B, Scale, Test>(a, b, dst, n, s, thr);
    }
};
#endif

// The four variants of scale and test (scale + 2 x test) of one pair of
// element types.
using Variants = std::array<BinLineKernel, 4>;
template <class Isa, BinOp Op, class A, class B> constexpr Variants variants() {
    return {&Isa::template run<Op, A, B, false, false>, &Isa::template run<Op, A, B, true, false>,
            &Isa::template run<Op, A, B, false, true>, &Isa::template run<Op, A, B, true, true>};
}
// Indexed by code of A + 3 x code of B (0 long, 1 float, 2 double).
using Pairs = std::array<Variants, 9>;
template <class Isa, BinOp Op> constexpr Pairs pairs() {
    using I = std::int32_t;
    using F = float;
    using D = double;
    return {variants<Isa, Op, I, I>(), variants<Isa, Op, F, I>(), variants<Isa, Op, D, I>(),
            variants<Isa, Op, I, F>(), variants<Isa, Op, F, F>(), variants<Isa, Op, D, F>(),
            variants<Isa, Op, I, D>(), variants<Isa, Op, F, D>(), variants<Isa, Op, D, D>()};
}
// Indexed by operation.
using Table = std::array<Pairs, 4>;
template <class Isa> constexpr Table table() {
    return {pairs<Isa, BinAdd>(), pairs<Isa, BinSub>(), pairs<Isa, BinMult>(),
            pairs<Isa, BinDiv>()};
}
// Indexed by ko::maths::isa_index().
const Table kTables[] = {table<IsaPlain>(),
#if defined(__x86_64__)
                         table<IsaAvx2>(), table<IsaAvx512>()
#endif
};

int kernel_code(int utype) {
    return utype == 3 ? 0 : utype == 4 ? 1 : 2;
}

// A region by its inclusive corners, in 64 bits: arguments at the ends of
// the int range never overflow.
struct Box {
    std::int64_t x1 = 0, y1 = 0, t1 = 0, x2 = 0, y2 = 0, t2 = 0;
    void order() {
        if (x1 > x2) std::swap(x1, x2);
        if (y1 > y2) std::swap(y1, y2);
        if (t1 > t2) std::swap(t1, t2);
    }
    std::int64_t dx() const { return x2 - x1 + 1; }
    std::int64_t dy() const { return y2 - y1 + 1; }
    std::int64_t dt() const { return t2 - t1 + 1; }
};

void usage(int cn) {
    sv_printf(cn, "! Acceptable numbers of optional Arguments are:\n");
    sv_printf(cn, "! NONE          => Whole image A, repeat B if necessary\n");
    sv_printf(cn, "! nt(ny)        => nt planes of A, or ny if A 2D\n");
    sv_printf(cn, "! t1 t2         => planes t1 to t2 or lines t1 to t2\n");
    sv_printf(cn, "! x1 y1 t1 x2 y2 t1 => Same Volume in A and B\n");
    sv_printf(cn, "! x1 y1 t1 x2 y2 t1 x' y' t' =>\n");
    sv_printf(cn, "!       Specific volume in A and different start point in B (may be same "
                  "image)\n");
    sv_printf(cn, "! x1 y1 t1 x2 y2 t1 x1' y1' t1' x2' y2' t2' =>\n");
    sv_printf(cn, "!       Fully specified volumes in A and B\n");
    sv_printf(cn, "! \n");
}

// The sizes of the two handles (nt at least 1).
struct Extents {
    int nxa, nya, nta, nxb, nyb, ntb;
};

// The regions of A and B from the optional arguments (their count selects
// the form, see usage); false for a count without a form.
bool regions_from_args(std::span<const int> args, const Extents &e, Box &a, Box &b) {
    const bool a2d = e.nta < 2;
    a = Box{0, 0, 0, e.nxa - 1, e.nya - 1, e.nta - 1};
    b = Box{0, 0, 0, e.nxb - 1, e.nyb - 1, e.ntb - 1};
    const auto arg = [&](std::size_t k) { return std::int64_t{args[k]}; };
    // The count with the two handles, as the command line gives it.
    switch (args.size() + 2) {
    case 2:
        return true;
    case 3: {
        // The first n planes of A (lines of a 2D A), as many of B as it has.
        const std::int64_t n = arg(0);
        if (a2d) {
            a.y2 = n - 1;
            a.t2 = 0;
            b.y2 = std::min<std::int64_t>(n, e.nyb) - 1;
            b.t2 = 0;
        } else {
            a.t2 = n - 1;
            b.t2 = std::min<std::int64_t>(n, e.ntb) - 1;
        }
        return true;
    }
    case 4: {
        // Planes (lines of a 2D A) lo .. hi of both, B's only one repeated.
        const std::int64_t lo = std::min(arg(0), arg(1)), hi = std::max(arg(0), arg(1));
        if (a2d) {
            a.y1 = lo;
            a.y2 = hi;
            a.t2 = 0;
            b.y1 = e.nyb == 1 ? 0 : lo;
            b.y2 = e.nyb == 1 ? 0 : hi;
            b.t2 = 0;
        } else {
            a.t1 = lo;
            a.t2 = hi;
            b.t1 = e.ntb == 1 ? 0 : lo;
            b.t2 = e.ntb == 1 ? 0 : hi;
        }
        return true;
    }
    case 8:
    case 11:
    case 14:
        a = Box{arg(0), arg(1), arg(2), arg(3), arg(4), arg(5)};
        a.order();
        if (args.size() == 12) {
            b = Box{arg(6), arg(7), arg(8), arg(9), arg(10), arg(11)};
            b.order();
            return true;
        }
        b = a;
        if (args.size() == 9) {
            // The same extent from another start point of B.
            b.x1 = arg(6);
            b.x2 = b.x1 + a.dx() - 1;
            b.y1 = arg(7);
            b.y2 = b.y1 + a.dy() - 1;
            b.t1 = arg(8);
            b.t2 = b.t1 + a.dt() - 1;
        }
        if (e.nyb == 1) b.y1 = b.y2 = 0;
        if (e.ntb == 1) b.t1 = b.t2 = 0;
        return true;
    default:
        return false;
    }
}

// Prints the regions; B must match A but for a single line or frame,
// which is repeated.  False after an error line.
bool check_regions(int cn, const Box &a, const Box &b) {
    const auto ll = [](std::int64_t v) { return static_cast<long long>(v); };
    sv_printf(cn, "# Processing Image A (%lld, %lld, %lld) to (%lld, %lld, %lld)\n", ll(a.x1),
              ll(a.y1), ll(a.t1), ll(a.x2), ll(a.y2), ll(a.t2));
    sv_printf(cn, "# With       Image B (%lld, %lld, %lld) to (%lld, %lld, %lld)\n", ll(b.x1),
              ll(b.y1), ll(b.t1), ll(b.x2), ll(b.y2), ll(b.t2));
    if (a.dx() != b.dx()) {
        sv_printf(cn, "! ERROR: Image widths are different (%lld and %lld)\n", ll(a.dx()),
                  ll(b.dx()));
        return false;
    }
    if (b.dy() != a.dy()) {
        if (b.dy() != 1) {
            sv_printf(cn, "! ERROR: Image number of lines are different (%lld and %lld)\n",
                      ll(a.dy()), ll(b.dy()));
            return false;
        }
        sv_printf(cn, "# Repeating line of image B\n");
    }
    if (b.dt() != a.dt()) {
        if (b.dt() != 1) {
            sv_printf(cn, "! ERROR: Image number of frame are different (%lld and %lld)\n",
                      ll(a.dt()), ll(b.dt()));
            return false;
        }
        sv_printf(cn, "# Repeating frames of image B\n");
    }
    return true;
}

// Reads both regions line by line and writes op(A, B) into the output.
int combine(int cn, int upath_a, int upath_b, const Box &a, const Box &b, BinOp op, float scaling,
            float threshold, const BinOpOptions &o) {
    UMaths ra, rb;
    if (umaths_start(cn, a.x1, a.y1, a.t1, a.dx(), a.dy(), a.dt(), upath_a, &ra, 0, o.max_bytes) <
        0)
        return -1;
    if (umaths_start(cn, b.x1, b.y1, b.t1, b.dx(), b.dy(), b.dt(), upath_b, &rb, 0, o.max_bytes) <
        0)
        return -1;
    UMathsOutput out;
    if (umaths_start_output_spec(cn, o.out, ra.dx, ra.dy, ra.dt, &out, RW_Write, 1, nullptr) < 0 ||
        umaths_read_apart(cn, &ra, out) < 0 || umaths_read_apart(cn, &rb, out) < 0)
        return -1;
    const BinLineKernel kernel =
        bin_line_kernel(op, kernel_code(ra.utype), kernel_code(rb.utype), scaling, threshold);
    for (int t = 0; t < ra.dt; ++t)
        for (int y = 0; y < ra.dy; ++y) {
            const void *la = umaths_get_line(cn, y, t, &ra);
            if (!la) return -1;
            // A single line or frame of B goes with every line or frame of A.
            const void *lb = umaths_get_line(cn, rb.dy == 1 ? 0 : y, rb.dt == 1 ? 0 : t, &rb);
            if (!lb) return -1;
            float *dst = out.row<float>(cn, y, t);
            if (!dst) return -1;
            kernel(la, lb, dst, ra.dx, scaling, threshold);
        }
    if (!ra.finish(cn) || !rb.finish(cn)) return -1;
    return umaths_stop_output(cn, &out);
}

} // namespace

BinLineKernel bin_line_kernel(BinOp op, int code_a, int code_b, float scaling, float threshold) {
    const int variant = (scaling != 0.0f ? 1 : 0) + (op == BinDiv && threshold > 0.0f ? 2 : 0);
    const int isa = std::min<int>(ko::maths::isa_index(), std::size(kTables) - 1);
    return kTables[isa][op][static_cast<std::size_t>(code_a + 3 * code_b)][variant];
}

int umaths_binary_op(int cn, int upath_a, int upath_b, std::span<const int> args,
                     const BinOpOptions &o) {
    const unsigned ops = static_cast<unsigned>(o.operations) & 15u;
    if (std::popcount(ops) != 1) {
        sv_printf(cn, "! ERROR: Must specify one of add, sub, mult, div\n");
        return -1;
    }
    const BinOp op = static_cast<BinOp>(std::countr_zero(ops));
    const float threshold = o.has_threshold ? static_cast<float>(o.threshold) : 1.0f;
    // 0: no scaling.
    const float scaling = o.has_scale ? static_cast<float>(o.scale) : 0.0f;
    const int nxa = unified_get_nx(upath_a), nxb = unified_get_nx(upath_b);
    if (nxa < 1 || nxb < 1) {
        sv_printf(cn, "! Something wrong with unified handles\n");
        return -1;
    }
    const int nya = unified_get_ny(upath_a), nyb = unified_get_ny(upath_b);
    const int nta = std::max(unified_get_nt(upath_a), 1);
    const int ntb = std::max(unified_get_nt(upath_b), 1);
    const Extents e{nxa, nya, nta, nxb, nyb, ntb};
    Box a, b;
    if (!regions_from_args(args, e, a, b)) {
        usage(cn);
        return -1;
    }
    if (!check_regions(cn, a, b)) return -1;
    return combine(cn, upath_a, upath_b, a, b, op, scaling, threshold, o);
}
