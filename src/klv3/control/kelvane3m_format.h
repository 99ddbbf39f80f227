#pragma once
// The Kelvane3 Mini's part of the run format: the card memory layout
// carries the number of energy bits, and the read-back takes the frame
// counts and diagnostic buffer sizes from the card's DMA status block.

namespace klv3 {

// Before a Mini channel takes `nbits_eng`: stops the card's histogramming
// when the bit count changes in histogram-frames readout, then sends the
// card's layout again with bits 20-23 replaced by the bit count (nothing is
// sent when the layout is already in force).  0, or -1 with the text.
int mini_format_layout(int path, int chan, int nbits_eng);

// Read-back of a Mini channel: the card's histogram-frame count, the
// path's (smallest over its cards), the channel's diagnostic buffer size
// and the memory layout from the card's status block.  *num_used_chan (when
// not null) gets the channels in use: bits 24-29 of the layout (the path's
// channel count when 0), summed over the cards on a system path.  0, or the
// status read's code with the text.
int mini_read_format_card(int path, int chan, int *num_used_chan);

} // namespace klv3
