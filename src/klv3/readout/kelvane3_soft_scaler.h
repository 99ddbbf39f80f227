#pragma once
// Software scalers: firmware without hardware scalers (the `soft_scalers`
// feature) has its readout threads count them into a 3D module of 32-bit
// words, "Scaler" (11 words per entry) by "Channel" (system channel) by
// "TimeFrame" (slots: frame f, sub-frame j at slot f*S + j, S the path's
// `scaler_num_sub_frames`, 0 counting as 1).  Words of an entry:
//   0 time count            1 reset ticks         2 reset count
//   3 all events            4 pile-up events      5 events at or above the
//   good threshold          6 those with the good-grade mark
//   7 events with the good-grade mark
//   8 sub-frame 0: the frame's time word (in the card's first channel);
//     in sub-frame runs also the frame's total ticks (slot f*S + 1) and
//     reset ticks (slot f*S + 2) of each channel
//   9, 10 in-window 0 and 1 events (channels with a region-of-interest table)
// The reads turn entries into the scaler set of kelvane3_scaler.h.
//
// Every slot a read or clear addresses must lie on the module's time axis;
// ranges are checked before anything is read, written or cleared (-6).

#include <cstdint>

inline constexpr int KLV3_SOFT_SCALER_WORDS = 11;

// Creates the module `mod_name` (11 x channels x num_tf) when the path has
// none (an existing one is used as it is) and sets the frame counts of the
// path and its cards (sub-frames 1).
int klv3_config_soft_scaler(int path, const char *mod_name, int num_tf);
namespace klv3 {
// A scaler module that the library keeps on a path (`scalers_mod`): the
// software scalers' here, the Kelvane3 Mini's sent scalers.
struct ScalerModuleKind {
    const char *fn;   // the name in the error texts
    const char *what; // the module in the error texts
    int words;        // words of an entry
};
// Zeroes the entries of the channels and frames (every sub-frame slot):
// 0; -2 for an invalid path; -6 for channels outside the path's channels,
// frames outside its scaler frames or slots beyond the module; -1 when the
// module is missing or unusable; each failure with its text.
int clear_scaler_module(const ScalerModuleKind &kind, int path, int first_chan, int first_frame,
                        int num_chan, int num_frames);
} // namespace klv3

// Zeroes the entries of the channels and frames (every sub-frame slot).
int klv3_soft_scaler_clear(int path, int first_chan, int first_frame, int num_chan, int num_frames);
// Whole frames.  On a path with sub-frames a frame's counts are the sums of
// its sub-frame slots, its time (scaler 0) the frame's total ticks.
int klv3_soft_scaler_read(int path, std::uint32_t *dest, unsigned first_scaler, unsigned first_chan,
                          unsigned first_t, unsigned n_scalers, unsigned n_chan, unsigned dt);
// Sub-frames: scaler s of sub-frame j, channel c, frame f at
// (((f - first_t)*n_chan + (c - first_chan))*n_sf + (j - first_sf))*n_scalers + (s - first_scaler).
int klv3_soft_scaler_read_sf(int path, std::uint32_t *dest, unsigned first_scaler,
                             unsigned first_sf, unsigned first_chan, unsigned first_t,
                             unsigned n_scalers, unsigned n_sf, unsigned n_chan, unsigned dt);

// For the readout thread of a sub-frame run: adds the frame's total ticks
// to word 8 of the channel's slot f*S + 1 and, with three sub-frames or
// more, its reset ticks to word 8 of slot f*S + 2 (slots beyond the frame
// counts are left alone).  0, -2, -6 for a channel or slot outside the
// module, -1 when the path has no module.  Not locked: each channel's
// entries belong to its own thread.
int klv3_soft_scaler_add_frame_ticks(int path, int chan, std::uint32_t frame,
                                     std::uint32_t total_ticks, std::uint32_t reset_ticks);
