#pragma once
// The run format of a channel (energy bins, the aux1 axis with its mode and
// threshold or sub-frames, the aux2 axis of ADC bits), the geometry it gives
// the channel's Histogram record and the number of time frames that fit in
// the channel's histogram buffer; and the two channel control words.
//
// Every call takes (path, chan) and returns 0 (or the count it names) or a
// negative code with the library's error text (kelvane3.h).  A negative
// chan means every channel in use, as each call says.

#include "klv3/system/kelvane3.h"

#include <cstdint>

// Channel control: the word is kept as the channel's explicit copy and its
// good-grade mode (bits 15-16) in the Histogram record.  A negative chan
// sets every channel and returns the last result (-1 without channels).
int klv3_set_chan_cont(int path, int chan, std::uint32_t chan_cont);
int klv3_get_chan_cont(int path, int chan, std::uint32_t *chan_cont);
int klv3_set_chan_cont2(int path, int chan, std::uint32_t chan_cont2);
// The maximum averaging length, 128 << (bits 24-26 of channel control).
int klv3_get_max_ave(int path, int chan);

// Raw words: the format register (set: every channel for a negative chan)
// and the number of sub-frames.
int klv3_set_format_reg(int path, int chan, std::uint32_t format);
int klv3_get_format_reg(int path, int chan, std::uint32_t *format);
int klv3_set_num_sub_frames_reg(int path, int chan, std::uint32_t sub_frames);
int klv3_get_num_sub_frames_reg(int path, int chan, std::uint32_t *sub_frames);
// Aux1 mode and threshold out of the format register; either may be null.
int klv3_get_aux1_mode(int path, int chan, int *aux1_mode, int *aux1_thres);

// Sets the run format and answers the number of time frames that fit (the
// geometry is stored only when the call goes on to write the registers).
// aux1_mode 100 stores mode 0 with the format's bit 3 set; flags bits 1-2
// and 31 go into the word, bits 1-2 = 01 widening aux1 by one bit.
int klv3_format_run(int path, int chan, int aux1_mode, int aux1_thres, int aux2_cont, int flags,
                    int aux2_mode, int nbits_eng);
// Sub-frame scaler mode (firmware with time-stamp output only).
int klv3_format_sub_frames(int path, int chan, int just_good, int just_good_thres, int flags,
                           int nbits_eng, int num_sub_frames, int ts_divide);
int klv3_format_run_int(int path, int chan, int aux1_mode_in, int aux1_thres, int aux2_cont,
                        int flags, int aux2_mode, int nbits_eng, int num_sub_frames, int ts_divide);

// Reads a channel's geometry back from its format and sub-frame registers
// into its Histogram record and the outputs (each may be null).
int klv3_read_format(int path, int chan, int diag_hist, int *num_used_chanP, int *nbins_eng,
                     int *nbins_aux1, int *nbins_aux2, int *nbins_tf);
