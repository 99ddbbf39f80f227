#pragma once
// Dead-time corrected reads: 64-bit floating-point values with the correction of each
// (frame, channel), or of each sub-frame, applied.  Scaler sets keep their
// raw values except: the in-window scalers 5 and 6 are multiplied by the
// factor, and the counted scaler (3, or 4 with KLV3_DTC_GOOD_EVENT) is
// replaced by the input estimate.  Histogram counts are multiplied by the
// factor.  Every read allocates and frees its own buffers; allocation
// failures give -8, refused reads the callee's code with its text after
// "<function>: read ... error: ".  (The correction itself: kelvane3_dtc.h.)

// As klv3_scaler_read (kelvane3_scaler.h), into doubles, same layout.
int klv3_scaler_dtc_read(int path, double *dest, unsigned scaler, unsigned chan, unsigned t,
                         unsigned n_scalers, unsigned n_chan, unsigned dt);
// As klv3_scaler_read_sf: scaler s of sub-frame j, channel k, frame f of the
// request at ((f * n_chan + k) * n_sf + j) * n_scalers + (s - scaler).
int klv3_scaler_dtc_read_sf(int path, double *dest, unsigned scaler, unsigned first_sf,
                            unsigned chan, unsigned t, unsigned n_scalers, unsigned n_sf,
                            unsigned n_chan, unsigned dt);

// A region of the 4-D histogram (layout of klv3_histogram_read4d:
// ((f * num_chan + k) * num_aux + a) * num_eng + e).  scal_buff, when not
// null, receives the nine corrected scalers of every (frame, channel).  A
// path with sub-frames (scaler_num_sub_frames above 1; 0 is taken as 1 and
// stored so) reads through klv3_hist_dtc_read4d_sf.
int klv3_hist_dtc_read4d(int path, double *hist_buff, double *scal_buff, int eng, int aux, int chan,
                         int tf, int num_eng, int num_aux, int num_chan, int num_tf);
// The same where the auxiliary index is the sub-frame: aux is the first
// sub-frame, num_aux their count; each element is corrected by its own
// sub-frame's factor, and scal_buff receives nine values per (frame,
// channel, sub-frame).
int klv3_hist_dtc_read4d_sf(int path, double *hist_buff, double *scal_buff, int eng, int aux,
                            int chan, int tf, int num_eng, int num_aux, int num_chan, int num_tf);
// A region of the 3-D view (layout of klv3_histogram_read3d): row r belongs
// to channel r / M, M = nbins_aux1 x nbins_aux2 of channel 0, and takes that
// channel's factor of its frame.
int klv3_hist_dtc_read3d(int path, double *hist_buff, int eng, int y, int tf, int num_eng, int dy,
                         int num_tf);
