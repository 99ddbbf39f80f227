#pragma once
// The channel range of a calibration command from its channel qualifiers.
// Each command keeps the words its refusals have always used: the
// qualifiers' names differ between commands ("src", "first-chan", ...),
// so they are arguments here rather than copies of the checks.

#include <optional>

namespace ko::calib {

// The qualifiers: one channel, or the first and last of a range (first
// and last override chan).
struct ChannelRange {
    std::optional<int> chan, first, last;
};

// The words naming chan, first and last in the refusal lines.
struct ChannelWords {
    const char *chan = "chan";
    const char *first = "first";
    const char *last = "last";
};
// The reset and crosstalk measurements name all three the source.
inline constexpr ChannelWords kSourceWords{"src", "src", "src"};

// first..last from the qualifiers (the whole path 0..n - 1 without any),
// each qualifier checked as it is applied: false after
// "! ERROR : expected 0 <= <word> <= n - 1 , not <value>".
bool channel_range(int cn, int n, const ChannelRange &q, int &first, int &last,
                   const ChannelWords &words = {});

// How a refused resolved range is worded.
enum class RangeWording {
    // "! ERROR : expected 0 <= first_chan <= last_chan <= n - 1 , not
    // first_chan=<first>, last_chan=<last>"
    FirstChanLastChan,
    // "! ERROR: Please specify valid channel range in 0..n - 1 not <first> to <last>"
    ValidRange,
    // "! ERROR in channels, expected first=<first> and last=<last> in range 0..n - 1"
    InChannels,
};

// first..last from the qualifiers, the resolved range checked as a whole
// (0 <= first <= last < n): false after the line.
bool ordered_channel_range(int cn, int n, const ChannelRange &q, int &first, int &last,
                           RangeWording wording = RangeWording::FirstChanLastChan);

// How a refused last channel is worded by the commands that check the
// resolved first and last one after the other.
enum class LastChanWording {
    Plain,   // "expected 0 <= last_chan <= n - 1 , not <last>"
    Ordered, // "expected 0 <= _chan <= n - 1, not <last> and first_chan < last_chan"
};

// Checks a resolved range: first inside the path, then last inside it and
// not below first.  False after the line.
bool check_first_last(int cn, int n, int first, int last, LastChanWording wording);

} // namespace ko::calib
