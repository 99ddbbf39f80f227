#pragma once
// Element values in data buffers: loads and stores at any alignment (memcpy,
// which the compiler turns into a plain move), and the truncation of a
// double that every integer element type shares.

#include <cstdint>
#include <cstring>
#include <limits>

namespace ko::unified {

// The element of type T at `p`.
template <class T, class Byte> T load(const Byte *p) {
    static_assert(sizeof(Byte) == 1);
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// Writes `v` as the element at `p`.
template <class T, class Byte> void store(Byte *p, T v) {
    static_assert(sizeof(Byte) == 1);
    std::memcpy(p, &v, sizeof v);
}

// Truncation toward zero that is defined for every double: NaN gives 0,
// values beyond 64 bits the nearest end.
constexpr std::int64_t trunc64(double v) {
    if (!(v == v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// The low bits of the truncated value, for the unsigned integer elements.
template <class T> constexpr T low_bits(double v) {
    return static_cast<T>(static_cast<std::uint64_t>(trunc64(v)));
}

} // namespace ko::unified
