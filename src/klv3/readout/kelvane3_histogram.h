#pragma once
// Per-channel histogramming over the 10G UDP link: the histogram and
// calibration modules of the channels, each card's receive sockets, look-up
// entries, channel numbering and receive thread, list-mode files, and the
// counters (dropped packets, busy) that commands poll.
//
// A card that is not in farm mode sends 32-bit event datagrams: N event
// words (bits 28-31 the channel of the card, bits 0-27 the counter's index
// in that channel's histogram memory) and an 8-byte trailer (the frame
// number; bits 0-27 the packet number of the frame, bit 29 "the last event
// word is padding", bit 30 "last packet of the frame").  One thread per card
// counts them into the histograms of the card's channels.

#include "klv3/system/kelvane3.h"

#include <cstddef>
#include <cstdint>

// The body of a card's 32-bit event thread; its argument is the card's
// channel-0 record.  Ends on a stop request or a socket error.
void *read_and_histogram(void *record);

namespace klv3 {

// The largest 32-bit event datagram a card sends, in bytes.
inline constexpr std::size_t kMaxEventDatagram = 9000;

// What the 32-bit event thread does with one datagram: its frame check
// against the record `h` (the card's channel 0; gaps go to dropped_frames),
// then each event word counted into the histogram of its channel of `card`.
// `bytes` is the datagram's own length; `words` holds it when it is at most
// kMaxEventDatagram (a longer one, or one not made of whole words or
// shorter than its trailer, is ignored).
void take_event_datagram(Histogram &h, const KLV3Path &card, const std::uint32_t *words,
                         std::size_t bytes);

} // namespace klv3

// Create or re-link the histogram modules (4096 x frames, "klv3_sys%d_chan%d"
// or root_name + channel; two-digit channels in systems of more than 10) of
// one channel or (chan < 0) of all channels and bind them to the channels.
// With chan < 0 and do_init 0 the number of channels in use is first taken
// from the modules that already exist.
int klv3_histogram_mkmod(int path, int chan, const char *root_name, int num_tf, int do_init);
// The same for the calibration histograms (1024 x frames); num_tf < 0 takes
// the path's total_scaler_num_tf.
int klv3_calib_histogram_mkmod(int path, int chan, const char *root_name, int num_tf);

// Sockets, farm look-up entries, channel numbering and receive thread(s)
// of one card; disable_udp_init carries Klv3InitUDP_DisHistLUT and
// Klv3InitUDP_DisHistThreads.
int klv3_config_histogram_udp(int path, int card, const char *hostIPaddress, int hostPort,
                              const char *femIPaddress, int femPort, int disable_udp_init);
// Stops and restarts the per-channel threads of farm-mode cards (card -1:
// every card).
int klv3_config_histogram_threads(int path, int card);

// List-mode files "<root>_ch%02d.dat" of one system channel or (-1) all.
int klv3_histogram_start_list_mode(int path, int chan, const char *root_name);
int klv3_histogram_stop_list_mode(int path, int chan);

// The dropped-packet count of the channel's card.
int klv3_histogram_get_dropped(int path, int chan);
// Keeps the library's error text as the reason the channel's receive thread
// ended; klv3_histogram_get_dropped then reports that the thread stopped.
void klv3_histogram_keep_thread_error(Histogram &h);
// What to do about a receive thread that ended on an error, ending the
// texts that report it.
inline constexpr const char *klv3_histogram_restart_hint =
    "the next 'hist start' (or the same 'kelvane3 config' line) starts it again once its "
    "modules are whole";
// 0 when no receive thread of the card (every card for -1) has ended on an
// error; else -1 with "<fn>: the receive thread of card C channel N has
// stopped: <reason>; <klv3_histogram_restart_hint>".
int klv3_histogram_check_threads(const char *fn, int path, int card);
// 1 while the channel's receiver works or data wait for it, 0 while it waits.
int klv3_histogram_is_busy(int path, int chan);
int klv3_histogram_is_any_busy(int path);

// The record of channel chan_of_card of a card (of the card's leaf path on
// a system path), or null with the error text.
Histogram *klv3_get_histogram_ptr(int path, int card, int chan_of_card);

// Sets the new-frame callback of one channel or (-1) all: late != 0 the one
// called after a frame's data, else the one called before; the other is
// cleared.
int klv3_histogram_set_new_frame_callback(int path, int chan, Klv3NewFrameCallback new_frame,
                                          void *user_ptr, int late);
