#pragma once
// The cards' internal time frame generator: it steps a card through a
// number of time frames of a fixed collection time, with a gap between
// frames, optionally pausing before every frame (or the first only) until a
// software or hardware trigger, counting triggers instead of time, or
// emitting test markers.
//
// Generator words (global registers 11, 12 and 15 on a Kelvane3 card,
// 16-18 on the newer generations):
//   word 0: collection time in clock cycles (count-trigger mode: triggers
//           per frame);
//   word 1: bits 0-23 number of frames, 24-26 trigger mode, 27-28
//           acquire-in-pause mode, 29 zero, 30-31 gap mode;
//   word 2: bits 0-15 marker frame, 16-31 marker period - 1 (0 without
//           markers).
// Bit 28 of global timing register A (global 2) runs the generator; time
// status register A (global 34) shows bits 0-23 the current frame, 24
// counting, 25 running, 26 paused, 27 finished.
//
// The card's `timing_generator` feature names the variant: 0 none, 1 the
// first (no acquire-in-pause), 2 with continuous mode and acquire-in-pause,
// 3 with test markers, 4 with count-trigger mode, 5 with markers and
// count-trigger mode.

#include <cstdint>

enum Klv3IpxrTrigMode : int {
    KLV3_IPXR_TRIG_MODE_FREE = 0,
    KLV3_IPXR_TRIG_MODE_SOFTWARE = 1,
    KLV3_IPXR_TRIG_MODE_HARDWARE = 2,
    KLV3_IPXR_TRIG_MODE_PLAYBACK_GR0 = 3,
    KLV3_IPXR_TRIG_MODE_SOFTWARE_FIRST = 5,
    KLV3_IPXR_TRIG_MODE_HARDWARE_FIRST = 6,
};

enum Klv3IpxrAcqInPause : int {
    KLV3_IPXR_TRIG_ACQ_NONE = 0,
    KLV3_IPXR_TRIG_ACQ_PAUSED = 1,            // acquire while waiting, count triggers
    KLV3_IPXR_TRIG_ACQ_PAUSED_EXCL_FIRST = 2, // the same, from the first trigger on
};

enum Klv3IpxrGapMode : int {
    KLV3_IPXR_GAP_25NS = 0,
    KLV3_IPXR_GAP_200NS = 1,
    KLV3_IPXR_GAP_500NS = 2,
    KLV3_IPXR_GAP_1US = 3,
};

// Sets up the generator of one card (card -1: every card, allowed only
// without synchronisation; the first failure ends it).  Values that do not
// fit their fields (frames above 0xFFFFFF, trigger mode above 7,
// acquire-in-pause or gap mode above 3, a marker period above 65536,
// negatives but a marker period) are refused with -1 before any card is written.  Markers are
// asked for by a non-zero period or frame; a period below 1 writes word 2
// as 0.  The path given keeps the collection time and modes (for the
// software scalers' live-time estimate) and forgets that the sub-frame
// live-time warning was printed.  0, or -2 / -1 / the register call's code.
int klv3_ipxr_setup2(int path, int card, int num_tf, std::uint32_t col_time, int trig_mode,
                     int gap_mode, int acq_in_pause, int marker_period, int marker_frame);
// The same without acquire-in-pause and markers.
int klv3_ipxr_setup(int path, int card, int num_tf, std::uint32_t col_time, int trig_mode,
                    int gap_mode);
// Reads words 0 and 1 back from the card; every output may be null.  The
// acquire-in-pause mode is not returned.
int klv3_ipxr_get_setup(int path, int card, int *num_tf, std::uint32_t *col_time, int *trig_mode,
                        int *gap_mode);
// Clear / set the run bit of one card.
int klv3_ipxr_stop(int path, int card);
int klv3_ipxr_start(int path, int card);
