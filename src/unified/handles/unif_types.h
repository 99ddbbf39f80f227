#pragma once
// Unified element types: every data handle has one, as a small integer.
// These are not the data-module type codes; module owners translate.

#include <array>
#include <string_view>

enum UnifType : int {
    UNIF_NONE = 0,
    UNIF_BYTE = 1,   // unsigned 8-bit integer
    UNIF_SHORT = 2,  // unsigned 16-bit integer
    UNIF_LONG = 3,   // unsigned 32-bit integer
    UNIF_FLOAT = 4,  // IEEE single
    UNIF_INT48 = 5,  // 6-byte integer
    UNIF_DOUBLE = 6, // IEEE double
    UNIF_INT64 = 7,  // signed 64-bit integer
};

inline constexpr int UNIF_NUM_TYPES = 8;

inline constexpr std::array<std::string_view, UNIF_NUM_TYPES> nameof{
    "", "byte", "short", "long", "float", "int48", "double", "int64"};
inline constexpr std::array<int, UNIF_NUM_TYPES> bytesizeof{0, 1, 2, 4, 4, 6, 8, 8};

// True for a type code inside the table.
constexpr bool unif_type_valid(int t) {
    return t >= 0 && t < UNIF_NUM_TYPES;
}
