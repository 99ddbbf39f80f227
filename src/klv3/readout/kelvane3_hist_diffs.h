#pragma once
// The receive thread of one channel of a card whose firmware sends scope
// differences (output format 8): each channel streams its ADC samples as
// 10-bit codes in datagrams of 64-bit little-endian words, and the thread
// writes every sample, at the index of its 26-bit timestamp, into 2^26-entry
// streams of the path's scope module (layout 1): the channel's samples, and
// on channel 0 of the card the time frame and count enable of each sample.
//
// Datagram (words w[0] .. w[W-1]): w[0] the first marker word, w[1] ..
// w[W-2] data and marker words, w[W-1] the trailer (bit 61: padded, the low
// half of w[W-2] holding the number of padding words before the trailer).
// Marker word: bits 60-63 = 1, 59 first word of a datagram, 55-58 channel
// of card, 54 count enable, 30-53 time frame, 0-25 timestamp.  Data word:
// six 10-bit codes from bit 0 up: 0 padding, 1..3 an absolute value in the
// next two codes (9 bits each, high half first), 4..1023 the difference
// code - 128.

#include "klv3/system/kelvane3.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The thread body; its argument is the channel's Histogram record, whose
// diffs_ptr, tf_ptr and dig_ptr point at 2^26-sample streams.  Ends on a stop
// request (kelvane3_thread.h) or a socket error (error text set).
void *read_and_save_diffs(void *record);

namespace klv3::diffs {

inline constexpr std::uint32_t kSamples = 1u << 26; // entries of each stream
inline constexpr std::size_t kMaxWords = 1100;      // the receive area
// A marker comes behind its samples only by what the card had packed before
// the frame changed, never more than one datagram carries: one further
// behind re-labels only this many samples before the data timestamp.
inline constexpr std::uint32_t kRelabelReach = kMaxWords * 6;

// Where the decoded samples go (each kSamples entries); tf and dig are
// written only when `shared` is set (the card's channel 0).
struct Streams {
    std::uint16_t *diffs = nullptr, *tf = nullptr, *dig = nullptr;
    bool shared = false;
};

// Who is decoding, for the messages.
struct Who {
    int path = 0, card = 0, chan_of_card = 0, chan_of_system = 0;
    int debug = 0;
};

// The decoder of one channel's stream; its state runs on from datagram to
// datagram.  Every stream write is a relaxed store: other threads and
// processes read the module while it fills.
class Decoder {
  public:
    // Decodes one datagram of `bytes` bytes at `w`.  False when it is
    // dropped undecoded: shorter than two words, not whole words, or padded
    // with more words than it carries between its first word and trailer.
    bool datagram(const std::uint64_t *w, std::size_t bytes, const Who &who, const Streams &out);

    std::uint64_t stored() const { return stored_; }
    std::uint32_t data_ts() const { return data_ts_; }
    std::uint64_t datagrams() const { return datagrams_; }
    // Entries of the time-frame and count-enable streams written for
    // markers behind the data: at most kRelabelReach plus the samples
    // stored per datagram, however many markers it holds.
    std::uint64_t relabelled() const { return relabelled_; }

  private:
    // A marker behind the data: the `back` samples before the `at`-th
    // sample of the datagram take its time frame and count enable.
    struct Relabel {
        std::uint32_t back, at, tf, ce;
    };

    void first_word(std::uint64_t w, const Who &who);
    void marker(std::uint64_t w, std::size_t index, const Who &who, const Streams &out);
    // The datagram's re-labels, each where no later marker or sample wrote.
    void relabel(std::uint32_t base, std::uint32_t end, const Streams &out);
    // A run of data words, decoded with the state held in locals.
    void data_words(const std::uint64_t *w, std::size_t n, const Who &who, const Streams &out);

    std::int32_t value_ = 0;
    std::uint32_t prev_ = 0, pprev_ = 0;
    std::uint32_t data_ts_ = 0;
    std::uint32_t tf_ = 0, ce_ = 0;
    std::uint32_t pending_ts_ = 0, pending_tf_ = 0, pending_ce_ = 0;
    std::uint64_t stored_ = 0, datagrams_ = 0;
    std::uint64_t relabelled_ = 0;
    // The markers behind the data of the datagram being decoded.
    std::vector<Relabel> relabels_;
    std::uint64_t stored_before_ = 0; // the stored count at its start
};

} // namespace klv3::diffs
