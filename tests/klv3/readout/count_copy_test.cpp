// Counter copies: every length (the vector loops and their tails), any
// alignment, and products equal to the double of the word times the
// factor, rounded once, for every kind of loads this processor runs.

#include "klv3/readout/kelvane3_count_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// Runs each variant that count_copy_variants() returns over lengths 0 to 70 from five starting
// words, then calls copy_counts and scale_counts once each. The expected values come from plain
// scalar code on the same words, so a variant is held to the bits of the scalar product and not to
// a tolerance.
TEST(CountCopy, EveryLengthAndAlignmentCopiesAndScalesExactly) {
    std::mt19937 random(7);
    std::vector<std::uint32_t> words(200);
    const std::uint32_t edges[] = {0u, 1u, 2u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    // The seven edge values fill words 0 to 20 three times over. Since 7 is odd, a value that sits
    // at words 1, 8 and 15 meets different positions within a vector. Those from 0x80000000 up
    // would turn negative if converted as signed.
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = i < std::size(edges) * 3 ? edges[i % std::size(edges)] : random();
    // 1.0000000000000002 becomes 1 if narrowed to float, 1e300 overflows to infinity for large
    // words, and denorm_min shows a loop that flushes subnormals to zero.
    const double factors[] = {1.0,
                              1.0 / 3.0,
                              1.0000000000000002,
                              0.0,
                              -2.5,
                              1e300,
                              std::numeric_limits<double>::denorm_min()};
    const std::vector<klv3::CountCopyVariant> variants = klv3::count_copy_variants();
    ASSERT_FALSE(variants.empty());
    // The list must start with the variant in use.
    EXPECT_STREQ(variants.front().name, klv3::count_copy_variant());
    for (const klv3::CountCopyVariant &v : variants) {
        SCOPED_TRACE(v.name);
        for (std::size_t from = 0; from < 5; ++from)
            for (long n = 0; n <= 70; ++n) {
                // A guard word on each side shows a copy that runs over.
                std::vector<std::uint32_t> copied(static_cast<std::size_t>(n) + 2, 0xDEADBEEFu);
                // At length 0 the two guards are adjacent and nothing may be written.
                v.copy(copied.data() + 1, words.data() + from, n);
                EXPECT_EQ(copied.front(), 0xDEADBEEFu);
                EXPECT_EQ(copied.back(), 0xDEADBEEFu);
                EXPECT_EQ(std::memcmp(copied.data() + 1, words.data() + from,
                                      static_cast<std::size_t>(n) * 4),
                          0)
                    << "length " << n << " from word " << from;
                for (const double f : factors) {
                    std::vector<double> scaled(static_cast<std::size_t>(n) + 2, -7.0);
                    v.scale(scaled.data() + 1, words.data() + from, n, f);
                    EXPECT_EQ(scaled.front(), -7.0);
                    EXPECT_EQ(scaled.back(), -7.0);
                    for (long i = 0; i < n; ++i) {
                        const double want = static_cast<double>(words[from + std::size_t(i)]) * f;
                        const double got = scaled[std::size_t(i) + 1];
                        // Comparing bytes also checks the sign of zero: 0 times -2.5 is -0.0,
                        // which == would accept as 0.0.
                        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                            << "length " << n << " from word " << from << " element " << i
                            << " factor " << f << ": " << got << " for " << want;
                    }
                }
            }
    }
    // The calls in use.
    std::uint32_t w[3] = {};
    double d[3] = {};
    klv3::copy_counts(w, words.data(), 3);
    // Word 20 is the last edge value, 0xFFFFFFFF, so the first product is 2147483647.5.
    klv3::scale_counts(d, words.data() + 20, 3, 0.5);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(w[i], words[i]);
        EXPECT_EQ(d[i], static_cast<double>(words[20 + i]) * 0.5);
    }
}

} // namespace
