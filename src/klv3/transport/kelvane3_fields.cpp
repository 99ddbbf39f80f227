// The one packer of register fields: a value is placed into its bits only
// when it lies within what its field takes.

#include "klv3/transport/kelvane3_fields.h"

#include "klv3/transport/kelvane3_error.h"

#include <cstdlib>

namespace klv3::fields {

bool check(const char *who, std::initializer_list<Value> values) {
    // An empty list passes, and the walk ends at the first misfit, so a refusal sets one error
    // text.
    for (const Value &x : values) {
        if (x.f.fits(x.v)) continue;
        set_error("%s: %s %lld is outside %lld..%lld", who, x.f.arg, static_cast<long long>(x.v),
                  static_cast<long long>(x.f.lo), static_cast<long long>(x.f.hi));
        return false;
    }
    return true;
}

bool check_typed(const char *who, std::initializer_list<Typed> values) {
    for (const Typed &x : values) {
        // The message adds `less` back to both limits: with a 0..127 field and less 3, a typed 131
        // tests as 128 and is refused as outside 3..130.
        if (x.f.fits(x.typed - x.less)) continue;
        set_error("%s: %s %lld is outside %lld..%lld", who, x.arg, static_cast<long long>(x.typed),
                  static_cast<long long>(x.f.lo + x.less), static_cast<long long>(x.f.hi + x.less));
        return false;
    }
    return true;
}

std::uint32_t place(const Field &f, std::int64_t v) {
    if (!f.fits(v)) std::abort();
    // The mask drops a negative value's sign extension: -1024 in 11 bits at bit 16 becomes 0x400,
    // then 0x04000000.
    return (static_cast<std::uint32_t>(v) & f.mask()) << f.first;
}

std::uint32_t set_in(std::uint32_t word, const Field &f, std::int64_t v) {
    // Old bits are cleared first, since OR alone would merge them with the new value.
    return (word & ~(f.mask() << f.first)) | place(f, v);
}

bool pack(const char *who, std::uint32_t &word, std::initializer_list<Value> values) {
    if (!check(who, values)) return false;
    std::uint32_t w = word;
    // Cannot abort, as check passed every value; where fields overlap, the later one wins.
    for (const Value &x : values) w = set_in(w, x.f, x.v);
    word = w;
    return true;
}

} // namespace klv3::fields

namespace klv3::card {

Word place_word(const fields::Field &f, std::int64_t v) { return Word(fields::place(f, v)); }

Word set_in(Word word, const fields::Field &f, std::int64_t v) {
    // Relies on being a friend of Word, whose constructor from an integer is private.
    return Word(fields::set_in(word.bits(), f, v));
}

} // namespace klv3::card

namespace klv3::fields {

bool pack(const char *who, card::Word &word, std::initializer_list<Value> values) {
    if (!check(who, values)) return false;
    card::Word w = word;
    for (const Value &x : values) w = card::set_in(w, x.f, x.v);
    word = w;
    return true;
}

} // namespace klv3::fields
