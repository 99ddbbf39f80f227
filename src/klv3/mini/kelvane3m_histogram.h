#pragma once
// Histogram data that a Kelvane3 Mini card keeps in its own memory, read
// over the board transport on the caller's thread:
//
//  - the diagnostic histograms, one DMA buffer per channel (stream 9 + the
//    channel's index on its card), filled while the diagnostic run flag
//    (0x10) is set.  Their shape is the diagnostic format
//    (klv3_get_format_diag with diag_hist 1): E energy bins, M = aux1 x
//    aux2 auxiliary rows; frame f, row a, bin e at word f x F + a x E + e
//    (F = E x M).  A channel holds diag_bufsiz / F frames, counted as one
//    when its buffer is smaller than a frame; words past the end of the
//    buffer read as 0.
//  - the histogram frames, DMA stream 5 of each card in hist-frames mode
//    (neither hist-frames nor hist-list readout over TCP): frame f holds
//    the card's N channels side by side, channel k bin e at word
//    (f x N + k) x E + e; hist_frames_num_tf frames, wrapped (frame t at
//    t mod hist_frames_num_tf) in circular-buffer mode (run flag 0x100).
//
// Caller layouts, 32-bit words, the last index fastest:
//  - 4-D diagnostic reads: frame, channel, aux row, energy;
//  - 3-D diagnostic reads: frame, row y = channel x M + aux row, energy;
//  - frames reads: frame, channel, energy.
//
// Every call checks the whole request before it transfers or zeroes
// anything (negative origins or counts, empty counts and regions that do
// not fit are refused with -6), so a refused call leaves the caller's
// buffer and the card's memory as they were.  A transport failure part way
// through keeps what was copied before it and returns the transport's code.

#include <cstdint>

// Diagnostic histograms: a region of channels chan .. chan + num_chan - 1
// (every one of the same diagnostic format).
int klv3_diag_histogram_read4d(int path, std::uint32_t *buffer, int eng, int aux, int chan, int tf,
                               int num_eng, int num_aux, int num_chan, int num_tf);
// The 4-D read of one channel.
int klv3_diag_histogram_read_chan(int path, std::uint32_t *buffer, int chan, int eng, int aux,
                                  int tf, int num_eng, int num_aux, int num_tf);
// x the first energy bin, y the first row, t the first frame; every
// channel of the path must share channel 0's diagnostic format.
int klv3_diag_histogram_read3d(int path, std::uint32_t *buffer, int x, int y, int t, int dx, int dy,
                               int dt);

// Histogram frames of a Mini in hist-frames mode (the library's histogram
// reads come here on such a system); its texts carry the label
// "klv3_histogram_read".
int klv3m_histogram_read_frames(int path, std::uint32_t *buffer, int eng, int chan, int tf,
                                int num_eng, int num_chan, int num_tf);

// Zeroes frames first_frame .. + num_frames - 1 of the diagnostic buffers
// of channels first_chan .. + num_chan - 1.  A negative first_chan or
// num_chan means every channel, a negative first_frame or num_frames each
// channel's whole buffer.
int klv3_diag_histogram_clear(int path, int first_chan, int num_chan, int first_frame,
                              int num_frames);

// Has the card fill a channel's diagnostic buffer (chan -1: every channel,
// stopping at the first failure) with its test pattern, starting at the
// channel number shifted into the top four bits.
int klv3_diag_histogram_write_test_pat(int path, int chan);
