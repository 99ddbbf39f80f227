// Timing, synchronisation and outputs of the cards of a system.

#include "klv3/card/kelvane3_timing.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fields.h"

#include <algorithm>
#include <initializer_list>
#include <string>

namespace klv3::card {
// This file's key to the whole-word fields: the timing words its callers give whole.
class TimingWholeWords {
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

// Only KelvaneGen3 takes the older register family here; the Mini and Gen4 both go to the newer
// offsets and the glob4 calls. The path indexes Klv3Sys with no check of its own, so path_checked
// has to come first.
bool is_klv3(int path) {
    return Klv3Sys[path].features.generation == KelvaneGen3;
}

// Callers pass their own name so that the text says which call was refused. The function only
// reports; the caller turns a false into its own -2.
bool path_checked(const char *name, int path) {
    if (path_ok(path)) return true;
    set_error("%s: invalid path %d", name, path);
    return false;
}

// The fields of the `sync_mode` word.
struct Sync {
    int mode;    // low 8 bits
    bool gr;     // bit 15: a card drives the global reset
    int gr_card; // bits 6-11
    // The card bits read 0 when nothing was recorded, which would look like card 0. Testing gr
    // first keeps card 0 from passing for the driver while the global reset is off.
    bool drives(int card) const { return gr && gr_card == card; }
};

Sync sync_of(int path) {
    const int w = Klv3Sys[path].sync_mode;
    const auto u = static_cast<std::uint32_t>(w);
    // Bits 6 and 7 belong both to the mode's low 8 bits and to the card field. Mode 2 driven by
    // card 1 is stored as 0x8042: gr_card reads 1, but mode reads 0x42, which is 66. With card 0
    // or card 4 (bit 8) driving, the mode still reads 2.
    return Sync{w & 0xff, klv3::fields::kSyncGrOn.get(u) != 0,
                static_cast<int>(klv3::fields::kSyncGrCard.get(u))};
}

// This is bit 15 of timing register A. The `sync_mode` word also uses its bit 15, for global reset
// enabled, but the two words are unrelated and the constant must not be used for the other.
constexpr std::uint32_t kMidPlaneSync = 0x8000;
constexpr std::uint32_t kAltTtlGlobalReset = 0x4000000; // mode 4 in bits 24-27

// One global word: its offset in the Kelvane3 family and in the newer one.
struct GlobalWord {
    int klv3_offset;
    int klv4_offset;
};

constexpr GlobalWord kClockControl{0, 0x100000};
constexpr GlobalWord kTimeA{2, 2};
constexpr GlobalWord kTimeFixed{3, 3};
constexpr GlobalWord kStatusA{32, 32};
constexpr GlobalWord kTimeStatA{34, 34};
// The two offsets are not interchangeable. On a Kelvane3, global 13 is where
// klv3_set_global_reset_gen starts its two words, so using the newer offset there would overwrite
// the reset generator instead of the multiplexer.
constexpr GlobalWord kDataMux{10, 13};
// These three have a single offset because they are used with the newer family only: the trigger
// select and test pattern calls turn a Kelvane3 away first, and the ADC control is reached only
// for a Kelvane3 Mini.
constexpr int kTriggerSelect = 14;
constexpr int kTestPattern = 0x100002;
constexpr int kMiniAdcControl = 0x100003;

// The shared route of the plain setters. The path is checked before is_klv3 reads its record, and
// a bad path gives -2 without touching a register. Otherwise the register layer's own code and
// text go back unchanged, and the card number is passed on as given, negative values included.
int write_word(const char *name, GlobalWord g, int path, int card, klv3::card::Word value) {
    if (!path_checked(name, path)) return -2;
    return is_klv3(path) ? klv3::card::write_glob_word(path, card, g.klv3_offset, value)
                         : klv3::card::write_glob4_word(path, card, g.klv4_offset, value);
}

// The reading counterpart of write_word: it fetches one word from the offset of the path's family.
// On a bad path it returns -2 and leaves *value as it was, so a caller must look at the return
// code before using the word.
int read_word(const char *name, GlobalWord g, int path, int card, std::uint32_t *value) {
    if (!path_checked(name, path)) return -2;
    return is_klv3(path) ? klv3_read_glob_reg(path, card, g.klv3_offset, 1, value)
                         : klv4_read_glob_reg(path, card, g.klv4_offset, 1, value);
}

} // namespace

int klv3_set_clock_control(int path, int card, std::uint32_t value) {
    return write_word("klv3_set_clock_control", kClockControl, path, card,
                      klv3::card::TimingWholeWords::place(klv3::fields::kClockControlWord, value));
}

int klv3_get_clock_control(int path, int card, std::uint32_t *value) {
    return read_word("klv3_get_clock_control", kClockControl, path, card, value);
}

int klv3_set_glob_timeA(int path, int card, std::uint32_t value) {
    int rc = write_word("klv3_set_glob_timeA", kTimeA, path, card,
                        klv3::card::TimingWholeWords::place(klv3::fields::kTimeAWord, value));
    // The copy follows the hardware, so it changes only once the write has succeeded. There is one
    // copy per path, not per card: writing several cards in turn, as klv3_set_timing does, leaves
    // the source bits of the last card written.
    if (rc == 0) Klv3Sys[path].timing_src = static_cast<int>(value & 7);
    return rc;
}

int klv3_get_glob_timeA(int path, int card, std::uint32_t *value) {
    return read_word("klv3_get_glob_timeA", kTimeA, path, card, value);
}

int klv3_set_glob_timeFixed(int path, int card, std::uint32_t value) {
    return write_word("klv3_set_glob_timeFixed", kTimeFixed, path, card,
                      klv3::card::TimingWholeWords::place(klv3::fields::kTimeFixedWord, value));
}

int klv3_get_glob_timeFixed(int path, int card, std::uint32_t *value) {
    return read_word("klv3_get_glob_timeFixed", kTimeFixed, path, card, value);
}

int klv3_get_glob_status_a(int path, int card, std::uint32_t *value) {
    return read_word("klv3_get_glob_status_a", kStatusA, path, card, value);
}

int klv3_get_glob_time_statA(int path, int card, std::uint32_t *value) {
    return read_word("klv3_get_glob_time_statA", kTimeStatA, path, card, value);
}

int klv3_set_data_mux_cont(int path, int card, std::uint32_t value) {
    return write_word("klv3_set_data_mux_cont", kDataMux, path, card,
                      klv3::card::TimingWholeWords::place(klv3::fields::kDataMuxWord, value));
}

int klv3_get_data_mux_cont(int path, int card, std::uint32_t *value) {
    return read_word("klv3_get_data_mux_cont", kDataMux, path, card, value);
}

// ---------------------------------------------------------------------------
// Trigger select and test pattern generator

int klv3_set_glob_trigger_select(int path, int card, const Klv3TriggerMux *trig_mux) {
    static constexpr const char *name = "klv3_set_glob_trigger_select";
    if (!path_checked(name, path)) return -2;
    if (is_klv3(path)) {
        set_error("%s: Not supported on Kelvane3", name);
        return -1;
    }
    namespace fld = klv3::fields;
    // The word is built complete before any register access. A selection that does not fit its
    // 4-bit field makes pack fail with a text under this function's name, and the card keeps its
    // old selection.
    klv3::card::Word word;
    if (!fld::pack(name, word,
                   {{fld::kTrigSelect[0], trig_mux->trig_sel[0]},
                    {fld::kTrigSelect[1], trig_mux->trig_sel[1]},
                    {fld::kTrigSelect[2], trig_mux->trig_sel[2]},
                    {fld::kTrigSelect[3], trig_mux->trig_sel[3]}}))
        return -1;
    return klv3::card::write_glob4_word(path, card, kTriggerSelect, word);
}

int klv3_get_glob_trigger_select(int path, int card, Klv3TriggerMux *trig_mux) {
    static constexpr const char *name = "klv3_get_glob_trigger_select";
    if (!path_checked(name, path)) return -2;
    if (is_klv3(path)) {
        set_error("%s: Not supported on Kelvane3", name);
        return -1;
    }
    std::uint32_t word = 0;
    // Any failure of the read is folded into -1, and trig_mux is filled only after a good read, so
    // the caller's values survive an error.
    if (klv4_read_glob_reg(path, card, kTriggerSelect, 1, &word) != 0) return -1;
    // Selection i sits in bits 4i to 4i+3, lowest first: a word of 0x4321 gives trig_sel = {1, 2,
    // 3, 4}.
    for (int i = 0; i < 4; ++i) trig_mux->trig_sel[i] = static_cast<int>((word >> (4 * i)) & 15);
    return 0;
}

int klv4_setup_10g_tpg(int path, int card, int enable, int nqwords, int nframes) {
    static constexpr const char *name = "klv4_setup_10g_tpg";
    if (!path_checked(name, path)) return -2;
    if (is_klv3(path)) {
        // Disabling on a Kelvane3 succeeds without any register access, so a caller can switch the
        // generator off without knowing the generation. Only a request to enable is an error.
        if (!enable) return 0;
        set_error("%s: not supported on kelvane3", name);
        return -1;
    }
    klv3::card::Word word;
    namespace fld = klv3::fields;
    // Disabling skips the packing and writes the default-constructed word, so nqwords and nframes
    // are neither used nor checked in that case.
    if (enable &&
        !fld::pack(name, word,
                   {{fld::kTpgEnable, 1}, {fld::kTpgQwords, nqwords}, {fld::kTpgFrames, nframes}}))
        return -1;
    return klv3::card::write_glob4_word(path, card, kTestPattern, word);
}

// ---------------------------------------------------------------------------
// Global reset generator

int klv3_set_global_reset_gen(int path, int card, int enable, int sync_mode, int det_reset_width,
                              int hold_off_time, int gr_active_del, int gr_active_wid,
                              int circ_offset) {
    static constexpr const char *name = "klv3_set_global_reset_gen";
    if (!path_checked(name, path)) return -2;
    KLV3Path &p = Klv3Sys[path];
    // A negative card means card 0 on a system of at most one card. With several cards it is
    // accepted only for disabling, since the `sync_mode` word has room for a single driving card.
    // A system with no cards also gets card 0 here and is then refused with -3 by the range check
    // below.
    if (card < 0) {
        if (p.num_cards <= 1) {
            card = 0;
        } else if (enable) {
            set_error("%s: Cannot enable gloabl reset generator in more than 1 card", name);
            return -1;
        } else {
            // Each card is disabled through a full call of this function with its own number, so
            // the checks and the register family are settled per card. The first failure ends the
            // loop; the cards before it are already disabled and those after it are not touched.
            for (int k = 0; k < std::min(p.num_cards, KLV3_MAX_CARDS); ++k) {
                int rc =
                    klv3_set_global_reset_gen(path, k, 0, sync_mode, det_reset_width, hold_off_time,
                                              gr_active_del, gr_active_wid, circ_offset);
                if (rc != 0) return rc;
            }
            return 0;
        }
    }
    if (card >= p.num_cards || card >= KLV3_MAX_CARDS) {
        set_error("%s: illegal card specified (%d)", name, card);
        return -3;
    }
    // The driving card, recorded once the generator is on: a refused or
    // failed call leaves the synchronisation as it was.
    std::uint32_t driving = static_cast<std::uint32_t>(p.sync_mode);
    if (enable &&
        !klv3::fields::pack(name, driving,
                            {{klv3::fields::kSyncGrCard, card}, {klv3::fields::kSyncGrOn, 1}}))
        return -1;
    int leaf = path;
    // A path of type 1 reaches its cards through sub paths, and the feature flag is read from the
    // record of the card's own sub path. The sub path number is range checked because it is used
    // as an index just below. The register writes still go through the outer path and card.
    if (p.type == 1) {
        leaf = p.sub_path[card];
        if (!path_in_range(leaf)) {
            set_error("%s: resolved illegal sub path (path=%d)", name, leaf);
            return -4;
        }
    }
    // The feature and the limits matter only when switching the generator on. A disable skips this
    // block, so it also works on a card without the feature, but its arguments are still packed
    // into the two words further down.
    if (enable) {
        if (Klv3Sys[leaf].features.global_reset != 2) {
            set_error("%s: Cannot enable gloabl reset generator on path=%d, card=%d, feature not "
                      "present",
                      name, path, card);
            return -1;
        }
        const struct {
            int value, max;
            const char *text;
        } limits[] = {
            {det_reset_width, 127, "%s: Invalid detector reset pulse width = %d, should be <= %d"},
            {hold_off_time, 1023, "%s: Invalid hold_off_time = %d, should be <= %d"},
            {gr_active_del, 127, "%s: Invalid gr_acive_del = %d, should be <= %d"},
            {gr_active_wid, 1023, "%s: Invalid gr_active_width = %d, should be <= %d"},
            {circ_offset, 2047, "%s: Invalid circ_offset = %d, should be <= %d"},
        };
        // Each text takes the function name, the value and the limit in that order, and a new row
        // must do the same. Only the upper bound is tested here. A hold_off_time of 1024 is
        // refused against 1023, for instance, before any register is written.
        for (const auto &l : limits) {
            if (l.value > l.max) {
                set_error(l.text, name, l.value, l.max);
                return -1;
            }
        }
    }
    namespace fld = klv3::fields;
    klv3::card::Word words[2];
    // Both words are packed before either is written, so a field that does not fit in the second
    // word cannot leave the card with only the first one changed.
    if (!fld::pack(name, words[0],
                   {{fld::kGrgEnable, enable ? 1 : 0},
                    {fld::kGrgSyncMode, sync_mode},
                    {fld::kGrgDetResetWidth, det_reset_width},
                    {fld::kGrgHoldOff, hold_off_time},
                    {fld::kGrgActiveDelay, gr_active_del}}) ||
        !fld::pack(name, words[1],
                   {{fld::kGrgActiveWidth, gr_active_wid}, {fld::kGrgCircOffset, circ_offset}}))
        return -1;
    // The pair goes out in one call, starting at global 13 on a Kelvane3 and at global 20 on the
    // newer generations.
    const int rc = is_klv3(path) ? klv3::card::write_glob_words(path, card, 13, words, 2)
                                 : klv3::card::write_glob4_words(path, card, 20, words, 2);
    // The driver is recorded only when the card has accepted the words. Disabling leaves the
    // record as it stands; klv3_set_sync_mode is the call that replaces the whole word.
    if (rc == 0 && enable) p.sync_mode = static_cast<int>(driving);
    return rc;
}

// ---------------------------------------------------------------------------
// Synchronisation mode

int klv3_set_sync_mode(int path, int sync_mode, int enb_global_reset, int gr_card) {
    static constexpr const char *name = "klv3_set_sync_mode";
    if (!path_checked(name, path)) return -2;
    KLV3Path &p = Klv3Sys[path];
    // Only the low 8 bits choose the mode for the generation checks. A mode number outside
    // Klv3SyncMode is not refused; klv3_set_timing later gives it the default follower word.
    const int mode = sync_mode & 0xff;
    const KelvaneGeneration gen = p.features.generation;
    const char *refused = nullptr;
    if (mode == KLV3_SYNC_MIDPLANE && gen == KelvaneGen3)
        refused = "%s: sync_mode=%d => KLV3_SYNC_MIDPLANE not supported on KELVANE3";
    else if (mode == KLV3_SYNC_MIDPLANE && gen == KelvaneGen3Mini)
        refused = "%s: sync_mode=%d => KLV3_SYNC_MIDPLANE not supported on KELVANE3Mini";
    else if (mode == KLV3_SYNC_IDC && gen == KelvaneGen4)
        refused = "%s: sync_mode=%d => KLV3_SYNC_IDC not supported on KELVANE4";
    if (refused) {
        set_error(refused, name, sync_mode);
        return -1;
    }
    if (!enb_global_reset) {
        // The argument is stored whole, not just its low 8 bits, so a word returned earlier by
        // klv3_get_sync_mode can be put back as it was, driving card and bit 15 included.
        p.sync_mode = sync_mode;
        return 0;
    }
    // The card that drives the global reset is one of the system's, never
    // cut to the bits that record it.
    const int last = std::min(p.num_cards, KLV3_MAX_CARDS) - 1;
    if (gr_card < 0 || gr_card > last) {
        if (last < 0)
            set_error("%s: global-reset card %d: the system has no cards", name, gr_card);
        else
            set_error("%s: global-reset card %d is outside 0..%d", name, gr_card, last);
        return -1;
    }
    // The packing works on a copy, and the record changes only if it succeeds. Mode 1 with card 0
    // driving becomes 0x8001; with card 4 driving, 4 << 6 adds 0x100 and gives 0x8101.
    std::uint32_t word = static_cast<std::uint32_t>(sync_mode);
    if (!klv3::fields::pack(name, word,
                            {{klv3::fields::kSyncGrCard, gr_card}, {klv3::fields::kSyncGrOn, 1}}))
        return -1;
    p.sync_mode = static_cast<int>(word);
    return 0;
}

// An output pointer may be null when that part is not wanted. The return value is the raw word, so
// a caller who needs only that can pass three nulls.
int klv3_get_sync_mode(int path, int *sync_mode, int *enb_global_reset, int *gr_card) {
    if (!path_checked("klv3_get_sync_mode", path)) return -2;
    const Sync s = sync_of(path);
    if (sync_mode) *sync_mode = s.mode;
    if (enb_global_reset) *enb_global_reset = s.gr ? 1 : 0;
    if (gr_card) *gr_card = s.gr_card;
    return Klv3Sys[path].sync_mode;
}

// ---------------------------------------------------------------------------
// Alternative TTL outputs

namespace {

// The check of an alternative TTL mode for card c against the path's
// synchronisation: 0, or -1 with the text.
int alt_ttl_allowed(int path, int c, int alt_ttl) {
    static constexpr const char *name = "klv3_set_alt_ttl_out";
    const int n = Klv3Sys[path].num_cards;
    const Sync s = sync_of(path);
    auto one_of = [alt_ttl](std::initializer_list<int> modes) {
        return std::find(modes.begin(), modes.end(), alt_ttl) != modes.end();
    };
    // On a single card there is no question of which card drives: the enabled global reset alone
    // limits the choice to modes 4 and 5, whatever card number is recorded.
    if (n == 1 && s.gr && !one_of({4, 5})) {
        set_error("%s: single card drives global reset, only acceptable TTL modes are "
                  "KLV3_ALT_TTL_TIMING_VETO_GR or KLV3_ALT_TTL_TIMING_ALL_GR not %d",
                  name, alt_ttl);
        return -1;
    }
    // Only the driving card is restricted here; the others pass on to the veto rules. Card 0
    // driving in radial or chained mode must use exactly 4, while any other driver may use 4 or 5.
    if (n > 1 && s.drives(c)) {
        if ((s.mode == 1 || s.mode == 5) && c == 0) {
            if (alt_ttl != 4) {
                set_error("%s: Card %d drives global reset, with radial veto, only acceptable TTL "
                          "mode KLV3_ALT_TTL_TIMING_VETO_GR, not %d",
                          name, 0, alt_ttl);
                return -1;
            }
        } else if (!one_of({4, 5})) {
            // This test picks the wording only. Both branches refuse the mode with -1.
            if (s.mode == 2 && s.gr_card != n - 1)
                set_error("%s: Card %d drives global reset, with veto daisychain, only acceptable "
                          "TTL modes are KLV3_ALT_TTL_TIMING_VETO_GR or "
                          "KLV3_ALT_TTL_TIMING_ALL_GR not %d",
                          name, c, alt_ttl);
            else
                set_error("%s: Card %d drives global reset but no vetos? Only acceptable TTL modes "
                          "are KLV3_ALT_TTL_TIMING_VETO_GR or KLV3_ALT_TTL_TIMING_ALL_GR not %d",
                          name, c, alt_ttl);
            return -1;
        }
    }
    // This strict rule starts at three cards. With two, card 0 in radial mode counts as a daisy
    // chain below and has a wider choice. A driving card 0 has already been held to 4 above, which
    // passes here too.
    if (s.mode == 1 && c == 0 && n > 2 && !one_of({0, 4})) {
        set_error("%s: Card %d with radial veto, only acceptable TTL modes are "
                  "KLV3_ALT_TTL_TIMING_VETO (or KLV3_ALT_TTL_TIMING_VETO_GR) not %d",
                  name, 0, alt_ttl);
        return -1;
    }
    // The cards that must hand the veto on: all but the last in mode 2, card 0 in mode 5, and card
    // 0 of a two-card radial system. For these, modes 3 and 6 to 15 are refused.
    const bool daisy_chain_out =
        (s.mode == 2 && c != n - 1) || (s.mode == 5 && c == 0) || (s.mode == 1 && c == 0 && n == 2);
    if (daisy_chain_out && !one_of({0, 1, 2, 4, 5})) {
        set_error("%s: Card %d with veto daisychain, must output veto on at least TTL_OUT(1) not "
                  "alt_ttl=%d",
                  name, c, alt_ttl);
        return -1;
    }
    return 0;
}

} // namespace

int klv3_set_alt_ttl_out(int path, int card, int alt_ttl, int force) {
    static constexpr const char *name = "klv3_set_alt_ttl_out";
    if (!path_checked(name, path)) return -2;
    const int n = std::min(Klv3Sys[path].num_cards, KLV3_MAX_CARDS);
    if (card >= n) {
        set_error("%s: invalid card %d, expected 0..%d", name, card, n - 1);
        return -3;
    }
    // The value is checked against its field before the loop, so one that does not fit is refused
    // while no card has been changed. `force` does not lift this check; it only skips the
    // synchronisation rules.
    if (!klv3::fields::check(name, {{klv3::fields::kTimeATtlMode, alt_ttl}})) return -1;
    const int first = card < 0 ? 0 : card;
    const int last = card < 0 ? n - 1 : card;
    for (int c = first; c <= last; ++c) {
        if (!force) {
            // The rules depend on the card, so they run inside the loop. When all cards are
            // addressed, a refusal at one card returns at once, and the cards before it keep the
            // new mode.
            if (int rc = alt_ttl_allowed(path, c, alt_ttl); rc != 0) return rc;
        }
        // Read, change, write: only the mode field is replaced, so the debounce, source and other
        // bits set by klv3_set_timing survive. The write goes through klv3_set_glob_timeA, which
        // also refreshes the path's `timing_src`.
        std::uint32_t word = 0;
        if (int rc = klv3_get_glob_timeA(path, c, &word); rc != 0) return rc;
        if (!klv3::fields::pack(name, word, {{klv3::fields::kTimeATtlMode, alt_ttl}})) return -1;
        if (int rc = klv3_set_glob_timeA(path, c, word); rc != 0) return rc;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Timing set-up

namespace {

// Timing register A of a card other than card 0 in a synchronised mode: the
// mode's debounce and source.
std::uint32_t follower_defaults(int mode, bool mini) {
    auto word = [](int debounce, int src) {
        return klv3::fields::place(klv3::fields::kTimeADebounce, debounce) |
               klv3::fields::place(klv3::fields::kTimeASource, src);
    };
    // The Mini has its own debounce only in the two veto modes, 10 instead of 60 or 70. Mid-plane
    // returns just its own bit, with debounce and source left at 0. KLV3_SYNC_NONE does not come
    // here, because klv3_set_timing gives its cards the caller's settings.
    switch (mode) {
    case KLV3_SYNC_RADIAL_VETO:
        return mini ? word(10, 4) : word(60, 4);
    case KLV3_SYNC_VETO_DAISY_CHAIN:
        return mini ? word(10, 4) : word(70, 4);
    case KLV3_SYNC_IDC:
        return word(40, 3);
    case KLV3_SYNC_MIDPLANE:
        return kMidPlaneSync;
    case KLV3_SYNC_CHAINED:
        return word(70, 4);
    default:
        return word(10, 0);
    }
}

// Trigger-line termination of a Kelvane3 Mini system of several cards (ADC
// control bits 12-13 trigger out, 28-29 trigger in).
int terminate_mini(int path, const Sync &s) {
    const int n = std::min(Klv3Sys[path].num_cards, KLV3_MAX_CARDS);
    auto rmw = [path](int c, klv3::card::Bits clear, klv3::card::Word set) {
        int rc = klv3::card::rmw_glob4_word(path, c, kMiniAdcControl, clear, set);
        if (rc != 0) {
            // The text is copied before set_error is called, because the new message is built from
            // the old one that it replaces.
            const std::string inner = klv3::error_text();
            set_error("klv3_set_timing : error setting Kelvane3Mini ADC Control register for "
                      "termiantion: %s",
                      inner.c_str());
        }
        return rc;
    };
    namespace fld = klv3::fields;
    namespace card_ = klv3::card;
    // A card's trigger out terminated (both bits), or only its driver's
    // (the high bit) on the card that drives the global reset; the trigger
    // in unterminated, or only its high bit on the last card of a chain.
    const auto out = [&s](int c) { return s.drives(c) ? 2 : 3; };
    // Every other bit of the ADC control is kept: a set sets only the
    // termination bits given, a clear clears only those.
    const auto out_bits = [&](int c) {
        return out(c) == 3 ? card_::Bits(fld::kMiniTrigOut) : card_::Bits(fld::kMiniTrigOutDriver);
    };
    // In the two veto modes the trigger out is set on every card but the last and the trigger in
    // is cleared on every card but the first. On the driving card only the high bit of the trigger
    // out is set, and the low one stays as it was.
    if (s.mode == KLV3_SYNC_RADIAL_VETO || s.mode == KLV3_SYNC_VETO_DAISY_CHAIN) {
        for (int c = 0; c < n - 1; ++c)
            if (int rc = rmw(c, {}, card_::place_word(fld::kMiniTrigOut, out(c))); rc != 0)
                return rc;
        for (int c = 1; c < n; ++c)
            if (int rc = rmw(c, fld::kMiniTrigIn, {}); rc != 0) return rc;
    } else if (s.mode == KLV3_SYNC_CHAINED) {
        // In chained mode the outputs are cleared instead of set, and only the last card gets an
        // input bit. With four cards and no driver, cards 0 to 2 lose bits 12-13, cards 1 and 2
        // lose bits 28-29, and card 3 has 28-29 cleared and then bit 29 set.
        for (int c = 0; c < n - 1; ++c)
            if (int rc = rmw(c, out_bits(c), {}); rc != 0) return rc;
        for (int c = 1; c < n; ++c)
            if (int rc = rmw(c, fld::kMiniTrigIn,
                             c == n - 1 ? card_::place_word(fld::kMiniTrigIn, 2) : card_::Word());
                rc != 0)
                return rc;
    }
    // Other modes fall through to here without touching the ADC control, so whatever termination
    // the cards had stays in place.
    return 0;
}

} // namespace

int klv3_set_timing(int path, const Klv3Timing *setup) {
    static constexpr const char *name = "klv3_set_timing";
    if (!path_checked(name, path)) return -2;
    const Klv3Timing &t = *setup;
    // Debounce, override and source are all checked before the loop, so a bad value is refused
    // while no card has been written. An override of 0 or less means that each mode keeps its own
    // debounce, and it is not checked.
    if (t.debounce < 0 || t.debounce > 255) {
        set_error("%s: Error in debounce value %d, should be 0..255\n", name, t.debounce);
        return -1;
    }
    if (t.override_debounce_other > 0 &&
        !klv3::fields::check(name, {{klv3::fields::kTimeADebounce, t.override_debounce_other}}))
        return -1;
    if (!klv3::fields::check(name, {{klv3::fields::kTimeASource, t.t_src}})) return -1;
    KLV3Path &p = Klv3Sys[path];
    const Sync s = sync_of(path);
    const bool mini = p.features.generation == KelvaneGen3Mini;
    const int n = std::min(p.num_cards, KLV3_MAX_CARDS);
    for (int c = 0; c < n; ++c) {
        std::uint32_t word;
        // Card 0 always takes the caller's settings. The other cards do so only when the system is
        // not synchronised; otherwise they get the word of the mode.
        if (c == 0 || s.mode == KLV3_SYNC_NONE) {
            // The flags count as set for any non-zero int and land in bit 3 (inv_f0), bit 4
            // (inv_veto) and bit 7 (loop_io). Source 1 with all three gives 0x99 before the
            // debounce is added.
            word = klv3::fields::place(klv3::fields::kTimeASource, t.t_src) | (t.inv_f0 ? 8 : 0) |
                   (t.inv_veto ? 16 : 0) |
                   klv3::fields::place(klv3::fields::kTimeADebounce, t.debounce) |
                   (t.loop_io ? 0x80 : 0);
            if (s.mode == KLV3_SYNC_MIDPLANE) word |= kMidPlaneSync;
            // The extra words are ORed in last, so they can add bits but not clear any. On a
            // driving card, an extra of 0x1000000 turns TTL mode 4 into mode 5.
            if (s.drives(c)) word |= kAltTtlGlobalReset;
            word |= c == 0 ? t.card0_a_extra : t.cardn_a_extra;
        } else {
            word = follower_defaults(s.mode, mini);
            // The override has to replace the mode's debounce, not be ORed over it: 70 | 20 would
            // give 86.
            if (t.override_debounce_other > 0 &&
                !klv3::fields::pack(name, word,
                                    {{klv3::fields::kTimeADebounce, t.override_debounce_other}}))
                return -1;
            if (s.drives(c)) word |= kAltTtlGlobalReset;
            word |= t.cardn_a_extra;
        }
        // Each card gets register A and then the fixed frame, which is the same for all cards. The
        // first failure stops the set-up with the register layer's code; cards already written
        // keep their new values.
        int rc = klv3_set_glob_timeA(path, c, word);
        if (rc == 0) rc = klv3_set_glob_timeFixed(path, c, t.fixed);
        if (rc != 0) {
            const std::string inner = klv3::error_text();
            set_error("klv3_set_timing : error setting global time register: %s", inner.c_str());
            return rc;
        }
    }
    // Termination follows the timing words and applies only to a Mini with at least two cards,
    // since a lone card has no neighbour on the trigger lines.
    if (mini && n >= 2) {
        if (int rc = terminate_mini(path, s); rc != 0) return rc;
    }
    // Cleared only when every step has succeeded; an earlier return leaves the count as it was.
    p.sf_warnings_sent = 0;
    return 0;
}

int klv3_set_user_ts_sync_mode(int path, int card, int mode) {
    static constexpr const char *name = "klv3_set_user_ts_sync_mode";
    if (!path_checked(name, path)) return -2;
    const klv3::fields::Value mode_field{klv3::fields::kClockCtlUserTsSync, mode};
    // The field is changed through the update calls and not with klv3_set_clock_control, which
    // would replace the whole word and lose the other clock bits.
    return is_klv3(path) ? klv3::card::update_glob_fields(name, path, card,
                                                          kClockControl.klv3_offset, {mode_field})
                         : klv3::card::update_glob4_fields(name, path, card,
                                                           kClockControl.klv4_offset, {mode_field});
}

// ---------------------------------------------------------------------------
// Per-path settings

int klv3_get_first_card(int path) {
    if (!path_checked("klv3_get_first_card", path)) return -2;
    return Klv3Sys[path].startingCard;
}

int klv3_set_debug(int path, int level, int burst_len) {
    if (!path_checked("klv3_set_debug", path)) return -2;
    KLV3Path &p = Klv3Sys[path];
    // The level is set first and stays set even if resolving a channel fails below. The burst
    // length is handed out only at level 2 or above and with a length of at least 1; otherwise the
    // channels keep what they had.
    set_path_debug(p, level);
    if (level >= 2 && burst_len >= 1) {
        for (int chan = 0; chan < p.num_chan; ++chan) {
            int leaf, c;
            // A channel number of the system is turned into the path that owns it and the channel
            // within that path, because the burst counter lives in the owner's histogram record.
            int rc = klv3_resolve_path(path, chan, &leaf, &c);
            if (rc < 0) return rc;
            // The field is a plain int, so atomic_ref makes this store atomic towards threads that
            // access it the same way. Relaxed order is enough for a lone number but publishes no
            // other data with it.
            std::atomic_ref<int>(Klv3Sys[leaf].histogram[c].debug_burst)
                .store(burst_len, std::memory_order_relaxed);
        }
    }
    return 0;
}

int klv3_set_disable_threading(int path, int flags) {
    if (!path_checked("klv3_set_disable_threading", path)) return -2;
    Klv3Sys[path].disable_multi_thread = flags;
    return 0;
}

int klv3_get_disable_threading(int path) {
    if (!path_checked("klv3_get_disable_threading", path)) return -2;
    return Klv3Sys[path].disable_multi_thread;
}
