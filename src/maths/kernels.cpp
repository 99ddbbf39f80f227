// The inner loops of the volume commands in each instruction set.  A loop
// is written once, as an inline body, and compiled into a function per set
// (as the dead-time counter copies do); the processor's widest set is
// chosen at the first call.  The file is compiled without contraction of a
// product and a sum into one rounding, so a wider set never changes a bit.

#include "maths/kernels.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ko::maths {
namespace {

// Forced inlining puts a body inside each caller, where it is compiled with that caller's
// instruction set. Left as a function of its own, it would be compiled once, for the build's base
// set.
#define KO_INLINE inline __attribute__((always_inline))

// A 64-bit total cannot overflow for up to 2^32 values of any size, since each is at most 2^31 in
// magnitude. Integer addition has no rounding, so the compiler may split the loop over lanes
// freely.
KO_INLINE std::int64_t sum_exact_body(const std::int32_t *v, std::int64_t n) {
    std::int64_t s = 0;
    for (std::int64_t i = 0; i < n; ++i) s += v[i];
    return s;
}

// Adds as unsigned, where wrapping is defined: 2147483647 + 1 gives 2147483648, which a caller may
// read back as a signed value.
KO_INLINE std::uint32_t sum_mod32_body(const std::int32_t *v, std::int64_t n) {
    std::uint32_t s = 0;
    for (std::int64_t i = 0; i < n; ++i) s += static_cast<std::uint32_t>(v[i]);
    return s;
}

// Columns summed together: their running sums stay in the first-level
// cache while the rows pass.
constexpr std::int64_t kColumns = 2048;

// Chooses the type a column is summed in: floats as they are, 32-bit integers as unsigned so that
// an overflow wraps modulo 2^32.
template <class T> struct ColumnSum;
template <> struct ColumnSum<float> {
    using type = float;
    static KO_INLINE float of(float v) { return v; }
};
template <> struct ColumnSum<std::int32_t> {
    using type = std::uint32_t;
    static KO_INLINE std::uint32_t of(std::int32_t v) { return static_cast<std::uint32_t>(v); }
};

// The pitch is in bytes, not elements, so rows may be padded: with a pitch of 4096, row 3 starts
// 12288 bytes after the first.
template <class T> KO_INLINE const T *row_of(const T *first, std::int64_t pitch, std::int64_t k) {
    return reinterpret_cast<const T *>(reinterpret_cast<const std::byte *>(first) + k * pitch);
}

// Four rows at a time into each column's sum, in the rows' order.
template <class T>
KO_INLINE void column_sums_body(const T *first, std::int64_t pitch, int rows, std::int64_t n,
                                typename ColumnSum<T>::type *out) {
    using C = ColumnSum<T>;
    // Adds onto what out already holds, so the caller sets the starting values. Columns are taken
    // in strips: n = 5000 runs as 2048, 2048 and 904, each over all the rows.
    for (std::int64_t c0 = 0; c0 < n; c0 += kColumns) {
        const std::int64_t m = std::min(kColumns, n - c0);
        // __restrict promises that out does not overlap the rows; a caller that broke this could
        // get wrong sums from the vector code.
        auto *__restrict o = out + c0;
        int k = 0;
        // Taking four rows per pass loads and stores each sum once instead of four times. The
        // brackets in the sum keep the float additions in row order, so the rounding is that of
        // one row at a time. Ten rows go as 4, 4, 1 and 1.
        for (; k + 4 <= rows; k += 4) {
            const T *__restrict a = row_of(first, pitch, k) + c0;
            const T *__restrict b = row_of(first, pitch, k + 1) + c0;
            const T *__restrict c = row_of(first, pitch, k + 2) + c0;
            const T *__restrict d = row_of(first, pitch, k + 3) + c0;
            for (std::int64_t i = 0; i < m; ++i)
                o[i] = (((o[i] + C::of(a[i])) + C::of(b[i])) + C::of(c[i])) + C::of(d[i]);
        }
        for (; k < rows; ++k) {
            const T *__restrict a = row_of(first, pitch, k) + c0;
            for (std::int64_t i = 0; i < m; ++i) o[i] += C::of(a[i]);
        }
    }
}

// Outputs computed side by side, each still summed tap by tap in order.
constexpr std::int64_t kTapBlock = 512;

// Output k is the sum of x[k + j] * w[j] over the nw taps, so x must hold n + nw - 1 values: 100
// outputs of 5 taps read 104.
KO_INLINE void taps_body(const float *x, std::int64_t n, const float *w, int nw, float *out) {
    float acc[kTapBlock];
    for (std::int64_t k0 = 0; k0 < n; k0 += kTapBlock) {
        const std::int64_t m = std::min(kTapBlock, n - k0);
        for (std::int64_t k = 0; k < m; ++k) acc[k] = 0.0f;
        // The taps are the outer loop so that neighbouring outputs fill the lanes, while each
        // output still adds its products from tap 0 upwards. Swapping to one vector sum per output
        // would change the order and with it the rounding.
        for (int j = 0; j < nw; ++j) {
            const float wj = w[j];
            const float *__restrict xs = x + k0 + j;
            for (std::int64_t k = 0; k < m; ++k) acc[k] += xs[k] * wj;
        }
        for (std::int64_t k = 0; k < m; ++k) out[k0 + k] = acc[k];
    }
}

// Column i of the output is the sum of row j's value times w[j]. Unlike the plain column sums it
// clears the output first, so earlier contents do not count.
KO_INLINE void weighted_rows_body(const float *first, std::int64_t pitch, int nw, const float *w,
                                  std::int64_t n, float *out) {
    for (std::int64_t c0 = 0; c0 < n; c0 += kColumns) {
        const std::int64_t m = std::min(kColumns, n - c0);
        float *__restrict o = out + c0;
        for (std::int64_t i = 0; i < m; ++i) o[i] = 0.0f;
        for (int j = 0; j < nw; ++j) {
            const float wj = w[j];
            const float *__restrict r = row_of(first, pitch, j) + c0;
            for (std::int64_t i = 0; i < m; ++i) o[i] += r[i] * wj;
        }
    }
}

// A sum of 6 with scale 0.5 and weight 4 gives 6 / 2 = 3. Where the scaled weight is zero,
// negative or not a number the comparison fails and the result is 1.
KO_INLINE void weighted_means_body(const float *sums, float scale, const float *x_wsum,
                                   std::int64_t n, float *out) {
    for (std::int64_t i = 0; i < n; ++i) {
        const float wsum = scale * x_wsum[i];
        out[i] = wsum > 0 ? sums[i] / wsum : 1.0f;
    }
}

// The points of a block side by side, one to a lane: every operation is
// lane by lane, so each point is summed as it would be alone.
using Lanes = float __attribute__((vector_size(4 * kRecurrenceBlock)));

// `to` += the lanes at p times x.
KO_INLINE void add_times(Lanes &to, const float *p, float x) {
    // Copied in with memcpy because p need not have the alignment a Lanes object requires.
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    to += v * x;
}

// Replaces y in place, block by block. Row t of own holds what input t adds to each point of its
// block, and row s - 1 of before what the output s places ahead of the block adds. For y[k] = x[k]
// + 0.5 * y[k - 1], before holds 0.5, 0.25 and so on: y[-1] = 8 with zero input gives 4, then 2.
// The h values ahead of y must be readable and already final.
KO_INLINE void recurrence_body(float *y, std::int64_t n, int h, const float *own,
                               const float *before) {
    constexpr int B = kRecurrenceBlock;
    // Of the h earlier outputs, this many lie in the block just before; the rest are further back.
    const int near = std::min(h, B);
    for (std::int64_t k0 = 0; k0 < n; k0 += B) {
        const int m = static_cast<int>(std::min<std::int64_t>(B, n - k0));
        float *yk = y + k0;
        // A short last block is padded with zeros, so the full-width loads stay inside g and the
        // extra inputs add nothing to the points that are kept.
        float g[B] = {};
        std::memcpy(g, yk, sizeof(float) * static_cast<std::size_t>(m));
        Lanes gv;
        std::memcpy(&gv, g, sizeof gv);
        Lanes a = {}, odd = {}, even = {};
        // A part reaches only its own point and those after it: the
        // responses before it are 0, and 0 times a finite part adds nothing
        // to the +0 a point's sum holds until then.  An infinite or
        // not-a-number part is kept out of the points before it.
        const auto finite = (gv - gv) == 0.0f;
        // A finite value minus itself is 0; an infinite one or a not-a-number gives a
        // not-a-number, which compares unequal to 0. So one such lane clears the flag.
        bool all_finite = true;
        for (int i = 0; i < B; ++i) all_finite = all_finite && finite[i];
        if (all_finite) {
            for (int t = 0; t < B; ++t) add_times(a, own + t * B, g[t]);
        } else {
            // Starts each input at its own point, i = t, because 0 times infinity is a
            // not-a-number and would spoil the points before it in the full-width form.
            float part[B] = {};
            for (int t = 0; t < B; ++t)
                for (int i = t; i < B; ++i) part[i] += own[t * B + i] * g[t];
            std::memcpy(&a, part, sizeof a);
        }
        // The points of the blocks before the last: ready long since.
        for (int s = h; s > B; --s)
            add_times(a, before + static_cast<std::int64_t>(s - 1) * B, yk[-s]);
        // The last block's points, just computed: two shorter chains.
        for (int s = near % 2 ? near : near - 1; s > 0; s -= 2)
            add_times(odd, before + static_cast<std::int64_t>(s - 1) * B, yk[-s]);
        // The other half of the split: for near = 5 the odd chain adds s = 5, 3, 1 and this one 4,
        // 2. Neither needs the other's result, so the additions can overlap in time.
        for (int s = near % 2 ? near - 1 : near; s > 0; s -= 2)
            add_times(even, before + static_cast<std::int64_t>(s - 1) * B, yk[-s]);
        // The brackets are part of the result: every instruction set adds the three partial sums
        // in this same order, and regrouping them would change the rounding.
        const Lanes out = a + (odd + even);
        // Stores only the m points that exist, so nothing past y + n is written.
        std::memcpy(yk, &out, sizeof(float) * static_cast<std::size_t>(m));
    }
}

// Blocks of this many values are tested together; only a block with a hit
// is looked at value by value.
constexpr int kBlock = 32;

// The value compared: an integer after the mask, as its exact double; a
// float as itself, against limits made floats (see next_outside below); a
// double as itself.
template <class T, class W> KO_INLINE W value_of(T v, std::int32_t mask) {
    // The mask applies to integers alone: -1 under the mask 0xFFFF compares as 65535. Every 32-bit
    // integer is exact as a double.
    if constexpr (std::is_same_v<T, std::int32_t>)
        return static_cast<W>(v & mask);
    else
        return static_cast<W>(v);
}

// The first value outside the limits from i on, value by value.
template <class T, class W>
KO_INLINE std::int64_t first_outside(const T *v, std::int64_t i, std::int64_t n, std::int32_t mask,
                                     W lo, W hi) {
    // The limits themselves count as inside, and so does a not-a-number, since both comparisons
    // are false for it. Returns n when nothing is found.
    for (; i < n; ++i) {
        const W w = value_of<T, W>(v[i], mask);
        if (w < lo || w > hi) return i;
    }
    return n;
}

// Whether any of the kBlock values from p is outside the limits: the same
// test as first_outside's, in vector compares (ordered: a not-a-number is
// neither below nor above), one function per instruction set and type.
struct BlockPlain {
    // The portable form, which takes the place of BlockSse on processors other than x86-64.
    template <class T, class W>
    static KO_INLINE bool hit(const T *p, std::int32_t mask, W lo, W hi) {
        return first_outside<T, W>(p, 0, kBlock, mask, lo, hi) < kBlock;
    }
};

#if defined(__x86_64__)

// Needs no target attribute, since SSE2 belongs to every x86-64 processor. Each overload always
// reads kBlock values, so callers must have that many left.
struct BlockSse {
    static KO_INLINE bool hit(const float *p, std::int32_t, float lo, float hi) {
        const __m128 l = _mm_set1_ps(lo), h = _mm_set1_ps(hi);
        // Hits of the whole block are gathered in m and tested once at the end, which spares a
        // branch per vector.
        __m128 m = _mm_setzero_ps();
        for (int j = 0; j < kBlock; j += 4) {
            const __m128 v = _mm_loadu_ps(p + j);
            m = _mm_or_ps(m, _mm_or_ps(_mm_cmplt_ps(v, l), _mm_cmpgt_ps(v, h)));
        }
        // Each compared lane is all ones or all zeros, so its sign bit alone tells whether it hit.
        return _mm_movemask_ps(m) != 0;
    }
    static KO_INLINE bool hit(const double *p, std::int32_t, double lo, double hi) {
        const __m128d l = _mm_set1_pd(lo), h = _mm_set1_pd(hi);
        __m128d m = _mm_setzero_pd();
        for (int j = 0; j < kBlock; j += 2) {
            const __m128d v = _mm_loadu_pd(p + j);
            m = _mm_or_pd(m, _mm_or_pd(_mm_cmplt_pd(v, l), _mm_cmpgt_pd(v, h)));
        }
        return _mm_movemask_pd(m) != 0;
    }
    static KO_INLINE bool hit(const std::int32_t *p, std::int32_t mask, double lo, double hi) {
        const __m128d l = _mm_set1_pd(lo), h = _mm_set1_pd(hi);
        const __m128i k = _mm_set1_epi32(mask);
        __m128d m = _mm_setzero_pd();
        for (int j = 0; j < kBlock; j += 4) {
            const __m128i w =
                _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + j)), k);
            // The conversion takes only the two low integers; the shuffle 0xEE moves the two high
            // ones down so that b covers them.
            const __m128d a = _mm_cvtepi32_pd(w), b = _mm_cvtepi32_pd(_mm_shuffle_epi32(w, 0xEE));
            m = _mm_or_pd(m, _mm_or_pd(_mm_cmplt_pd(a, l), _mm_cmpgt_pd(a, h)));
            m = _mm_or_pd(m, _mm_or_pd(_mm_cmplt_pd(b, l), _mm_cmpgt_pd(b, h)));
        }
        return _mm_movemask_pd(m) != 0;
    }
};

// The target attribute stands on each member because the AVX2 intrinsics are accepted only in
// functions compiled for that set, and the forced inlining needs a caller with matching options.
struct BlockAvx2 {
    __attribute__((target("avx2"))) static KO_INLINE bool hit(const float *p, std::int32_t,
                                                              float lo, float hi) {
        const __m256 l = _mm256_set1_ps(lo), h = _mm256_set1_ps(hi);
        __m256 m = _mm256_setzero_ps();
        for (int j = 0; j < kBlock; j += 8) {
            const __m256 v = _mm256_loadu_ps(p + j);
            // The _OQ forms are false for a not-a-number, which keeps this test in agreement with
            // the scalar < and > that follow a hit.
            m = _mm256_or_ps(
                m, _mm256_or_ps(_mm256_cmp_ps(v, l, _CMP_LT_OQ), _mm256_cmp_ps(v, h, _CMP_GT_OQ)));
        }
        return _mm256_movemask_ps(m) != 0;
    }
    __attribute__((target("avx2"))) static KO_INLINE bool hit(const double *p, std::int32_t,
                                                              double lo, double hi) {
        const __m256d l = _mm256_set1_pd(lo), h = _mm256_set1_pd(hi);
        __m256d m = _mm256_setzero_pd();
        for (int j = 0; j < kBlock; j += 4) {
            const __m256d v = _mm256_loadu_pd(p + j);
            m = _mm256_or_pd(
                m, _mm256_or_pd(_mm256_cmp_pd(v, l, _CMP_LT_OQ), _mm256_cmp_pd(v, h, _CMP_GT_OQ)));
        }
        return _mm256_movemask_pd(m) != 0;
    }
    __attribute__((target("avx2"))) static KO_INLINE bool
    hit(const std::int32_t *p, std::int32_t mask, double lo, double hi) {
        const __m256d l = _mm256_set1_pd(lo), h = _mm256_set1_pd(hi);
        const __m128i k = _mm_set1_epi32(mask);
        __m256d m = _mm256_setzero_pd();
        for (int j = 0; j < kBlock; j += 4) {
            // Four masked integers widen to four doubles, so this overload advances by 4 where the
            // float one advances by 8.
            const __m256d v = _mm256_cvtepi32_pd(
                _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + j)), k));
            m = _mm256_or_pd(
                m, _mm256_or_pd(_mm256_cmp_pd(v, l, _CMP_LT_OQ), _mm256_cmp_pd(v, h, _CMP_GT_OQ)));
        }
        return _mm256_movemask_pd(m) != 0;
    }
};

// These four features are the ones runs() checks for index 2. Adding one here without checking it
// there could run an instruction the processor lacks.
#define KO_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq")))
struct BlockAvx512 {
    KO_AVX512 static KO_INLINE bool hit(const float *p, std::int32_t, float lo, float hi) {
        const __m512 l = _mm512_set1_ps(lo), h = _mm512_set1_ps(hi);
        // Comparisons here yield one bit per lane directly, 16 for floats and 8 for doubles, so no
        // sign bits need collecting.
        __mmask16 m = 0;
        for (int j = 0; j < kBlock; j += 16) {
            const __m512 v = _mm512_loadu_ps(p + j);
            m |= _mm512_cmp_ps_mask(v, l, _CMP_LT_OQ) | _mm512_cmp_ps_mask(v, h, _CMP_GT_OQ);
        }
        return m != 0;
    }
    KO_AVX512 static KO_INLINE bool hit(const double *p, std::int32_t, double lo, double hi) {
        const __m512d l = _mm512_set1_pd(lo), h = _mm512_set1_pd(hi);
        __mmask8 m = 0;
        for (int j = 0; j < kBlock; j += 8) {
            const __m512d v = _mm512_loadu_pd(p + j);
            m |= _mm512_cmp_pd_mask(v, l, _CMP_LT_OQ) | _mm512_cmp_pd_mask(v, h, _CMP_GT_OQ);
        }
        return m != 0;
    }
    KO_AVX512 static KO_INLINE bool hit(const std::int32_t *p, std::int32_t mask, double lo,
                                        double hi) {
        const __m512d l = _mm512_set1_pd(lo), h = _mm512_set1_pd(hi);
        // Eight 32-bit integers fill only a 256-bit register, and they widen to the eight doubles
        // of a 512-bit one.
        const __m256i k = _mm256_set1_epi32(mask);
        __mmask8 m = 0;
        for (int j = 0; j < kBlock; j += 8) {
            // (The masked conversion: the plain one leaves the compiler
            // guessing about an undefined source.)
            const __m512d v = _mm512_maskz_cvtepi32_pd(
                0xFF,
                _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + j)), k));
            m |= _mm512_cmp_pd_mask(v, l, _CMP_LT_OQ) | _mm512_cmp_pd_mask(v, h, _CMP_GT_OQ);
        }
        return m != 0;
    }
};

#else

using BlockSse = BlockPlain;

#endif

// The least float at or above x (+inf above the largest float); a
// not-a-number stays one.  A float v is below x exactly when it is below
// this float: every float under it is under x.
float float_at_or_above(double x) {
    // Limits beyond the float range are settled first, because converting such a double to float
    // is undefined. Below the range, a finite x has -FLT_MAX as its least float above; minus
    // infinity stays itself.
    constexpr double top = std::numeric_limits<float>::max();
    if (x > top) return std::numeric_limits<float>::infinity();
    if (x < -top) return x == -std::numeric_limits<double>::infinity() ? -INFINITY : -FLT_MAX;
    float f = static_cast<float>(x);
    // The conversion rounds to the nearest float, which may lie under x: 16777217 becomes
    // 16777216, and one step up gives 16777218.
    if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}
// The greatest float at or below x, likewise.
float float_at_or_below(double x) {
    constexpr double top = std::numeric_limits<float>::max();
    if (x < -top) return -std::numeric_limits<float>::infinity();
    if (x > top) return x == std::numeric_limits<double>::infinity() ? INFINITY : FLT_MAX;
    float f = static_cast<float>(x);
    // Here the step goes down: 0.1 converts to about 0.10000000149, which is above it, so the
    // result is the next float below, about 0.09999999404.
    if (static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}

// Row sums one row after another (the rows that do not fill a group of
// vector lanes).
KO_INLINE void row_sums_serial(const float *first, std::int64_t pitch, int rows, std::int64_t n,
                               float *out) {
    // Each sum starts from the value already in out[k] and adds strictly left to right. The vector
    // versions must reproduce this order exactly, since a group of rows and a leftover row may
    // appear in the same call.
    const auto *p = reinterpret_cast<const std::byte *>(first);
    for (int k = 0; k < rows; ++k) {
        const auto *v = reinterpret_cast<const float *>(p + k * pitch);
        float s = out[k];
        for (std::int64_t i = 0; i < n; ++i) s += v[i];
        out[k] = s;
    }
}

const float *row_at(const float *first, std::int64_t pitch, int k) {
    return reinterpret_cast<const float *>(reinterpret_cast<const std::byte *>(first) + k * pitch);
}

#if defined(__x86_64__)

// Four rows side by side: a 4 x 4 block of columns is turned so that each
// vector holds one column of the four rows, and the columns are added in
// their order, so lane k sums row k element by element.
void row_sums_sse(const float *first, std::int64_t pitch, int rows, std::int64_t n, float *out) {
    int k = 0;
    for (; k + 4 <= rows; k += 4) {
        const float *r[4];
        for (int j = 0; j < 4; ++j) r[j] = row_at(first, pitch, k + j);
        // The lanes start from the sums already in out, just as the serial loop does.
        __m128 acc = _mm_loadu_ps(out + k);
        std::int64_t i = 0;
        for (; i + 4 <= n; i += 4) {
            __m128 c0 = _mm_loadu_ps(r[0] + i), c1 = _mm_loadu_ps(r[1] + i);
            __m128 c2 = _mm_loadu_ps(r[2] + i), c3 = _mm_loadu_ps(r[3] + i);
            // Before the turn each vector holds four neighbours of one row; after it c0 holds
            // column i of all four rows. Adding across a row instead would need several partial
            // sums and would round differently.
            _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
            acc = _mm_add_ps(acc, c0);
            acc = _mm_add_ps(acc, c1);
            acc = _mm_add_ps(acc, c2);
            acc = _mm_add_ps(acc, c3);
        }
        float s[4];
        _mm_storeu_ps(s, acc);
        // Columns that do not fill a block of four come last in each row, so they are added last:
        // with n = 10, columns 8 and 9 go in here one by one.
        for (int j = 0; j < 4; ++j) {
            for (std::int64_t t = i; t < n; ++t) s[j] += r[j][t];
            out[k + j] = s[j];
        }
    }
    // The zero to three rows left are summed singly, with the same result as if they had been in a
    // group.
    row_sums_serial(row_at(first, pitch, k), pitch, rows - k, n, out + k);
}

// Turns eight rows of eight columns into eight columns of eight rows.
__attribute__((target("avx2"))) KO_INLINE void transpose8(__m256 c[8]) {
    // First step of three: pairs of rows are interleaved within each 128-bit half, so t0 holds a0
    // b0 a1 b1 and, in its upper half, a4 b4 a5 b5.
    const __m256 t0 = _mm256_unpacklo_ps(c[0], c[1]), t1 = _mm256_unpackhi_ps(c[0], c[1]);
    const __m256 t2 = _mm256_unpacklo_ps(c[2], c[3]), t3 = _mm256_unpackhi_ps(c[2], c[3]);
    const __m256 t4 = _mm256_unpacklo_ps(c[4], c[5]), t5 = _mm256_unpackhi_ps(c[4], c[5]);
    const __m256 t6 = _mm256_unpacklo_ps(c[6], c[7]), t7 = _mm256_unpackhi_ps(c[6], c[7]);
    // Joins two pairs into four rows: s0 holds column 0 of rows 0 to 3 in its lower half and
    // column 4 in its upper half.
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    // 0x20 joins the lower halves of the two row groups, giving columns 0 to 3; 0x31 below joins
    // the upper halves, giving columns 4 to 7.
    c[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    c[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    c[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    c[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    c[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    c[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    c[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    c[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// G groups of eight rows side by side (two groups hide the latency of the
// additions); the columns left over after the last block of eight are
// added to each row's sum after it, in their order.
template <int G>
__attribute__((target("avx2"))) KO_INLINE void
row_group_avx2(const float *first, std::int64_t pitch, std::int64_t n, float *out) {
    // Expects G * 8 readable rows from first and as many sums in out, which are continued rather
    // than replaced.
    const float *r[G * 8];
    for (int j = 0; j < G * 8; ++j) r[j] = row_at(first, pitch, j);
    __m256 acc[G];
    for (int g = 0; g < G; ++g) acc[g] = _mm256_loadu_ps(out + g * 8);
    std::int64_t i = 0;
    // The groups take turns on the same eight columns, so while one group's addition is under way
    // the other's can start. Within a group the columns are still added one after another.
    for (; i + 8 <= n; i += 8)
        for (int g = 0; g < G; ++g) {
            __m256 c[8];
            for (int j = 0; j < 8; ++j) c[j] = _mm256_loadu_ps(r[g * 8 + j] + i);
            transpose8(c);
            for (int j = 0; j < 8; ++j) acc[g] = _mm256_add_ps(acc[g], c[j]);
        }
    for (int g = 0; g < G; ++g) {
        float s[8];
        _mm256_storeu_ps(s, acc[g]);
        for (int j = 0; j < 8; ++j) {
            for (std::int64_t t = i; t < n; ++t) s[j] += r[g * 8 + j][t];
            out[g * 8 + j] = s[j];
        }
    }
}

// Works down through ever smaller groups: 31 rows go as 16, 8, then 4 in the SSE version and 3 in
// the serial loop. The rounding does not depend on which group a row falls in.
__attribute__((target("avx2"))) void row_sums_avx2(const float *first, std::int64_t pitch, int rows,
                                                   std::int64_t n, float *out) {
    int k = 0;
    for (; k + 16 <= rows; k += 16) row_group_avx2<2>(row_at(first, pitch, k), pitch, n, out + k);
    for (; k + 8 <= rows; k += 8) row_group_avx2<1>(row_at(first, pitch, k), pitch, n, out + k);
    row_sums_sse(row_at(first, pitch, k), pitch, rows - k, n, out + k);
}

#else

// Without the x86-64 intrinsics all rows take the serial loop, under the name the table expects.
void row_sums_sse(const float *first, std::int64_t pitch, int rows, std::int64_t n, float *out) {
    row_sums_serial(first, pitch, rows, n, out);
}

#endif

// The loops of one instruction set.
struct Set {
    // The name is what use_isa() compares with and what isa_levels() reports.
    const char *name;
    std::int64_t (*sum_exact)(const std::int32_t *, std::int64_t);
    std::uint32_t (*sum_mod32)(const std::int32_t *, std::int64_t);
    // Written with intrinsics rather than stamped out by the macro, so the avx512 entry simply
    // reuses the AVX2 version.
    void (*row_sums)(const float *, std::int64_t, int, std::int64_t, float *);
    // Arguments are the values, the index to start from, the count, the mask and the two limits.
    // The mask is there to give all three searches one shape; only the integer one applies it.
    std::int64_t (*outside_f)(const float *, std::int64_t, std::int64_t, std::int32_t, float,
                              float);
    std::int64_t (*outside_d)(const double *, std::int64_t, std::int64_t, std::int32_t, double,
                              double);
    std::int64_t (*outside_l)(const std::int32_t *, std::int64_t, std::int64_t, std::int32_t,
                              double, double);
    void (*column_sums_f)(const float *, std::int64_t, int, std::int64_t, float *);
    void (*column_sums_l)(const std::int32_t *, std::int64_t, int, std::int64_t, std::uint32_t *);
    void (*taps)(const float *, std::int64_t, const float *, int, float *);
    void (*weighted_rows)(const float *, std::int64_t, int, const float *, std::int64_t, float *);
    void (*recurrence)(float *, std::int64_t, int, const float *, const float *);
    void (*weighted_means)(const float *, float, const float *, std::int64_t, float *);
};

// The functions of one set: the bodies above compiled with its options.
#define KO_SET_FUNCTIONS(suffix, block, target_attr)                                               \
    target_attr std::int64_t sum_exact_##suffix(const std::int32_t *v, std::int64_t n) {           \
        return sum_exact_body(v, n);                                                               \
    }                                                                                              \
    target_attr std::uint32_t sum_mod32_##suffix(const std::int32_t *v, std::int64_t n) {          \
        return sum_mod32_body(v, n);                                                               \
    }                                                                                              \
    target_attr void column_sums_f_##suffix(const float *first, std::int64_t pitch, int rows,      \
                                            std::int64_t n, float *out) {                          \
        column_sums_body(first, pitch, rows, n, out);                                              \
    }                                                                                              \
    target_attr void column_sums_l_##suffix(const std::int32_t *first, std::int64_t pitch,         \
                                            int rows, std::int64_t n, std::uint32_t *out) {        \
        column_sums_body(first, pitch, rows, n, out);                                              \
    }                                                                                              \
    target_attr void taps_##suffix(const float *x, std::int64_t n, const float *w, int nw,         \
                                   float *out) {                                                   \
        taps_body(x, n, w, nw, out);                                                               \
    }                                                                                              \
    target_attr void weighted_rows_##suffix(const float *first, std::int64_t pitch, int nw,        \
                                            const float *w, std::int64_t n, float *out) {          \
        weighted_rows_body(first, pitch, nw, w, n, out);                                           \
    }                                                                                              \
    target_attr void recurrence_##suffix(float *y, std::int64_t n, int h, const float *own,        \
                                         const float *before) {                                    \
        recurrence_body(y, n, h, own, before);                                                     \
    }                                                                                              \
    target_attr void weighted_means_##suffix(const float *sums, float scale, const float *x_wsum,  \
                                             std::int64_t n, float *out) {                         \
        weighted_means_body(sums, scale, x_wsum, n, out);                                          \
    }                                                                                              \
    template <class T, class W>                                                                    \
    target_attr std::int64_t outside_##suffix(const T *v, std::int64_t i, std::int64_t n,          \
                                              std::int32_t mask, W lo, W hi) {                     \
        for (; i + kBlock <= n; i += kBlock)                                                       \
            if (block::hit(v + i, mask, lo, hi)) break;                                            \
        return first_outside<T, W>(v, i, n, mask, lo, hi);                                         \
    }

// The base set has an empty target attribute and so uses the build's own options. In each set the
// search skips whole blocks without a hit, then goes value by value from where it stopped: with n
// = 100 and nothing outside, blocks start at 0, 32 and 64, and values 96 to 99 are tested singly.
KO_SET_FUNCTIONS(plain, BlockSse, )
#if defined(__x86_64__)
KO_SET_FUNCTIONS(avx2, BlockAvx2, __attribute__((target("avx2"))))
KO_SET_FUNCTIONS(avx512, BlockAvx512, KO_AVX512)
#endif
#undef KO_SET_FUNCTIONS
#undef KO_AVX512

const Set kSets[] = {
    {"plain", sum_exact_plain, sum_mod32_plain, row_sums_sse, outside_plain<float, float>,
     outside_plain<double, double>, outside_plain<std::int32_t, double>, column_sums_f_plain,
     column_sums_l_plain, taps_plain, weighted_rows_plain, recurrence_plain, weighted_means_plain},
#if defined(__x86_64__)
    {"avx2", sum_exact_avx2, sum_mod32_avx2, row_sums_avx2, outside_avx2<float, float>,
     outside_avx2<double, double>, outside_avx2<std::int32_t, double>, column_sums_f_avx2,
     column_sums_l_avx2, taps_avx2, weighted_rows_avx2, recurrence_avx2, weighted_means_avx2},
    {"avx512", sum_exact_avx512, sum_mod32_avx512, row_sums_avx2, outside_avx512<float, float>,
     outside_avx512<double, double>, outside_avx512<std::int32_t, double>, column_sums_f_avx512,
     column_sums_l_avx512, taps_avx512, weighted_rows_avx512, recurrence_avx512,
     weighted_means_avx512},
#endif
};
// The table's order carries meaning: runs() and widest() rely on plain at 0, avx2 at 1 and avx512
// at 2, narrowest first.
constexpr int kNumSets = sizeof kSets / sizeof kSets[0];

// Tells whether this processor can execute the set at the given index of kSets. Index 0 always
// can, and without x86-64 it is the only one.
bool runs(int index) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (index == 2)
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
    if (index == 1) return __builtin_cpu_supports("avx2");
#endif
    return index == 0;
}

int widest() {
    // The static is initialised once, even when several threads arrive together, so the processor
    // is queried a single time.
    static const int w = [] {
        // Tries from the widest down and stops at 0 without testing it, so there is always a set
        // to return.
        int i = kNumSets - 1;
        while (i > 0 && !runs(i)) --i;
        return i;
    }();
    return w;
}

// -1: the widest.
std::atomic<int> g_chosen{-1};

const Set &set() {
    // Relaxed order is enough: the index is the only thing shared, and the table it points into is
    // constant. A changed choice takes effect from the next call, while a loop already running
    // finishes in its own set.
    const int c = g_chosen.load(std::memory_order_relaxed);
    return kSets[c < 0 ? widest() : c];
}

} // namespace

// Lists the usable sets widest first, so "plain" is always the last name.
std::vector<std::string> isa_levels() {
    std::vector<std::string> all;
    for (int i = widest(); i >= 0; --i)
        if (runs(i)) all.emplace_back(kSets[i].name);
    return all;
}

const char *isa_in_use() {
    return set().name;
}

// Resolves the -1 of the default to a real index, so the result can be compared between calls.
int isa_index() {
    const int c = g_chosen.load(std::memory_order_relaxed);
    return c < 0 ? widest() : c;
}

// A null name returns to the automatic choice. A name that is unknown, or whose set this processor
// lacks, gives false and leaves the current choice as it was.
bool use_isa(const char *name) {
    if (!name) {
        g_chosen.store(-1, std::memory_order_relaxed);
        return true;
    }
    for (int i = 0; i < kNumSets; ++i)
        if (std::strcmp(kSets[i].name, name) == 0 && runs(i)) {
            g_chosen.store(i, std::memory_order_relaxed);
            return true;
        }
    return false;
}

// Kept out of the per-set table because its single chain of additions fixes the rounding. A caller
// can sum data in pieces by passing each result in as the next total.
double add_in_order(const float *v, std::int64_t n, double total) {
    for (std::int64_t i = 0; i < n; ++i) total += static_cast<double>(v[i]);
    return total;
}

double add_in_order(const double *v, std::int64_t n, double total) {
    for (std::int64_t i = 0; i < n; ++i) total += v[i];
    return total;
}

std::int64_t sum_exact(const std::int32_t *v, std::int64_t n) {
    return set().sum_exact(v, n);
}

std::uint32_t sum_mod32(const std::int32_t *v, std::int64_t n) {
    return set().sum_mod32(v, n);
}

// Each out[k] is added to, not overwritten, so it must hold a starting value; the pitch is in
// bytes.
void row_sums(const float *first, std::int64_t pitch, int rows, std::int64_t n, float *out) {
    set().row_sums(first, pitch, rows, n, out);
}

void column_sums(const float *first, std::int64_t pitch, int rows, std::int64_t n, float *out) {
    set().column_sums_f(first, pitch, rows, n, out);
}

void column_sums(const std::int32_t *first, std::int64_t pitch, int rows, std::int64_t n,
                 std::uint32_t *out) {
    set().column_sums_l(first, pitch, rows, n, out);
}

void taps(const float *x, std::int64_t n, const float *w, int nw, float *out) {
    set().taps(x, n, w, nw, out);
}

void weighted_rows(const float *first, std::int64_t pitch, int nw, const float *w, std::int64_t n,
                   float *out) {
    set().weighted_rows(first, pitch, nw, w, n, out);
}

void recurrence(float *y, std::int64_t n, int h, const float *own, const float *before) {
    set().recurrence(y, n, h, own, before);
}

void weighted_means(const float *sums, float scale, const float *x_wsum, std::int64_t n,
                    float *out) {
    set().weighted_means(sums, scale, x_wsum, n, out);
}

// Narrowing the limits to floats lets the search compare float lanes without widening the data,
// and the answer is the same as comparing in double. The result is an index from the start of v,
// not from `from`, or n if every value is inside.
std::int64_t next_outside(const float *v, std::int64_t from, std::int64_t n, double lo, double hi) {
    return set().outside_f(v, from, n, -1, float_at_or_above(lo), float_at_or_below(hi));
}

// Data and limits are both doubles already, so the limits go through unchanged.
std::int64_t next_outside(const double *v, std::int64_t from, std::int64_t n, double lo,
                          double hi) {
    return set().outside_d(v, from, n, -1, lo, hi);
}

// Masked integers are compared as doubles, so fractional limits work as given: with lo = 0.5, 0 is
// outside and 1 is inside.
std::int64_t next_outside(const std::int32_t *v, std::int64_t from, std::int64_t n,
                          std::int32_t mask, double lo, double hi) {
    return set().outside_l(v, from, n, mask, lo, hi);
}

} // namespace ko::maths
