// Scope mode: the scope data module (creation, re-linking, addressing of a
// card's streams by layout) and the decoding of what each stream carries.

#include "klv3/scope/kelvane3_scope_mode.h"

#include "common/stop_question.h"
#include "common/string_printf.h"
#include "datamod/access.h"
#include "datamod/img_mod.h"
#include "klv3/scope/kelvane3_scope_raw.h"
#include "klv3/system/kelvane3_mod.h"
#include "klv3/transport/kelvane3_error.h"
#include "klv3/transport/kelvane3_fem.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

using klv3::print;
using klv3::set_error;

namespace klv3::scope {

// ---------------------------------------------------------------------------
// Layouts

// The sample of stream s of card c at time t lies, in 16-bit words from the
// start of the samples, at
//     (group_mul * (s / inc) + card_mul * c) * unit + s % inc + inc * t
// where unit is num_t (layout 0: total_lwords_per_card / 2): the streams of
// a card are kept in groups of `inc` interleaved streams.  num_t is
// (W * nt_mul / nt_div) * nt_post for W words per card.
constexpr std::array<int, 16> kEverySlot = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Up to rounding, the streams of a card fill its words. In layout 12, 900 words of 32 bits hold
// 1800 samples, which 6 streams share at num_t = 900 * 1 / 3 = 300 each. They lie in two groups of
// 3, the second 3 * num_t samples after the first, and the next card starts 6 * num_t after this
// one. Layout 1 leaves both slot columns empty, as its streams have no selection nibbles.
const Layout layouts[] = {
    // clang-format off
    // number, family, streams, most streams, inc, group_mul, card_mul,
    // half_total_unit, nt_mul, nt_div, nt_post, slot, channel nibble
    {0,  Family::Klv3,  6,  6,  3,  2,  4,  true,  1, 3,  1, kEverySlot,                   kEverySlot},
    {1,  Family::Plain, 10, 10, 1,  1,  10, false, 1, 10, 2, {},                           {}},
    {8,  Family::Mini,  1,  6,  1,  1,  1,  false, 2, 1,  1, {0},                          {0}},
    {9,  Family::Mini,  2,  6,  1,  1,  2,  false, 1, 1,  1, {0, 5},                       {0, 5}},
    {10, Family::Mini,  3,  6,  3,  3,  3,  false, 2, 3,  1, {0, 1, 5},                    {0, 1, 5}},
    {11, Family::Mini,  4,  6,  2,  2,  4,  false, 1, 2,  1, {0, 1, 2, 5},                 {0, 1, 2, 5}},
    {12, Family::Mini,  6,  6,  3,  3,  6,  false, 1, 3,  1, kEverySlot,                   kEverySlot},
    {16, Family::Klv4,  4,  16, 4,  4,  4,  false, 1, 2,  1, {0, 1, 2, 12},                {0, 1, 2, 12}},
    {17, Family::Klv4,  8,  16, 8,  8,  8,  false, 1, 4,  1, {0, 1, 2, 3, 4, 5, 12, 13},   kEverySlot},
    {18, Family::Klv4,  16, 16, 16, 16, 16, false, 1, 8,  1, kEverySlot,                   kEverySlot},
    // clang-format on
};

// klv3_scope_set_streams searches this table by generation and stream count, the first two values,
// and takes the layout from the last. Each layout named here needs a row in layouts, because the
// result of find_layout is used directly there.
const ScopeStreamMode stream_modes[8] = {
    {KelvaneGen3Mini, 1, 0, 8},  {KelvaneGen3Mini, 2, 1, 9},  {KelvaneGen3Mini, 3, 2, 10},
    {KelvaneGen3Mini, 4, 3, 11}, {KelvaneGen3Mini, 6, 4, 12}, {KelvaneGen4, 4, 0, 16},
    {KelvaneGen4, 8, 1, 17},     {KelvaneGen4, 16, 2, 18},
};

// Returns a pointer into the static table, so it stays valid while the program runs, or null for a
// number without a row. The numbers have gaps: 2 to 7 and 13 to 15 are unknown.
const Layout *find_layout(int number) {
    for (const Layout &l : layouts)
        if (l.number == number) return &l;
    return nullptr;
}

// Evaluated from left to right in 64 bits, so the division drops its remainder before nt_post
// applies. In layout 1, 1005 words give 1005 / 10 = 100 and then 200 samples, not 201.
std::int64_t num_t_for(const Layout &l, std::int64_t words) {
    return words * l.nt_mul / l.nt_div * l.nt_post;
}

// Unknown numbers from 8 up count as large too, so load reads the large header for them and can
// still tell their card and sample counts.
bool large_header(int layout) {
    return layout >= 8;
}

// The samples start at this byte offset, so it is part of the module's format: another value would
// shift each sample address in modules that already exist.
std::int64_t header_size(int layout) {
    return large_header(layout) ? 800 : 220;
}

// The size is in bytes and allows four more 32-bit words per card than asked for, plus the header
// and two bytes: one card of 1000 words in layout 12 takes 1004 * 4 + 800 + 2 = 4818. relink uses
// the same figure to test an existing module, so a change here also changes which modules are
// accepted.
std::int64_t module_size(int layout, std::int64_t num_cards, std::int64_t words) {
    return num_cards * (words + 4) * 4 + header_size(layout) + 2;
}

} // namespace klv3::scope

using namespace klv3::scope;

namespace {

// load and relink test for this many bytes before they look at the layout, since the layout tells
// which of the two header forms follows.
constexpr std::int64_t kCommonHead = 28; // magic .. num_t, in both forms

// A count too large for the header's 32-bit field becomes INT_MAX, or INT_MIN on the other side,
// instead of wrapping to an unrelated number.
std::int32_t clamp32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

// Nibble 0 is the lowest: for the word 0x5321, k = 1 gives 2. k must be 0 to 7, as a shift by 32
// bits or more is undefined.
std::uint32_t nibble(std::uint32_t word, int k) {
    return (word >> (4 * k)) & 15u;
}

// A copy of a module's header, taken after checking that the module holds
// it now.
struct View {
    // The live module, needed for writes and for pointers to samples. The header fields below are
    // a copy and do not follow later changes, not even those made through store.
    KLV3ScopeModule *mod = nullptr;
    std::int64_t room = 0; // bytes of the module that may be touched
    int layout = 0;
    const Layout *lay = nullptr; // null for a layout outside the table
    bool large = false;
    // load fills one of these two headers, as large tells, and the other stays zeroed. Shared
    // counts are therefore read through num_cards, num_t and total.
    klv3_scope_module_head small{};
    klv4_scope_module_head big{};

    int num_cards() const { return large ? big.num_cards : small.num_cards; }
    int num_t() const { return large ? big.num_t : small.num_t; }
    int total() const { return large ? big.total_lwords_per_card : small.total_lwords_per_card; }
    // Selection nibbles of a hardware slot (large header).
    int slot_src(int card, int k) const {
        // Sixteen slots take two words of eight nibbles: slot 12 is nibble 4 of word 1. card must
        // have passed card_ok, since it indexes the header's card array.
        return static_cast<int>(nibble(big.card[card].src_sel[k / 8], k % 8));
    }
    int slot_alt(int card, int k) const {
        return static_cast<int>(nibble(big.card[card].alternate[k / 8], k % 8));
    }
    int slot_chan(int card, int k) const {
        return static_cast<int>(nibble(big.card[card].chan_sel[k / 8], k % 8));
    }
    // Stream s of the Kelvane3 layout.
    int k3_src(int card, int s) const {
        // The six streams fit in one word here, nibble s belonging to stream s, so no slot table
        // is involved.
        return static_cast<int>(nibble(small.card[card].src_sel, s));
    }
    int k3_alt(int card, int s) const {
        return static_cast<int>(nibble(small.card[card].alternate, s));
    }
    int k3_chan(int card, int s) const {
        // The channel nibbles start one place higher than the source and alternative nibbles:
        // stream 0 reads nibble 1 and stream 5 nibble 6.
        return static_cast<int>(nibble(small.card[card].chan_sel, s + 1));
    }
};

// Takes the snapshot that the functions below work from. The checks go from the pointer to the
// link, the common head, the layout and then the full header of that layout, so no field is read
// before the room for it is known. An unknown layout is not a failure here: lay stays null and the
// caller decides what to do about it.
bool load(KLV3ScopeModule *mod, View &v, const char *fn) {
    if (!mod) {
        set_error("%s: no scope module", fn);
        return false;
    }
    v.mod = mod;
    v.room = ko::datamod::module_room(mod);
    if (v.room < 0) {
        set_error("%s: the scope module is not linked in this process", fn);
        return false;
    }
    if (v.room < kCommonHead) {
        set_error("%s: the scope module holds only %lld bytes, less than its header", fn,
                  static_cast<long long>(v.room));
        return false;
    }
    // read_span answers with an empty string on success and with the reason otherwise. Offset 8 is
    // the layout field, which lies inside the common head tested above.
    std::string why = ko::datamod::read_span(mod, 8, &v.layout, sizeof v.layout);
    if (!why.empty()) {
        set_error("%s: %s", fn, why.c_str());
        return false;
    }
    v.lay = find_layout(v.layout);
    v.large = large_header(v.layout);
    // The common head was enough to read the layout, but the header of that layout is longer: 220
    // or 800 bytes instead of 28.
    const std::int64_t need = header_size(v.layout);
    if (v.room < need) {
        set_error("%s: the scope module holds only %lld bytes, less than its header", fn,
                  static_cast<long long>(v.room));
        return false;
    }
    why = v.large ? ko::datamod::read_span(mod, 0, &v.big, sizeof v.big)
                  : ko::datamod::read_span(mod, 0, &v.small, sizeof v.small);
    if (!why.empty()) {
        set_error("%s: %s", fn, why.c_str());
        return false;
    }
    return true;
}

// The count comes from the module, so the fixed limit KLV3_MAX_CARDS is tested as well before card
// is used to index the header's card array.
bool card_ok(const View &v, int card, const char *fn) {
    if (card < 0 || card >= v.num_cards() || card >= KLV3_MAX_CARDS) {
        set_error("%s: card=%d out of range 0 .. %d", fn, card, v.num_cards() - 1);
        return false;
    }
    return true;
}

// Reads v.lay, so the caller must have ruled out an unknown layout first. The bound is the stream
// count of the present layout, not the most its family allows: stream 4 fails in layout 16.
bool stream_ok(const View &v, int stream, const char *fn) {
    if (stream < 0 || stream >= v.lay->nstreams) {
        set_error("%s: stream=%d out of range 0 .. %d", fn, stream, v.lay->nstreams - 1);
        return false;
    }
    return true;
}

// True means failure, the reverse of card_ok and stream_ok, so it stands without a negation in the
// chains of checks that lead to an early return.
bool unknown_layout(const View &v, const char *fn) {
    if (v.lay) return false;
    set_error("%s: Module layout=%d is unknown", fn, v.layout);
    return true;
}

// Index of sample 0 of a stream, in 16-bit words from the start of the
// samples.
std::int64_t sample_index(const View &v, int card, int stream) {
    const Layout &l = *v.lay;
    // In layout 0 the groups are spaced by the allocated words, so a smaller num_t does not move
    // them. In the other layouts the spacing follows num_t, and a new num_t moves the start of
    // each group and card but the first.
    const std::int64_t unit = l.half_total_unit ? v.total() / 2 : v.num_t();
    // With num_t 300 in layout 12, stream 4 of card 1 starts at (3 * 1 + 6 * 1) * 300 + 1 = 2701.
    // The products are formed in 64 bits because they can pass the range of int.
    return (std::int64_t{l.group_mul} * (stream / l.inc) + std::int64_t{l.card_mul} * card) * unit +
           stream % l.inc;
}

// The stream's samples; null (with the text) when its last sample would lie
// beyond the module's end.
std::uint16_t *stream_ptr(const View &v, int card, int stream, const char *fn) {
    const std::int64_t first = sample_index(v, card, stream);
    // An empty stream is checked as if it had one sample, so that the pointer returned refers to a
    // word inside the module.
    const std::int64_t n = std::max(v.num_t(), 1);
    const std::int64_t last = first + (n - 1) * v.lay->inc;
    const std::int64_t hs = header_size(v.layout);
    // The comparison is in bytes: the index after the last sample, doubled, plus the header. It
    // uses the stream's own last sample, not a full stride after it, so the last stream of a group
    // may end exactly where the module ends.
    if (first < 0 || hs + 2 * (last + 1) > v.room) {
        set_error("%s: stream=%d of card=%d lies beyond the end of the module (%lld bytes)", fn,
                  stream, card, static_cast<long long>(v.room));
        return nullptr;
    }
    return reinterpret_cast<std::uint16_t *>(reinterpret_cast<char *>(v.mod) + hs) + first;
}

// The printed num_t computation of a loaded module; writes the new value.
int calc_num_t(const View &v, const char *fn) {
    // The small header has no current set-up: its layouts use all words.
    const std::int64_t words = v.large ? v.big.current_lwords_per_card : v.total();
    // An unknown layout has no rule for num_t, so the value in the header is kept and nothing is
    // stored.
    const std::int32_t nt32 = v.lay ? clamp32(num_t_for(*v.lay, words)) : v.num_t();
    print("Calculated num_t=%d from current_lwords_per_card=%d\n", nt32, static_cast<int>(words));
    // The module is written only when the value changes. The offset from the small header serves
    // both forms, because num_t belongs to the common head.
    if (nt32 != v.num_t() && !store_i32(v.mod, offsetof(klv3_scope_module_head, num_t), nt32, fn))
        return -1;
    return 0;
}

} // namespace

namespace klv3::scope {

// The offset is in bytes from the start of the module. Like store_i32 and fetch, this turns the
// string of the span access into a bool and an error text that opens with fn, the name of the
// function to blame.
bool store(KLV3ScopeModule *mod, std::int64_t offset, const void *from, std::int64_t size,
           const char *fn) {
    const std::string why = ko::datamod::write_span(mod, offset, from, size);
    if (why.empty()) return true;
    set_error("%s: %s", fn, why.c_str());
    return false;
}

bool store_i32(KLV3ScopeModule *mod, std::int64_t offset, std::int32_t value, const char *fn) {
    return store(mod, offset, &value, sizeof value, fn);
}

bool fetch(KLV3ScopeModule *mod, std::int64_t offset, void *to, std::int64_t size, const char *fn) {
    const std::string why = ko::datamod::read_span(mod, offset, to, size);
    if (why.empty()) return true;
    set_error("%s: %s", fn, why.c_str());
    return false;
}

// Loads a fresh copy of the header, so a current_lwords_per_card stored just before the call is
// taken into account.
int recalc_num_t(KLV3ScopeModule *mod, const char *fn) {
    View v;
    if (!load(mod, v, fn)) return -1;
    return calc_num_t(v, fn);
}

} // namespace klv3::scope

// ---------------------------------------------------------------------------
// Creation and re-linking

namespace {

// Checks an existing module against the request and re-shapes it; null
// (with the text, and in `r` how it does not fit, as module making tells
// it) when it does not fit.
KLV3ScopeModule *relink(const char *name, KLV3ScopeModule *mod, int num_cards, int words,
                        int layout, ko::datamod::MakeResult &r) {
    using ko::datamod::MakeStatus;
    const char *fn = "klv3_scope_mod_create";
    const std::int64_t room = ko::datamod::module_room(mod);
    klv3_scope_module_head common{};
    // The status is set ahead of the checks it belongs to, so that a return at one of them already
    // carries the matching reason.
    r.status = MakeStatus::bad_module;
    // A negative room, which load reports as a module not linked in this process, also ends at
    // this test.
    if (room < kCommonHead) {
        set_error("Found data module '%s' but it holds only %lld bytes, less than a scope module "
                  "header",
                  name, static_cast<long long>(room));
        return nullptr;
    }
    std::memcpy(&common, mod, kCommonHead);
    if (std::memcmp(common.magic, KLV3_SCOPE_MAGIC, sizeof common.magic) != 0) {
        r.status = MakeStatus::not_3d; // a module of another kind
        set_error("Found data module '%s' but it does not start with the correct magic number",
                  name);
        return nullptr;
    }
    const int have = common.layout;
    // Within a family the module keeps its present layout even when another was asked for: a
    // request for 12 accepts a module in layout 9. Layouts 0 and 1 match only themselves. The
    // caller has checked that the requested layout is in the table, so after this test have is in
    // it too, and the find_layout further down cannot give null.
    const bool same = have == layout || (have >= 8 && have <= 12 && layout >= 8 && layout <= 12) ||
                      (have >= 16 && have <= 18 && layout >= 16 && layout <= 18);
    if (!same) {
        r.status = MakeStatus::wrong_type;
        set_error("Found data module '%s' but layout=%d != %d", name, have, layout);
        return nullptr;
    }
    r.status = MakeStatus::wrong_size;
    if (common.num_cards != num_cards) {
        // (The relation as it is: the module may hold more cards than asked.)
        set_error("Found data module '%s' but num_cards=%d %s requested = %d", name,
                  common.num_cards, common.num_cards < num_cards ? "<" : ">", num_cards);
        return nullptr;
    }
    // More words than asked for are accepted: the request sets the part in use, and the allocated
    // total stays as it is.
    if (common.total_lwords_per_card < words) {
        set_error("Found data module '%s' but Words per Card=%d < requested = %d", name,
                  common.total_lwords_per_card, words);
        return nullptr;
    }
    r.status = MakeStatus::bad_module;
    // Uses the module's own layout and total rather than the request, so a larger module must be
    // whole even if the request would fit in a part of it.
    const std::int64_t need = module_size(have, num_cards, common.total_lwords_per_card);
    if (room < need) {
        set_error("Found data module '%s' but it holds only %lld bytes, less than the %lld bytes "
                  "its header describes",
                  name, static_cast<long long>(room), static_cast<long long>(need));
        return nullptr;
    }
    // num_t follows the words asked for now. A module of 2000 words in layout 16, opened again for
    // 1000, gets num_t 500 and keeps its total of 2000.
    const std::int32_t nt = clamp32(num_t_for(*find_layout(have), words));
    if (!store_i32(mod, offsetof(klv3_scope_module_head, num_t), nt, fn)) return nullptr;
    // The small header has no field for the words in use, so there num_t alone records the
    // request.
    if (large_header(have) &&
        !store_i32(mod, offsetof(klv4_scope_module_head, current_lwords_per_card), words, fn))
        return nullptr;
    r.status = MakeStatus::existed;
    return mod;
}

} // namespace

// Links to an existing module of this name if there is one and lets relink fit it to the request;
// otherwise creates the object and writes a new header. Null means failure with the text set, and
// *mod_head is then left as it was.
KLV3ScopeModule *klv3_scope_mod_create(const char *name, int num_cards, int lwords_per_card,
                                       mh_com **mod_head, int layout) {
    print("klv3_scope_mod_create(name='%s')\n", name ? name : "(null)");
    if (!name || !*name) {
        set_error("klv3_scope_mod_create: no module name given");
        return nullptr;
    }
    const Layout *lay = find_layout(layout);
    if (!lay) {
        set_error("klv3_scope_mod_create: Module layout=%d is unknown", layout);
        return nullptr;
    }
    if (num_cards < 1 || num_cards > KLV3_MAX_CARDS) {
        set_error("klv3_scope_mod_create: num_cards=%d out of range 1 .. %d", num_cards,
                  KLV3_MAX_CARDS);
        return nullptr;
    }
    // Every layout the module may later move to must find room for its
    // samples per stream in the header.
    std::int64_t max_words = INT_MAX;
    // In family Mini, layout 8 gets two samples from each word, so the limit is INT_MAX / 2 =
    // 1073741823 words, whichever of the layouts 8 to 12 is asked for.
    for (const Layout &l : layouts)
        if (l.family == lay->family)
            max_words = std::min(max_words, std::int64_t{INT_MAX} * l.nt_div / l.nt_mul);
    if (lwords_per_card < 1 || lwords_per_card > max_words) {
        set_error("klv3_scope_mod_create: Words per Card=%d out of range 1 .. %lld",
                  lwords_per_card, static_cast<long long>(max_words));
        return nullptr;
    }

    // The caller's handle is filled only on success; without a place for
    // it the link is kept for good.
    mh_com *link = nullptr;
    mh_data *data = nullptr;
    // A result of 0 means the module exists. The call then ends inside this block, fit or not, and
    // does not go on to create another object under the same name.
    if (_os_link(&name, &link, &data, nullptr, nullptr) == 0) {
        ko::datamod::MakeResult r;
        auto *mod = relink(name, static_cast<KLV3ScopeModule *>(data), num_cards, lwords_per_card,
                           layout, r);
        if (!mod) {
            // The module is not handed out, so the link taken above is given back.
            munlink(link);
            klv3::note_unfit_module();
            // A module found unfit that another user owns cannot be
            // removed by this one: say whose it is.
            if (const std::string note = ko::datamod::foreign_owner_note(name, r); !note.empty()) {
                // The text set by relink is copied before set_error builds the longer one from it.
                const std::string why = klv3::error_text();
                set_error("%s%s", why.c_str(), note.c_str());
            }
        } else if (mod_head)
            *mod_head = link;
        return mod;
    }

    const std::int64_t size = module_size(layout, num_cards, lwords_per_card);
    // Sparse: a dummy system's module spans gigabytes, of which a capture
    // fills what it reads; every writer reserves the span it writes.
    if (ko::datamod::create_object(name, size, ko::datamod::Pages::sparse, &data, &link, nullptr) !=
        0) {
        set_error("Cannot create Module '%s', errno=%d", name, errno);
        return nullptr;
    }
    auto *mod = static_cast<KLV3ScopeModule *>(data);
    // No clamp is needed here: the check against max_words keeps num_t within 32 bits for the
    // chosen layout.
    const auto nt = static_cast<std::int32_t>(num_t_for(*lay, lwords_per_card));
    std::string why;
    if (large_header(layout)) {
        // The header is built whole in local memory and then written in one call. Fields not set
        // here stay zero, so the selection nibbles of a new module read as source 0 and
        // alternative 0.
        klv4_scope_module_head h{};
        std::memcpy(h.magic, KLV3_SCOPE_MAGIC, sizeof h.magic);
        h.layout = layout;
        h.num_cards = num_cards;
        h.total_lwords_per_card = lwords_per_card;
        h.num_t = nt;
        h.current_lwords_per_card = lwords_per_card;
        // Set for each entry of the header's array, not just for the first num_cards.
        for (klv4_scope_card &c : h.card) c.num_chan = 8;
        why = ko::datamod::write_span(mod, 0, &h, sizeof h);
    } else {
        klv3_scope_module_head h{};
        std::memcpy(h.magic, KLV3_SCOPE_MAGIC, sizeof h.magic);
        h.layout = layout;
        h.num_cards = num_cards;
        h.total_lwords_per_card = lwords_per_card;
        h.num_t = nt;
        why = ko::datamod::write_span(mod, 0, &h, sizeof h);
    }
    if (!why.empty()) {
        // The header could not be written: the object is of no use to anyone.
        munlink_linux(link, ImgModUnlinkAll);
        set_error("klv3_scope_mod_create: %s", why.c_str());
        return nullptr;
    }
    if (mod_head) *mod_head = link;
    return mod;
}

// ---------------------------------------------------------------------------
// Addressing

std::uint16_t *klv3_scope_mod_get_ptr(KLV3ScopeModule *mod, int card, int stream) {
    // The pointer goes into the live module, so it is good only while the module stays linked.
    // Sample t is at index t * inc, with inc from klv3_scope_mod_get_inc. The checks stand in this
    // order because stream_ok reads the layout that unknown_layout tests.
    const char *fn = "klv3_scope_mod_get_ptr";
    View v;
    if (!load(mod, v, fn) || !card_ok(v, card, fn) || unknown_layout(v, fn) ||
        !stream_ok(v, stream, fn))
        return nullptr;
    return stream_ptr(v, card, stream, fn);
}

// Copies count samples from first on into out, packed without the stride they have in the module.
// The result is empty on success and the error text otherwise. A negative count asks for
// everything from first to the end.
std::string klv3_scope_mod_read_stream(KLV3ScopeModule *mod, int card, int stream,
                                       std::vector<std::uint16_t> &out, std::int64_t first,
                                       std::int64_t count) {
    const char *fn = "klv3_scope_mod_read_stream";
    out.clear();
    View v;
    // stream_ptr is called only for its range check; the copy below goes by byte offset through
    // the span reads.
    if (!load(mod, v, fn) || !card_ok(v, card, fn) || unknown_layout(v, fn) ||
        !stream_ok(v, stream, fn) || !stream_ptr(v, card, stream, fn))
        return klv3_get_error_message();
    const std::int64_t num_t = std::max(v.num_t(), 0);
    if (count < 0) count = num_t - first;
    // Comparing count with num_t - first avoids the sum of first and count, which could overflow.
    // first may equal num_t, which gives an empty result and no error.
    if (first < 0 || first > num_t || count < 0 || count > num_t - first) {
        set_error("%s: samples %lld .. %lld lie outside 0 .. %lld", fn,
                  static_cast<long long>(first), static_cast<long long>(first + count - 1),
                  static_cast<long long>(num_t - 1));
        return klv3_get_error_message();
    }
    const std::int64_t n = count;
    const int inc = v.lay->inc;
    // In layout 12 with num_t 300, stream 4 of card 0 read from sample 10 on starts at byte 800 +
    // 2 * (901 + 10 * 3) = 2662.
    const std::int64_t offset =
        header_size(v.layout) + 2 * (sample_index(v, card, stream) + first * inc);
    out.resize(static_cast<std::size_t>(n));
    std::string why;
    // A long stream is copied a piece at a time, so that ^C or a client
    // that has gone ends the copy within a piece (or before its first).
    constexpr std::int64_t kPiece = std::int64_t{4} << 20; // samples
    for (std::int64_t at = 0; at < n && why.empty(); at += kPiece) {
        // A copy of one piece or less is not interrupted; longer ones ask before each piece.
        if (n > kPiece && ko::stop_requested()) {
            why = "stopped while the stream was copied";
            break;
        }
        const std::int64_t m = std::min(kPiece, n - at);
        const std::int64_t from = offset + 2 * at * inc;
        std::uint16_t *to = out.data() + at;
        // With inc 1 the samples are contiguous and go straight into out. Otherwise the span ends
        // at the last sample wanted, (m - 1) * inc + 1 words long, so that it does not reach past
        // the stream at the end of the module: 4 samples at inc 3 span 10 words.
        if (inc == 1) {
            why = ko::datamod::read_span(mod, from, to, 2 * m);
        } else {
            // Every inc-th word of the span, picked out under the guard.
            why = ko::datamod::guarded(mod, from, 2 * ((m - 1) * inc + 1), [&] {
                const auto *p = reinterpret_cast<const std::uint16_t *>(
                    reinterpret_cast<const char *>(mod) + from);
                for (std::int64_t i = 0; i < m; ++i) to[i] = p[i * inc];
            });
        }
    }
    if (!why.empty()) {
        // Pieces copied before the failure are dropped, so the caller gets either the whole range
        // or nothing.
        out.clear();
        set_error("%s: %s", fn, why.c_str());
        return klv3_get_error_message();
    }
    return {};
}

// Gives the byte offset of sample 0 from the start of the module, or -1 with the text on failure.
// The next sample of the same stream is 2 * inc bytes further on.
std::int64_t klv3_scope_mod_stream_offset(KLV3ScopeModule *mod, int card, int stream) {
    const char *fn = "klv3_scope_mod_stream_offset";
    View v;
    if (!load(mod, v, fn) || !card_ok(v, card, fn) || unknown_layout(v, fn) ||
        !stream_ok(v, stream, fn) || !stream_ptr(v, card, stream, fn))
        return -1;
    return header_size(v.layout) + 2 * sample_index(v, card, stream);
}

namespace klv3 {

// Returns the part that holds the stream, copying it from the module at the first request, or null
// with the text set. Streams of one group share a part, so a request for a second one needs no
// further read and its samples come from the same copy.
const ScopeCapture::Part *ScopeCapture::copy(KLV3ScopeModule *mod, int card, int stream) {
    const char *fn = "klv3_scope_mod_read_stream";
    // Parts of one module must not answer for another, so a change of module calls renew before
    // the search below.
    if (mod != mod_) renew();
    mod_ = mod;
    for (const Part &p : parts_)
        if (p.card == card && stream >= p.first && stream < p.first + p.count) return &p;
    View v;
    if (!load(mod, v, fn) || !card_ok(v, card, fn) || unknown_layout(v, fn) ||
        !stream_ok(v, stream, fn))
        return nullptr;
    // The streams interleaved with this one (a group of `inc`), from the
    // first sample of the first to the last of the last, in one guarded
    // read.
    const int inc = v.lay->inc;
    Part p;
    p.card = card;
    // In layout 12, stream 4 gives first = 4 / 3 * 3 = 3 and count = min(3, 6 - 3) = 3, so the
    // part holds streams 3 to 5.
    p.first = stream / inc * inc;
    p.count = std::min(inc, v.lay->nstreams - p.first);
    p.num_t = std::max(v.num_t(), 0);
    p.inc = inc;
    // Every part of one capture in one shape: a module re-made meanwhile
    // is not mixed with the parts copied before.
    if (!parts_.empty() && (parts_.front().num_t != p.num_t || parts_.front().inc != p.inc)) {
        set_error("%s: the scope module changed its shape while its capture was read", fn);
        return nullptr;
    }
    // The last stream of the group reaches the furthest word, so this one check covers the whole
    // group.
    if (!stream_ptr(v, card, p.first + p.count - 1, fn)) return nullptr;
    const std::int64_t lo = sample_index(v, card, p.first);
    // For num_t 300, inc 3 and 3 streams this is 299 * 3 + 3 = 900 words. An empty capture still
    // copies one word for each stream, so that the pointers given out by stream lie inside the
    // array.
    const std::int64_t n = (std::int64_t{std::max(p.num_t, 1)} - 1) * inc + p.count;
    // The array is not cleared first, as the loop below writes each of its words before the part
    // is kept.
    p.words.reset(new std::uint16_t[static_cast<std::size_t>(n)]);
    // A large capture is copied a piece at a time, so that ^C or a client
    // that has gone ends the copy within a piece (or before its first).
    constexpr std::int64_t kPiece = std::int64_t{8} << 20; // words
    for (std::int64_t at = 0; at < n; at += kPiece) {
        if (n > kPiece && ko::stop_requested()) {
            set_error("%s: stopped while the capture was copied", fn);
            return nullptr;
        }
        const std::int64_t count = std::min(kPiece, n - at);
        const std::string why = ko::datamod::read_span(mod, header_size(v.layout) + 2 * (lo + at),
                                                       p.words.get() + at, 2 * count);
        if (!why.empty()) {
            set_error("%s: %s", fn, why.c_str());
            return nullptr;
        }
    }
    // Only a complete copy joins parts_; a return from the loop above discards the unfinished one.
    parts_.push_back(std::move(p));
    return &parts_.back();
}

// Sample t of the stream is at index t * inc of the result, the same stride as in the module.
// Stream 4 of a part that starts at stream 3 begins one word in. Null means that the copy failed
// and the text is set.
const std::uint16_t *ScopeCapture::stream(KLV3ScopeModule *mod, int card, int stream) {
    const Part *p = copy(mod, card, stream);
    return p ? p->words.get() + (stream - p->first) : nullptr;
}

Klv3ScopeStream ScopeCapture::details(KLV3ScopeModule *mod, int card, int stream, int *num_dig,
                                      int *bit_posn, const std::uint16_t **dig, int *num_extra,
                                      int *extra_posn, const std::uint16_t **extra) {
    // extra_stream starts at -1 because klv3_scope_stream_marks leaves it unwritten for layout 1;
    // *extra is then left alone as well.
    int dig_stream = 0, extra_stream = -1;
    const Klv3ScopeStream kind = klv3_scope_stream_marks(
        mod, card, stream, num_dig, bit_posn, &dig_stream, num_extra, extra_posn, &extra_stream);
    // With a kind at or below NotPresent the outputs have not been written, so there is no stream
    // to copy.
    if (kind <= Klv3ScopeStream_NotPresent) return kind;
    // this-> is needed because the parameter stream hides the method. A stream without marks still
    // gets a pointer here, together with a mark count of 0, so the count and not the pointer tells
    // whether there are marks.
    if (dig && !(*dig = this->stream(mod, card, dig_stream))) return Klv3ScopeStream_Error;
    if (extra && extra_stream >= 0 && !(*extra = this->stream(mod, card, extra_stream)))
        return Klv3ScopeStream_Error;
    return kind;
}

// Starts afresh and copies all streams of the cards up front, so that later requests for them are
// met from the copy. The result is empty when the copy succeeded and has the shape asked for.
std::string ScopeCapture::take(KLV3ScopeModule *mod, int num_t, int inc) {
    renew();
    const int cards = klv3_scope_mod_get_num_cards(mod);
    if (cards < 0) return klv3_get_error_message();
    const int nstreams = klv3_scope_mod_get_nstreams(mod);
    if (nstreams < 0) return klv3_get_error_message();
    // card_ok refuses cards from KLV3_MAX_CARDS on, so the loop stops there rather than fail.
    for (int c = 0; c < std::min(cards, int{KLV3_MAX_CARDS}); ++c)
        for (int s = 0; s < nstreams; ++s)
            if (!copy(mod, c, s)) return klv3_get_error_message();
    return fits(num_t, inc);
}

// A negative num_t or inc is not compared. The first part can stand for the rest, because copy
// refuses a part of another shape.
std::string ScopeCapture::fits(int num_t, int inc) const {
    if (parts_.empty()) return "klv3_scope_mod_read_stream: no capture was copied";
    const Part &c = parts_.front();
    if ((num_t >= 0 && c.num_t != num_t) || (inc >= 0 && c.inc != inc))
        return ko::string_printf(
            "klv3_scope_mod_read_stream: the scope module now holds %d samples "
            "%d apart, not %d %d apart",
            c.num_t, c.inc, num_t, inc);
    return {};
}

// With nothing copied the stride is 1, which still works as a step through samples.
int ScopeCapture::inc() const {
    return parts_.empty() ? 1 : parts_.front().inc;
}

int ScopeCapture::num_t() const {
    return parts_.empty() ? 0 : parts_.front().num_t;
}

} // namespace klv3

// Works for an unknown layout too, since num_t lies in the common head. The getters that need a
// row of the table give -1 there.
int klv3_scope_mod_get_num_t(KLV3ScopeModule *mod) {
    View v;
    if (!load(mod, v, "klv3_scope_mod_get_num_t")) return -1;
    return v.num_t();
}

int klv3_scope_mod_get_num_cards(KLV3ScopeModule *mod) {
    View v;
    if (!load(mod, v, "klv3_scope_mod_get_num_cards")) return -1;
    return v.num_cards();
}

int klv3_scope_mod_get_inc(KLV3ScopeModule *mod) {
    View v;
    if (!load(mod, v, "klv3_scope_mod_get_inc") || unknown_layout(v, "klv3_scope_mod_get_inc"))
        return -1;
    return v.lay->inc;
}

// This count goes with the present layout and can change through klv3_scope_set_streams.
// klv3_scope_mod_max_nstreams gives the limit of the family instead: 16 for a module in layout 16,
// which has 4 streams.
int klv3_scope_mod_get_nstreams(KLV3ScopeModule *mod) {
    const char *fn = "klv3_scope_mod_get_nstreams";
    View v;
    if (!load(mod, v, fn) || unknown_layout(v, fn)) return -1;
    return v.lay->nstreams;
}

int klv3_scope_mod_max_nstreams(KLV3ScopeModule *mod) {
    const char *fn = "klv3_scope_mod_max_nstreams";
    View v;
    if (!load(mod, v, fn) || unknown_layout(v, fn)) return -1;
    return v.lay->max_nstreams;
}

int klv3_scope_chan(KLV3ScopeModule *mod, int card, int stream) {
    const char *fn = "klv3_scope_chan";
    View v;
    if (!load(mod, v, fn) || !card_ok(v, card, fn) || !v.lay) return -1;
    if (!stream_ok(v, stream, fn)) return -1;
    switch (v.lay->family) {
    case Family::Klv3:
        return v.k3_chan(card, stream);
    case Family::Plain:
        // Layout 1 has no channel nibbles. Streams 0 and 1 are not ADC streams and answer 0;
        // streams 2 to 9 carry channels 0 to 7.
        return stream < 2 ? 0 : stream - 2;
    default:
        // The nibble is found through chan_slot, which differs from slot in layout 17: there
        // stream 6 takes its channel from nibble 6 but its source from slot 12.
        return v.slot_chan(card, v.lay->chan_slot[static_cast<std::size_t>(stream)]);
    }
}

// Changes only the layout and num_t in the header. Samples already in the module are not
// rearranged, so from then on they are addressed by the new layout.
int klv3_scope_set_streams(KLV3ScopeModule *mod, int nstreams) {
    const char *fn = "klv3_scope_set_streams";
    View v;
    if (!load(mod, v, fn)) return -1;
    // The other families have a fixed number of streams; for them, and for an unknown layout, the
    // request is passed over with result 0 and nothing is changed.
    if (!v.lay || (v.lay->family != Family::Mini && v.lay->family != Family::Klv4)) return 0;
    const KelvaneGeneration gen = v.lay->family == Family::Mini ? KelvaneGen3Mini : KelvaneGen4;
    int to = -1;
    for (const ScopeStreamMode &m : stream_modes)
        if (m.generation == gen && m.nstreams == nstreams) to = m.layout;
    if (to < 0) {
        if (gen == KelvaneGen3Mini) {
            print("Invalid number of streams %d for KELVANE3 MINI scope mode modu;e\n", nstreams);
            set_error("%s: Invalid number of streams %d for KELVANE3 MINI scope mode module", fn,
                      nstreams);
        } else {
            print("Invalid number of streams %d for KELVANE4 scope mode module\n", nstreams);
            set_error("%s: Invalid number of streams %d for KELVANE4 scope mode module", fn,
                      nstreams);
        }
        return -1;
    }
    // Both families use the large header, so big is the copy that was filled. With 1600 words in
    // use, going from 4 to 16 streams changes num_t from 1600 / 2 = 800 to 1600 / 8 = 200.
    const std::int32_t nt = clamp32(num_t_for(*find_layout(to), v.big.current_lwords_per_card));
    if (!store_i32(mod, offsetof(klv4_scope_module_head, layout), to, fn) ||
        !store_i32(mod, offsetof(klv4_scope_module_head, num_t), nt, fn))
        return -1;
    return 0;
}

int klv3_scope_calc_num_t(KLV3ScopeModule *mod) {
    return recalc_num_t(mod, "klv3_scope_calc_num_t");
}

// ---------------------------------------------------------------------------
// Source names, kinds and digital-bit counts

// clang-format off
const char *const klv3_scope_name_s0[16] = {
    "ADC Inp", "Digital", "All DetReset", "All Reset Detector"};
// Entries 4 to 15 are null. klv3_scope_stream_name answers for those sources before it would index
// the table.
const char *const klv3_scope_name_s123[16] = {
    "ADC Inp", "TrigB Out", "Servo Out", "Hist Out"};
const char *const klv3_scope_name_s4[16] = {
    "ADC Inp", "TrigB Out", "Servo Out", "Gdet Diff", "TrigB Diff1", "TrigB Diff2",
    "Servo Grad Feedback", "Servo Grad Est", "Reset Detect", "TrigC Diff1",
    "Unused", "Unused", "Unused", "Unused", "Unused", "IntPXR"};
// Differs from the table of stream 4 only in source 15, which is the time frame here and IntPXR
// there.
const char *const klv3_scope_name_s5[16] = {
    "ADC Inp", "TrigB Out", "Servo Out", "Gdet Diff", "TrigB Diff1", "TrigB Diff2",
    "Servo Grad Feedback", "Servo Grad Est", "Reset Detect", "TrigC Diff1",
    "Unused", "Unused", "Unused", "Unused", "Unused", "Time Frame"};

const char *const klv3m_scope_name_s0[16] = {
    "ADC Inp", "TrigB Out", "Servo Out", "Hist Out", "TrigB Diff1", "TrigB Diff2",
    "Servo Grad Feedback", "Servo Grad Est", "Reset Detect", "TrigC Diff1", "Gdet Diff",
    "Run  Average", "Not Impl", "Not Impl", "Not Impl", "IntPXR"};
const char *const klv3m_scope_name_s1[16] = {
    "ADC Inp", "TrigB Out", "Servo Out", "Hist Out", "TrigB Diff1", "TrigB Diff2",
    "Servo Grad Feedback", "Servo Grad Est", "Reset Detect", "TrigC Diff1", "Gdet Diff",
    "Run  Average", "Not Impl", "Not Impl", "Not Impl", "Time Frame"};
// Source 15 has no name in these slots, so klv3_scope_stream_name gives null for it.
const char *const klv3m_scope_name_s2to4[16] = {
    "ADC Inp", "TrigB Out", "Servo Out", "Hist Out", "TrigB Diff1", "TrigB Diff2",
    "Servo Grad Feedback", "Servo Grad Est", "Reset Detect", "TrigC Diff1", "Gdet Diff",
    "Run  Average", "Not Impl", "Not Impl", "Not Impl", nullptr};
// Sources 8, 9 and 15 are the ones details_mini looks for in slot 5 to place the marks of the
// other streams.
const char *const klv3m_scope_name_s5[16] = {
    "ADC Inp", "Unused", "Unused", "Unused", "Unused", "Unused", "Unused", "Unused",
    "5 bit digital", "3 bit digital", "Unused", "Unused", "Unused", "Unused", "Unused",
    "AllFineTime"};

const char *const klv4_scope_name_s0[16] = {
    "ADC Inp", "TrigB Out", "Servo Out", "Hist Out", "TrigB Diff1", "TrigB Diff2",
    "Servo Grad Feedback", "Servo Grad Est", "Reset Detect", "TrigC Diff1", "Gdet Diff",
    "Xtk Corrected", "Not Impl", "Not Impl", "Not Impl", "IntPXR"};
const char *const klv4_scope_name_s1[16] = {
    "ADC Inp", "TrigB Out", "Servo Out", "Hist Out", "TrigB Diff1", "TrigB Diff2",
    "Servo Grad Feedback", "Servo Grad Est", "Reset Detect", "TrigC Diff1", "Gdet Diff",
    "Xtk Corrected", "Not Impl", "Not Impl", "Not Impl", "Time Frame"};
const char *const klv4_scope_name_s2to5[16] = {
    "ADC Inp", "TrigB Out", "Servo Out", "Hist Out", "TrigB Diff1", "TrigB Diff2",
    "Servo Grad Feedback", "Servo Grad Est", "Reset Detect", "TrigC Diff1", "Gdet Diff",
    "Xtk Corrected", "Not Impl", "Not Impl", "Not Impl", "Not Impl"};
// From source 4 on the meanings differ from those of slots 0 to 5, so a source number can be read
// only together with its slot.
const char *const klv4_scope_name_s6to11[16] = {
    "ADC Inp", "TrigB Out", "Servo Out", "Hist Out", "Xtk events to sub", "Xtk Out Raw",
    "Xtk Corrected", "Xtk Correction", "TimeStamp", "Mid Xtk Event", "Mid Timestamp",
    "Xtk Events from chan", "Events for Deletion", "CShare Measure", "CShare Output",
    "Not Impl"};
const char *const klv4_scope_name_s12[16] = {
    "ADC Inp", "TrigB Out", "Servo Out", "Hist Out", "Unused", "Unused", "Unused", "Unused",
    "5 bit digital", "4 bit digital", "Unused", "All Det Reset", "All Reset Det Reset",
    "All Raw Event", "All Reset and Raw Event", "Future"};
const char *const klv4_scope_name_s13[16] = {
    "ADC Inp", "TrigB Out", "Servo Out", "Hist Out", "Unused", "Unused", "Unused", "Unused",
    "5 bit digital", "4 bit digital", "2 bit digial", "All Det Reset", "All Reset Det Reset",
    "All Raw Event", "All Reset and Raw Event", "Future"};
// Between them, slots 14 and 15 are tested by details_k4 for sources 8, 9, 10 and 15 in layout 18,
// so these entries and the tests there belong together.
const char *const klv4_scope_name_s14to15[16] = {
    "Unused", "Unused", "Unused", "Unused", "Unused", "Unused", "Unused", "Unused",
    "5 bit digital", "4 bit digital", "2 bit digital", "All Det Reset", "All Reset Det Reset",
    "All Raw Event", "All Reset and Raw Event", "AllFineTime"};
// Indexed by the source number when the channel nibble is 15, in place of the table of the slot.
const char *const klv4_scope_cshr_src_name[16] = {
    "Chan 0 CShare Combiner", "Chan 1 CShare Combiner", "Chan 2 CShare Combiner",
    "Chan 3 CShare Combiner", "Chan 4 CShare Combiner", "Chan 5 CShare Combiner",
    "Chan 6 CShare Combiner", "Chan 7 CShare Combiner", "Chan 8 CShare Combiner",
    "Chan 9 CShare Combiner", "Unused", "CShare Concentrater", "Unused", "Unused", "Unused",
    "Unused"};
// clang-format on

namespace {

using Row = std::array<int, 16>; // one value per source number

// Kelvane3 streams 4 and 5: signed sources.
constexpr Row k3_signed_s45 = {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
// Kelvane3 Mini: kinds of slots 0-4 and 5, digital-bit counts of slots 0-4.
constexpr Row mini_kind_s0to4 = {1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 3};
// The values are Klv3ScopeStream kinds. Kind 4 goes to sources 8 and 9, the two that
// klv3m_scope_name_s5 names as packed digital bits.
constexpr Row mini_kind_s5 = {1, 1, 1, 1, 1, 1, 1, 1, 4, 4, 3, 3, 3, 3, 3, 3};
// The most marks each source can have. details_mini takes the smaller of this and the field width
// of the digital source, so source 9 has 3 marks even when the fields are 5 bits wide.
constexpr Row mini_dig_s0to4 = {4, 5, 5, 5, 5, 5, 5, 5, 4, 3, 4, 3, 0, 0, 0, 5};
// Kelvane4 and V7: kinds and digital-bit counts by slot group.
constexpr Row k4_kind_s0to5 = {1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 3};
// Source 7 is the one of kind 2 in these slots; in slots 0 to 5 the sources 4 to 10 have that
// kind.
constexpr Row k4_kind_s6to11 = {1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1};
constexpr Row k4_kind_s12to15 = {1, 1, 1, 1, 1, 1, 1, 1, 4, 4, 4, 3, 3, 3, 3, 3};
constexpr Row k4_dig_s0to5 = {5, 5, 5, 5, 5, 5, 5, 5, 4, 5, 4, 5, 0, 0, 0, 0};
constexpr Row k4_dig_s6to11 = {4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 0};
// Only sources 0 to 3 have marks in slots 12 and 13: four for source 0 and five for the others.
// Slots 14 and 15 have no row, as details_k4 gives them a count of 0.
constexpr Row k4_dig_s12to13 = {4, 5, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// src comes from a nibble, so it is 0 to 15 and needs no range check.
int k4_kind(int slot, int src) {
    const Row &r = slot < 6 ? k4_kind_s0to5 : slot < 12 ? k4_kind_s6to11 : k4_kind_s12to15;
    return r[static_cast<std::size_t>(src)];
}

// Name tables of the Kelvane4 slots.
const char *const *k4_names(int slot) {
    if (slot == 0) return klv4_scope_name_s0;
    if (slot == 1) return klv4_scope_name_s1;
    if (slot < 6) return klv4_scope_name_s2to5;
    if (slot < 12) return klv4_scope_name_s6to11;
    if (slot == 12) return klv4_scope_name_s12;
    if (slot == 13) return klv4_scope_name_s13;
    return klv4_scope_name_s14to15;
}

const char *const *mini_names(int slot) {
    if (slot == 0) return klv3m_scope_name_s0;
    if (slot == 1) return klv3m_scope_name_s1;
    if (slot < 5) return klv3m_scope_name_s2to4;
    return klv3m_scope_name_s5;
}

// Streams of the Kelvane4 layouts whose channel nibble 0xF names a
// charge-sharing source (layout 17's stream 6 tests nibble 6).
int cshr_named_streams(int layout) {
    // Bit s of the result stands for stream s: 0x7 covers streams 0 to 2, 0x7f streams 0 to 6 and
    // 0xfff streams 0 to 11.
    switch (layout) {
    case 16:
        return 0x7;
    case 17:
        return 0x7f;
    case 18:
        return 0xfff;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------
// Event marks: the index of each mark among a stream's digital bits, by
// source and alternative.

enum class Ev { None, Marks, Zero, Error }; // Zero: result 0, positions written
// A position of -1 stands for a mark the source does not have. The order of pos is also the order
// of the output pointers in klv3_scope_stream_has_event, so the two must change together.
struct EvCase {
    Ev what;
    std::array<int, 4> pos; // OTD, CFD, reset, global reset
};
using EvTable = std::array<EvCase, 16>; // by alternative

constexpr EvCase M(int a, int b, int c, int d) {
    return {Ev::Marks, {a, b, c, d}};
}
constexpr EvCase kNone{Ev::None, {-1, -1, -1, -1}};
constexpr EvCase kErr{Ev::Error, {-1, -1, -1, -1}};

// Gives all 16 alternatives the same case. with then replaces single ones, so a table states its
// default first and its exceptions after it.
constexpr EvTable fill(EvCase c) {
    EvTable t{};
    for (EvCase &e : t) e = c;
    return t;
}

constexpr EvTable with(EvTable t, std::initializer_list<std::pair<int, EvCase>> cases) {
    for (const auto &[alt, c] : cases) t[static_cast<std::size_t>(alt)] = c;
    return t;
}

// The even alternatives have the reset mark at position 2; the odd ones have no reset mark.
constexpr EvTable ev_k3_src1 = [] {
    EvTable t{};
    for (std::size_t a = 0; a < 16; ++a) t[a] = a % 2 == 0 ? M(0, 1, 2, -1) : M(0, 1, -1, -1);
    return t;
}();
constexpr EvTable ev_k3_src2_s13 = fill(M(-1, 0, 1, -1));
// Alternatives 4 to 15 have no marks here and are not errors. Alternative 3 gives the reset
// position 1, yet the result stays 0.
constexpr EvTable ev_k3_src2_s45 = with(fill(kNone), {{0, M(-1, 0, 1, -1)},
                                                      {1, M(-1, 0, -1, -1)},
                                                      {2, M(-1, 0, -1, -1)},
                                                      {3, {Ev::Zero, {-1, -1, 1, -1}}}});
// Alternatives from 6 on are errors. Alternative 0 has OTD, CFD and reset at 0, 1 and 2 and the
// global reset at 4; alternative 5 has OTD, CFD and reset at 3, 4 and 2 and no global reset.
constexpr EvTable ev_mini_src1 = with(fill(kErr), {{0, M(0, 1, 2, 4)},
                                                   {1, M(0, 1, -1, -1)},
                                                   {2, M(0, 1, -1, -1)},
                                                   {3, M(-1, 0, -1, -1)},
                                                   {4, M(2, 3, -1, -1)},
                                                   {5, M(3, 4, 2, -1)}});
constexpr EvTable ev_src2 =
    with(fill(kErr),
         {{0, M(-1, 0, 1, -1)}, {1, M(-1, 0, 4, -1)}, {2, M(3, 0, 4, -1)}, {3, M(-1, 0, -1, -1)}});
// Unlike the Mini table, alternative 5 has no reset mark, and alternative 6 is known and has the
// positions of alternative 0.
constexpr EvTable ev_k4_src1 = with(fill(kErr), {{0, M(0, 1, 2, 4)},
                                                 {1, M(0, 1, -1, -1)},
                                                 {2, M(0, 1, -1, -1)},
                                                 {3, M(-1, 0, -1, -1)},
                                                 {4, M(2, 3, -1, -1)},
                                                 {5, M(3, 4, -1, -1)},
                                                 {6, M(0, 1, 2, 4)}});
constexpr EvTable ev_k4_mid_src56 = fill(M(-1, 0, -1, -1));
constexpr EvTable ev_k4_mid_src7 = fill(M(-1, 0, 3, -1));
constexpr EvTable ev_k4_dig_src1 = with(fill(kErr), {{0, M(0, 1, 2, -1)}, {1, M(-1, 1, -1, -1)}});
constexpr EvTable ev_k4_dig_src2 =
    with(fill(kErr), {{0, M(-1, 0, 1, -1)}, {1, M(-1, 0, 4, -1)}, {2, M(-1, 0, -1, -1)}});

// What each source means for the marks of one kind of stream (null: no
// marks).
using EvBySource = std::array<const EvTable *, 16>;
// A null entry is a source without marks and leads to result 0, whereas an alternative that holds
// kErr in its table makes the call fail.
constexpr EvBySource ev_none{};
constexpr EvBySource ev_k3_s13 = {nullptr, &ev_k3_src1, &ev_k3_src2_s13};
constexpr EvBySource ev_k3_s45 = {nullptr, &ev_k3_src1, &ev_k3_src2_s45};
constexpr EvBySource ev_mini = {nullptr, &ev_mini_src1, &ev_src2};
constexpr EvBySource ev_k4_analogue = {nullptr, &ev_k4_src1, &ev_src2};
// Sources 1 and 2 share the tables of the analogue streams; sources 5, 6 and 7 have marks in this
// group alone.
constexpr EvBySource ev_k4_mid = {nullptr, &ev_k4_src1,      &ev_src2,         nullptr,
                                  nullptr, &ev_k4_mid_src56, &ev_k4_mid_src56, &ev_k4_mid_src7};
constexpr EvBySource ev_k4_dig = {nullptr, &ev_k4_dig_src1, &ev_k4_dig_src2};

// The event rules of a stream of a known layout (layout 0 stream 0 is
// handled by the caller).
const EvBySource &event_rules(int layout, int stream) {
    // The bounds are stream numbers, not slots: layout 17 keeps slots 12 and 13 in streams 6 and
    // 7, which get no rules, while layout 18 has them in streams 12 and 13 with rules of their
    // own.
    switch (layout) {
    case 0:
        return stream <= 3 ? ev_k3_s13 : ev_k3_s45;
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
        return ev_mini;
    case 16:
        return stream <= 2 ? ev_k4_analogue : ev_none;
    case 17:
        return stream <= 5 ? ev_k4_analogue : ev_none;
    case 18:
        return stream <= 5    ? ev_k4_analogue
               : stream <= 11 ? ev_k4_mid
               : stream <= 13 ? ev_k4_dig
                              : ev_none;
    default:
        return ev_none;
    }
}

// The selection of a stream of a loaded, known layout; false (nothing
// written) for layout 1, which has none.
bool selection(const View &v, int card, int stream, int &src, int &alt) {
    switch (v.lay->family) {
    case Family::Klv3:
        src = v.k3_src(card, stream);
        alt = v.k3_alt(card, stream);
        return true;
    case Family::Plain:
        return false;
    default: {
        // In the large header the nibbles belong to hardware slots, so stream 1 of layout 9 reads
        // slot 5.
        const int slot = v.lay->slot[static_cast<std::size_t>(stream)];
        src = v.slot_src(card, slot);
        alt = v.slot_alt(card, slot);
        return true;
    }
    }
}

// Loads the module and checks card and stream under the function's name.
bool checked(KLV3ScopeModule *mod, int card, int stream, View &v, const char *fn) {
    return load(mod, v, fn) && card_ok(v, card, fn) && !unknown_layout(v, fn) &&
           stream_ok(v, stream, fn);
}

} // namespace

// ---------------------------------------------------------------------------
// Decoding

int klv3_scope_get_str_sel(KLV3ScopeModule *mod, int card, int stream) {
    const char *fn = "klv3_scope_get_str_sel";
    View v;
    if (!load(mod, v, fn) || !card_ok(v, card, fn)) return -1;
    // Only the two layouts with the small header are served here; klv3_scope_stream_src_alt covers
    // the others as well.
    if (v.layout != 0 && v.layout != 1) {
        set_error("%s: Module layout=%d is unknown", fn, v.layout);
        return -1;
    }
    if (!stream_ok(v, stream, fn)) return -1;
    // Layout 1 stores no selection, so the answer is fixed: stream 0 gives 1, the number of
    // Digital in klv3_scope_name_s0, and the other streams give 0.
    if (v.layout == 1) return stream == 0 ? 1 : 0;
    return v.k3_src(card, stream);
}

int klv3_scope_stream_src_alt(KLV3ScopeModule *mod, int card, int stream, int *src, int *alt) {
    View v;
    if (!checked(mod, card, stream, v, "klv3_scope_stream_src_alt")) return -1;
    int s = 0, a = 0;
    // Without a selection, in layout 1, src and alt are left as they were and the result tells the
    // sort of stream: 0, 1, or 2 for streams 2 to 9.
    if (!selection(v, card, stream, s, a)) return stream < 2 ? stream : 2;
    if (src) *src = s;
    if (alt) *alt = a;
    return 0;
}

const char *klv3_scope_stream_name(KLV3ScopeModule *mod, int card, int stream) {
    const char *fn = "klv3_scope_stream_name";
    View v;
    if (!load(mod, v, fn) || !card_ok(v, card, fn) || !v.lay || !stream_ok(v, stream, fn))
        return nullptr;
    const Family fam = v.lay->family;
    if (fam == Family::Plain)
        return stream == 0 ? "Digital" : stream == 1 ? "Time frame" : "ADC Inp";
    int src = 0, alt = 0;
    // The result is not tested, because selection gives false only for the Plain family, which has
    // been answered above.
    selection(v, card, stream, src, alt);
    const int slot = fam == Family::Klv3 ? stream : v.lay->slot[static_cast<std::size_t>(stream)];
    // In these streams alternative 1 of source 0 does not change the name, so they go on to the
    // table.
    const bool no_reset_out = (fam == Family::Klv3 && stream == 0) ||
                              (fam == Family::Mini && slot == 5) ||
                              (fam == Family::Klv4 && slot >= 14);
    if (src == 0 && alt == 1 && !no_reset_out) return "Reset Det Out";
    const auto i = static_cast<std::size_t>(src);
    switch (fam) {
    case Family::Klv3:
        if (stream <= 3 && src > 3) return "Invalid Src Sel";
        return (stream == 0   ? klv3_scope_name_s0
                : stream <= 3 ? klv3_scope_name_s123
                : stream == 4 ? klv3_scope_name_s4
                              : klv3_scope_name_s5)[i];
    case Family::Mini:
        return mini_names(slot)[i];
    default: {
        const int chan = v.slot_chan(card, v.lay->chan_slot[static_cast<std::size_t>(stream)]);
        // The shift binds before the &, so this tests the bit of this stream in the mask. In
        // layout 18, stream 5 with channel nibble 15 and source 3 is named Chan 3 CShare Combiner.
        if ((cshr_named_streams(v.layout) >> stream & 1) && chan == 15)
            return klv4_scope_cshr_src_name[i];
        return k4_names(slot)[i];
    }
    }
}

int klv3_scope_stream_has_event(KLV3ScopeModule *mod, int card, int stream, int *otd_posn,
                                int *cfd_posn, int *reset_posn, int *glob_reset_posn) {
    const char *fn = "klv3_scope_stream_has_event";
    View v;
    if (!checked(mod, card, stream, v, fn)) return -1;
    // This stream leaves the outputs unwritten. Another stream whose source has no marks gets -1
    // in each output that was given.
    if (v.layout == 0 && stream == 0) return 0;
    int src = 0, alt = 0;
    EvCase c = kNone;
    if (selection(v, card, stream, src, alt)) {
        // In layout 12, stream 0 with source 1 and alternative 5 finds ev_mini_src1 and its case
        // (3, 4, 2, -1): OTD at 3, CFD at 4, reset at 2, no global reset, and result 1.
        const EvTable *t = event_rules(v.layout, stream)[static_cast<std::size_t>(src)];
        if (t) c = (*t)[static_cast<std::size_t>(alt)];
    }
    // An unknown alternative returns before the outputs are touched.
    if (c.what == Ev::Error) {
        set_error("%s: stream=%d, src_sel %d, alterante %d not known", fn, stream, src, alt);
        return -1;
    }
    int *const out[4] = {otd_posn, cfd_posn, reset_posn, glob_reset_posn};
    for (std::size_t k = 0; k < 4; ++k)
        if (out[k]) *out[k] = c.pos[k];
    return c.what == Ev::Marks ? 1 : 0;
}

namespace {

// Where a stream's digital marks and extra bits lie: bit positions and the
// streams of the same card that hold them.
struct Details {
    // The defaults describe a stream without marks: counts of 0, and stream 0 as the holder. Each
    // layout has a stream 0, so marks_of can run its range check on the holders in any case.
    int kind = Klv3ScopeStream_NotPresent;
    int num_dig = 0, bit_posn = 0, dig_stream = 0;
    int num_extra = 0, extra_posn = 0, extra_stream = 0;
    // False tells the callers to leave the outputs for the extra bits as they were.
    bool extra_written = true;

    // posn is the lowest of width bits within the 16-bit words of in_stream.
    void dig(int posn, int in_stream, int width) {
        bit_posn = posn;
        dig_stream = in_stream;
        num_dig = width;
    }
    void extra(int posn, int in_stream, int width) {
        extra_posn = posn;
        extra_stream = in_stream;
        num_extra = width;
    }
};

// Kelvane3; false (with the text) for an invalid source.
bool details_k3(const View &v, int card, int s, Details &d) {
    const int src = v.k3_src(card, s);
    if (s <= 3 && src > 3) {
        set_error("klv3_scope_stream_details: Invalid Src select=%d on card=%d, stream=%d", src,
                  card, s);
        return false;
    }
    if (s == 0) {
        // Stream 0 gets no marks itself; with source 1 it holds those of streams 1 to 5.
        d.kind = src == 0 ? 1 : src == 1 ? 4 : 3;
        return true;
    }
    // Source 15 is IntPXR in stream 4 and the time frame in stream 5. Both end here with kind 3
    // and no marks.
    if (s >= 4 && src == 15) {
        d.kind = 3;
        return true;
    }
    d.kind = s >= 4 && k3_signed_s45[static_cast<std::size_t>(src)] ? 2 : 1;
    // Stream 0 packs 3 marks for each of the other streams: stream 1 has bits 0 to 2 and stream 5
    // bits 12 to 14. They are there only while stream 0 carries source 1.
    if (v.k3_src(card, 0) == 1) d.dig(3 * (s - 1), 0, 3);
    // When bit 1 of the alternative is set, as in 2 or 3, the extra bits are the top four bits of
    // the stream's own words.
    if (src == 1 && (v.k3_alt(card, s) & 2)) d.extra(12, s, 4);
    return true;
}

void details_mini(const View &v, int card, int s, Details &d) {
    const int slot = v.lay->slot[static_cast<std::size_t>(s)];
    const int src = v.slot_src(card, slot);
    const auto i = static_cast<std::size_t>(src);
    // Slot 5 can hold the marks of the other streams but gets none itself.
    if (slot == 5) {
        d.kind = mini_kind_s5[i];
        return;
    }
    d.kind = mini_kind_s0to4[i];
    // Layout 8 has slot 0 alone, so none of its streams could hold marks from slot 5.
    if (v.layout == 8) return;
    const int most = mini_dig_s0to4[i];
    // This holds for layouts 9 to 12, where the last stream is the one in slot 5; a new Mini row
    // must keep to it.
    const int s5 = v.lay->nstreams - 1; // the stream in slot 5
    switch (v.slot_src(card, 5)) {
    case 8: // 5 bit digital
        // Three fields of 5 bits fit in a word, so streams 0 to 2 have marks and streams 3 and 4
        // of layout 12 have none. The position goes by the full field width even when the source
        // has fewer marks: stream 2 starts at bit 10.
        if (v.layout != 12 || s <= 2) d.dig(5 * (s % 3), s5, std::min(5, most));
        break;
    case 9: // 3 bit digital
        // Five fields of 3 bits fit in a word, enough for each of the streams beside slot 5:
        // stream 4 takes bits 12 to 14.
        d.dig(3 * (s % 5), s5, std::min(3, most));
        break;
    case 15: // all fine time
        // This source has 4 bits of marks each for streams 0 and 1, at bits 0 and 4; the other
        // streams get none.
        if (s <= 1) {
            d.dig(4 * s, s5, std::min(4, most));
            const int chan = v.slot_chan(card, slot);
            if (v.layout == 9 || v.layout == 10 || chan <= 1) d.extra(4 * chan + 8, s5, 4);
        }
        break;
    default:
        break;
    }
}

void details_k4(const View &v, int card, int s, Details &d) {
    const int slot = v.lay->slot[static_cast<std::size_t>(s)];
    const int src = v.slot_src(card, slot);
    const auto i = static_cast<std::size_t>(src);
    const int chan = v.slot_chan(card, v.lay->chan_slot[static_cast<std::size_t>(s)]);
    d.kind = k4_kind(slot, src);
    // In slots 0 to 11, channel nibble 15 sets the count to 5 whatever the source is. Below, the
    // number of marks is the smaller of this count and the field width in the digital word.
    const int most = slot < 12 && chan == 15 ? 5
                     : slot < 6              ? k4_dig_s0to5[i]
                     : slot < 12             ? k4_dig_s6to11[i]
                     : slot < 14             ? k4_dig_s12to13[i]
                                             : 0;
    // Tests the source now selected in slot k, which decides whether that slot holds packed marks
    // and how wide the fields are.
    auto holds = [&](int k, int source) { return v.slot_src(card, k) == source; };
    switch (v.layout) {
    case 16:
        if (s <= 2) {
            // Set even when slot 12 holds no packed marks, so such a stream answers with holder 3
            // and a count of 0.
            d.dig_stream = 3;
            // Slot 12 is stream 3 in this layout. Source 8 packs 5 bits per stream and source 9
            // packs 4, so stream 2 starts at bit 10 or at bit 8.
            if (holds(12, 8))
                d.dig(5 * s, 3, std::min(5, most));
            else if (holds(12, 9))
                d.dig(4 * s, 3, std::min(4, most));
        }
        break;
    case 17:
        if (s <= 5) {
            // Slots 12 and 13 are streams 6 and 7 here. Five-bit fields go three to a word, so
            // stream 5 lies in slot 13 at bit 10; four-bit fields go four to a word, which puts it
            // in slot 13 at bit 4.
            if (holds(12 + s / 3, 8))
                d.dig(5 * (s % 3), 6 + s / 3, std::min(5, most));
            else if (holds(12 + s / 4, 9))
                d.dig(4 * (s % 4), 6 + s / 4, std::min(4, most));
            else if (holds(13, 10))
                d.dig(2 * (s % 7), 7, std::min(2, most));
        } else if (s == 6 && holds(13, 10)) {
            // Stream 6 follows streams 0 to 5 in the two-bit packing, at 2 * 6 = 12.
            d.dig(12, 7, std::min(2, most));
        }
        break;
    case 18:
        if (s <= 11) {
            // Slots and streams have the same numbers in this layout. Stream 7 finds 5-bit fields
            // in slot 14 at bit 5, 4-bit fields in slot 13 at bit 12 and 2-bit fields in slot 15
            // at bit 0. The widest fields are tried first, and the first match is taken.
            if (holds(12 + s / 3, 8))
                d.dig(5 * (s % 3), 12 + s / 3, std::min(5, most));
            else if (holds(12 + s / 4, 9))
                d.dig(4 * (s % 4), 12 + s / 4, std::min(4, most));
            else if (holds(14 + s / 7, 10))
                d.dig(2 * (s % 7), 14 + s / 7, std::min(2, most));
            // The extra bits go by channel, not by stream: slot 14 serves channels 0 to 3 and slot
            // 15 channels 4 to 7, so channel 5 has bits 4 to 7 of stream 15.
            if (holds(14, 15) && chan <= 3)
                d.extra(4 * chan, 14, 4);
            else if (holds(15, 15) && chan >= 4 && chan <= 7)
                d.extra(4 * (chan - 4), 15, 4);
        } else if (s <= 13 && holds(15, 10)) {
            // Streams 12 and 13 continue the two-bit packing of slot 15, at bits 10 and 12.
            d.dig(2 * (s % 7), 15, std::min(2, most));
        }
        break;
    default:
        break;
    }
}

} // namespace

namespace {

// The stream's kind and marks, with the streams of the same card that hold
// them (dig_stream, extra_stream) in `d`: true.  False with the kind to
// answer (Error with the text, or NotPresent for a stream the layout lacks)
// in d.kind.
bool marks_of(KLV3ScopeModule *mod, int card, int stream, View &v, Details &d, const char *fn) {
    // Error is the answer until the module, the card and the layout have passed their checks.
    d.kind = Klv3ScopeStream_Error;
    if (!load(mod, v, fn) || !card_ok(v, card, fn) || unknown_layout(v, fn)) return false;
    if (stream < 0 || stream >= v.lay->nstreams) {
        // Called for its error text alone. A number from 0 to 15 is then answered with NotPresent,
        // and a number outside that range stays an Error.
        stream_ok(v, stream, fn);
        if (stream >= 0 && stream <= 15) d.kind = Klv3ScopeStream_NotPresent;
        return false;
    }
    d.kind = Klv3ScopeStream_NotPresent;
    switch (v.lay->family) {
    case Family::Klv3:
        if (!details_k3(v, card, stream, d)) {
            d.kind = Klv3ScopeStream_Error;
            return false;
        }
        break;
    case Family::Plain:
        d.kind = stream == 0 ? 3 : 1;
        d.extra_written = false;
        break;
    case Family::Mini:
        details_mini(v, card, stream, d);
        break;
    case Family::Klv4:
        details_k4(v, card, stream, d);
        break;
    }
    // The callers go on to address the streams that hold the marks, so both are checked against
    // the module's end here, once for both forms of the answer.
    if (!stream_ptr(v, card, d.dig_stream, fn) || !stream_ptr(v, card, d.extra_stream, fn)) {
        d.kind = Klv3ScopeStream_Error;
        return false;
    }
    return true;
}

} // namespace

// Gives stream numbers where klv3_scope_stream_details gives pointers, so that
// ScopeCapture::details can find the marks in its own copy. Null outputs are skipped, and on Error
// or NotPresent no output is written.
Klv3ScopeStream klv3_scope_stream_marks(KLV3ScopeModule *mod, int card, int stream, int *num_dig,
                                        int *bit_posn, int *dig_stream, int *num_extra,
                                        int *extra_posn, int *extra_stream) {
    View v;
    Details d;
    if (!marks_of(mod, card, stream, v, d, "klv3_scope_stream_details"))
        return static_cast<Klv3ScopeStream>(d.kind);
    if (num_dig) *num_dig = d.num_dig;
    if (bit_posn) *bit_posn = d.bit_posn;
    if (dig_stream) *dig_stream = d.dig_stream;
    if (d.extra_written) {
        if (num_extra) *num_extra = d.num_extra;
        if (extra_posn) *extra_posn = d.extra_posn;
        if (extra_stream) *extra_stream = d.extra_stream;
    }
    return static_cast<Klv3ScopeStream>(d.kind);
}

// The pointers go into the live module and step by its inc: the marks of sample t are the *num_dig
// bits from bit *bit_posn up in dig_ptr's word t * inc.
Klv3ScopeStream klv3_scope_stream_details(KLV3ScopeModule *mod, int card, int stream, int *num_dig,
                                          int *bit_posn, std::uint16_t **dig_ptr, int *num_extra,
                                          int *extra_posn, std::uint16_t **extra_ptr) {
    const char *fn = "klv3_scope_stream_details";
    View v;
    Details d;
    if (!marks_of(mod, card, stream, v, d, fn)) return static_cast<Klv3ScopeStream>(d.kind);
    if (num_dig) *num_dig = d.num_dig;
    if (bit_posn) *bit_posn = d.bit_posn;
    // marks_of has checked this stream and the extra one against the same header copy, so
    // stream_ptr finds them in range.
    if (dig_ptr) *dig_ptr = stream_ptr(v, card, d.dig_stream, fn);
    if (d.extra_written) {
        if (num_extra) *num_extra = d.num_extra;
        if (extra_posn) *extra_posn = d.extra_posn;
        if (extra_ptr) *extra_ptr = stream_ptr(v, card, d.extra_stream, fn);
    }
    return static_cast<Klv3ScopeStream>(d.kind);
}
