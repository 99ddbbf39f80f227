// Firmware features: decoding of the revision and feature words into a
// card's record, the capability predicates, the look-up memory rules and
// the names of the feature values.

#include "klv3/system/kelvane3_features.h"
#include "klv3/system/kelvane3.h"

using klv3::path_in_range;
using klv3::path_ok;
using klv3::print;
using klv3::set_error;

// The position is the adc_cont value that klv3_nbits_adc looks up, so entries must not be
// reordered: adc_cont 5 gives 12. The array size also sets the range that table_entry accepts.
const int klv3_nbits_adc_1[8] = {0, 4, 6, 8, 10, 12, 14, 16};
// Indexed by aux1_mode: mode 8 gives 12 and mode 2 gives 1. Several modes share a count, so a mode
// cannot be recovered from its entry, and a 0 here is an ordinary answer, distinct from the
// negative error codes.
const int klv3_nbits_aux1_1[16] = {0, 4, 1, 4, 10, 10, 10, 1, 12, 1, 6, 3, 10, 0, 0, 0};

// The region number indexes this table and the two below, and is the same number the look-up
// memory functions switch on. A change of order has to be made in all of them together: region 6
// is "PWL Servo" here, 512 in the size table and 32 in the width table.
const char *const klv3_bram_name[14] = {
    "Registers",  "Test Pattern", "Tail Subtract", "Quotient", "Region Of Interest",
    "Event Tail", "PWL Servo",    "Pileup Time",   "Aux1",     "Servo Event Tail",
    "Event Lead", "Width Time",   "Xtk Map",       "Xtk Shape"};
// Fixed sizes that ignore the card's firmware. klv3_bram_size answers for a real channel and can
// differ: regions 5 and 10 grow to 8192 with the wide correction table, and regions that depend on
// a feature can drop to 0.
const int klv3_bram_size_table[14] = {64,   0,    1024, 1024, 4096, 1024, 512,
                                      2048, 4096, 1024, 1024, 256,  256,  2048};
const int klv3_bram_width[14] = {32, 18, 18, 32, 12, 18, 32, 8, 4, 18, 18, 4, 32, 18};

// ---------------------------------------------------------------------------
// Decoding

KelvaneGeneration klv3_generation_of_revision(unsigned revision) {
    // Bits outside 16-23 play no part here. For 0x04010123 the shift and mask leave 1, which is
    // KelvaneGen3V7.
    switch ((revision >> 16) & 0xff) {
    case 0:
        return KelvaneGen3;
    case 1:
        return KelvaneGen3V7;
    case 2:
        return KelvaneGen3Mini;
    // Every value from 3 to 255 counts as Kelvane4, so this function does not return
    // KelvaneGenError.
    default:
        return KelvaneGen4;
    }
}

namespace {

// The fixed values of a generation.
void set_generation_values(Kelvane3_features &f, unsigned w0) {
    // Reads f.generation, so the caller must have stored it first. The raw W0 is passed in because
    // the byte fields are not yet decoded at this point.
    switch (f.generation) {
    case KelvaneGen3Mini:
        f.num_scope_dma = 2;
        f.num_playback_streams = 2;
        f.max_real_dma_stream = 8;
        f.min_nbits_eng = 3;
        // 12.5 ns, an 80 MHz register clock.
        f.reg_clock_period = 1.25e-8;
        break;
    case KelvaneGen3V7:
    case KelvaneGen4:
        f.num_scope_dma = 1;
        // The low two bits of W0 are the low half of test_data_source. Code 2 is the 12 stream
        // playback build, as in klv3_feature_test_data_source_a; the other three codes give 16,
        // including code 0, which that table names "No Playback".
        f.num_playback_streams = (w0 & 3) == 2 ? 12 : 16;
        f.max_real_dma_stream = 7;
        f.min_nbits_eng = 1;
        // These two generations share every other value in this group; Kelvane4 alone has the 10
        // ns (100 MHz) register clock.
        f.reg_clock_period = f.generation == KelvaneGen4 ? 1e-8 : 1.25e-8;
        break;
    case KelvaneGen3:
    // Also catches KelvaneGenError or a value outside the enum, so the fixed fields are filled
    // whatever the generation holds.
    default:
        f.num_scope_dma = 2;
        f.num_playback_streams = 2;
        f.max_real_dma_stream = 7;
        f.min_nbits_eng = 1;
        f.reg_clock_period = 1.25e-8;
        break;
    }
}

char nibble(unsigned w, int i) {
    // `i` must be 0..7, which keeps the shift at 28 or less. The mask keeps the result in 0..15,
    // so it fits a char whether or not char is signed. For w = 0xA50, i = 1 gives 5 and i = 2
    // gives 10.
    return static_cast<char>((w >> (4 * i)) & 15);
}

} // namespace

void klv3_features_decode(unsigned revision, const unsigned w[3], Kelvane3_features &f) {
    // Clears whatever the record held before. ack_eof and klv3m_send_mode are assigned below only
    // under a condition and rely on this zero in the other cases, so the reset has to come first.
    f = Kelvane3_features{};
    f.generation = klv3_generation_of_revision(revision);
    // Needs the generation stored on the line before.
    set_generation_values(f, w[0]);
    // The order of this list is the bit layout of the feature words: entry i is nibble i % 8 of
    // word i / 8. Entry 17, output_format, is therefore bits 4-7 of W2. Moving, adding or dropping
    // an entry shifts the meaning of all those after it.
    char *const fields[24] = {
        &f.test_data_source, &f.real_data_source, &f.data_mux,         &f.inl_corr,
        &f.reset_detector,   &f.reset_corr,       &f.glitch_detect,    &f.glitch_pad,
        &f.trigger_b,        &f.trigger_c,        &f.trigger_extra,    &f.calibrator,
        &f.neighbour_events, &f.servo_base,       &f.servo_details,    &f.run_ave,
        &f.lead_tail_corr,   &f.output_format,    &f.format_details_a, &f.format_details_b,
        &f.global_reset,     &f.timing_source,    &f.timing_generator, &f.scope_mode};
    // The derived fields below read these codes, so this loop must run before them.
    for (int i = 0; i < 24; ++i) *fields[i] = nibble(w[i / 8], i % 8);
    // The mask leaves out bit 2, which is how format 4 (0100) joins format 0 in giving 0, while 1,
    // 2, 3 and 8 give 1. The comparison stores a plain 0 or 1 rather than the masked bits.
    f.farm_mode = (f.output_format & 0b1011) != 0;
    f.soft_scalers = f.farm_mode;
    const int of = f.output_format;
    // Bit 2 of format_details_b switches the feature on and bit 0 then picks the variant: 3 (0011)
    // gives 0, 4 (0100) gives 1 and 5 (0101) gives 2. Other formats keep the 0 from the reset.
    if (of == 1 || of == 3 || of == 4)
        f.ack_eof = !(f.format_details_b & 4) ? 0 : (f.format_details_b & 1) ? 2 : 1;
    // The range 4..7 is the same as bits 2-3 of inl_corr being 1, the entry "NBitsFracBE=4" in
    // klv3_feature_inl_corr_b. An inl_corr of 5 gives 4; 1 or 8 gives 2.
    f.nbits_frac_be = f.inl_corr >= 4 && f.inl_corr <= 7 ? 4 : 2;
    if (f.generation == KelvaneGen3Mini)
        f.klv3m_send_mode = ((revision >> 12) & 0xfff) < 33 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Argument forms

namespace {

// Card form: the card's leaf record, or null with the code in *rc.
const Kelvane3_features *card_features(const char *name, int path, int card, int *rc) {
    // The path is checked before it indexes Klv3Sys. *rc is written on the failure exits only, so
    // callers may read it only after a null return.
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        *rc = -2;
        return nullptr;
    }
    const KLV3Path &p = Klv3Sys[path];
    // Both upper limits are tested before `card` is used as an index into sub_path.
    if (card < 0 || card >= p.num_cards || card >= KLV3_MAX_CARDS) {
        set_error("%s: illegal card specified (%d)", name, card);
        *rc = -3;
        return nullptr;
    }
    // A path of type 1 refers to its cards through sub_path, and the record comes from the card's
    // own entry. Any other path answers for itself: there the card number is range-checked but
    // does not change the answer.
    int leaf = p.type == 1 ? p.sub_path[card] : path;
    // The entry read from sub_path is checked as well, because it becomes the next index into
    // Klv3Sys.
    if (!path_in_range(leaf)) {
        set_error("%s: resolved illegal sub path (path=%d)", name, leaf);
        *rc = -4;
        return nullptr;
    }
    return &Klv3Sys[leaf].features;
}

// Runs `answer` on the card's record and passes its result through unchanged. On failure `answer`
// is not called, so the output pointers captured by klv3_get_features and klv3_has_glitch_det stay
// untouched.
template <typename F> int card_form(const char *name, int path, int card, F answer) {
    int rc;
    const Kelvane3_features *f = card_features(name, path, card, &rc);
    return f ? answer(*f) : rc;
}

// The same, refusing every argument error with -1.
template <typename F> int card_form_1(const char *name, int path, int card, F answer) {
    int rc;
    const Kelvane3_features *f = card_features(name, path, card, &rc);
    return f ? answer(*f) : -1;
}

// Channel form: the features of the channel's leaf; null with the
// resolver's code in *rc (an invalid path included).
const Kelvane3_features *chan_features(int path, int chan, int *rc) {
    // The channel number within the leaf is not needed, since features belong to the whole card.
    // `leaf` is read only after a non-negative code.
    int leaf, c;
    *rc = klv3_resolve_path(path, chan, &leaf, &c);
    return *rc < 0 ? nullptr : &Klv3Sys[leaf].features;
}

// Checks the path itself so that an invalid one gives -2 and a text with the caller's name.
// Whatever code the resolver returns for the channel is replaced by -1.
template <typename F> int chan_form(const char *name, int path, int chan, F answer) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        return -2;
    }
    int rc;
    const Kelvane3_features *f = chan_features(path, chan, &rc);
    return f ? answer(*f) : -1;
}

// The same without the path check, failing with the resolver's code.
template <typename F> int chan_form_rc(int path, int chan, F answer) {
    int rc;
    const Kelvane3_features *f = chan_features(path, chan, &rc);
    return f ? answer(*f) : rc;
}

// Combines channels by bitwise AND, so a feature bit survives only if every channel's card has it:
// with start 3, answers 1 and 3 combine to 1, and 1 and 2 to 0. A bit that is clear in `start`
// cannot appear in the combined result, so `start` has to suit the range of `answer`.
template <typename F> int all_chan_form(const char *name, int path, int chan, int start, F answer) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        return -1;
    }
    if (chan >= 0) return chan_form_rc(path, chan, answer);
    int result = start;
    for (int c = 0; c < Klv3Sys[path].num_chan; ++c) {
        int rc;
        const Kelvane3_features *f = chan_features(path, c, &rc);
        // One channel that does not resolve ends the whole query with its code; no partial result
        // is returned.
        if (!f) return rc;
        int a = answer(*f);
        if (a < 0) return a;
        result &= a;
    }
    return result;
}

// The path's own record, or null with -2.
const Kelvane3_features *path_features(const char *name, int path) {
    // Unlike the card and channel forms, this does not follow sub_path or resolve a channel: the
    // record stored at the path's own index answers, also for a path of type 1.
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        return nullptr;
    }
    return &Klv3Sys[path].features;
}

// Formats 0, 1, 3 and 4. Format 2, the raw averages, is left out; klv3_has_soft_lut reports its
// event tables as software ones instead.
bool event_format(int of) {
    return of == 0 || of == 1 || of == 3 || of == 4;
}

} // namespace

// ---------------------------------------------------------------------------
// Predicates

int klv3_get_features(int path, int card, Kelvane3_features *features) {
    return card_form("klv3_get_features", path, card, [&](const Kelvane3_features &f) {
        // A null pointer is accepted, which turns the call into a check of the path and card. The
        // caller receives a copy of the record.
        if (features) *features = f;
        return 0;
    });
}

int klv3_get_generation(int path, int card) {
    return card_form_1("klv3_get_generation", path, card,
                       [](const Kelvane3_features &f) { return static_cast<int>(f.generation); });
}

int klv3_get_playback_nstreams(int path, int card) {
    return card_form_1("klv3_get_playback_nstreams", path, card,
                       [](const Kelvane3_features &f) { return f.num_playback_streams; });
}

int klv3_get_num_scope_dma(int path, int card) {
    return card_form_1("klv3_get_num_scope_dma", path, card,
                       [](const Kelvane3_features &f) { return f.num_scope_dma; });
}

int klv3_has_ipxr(int path, int card) {
    // Returns the raw timing_generator code, 0..15, so it serves as a flag and also as the index
    // into klv3_feature_timing_generator.
    return card_form("klv3_has_ipxr", path, card,
                     [](const Kelvane3_features &f) { return int{f.timing_generator}; });
}

int klv3_has_glitch_det(int path, int card, int *min_thres, int *with_rst_xtk) {
    return card_form("klv3_has_glitch_det", path, card, [&](const Kelvane3_features &f) {
        // The low three bits are the detector kind and bit 3 is a separate flag. A glitch_detect
        // of 10 (1010) returns 2, sets the threshold to -1023 and the flag to 1.
        int code = f.glitch_detect & 7;
        // The limits follow the 8 and 10 bit thresholds of the firmware names: -(2^8 - 1) and
        // -(2^10 - 1). Codes 4 to 7 have no limit here and leave *min_thres as it was, so a caller
        // should set it beforehand.
        if (min_thres) {
            if (code == 0)
                *min_thres = 0;
            else if (code == 1)
                *min_thres = -255;
            else if (code == 2 || code == 3)
                *min_thres = -1023;
        }
        if (with_rst_xtk) *with_rst_xtk = (f.glitch_detect >> 3) & 1;
        return code;
    });
}

int klv3_has_scope_dig_alt0(int path, int card) {
    return card_form("klv3_has_scope_dig_alt0", path, card,
                     [](const Kelvane3_features &f) { return f.scope_mode & 1; });
}

int klv3_has_lead_corr(int path, int card) {
    return card_form("klv3_has_lead_corr", path, card,
                     [](const Kelvane3_features &f) { return f.lead_tail_corr & 1; });
}

int klv3_get_xtk_corr(int path, int card) {
    // Returns the two-bit code, not a flag: neighbour_events 9 (1001) gives 2, which is the
    // matching index in klv3_feature_neighbour_events32.
    return card_form("klv3_get_xtk_corr", path, card,
                     [](const Kelvane3_features &f) { return (f.neighbour_events >> 2) & 3; });
}

int klv3_has_reset_det(int path, int chan) {
    return chan_form("klv3_has_reset_det", path, chan,
                     [](const Kelvane3_features &f) { return int{f.reset_detector}; });
}

int klv3_has_trigger_c(int path, int chan) {
    return chan_form("klv3_has_trigger_c", path, chan,
                     [](const Kelvane3_features &f) { return int{f.trigger_c}; });
}

int klv3_get_nbits_frac_be(int path, int chan) {
    return chan_form("klv3_get_nbits_frac_be", path, chan,
                     [](const Kelvane3_features &f) { return f.nbits_frac_be; });
}

int klv3_has_fine_run_ave_len(int path, int chan) {
    return chan_form("klv3_has_fine_run_ave_len", path, chan,
                     [](const Kelvane3_features &f) { return (f.run_ave >> 1) & 1; });
}

int klv3_max_run_ave_len(int path, int chan) {
    return chan_form("klv3_max_run_ave_len", path, chan,
                     [](const Kelvane3_features &f) { return f.run_ave & 8 ? 4096 : 1024; });
}

int klv3_has_servo_bi_linear_time(int path, int chan) {
    return chan_form_rc(path, chan, [](const Kelvane3_features &f) {
        // Any non-zero code in bits 2-3 counts, so this also answers 1 for the cards that
        // klv3_has_servo_reset_pre_time accepts.
        return (f.servo_details & 0xC) != 0 ? 1 : 0;
    });
}

int klv3_has_servo_reset_pre_time(int path, int chan) {
    return chan_form_rc(path, chan, [](const Kelvane3_features &f) {
        // Needs both bits set, code 3 "With Reset Pre-Time". A servo_details of 4 gives 0 here but
        // 1 in klv3_has_servo_bi_linear_time; 12 gives 1 in both.
        return ((f.servo_details >> 2) & 3) == 3 ? 1 : 0;
    });
}

int klv3_get_ringing_sub(int path, int chan) {
    // The start value 3 has both bits of the code set, so the first channel's answer passes
    // through the AND unchanged.
    return all_chan_form("klv3_get_ringing_sub", path, chan, 3,
                         [](const Kelvane3_features &f) { return (f.trigger_b >> 2) & 3; });
}

int klv3_has_dual_diff_trig(int path, int chan) {
    return all_chan_form("klv3_has_dual_diff_trig", path, chan, 1,
                         [](const Kelvane3_features &f) { return (f.trigger_extra >> 1) & 1; });
}

int klv3_has_varaiable_width_cfd(int path, int chan) {
    return all_chan_form("klv3_has_varaiable_width_cfd", path, chan, 1,
                         [](const Kelvane3_features &f) { return (f.trigger_extra >> 2) & 1; });
}

int klv3_has_fine_time(int path, int chan) {
    return all_chan_form("klv3_has_fine_time", path, chan, 1,
                         [](const Kelvane3_features &f) { return (f.trigger_extra >> 3) & 1; });
}

int klv3_has_roi(int path, int chan) {
    return all_chan_form("klv3_has_roi", path, chan, 1, [](const Kelvane3_features &f) {
        if (f.farm_mode) return 2;
        // Bit 3 of format_details_b marks the absence of the region-of-interest table, so its
        // sense is inverted. klv3_has_bram and klv3_bram_size read it the same way for region 4.
        return f.format_details_b & 8 ? 0 : 1;
    });
}

int klv3_get_has_soft_scalers(int path) {
    const Kelvane3_features *f = path_features("klv3_get_has_soft_scalers", path);
    return f ? int{f->soft_scalers} : -2;
}

int klv3_has_64bit_time_frame(int path) {
    const Kelvane3_features *f = path_features("klv3_has_64bit_time_frame", path);
    if (!f) return -2;
    return f->generation == KelvaneGen3Mini && f->output_format == 4 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Settings tables

namespace {

// Entry `value` of a settings table: -2 for an invalid path, -1 with
// "<name>: called bad <what>=<value>" outside the table.
template <std::size_t N>
int table_entry(const char *name, const char *what, int path, int value, const int (&table)[N]) {
    // The path is only validated; the card's features do not affect the entry. This check comes
    // first, so an invalid path gives -2 even when `value` is bad too.
    if (!path_features(name, path)) return -2;
    // The negative test precedes the cast to the unsigned type. N is deduced from the array, so
    // the limit follows the table's declared size.
    if (value < 0 || static_cast<std::size_t>(value) >= N) {
        set_error("%s: called bad %s=%d", name, what, value);
        return -1;
    }
    return table[value];
}

} // namespace

int klv3_nbits_adc(int path, int adc_cont) {
    return table_entry("klv3_nbits_adc", "adc_cont", path, adc_cont, klv3_nbits_adc_1);
}

int klv3_nbits_aux1(int path, int aux1_mode) {
    return table_entry("klv3_nbits_aux1", "aux1_mode", path, aux1_mode, klv3_nbits_aux1_1);
}

int klv3_trigger_b_get_diff_params(int path, int *sep_offset, int *sep_max) {
    const Kelvane3_features *f = path_features("klv3_trigger_b_get_diff_params", path);
    if (!f) return -2;
    // Bit 1 of trigger_b selects the build with SRL32 delays, entry 2 of klv3_feature_trigger_b_l.
    // It allows a separation of at most 31, against 127 for the other build.
    const bool srl = f->trigger_b & 2;
    if (sep_offset) *sep_offset = srl ? 1 : 3;
    if (sep_max) *sep_max = srl ? 31 : 127;
    return 0;
}

int klv3_trigger_b_get_ringing_params(int path, int *min_delay, int *max_delay) {
    // The limits are constants, so a card without a ringing filter gets them too;
    // klv3_get_ringing_sub tells whether there is one.
    if (!path_features("klv3_trigger_b_get_ringing_params", path)) return -2;
    if (min_delay) *min_delay = 3;
    if (max_delay) *max_delay = 34;
    return 0;
}

// ---------------------------------------------------------------------------
// Look-up memories

namespace {

// Words of the lead or tail table by its width code (region 5, and region
// 10 when the firmware has a lead correction).
int run_ave_words(const Kelvane3_features &f) {
    // Bits 1-2 of lead_tail_corr; bit 0 is the separate lead flag. With lead_tail_corr 3 (0011)
    // the code is 1 and the table has 8192 words, the 512 times by 16 widths that
    // klv3_has_lead_tail_corr_width reports.
    int code = (f.lead_tail_corr >> 1) & 3;
    if (code == 0) return 1024;
    if (code == 1) return 8192;
    // Codes 2 and 3 are reported on stderr without setting the library's error text, and the
    // caller carries on with the smaller size.
    std::fprintf(stderr, "Unexpected Run Ave feature code %d\n", code);
    return 1024;
}

} // namespace

int klv3_has_bram(int path, int chan, int region_num) {
    // Region 0, the registers, is refused here although klv3_bram_size accepts it. The region is
    // checked before the channel, so its error text is the one set when both are bad.
    if (region_num <= 0 || region_num > 13) {
        set_error("klv3_has_bram: unexpcted region number %d", region_num);
        return -1;
    }
    int rc;
    const Kelvane3_features *fp = chan_features(path, chan, &rc);
    if (!fp) return -1;
    const Kelvane3_features &f = *fp;
    const int of = f.output_format;
    switch (region_num) {
    case 1:
        return (f.test_data_source & 0xC) != 0;
    case 2:
    case 3:
    case 9:
        return 1;
    case 4:
        // Formats 0 and 4 are the two that leave farm_mode clear. Even then the table is missing
        // when bit 3 of format_details_b is set.
        return (of == 0 || of == 4) && !(f.format_details_b & 8);
    case 5:
        return event_format(of);
    case 6:
        return f.servo_base != 0;
    case 7:
        return of == 0 || of == 4;
    case 8: {
        // The Aux1 kind from bits 2-3 of format_details_a. Kinds 2 and 3, thresholded and full,
        // have the table; plain debug mode does not. A format_details_a of 9 (1001) gives kind 2
        // and answers 1, while 5 (0101) gives kind 1 and answers 0.
        int a = (f.format_details_a >> 2) & 3;
        return event_format(of) && (a == 2 || a == 3);
    }
    case 10:
        return event_format(of) ? int{f.lead_tail_corr} : 0;
    case 11:
        return event_format(of) && (f.trigger_extra & 8);
    case 12:
    case 13:
    // `default` cannot be reached after the range check; it gives every path through the function
    // a return value.
    default:
        return (f.neighbour_events & 0xC) != 0;
    }
}

int klv3_bram_size(int path, int chan, int region_num) {
    if (region_num < 0 || region_num > 13) {
        set_error("klv3_bram_size: Invalid region number %d", region_num);
        return -1;
    }
    int rc;
    const Kelvane3_features *fp = chan_features(path, chan, &rc);
    if (!fp) return -1;
    const Kelvane3_features &f = *fp;
    const int of = f.output_format;
    const bool xtk = ((f.neighbour_events >> 2) & 3) != 0;
    switch (region_num) {
    case 0:
        return 64;
    case 1:
        return 0;
    case 4:
        // Only formats 0 and 4 with bit 3 set give 0. Other formats still report 4096, although
        // klv3_has_bram answers 0 for them, and klv3_has_soft_lut answers 1 for the region in
        // those formats.
        return (of == 0 || of == 4) && (f.format_details_b & 8) ? 0 : 4096;
    case 5:
        return run_ave_words(f);
    case 6:
        return 512;
    case 7:
        return of == 0 || of == 4 ? 2048 : 0;
    case 8:
        return 4096;
    case 10:
        // Without the lead flag there is no lead table, and the width code is not examined. With
        // it, lead and tail share one code and so one size.
        return f.lead_tail_corr & 1 ? run_ave_words(f) : 0;
    case 11:
        return event_format(of) && (f.trigger_extra & 8) ? 256 : 0;
    case 12:
        return xtk ? 256 : 0;
    case 13:
        return xtk ? 2048 : 0;
    case 2:
    case 3:
    case 9:
    default:
        return 1024;
    }
}

// Tells which tables are applied in software because the output format leaves them out of the
// firmware. The region is not range-checked: an unknown number simply gives 0, and -1 means that
// the channel did not resolve.
int klv3_has_soft_lut(int path, int chan, int region_num) {
    int rc;
    const Kelvane3_features *fp = chan_features(path, chan, &rc);
    if (!fp) return -1;
    const int of = fp->output_format;
    switch (region_num) {
    case 4:
    case 7:
        return of != 0 && of != 4;
    case 5:
    case 8:
        return of == 2;
    case 10:
        return of == 2 ? int{fp->lead_tail_corr} : 0;
    default:
        return 0;
    }
}

int klv3_has_lead_tail_corr_width(int path, int chan, int region_num, int *num_t, int *num_wid) {
    int rc;
    const Kelvane3_features *fp = chan_features(path, chan, &rc);
    if (!fp) return -1;
    if (region_num != 5 && region_num != 10) {
        set_error("klv3_has_lead_tail_corr_width: region number %d should be lead or tail",
                  region_num);
        return -1;
    }
    const Kelvane3_features &f = *fp;
    // The return value 0 has two meanings. Here there is no lead table and the outputs are left
    // untouched; further down, 0 is the width code of a table without a width axis and the outputs
    // are filled. klv3_has_lead_corr separates the two for region 10.
    if (region_num == 10 && !(f.lead_tail_corr & 1)) return 0;
    int code = (f.lead_tail_corr >> 1) & 3;
    // Stricter than run_ave_words, which falls back to 1024 for the same codes: with no known
    // shape to report, this call fails and writes neither output.
    if (code > 1) {
        std::fprintf(stderr, "Unexpected Run Ave feature code %d\n", code);
        set_error("klv3_has_lead_tail_corr_width: Unexpected Run Ave feature code %d", code);
        return -1;
    }
    // The product is the table size: 512 * 16 = 8192 for code 1 and 1024 * 1 for code 0. It has to
    // stay in step with run_ave_words.
    if (num_t) *num_t = code == 1 ? 512 : 1024;
    if (num_wid) *num_wid = code == 1 ? 16 : 1;
    return code;
}

// ---------------------------------------------------------------------------
// Names

#define U "unknown"

// Where a feature code packs several sub-fields, each has its own table, indexed by the sub-field
// after shifting. This one takes bits 0-1 of test_data_source and the next takes bits 2-3, so code
// 6 (0110) reads entry 2 here and entry 1 there.
const char *const klv3_feature_test_data_source_a[4] = {
    "No Playback", "KELVANE3 2 stream Playback or KELVANE4 8/16 stream Playback",
    "Kelvane4 12 Stream Playback", U};
const char *const klv3_feature_test_data_source_b[4] = {"No BRAM test pattern Generator",
                                                        "BRAM test pattern Generator", U, U};
const char *const klv3_feature_real_data_source[16] = {"Current", U, U, U, U, U, U, U,
                                                       U,         U, U, U, U, U, U, U};
const char *const klv3_feature_data_mux20_pr[8] = {"Current", U, U, U, U, U, U, U};
const char *const klv3_feature_data_mux3[2] = {"Pulse Reset", "Resistive Reset"};
const char *const klv3_feature_inl_corr_a[4] = {"No", "Yes", U, U};
const char *const klv3_feature_inl_corr_b[4] = {"NBitsFracBE=2 ", "NBitsFracBE=4", U, U};
const char *const klv3_feature_reset_detector[16] = {
    "No", "Yes", "Long Hold Off", U, U, U, U, U, U, U, U, U, U, U, U, U};
const char *const klv3_feature_reset_corr[16] = {"Current", U, U, U, U, U, U, U,
                                                 U,         U, U, U, U, U, U, U};
// The digits at the end of such names are bit numbers: bits 0-2 index this table and bit 3 the
// following one, the same split that klv3_has_glitch_det makes.
const char *const klv3_feature_glitch_detect02[8] = {"Minimal (Passes Global Reset only)",
                                                     "Original with 8 bit threshold",
                                                     "Original with 10 bit threshold",
                                                     "Long pre-time with 10 bit threshold",
                                                     U,
                                                     U,
                                                     U,
                                                     U};
const char *const klv3_feature_glitch_detect3[2] = {"", "+Infer from other resets"};
const char *const klv3_feature_glitch_pad[16] = {
    U, "Hold Previous value", U, U, U, U, U, U, U, U, U, U, U, U, U, U};
const char *const klv3_feature_trigger_b_l[4] = {"2nd differential with BRAM delays", U,
                                                 "2nd differential trigger with SRL32 delay", U};
const char *const klv3_feature_trigger_b_m[4] = {"No ringing filter", "Ringing filter version 1",
                                                 "Ringing filter version 2", U};
const char *const klv3_feature_trigger_c[16] = {
    "No", "Yes", "With Min Width", U, U, U, U, U, U, U, U, U, U, U, U, U};
const char *const klv3_feature_trigger_extra0[2] = {"Original", "Split OTD"};
const char *const klv3_feature_trigger_extra1[2] = {"Normal 1st diff", "Dual 1st Diff"};
const char *const klv3_feature_trigger_extra2[2] = {"Fixed Width CFD", "Variable Width CFD"};
const char *const klv3_feature_trigger_extra3[2] = {"No fine time", "Fine Time"};
const char *const klv3_feature_calibrator[16] = {"None",
                                                 "Original 10 us time units version",
                                                 "Current 100 ns period time units",
                                                 U,
                                                 U,
                                                 U,
                                                 U,
                                                 U,
                                                 U,
                                                 U,
                                                 U,
                                                 U,
                                                 U,
                                                 U,
                                                 U,
                                                 U};
const char *const klv3_feature_neighbour_events0[2] = {"No Coincidence",
                                                       "Coincident Event detector build"};
const char *const klv3_feature_neighbour_events32[4] = {
    "No Crosstalk correction", "Crosstalk subtraction from ADC values",
    "Crosstalk Subtraction and Charge Sharing detection", U};
const char *const klv3_feature_servo_base[16] = {"No Servo",
                                                 "PWL with single table (non-global reset)",
                                                 "PWL width 16 tables for global reset",
                                                 "Dual linear+PWL servo for faster rate changes",
                                                 U,
                                                 U,
                                                 U,
                                                 U,
                                                 U,
                                                 U,
                                                 U,
                                                 U,
                                                 U,
                                                 U,
                                                 U,
                                                 U};
const char *const klv3_feature_servo_details0[2] = {"No Missed Event Corr",
                                                    "With missed even correction"};
const char *const klv3_feature_servo_details1[2] = {"No Neighbout event",
                                                    "With Neighbour Event masking"};
// Indexed by bits 2-3 of servo_details. Entries 1 to 3 make klv3_has_servo_bi_linear_time answer
// 1, and entry 3 alone is the reset pre-time build.
const char *const klv3_feature_servo_details23[4] = {"Original", "Longer Time code",
                                                     "Used DetResetFixed", "With Reset Pre-Time"};
const char *const klv3_feature_run_ave1[2] = {"3 bit run ave len", "Fine run ave len control"};
const char *const klv3_feature_run_ave3[2] = {"Max Filter 1024", "Max filter 4096"};
const char *const klv3_feature_lead_tail0[2] = {"Tail correction only",
                                                "Lead in and tail correction"};
// The two-bit width code that run_ave_words decodes. The two unknown entries are the codes it
// reports on stderr.
const char *const klv3_feature_lead_tail12[4] = {
    "Correction as function of samples only",
    "Correction as function of samples and OTD event width 0..15", U, U};
// The position is the output_format code, so the unknown entries between 4 and 8 must stay to keep
// the ADC offset text at 8. The same codes are compared as bare numbers throughout the functions
// above.
const char *const klv3_feature_output_format[16] = {
    "32 bit addresses",
    "64 bit event info with event heights",
    "Event info with raw averages",
    "64 bit event info with event height and Time-stamps",
    "Kelvane3Mini with 64 bit Time Frame",
    U,
    U,
    U,
    "ADC data offset differences",
    U,
    U,
    U,
    U,
    U,
    U,
    U};
const char *const klv3_feature_format_details_a01[4] = {"NBits Eng=12", "NBits Eng=13",
                                                        "NBits Eng=14", "NBits Eng=unknown"};
const char *const klv3_feature_format_details_a23[4] = {
    "No Aux1 data, may include Just good mode", "Aux1=Debug Mode", "Aux1=Debug and thresholded",
    "Aux1=Full features"};
const char *const klv3_feature_global_reset[16] = {
    "None",
    "Request Global reset and accept Global reset active signal",
    "Request Global reset and accept Global reset active signal and generate Global reset output",
    U,
    U,
    U,
    U,
    U,
    U,
    U,
    U,
    U,
    U,
    U,
    U,
    U};
const char *const klv3_feature_timing_generator[16] = {
    "No internal PXR",
    "Minimal Internal PXR with all frames same length, Generation 1",
    "Minimal Internal PXR with all frames same length with Continuous Mode and Acq in pause mode",
    "Minimal Internal PXR with test Marker feature",
    "Minimal Internal PXR with all frames same length with Continuous Mode and Count Trigger mode",
    "Minimal Internal PXR with test Marker feature and Count Trigger Mode",
    U,
    U,
    U,
    U,
    U,
    U,
    U,
    U,
    U,
    U};
const char *const klv3_feature_scope_mode210[8] = {
    "2*3 stream scope-mode with digital bit15 = global reset active",
    "2*3 stream scope-mode with digital bit15 = global reset active or CountEnable",
    U,
    U,
    U,
    U,
    U,
    U};
const char *const klv3_feature_scope_mode3[2] = {"NO ADC Clk DRP", "ADC Clk MMCM has DRP"};

#undef U

const char *const klv4_aurora_names[6] = {"MGTH_TX_P0, To Left",      "MGTH_TX_P1, To Right",
                                          "MGTH_TX_P2, To Left-2",    "MGTH_TX_P3, To Right+2",
                                          "MGTH_TX_P4, To SATA Left", "MGTH_TX_P5, To SATA Right"};
