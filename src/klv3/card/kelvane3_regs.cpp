// Channel and global register access: the one door to a card's register
// blocks, addressed by path and system channel or by path and card.

#include "klv3/card/kelvane3_raw_regs.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fem_bus.h"

#include <vector>

using klv3::path_in_range;
using klv3::path_ok;
using klv3::set_error;

namespace {

// The words of a register block (a channel's region, a card's global
// block): an offset and a transfer lie within them, else the text of `fn`
// names the offset and the block, and nothing is sent.
constexpr int kBlockWords = 16384;

bool block_fits(const char *fn, int offset, int size) {
    if (offset < 0 || offset >= kBlockWords) {
        set_error("%s: offset %d is outside 0..%d", fn, offset, kBlockWords - 1);
        return false;
    }
    // The offset is known to be in range here, so the subtraction gives 1..16384 and cannot
    // overflow, whereas offset + size could for a size near INT_MAX. From offset 16380 four words
    // are left: size 4 passes, size 5 is refused. A size of 0 passes too.
    if (size < 0 || size > kBlockWords - offset) {
        set_error("%s: %d words from offset %d pass the end of the block (%d words)", fn, size,
                  offset, kBlockWords);
        return false;
    }
    return true;
}

// The regions of a channel slot: the transaction address holds 4 bits of
// region, so another number would reach a region it does not name.
constexpr int kRegions = 16;

bool region_fits(const char *fn, int region) {
    if (region < 0 || region >= kRegions) {
        set_error("%s: region %d is outside 0..%d", fn, region, kRegions - 1);
        return false;
    }
    return true;
}

using klv3::card::Word;

} // namespace

namespace klv3::card {

// The door of whole integers into card words, for this file alone: the
// words and masks of the raw register writes below (a value the user typed,
// or a caller's outside the library), a bulk table's words and the words
// the typed reads read back.
class RegisterWordDoor {
  public:
    static Word user(std::uint32_t w) { return Word::raw_from_user(w); }
    static Bits user_and_mask(std::uint32_t and_mask) {
        return Bits::raw_from_user_and_mask(and_mask);
    }
    static Word table(std::uint32_t w) { return Word::raw_table(w); }
    static Word read_back(std::uint32_t w) { return Word::raw_read_back(w); }
};

} // namespace klv3::card

namespace {

using Door = klv3::card::RegisterWordDoor;

// The caller's whole words as card words (a raw write of the entry points
// below: a word the user typed, or a caller's outside the library).  Only
// a transfer that lies within the block is read: another is refused before
// anything is sent, and its words are never looked at.
class UserWords {
  public:
    // Applies the same bounds as block_fits, because this object is built as a call argument,
    // before the callee has checked anything. With offset 16000 and size 500 only 384 words are
    // left, so nothing is copied and block_fits then refuses the call. given_ records a null
    // pointer apart from an empty copy, since the two are passed on differently.
    UserWords(const std::uint32_t *value, int offset, int size) : given_(value != nullptr) {
        if (value == nullptr || size <= 0 || offset < 0 || offset >= kBlockWords ||
            size > kBlockWords - offset)
            return;
        w_.reserve(static_cast<std::size_t>(size));
        for (int i = 0; i < size; ++i) w_.push_back(Door::user(value[i]));
    }
    const Word *data() const {
        static const Word none;
        // A null from the caller stays null. An empty copy gives the address of one static word,
        // because data() of an empty vector may itself be null and would then look like a missing
        // argument. The pointer into w_ holds only as long as this object does.
        return !given_ ? nullptr : w_.empty() ? &none : w_.data();
    }

  private:
    bool given_;
    std::vector<Word> w_;
};

// Declared ahead of their bodies because the public entry points call them first. The typed writes
// at the end of the file go through the same two functions, so raw and typed words get identical
// checks.
int write_reg(int path, int chan, int region, int offset, int size, const Word *value);
int write_unused_reg(int path, int card, int chan_of_card, int region, int offset, int size,
                     const Word *value);

} // namespace

// ---------------------------------------------------------------------------
// Channel registers

int klv3_write_reg(int path, int chan, int region, int offset, int size,
                   const std::uint32_t *value) {
    // The temporary UserWords lives until the end of this full expression, so its words stay valid
    // throughout write_reg, including a broadcast over all channels. Keeping the data() pointer in
    // a variable for a later statement would leave it dangling.
    return write_reg(path, chan, region, offset, size, UserWords(value, offset, size).data());
}

namespace {

// Returns -2 for a bad path and -1 for a bad region, block or channel; a failure code of
// klv3_resolve_path or of the transport is passed on unchanged. A negative `chan` means every
// channel of the path.
int write_reg(int path, int chan, int region, int offset, int size, const Word *value) {
    if (!path_ok(path)) {
        set_error("klv3_write_reg: invalid path %d", path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    // Checked ahead of the broadcast, so a bad region or offset is refused before the first
    // channel is written rather than part of the way through.
    if (!region_fits("klv3_write_reg", region) || !block_fits("klv3_write_reg", offset, size))
        return -1;
    if (chan < 0) {
        // The -1 stands when the path has no channels, and the text is set for that case alone.
        // Otherwise each call below replaces it. The recursion is one level deep, as c is never
        // negative.
        int rc = -1;
        if (p.num_chan < 1) set_error("klv3_write_reg: illegal channel specified (%d)", chan);
        for (int c = 0; c < p.num_chan; ++c) rc = write_reg(path, c, region, offset, size, value);
        return rc;
    }
    if (chan >= p.num_chan) {
        set_error("klv3_write_reg: illegal channel specified (%d)", chan);
        return -1;
    }
    int leaf, c;
    // Turns the system channel into the path that owns it and the channel number there. The
    // transfer must use that path's handle, not the one of `path`, and `leaf` and `c` may be used
    // only after the result has been checked.
    int rc = klv3_resolve_path(path, chan, &leaf, &c);
    if (rc < 0) return rc;
    rc = kelvane3FemSetIntArray(Klv3Sys[leaf].femHandle, c, region, offset, size, value);
    if (rc != 0) {
        set_error("klv3_write_reg: at offset 0x%x array of values: returns %d",
                  static_cast<unsigned>(offset), rc);
        return rc;
    }
    return 0;
}

} // namespace

int klv3_read_reg(int path, int chan, int region, int offset, int size, std::uint32_t *value) {
    if (!path_ok(path)) {
        set_error("klv3_read_reg: invalid path %d", path);
        return -2;
    }
    // Unlike the write, a negative channel is refused here: there is one destination buffer, with
    // no room for a set of words per channel.
    if (chan < 0 || chan >= Klv3Sys[path].num_chan) {
        set_error("klv3_read_reg: illegal channel specified (%d)", chan);
        return -1;
    }
    if (!region_fits("klv3_read_reg", region) || !block_fits("klv3_read_reg", offset, size))
        return -1;
    int leaf, c;
    int rc = klv3_resolve_path(path, chan, &leaf, &c);
    if (rc < 0) return rc;
    rc = kelvane3FemGetIntArray(Klv3Sys[leaf].femHandle, c, region, offset, size, value);
    if (rc != 0) {
        set_error("klv3_read_reg: at offset 0x%x: returns %d", static_cast<unsigned>(offset), rc);
        return rc;
    }
    return 0;
}

// A bit that is 1 in `and_mask` is kept, and the bits of `or_mask` are then set. The access is one
// word in region 0, hence the block check with size 1 and the absence of a region argument.
int klv3_rmw_chan_reg(int path, int chan, int offset, std::uint32_t and_mask, std::uint32_t or_mask,
                      std::uint32_t *value) {
    if (!path_ok(path)) {
        set_error("klv3_rmw_chan_reg: invalid path %d", path);
        return -2;
    }
    if (!block_fits("klv3_rmw_chan_reg", offset, 1)) return -1;
    if (chan < 0) {
        // Starts at 0, where write_reg starts at -1: a path without channels counts as success
        // with nothing sent. The same `value` pointer goes to each channel, so it cannot be used
        // to collect one word per channel.
        int rc = 0;
        for (int c = 0; c < Klv3Sys[path].num_chan; ++c)
            rc = klv3_rmw_chan_reg(path, c, offset, and_mask, or_mask, value);
        return rc;
    }
    int leaf, c;
    int rc = klv3_resolve_path(path, chan, &leaf, &c);
    if (rc < 0) return rc;
    rc = kelvane3FemRMW(Klv3Sys[leaf].femHandle, c, 0, offset, Door::user_and_mask(and_mask),
                        Door::user(or_mask), value);
    if (rc != 0) {
        set_error("klv3_rmw_chan_reg: at chan %d, offset 0x%x array of values: returns %d", c,
                  static_cast<unsigned>(offset), rc);
        return rc;
    }
    return 0;
}

// Addresses a channel slot by its card instead of through klv3_resolve_path, and is bounded by the
// card's max_num_chan rather than the path's num_chan. Slots that have no system channel can
// therefore be reached.
int klv3_write_unused_reg(int path, int card, int chan_of_card, int region, int offset, int size,
                          const std::uint32_t *value) {
    return write_unused_reg(path, card, chan_of_card, region, offset, size,
                            UserWords(value, offset, size).data());
}

namespace {

// Card and channel can each be negative, meaning all of them, and the two broadcasts nest: two
// cards of six channels, both arguments -1, give twelve transfers. The card is expanded first,
// because the channel limit is known only once the card's own path is found.
int write_unused_reg(int path, int card, int chan_of_card, int region, int offset, int size,
                     const Word *value) {
    if (!path_ok(path)) {
        set_error("klv3_write_unused_reg: invalid path %d", path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (!region_fits("klv3_write_unused_reg", region) ||
        !block_fits("klv3_write_unused_reg", offset, size))
        return -1;
    if (card < 0) {
        int rc = -1;
        if (p.num_cards < 1) set_error("klv3_write_unused_reg: illegal card specified (%d)", card);
        for (int k = 0; k < p.num_cards; ++k)
            rc = write_unused_reg(path, k, chan_of_card, region, offset, size, value);
        return rc;
    }
    // The second limit bounds the index into sub_path independently of what num_cards holds.
    if (card >= p.num_cards || card >= KLV3_MAX_CARDS) {
        set_error("klv3_write_unused_reg: illegal card specified (%d)", card);
        return -1;
    }
    // On a path of type 1 each card is a path of its own, listed in sub_path; on other types the
    // path itself carries the handle. The entry is range-checked before it is used as an index
    // into Klv3Sys.
    int leaf = p.type == 1 ? p.sub_path[card] : path;
    if (!path_in_range(leaf)) {
        set_error("klv3_write_unused_reg: resolved illegal path for card %d", card);
        return -1;
    }
    const KLV3Path &l = Klv3Sys[leaf];
    if (chan_of_card < 0) {
        int rc = -1;
        if (l.max_num_chan < 1)
            set_error("klv3_write_unused_reg: illegal channel %d on card %d", chan_of_card, card);
        for (int c = 0; c < l.max_num_chan; ++c)
            rc = write_unused_reg(path, card, c, region, offset, size, value);
        return rc;
    }
    if (chan_of_card >= l.max_num_chan) {
        set_error("klv3_write_unused_reg: illegal channel %d on card %d", chan_of_card, card);
        return -1;
    }
    int rc = kelvane3FemSetIntArray(l.femHandle, chan_of_card, region, offset, size, value);
    if (rc != 0) {
        set_error("klv3_write_unused_reg: at card=%d, cahn_of_card=%d, offset 0x%x array of "
                  "values: returns %d",
                  card, chan_of_card, static_cast<unsigned>(offset), rc);
        return rc;
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Global registers

namespace {

// The family selects both the generation a call is allowed on and the channel number its global
// block is reached through. Klv4 covers each generation other than KelvaneGen3.
enum class Family { Klv3, Klv4 };
enum class Op { Write, Read, Rmw };

// The entry points fill this by position, so the order of the members matters: a read passes
// nullptr for `in` just to reach `out`. Moving or inserting a member means changing those
// initializers. It holds bare pointers, and the words behind them must outlive the call.
struct GlobalCall {
    const char *name;
    Family family;
    Op op;
    int offset;
    int size = 0;
    const Word *in = nullptr;     // write
    std::uint32_t *out = nullptr; // read; rmw: the new word
    std::uint32_t and_mask = 0, or_mask = 0;
};

// The one body behind the global writes, reads and read-modify-writes of both families. Besides
// transport codes it returns -2 for a bad path or the wrong generation, -1 for a bad block, -3 for
// a bad card and -4 for a bad sub path; a broadcast write of the Klv3 family without cards also
// gives -1.
int global_access(int path, int card, const GlobalCall &g) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", g.name, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    const bool gen3 = p.features.generation == KelvaneGen3;
    // Together with the next test this leaves exactly one family usable on a given path, so the
    // choice of channel further down needs no generation test.
    if (g.family == Family::Klv3 && !gen3) {
        set_error("%s: Called on None Kelvane3 generation system at offset %d", g.name, g.offset);
        return -2;
    }
    if (g.family == Family::Klv4 && gen3) {
        set_error("%s: Called on Kelvane3 system at offset %d", g.name, g.offset);
        return -2;
    }
    // The offset without the flag of the second block, which is never sent.
    const int sent = g.family == Family::Klv4 && g.offset >= 0 ? g.offset & ~0x100000 : g.offset;
    // The flag 0x100000 lies far above the 16384 words, so it has to be removed before the range
    // check: 0x100010 is checked as 0x10. A negative offset is left as given, so the text shows
    // the caller's number. For the Klv3 family the bit is no flag, and such an offset is refused.
    if (!block_fits(g.name, sent, g.op == Op::Rmw ? 1 : g.size)) return -1;
    if (card < 0 && g.op != Op::Read) {
        // With no cards, a broadcast write of the Klv3 family fails, while a Klv4 write or a
        // read-modify-write of either family returns 0 with nothing sent. A read is not broadcast:
        // its negative card falls through to the card check and gives -3.
        int rc = g.family == Family::Klv3 && g.op == Op::Write ? -1 : 0;
        if (p.num_cards < 1) {
            if (rc < 0) set_error("%s: illegal card specified (%d)", g.name, card);
            return rc;
        }
        for (int k = 0; k < p.num_cards; ++k) rc = global_access(path, k, g);
        return rc;
    }
    if (card < 0 || card >= p.num_cards || card >= KLV3_MAX_CARDS) {
        set_error("%s: illegal card specified (%d)", g.name, card);
        return -3;
    }
    int leaf = path;
    if (p.type == 1) {
        leaf = p.sub_path[card];
        if (!path_in_range(leaf)) {
            set_error("%s: resolved illegal sub path (path=%d)", g.name, leaf);
            return -4;
        }
    }
    int chan = 15;
    int offset = g.offset;
    if (g.family == Family::Klv4) {
        // The flag becomes a channel number and is then dropped from the offset: 0x100020 goes to
        // channel 30 at offset 0x20, plain 0x20 to channel 31 at the same offset. The Klv3 family
        // keeps channel 15 and its offset unchanged.
        chan = offset & 0x100000 ? 30 : 31;
        offset &= ~0x100000;
    }
    FemHandle *h = Klv3Sys[leaf].femHandle;
    int rc;
    switch (g.op) {
    case Op::Write:
        rc = kelvane3FemSetIntArray(h, chan, 15, offset, g.size, g.in);
        if (rc != 0)
            set_error("%s: at offset 0x%x array of values: returns %d", g.name,
                      static_cast<unsigned>(offset), rc);
        break;
    case Op::Rmw:
        rc = kelvane3FemRMW(h, chan, 15, offset, Door::user_and_mask(g.and_mask),
                            Door::user(g.or_mask), g.out);
        if (rc != 0)
            set_error("%s: at offset 0x%x array of values: returns %d", g.name,
                      static_cast<unsigned>(offset), rc);
        break;
    case Op::Read:
    default:
        rc = kelvane3FemGetIntArray(h, chan, 15, offset, g.size, g.out);
        if (rc != 0 && g.family == Family::Klv3) {
            set_error("%s: at offset 0x%x: kelvane3FemGetIntArray() returns %d", g.name,
                      static_cast<unsigned>(offset), rc);
        } else if (rc != 0) {
            // Copied before set_error replaces the current text, so that the transport's own
            // message can be appended to the new one.
            std::string inner = klv3::error_text();
            set_error("%s: path=%d, card=%d, thisPath=%d, at offset 0x%x: "
                      "kelvane3FemGetIntArray() returns %d, %s",
                      g.name, path, card, leaf, static_cast<unsigned>(offset), rc, inner.c_str());
        }
        break;
    }
    return rc;
}

} // namespace

int klv3_write_glob_reg(int path, int card, int offset, int size, const std::uint32_t *value) {
    return global_access(path, card,
                         {"klv3_write_glob_reg", Family::Klv3, Op::Write, offset, size,
                          UserWords(value, offset, size).data()});
}

int klv3_read_glob_reg(int path, int card, int offset, int size, std::uint32_t *value) {
    return global_access(
        path, card, {"klv3_read_glob_reg", Family::Klv3, Op::Read, offset, size, nullptr, value});
}

int klv3_rmw_glob_reg(int path, int card, int offset, std::uint32_t and_mask, std::uint32_t or_mask,
                      std::uint32_t *value) {
    return global_access(
        path, card,
        {"klv3_rmw_glob_reg", Family::Klv3, Op::Rmw, offset, 1, nullptr, value, and_mask, or_mask});
}

int klv4_write_glob_reg(int path, int card, int offset, int size, const std::uint32_t *value) {
    // The flag is removed before UserWords sees the offset. With it, 0x100004 would look like an
    // offset past the block, no words would be copied, and global_access, which does accept that
    // offset, would be handed the one-word placeholder.
    return global_access(
        path, card,
        {"klv4_write_glob_reg", Family::Klv4, Op::Write, offset, size,
         UserWords(value, offset >= 0 ? offset & ~0x100000 : offset, size).data()});
}

int klv4_read_glob_reg(int path, int card, int offset, int size, std::uint32_t *value) {
    return global_access(
        path, card, {"klv4_read_glob_reg", Family::Klv4, Op::Read, offset, size, nullptr, value});
}

int klv4_rmw_glob_reg(int path, int card, int offset, std::uint32_t and_mask, std::uint32_t or_mask,
                      std::uint32_t *value) {
    return global_access(
        path, card,
        {"klv4_rmw_glob_reg", Family::Klv4, Op::Rmw, offset, 1, nullptr, value, and_mask, or_mask});
}

// ---------------------------------------------------------------------------
// Typed writes of card words

namespace klv3::card {
namespace {

// The and/or masks replacing `values` in a word, after every value was
// checked against its field.
bool masks_of(const char *who, std::initializer_list<fields::Value> values, std::uint32_t &and_mask,
              std::uint32_t &or_mask) {
    // A value that does not fit its field stops here with both masks untouched, and the callers
    // then return -1 without any register access.
    if (!fields::check(who, values)) return false;
    and_mask = ~0u;
    or_mask = 0;
    for (const fields::Value &x : values) {
        // mask() is not yet shifted, so it is moved to the field's first bit here. A 4-bit field
        // at bit 4 with value 3 gives and_mask 0xffffff0f and or_mask 0x30. Further fields add to
        // both masks, so several change in one access and the remaining bits are kept.
        and_mask &= ~(x.f.mask() << x.f.first);
        or_mask = fields::set_in(or_mask, x.f, x.v);
    }
    return true;
}

} // namespace

int write_chan_word(int path, int chan, int region, int offset, Word w) {
    return write_reg(path, chan, region, offset, 1, &w);
}

int write_chan_words(int path, int chan, int region, int offset, const Word *w, int size) {
    return write_reg(path, chan, region, offset, size, w);
}

// The table must hold `size` words even if the offset turns out to be bad: the copy is made before
// write_reg checks the block. Null and empty tables are passed on as UserWords does it, null as
// null and empty as the address of one static word.
int write_chan_table(int path, int chan, int region, int offset, const std::uint32_t *table,
                     int size) {
    std::vector<Word> w;
    if (table != nullptr && size > 0) {
        w.reserve(static_cast<std::size_t>(size));
        for (int i = 0; i < size; ++i) w.push_back(Door::table(table[i]));
    }
    static const Word none;
    return write_reg(path, chan, region, offset, size,
                     table == nullptr ? nullptr
                     : w.empty()      ? &none
                                      : w.data());
}

int write_unused_words(int path, int card, int chan_of_card, int region, int offset, const Word *w,
                       int size) {
    return write_unused_reg(path, card, chan_of_card, region, offset, size, w);
}

int write_glob_word(int path, int card, int offset, Word w) {
    return write_glob_words(path, card, offset, &w, 1);
}

// Error texts name the raw entry point klv3_write_glob_reg, although the call came in through the
// typed functions. A negative card writes the same words to each card.
int write_glob_words(int path, int card, int offset, const Word *w, int size) {
    return global_access(path, card,
                         {"klv3_write_glob_reg", Family::Klv3, Op::Write, offset, size, w});
}

int write_glob4_word(int path, int card, int offset, Word w) {
    return write_glob4_words(path, card, offset, &w, 1);
}

// The offset may carry the flag 0x100000, which global_access turns into the channel; it must not
// be removed before this call.
int write_glob4_words(int path, int card, int offset, const Word *w, int size) {
    return global_access(path, card,
                         {"klv4_write_glob_reg", Family::Klv4, Op::Write, offset, size, w});
}

// `clear` names the bits to drop, the reverse of the and mask, hence the inversion: clear 0xf0
// with set 0x30 sends the masks 0xffffff0f and 0x30. A bit in `set` is set even when `clear` does
// not name it.
int rmw_chan_word(int path, int chan, int offset, Bits clear, Word set, std::uint32_t *now) {
    return klv3_rmw_chan_reg(path, chan, offset, ~clear.bits(), set.bits(), now);
}

int rmw_glob_word(int path, int card, int offset, Bits clear, Word set, std::uint32_t *now) {
    return klv3_rmw_glob_reg(path, card, offset, ~clear.bits(), set.bits(), now);
}

int rmw_glob4_word(int path, int card, int offset, Bits clear, Word set, std::uint32_t *now) {
    return klv4_rmw_glob_reg(path, card, offset, ~clear.bits(), set.bits(), now);
}

namespace {

// Reads `size` words into `w` through `read`, each kept as read back.
template <typename Read> int read_words(Word *w, int size, Read read) {
    // A negative size gives an empty buffer instead of a huge allocation. The lambdas still pass
    // on the original size, so the block check sees it and refuses it.
    std::vector<std::uint32_t> b(size > 0 ? static_cast<std::size_t>(size) : 0);
    const int rc = read(b.empty() ? nullptr : b.data());
    // The words are copied out only after a successful read, so on failure the caller's `w` keeps
    // what it held.
    if (rc == 0 && w != nullptr)
        for (std::size_t i = 0; i < b.size(); ++i) w[i] = Door::read_back(b[i]);
    return rc;
}

} // namespace

int read_glob_word(int path, int card, int offset, Word &w) {
    return read_glob_words(path, card, offset, &w, 1);
}

int read_glob4_word(int path, int card, int offset, Word &w) {
    return read_glob4_words(path, card, offset, &w, 1);
}

int read_chan_words(int path, int chan, int region, int offset, Word *w, int size) {
    return read_words(w, size, [&](std::uint32_t *b) {
        return klv3_read_reg(path, chan, region, offset, size, b);
    });
}

int read_glob_words(int path, int card, int offset, Word *w, int size) {
    return read_words(
        w, size, [&](std::uint32_t *b) { return klv3_read_glob_reg(path, card, offset, size, b); });
}

int read_glob4_words(int path, int card, int offset, Word *w, int size) {
    return read_words(
        w, size, [&](std::uint32_t *b) { return klv4_read_glob_reg(path, card, offset, size, b); });
}

// `who` appears in the text of a value that fails its check; later failures carry the name of the
// register function. A negative `chan` applies the same fields to each channel, and the null last
// argument means the new word is not wanted.
int update_chan_fields(const char *who, int path, int chan, int offset,
                       std::initializer_list<fields::Value> values) {
    std::uint32_t and_mask = 0, or_mask = 0;
    if (!masks_of(who, values, and_mask, or_mask)) return -1;
    return klv3_rmw_chan_reg(path, chan, offset, and_mask, or_mask, nullptr);
}

int update_glob_fields(const char *who, int path, int card, int offset,
                       std::initializer_list<fields::Value> values) {
    std::uint32_t and_mask = 0, or_mask = 0;
    if (!masks_of(who, values, and_mask, or_mask)) return -1;
    return klv3_rmw_glob_reg(path, card, offset, and_mask, or_mask, nullptr);
}

// As for the other Klv4 calls, an offset with the flag 0x100000 selects channel 30, and a negative
// card updates each card of the path.
int update_glob4_fields(const char *who, int path, int card, int offset,
                        std::initializer_list<fields::Value> values) {
    std::uint32_t and_mask = 0, or_mask = 0;
    if (!masks_of(who, values, and_mask, or_mask)) return -1;
    return klv4_rmw_glob_reg(path, card, offset, and_mask, or_mask, nullptr);
}

} // namespace klv3::card
