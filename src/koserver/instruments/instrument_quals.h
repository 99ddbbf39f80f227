#pragma once
// Qualifier decoding shared by the instrument command tables.

#include "lang/parse_tree.h"

#include <bit>

namespace ko::instruments {

// The index of the one bit set in `bits`, or -1 when none or several are.
inline int single_choice(int bits) {
    const auto u = static_cast<unsigned>(bits);
    return std::popcount(u) == 1 ? std::countr_zero(u) : -1;
}

// Qualifier j's value when bit j of the mask is set, else null.
inline const int *int_qualifier(int quals, int j) {
    return quals & (1 << j) ? &Qualifier[j].IntArg : nullptr;
}
inline const double *double_qualifier(int quals, int j) {
    return quals & (1 << j) ? &Qualifier[j].DoubleArg : nullptr;
}
inline const char *string_qualifier(int quals, int j) {
    return quals & (1 << j) ? Qualifier[j].StringArg : nullptr;
}

} // namespace ko::instruments
