// The channel range of a calibration command.

#include "calib/common/channel_range.h"

#include "calib/common/calib_common.h"
#include "session_api/session_api.h"

namespace ko::calib {

// Applies chan, then first, then last over the full range, so with n = 32, chan 5 and last 9 give
// 5..9. Each value is checked against the path alone, not against the other end. On a refusal,
// first and last keep what was applied so far.
bool channel_range(int cn, int n, const ChannelRange &q, int &first, int &last,
                   const ChannelWords &words) {
    first = 0;
    last = n - 1;
    if (q.chan) {
        if (!check_chan(cn, words.chan, *q.chan, n)) return false;
        first = last = *q.chan;
    }
    if (q.first) {
        if (!check_chan(cn, words.first, *q.first, n)) return false;
        first = *q.first;
    }
    if (q.last) {
        if (!check_chan(cn, words.last, *q.last, n)) return false;
        last = *q.last;
    }
    return true;
}

// Applies all qualifiers unchecked and then tests only the result, so an out-of-range chan passes
// if first and last both override it. The refused values stay in first and last.
bool ordered_channel_range(int cn, int n, const ChannelRange &q, int &first, int &last,
                           RangeWording wording) {
    first = 0;
    last = n - 1;
    if (q.chan) first = last = *q.chan;
    if (q.first) first = *q.first;
    if (q.last) last = *q.last;
    // One chain covers both bounds and the order: chan 5 with last 3 resolves to 5..3 and is
    // refused, as is any range when n is 0.
    if (0 <= first && first <= last && last < n) return true;
    switch (wording) {
    case RangeWording::FirstChanLastChan:
        sv_printf(cn,
                  "! ERROR : expected %d <= first_chan <= last_chan <= %d , not first_chan=%d, "
                  "last_chan=%d\n",
                  0, n - 1, first, last);
        break;
    case RangeWording::ValidRange:
        sv_printf(cn, "! ERROR: Please specify valid channel range in 0..%d not %d to %d\n", n - 1,
                  first, last);
        break;
    case RangeWording::InChannels:
        sv_printf(cn, "! ERROR in channels, expected first=%d and last=%d in range 0..%d\n", first,
                  last, n - 1);
        break;
    }
    return false;
}

// Tests first before last, so a call prints at most one line, and the wording choice affects only
// the line for last.
bool check_first_last(int cn, int n, int first, int last, LastChanWording wording) {
    if (first < 0 || first >= n) {
        sv_printf(cn, "! ERROR : expected %d <= first_chan <= %d , not %d\n", 0, n - 1, first);
        return false;
    }
    // Equal ends pass, so a single channel is a valid range.
    if (last >= first && last < n) return true;
    if (wording == LastChanWording::Plain)
        sv_printf(cn, "! ERROR : expected %d <= last_chan <= %d , not %d\n", 0, n - 1, last);
    else
        sv_printf(cn, "! ERROR : expected %d <= _chan <= %d, not %d and first_chan < last_chan\n",
                  0, n - 1, last);
    return false;
}

} // namespace ko::calib
