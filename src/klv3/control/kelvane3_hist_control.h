#pragma once
// Histogram control and reading on top of the receive side
// (kelvane3_histogram.h) and the run start (kelvane3_dma.h): start, arm,
// stop, pause and continue a histogramming run; clear histogram memory;
// copy regions of it in three shapes; write test patterns; acknowledge
// frames of a circular buffer and report overruns; read the per-frame
// status the readout threads record.
//
// Histogram memory of a channel: frame t starts at word t x F, F =
// nbins_eng x nbins_aux1 x nbins_aux2; auxiliary index a starts at a x
// nbins_eng within its frame, energy bin e is added to that; the buffer
// holds bufsiz / F frames (none when F is 0).  In circular-buffer mode
// (run flag 0x100) frame numbers wrap modulo the frame count.
//
// Every read checks the whole region before it copies anything (negative
// origins and counts and empty frames are refused with -6), so a refused
// read leaves the destination untouched.  Reads copy counters while the
// threads count, without a lock.

#include "klv3/readout/kelvane3_tf_status.h"
#include "klv3/system/kelvane3.h"

#include <cstddef>
#include <cstdint>
#include <functional>

enum Klv3TestPattern : int {
    Klv3TP_Inc = 0,
    Klv3TP_IncPlusPeaks = 1,
};

// Starts again every receive thread of the card (-1: every card) that
// ended on an error (a module cut by another process, a socket error), once
// every module the card's threads write is whole and still the module of
// its name; 0, or -1 with "<fn>: the receive thread of card C channel N
// has stopped: <reason>; ..." saying what is wrong now and what to do.
// Kelvane3 Mini streams are connected afresh (klv3m_restart_readout_tcp).
int klv3_histogram_restart_failed_threads(const char *fn, int path, int card);

// Run control (card -1: every card).  Start first starts again the receive
// threads that ended on an error (above), resets the channels' frame state
// and the time-frame status module, then starts the cards.
int klv3_histogram_start_count_enb(int path, int card, int count_enb);
int klv3_histogram_start(int path, int card);
int klv3_histogram_arm(int path, int card);
// Clears the run bits (28, 29, 31) of timing register A.
int klv3_histogram_stop(int path, int card);
// Count enable (bit 29) off / on; every card must be armed and card 0 in
// software or generator timing.
int klv3_histogram_pause(int path, int card);
int klv3_histogram_continue(int path, int card);

// Zeroes channels first_chan .. + num_chan - 1 (a negative argument: all)
// and frames first_frame .. + num_frames - 1 (a negative argument: all).
int klv3_histogram_clear(int path, int first_chan, int num_chan, int first_frame, int num_frames);

// Regions, densely in the order named (the last index fastest).
// Order frame, channel, auxiliary index, energy.
int klv3_histogram_read4d(int path, std::uint32_t *buffer, int eng, int aux, int chan, int tf,
                          int num_eng, int num_aux, int num_chan, int num_tf);
// Order t, y, x: x the energy bin (1024 bins of the calibration histogram
// with calib), y = channel x (nbins_aux1 x nbins_aux2) + auxiliary index,
// t the frame.
int klv3_calib_histogram_read3d(int path, std::uint32_t *buffer, int x, int y, int t, int dx,
                                int dy, int dt, int calib);
int klv3_histogram_read3d(int path, std::uint32_t *buffer, int x, int y, int t, int dx, int dy,
                          int dt);
namespace klv3 {
// The factor of a region's row in the dead-time corrected reads: k the
// frame counted from the region's first, `chan` the system channel, `row`
// the row of that channel in the frame counted from the region's first
// (its auxiliary index in a 4-D read).
using RowScale = std::function<double(long k, int chan, long row)>;
// klv3_histogram_read3d and klv3_histogram_read4d (the same checks and
// texts) into doubles, each counter multiplied by the factor of its row.
int histogram_read3d_scaled(int path, double *values, const RowScale &scale, int x, int y, int t,
                            int dx, int dy, int dt);
int histogram_read4d_scaled(int path, double *values, const RowScale &scale, int eng, int aux,
                            int chan, int tf, int num_eng, int num_aux, int num_chan, int num_tf);
} // namespace klv3

// One channel: order frame, auxiliary index, energy.
int klv3_histogram_read_chan(int path, std::uint32_t *buffer, int chan, int eng, int aux, int tf,
                             int num_eng, int num_aux, int num_tf);
// The address of one counter, or null with the error text.
std::uint32_t *klv3_histogram_get_data_ptr(int path, int eng, int aux, int chan, int tf);

// Fills every channel's whole buffer: Klv3TP_Inc word i = 16 i + channel;
// Klv3TP_IncPlusPeaks a ramp below a quarter of the energy bins and two
// peaks above, the channel in the low four bits.
int klv3_histogram_write_test_pat(int path, int type);

// Circular mode: marks frames tf .. tf + num_tf - 1 (wrapped) of channels
// chan .. chan + num_chan - 1 as read.
int klv3_histogram_circ_ack(int path, int chan, int tf, int num_chan, int num_tf);
// The count of overruns of a channel (chan -1: the largest over the
// channels); *firstP (when not null) the first overrun frame, -1 when none.
std::int64_t klv3_histogram_get_circ_overrun(int path, int chan, std::int64_t *firstP);

// Status records of frames tf .. tf + ntf - 1 of a channel (wrapped in
// circular mode).
int klv3_histogram_get_tf_status_block(int path, int chan, unsigned tf, unsigned ntf,
                                       Klv3TFStatus *tf_status);
int klv3_histogram_get_tf_status(int path, int chan, unsigned tf, Klv3TFStatus *tf_status);
// The module's column `chan` read as it is: state 0, time_frame = tf + i
// (linear) or the rows "Used", "TimeFrame" and "TFTop32" (circular), and
// the row "Markers".
int klv3_histogram_get_tf_status_block_lin(int path, int chan, unsigned tf, unsigned ntf,
                                           Klv3TFStatus *tf_status);
int klv3_histogram_get_tf_status_block_circ(int path, int chan, unsigned tf, unsigned ntf,
                                            Klv3TFStatus *tf_status);
// One marker word per frame.
int klv3_histogram_get_tf_markers(int path, int chan, unsigned tf, unsigned num_tf, int *markers);
