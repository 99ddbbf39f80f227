// The internal time frame generator of a card: set-up, read-back, start and
// stop through the card's global registers.

#include "klv3/card/kelvane3_ipxr.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fields.h"

#include <algorithm>
#include <string>

namespace klv3::card {
// This file's key to the whole-word fields: the column time its caller gives whole.
class IpxrWholeWords {
  public:
    static Word place(const fields::WholeField &f, std::uint32_t v) {
        return place_word(f, v, WholeWordKey());
    }
};
} // namespace klv3::card

using klv3::path_in_range;
using klv3::path_ok;
using klv3::set_error;

namespace {

// On a Kelvane3 card the marker word does not follow the other two, so setup_card needs two writes
// there; the newer generations take all three words in one run from 16.
constexpr int kKlv3Words = 11; // words 0-1; word 2 at 15
constexpr int kKlv3MarkerWord = 15;
constexpr int kNewerWords = 16; // words 0-2
constexpr int kTimingA = 2;
constexpr int kMaxFrames = 0xFFFFFF;
// One more than 16 bits can hold, because the field stores the period minus one: 65536 goes in as
// 0xFFFF.
constexpr int kMaxMarkerPeriod = 0x10000;

// Chooses between the two families of global register calls. Klv3Sys is indexed without a check,
// so the path must already have passed path_ok.
bool is_klv3(int path) {
    return Klv3Sys[path].features.generation == KelvaneGen3;
}

// The generator variant of a card of an open path (the card already
// checked), or -1 when the node has no leaf for it.
int variant(int path, int card) {
    // A type 1 path is a node whose cards are paths of their own, so the variant comes from the
    // leaf and may differ from card to card under one node.
    const KLV3Path &p = Klv3Sys[path];
    const int leaf = p.type == 1 ? p.sub_path[card] : path;
    // Stops an unmapped card from indexing Klv3Sys out of range. The callers test for a variant of
    // 0 or less, so -1 is reported just like a card without a generator.
    if (!path_in_range(leaf)) return -1;
    return Klv3Sys[leaf].features.timing_generator;
}

bool card_in_range(int path, int card) {
    // The second upper bound protects sub_path, which variant() indexes with this card. A card of
    // -1 fails here, so read-back, start and stop work on one named card.
    return card >= 0 && card < Klv3Sys[path].num_cards && card < KLV3_MAX_CARDS;
}

// A value of the set-up that does not fit its field: the text set.
bool fits(const char *what, long long value, long long max) {
    if (value >= 0 && value <= max) return true;
    set_error("klv3_ipxr_setup2: %s %lld out of range 0..%lld", what, value, max);
    return false;
}

// The checks of read-back, stop and start: 0, or -2 / -1 with the text.
int check_card(const char *name, int path, int card) {
    // The order matters: the card test reads the path's entry in Klv3Sys, and the variant test
    // indexes sub_path with the card, so each check relies on the one before it.
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        return -2;
    }
    if (!card_in_range(path, card)) {
        set_error("%s: invalid card %d", name, card);
        return -1;
    }
    if (variant(path, card) <= 0) {
        set_error("%s: This system/card does not contain an internal PXR. path=%d, card %d", name,
                  path, card);
        return -1;
    }
    return 0;
}

int setup_card(int path, int card, int num_tf, std::uint32_t col_time, int trig_mode, int gap_mode,
               int acq_in_pause, int marker_period, int marker_frame) {
    // All refusals come before the first write, so a card that is turned down keeps its registers
    // and the path keeps its recorded settings. When klv3_ipxr_setup2 loops over the cards, those
    // before the refused one have already been set up.
    if (!card_in_range(path, card)) {
        set_error("klv3_ipxr_setup: invalid card %d", card);
        return -1;
    }
    const int v = variant(path, card);
    if (v <= 0) {
        set_error("klv3_ipxr_setup: This system/card does not contain an internal PXR. path=%d, "
                  "card %d",
                  path, card);
        return -1;
    }
    if (acq_in_pause != 0 && v == 1) {
        set_error("klv3_ipxr_setup: Requested Acquire in Pause mode, but this system/card contains "
                  "the original IPXR generation 1 which does not support this. path=%d, card %d",
                  path, card);
        return -1;
    }
    namespace card_ = klv3::card;
    // The third word keeps its default value unless a period of at least 1 is given. It is written
    // in either case, so markers left by an earlier set-up do not survive.
    card_::Word words[3];
    // klv3_ipxr_setup2 has checked every value against its field; the
    // column time is the caller's whole word.
    namespace fld = klv3::fields;
    words[0] = klv3::card::IpxrWholeWords::place(fld::kIpxrColTime, col_time);
    // place_word starts a fresh word and the set_in calls add to it, so this line has to come
    // first. For example, 100 frames with trigger mode 1, no acquire-in-pause and gap mode 3 give
    // 0xC1000064.
    words[1] = card_::place_word(fld::kIpxrFrames, num_tf);
    words[1] = card_::set_in(words[1], fld::kIpxrTrigMode, trig_mode);
    words[1] = card_::set_in(words[1], fld::kIpxrAcqInPause, acq_in_pause);
    words[1] = card_::set_in(words[1], fld::kIpxrGapMode, gap_mode);
    // The test is for non-zero, not positive: a negative period, or a frame alone, still counts as
    // asking for markers and needs variant 3 or 5.
    if (marker_period != 0 || marker_frame != 0) {
        if (v != 3 && v != 5) {
            set_error("klv3_ipxr_setup: Requested Markers, but this system/card does not contain "
                      "IPXR plus Markers variant. path=%d, card %d",
                      path, card);
            return -1;
        }
        if (marker_period >= 1) {
            // Frames count from 0 within a period, so a period of 1 allows only frame 0. A period
            // of 10 with marker frame 3 is stored as 9 in the upper half and 3 in the lower,
            // 0x00090003.
            if (marker_frame < 0 || marker_frame >= marker_period) {
                set_error("klv3_ipxr_setup: Expected marker frame in range0..%d, not %d",
                          marker_period - 1, marker_frame);
                return -1;
            }
            words[2] = card_::set_in(card_::place_word(fld::kIpxrMarkerPeriod, marker_period - 1),
                                     fld::kIpxrMarkerFrame, marker_frame);
        }
    }
    // The settings are recorded on the path the caller gave, not on the leaf of a node; with card
    // -1 each card stores the same values again.
    KLV3Path &p = Klv3Sys[path];
    p.ipxr_col_time = col_time;
    p.ipxr_trig_mode = trig_mode;
    p.ipxr_gap_mode = gap_mode;
    p.ipxr_acq_in_pause = acq_in_pause;
    p.sf_warnings_sent = 0;
    if (is_klv3(path)) {
        // The marker word is sent only if the first two words went through, and the first non-zero
        // code is the one returned.
        int rc = card_::write_glob_words(path, card, kKlv3Words, words, 2);
        if (rc == 0) rc = card_::write_glob_word(path, card, kKlv3MarkerWord, words[2]);
        return rc;
    }
    return card_::write_glob4_words(path, card, kNewerWords, words, 3);
}

int run_bit(const char *name, int path, int card, bool on) {
    if (int rc = check_card(name, path, card); rc < 0) return rc;
    namespace card_ = klv3::card;
    namespace fld = klv3::fields;
    // Bit 28 of timing A set (nothing cleared), or cleared.
    const card_::Bits clear = on ? card_::Bits() : card_::Bits(fld::kTimeACount);
    const card_::Word set = on ? card_::place_word(fld::kTimeACount, 1) : card_::Word();
    // Read-modify-write leaves the other bits of timing register A as they were; a plain write of
    // the run bit would wipe them.
    const int rc = is_klv3(path) ? card_::rmw_glob_word(path, card, kTimingA, clear, set)
                                 : card_::rmw_glob4_word(path, card, kTimingA, clear, set);
    if (rc != 0) {
        // The register call's message is copied first because set_error replaces the current error
        // text, and that message is to be quoted inside the new one.
        const std::string inner = klv3::error_text();
        set_error("%s: Error reading Global Timing reg A %s", name, inner.c_str());
    }
    return rc;
}

} // namespace

int klv3_ipxr_setup2(int path, int card, int num_tf, std::uint32_t col_time, int trig_mode,
                     int gap_mode, int acq_in_pause, int marker_period, int marker_frame) {
    if (!path_ok(path)) {
        set_error("klv3_ipxr_setup2: invalid path %d", path);
        return -2;
    }
    // Every field is checked before any card is written.
    if (!fits("number of time frames", num_tf, kMaxFrames) || !fits("trigger mode", trig_mode, 7) ||
        !fits("acquire in pause mode", acq_in_pause, 3) || !fits("gap mode", gap_mode, 3) ||
        // A period below 1 is no period: word 2 is then 0.
        !fits("marker period", std::max(marker_period, 0), kMaxMarkerPeriod) ||
        !fits("marker frame", marker_frame, 0xFFFF))
        return -1;
    const KLV3Path &p = Klv3Sys[path];
    if (card == -1) {
        // This test applies only to the all-cards form; a single named card can be set up in any
        // synchronisation mode.
        if (p.sync_mode != 0) {
            set_error("klv3_ipxr_setup2: Cloning ipxr setup to all cards is only allowed in "
                      "sync_mode == KLV3_SYNC_MODE_NONE, not %d",
                      p.sync_mode);
            return -1;
        }
        for (int k = 0; k < p.num_cards && k < KLV3_MAX_CARDS; ++k) {
            int rc = setup_card(path, k, num_tf, col_time, trig_mode, gap_mode, acq_in_pause,
                                marker_period, marker_frame);
            if (rc != 0) return rc;
        }
        return 0;
    }
    return setup_card(path, card, num_tf, col_time, trig_mode, gap_mode, acq_in_pause,
                      marker_period, marker_frame);
}

int klv3_ipxr_setup(int path, int card, int num_tf, std::uint32_t col_time, int trig_mode,
                    int gap_mode) {
    return klv3_ipxr_setup2(path, card, num_tf, col_time, trig_mode, gap_mode, 0, 0, 0);
}

int klv3_ipxr_get_setup(int path, int card, int *num_tf, std::uint32_t *col_time, int *trig_mode,
                        int *gap_mode) {
    if (int rc = check_card("klv3_ipxr_get_setup", path, card); rc < 0) return rc;
    std::uint32_t words[2] = {0, 0};
    const int rc = is_klv3(path) ? klv3_read_glob_reg(path, card, kKlv3Words, 2, words)
                                 : klv4_read_glob_reg(path, card, kNewerWords, 2, words);
    // Outputs are stored only after a successful read, so on failure the caller's variables keep
    // their old values.
    if (rc != 0) return rc;
    if (col_time) *col_time = words[0];
    if (num_tf) *num_tf = static_cast<int>(words[1] & 0xFFFFFF);
    // The mask of 7 keeps the acquire-in-pause bits just above out of the result. A word of
    // 0xC1000064 reads back as 100 frames, trigger mode 1 and gap mode 3.
    if (trig_mode) *trig_mode = static_cast<int>((words[1] >> 24) & 7);
    // No mask is needed: the word is unsigned, so the shift leaves just the top two bits.
    if (gap_mode) *gap_mode = static_cast<int>(words[1] >> 30);
    return 0;
}

int klv3_ipxr_stop(int path, int card) {
    // Only the run bit changes, so the set-up words stay on the card and a later start needs no
    // new set-up.
    return run_bit("klv3_ipxr_stop", path, card, false);
}

int klv3_ipxr_start(int path, int card) {
    return run_bit("klv3_ipxr_start", path, card, true);
}
