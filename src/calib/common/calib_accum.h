#pragma once
// Scope-data accumulators shared by the calibration measurements: a stretch
// of one captured stream around a sample index `offset` (samples
// offset - pre .. offset + post - 1, sample i at ptr[i * scope_inc]) drawn
// into a persistence image, added into running averages, compared with an
// average, and reduced to means over windows; the reset stop/start
// statistics and the card time marks; and the difference accumulators that
// rebuild a trace from the sample-to-sample differences usable at each
// position.
//
// Sums are modules of doubles (K3FloatAve), counts modules of 32-bit
// integers, persistence images modules of 32-bit counts.  None of the
// routines allocates; they run for every trigger of every capture.  Windows
// reaching outside the captured stream are the caller's to avoid; writes
// never leave the module rows the routines are given.

#include "datamod/mod_header.h"
#include "klv3/scope/kelvane3_scope_mode.h"

#include <cstdint>
#include <span>

using K3FloatAve = double;

// ---------------------------------------------------------------------------
// Persistence, running averages, comparison and window means

// Draws the stretch into the persistence image `mod` (num_x = pre + post
// time steps, num_y value bins): up to three digital traces (the non-zero
// masks, in order) in bands of the image and the analogue trace scaled by
// (v - base_line) / divide, large values at low rows.  `stream` is not used.
void kelvane3_accumulate_persist(int stream, const std::uint16_t *dig_ptr,
                                 const std::uint16_t *ana_ptr, int offset, MOD_IMAGE *mod, int pre,
                                 int post, int base_line, int divide, int cap_len,
                                 std::uint16_t bmask0, std::uint16_t bmask1, std::uint16_t bmask2,
                                 int scope_inc, int fine_with_ana, int near_top);
// Adds sample - baseline of the stretch into row `row` of `mod` (and its
// square into the same row of `stdev_mod` when given).
void kelvane3_accumulate_ave(const std::uint16_t *ana_ptr, int offset, MOD_IMAGE *mod,
                             MOD_IMAGE *stdev_mod, int pre, int post, int row, K3FloatAve baseline,
                             int scope_inc);
void kelvane3_signed_accumulate_ave(const std::int16_t *ana_ptr, int offset, MOD_IMAGE *mod,
                                    MOD_IMAGE *stdev_mod, int pre, int post, int row,
                                    K3FloatAve baseline, int scope_inc);
// 1 when the consecutive samples raw_base[x] - lhs follow row ave_row of
// `ave_mod` within 3 % of the average, its local slopes and `tol`; else 0.
// raw_row and extra are not used.
int kelvane3_compare_raw_ave(const std::uint16_t *raw_base, MOD_IMAGE *ave_mod, int raw_row,
                             int ave_row, K3FloatAve lhs, int extra, double tol);
// Divides row `row` by n: 0, or -1 (nothing changed) when n is 0.
int kelvane3_divide_average(MOD_IMAGE *mod, int row, int n);
// Turns the sums of row `row` into means and the sums of squares of the
// same row of `stdev_mod` into standard deviations (0 where the variance is
// not positive): 0, or -1 when mod is null or n is 0.
int kelvane3_div_average_and_stdev(MOD_IMAGE *mod, MOD_IMAGE *stdev_mod, int row, int n);
// Means of the windows before the stretch, at its ends and after it.
int kelvane3_measure_crosstalk(const std::uint16_t *base, int offset, int pre, int post,
                               K3FloatAve *lhs, K3FloatAve *rhs, int num_lhs, int num_rhs,
                               int num_extra, K3FloatAve *lhs4, K3FloatAve *rhs4, int scope_inc);
// Mean of the whole stretch and of its first num_lhs and last num_rhs
// samples.
void kelvane3_measure_event_baseline(const std::uint16_t *ana_ptr, int offset, int pre, int post,
                                     K3FloatAve *baseline, K3FloatAve *lhs, K3FloatAve *rhs,
                                     int num_lhs, int num_rhs, int scope_inc);
// As kelvane3_measure_event_baseline, plus the means of at most num_near
// samples just before `offset` and just after the event mark that starts
// there, each stopping at the next sample marked by event_mask (not a
// number when num_near < 1).
void kelvane3_measure_event_baseline_near(const std::uint16_t *ana_ptr,
                                          const std::uint16_t *dig_ptr, int offset, int pre,
                                          int post, K3FloatAve *baseline, K3FloatAve *lhs,
                                          K3FloatAve *rhs, int num_lhs, int num_rhs, int scope_inc,
                                          K3FloatAve *just_left, K3FloatAve *just_right,
                                          std::uint16_t event_mask, int num_near);

// ---------------------------------------------------------------------------
// Reset stop/start statistics (a module of doubles, one column per channel,
// 14 rows) and card time alignment

// Every element 0, then the minimum rows 0 and 6 of every column 65535.
void kelvane3_clear_reset_stop_start(MOD_IMAGE *mod);
// Records the ADC value before a reset (do_stop 0) or after it of channel
// `chan`, and counts it in the histogram module when given.
void kelvane3_reset_stop_start(MOD_IMAGE *mod, MOD_IMAGE *hist_mod, int chan, int do_stop, int adc);
// Means, standard deviations and (with the histograms) 5 % and 95 %
// percentiles of channels first..last.
void kelvane3_calc_stop_start(MOD_IMAGE *stop_start_mod, MOD_IMAGE *hist_mod, int first, int last);
// Stores the sample index of each time mark (bit 15 rising) of stream
// dig_stream of every card into the card's row of `time_cal_mod`; the
// stream is copied out of the module through its guard, whose own step
// (klv3_scope_mod_get_inc) it follows: scope_inc is not used any more.
int kelvane3_search_hist_enb_edges(KLV3ScopeModule *scope_mod, MOD_IMAGE *time_cal_mod, int adjust0,
                                   int scope_inc, int dig_stream);
// offsets[card] = where the mark of time t of card src_card lies on every
// other card, relative to src_card.  `offsets` holds one entry per row.
int kelvane3_find_time_offsets(MOD_IMAGE *time_cal_mod, int t, int src_card,
                               std::span<int> offsets);

// ---------------------------------------------------------------------------
// Difference accumulators: sums (doubles) and counts (32-bit integers) of
// the same shape, window position x (1 .. pre + post - 1) only where
// mask[x] is non-zero

void kelvane3_accumulate_diff(const std::uint16_t *ana_ptr, int offset, const int *mask,
                              MOD_IMAGE *mod, MOD_IMAGE *stdev_mod, MOD_IMAGE *num_diff_mod,
                              int pre, int post, int row, K3FloatAve baseline, int scope_inc);
void kelvane3_accumulate_diff3d(const std::uint16_t *ana_ptr, int offset, const int *mask,
                                MOD_IMAGE3D *mod, MOD_IMAGE3D *num_diff_mod, int pre, int post,
                                int row, int z, K3FloatAve baseline, int scope_inc);
void kelvane3_accumulate_masked3d(const std::uint16_t *ana_ptr, int offset, const int *mask,
                                  MOD_IMAGE3D *mod, MOD_IMAGE3D *num_diff_mod, int pre, int post,
                                  int row, int z, K3FloatAve baseline, int scope_inc);
// The signed sample into plane z where mask allows, else into plane z + 1
// where mask2 (may be null) allows; a sample beyond +-debug_thres (when not
// 0) is reported on the standard output.
void kelvane3_signed_accumulate_masked3d(const std::int16_t *ana_ptr, int offset, const int *mask,
                                         const int *mask2, MOD_IMAGE3D *mod,
                                         MOD_IMAGE3D *num_diff_mod, int pre, int post, int row,
                                         int z, K3FloatAve baseline, int scope_inc,
                                         int debug_thres);
// Row `row` becomes the running sum of its mean differences, less the mean
// of its last 10 positions (of all its positions when it is shorter): 0, or
// -1 when mod or the count module is missing.
int kelvane3_div_average_diff(MOD_IMAGE *mod, MOD_IMAGE *stdev_mod, MOD_IMAGE *num_diff_mod,
                              int row);
// The running sum of row `row` of plane z: mean differences per position
// (acc 0), or sums over one common count (acc non-zero: fixed_n, else the
// count at the last position), scaled after norm_post by how many fewer
// windows reached a position.  0, or -1 when a module is missing.
int kelvane3_div_average_diff3d(MOD_IMAGE3D *mod, MOD_IMAGE3D *num_diff_mod, int row, int z,
                                int acc, int fixed_n, int norm_post);
// Every position of row `row` of plane z with a count n > 0 divided by n.
int kelvane3_div_average_masked3d(MOD_IMAGE3D *mod, MOD_IMAGE3D *num_mod, int row, int z);
