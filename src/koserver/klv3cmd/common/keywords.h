#pragma once
// Keyword groups of the `kelvane3` commands: a group is a set of keywords of
// which at most one may be given, each standing for a value.

#include <bit>
#include <span>

namespace ko::klv3cmd {

struct Choice {
    int bit;   // the keyword's bit in the qualifier mask
    int value; // what it stands for
};

// The value of the one keyword of `group` given in `quals`, or `none` when
// no keyword of the group was given; false (value unchanged) when several
// were given.
inline bool choose(int quals, std::span<const Choice> group, int none, int &value) {
    unsigned field = 0;
    for (const Choice &c : group) field |= static_cast<unsigned>(quals & c.bit);
    if (std::popcount(field) > 1) return false;
    value = none;
    for (const Choice &c : group)
        if (quals & c.bit) value = c.value;
    return true;
}

} // namespace ko::klv3cmd
