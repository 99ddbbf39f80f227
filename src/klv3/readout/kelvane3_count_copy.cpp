// Copies of counters: word by word with relaxed loads, or on x86-64 in the
// widest vector loads the processor has.  One relaxed load per word keeps
// the compiler from vectorising, which then costs more than the memory
// traffic.  Each aligned 4-byte word inside a vector load is read whole, as
// a relaxed load reads it.  ThreadSanitizer builds keep the word-by-word
// loads (it would take the vector loads for a race).

#include "klv3/readout/kelvane3_count_copy.h"

#include <atomic>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kVectorCopy = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kVectorCopy = false;
#else
constexpr bool kVectorCopy = true;
#endif
#else
constexpr bool kVectorCopy = true;
#endif

std::uint32_t load(const std::uint32_t &w) {
    return std::atomic_ref<const std::uint32_t>(w).load(std::memory_order_relaxed);
}

void copy_words(std::uint32_t *to, const std::uint32_t *from, long i, long n) {
    for (; i < n; ++i) to[i] = load(from[i]);
}

void scale_words(double *to, const std::uint32_t *from, long i, long n, double f) {
    for (; i < n; ++i) to[i] = load(from[i]) * f;
}

using Variant = klv3::CountCopyVariant;

void copy_plain(std::uint32_t *to, const std::uint32_t *from, long n) {
    copy_words(to, from, 0, n);
}

void scale_plain(double *to, const std::uint32_t *from, long n, double f) {
    scale_words(to, from, 0, n, f);
}

#if defined(__x86_64__)

// The wide loops ask for the counters 4 KiB ahead of those they copy: the
// processor's own prefetching falls behind when a read goes over several
// channels' memory at once.  A prefetch never faults, past the end of the
// memory included.
constexpr long kAhead = 1024; // words

void ahead(const std::uint32_t *from) {
    _mm_prefetch(reinterpret_cast<const char *>(from + kAhead), _MM_HINT_T0);
}

void copy_sse2(std::uint32_t *to, const std::uint32_t *from, long n) {
    long i = 0;
    for (; i + 4 <= n; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i)));
    copy_words(to, from, i, n);
}

// A word w placed below the exponent bits of 2^52 makes the double 2^52 + w
// exactly; taking 2^52 away leaves w.
void scale_sse2(double *to, const std::uint32_t *from, long n, double f) {
    const __m128i high = _mm_set1_epi32(0x43300000);
    const __m128d two52 = _mm_set1_pd(0x1p52), factor = _mm_set1_pd(f);
    long i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i));
        const __m128d lo = _mm_sub_pd(_mm_castsi128_pd(_mm_unpacklo_epi32(w, high)), two52);
        const __m128d hi = _mm_sub_pd(_mm_castsi128_pd(_mm_unpackhi_epi32(w, high)), two52);
        _mm_storeu_pd(to + i, _mm_mul_pd(lo, factor));
        _mm_storeu_pd(to + i + 2, _mm_mul_pd(hi, factor));
    }
    scale_words(to, from, i, n, f);
}

__attribute__((target("avx2"))) void copy_avx2(std::uint32_t *to, const std::uint32_t *from,
                                               long n) {
    long i = 0;
    for (; i + 16 <= n; i += 16) {
        ahead(from + i);
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i + 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + i), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + i + 8), b);
    }
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + i),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i)));
    copy_words(to, from, i, n);
}

// As scale_sse2, with the words widened to 64 bits four at a time.
__attribute__((target("avx2"))) void scale_avx2(double *to, const std::uint32_t *from, long n,
                                                double f) {
    const __m256i high = _mm256_set1_epi64x(0x4330000000000000LL);
    const __m256d two52 = _mm256_set1_pd(0x1p52), factor = _mm256_set1_pd(f);
    long i = 0;
    for (; i + 8 <= n; i += 8) {
        ahead(from + i);
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + i));
        const __m256i lo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(w));
        const __m256i hi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(w, 1));
        const __m256d dlo = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(lo, high)), two52);
        const __m256d dhi = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(hi, high)), two52);
        _mm256_storeu_pd(to + i, _mm256_mul_pd(dlo, factor));
        _mm256_storeu_pd(to + i + 4, _mm256_mul_pd(dhi, factor));
    }
    scale_words(to, from, i, n, f);
}

__attribute__((target("avx512f"))) void copy_avx512(std::uint32_t *to, const std::uint32_t *from,
                                                    long n) {
    long i = 0;
    for (; i + 32 <= n; i += 32) {
        ahead(from + i);
        ahead(from + i + 16);
        const __m512i a = _mm512_loadu_si512(from + i);
        const __m512i b = _mm512_loadu_si512(from + i + 16);
        _mm512_storeu_si512(to + i, a);
        _mm512_storeu_si512(to + i + 16, b);
    }
    if (i < n) {
        // The rest (fewer than 32 words) under masks.
        for (; i < n; i += 16) {
            const long left = n - i;
            const __mmask16 m =
                left >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);
            _mm512_mask_storeu_epi32(to + i, m, _mm512_maskz_loadu_epi32(m, from + i));
        }
    }
}

// The exact double of each word (the unmasked conversion leaves the
// compiler guessing about an undefined source).
__attribute__((target("avx512f"))) __m512d doubles_avx512(const std::uint32_t *from) {
    return _mm512_maskz_cvtepu32_pd(0xFF,
                                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from)));
}

__attribute__((target("avx512f"))) void scale_avx512(double *to, const std::uint32_t *from, long n,
                                                     double f) {
    const __m512d factor = _mm512_set1_pd(f);
    long i = 0;
    for (; i + 16 <= n; i += 16) {
        ahead(from + i);
        const __m512d lo = doubles_avx512(from + i), hi = doubles_avx512(from + i + 8);
        _mm512_storeu_pd(to + i, _mm512_mul_pd(lo, factor));
        _mm512_storeu_pd(to + i + 8, _mm512_mul_pd(hi, factor));
    }
    if (i + 8 <= n) {
        _mm512_storeu_pd(to + i, _mm512_mul_pd(doubles_avx512(from + i), factor));
        i += 8;
    }
    scale_words(to, from, i, n, f);
}

#endif

// Every variant this processor runs, the widest first.
std::vector<Variant> supported() {
    std::vector<Variant> all;
#if defined(__x86_64__)
    if constexpr (kVectorCopy) {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f")) all.push_back({"avx512", copy_avx512, scale_avx512});
        if (__builtin_cpu_supports("avx2")) all.push_back({"avx2", copy_avx2, scale_avx2});
        all.push_back({"sse2", copy_sse2, scale_sse2});
    }
#endif
    all.push_back({"words", copy_plain, scale_plain});
    return all;
}

const Variant &variant() {
    static const Variant v = supported().front();
    return v;
}

} // namespace

void klv3::copy_counts(std::uint32_t *to, const std::uint32_t *from, long n) {
    variant().copy(to, from, n);
}

void klv3::scale_counts(double *to, const std::uint32_t *from, long n, double f) {
    variant().scale(to, from, n, f);
}

const char *klv3::count_copy_variant() {
    return variant().name;
}

std::vector<klv3::CountCopyVariant> klv3::count_copy_variants() {
    return supported();
}
