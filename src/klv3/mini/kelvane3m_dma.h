#pragma once
// The Kelvane3 Mini's part of a run start: its histogram streams (stream 5
// histogram frames, stream 8 event list) and, before run mode is entered,
// the wait for the card to finish clearing its histogram memory followed by
// the flush and reset of the readout streams.

#include <cstdint>

namespace klv3 {

// Builds and starts the histogram streams of one Mini card: stream 5 with
// run flag 8 outside event-list readout, started at the fixed time frame
// `fixed` (circular with run flag 0x100); stream 8 with run flag 0x10 or in
// event-list readout (8192-byte blocks in event-list readout).  0, or the
// failing command's code with the start's text.
int mini_start_hist_streams(int path, int card, bool first_card, std::uint32_t fixed);

// Waits, card by card over first..last, until bit 16 of status register A
// (histogram memory clearing) is clear, reading it at most 100 times; then
// flushes and resets the readout of `card` (-1: every card).  0, -1 after
// the timeout, or the failing call's code.
int mini_start_wait_and_reset(int path, int card, int first, int last);

} // namespace klv3
