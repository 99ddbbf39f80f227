// Scope stream selection and start options in the global registers of each
// card (see kelvane3_scope_select.h for the words).

#include "klv3/scope/kelvane3_scope_select.h"

#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/system/kelvane3_features.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace klv3::card {
// This file's key to the whole-word fields: the scope selections its callers give whole.
class ScopeWholeWords {
  public:
    static Word place(const fields::WholeField &f, std::uint32_t v) {
        return place_word(f, v, WholeWordKey());
    }
};
} // namespace klv3::card

using klv3::path_ok;
using klv3::set_error;
using namespace klv3::scope;

namespace {

// The sync mode (timing set-up) whose cards all start on the extra delay.
constexpr int kSyncModeExtraDelayOnAll = 4;

// Highest stream of a Kelvane3 card: the last whose channel nibble fits the
// channel-select word above its four control bits.
constexpr int kKlv3MaxStream = 6;
constexpr int kMiniMaxStream = 5;
constexpr int kMaxStream = 15;

namespace fld = klv3::fields;

using klv3::card::Word;

// The word with `value` (checked already) in the field's nibble `nibble`.
Word set_nibble(Word word, int nibble, const fld::Field &f, int value) {
    // The field is moved up four bits per nibble, so with a field in bits 0-3, nibble 2 changes
    // bits 8-11 and leaves the selections of the other streams in the word as they were read.
    return klv3::card::set_in(word, fld::shifted(f, 4 * nibble), value);
}

// The error text of a failed register access, embedded in the caller's.
int access_failed(const char *what, int rc) {
    // The inner text is taken into a string of its own first, because set_error replaces the
    // library's error text, which is the very text being embedded. The access code goes back
    // unchanged, so callers can return it directly.
    const std::string inner = klv3::error_text();
    set_error("%s: %s", what, inner.c_str());
    return rc;
}

// The cards a card argument chooses; false (with -3 and the text) for a card
// beyond the system.
bool card_range(const char *name, int path, int card, int &first, int &last) {
    // The path indexes Klv3Sys here, so callers check it beforehand. A negative card means the
    // whole system: with 3 cards, -1 gives 0..2, 1 gives 1..1 and 3 is refused. A system without
    // cards gives 0..-1, and the callers' loops then do nothing.
    const int n = Klv3Sys[path].num_cards;
    if (card >= n || card >= KLV3_MAX_CARDS) {
        set_error("%s: invalid card %d", name, card);
        return false;
    }
    first = card < 0 ? 0 : card;
    last = card < 0 ? n - 1 : card;
    return true;
}

} // namespace

int klv3_set_scope(int path, int card, std::uint32_t scope_chn, std::uint32_t scope_src,
                   std::uint32_t scope_nwd, std::uint32_t scope_alt) {
    const fld::WholeField &f = fld::kScopeSelectWord;
    // The array order is the register order, which klv3_set_scope_stream relies on too: channels
    // in word 0, sources in word 1, alternatives in word 3. All four words are replaced, including
    // the control bits below the channel nibbles in word 0.
    const Word w[kKlv3RegWords] = {klv3::card::ScopeWholeWords::place(f, scope_chn),
                                   klv3::card::ScopeWholeWords::place(f, scope_src),
                                   klv3::card::ScopeWholeWords::place(f, scope_nwd),
                                   klv3::card::ScopeWholeWords::place(f, scope_alt)};
    return klv3::card::write_glob_words(path, card, kKlv3RegBase, w, kKlv3RegWords);
}

int klv3_get_scope(int path, int card, std::uint32_t *scope_chn, std::uint32_t *scope_src,
                   std::uint32_t *scope_nwd, std::uint32_t *scope_alt) {
    std::uint32_t w[kKlv3RegWords] = {};
    // Reading into a local array leaves the caller's variables untouched when the access fails; a
    // null output is skipped.
    int rc = klv3_read_glob_reg(path, card, kKlv3RegBase, kKlv3RegWords, w);
    if (rc != 0) return rc;
    if (scope_chn) *scope_chn = w[0];
    if (scope_src) *scope_src = w[1];
    if (scope_nwd) *scope_nwd = w[2];
    if (scope_alt) *scope_alt = w[3];
    return 0;
}

// Changes one stream's selection by reading a card's words, replacing three nibbles and writing
// the words back, for each chosen card in turn. The first failure ends the loop, so cards already
// written keep the new selection.
int klv3_set_scope_stream(int path, int card, int stream, int chan, int src, int alt) {
    if (!path_ok(path)) {
        set_error("klv3_set_scope_stream: invalid path %d", path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    int first = 0, last = -1;
    if (!card_range("klv3_set_scope_stream", path, card, first, last)) return -3;
    const KelvaneGeneration gen = p.features.generation;
    if (gen == KelvaneGen3 && (stream < 0 || stream > kKlv3MaxStream)) {
        set_error("klv3_set_scope_stream: Bad stream %d, expected 0...%d", stream, kKlv3MaxStream);
        return -1;
    }
    if (!fld::check("klv3_set_scope_stream",
                    {{fld::kScopeChan, chan}, {fld::kScopeSrc, src}, {fld::kScopeAlt, alt}}))
        return -1;
    for (int k = first; k <= last; ++k) {
        int rc;
        if (gen == KelvaneGen3) {
            std::array<Word, kKlv3RegWords> w;
            rc = klv3::card::read_glob_words(path, k, kKlv3RegBase, w.data(), kKlv3RegWords);
            if (rc != 0)
                return access_failed("klv3_set_scope_stream: Error reading scope settings", rc);
            // Channels sit one nibble higher than sources and alternatives because the low four
            // bits of word 0 are control bits. Stream 2 has its channel in bits 12-15 but its
            // source in bits 8-11; stream 6 takes the top nibble, 28-31. Word 2 is written back as
            // read.
            w[0] = set_nibble(w[0], stream + 1, fld::kScopeChan, chan);
            w[1] = set_nibble(w[1], stream, fld::kScopeSrc, src);
            w[3] = set_nibble(w[3], stream, fld::kScopeAlt, alt);
            rc = klv3::card::write_glob_words(path, k, kKlv3RegBase, w.data(), kKlv3RegWords);
        } else {
            std::array<Word, kSelectRegWords> w;
            rc = klv3::card::read_glob4_words(path, k, kSelectRegBase, w.data(), kSelectRegWords);
            if (rc != 0)
                return access_failed("klv3_set_scope_stream: Error reading scope settings", rc);
            if (p.debug)
                klv3::print("Scope stream %d: chan=%d, src=%d, alt=%d\n", stream, chan, src, alt);
            const int top = gen == KelvaneGen3Mini ? kMiniMaxStream : kMaxStream;
            // The range must hold before the stream is split into word and nibble: 16 would give
            // half 2 and land the channel in a source word.
            if (stream < 0 || stream > top) {
                set_error("klv3_set_scope_stream: Bad stream %d, expected 0...15", stream);
                return -1;
            }
            // Each selection is a pair of words with eight nibbles apiece, so stream 11 uses
            // nibble 3 (bits 12-15) of words 1, 3 and 5. The number is used as the nibble position
            // directly, without the slot table of the module layouts.
            const int half = stream / 8, nibble = stream % 8;
            w[0 + half] = set_nibble(w[0 + half], nibble, fld::kScopeChan, chan);
            w[2 + half] = set_nibble(w[2 + half], nibble, fld::kScopeSrc, src);
            w[4 + half] = set_nibble(w[4 + half], nibble, fld::kScopeAlt, alt);
            rc = klv3::card::write_glob4_words(path, k, kSelectRegBase, w.data(), kSelectRegWords);
        }
        if (rc != 0)
            return access_failed("klv3_set_scope_stream: Error writing scope settings", rc);
    }
    return 0;
}

// Sets the start bits and, on newer generations, the stream count of each chosen card. The
// arguments are checked before the first register access, so a refused option changes no card; a
// register failure later leaves the cards before it changed.
int klv3_set_scope_options(int path, int card, const Klv3ScopeOptions *options) {
    if (!path_ok(path)) {
        set_error("klv3_set_scope_options: invalid path %d", path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (!options) {
        set_error("klv3_set_scope_options: no options given");
        return -1;
    }
    if (p.debug)
        klv3::print("klv3_set_scope_options: Called with Card %d, nstreams=%d\n", card,
                    options->nstreams);
    int first = 0, last = -1;
    if (!card_range("klv3_set_scope_options", path, card, first, last)) return -3;
    const KelvaneGeneration gen = p.features.generation;
    const bool newer = gen != KelvaneGen3;
    const int flags = options->flags;
    const bool synchronised = flags & Klv3ScopeOpt_Synchronised;
    // A single card has nothing to be synchronised with, so it passes without a sync mode and then
    // gets neither start bit.
    if (synchronised && p.sync_mode == 0 && p.num_cards > 1) {
        set_error("klv3_set_scope_options: Synchronisation requested but sync_mode == "
                  "KLV3_SYNC_NONE. Please specify with klv3_set_sync_mode()");
        return -1;
    }
    // -1 leaves the stream count in the control word alone, which is the case for Kelvane3 and for
    // an nstreams of 0 or less.
    int code = -1;
    if (newer && options->nstreams > 0) {
        for (const ScopeStreamMode &m : stream_modes)
            if (m.generation == stream_mode_rows(gen) && m.nstreams == options->nstreams)
                code = m.code;
        if (code < 0) {
            if (gen == KelvaneGen3Mini)
                set_error("klv3_set_scope_options: Unsupported number of streams %d, currently 1, "
                          "2,3 ,4 anad 6 for Kelvane3 Mini",
                          options->nstreams);
            else
                set_error("klv3_set_scope_options: Unsupported number of streams %d, currently 4, "
                          "8 or 16",
                          options->nstreams);
            return -1;
        }
    }
    for (int k = first; k <= last; ++k) {
        Word w[kKlv3RegWords] = {};
        // Newer generations have a control register of its own, so one word is enough. Kelvane3
        // keeps these bits in the first selection word, so all four words are read and written
        // back with only that one changed.
        const int base = newer ? kControlReg : kKlv3RegBase;
        const int size = newer ? 1 : kKlv3RegWords;
        int rc = newer ? klv3::card::read_glob4_words(path, k, base, w, size)
                       : klv3::card::read_glob_words(path, k, base, w, size);
        if (rc != 0)
            return access_failed("klv3_set_scope_options: Error reading scope settings", rc);
        bool delayed = false, extra = false;
        if (synchronised) {
            if (p.sync_mode != 0) {
                // In this mode newer cards all get the extra delay and none the delayed start.
                // Otherwise, and for Kelvane3 in any sync mode, every card is delayed and card 0
                // has the extra delay as well: three cards get extra 1, 0, 0.
                if (newer && p.sync_mode == kSyncModeExtraDelayOnAll) {
                    extra = true;
                } else {
                    delayed = true;
                    // This is the card's number in the system, not its place in the chosen range,
                    // so a call for card 2 alone sets no extra delay.
                    extra = k == 0;
                }
            }
        } else if (newer && (flags & Klv3ScopeOpt_RadialStart)) {
            // Radial start takes precedence over the delay flags. Kelvane3 ignores it and goes on
            // to the delay start test.
            extra = true;
        } else if (flags & Klv3ScopeOpt_DelayStart) {
            delayed = true;
            // The two extra delay flags count only together with the delay start flag.
            extra = (flags & Klv3ScopeOpt_ForceExtraDelay) ||
                    ((flags & Klv3ScopeOpt_ExtraDelayOn0) && k == 0);
        }
        // Both bits are written even when 0, so a call without start flags clears what an earlier
        // call set.
        Word ctl = klv3::card::set_in(w[0], fld::kScopeDelayedStart, delayed ? 1 : 0);
        ctl = klv3::card::set_in(ctl, fld::kScopeExtraDelay, extra ? 1 : 0);
        if (code >= 0) ctl = klv3::card::set_in(ctl, fld::kScopeCountCode, code);
        w[0] = ctl;
        if (newer) {
            if (p.debug)
                klv3::print("klv3_set_scope_options: Card %d : Setting control=%08X, for "
                            "nstreams=%d\n",
                            k, ctl.bits(), options->nstreams);
            rc = klv3::card::write_glob4_words(path, k, base, w, size);
        } else {
            rc = klv3::card::write_glob_words(path, k, base, w, size);
        }
        if (rc != 0)
            return access_failed("klv3_set_scope_options: Error writing scope settings", rc);
        // The module keeps each card's control word beside its selection.
        if (newer) {
            // Stored only after the register write succeeded, so a word the card did not take is
            // not recorded for it.
            rc = klv3::scope_mod_store_control(path, k, ctl.bits());
            if (rc != 0) return rc;
        }
    }
    // The samples per stream depend on the layout, so they are recomputed once, after the last
    // card's word is stored.
    return newer ? klv3::scope_mod_options_done(path) : 0;
}
