// Scope capture set-ups per hardware generation and the capture pass.

#include "calib/common/calib_setup.h"
#include "calib/common/calib_common.h"

#include "calib/common/scope_guard.h"
#include "klv3/control/kelvane3_run_start.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_select.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"

#include <chrono>
#include <optional>
#include <thread>

namespace {

// The path as every set-up sees it: generation of card 0, scope module,
// channels per card and whether channel 0's card has a reset detector.
struct Target {
    int cn = 0;
    int path = 0;
    int gen = KelvaneGenError;
    KLV3ScopeModule *mod = nullptr;
    // Divisor of the channel arithmetic in the set-ups; open_target refuses anything below 1, so
    // they use it untested.
    int cpc = 1;
    // Held as exactly 0 or 1 because it is handed on as the alt argument of select for source 0.
    int rd = 0;
    int max_streams = 0;
};

// Fills t in order and stops at the first query that fails, after printing why. On false t is only
// partly filled and must not be used. The set-ups that call this do so before they change any
// scope setting, so a failure here leaves the selection as it was.
bool open_target(int cn, int path, Target &t) {
    t.cn = cn;
    t.path = path;
    t.gen = klv3_get_generation(path, 0);
    if (t.gen < 0) {
        sv_printf(cn, "! ERROR Determining kelvane3 generation : %s\n", klv3_get_error_message());
        return false;
    }
    t.mod = klv3_scope_get_module(path);
    if (!t.mod) {
        sv_printf(cn, "! ERROR: Cannot determine scope module pointer for path %d : %s\n", path,
                  klv3_get_error_message());
        return false;
    }
    t.cpc = klv3_get_chans_per_card(path);
    if (t.cpc < 1) {
        sv_printf(cn, "! ERROR: Cannot determine number of channels per card for path %d: %s\n",
                  path, klv3_get_error_message());
        return false;
    }
    // Anything not above zero, a negative return included, counts as no detector and prints
    // nothing.
    t.rd = klv3_has_reset_det(path, 0) > 0 ? 1 : 0;
    t.max_streams = klv3_scope_mod_max_nstreams(t.mod);
    return true;
}

// Every set-up calls this before its first select, with the number of streams that its selections
// are meant to fill.
bool set_options(const Target &t, int nstreams, int sync_boxes) {
    Klv3ScopeOptions o{sync_boxes ? static_cast<int>(Klv3ScopeOpt_Synchronised) : 0, nstreams};
    if (klv3_set_scope_options(t.path, -1, &o) < 0) {
        sv_printf(t.cn, "! Error setting scope options no nstreams= %d: %s\n", nstreams,
                  klv3_get_error_message());
        return false;
    }
    return true;
}

// Callers give chan as a channel within a card, not a channel of the whole system. Any non-zero
// return is a failure here, whereas set_options fails only on a negative one. After the last
// select a set-up calls klv3_scope_settings_to_mod and only then fills its outputs.
bool select(const Target &t, int stream, int chan, int src, int alt) {
    if (klv3_set_scope_stream(t.path, -1, stream, chan, src, alt) != 0) {
        if (stream == 0)
            sv_printf(t.cn, "! Error setting scope stream 0: %s\n", klv3_get_error_message());
        else
            sv_printf(t.cn, "! Error setting scope stream %d: %s\n", stream,
                      klv3_get_error_message());
        return false;
    }
    return true;
}

void print_reset_det(const Target &t) {
    if (t.rd)
        sv_printf(t.cn,
                  "# System has reset detector so taking output and reset after reset detector\n");
    else
        sv_printf(t.cn,
                  "# System does not have reset detector so taking output and reset at input\n");
}

bool newer(int gen) {
    return gen == KelvaneGen4 || gen == KelvaneGen3V7;
}

// Lets a caller pass null for an output it does not want. The set-ups call it only once everything
// has succeeded, so a failed set-up leaves the caller's variables unchanged.
void set(int *p, int v) {
    if (p) *p = v;
}

} // namespace

// Selects source 0 for the channels and tells the caller which streams hold them. On KelvaneGen3
// one call covers five channels, and need_upper4 = 1 says that a second call with upper4 = 1 is
// required for the rest; the other generations cover the card in one call.
int kelvane3_calib_setup_inp(int cn, int path, int upper4, int *first_stream, int *last_stream,
                             int *reset_bit_offset, int *need_upper4, int sync_boxes) {
    Target t;
    if (!open_target(cn, path, t)) return -1;
    if (t.gen == KelvaneGen3) {
        if (!set_options(t, t.max_streams, sync_boxes) || !select(t, 0, 0, 1, 0)) return -1;
        // Stream 0 is already taken, so channels start at stream 1: with upper4 0 streams 1 to 5
        // show channels 0 to 4, with upper4 1 channels 5 to 9.
        for (int s = 1; s <= 5; ++s)
            if (!select(t, s, 5 * upper4 + s - 1, 0, t.rd)) return -1;
        klv3_scope_settings_to_mod(path);
        set(first_stream, 1), set(last_stream, 5), set(need_upper4, 1);
    } else {
        print_reset_det(t);
        const bool mini = t.gen == KelvaneGen3Mini;
        // The mini generation needs one stream per channel plus the one selected as stream 5: 2
        // for a one-channel card, 3 for a two-channel card.
        const int n = mini ? (t.cpc == 1 ? 2 : 3) : t.max_streams;
        if (!set_options(t, n, sync_boxes)) return -1;
        if (mini) {
            for (int s = 0; s < t.cpc; ++s)
                if (!select(t, s, s % t.cpc, 0, t.rd)) return -1;
            if (!select(t, 5, 0, 8, 0)) return -1;
        } else {
            // The channels repeat to fill twelve streams: with 8 channels per card, streams 8 to
            // 11 show channels 0 to 3 again. The caller is pointed only at the first copy, since
            // last_stream is cpc - 1.
            for (int s = 0; s <= 11; ++s)
                if (!select(t, s, s % t.cpc, 0, t.rd)) return -1;
            for (int s = 12; s <= 15; ++s)
                if (!select(t, s, 0, 8, 0)) return -1;
        }
        klv3_scope_settings_to_mod(path);
        set(first_stream, 0), set(last_stream, t.cpc - 1), set(need_upper4, 0);
    }
    set(reset_bit_offset, 0);
    return 0;
}

// Selects the channels as kelvane3_calib_setup_inp does, but hands back a stream index and a mask
// of bits in place of a single bit offset, so that the caller can look at the resets of several
// channels at once.
int kelvane3_calib_setup_inp_all_resets(int cn, int path, int upper4, int *first_stream,
                                        int *last_stream, int *all_dig_stream, int *reset_mask,
                                        int *need_upper4, int sync_boxes) {
    Target t;
    if (!open_target(cn, path, t)) return -1;
    if (t.gen == KelvaneGen3) {
        if (!set_options(t, t.max_streams, sync_boxes) || !select(t, 0, 0, 3, 0)) return -1;
        for (int s = 1; s <= 5; ++s)
            if (!select(t, s, 5 * upper4 + s - 1, 0, t.rd)) return -1;
        klv3_scope_settings_to_mod(path);
        set(first_stream, 1), set(last_stream, 5), set(all_dig_stream, 0);
        set(reset_mask, 0x7FFF), set(need_upper4, 1);
        return 0;
    }
    print_reset_det(t);
    if (t.gen == KelvaneGen3Mini) {
        if (!set_options(t, t.cpc == 1 ? 2 : 3, sync_boxes)) return -1;
        for (int s = 0; s < t.cpc; ++s)
            if (!select(t, s, s % t.cpc, 0, t.rd)) return -1;
        // This stream is selected as number 5 but reported in all_dig_stream as 1 or 2, the
        // position after the channel streams. The mask has bit 0 for the first channel and, on a
        // two-channel card, bit 5 for the second, hence 0x0001 or 0x0021.
        if (!select(t, 5, 0, 8, 0)) return -1;
        klv3_scope_settings_to_mod(path);
        set(all_dig_stream, t.cpc == 1 ? 1 : 2);
        set(reset_mask, t.cpc == 1 ? 0x0001 : 0x0021);
    } else {
        if (!set_options(t, t.max_streams, sync_boxes)) return -1;
        for (int s = 0; s <= 11; ++s)
            if (!select(t, s, s % t.cpc, 0, t.rd)) return -1;
        for (int s = 12; s <= 14; ++s)
            if (!select(t, s, 0, 8, 0)) return -1;
        // Stream 15 differs from 12 to 14 and is the one reported in all_dig_stream. Its source
        // follows the detector, 12 with one and 11 without, in step with the alt argument given to
        // the channel streams.
        if (!select(t, 15, 0, t.rd ? 12 : 11, 0)) return -1;
        klv3_scope_settings_to_mod(path);
        set(all_dig_stream, 15), set(reset_mask, 0x3FFF);
    }
    set(first_stream, 0), set(last_stream, t.cpc - 1), set(need_upper4, 0);
    return 0;
}

// Works out, card by card, which reset bits belong to channels first_chan to last_chan. It changes
// no scope setting. Cards outside the range get 0, and cards beyond the end of the span are
// neither computed nor printed. The generation of card 0 is applied to all cards.
int kelvane3_calib_setup_inp_all_masks(int cn, int path, int first_chan, int last_chan,
                                       std::span<int> reset_mask) {
    const int gen = klv3_get_generation(path, 0);
    if (gen < 0) {
        sv_printf(cn, "! ERROR Determining kelvane3 generation : %s\n", klv3_get_error_message());
        return -1;
    }
    int all = 0;
    switch (gen) {
    case KelvaneGen3:
        all = 0x7FFF;
        break;
    case KelvaneGen4:
        all = 0x3FFF;
        break;
    case KelvaneGen3Mini:
        all = 0x0021;
        break;
    default:
        sv_printf(cn, "! ERROR: unknown system type %d at %s:%d\n", gen, "kelvane3_calib_setup",
                  __LINE__);
        return -1;
    }
    const int ncards = klv3_get_num_cards(path);
    const int cpc = klv3_get_chans_per_card(path);
    if (ncards < 1) return 0;
    if (cpc < 1) {
        sv_printf(cn, "! ERROR: Cannot determine number of channels per card for path %d: %s\n",
                  path, klv3_get_error_message());
        return -1;
    }
    // Splits system-wide channel numbers into card and channel on the card: with 8 channels per
    // card, channels 3 to 12 run from channel 3 of card 0 to channel 4 of card 1.
    const int first_card = first_chan / cpc, last_card = last_chan / cpc;
    const int f = first_chan % cpc, l = last_chan % cpc;
    for (int c = 0; c < ncards && c < static_cast<int>(reset_mask.size()); ++c) {
        int m = 0;
        if (c >= first_card && c <= last_card) {
            if (gen == KelvaneGen3Mini) {
                // The two channels sit at bits 0 and 5 here, so the shifts of the other branch do
                // not apply. A range starting at the second channel keeps only 0x0020, and one
                // ending at the first keeps only 0x0001.
                m = (c == first_card && f != 0) ? 0x0020 : 0x0021;
                if (c == last_card && l == 0) m = 0x0001;
            } else {
                m = all;
                // Clears the bits below the first channel. For channels 3 to 12 with 8 per card
                // and all = 0x3FFF, card 0 gets 0x3FF8.
                if (c == first_card) m &= ~((1 << f) - 1);
                // Keeps the bits up to the last channel: in the same example l is 4 and card 1
                // gets 0x001F. The test on 30 keeps the shift inside a signed int, as l = 30 would
                // shift by 31.
                if (c == last_card && l < 30) m &= (1 << (l + 1)) - 1;
            }
        }
        reset_mask[static_cast<std::size_t>(c)] = m;
        sv_printf(cn, "# Card %d : ResetMask=0x%04X\n", c, m);
    }
    return 0;
}

// The bit offsets handed back depend on with_servo, fine_time and the generation, so they are
// valid only together with the streams selected by the same call. An offset of -1 means that this
// selection does not offer the bit, and the caller must test for it before shifting.
int kelvane3_calib_setup_trig_or_servo(int cn, int path, int upper4, int with_servo,
                                       int *first_stream, int *last_stream, int *otd_offset,
                                       int *cfd_offset, int *trig_c_offset, int *reset_bit_offset,
                                       int *gr_bit_offset, int *need_upper4, int fine_time,
                                       int sync_boxes) {
    Target t;
    if (!open_target(cn, path, t)) return -1;
    const int S = with_servo ? 2 : 1;
    // Tested before set_options, so that a refused request leaves the scope settings alone.
    if (newer(t.gen) && fine_time && t.cpc > 8) {
        sv_printf(cn, "! Coding problem, Cannot extract fine time for > 8 channels per card\n");
        return -1;
    }
    if (t.gen == KelvaneGen3) {
        // On this generation with_servo wins and fine_time then has no effect; in the other
        // branches fine_time still changes the source of the digital streams.
        const int a = with_servo ? 0 : (fine_time ? 3 : 1);
        if (!set_options(t, t.max_streams, sync_boxes) || !select(t, 0, 0, 1, 0)) return -1;
        for (int s = 1; s <= 5; ++s)
            if (!select(t, s, 5 * upper4 + s - 1, S, a)) return -1;
    } else if (t.gen == KelvaneGen3Mini) {
        if (!set_options(t, t.cpc == 1 ? 2 : 3, sync_boxes)) return -1;
        for (int s = 0; s < t.cpc; ++s)
            if (!select(t, s, s, S, 0)) return -1;
        if (!select(t, 5, 0, fine_time ? 15 : 8, 0)) return -1;
    } else {
        if (!set_options(t, t.max_streams, sync_boxes)) return -1;
        for (int s = 0; s <= 7; ++s)
            if (!select(t, s, s, S, 0)) return -1;
        for (int s = 8; s <= 11; ++s)
            if (!select(t, s, s % t.cpc, S, 0)) return -1;
        for (int s = 12; s <= 15; ++s) {
            // Without fine time streams 12 to 15 all use source 8. With it they split in pairs, 12
            // and 13 on source 9, 14 and 15 on source 15.
            const int src = !fine_time ? 8 : (s <= 13 ? 9 : 15);
            if (!select(t, s, 0, src, 0)) return -1;
        }
    }
    klv3_scope_settings_to_mod(path);
    if (t.gen == KelvaneGen3)
        set(first_stream, 1), set(last_stream, 5), set(need_upper4, 1);
    else
        set(first_stream, 0), set(last_stream, t.cpc - 1), set(need_upper4, 0);
    // These starting values are the case without servo; the branches below override what differs.
    // KelvaneGen3 without servo gets no reset bit, and the last branch offers the gr bit at 4 only
    // without fine time. With servo the same values hold for every generation.
    int otd = 0, cfd = 1, tc = -1, rst = -1, gr = -1;
    if (with_servo)
        otd = -1, cfd = 0, tc = -1, rst = 1, gr = -1;
    else if (t.gen == KelvaneGen3)
        tc = 2;
    else if (t.gen == KelvaneGen3Mini)
        tc = 3, rst = 2;
    else
        tc = 3, rst = 2, gr = fine_time ? -1 : 4;
    set(otd_offset, otd), set(cfd_offset, cfd), set(trig_c_offset, tc);
    set(reset_bit_offset, rst), set(gr_bit_offset, gr);
    return 0;
}

// Puts source 0 on the channel streams with alt fixed at 0, whether or not there is a reset
// detector. It makes its own queries instead of calling open_target because it also needs the card
// and channel counts. first_chan tells the caller which channel the first stream shows.
int kelvane3_calib_setup_inp_only(int cn, int path, int do_upper, int *first_stream,
                                  int *last_stream, int *need_upper4, int *first_chan,
                                  int sync_boxes) {
    Target t;
    t.cn = cn;
    t.path = path;
    t.gen = klv3_get_generation(path, 0);
    if (t.gen < 0) {
        sv_printf(cn, "! ERROR Determining kelvane3 generation : %s\n", klv3_get_error_message());
        return -1;
    }
    t.mod = klv3_scope_get_module(path);
    if (!t.mod) {
        sv_printf(cn, "! ERROR: Cannot determine scope module pointer for path %d : %s\n", path,
                  klv3_get_error_message());
        return -1;
    }
    const int ncards = klv3_get_num_cards(path);
    if (ncards < 0) {
        sv_printf(cn, "! ERROR: Cannot determine number of cards for path %d: %s\n", path,
                  klv3_get_error_message());
        return -1;
    }
    t.cpc = klv3_get_chans_per_card(path);
    if (t.cpc < 1) {
        sv_printf(cn, "! ERROR: Cannot determine number of channels per card for path %d: %s\n",
                  path, klv3_get_error_message());
        return -1;
    }
    const int num_chan = klv3_get_num_chan(path);
    sv_printf(cn, "# num_cards=%d, chans_per_card = %d, num_chan=%d\n", ncards, t.cpc, num_chan);
    // A lone card may have fewer channels in use than it has inputs, so the system's count is
    // taken there. One 8-channel card with 4 channels in use gives n = 4, and the last branch
    // below then needs only 4 streams.
    const int n = ncards == 1 ? num_chan : t.cpc;
    if (n < 1) {
        sv_printf(cn, "! ERROR: Cannot determine number of channels per card for path %d: %s\n",
                  path, klv3_get_error_message());
        return -1;
    }
    t.max_streams = klv3_scope_mod_max_nstreams(t.mod);
    // These defaults describe a single call that covers everything; only the KelvaneGen3 branch
    // changes them.
    int first = 0, last = n - 1, split = 0, fchan = 0;
    if (t.gen == KelvaneGen3) {
        // Reduced to 0 or 1 because it is multiplied by 6 below; another non-zero value would
        // select channels far off the card.
        const int up = do_upper ? 1 : 0;
        if (!set_options(t, t.max_streams, sync_boxes)) return -1;
        for (int s = 0; s <= 5; ++s)
            if (!select(t, s, 6 * up + s, 0, 0)) return -1;
        if (n < 7) {
            last = 5;
        } else {
            // Six channels fit in a half here, not five, because no stream is set aside for
            // digital data. With n = 10 the lower call reports streams 0 to 5 for channels 0 to 5;
            // the upper one reports last = 3 and fchan = 6, which is channels 6 to 9.
            split = 1;
            last = up ? n - 7 : 5;
            fchan = up ? 6 : 0;
        }
    } else if (t.gen == KelvaneGen3Mini) {
        if (!set_options(t, n == 1 ? 1 : 2, sync_boxes) || !select(t, 0, 0, 0, 0)) return -1;
        // The second channel is selected on stream 5 but reported as stream 1, since last is n -
        // 1.
        if (n > 1 && !select(t, 5, 1, 0, 0)) return -1;
    } else {
        // Takes the smallest stream count that holds the channels: 3 channels use 4 streams, 6 use
        // 8, and 9 or more use the maximum.
        const int streams = n < 5 ? 4 : (n <= 8 ? 8 : t.max_streams);
        if (!set_options(t, streams, sync_boxes)) return -1;
        for (int i = 0; i < streams; ++i) {
            // i is the position reported to the caller and h the stream number to select. With 4
            // streams the numbers are 0, 1, 2 and 12; with 8 they are 0 to 5, 12 and 13; otherwise
            // h equals i.
            int h = i;
            if (streams == 4 && i == 3) h = 12;
            if (streams == 8 && i >= 6) h = i + 6;
            const int src = (streams == 16 && i >= 12) ? 8 : 0;
            // The modulo fills spare streams by starting again at channel 0: with 3 channels in 4
            // streams, the fourth repeats channel 0.
            if (!select(t, h, i % n, src, 0)) return -1;
        }
    }
    klv3_scope_settings_to_mod(path);
    set(first_stream, first), set(last_stream, last), set(need_upper4, split);
    set(first_chan, fchan);
    return 0;
}

// Shows sources 2, 6 and 7 of one channel side by side and reports their streams as out, grad_err
// and grad_est. other_chan of 0 or more adds source 2 of a second channel, -2 asks for a whole row
// of channels, and other negative values mean no second channel.
int kelvane3_calib_setup_servo_grad(int cn, int path, int chan_of_card, int other_chan,
                                    int *out_stream, int *grad_err_stream, int *grad_est_stream,
                                    int *other_stream, int *event_offset, int *accum_d_offset,
                                    int *reset_bit_offset, int *other_event_offset,
                                    int *servo_otd_offset, int *event_or_reset_offset,
                                    int *gr_offset, int sync_boxes) {
    Target t;
    if (!open_target(cn, path, t)) return -1;
    int out = 0, err = 0, est = 0, other = 0, servo_otd = 4, gr = -1;
    if (t.gen == KelvaneGen3) {
        // Refused before any setting is changed.
        if (other_chan == -2) {
            sv_printf(cn, "! ERROR: All otehr channel option not coded from Kelvane3 yet\n");
            return -1;
        }
        print_reset_det(t);
        if (!set_options(t, t.max_streams, sync_boxes) || !select(t, 0, 0, 1, 0)) return -1;
        // Only one of the two selects runs. With no second channel, stream 1 shows source 0 of
        // chan_of_card itself, using the same alt as the input set-ups. The result is tested
        // together with the selects that follow, which are skipped once one has failed.
        const bool ok =
            other_chan < 0 ? select(t, 1, chan_of_card, 0, t.rd) : select(t, 1, other_chan, 2, 0);
        if (!ok || !select(t, 2, chan_of_card, 1, 0) || !select(t, 3, chan_of_card, 2, 0) ||
            !select(t, 4, chan_of_card, 6, 0) || !select(t, 5, chan_of_card, 7, 0))
            return -1;
        out = 3, err = 4, est = 5, other = 0, servo_otd = -1;
    } else if (t.gen == KelvaneGen3Mini) {
        if (!set_options(t, other_chan < 0 ? 4 : 6, sync_boxes) ||
            !select(t, 0, chan_of_card, 2, 0) || !select(t, 1, chan_of_card, 6, 0) ||
            !select(t, 2, chan_of_card, 7, 0))
            return -1;
        if (other_chan >= 0 && !select(t, 3, other_chan, 2, 0)) return -1;
        if (!select(t, 5, 0, 8, 0)) return -1;
        // With no second channel, other falls back to stream 0, the same stream as out.
        out = 0, err = 1, est = 2, other = other_chan >= 0 ? 3 : 0;
    } else {
        // Each stream count matches one use: 16 for the row of channels, 4 for one channel alone,
        // 8 when a second channel is added.
        const int streams = other_chan == -2 ? 16 : (other_chan < 0 ? 4 : 8);
        if (!set_options(t, streams, sync_boxes) || !select(t, 0, chan_of_card, 6, 0) ||
            !select(t, 1, chan_of_card, 7, 0) || !select(t, 2, chan_of_card, 2, 3))
            return -1;
        if (other_chan >= 0 && !select(t, 3, other_chan, 2, 0)) return -1;
        // Streams 2 to 11 are given channels 0 to 9, replacing the selection made for stream 2
        // above.
        if (other_chan == -2)
            for (int s = 2; s <= 11; ++s)
                if (!select(t, s, s - 2, 2, 3)) return -1;
        for (int s = 12; s <= 15; ++s)
            if (!select(t, s, 0, 8, 0)) return -1;
        // In the row layout the wanted channel is found two streams up: channel 5 is on stream 7.
        // Otherwise it stays on stream 2.
        out = other_chan == -2 ? chan_of_card + 2 : 2, err = 0, est = 1;
        other = other_chan >= 0 ? 3 : 2, gr = 4;
    }
    // The bit offsets set below are the same for all generations, apart from servo_otd and gr,
    // which the branches above have chosen.
    klv3_scope_settings_to_mod(path);
    set(out_stream, out), set(grad_err_stream, err), set(grad_est_stream, est);
    set(other_stream, other), set(event_offset, 0), set(accum_d_offset, 0);
    set(reset_bit_offset, 1), set(other_event_offset, 0), set(servo_otd_offset, servo_otd);
    set(event_or_reset_offset, 2), set(gr_offset, gr);
    return 0;
}

// Tells capture whether a set-up with this upper4 would show any wanted channel. Only KelvaneGen3
// is split, at channel 5 of the card; for the others one call with upper4 0 is enough. With 10
// channels per card, channels 6 to 8 need only the upper half and channels 3 to 7 need both.
int kelvane3_need_this_half(int path, int card, int first_chan, int last_chan, int upper4,
                            int chans_per_card) {
    if (klv3_get_generation(path, card) != KelvaneGen3) return upper4 == 0 ? 1 : 0;
    const int cpc = chans_per_card > 0 ? chans_per_card : 1;
    const int f = first_chan % cpc, l = last_chan % cpc;
    // A range over several cards needs both halves whatever its end points. For channels 8 to 12
    // with 10 per card, f is 8 and l is 2, and the tests on f and l alone would pick neither half.
    const bool multi = first_chan / cpc != last_chan / cpc;
    if (upper4 == 0) return f < 5 || multi;
    if (upper4 == 1) return l >= 5 || multi;
    return multi;
}

namespace ko::calib {

namespace {

void read_failed(const CapturePass &p) {
    sv_printf(p.cn, "! ERROR reading scope data %s%s\n", klv3_get_error_message(),
              p.read_error_blank ? " " : "");
}

} // namespace

// Adds the scope flag to the run flags and keeps the rest. saved is filled before anything
// changes, and the caller must hand that value to restore_run_flags afterwards.
bool scope_read_flags(int cn, int path, int &saved) {
    saved = klv3_get_run_flags(path);
    if (saved < 0) {
        sv_printf(cn, "! ERROR: Cannot read run flags: %s\n", klv3_get_error_message());
        return false;
    }
    if (klv3_set_run_flags(path, saved | Klv3Run_Scope) < 0) {
        sv_printf(cn, "! ERROR: Cannot set run flags: %s\n", klv3_get_error_message());
        return false;
    }
    return true;
}

// Writes the whole saved word back, so a run flag changed by anyone during the capture is lost.
bool restore_run_flags(int cn, int path, int saved) {
    if (klv3_set_run_flags(path, saved) < 0) {
        sv_printf(cn, "! ERROR: Cannot set run flags: %s\n", klv3_get_error_message());
        return false;
    }
    return true;
}

// Starts the system, waits, then reads the data, in that order. read_cards takes precedence over
// read_per_card; with neither, one call reads with card -1 and the card_read hook is not called. A
// false return may follow a stop as well as an error, which the caller has to tell apart.
bool capture_once(const CapturePass &p) {
    const int cpc = p.chans_per_card > 0 ? p.chans_per_card : 1;
    if (klv3_system_start(p.path, -1) < 0) {
        sv_printf(p.cn, "! ERROR starting system: %s\n", klv3_get_error_message());
        return false;
    }
    if (p.fixed_wait) {
        // The wait is cut short by a stop: the pass loop then ends.
        using namespace std::chrono;
        const auto until = steady_clock::now() + milliseconds(p.fixed_wait_ms);
        // Sleeps in slices of at most 50 ms, so that a stop is noticed soon. The remaining time is
        // worked out afresh from the fixed deadline, so slices that overrun do not add up: 120 ms
        // is slept as 50, 50 and about 20.
        for (auto left = until - steady_clock::now(); left > 0s && !sv_should_stop();
             left = until - steady_clock::now())
            std::this_thread::sleep_for(std::min<steady_clock::duration>(left, 50ms));
    } else if (klv3_scope_wait(p.path, -1) < 0) {
        sv_printf(p.cn, "! ERROR waiting for scope DMAs %s\n", klv3_get_error_message());
        return false;
    }
    // Indexed by card number, with a false entry skipping that card; first_chan and last_chan play
    // no part in this form.
    if (!p.read_cards.empty()) {
        for (std::size_t c = 0; c < p.read_cards.size(); ++c) {
            if (!p.read_cards[c]) continue;
            if (klv3_read_scope_data(p.path, static_cast<int>(c)) < 0) {
                read_failed(p);
                return false;
            }
            // Called straight after its own card's read and before the next card is read; false
            // ends the capture.
            if (p.card_read && !p.card_read(static_cast<int>(c))) return false;
        }
    } else if (p.read_per_card) {
        for (int c = p.first_chan / cpc; c <= p.last_chan / cpc; ++c) {
            if (klv3_read_scope_data(p.path, c) < 0) {
                read_failed(p);
                return false;
            }
            if (p.card_read && !p.card_read(c)) return false;
        }
    } else if (klv3_read_scope_data(p.path, -1) < 0) {
        read_failed(p);
        return false;
    }
    return true;
}

namespace {

// The passes of the current set-up of half u, each accumulated under one
// guard of the scope module.
CaptureResult capture_passes(const CapturePass &p, int u) {
    // A count below 1 is taken as 1 to keep the divisions below defined.
    const int cpc = p.chans_per_card > 0 ? p.chans_per_card : 1;
    const int first_card = p.first_chan / cpc, last_card = p.last_chan / cpc;
    // The stop is looked at between captures whatever the command's own
    // scans do, so that passes that find nothing to scan stop too.
    for (int pass = 0; pass < p.num_pass; ++pass) {
        if (stopped(p.cn)) return CaptureResult::Interrupted;
        // Has to come before capture_once, which starts the system, so that the playback line is
        // run ahead of the data it is meant for.
        if (p.before_pass && !p.before_pass(pass)) return CaptureResult::Failed;
        // The stop is asked about first, because a capture broken off by ^C would otherwise be
        // reported as a failure.
        if (!capture_once(p))
            return stopped(p.cn) ? CaptureResult::Interrupted : CaptureResult::Failed;
        // The accumulation reads the scope module in place, under one
        // guard for the pass.
        std::optional<ko::calib::ScopeGuard> guard;
        // The guard is taken only after the capture has filled the module, and only when a hook is
        // there to use it.
        if (const KLV3ScopeModule *mod = klv3_scope_get_module(p.path);
            mod && (p.card_done || p.pass_done)) {
            guard.emplace(p.cn, mod);
            if (!guard->ok()) return CaptureResult::Failed;
        }
        // Walks every card from the first channel's to the last one's, whichever cards were read.
        // The stop is tested after each card, so an interrupted pass may have been accumulated for
        // some cards only.
        for (int c = first_card; c <= last_card; ++c) {
            if (p.card_done && !p.card_done(u, pass, c)) return CaptureResult::Failed;
            if (stopped(p.cn)) return CaptureResult::Interrupted;
        }
        if (p.pass_done && !p.pass_done(pass)) return CaptureResult::Failed;
        // The guard's verdict comes after the hooks have already added this pass to the results,
        // so on Failed the caller must not use what was accumulated.
        if (guard && !guard->finish()) return CaptureResult::Failed;
    }
    return CaptureResult::Done;
}

} // namespace

// Without this test a count of 0 would skip the pass loop and report Done with nothing captured.
bool check_num_pass(int cn, int num_pass) {
    if (num_pass >= 1) return true;
    sv_printf(cn, "! ERROR: Expected num-pass of at least 1, not %d\n", num_pass);
    return false;
}

// Runs all the passes for each half that is needed: on KelvaneGen3 with 10 channels per card,
// channels 3 to 7 and num_pass 4 make 8 captures. With caller_set_up the run flags, the set-up and
// the choice of half are left to the caller, and the hooks see half 0.
CaptureResult capture(const CapturePass &p) {
    if (!check_num_pass(p.cn, p.num_pass)) return CaptureResult::Failed;
    if (p.caller_set_up) return capture_passes(p, 0);
    ScopeReadFlags flags(p.cn, p.path);
    if (!flags.ok()) return CaptureResult::Failed;
    const int cpc = p.chans_per_card > 0 ? p.chans_per_card : 1;
    for (int u = 0; u <= 1; ++u) {
        if (!kelvane3_need_this_half(p.path, 0, p.first_chan, p.last_chan, u, cpc)) continue;
        // A set-up cut short by the stop says so after its own line.
        if (p.setup && p.setup(u) < 0)
            return stopped(p.cn) ? CaptureResult::Interrupted : CaptureResult::Failed;
        // Anything but Done ends the capture at once, and the other half is not tried.
        if (const CaptureResult r = capture_passes(p, u); r != CaptureResult::Done) return r;
    }
    // Called explicitly here because its result counts: a complete capture whose run flags cannot
    // be put back is reported as Failed.
    return flags.restore() ? CaptureResult::Done : CaptureResult::Failed;
}

} // namespace ko::calib
