#pragma once
// Synthetic playback: every playback stream of a card filled with a
// staircase of step-shaped events that climbs from the baseline 100 until a
// reset brings it back, with the event spacing, heights and sub-frame
// structure of a parameter record; up to two streams may carry timing
// marker trains for sub-frames and full frames instead.  A companion call
// predicts how many events a channel counts between two time stamps of such
// data.
//
// Streams are built as one double per row and converted to playback words
// (kelvane3_playback.h): above 65535 0xFFFF (100000 marks a reset start),
// below 0 0x0000 (-100 marks a reset end), else the integer part.  Marker
// streams hold 0xFFFC where a marker starts and 0x0003 where it ends, the
// two codes recorded data never hold.

#include <cstdint>

enum Klv3GenDataPeriodType : int {
    Klv3GDPFixed = 0,
    Klv3GDPLinear = 1,
    Klv3GDPLinearRate = 2,
    Klv3GDPTriangleRate = 3,
};
enum Klv3GenDataHeightType : int {
    Klv3GDHFixed = 0,
    Klv3GDHLinear = 1,
    Klv3GDHKAlphaBeta = 2,
};
enum Klv3GenDataSubFrameType : int {
    Klv3GDSFNone = 0,
    Klv3GDSFDivisor = 4,
    Klv3GDSFMarkFixed = 8,
    Klv3GDSFMarkLinear = 9,
    Klv3GDSFMarkTriangle = 10,
};
enum Klv3GDSFOmitType : int {
    Klv3GDSFOmitNone = 0,
    Klv3GDSFOmitFirstFull = 1,
    Klv3GDSFOmitLastFull = 2,
};
enum Klv3GDEventShape : int {
    Klv3GDESMedium = 0,
    Klv3GDESRise10 = 1,
};

// The parameters of a generation; the calls write back the derived values
// (marker widths, reset time, the first card's sub-frame values, num_t).
struct Klv3GenDataType {
    Klv3GenDataPeriodType period_type;
    Klv3GenDataHeightType height_type;
    Klv3GenDataSubFrameType sub_frame_type;
    double ave_hgt;      // ADC units
    int min_sep;         // cycles
    int max_sep;         // cycles
    int stream_sep;      // extra separation per system stream number
    int sf_marker_chan;  // system channel of the sub-frame markers
    int sf_marker_width; // cycles (below 1: 1)
    int sf_fixed;        // fixed sub-frame length
    int num_sub_frames;
    int sf_min, sf_max; // linear and triangle sub-frame lengths
    int sf_front_porch; // last sub-frame marker to the full-frame marker
    int sf_back_porch;  // full-frame marker to the first sub-frame marker
    int sf_full_frame;  // full-frame length (0: derived)
    int sf_divisor;     // sub-frame = time within the frame / divisor
    int ff_marker_chan; // system channel of the full-frame markers (negative: none)
    int ff_marker_width;
    int first_front_porch; // start of memory to the first full-frame marker
    int num_frames;        // full frames (0 or less: all memory)
    int num_t;             // rows of playback memory
    int reset_time;        // reset slew in cycles (below 1: 20)
    Klv3GDSFOmitType omit_sync_flags;
    Klv3GDEventShape event_shape;
    std::uint64_t dis_stream_mask; // bit n: system stream n left at 0
};

// Generates and uploads the playback memory of one card (card -1: every
// card) and switches playback on.  Rows per stream of the last card, 0
// without cards, or a negative value.
int klv3_playback_generate(int path, int card, Klv3GenDataType *gd_type);
// Rows of a card's playback memory.
int klv3_playback_get_num_t(int path, int card);
// The largest count system channel `chan` should see between time stamps
// ts1 and ts2 (cycles from the start of playback, the memory repeating every
// num_t) in time frame tf; the smallest in *est_minP and the largest rate
// (events per cycle) in *max_rateP when not null.
int klv3_playback_generate_est_counts(int path, int chan, unsigned int tf, Klv3GenDataType *gd_type,
                                      std::int64_t ts1, std::int64_t ts2, int *est_minP,
                                      double *max_rateP);
