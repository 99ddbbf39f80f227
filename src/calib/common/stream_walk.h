#pragma once
// The walk over the captured channels of one card: which scope stream holds
// which channel after a capture set-up, in the order the measurements visit
// them.

#include <type_traits>

namespace ko::calib {

// A first-generation card is captured in two halves of this many channels:
// half 1 holds channels 5.. of each card on the same streams as half 0.
constexpr int kChansPerHalf = 5;

// Where a capture set-up put the channels of every card: streams
// first_stream..last_stream hold consecutive channels of the card, and with
// need_upper4 a half's streams past the card's last channel hold nothing.
struct CapturedStreams {
    int first_stream = 0;
    int last_stream = -1;
    int need_upper4 = 0;
    int chans_per_card = 1;
};

// The stream of a channel in a capture of every channel of the path (one
// half, channel k of its card on stream first_stream + k).
struct StreamPlace {
    int card = 0;
    int stream = 0;
};

inline StreamPlace captured_place(const CapturedStreams &cs, int chan) {
    return {chan / cs.chans_per_card, cs.first_stream + chan % cs.chans_per_card};
}

// Calls visit(chan, stream) for every stream of card `card` in capture half
// `half` that holds a channel of first_chan..last_chan, in stream order.  A
// visit returning bool ends the walk with false as soon as it does; the
// walk returns true when it went through.
template <class Visit>
bool for_each_captured_channel(const CapturedStreams &cs, int half, int card, int first_chan,
                               int last_chan, Visit &&visit) {
    for (int stream = cs.first_stream; stream <= cs.last_stream; ++stream) {
        const int chan_of_card = kChansPerHalf * half + (stream - cs.first_stream);
        if (cs.need_upper4 && chan_of_card >= cs.chans_per_card) continue;
        const int chan = card * cs.chans_per_card + chan_of_card;
        if (chan < first_chan || chan > last_chan) continue;
        if constexpr (std::is_void_v<std::invoke_result_t<Visit, int, int>>) {
            visit(chan, stream);
        } else if (!visit(chan, stream)) {
            return false;
        }
    }
    return true;
}

} // namespace ko::calib
