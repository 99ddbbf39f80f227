#pragma once
// Firmware features of a card: the hardware generation (from the revision
// word) and the firmware's feature codes (from the three feature words W0,
// W1 and W2 in global registers 37, 38 and 39), the capability questions the
// rest of the library asks before it touches the hardware, and the names of
// every feature value for the feature listing.
//
// Every function takes a path number and returns a negative code with the
// library's error text on failure (see kelvane3.h).  Three argument forms
// recur:
// - card form (path, card): -2 invalid path, -3 illegal card, -4 a node
//   whose entry for the card is negative; the card's leaf answers.
// - channel form (path, chan): -2 invalid path; a channel that does not
//   resolve gives -1 (the resolver's text stays); the channel's leaf answers.
// - all-channels form (path, chan): -1 invalid path; a negative channel asks
//   every channel in use and answers the bitwise AND of their answers (the
//   form's start value for a path without channels), a negative answer at
//   once; a channel >= 0 answers as in the channel form but with the
//   resolver's own code.

enum KelvaneGeneration : int {
    KelvaneGenError = -1,
    KelvaneGen3 = 0,     // Kelvane3
    KelvaneGen3V7 = 1,   // Kelvane3 with V7 boards
    KelvaneGen3Mini = 2, // Kelvane3 Mini
    KelvaneGen4 = 3,     // Kelvane4
};

// One card's firmware feature record.  The byte fields are the 4-bit codes
// of the feature words: W0 bits 0-3 `test_data_source` up to bits 28-31
// `glitch_pad`, W1 `trigger_b` .. `run_ave`, W2 `lead_tail_corr` ..
// `scope_mode`; the others are derived.  All zero (generation Kelvane3, no
// features) until the decoder fills it.
struct Kelvane3_features {
    char test_data_source;
    char real_data_source;
    char data_mux;
    char inl_corr;
    char reset_detector;
    char reset_corr;
    char glitch_detect;
    char glitch_pad;
    char trigger_b;
    char trigger_c;
    char trigger_extra;
    char calibrator;
    char neighbour_events;
    char servo_base;
    char servo_details;
    char run_ave;
    char lead_tail_corr;
    char output_format;
    char format_details_a;
    char format_details_b;
    char global_reset;
    char timing_source;
    char timing_generator;
    char scope_mode;
    char farm_mode;    // 1 for every output format but 0 and 4
    char soft_scalers; // the same as farm_mode
    char ack_eof;      // formats 1, 3, 4: 0, or 1 / 2 by format_details_b bits 2 and 0
    KelvaneGeneration generation;
    int num_scope_dma;
    int num_playback_streams;
    int max_real_dma_stream;
    int min_nbits_eng;
    int nbits_frac_be;       // 4 when inl_corr is 4..7, else 2
    int klv3m_send_mode;     // Kelvane3 Mini: revision bits 12-23 of 33 or more
    double reg_clock_period; // seconds
};

// Fills `f` from a card's revision word and its feature words W0..W2 (the
// generation's fixed values included).  Pure: no path, no text.
void klv3_features_decode(unsigned revision, const unsigned w[3], Kelvane3_features &f);
// The generation that bits 16-23 of a revision word name.
KelvaneGeneration klv3_generation_of_revision(unsigned revision);

// Card form.
int klv3_get_features(int path, int card, Kelvane3_features *features);
int klv3_get_generation(int path, int card);        // -1 on any argument error
int klv3_get_playback_nstreams(int path, int card); // -1 on any argument error
int klv3_get_num_scope_dma(int path, int card);     // -1 on any argument error
int klv3_has_ipxr(int path, int card);
int klv3_has_glitch_det(int path, int card, int *min_thres, int *with_rst_xtk);
int klv3_has_scope_dig_alt0(int path, int card);
int klv3_has_lead_corr(int path, int card);
int klv3_get_xtk_corr(int path, int card);

// Channel form.
int klv3_has_reset_det(int path, int chan);
int klv3_has_trigger_c(int path, int chan);
int klv3_get_nbits_frac_be(int path, int chan);
int klv3_has_fine_run_ave_len(int path, int chan);
int klv3_max_run_ave_len(int path, int chan);
// These two answer the resolver's code for a path or channel that does not
// resolve.
int klv3_has_servo_bi_linear_time(int path, int chan);
int klv3_has_servo_reset_pre_time(int path, int chan);

// All-channels form.
int klv3_get_ringing_sub(int path, int chan);         // start value 3
int klv3_has_dual_diff_trig(int path, int chan);      // start value 1
int klv3_has_varaiable_width_cfd(int path, int chan); // start value 1
int klv3_has_fine_time(int path, int chan);           // start value 1
int klv3_has_roi(int path, int chan);                 // start value 1

// Path form (-2 for an invalid path).
int klv3_get_has_soft_scalers(int path);
int klv3_has_64bit_time_frame(int path);

// Settings tables.
int klv3_nbits_adc(int path, int adc_cont);
int klv3_nbits_aux1(int path, int aux1_mode);
int klv3_trigger_b_get_diff_params(int path, int *sep_offset, int *sep_max);
int klv3_trigger_b_get_ringing_params(int path, int *min_delay, int *max_delay);

// Look-up memories (regions 0..13) of a channel; a channel that does not
// resolve (an invalid path included) gives -1.
int klv3_has_bram(int path, int chan, int region_num);
int klv3_bram_size(int path, int chan, int region_num);
int klv3_has_soft_lut(int path, int chan, int region_num);
int klv3_has_lead_tail_corr_width(int path, int chan, int region_num, int *num_t, int *num_wid);

extern const int klv3_nbits_adc_1[8];
extern const int klv3_nbits_aux1_1[16];
extern const char *const klv3_bram_name[14];
extern const int klv3_bram_size_table[14];
extern const int klv3_bram_width[14];

// Names of the feature values.  Every entry holds a text: values without a
// name of their own read "unknown".
extern const char *const klv3_feature_test_data_source_a[4];
extern const char *const klv3_feature_test_data_source_b[4];
extern const char *const klv3_feature_real_data_source[16];
extern const char *const klv3_feature_data_mux20_pr[8];
extern const char *const klv3_feature_data_mux3[2];
extern const char *const klv3_feature_inl_corr_a[4];
extern const char *const klv3_feature_inl_corr_b[4];
extern const char *const klv3_feature_reset_detector[16];
extern const char *const klv3_feature_reset_corr[16];
extern const char *const klv3_feature_glitch_detect02[8];
extern const char *const klv3_feature_glitch_detect3[2];
extern const char *const klv3_feature_glitch_pad[16];
extern const char *const klv3_feature_trigger_b_l[4];
extern const char *const klv3_feature_trigger_b_m[4];
extern const char *const klv3_feature_trigger_c[16];
extern const char *const klv3_feature_trigger_extra0[2];
extern const char *const klv3_feature_trigger_extra1[2];
extern const char *const klv3_feature_trigger_extra2[2];
extern const char *const klv3_feature_trigger_extra3[2];
extern const char *const klv3_feature_calibrator[16];
extern const char *const klv3_feature_neighbour_events0[2];
extern const char *const klv3_feature_neighbour_events32[4];
extern const char *const klv3_feature_servo_base[16];
extern const char *const klv3_feature_servo_details0[2];
extern const char *const klv3_feature_servo_details1[2];
extern const char *const klv3_feature_servo_details23[4];
extern const char *const klv3_feature_run_ave1[2];
extern const char *const klv3_feature_run_ave3[2];
extern const char *const klv3_feature_lead_tail0[2];
extern const char *const klv3_feature_lead_tail12[4];
extern const char *const klv3_feature_output_format[16];
extern const char *const klv3_feature_format_details_a01[4];
extern const char *const klv3_feature_format_details_a23[4];
extern const char *const klv3_feature_global_reset[16];
extern const char *const klv3_feature_timing_generator[16];
extern const char *const klv3_feature_scope_mode210[8];
extern const char *const klv3_feature_scope_mode3[2];

extern const char *const klv4_aurora_names[6];
