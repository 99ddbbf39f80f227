#pragma once
// Playback memories loaded from det files of scope recordings (a frame per
// card recorded, a row per stream, a column per sample), with the stream
// mapping, digital streams, smoothing, upload and switch-on of the k3
// loader (kelvane3_playback.h).
//
// Cards and frames: hw_card n and file_card m >= 0 load card n from frame
// m; file_card negative reads frame n; hw_card -1 loads every card from
// frame m, or with file_card negative card q from frame q (each card its
// own image, uploaded as it is built).  Only files of 16-bit samples are
// taken.  The result of klv3_set_run_flags, or a negative code.

int klv3_playback_load_detfile_multi(int path, int hw_card, const char *const *file_list,
                                     const int *src, int file_card, int str0dig, int smooth_join,
                                     int enb_higher_chan, int no_retry, int kelvane4_dig,
                                     int glob_reset);
