#pragma once
// The inner loops of the volume commands, built for several instruction
// sets and chosen once, at the first call, as the widest this processor
// runs ("avx512", "avx2", then "plain", the baseline of the build).  Every
// set gives the same bits: a sum keeps its own order and precision (rows
// summed side by side in vector lanes are each still summed element by
// element), and only exact operations (integer sums, comparisons) are
// regrouped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ko::maths {

// The sets this processor runs, the widest first.
std::vector<std::string> isa_levels();
// The set in use.
const char *isa_in_use();
// Uses the named set from now on (for tests); null goes back to the widest.
// False for a set this processor does not run.
bool use_isa(const char *name);
// Which of the sets: 0 plain, 1 avx2, 2 avx512.
int isa_index();

// total + v[0] + v[1] + ... + v[n-1], each addition rounded in double.
double add_in_order(const float *v, std::int64_t n, double total);
double add_in_order(const double *v, std::int64_t n, double total);
// The exact sum of n integers.
std::int64_t sum_exact(const std::int32_t *v, std::int64_t n);
// The sum modulo 2^32 of n integers.
std::uint32_t sum_mod32(const std::int32_t *v, std::int64_t n);

// out[k] = out[k] + v[0] + v[1] + ... + v[n-1] for the n floats v of row
// k, for k < rows, each addition rounded in single precision; row k starts
// `pitch` bytes after row k - 1.
void row_sums(const float *first, std::int64_t pitch, int rows, std::int64_t n, float *out);

// out[i] = out[i] + row_0[i] + row_1[i] + ... + row_{rows-1}[i] for i < n:
// each column's sum over the rows in their order, each addition rounded
// in single precision (floats) or taken modulo 2^32 (32-bit integers);
// row k starts `pitch` bytes after row k - 1.
void column_sums(const float *first, std::int64_t pitch, int rows, std::int64_t n, float *out);
void column_sums(const std::int32_t *first, std::int64_t pitch, int rows, std::int64_t n,
                 std::uint32_t *out);

// out[k] = 0 + x[k] w[0] + x[k + 1] w[1] + ... + x[k + nw - 1] w[nw - 1]
// for k < n, added in that order, each product and sum rounded in single
// precision (a filter's taps over a row: x holds n + nw - 1 values).
void taps(const float *x, std::int64_t n, const float *w, int nw, float *out);
// Points of a linear recurrence computed together by `recurrence`.
constexpr int kRecurrenceBlock = 16;
// A recurrence y[k] = g[k] + a_1 y[k-1] + ... + a_h y[k-h] in blocks of
// kRecurrenceBlock points, each point of a block an independent sum of the
// block's own parts and the h points before the block (so the points of a
// block are computed side by side).  On entry y[0 .. n-1] hold the parts
// g and y[-h .. -1] the points before; on exit y[0 .. n-1] hold the
// points.  Point i of a block (k0 + i) is
//   (sum over t <= i of own[t B + i] g[k0 + t], in t's order,
//    + sum over s = h .. B+1 of before[(s-1) B + i] y[k0 - s], in that order)
//   + (the same over the odd s <= B, from the largest
//      + the same over the even s <= B, from the largest)
// with B = kRecurrenceBlock, each product and sum rounded in single
// precision: `own` (B x B) and `before` (h x B) hold the recurrence's
// responses to a block's parts and to the points before it.
void recurrence(float *y, std::int64_t n, int h, const float *own, const float *before);
// out[i] = 0 + row_0[i] w[0] + row_1[i] w[1] + ... + row_{nw-1}[i] w[nw - 1]
// for i < n, added in that order, rounded as above; row k starts `pitch`
// bytes after row k - 1 (a filter's taps down the columns).
void weighted_rows(const float *first, std::int64_t pitch, int nw, const float *w, std::int64_t n,
                   float *out);
// out[i] = sums[i] / (scale x_wsum[i]) where that product of the weights'
// sums is above 0, else 1 (a window's weighted mean, or 1 where it held
// no weight), for i < n: each product and quotient rounded in single
// precision, so every instruction set gives the same bits.
void weighted_means(const float *sums, float scale, const float *x_wsum, std::int64_t n,
                    float *out);

// The first i in [from, n) whose value w is below `lo` or above `hi` (n when
// there is none); a comparison with a not-a-number is false, so give -inf
// for no lower limit and +inf for no upper one.  Floats and 32-bit integers
// are compared as their exact doubles, the integers after an AND with
// `mask`.
std::int64_t next_outside(const float *v, std::int64_t from, std::int64_t n, double lo, double hi);
std::int64_t next_outside(const double *v, std::int64_t from, std::int64_t n, double lo, double hi);
std::int64_t next_outside(const std::int32_t *v, std::int64_t from, std::int64_t n,
                          std::int32_t mask, double lo, double hi);

} // namespace ko::maths
