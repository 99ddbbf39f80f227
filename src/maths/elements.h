#pragma once
// Element types of unified handles as the maths commands read them, and a
// dispatch from a unified type code to code written once per element type.

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ko::maths {

// A 48-bit unsigned integer as a handle delivers it (6 bytes, little-endian).
struct Int48 {
    std::uint8_t b[6];
};
static_assert(sizeof(Int48) == 6);

inline std::int64_t int_value(Int48 v) {
    std::uint64_t u = 0;
    std::memcpy(&u, v.b, 6);
    return static_cast<std::int64_t>(u);
}
inline std::int64_t int_value(std::int64_t v) {
    return v;
}

// Calls f(T{}) with T the element type of unified type `utype`: uint8_t,
// uint16_t, int32_t (long data, taken as signed), float, Int48, double,
// int64_t.  False for an unknown type.
template <class F> bool visit_type(int utype, F &&f) {
    switch (utype) {
    case 1:
        f(std::uint8_t{});
        return true;
    case 2:
        f(std::uint16_t{});
        return true;
    case 3:
        f(std::int32_t{});
        return true;
    case 4:
        f(float{});
        return true;
    case 5:
        f(Int48{});
        return true;
    case 6:
        f(double{});
        return true;
    case 7:
        f(std::int64_t{});
        return true;
    default:
        return false;
    }
}

// Any element as a double.
template <class T> double to_double(T v) {
    if constexpr (std::is_same_v<T, Int48>)
        return static_cast<double>(int_value(v));
    else
        return static_cast<double>(v);
}

} // namespace ko::maths
