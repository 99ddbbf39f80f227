#pragma once
// Playback memories loaded from recordings.  A card with a playback
// function replays its playback memory (the data area of DMA stream 1) in
// place of its ADCs, from the start again when it reaches the end.  The
// loaders build a whole playback image in host memory (rows of `nstreams`
// 16-bit words, stream s in column s), upload it card by card with
// klv3_write_playback_data, set the playback stream count (bit 8 of global
// register 4 on the newer generations) and the playback run flag.
//
// Words of the image: 4 .. 65531 analogue samples (clamped), 0xFFFF the
// channel's reset rises, 0x0000 it falls, 0xFFFE a global reset rises,
// 0xFFFD both rise, 0x0001 the global reset falls, 0x0002 it falls with the
// channel's reset (both end).  Only the edges of the flags are coded.
//
// Sources: 100 x file index + stream within the file (negative: none), one
// per playback stream.  Results: that of klv3_set_run_flags, or a negative
// code with the library's error text.  Failures before the upload leave the
// cards untouched.

#include "klv3/system/kelvane3.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

// k3 multi-stream files (headerless streams of 16-bit samples, one stream
// after the other): up to 10 names to the first null; file_streams_list
// holds each file's stream count (0: from its size and the memory).
int klv3_playback_load_k3_multi(int path, int card, const char *const *file_list, const int *src,
                                const int *file_streams_list, int str0dig, int smooth_join,
                                int enb_higher_chan, int no_retry, int kelvane4_dig,
                                int glob_reset);
int klv3_playback_load_k3(int path, int card, const char *filename, const int *src,
                          int file_streams, int str0dig, int smooth_join, int enb_higher_chan,
                          int no_retry, int kelvane4_dig, int glob_reset);
// The columns of `write_buff` whose source lies in file `fnum`, from the k3
// layout of `file_streams` streams of `file_num_t` samples at `file_offset`
// of `fd`.  0 or -1.
int klv3_playback_load_k3_internal(int path, int fd, const char *filename, int fnum, int nstreams,
                                   const int *src, int file_streams, int str0dig, int smooth_join,
                                   int no_retry, int kelvane4_dig, int glob_reset,
                                   std::uint16_t *write_buff, std::size_t file_num_t,
                                   std::size_t max_playback_num_t, off_t file_offset);
// k2 files (a 32-bit word per row holding the pair of streams 2k, 2k + 1 of
// file k as 14-bit samples with the global reset at bit 14 and the reset at
// bit 15), or with do_test a ramp on every stream.
int klv3_playback_load_k2(int path, int card, const char *filename0, const char *filename1,
                          const char *filename2, const char *filename3, const char *filename4,
                          const char *filename5, const char *filename6, const char *filename7,
                          int do_test, int do_scale, int do_swap, int reverse, int smooth_join,
                          int glob_reset, int enb_higher_chan, int no_retry);
// Hides the join from row from_offset back to row to_offset of one column
// (dstp: row 0 of the column, rows nstreams words apart) inside a reset:
// reset 10 rows before a 40-step ramp from the last good value before the
// join to the first good one after it, ending at row to_offset.  A
// from_offset of 60 or less leaves the column as it is.
void klv3_playback_smooth_wrapround(std::uint16_t *dstp, int nstreams,
                                    std::size_t max_playback_num_t, int from_offset, int to_offset);

namespace klv3 {

// An analogue sample as a playback word: 4 .. 65531.
inline std::uint16_t playback_clamp(long v) {
    return static_cast<std::uint16_t>(v < 4 ? 4 : v > 65531 ? 65531 : v);
}
// A word that is not an analogue sample.
inline bool playback_code_word(std::uint16_t w) {
    return w < 4 || w > 65531;
}
// The 16-bit words of an image kept as whole 32-bit words (so that it
// uploads as they are): two to each, in the host's order.
std::span<std::uint16_t> words16(std::span<std::uint32_t> image);

// The reset coding of one stream: each sample with its reset flag R and
// global reset flag G (ignored unless glob_reset) gives one word.
struct PlaybackResetCoder {
    bool reset_true = false; // the channel is in reset
    bool gr_true = false;    // a global reset is active
    std::uint16_t code(long value, bool r, bool g, bool glob_reset);
};

// Playback streams a load uses: from the firmware's count, the generation
// and the request for the higher count; -1 when that is refused.
int playback_nstreams(int firmware_streams, KelvaneGeneration gen, bool enb_higher_chan);

// What the loaders share once the sources are read: the selected cards, the
// stream count and the image size.
struct PlaybackGeometry {
    int first_card = 0, last_card = 0;
    int nstreams = 0;
    std::uint32_t max_nbytes = 0;
    std::size_t max_num_t = 0;
};
// The path, the cards (card -1: every card), the largest playback memory
// of the selected cards and the stream count; `fn` names the loader in the
// texts.  0 or a negative code.
int playback_geometry(const char *fn, int path, int card, int enb_higher_chan, PlaybackGeometry &g);
// The image to cards first..last, each its own memory size ("Writing ..."
// with the card when `name_card`).  0 or a negative code.
int playback_upload(const char *fn, int path, int first, int last, const std::uint32_t *image,
                    int no_retry, bool name_card);
// Register 4's stream-count bit on the newer generations and the playback
// run flag: the run-flag call's result or a negative code.
int playback_switch_on(const char *fn, int path, int first, int last, int nstreams,
                       bool print_masks);

// The layout of a k3 file of `size` bytes: `file_streams` streams of equal
// length, or with 0 as many streams of max_num_t samples as the size
// holds.  0, or -1 with the error text (`fn` names the loader).
int playback_k3_layout(const char *fn, long size, int file_streams, std::size_t max_num_t,
                       int &streams, std::size_t &file_num_t);
// Columns 2k and 2k + 1 of the image (rows of `ns` words, max_t rows) from
// the words of k2 file k (byte-swapped first with do_swap), repeated to
// fill the memory and coded as playback words.
void playback_k2_columns(std::uint16_t *img, int ns, std::size_t max_t, int k,
                         std::span<std::uint32_t> words, bool do_scale, bool do_swap, bool reverse,
                         bool smooth_join, bool glob_reset);

} // namespace klv3
