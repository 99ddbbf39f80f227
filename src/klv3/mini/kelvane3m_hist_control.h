#pragma once
// Histogram control of the Kelvane3 Mini where the histograms live in card
// memory: clears of the card's histogram-frame buffer (DMA stream 5),
// acknowledge of circular-buffer frames by handing their descriptors back
// to the card (streams 5 and 4), and the frame status records and markers
// the card keeps, read from the card.

#include "klv3/readout/kelvane3_tf_status.h"

// Circular mode: gives frames tf .. tf + num_tf - 1 (wrapped at each
// card's buffers) of the cards of channels chan .. chan + num_chan - 1
// back to the card, once per card, on the histogram-frame and scaler
// streams.
int klv3m_histogram_circ_ack(int path, int chan, int tf, int num_chan, int num_tf);
// The card's status records (24 bytes each) and markers of frames tf ..
// tf + ntf - 1 of the stream in use (histogram frames with run flag 8, else
// scalers with run flag 4); tf wraps in circular mode.
int klv3m_histogram_get_tf_status_block(int path, int chan, unsigned tf, unsigned ntf,
                                        Klv3TFStatus *tf_status);
int klv3m_histogram_get_tf_markers(int path, int chan, unsigned tf, unsigned num_tf, int *markers);

namespace klv3 {

// The Mini part of a histogram clear, channels c0 .. c0 + nc - 1 (an
// explicit range) and frames first_frame .. + num_frames - 1 (negative:
// all): the scaler module (when the card sends scalers; all frames are its
// whole frame range), then the card's histogram-frame buffer, card by card.
// 0, or a negative code with the text.
int mini_clear(int path, int c0, int nc, int first_frame, int num_frames);

// The scaler status module's "Used" entries of frames tf .. tf + num_tf - 1
// (wrapped at the scaler frames) of channels chan .. chan + num_chan - 1
// set to 0.  0, or -1 with the text.
int mini_ack_scaler_status(int path, int chan, int tf, int num_chan, int num_tf);

} // namespace klv3
