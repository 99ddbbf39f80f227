// The channel range of the calibration commands: the resolved range and
// each command's exact refusal line.

#include "calib/common/channel_range.h"
#include "ko_test/fake_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

using ko::calib::ChannelRange;
using ko::calib::ChannelWords;
using ko::calib::LastChanWording;

constexpr int kCn = 3;
constexpr int kNumChan = 16;
// An absent qualifier, so the tables below read in the order chan, first, last.
constexpr std::optional<int> no = std::nullopt;

// Each end is resolved by itself: no qualifier gives 0..15, chan alone sets both ends, and first
// or last then replaces its own end. With chan 4 and first 2 the range is 2..4. The order of the
// ends isn't checked here, so 9..3 is accepted.
TEST(ChannelRange, EachQualifierCheckedWithTheCommandsWords) {
    // These words are printed verbatim in the refusal, so their spelling has to match the expected
    // lines below letter for letter.
    const ChannelWords servo{"chan", "fisrt-chan", "las-chan"};
    const struct {
        ChannelRange q;
        ChannelWords words;
        bool ok;
        int first, last;
        const char *line;
    } cases[] = {
        {{no, no, no}, {}, true, 0, 15, ""},
        {{4, no, no}, {}, true, 4, 4, ""},
        {{4, 2, no}, {}, true, 2, 4, ""}, // first overrides chan
        {{4, no, 9}, {}, true, 4, 9, ""},
        {{no, 9, 3}, {}, true, 9, 3, ""}, // order is the caller's business
        {{16, no, no}, {}, false, 0, 0, "! ERROR : expected 0 <= chan <= 15 , not 16\n"},
        {{no, -1, no}, servo, false, 0, 0, "! ERROR : expected 0 <= fisrt-chan <= 15 , not -1\n"},
        {{no, 0, 99}, servo, false, 0, 0, "! ERROR : expected 0 <= las-chan <= 15 , not 99\n"},
        // The first bad qualifier in chan, first, last order is the one named.
        {{20, 30, 40},
         ko::calib::kSourceWords,
         false,
         0,
         0,
         "! ERROR : expected 0 <= src <= 15 , not 20\n"},
    };
    for (const auto &c : cases) {
        ko_test::clear_session_output(kCn);
        // No case expects -7, so an accepted range that left an output unwritten would fail the
        // comparison.
        int first = -7, last = -7;
        EXPECT_EQ(ko::calib::channel_range(kCn, kNumChan, c.q, first, last, c.words), c.ok)
            << c.line;
        EXPECT_EQ(ko_test::take_session_output(kCn), c.line);
        // The ends are compared only on acceptance; the zeros in the refused rows are fillers.
        if (c.ok) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        }
    }
}

// Here the range is resolved first and then checked as a whole, so a reversed pair is refused too:
// chan 7 with last 6 resolves to 7..6 and fails, although both channels exist.
TEST(ChannelRange, ResolvedRangeCheckedAsAWhole) {
    const char *bad = "! ERROR : expected 0 <= first_chan <= last_chan <= 15 , not first_chan=%d, "
                      "last_chan=%d\n";
    const struct {
        ChannelRange q;
        // The resolved ends, expected in the outputs even when the range is refused, since the
        // refusal line prints them.
        int first, last;
        bool ok;
    } cases[] = {
        {{no, no, no}, 0, 15, true},  {{7, no, no}, 7, 7, true},     {{7, 3, no}, 3, 7, true},
        {{7, no, 6}, 7, 6, false},    {{16, no, no}, 16, 16, false}, {{no, -2, no}, -2, 15, false},
        {{no, no, 16}, 0, 16, false},
    };
    for (const auto &c : cases) {
        ko_test::clear_session_output(kCn);
        int first = 0, last = 0;
        EXPECT_EQ(ko::calib::ordered_channel_range(kCn, kNumChan, c.q, first, last), c.ok);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
        char line[200] = "";
        if (!c.ok) std::snprintf(line, sizeof line, bad, c.first, c.last);
        EXPECT_EQ(ko_test::take_session_output(kCn), line);
    }
}

// The wording changes only the text of the refusal. The range 9..2 lies within 0..15, so its order
// alone causes it.
TEST(ChannelRange, ResolvedRangeInEachCommandsWording) {
    using ko::calib::RangeWording;
    const struct {
        RangeWording wording;
        const char *line;
    } cases[] = {
        {RangeWording::ValidRange,
         "! ERROR: Please specify valid channel range in 0..15 not 9 to 2\n"},
        {RangeWording::InChannels,
         "! ERROR in channels, expected first=9 and last=2 in range 0..15\n"},
    };
    for (const auto &c : cases) {
        ko_test::clear_session_output(kCn);
        int first = 0, last = 0;
        EXPECT_FALSE(
            ko::calib::ordered_channel_range(kCn, kNumChan, {no, 9, 2}, first, last, c.wording));
        // Taken before the calls below, which may print lines of their own; the clear at the top
        // of the loop drops those.
        EXPECT_EQ(ko_test::take_session_output(kCn), c.line);
        // A path without channels passes no range.
        EXPECT_FALSE(ko::calib::ordered_channel_range(kCn, 0, {0, no, no}, first, last, c.wording));
        EXPECT_TRUE(
            ko::calib::ordered_channel_range(kCn, kNumChan, {no, 2, 9}, first, last, c.wording));
        EXPECT_EQ(first, 2);
        EXPECT_EQ(last, 9);
    }
}

// The first channel is checked before the last: with 16 and 2 only first_chan is named. The last
// must also not lie below the first, so 5 and 4 is refused even though the Plain line prints 0 as
// the lower bound.
TEST(ChannelRange, FirstThenLastInTheCommandsWording) {
    const struct {
        int first, last;
        // Selects the line for a bad last channel; a bad first channel reads alike in both
        // wordings.
        LastChanWording wording;
        const char *line;
    } cases[] = {
        {0, 15, LastChanWording::Plain, ""},
        {5, 5, LastChanWording::Ordered, ""},
        {16, 2, LastChanWording::Plain, "! ERROR : expected 0 <= first_chan <= 15 , not 16\n"},
        {-1, 2, LastChanWording::Ordered, "! ERROR : expected 0 <= first_chan <= 15 , not -1\n"},
        {5, 4, LastChanWording::Plain, "! ERROR : expected 0 <= last_chan <= 15 , not 4\n"},
        {5, 16, LastChanWording::Ordered,
         "! ERROR : expected 0 <= _chan <= 15, not 16 and first_chan < last_chan\n"},
    };
    for (const auto &c : cases) {
        ko_test::clear_session_output(kCn);
        // An empty expected line stands for acceptance, so the table needs no separate result
        // column.
        EXPECT_EQ(ko::calib::check_first_last(kCn, kNumChan, c.first, c.last, c.wording),
                  *c.line == '\0');
        EXPECT_EQ(ko_test::take_session_output(kCn), c.line);
    }
}

} // namespace
