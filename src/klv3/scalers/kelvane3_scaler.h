#pragma once
// Scalers and run progress.
//
// Scaler set: nine 32-bit scalers per channel and time frame, always in
// this order: 0 time (clock ticks of the frame), 1 reset ticks, 2 reset
// count, 3 all events, 4 all good events, 5 in-window 0 events, 6 in-window
// 1 events, 7 pile-up events, 8 the frame's time word again.
//
// Caller layout of every scaler read: for scalers scaler..scaler+n_scalers-1,
// channels chan..chan+n_chan-1 and frames t..t+dt-1, scaler s of channel h
// in frame f sits at ((f - t)*n_chan + (h - chan))*n_scalers + (s - scaler)
// (the sub-frame reads put the sub-frame between channel and scaler).
// A request must satisfy scaler + n_scalers <= 9 and chan + n_chan <= the
// path's channels; sums are taken without wrapping.
//
// Sources: the scaler memory of a Kelvane3 card (frames of 8*N + 2 words
// from the card's `scaler_start`: the frame number, the time word, 8 words
// per channel), the Kelvane3 Mini scaler DMA stream 4 (8 words per channel
// and frame), or the software scalers of the path.
//
// Progress: how many frames are complete on every card and channel, from
// the cards' descriptor checks or the readout threads' frame counters,
// with flags for overruns and mismatches; every distinct state can be kept
// in the progress module "klv3_progress<path>" (x 32768 samples, y one row
// per quantity with its label, t the chunks) for other processes.

#include <cstdint>

enum Klv3ErrFlag : int {
    Klv3ErrFlag_Playback = 1,
    Klv3ErrFlag_Scope = 2,
    Klv3ErrFlag_HistFramesOverRun = 4,
    Klv3ErrFlag_HistFramesMissing = 8,
    Klv3ErrFlag_ScalarOverRun = 16,
    Klv3ErrFlag_ScalarMissing = 32,
    Klv3ErrFlag_DiagHistOverRun = 64,
    Klv3ErrFlag_DescOverrun = 512,
    Klv3ErrFlag_TFMismatch = 1024,
    Klv3ErrFlag_DescSofEof = 2048,
    Klv3ErrFlag_DescCount = 4096,
    Klv3ErrFlag_SocketError = 8192,
    Klv3ErrFlag_CircBuffOverRun = 65536,
    Klv3ErrFlag_DescOverrunScalars = 131072,
    Klv3ErrFlag_TFMismatchScalars = 262144,
    Klv3ErrFlag_DescSofEofScalars = 524288,
    Klv3ErrFlag_DescCountScalars = 1048576,
    Klv3ErrFlag_SocketErrorScalars = 2097152,
    Klv3ErrFlag_CircBuffOverRunScalars = 16777216,
};

inline constexpr int KLV3_NUM_SCALERS = 9;
inline constexpr int KLV3_PROGRESS_SAMPLES = 32768;
inline constexpr int KLV3_PROGRESS_CHAN_TF = 272; // per-card and per-channel values

// Sizes every card's scaler region from its DMA status block (stream 4:
// start, size, descriptors) and keeps the smallest frame counts in the
// path.  0, -2, or the status read's code.
int klv3_config_scaler(int path);
int klv3_scaler_get_num_tf(int path);
int klv3_scaler_get_num_sub_frames(int path);

// Whole frames, from whichever source the path has.
int klv3_scaler_read(int path, std::uint32_t *dest, unsigned scaler, unsigned chan, unsigned t,
                     unsigned n_scalers, unsigned n_chan, unsigned dt);
// Kelvane3 Mini scaler stream; in circular mode frames wrap at the card's
// `scaler_num_tf`.
int klv3m_scaler_read(int path, std::uint32_t *dest, unsigned scaler, unsigned chan, unsigned t,
                      unsigned n_scalers, unsigned n_chan, unsigned dt);
// One card of such a read: `n_chan` is the caller's channel count (the
// output stride), `this_n_chan` the channels of this card from chanIdx.
int klv3m_scaler_read_board(int path, int thisPath, std::uint32_t *dest, unsigned scaler,
                            unsigned chanIdx, unsigned t, unsigned n_scalers, unsigned n_chan,
                            unsigned this_n_chan, unsigned dt);
// Sub-frames: software scalers, or sub-frame 0 alone (the whole frame) on
// hardware scalers.
int klv3_scaler_read_sf(int path, std::uint32_t *dest, unsigned scaler, unsigned first_sf,
                        unsigned chan, unsigned t, unsigned n_scalers, unsigned n_sf,
                        unsigned n_chan, unsigned dt);

// The frames complete on every card and channel (see above); flags and the
// furthest frame go to the outputs that are not null; quiet leaves out the
// diagnostic lines.  Negative on failure.
std::int64_t klv3_scaler_check_progress_details(int path, Klv3ErrFlag *flagsP, int quiet,
                                                std::int64_t *furthest_frame);
int klv3_scaler_check_progress(int path);
// The number of good scaler descriptors of a card.
int klv3_scaler_check_desc(int path, int card);

// Creates (or re-uses) the progress module of the path with `num_chunks`
// chunks of 32768 samples.
int klv3_progess_create(int path, int num_chunks);
// Records one poll: ret_tf and the per-card and per-channel values chan_tf
// (272 entries).
int klv3_progress_update(int path, std::int64_t ret_tf, std::int64_t *chan_tf);
// Records the acknowledge of frames tf..tf+num_tf-1 of system channels
// chan..chan+num_chan-1.
int klv3_progress_update_ack(int path, unsigned chan, unsigned tf, unsigned num_chan,
                             unsigned num_tf);
