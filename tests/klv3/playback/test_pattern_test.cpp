// The server's detector test pattern on a small image, with a noise source
// the test controls: which level each noisy sample draws for, in which
// order, and where the words land in a row.

#include "klv3/playback/kelvane3_test_pattern.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using klv3::playback::fill_test_pattern;
using klv3::playback::TestPattern;
using klv3::playback::TestPatternRequest;

std::vector<double> g_drawn;

// Records the level it is asked about and adds 0.5 per unit of deviation.
double recorded(double mean, double sdev) {
    g_drawn.push_back(mean);
    return mean + 0.5 * sdev;
}

TEST(TestPattern, NoiseIsDrawnForStreamZeroBeforeStreamOneInEveryRow) {
    g_drawn.clear();
    std::vector<std::uint32_t> image(4, 0xAAAAAAAAu); // two rows of two 16-bit words
    const auto resets = fill_test_pattern(image, 2, 2, TestPatternRequest{}, recorded);
    EXPECT_EQ(resets.stream0 + resets.stream1, 0);
    ASSERT_EQ(g_drawn.size(), 4u);
    EXPECT_DOUBLE_EQ(g_drawn[0], 200.001);
    EXPECT_DOUBLE_EQ(g_drawn[1], 1000.002);
    EXPECT_DOUBLE_EQ(g_drawn[2], 200.002);
    EXPECT_DOUBLE_EQ(g_drawn[3], 1000.004);
    // Stream 1 first in each row: 1000.002 + 3.5 and 200.001 + 2.5, toward 0.
    const auto *w = reinterpret_cast<const std::uint16_t *>(image.data());
    EXPECT_EQ((std::vector<std::uint16_t>(w, w + 4)),
              (std::vector<std::uint16_t>{1003, 202, 1003, 202}));
}

TEST(TestPattern, LongResetsDrawNoNoiseAndEightStreamRowsKeepTheirOtherWordsZero) {
    g_drawn.clear();
    std::vector<std::uint32_t> image(8, 0);
    TestPatternRequest r;
    r.long_reset = 100;
    fill_test_pattern(image, 2, 8, r, recorded);
    EXPECT_TRUE(g_drawn.empty());
    const auto *w = reinterpret_cast<const std::uint16_t *>(image.data());
    EXPECT_EQ(
        (std::vector<std::uint16_t>(w, w + 16)),
        (std::vector<std::uint16_t>{1001, 201, 0, 0, 0, 0, 0, 0, 1002, 202, 0, 0, 0, 0, 0, 0}));
}

} // namespace
