#pragma once
// The receive thread of one channel of a farm-mode card: datagrams of
// 64-bit event words from the channel's UDP socket are copied to the
// channel's list-mode file, counted into its histogram and calibration
// histogram, into the path's software scaler module and frame status
// module, and their end-of-frame markers are acknowledged to the card.
//
// Datagram (little-endian 64-bit words w[0] .. w[M-1], at most 8800 bytes):
// the header w[0] (bits 0-23 the card's frame number, 24-55 the frame time,
// 56 delete flag, 57-58 frame status, 59 end of frame, 60-63 channel of the
// card), event and reset words, the ticks word w[N-1] (low half clock
// ticks, high half ticks in resets), optional padding (trailer bit 61: P
// words, the last holding P in its low half) and the trailer w[M-1] (bits
// 62 and 63 set).  An end-of-frame datagram has N = 2.
//
// List-mode record, one per datagram: the 64-bit count N, then w[0] ..
// w[N-1].  End-of-frame acknowledge, sent on the channel's socket: six
// 32-bit little-endian words 0, 0xC0000000, frame number, channel of card,
// 0, 0.

#include "klv3/readout/kelvane3_soft_scaler.h"
#include "klv3/system/kelvane3.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// The thread body; its argument is the channel's Histogram record.  Ends
// on a stop request (kelvane3_thread.h) or a socket error (null, error text
// set).
void *klv3_read_and_histogram_hgt64(void *record);

namespace klv3 {

class Hgt64;

// One channel's datagrams taken as its receive thread takes them, without
// the socket: the thread reads each datagram and hands it to the same code.
class Hgt64Receiver {
  public:
    explicit Hgt64Receiver(Histogram &record);
    ~Hgt64Receiver();
    Hgt64Receiver(const Hgt64Receiver &) = delete;
    Hgt64Receiver &operator=(const Hgt64Receiver &) = delete;

    // Resolves the record's top and card paths; false with the error text.
    bool start();
    // Takes one datagram of `bytes` bytes, its own length: one longer than
    // the 8800 bytes a card sends, or too short for header and trailer, is
    // counted as dropped.
    void take(const void *datagram, std::size_t bytes);

  private:
    std::unique_ptr<Hgt64> impl_;
};

// What the thread needs of the software scaler module (made by the
// software scaler set-up, "klv3_scalers%d", kept in the top path's
// scalers_mod): a 3D module of 32-bit words, x = the 11 words of one entry,
// y = the system channel, t = the slot (frame f, sub-frame j at slot
// f x scaler_num_sub_frames + j), so that the entry of (channel c, slot s)
// starts at word (s x num_chan + c) x 11 of the data.  The thread writes
// the module's memory directly: whoever makes the module reserves its data
// (ko::datamod::reserve_span), as the histogram modules are.
namespace soft_scaler {
inline constexpr int kWords = KLV3_SOFT_SCALER_WORDS;
enum Word : int {
    kLiveTicks = 0,  // clock ticks of the datagrams' spans
    kResetTicks = 1, // ticks spent in resets
    kResets = 2,
    kAllEvents = 3,
    kPileUp = 4,
    kGood = 5,       // at or above the good threshold
    kGoodMarked = 6, // and carrying the good-grade mark
    kMarked = 7,     // carrying the good-grade mark
    kFrameTime = 8,  // frame time of the end-of-frame marker; sub-frame runs: the
                     // frame's ticks (sub-frame 1) and reset ticks (sub-frame 2)
    kInWindow0 = 9,  // only with a region-of-interest table
    kInWindow1 = 10,
};
} // namespace soft_scaler

// The frame status module ("klv3_tf_status%d", kelvane3_tf_status.h): x the
// frame slot, y the row, t the system channel.
namespace tf_status {
enum Row : int {
    kStarts = 0,  // frame starts in circular mode, less those read
    kExtLow = 1,  // extended frame number, low and high halves
    kExtHigh = 2, //
    kStatus = 3,  // the frame status bits of the header
};
} // namespace tf_status

} // namespace klv3
