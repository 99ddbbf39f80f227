// The playback line: every "%d" takes the pass index, "%%" stays a percent
// sign, anything else (or a line too long for the interpreter) is refused.

#include "calib/common/calib_playback.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PlaybackLine, EveryConversionTakesThePassIndex) {
    const struct {
        std::string line;
        int pass;
        std::optional<std::string> want;
    } cases[] = {
        {"kelvane3 playback load 0 'f%d.dat'", 3, "kelvane3 playback load 0 'f3.dat'"},
        {"no conversion", 7, "no conversion"},
        {"%d%d %d 100%%", 12, "1212 12 100%"},
        {"%s", 1, std::nullopt},
        {"%x %d", 1, std::nullopt},
        {"50%", 1, std::nullopt},
        {"%5d", 1, std::nullopt},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.line);
        EXPECT_EQ(ko::calib::format_playback(k.line, k.pass), k.want);
    }
    // Eighteen conversions in one line, to show that the pass index isn't limited to a handful of
    // places.
    std::string many;
    for (int i = 0; i < 18; ++i) many += "%d,";
    EXPECT_EQ(ko::calib::format_playback(many, 4),
              std::string("4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,"));
}

TEST(PlaybackLine, ALineThatDoesNotFitIsRefusedNotCut) {
    // Two characters short of the limit: pass 5 expands to kPlaybackLineMax - 1 characters and
    // fits, while pass 10 reaches kPlaybackLineMax and is refused. The length that counts is that
    // of the expanded line, as the unexpanded one is already kPlaybackLineMax long in both calls.
    const std::string fits(ko::calib::kPlaybackLineMax - 2, 'x');
    EXPECT_EQ(ko::calib::format_playback(fits + "%d", 5), fits + "5");
    EXPECT_EQ(ko::calib::format_playback(fits + "%d", 10), std::nullopt);
    // The same limit holds for a line without conversions.
    EXPECT_EQ(ko::calib::format_playback(std::string(ko::calib::kPlaybackLineMax, 'y'), 0),
              std::nullopt);
}

} // namespace
