// The digest a still view is compared by: a change anywhere in what it was
// taken over changes it, however many calls the bytes came in.

#include "vyld/views/common/digest.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// A band of rows, digested a row at a time as a module view's band is.
std::uint64_t band_by_rows(const std::vector<std::byte> &band, std::size_t row_bytes) {
    Digest d;
    for (std::size_t at = 0; at < band.size(); at += row_bytes)
        d.words(band.data() + at, row_bytes);
    return d.value();
}

std::uint64_t values_by_rows(const std::vector<std::int64_t> &v, std::size_t row) {
    Digest d;
    for (std::size_t at = 0; at < v.size(); at += row) d.values(v.data() + at, row);
    return d.value();
}

TEST(Digest, OneByteChangedInAnyRowOfABandChangesIt) {
    // 64 rows of 2048 bytes and rows with a tail that is not a whole word.
    for (const std::size_t row_bytes : {std::size_t{2048}, std::size_t{1003}}) {
        std::vector<std::byte> band(64 * row_bytes, std::byte{0});
        const std::uint64_t still = band_by_rows(band, row_bytes);
        for (std::size_t row = 0; row < 64; ++row)
            for (const std::size_t col : {std::size_t{0}, row_bytes / 2, row_bytes - 1}) {
                std::byte &b = band[row * row_bytes + col];
                b = std::byte{1};
                EXPECT_NE(band_by_rows(band, row_bytes), still)
                    << row_bytes << "-byte rows: row " << row << ", byte " << col;
                b = std::byte{0};
            }
        EXPECT_EQ(band_by_rows(band, row_bytes), still);
    }
}

TEST(Digest, OneValueChangedInAnyRowChangesIt) {
    for (const std::size_t row : {std::size_t{512}, std::size_t{37}}) {
        std::vector<std::int64_t> v(64 * row, 7);
        const std::uint64_t still = values_by_rows(v, row);
        for (std::size_t at = 0; at < v.size(); at += row / 3 + 1) {
            v[at] = 8;
            EXPECT_NE(values_by_rows(v, row), still) << row << "-value rows: value " << at;
            v[at] = 7;
        }
    }
}

} // namespace
