#pragma once
// Copies of histogram counters that receive threads may be adding to: as
// words, or as doubles each multiplied by one factor.  Every aligned 4-byte
// word is read whole (as a relaxed atomic load reads it), so a counter being
// counted reads as its old or its new value.  The widest vector loads the
// processor offers are chosen once, at the first call; ThreadSanitizer
// builds read word by word.

#include <cstdint>
#include <vector>

namespace klv3 {

// to[i] = from[i] for i < n.
void copy_counts(std::uint32_t *to, const std::uint32_t *from, long n);

// to[i] = from[i] * f for i < n, each product of the exact double of the
// word and f rounded once.
void scale_counts(double *to, const std::uint32_t *from, long n, double f);

// The loads in use: "avx512", "avx2", "sse2" or "words".
const char *count_copy_variant();

// Every way of copying this processor runs, the one in use first (for
// tests: each must give the same words and products).
struct CountCopyVariant {
    const char *name;
    void (*copy)(std::uint32_t *to, const std::uint32_t *from, long n);
    void (*scale)(double *to, const std::uint32_t *from, long n, double f);
};
std::vector<CountCopyVariant> count_copy_variants();

} // namespace klv3
