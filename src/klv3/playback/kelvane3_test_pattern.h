#pragma once
// The server's own test patterns for a card's playback memory, computed
// without files: a two-stream detector-like signal (a slow leakage ramp
// with noise, reset when it reaches the top of the range), simple digital
// ramps, and a plain 32-bit counter.  The memory is filled, uploaded and
// playback switched on.

#include "common/line_report.h"

#include <cstdint>
#include <optional>
#include <span>

namespace klv3::playback {

enum class TestPattern { detector = 0, ramps = 1, counter32 = 2 };

struct TestPatternRequest {
    TestPattern pattern = TestPattern::detector;
    // Long resets: both detector streams ramp by one unit a row without
    // noise and restart at -long_reset; inc_reset alone restarts at 0.
    std::optional<int> long_reset;
    bool inc_reset = false, enb16chan = false, no_retry = false;
};

// Gaussian noise of standard deviation `sdev` around `mean`.
using NoiseSource = double (*)(double mean, double sdev);

// Resets each detector stream completed.
struct TestPatternResets {
    int stream0 = 0, stream1 = 0;
};

// `image` filled with `rows` rows of `streams` 16-bit words (the counter:
// 32-bit words over the same bytes); the rest left as it is.
TestPatternResets fill_test_pattern(std::span<std::uint32_t> image, long rows, int streams,
                                    const TestPatternRequest &r, NoiseSource noise);

// The pattern generated for `card` of `path`, uploaded, and playback
// switched on.  Error lines and notes go to `report`; answers the setting
// of the run flags, or the failing step's answer (-1 for a refusal).
int generate_test_pattern(int path, int card, const TestPatternRequest &r, NoiseSource noise,
                          const ko::LineReport &report);

} // namespace klv3::playback
