// Element conversion and byte swapping (see convert.h).  Elements are
// loaded and stored with memcpy, so any buffer alignment is fine and the
// compiler turns each access into a plain move.

#include "unified/read/convert.h"

#include "unified/handles/unif_elements.h"
#include "unified/handles/unif_types.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// The program's short names of the types in conversion messages.
constexpr std::array<const char *, UNIF_NUM_TYPES> kShort{"", "b", "s", "l", "f", "i4", "d", "i6"};

// kOps sorts each pair of types into one of these, but convert_do does not dispatch on the result.
// The code only asks whether a pair is message or refused; the conversion itself is picked by the
// switch in convert_do. A pair that becomes convertible therefore needs both a new entry in the
// table and a case in that switch, or convert_do falls to its default and returns -1.
enum class Op {
    none,     // same type
    widen,    // same value in a type at least as wide: last element first
    narrow_u, // integer to narrower integer, (v - u_offset) / u_scale
    narrow_d, // float or double to an integer type, (v - d_offset) / d_scale
    narrow_f, // double to float
    value,    // int64 to float or double
    message,  // not implemented, with a message
    refused,  // not supported
};

// Op for (in, out), both 1 .. 7.
constexpr Op kOps[8][8] = {
    // out: -, byte, short, long, float, int48, double, int64
    {},
    /* byte   */
    {Op::refused, Op::none, Op::refused, Op::widen, Op::widen, Op::refused, Op::widen, Op::refused},
    /* short  */
    {Op::refused, Op::narrow_u, Op::none, Op::widen, Op::widen, Op::refused, Op::widen,
     Op::refused},
    /* long   */
    {Op::refused, Op::narrow_u, Op::narrow_u, Op::none, Op::widen, Op::refused, Op::widen,
     Op::refused},
    /* float  */
    {Op::refused, Op::narrow_d, Op::narrow_d, Op::narrow_d, Op::none, Op::refused, Op::widen,
     Op::refused},
    /* int48  */
    {Op::refused, Op::message, Op::message, Op::message, Op::message, Op::none, Op::refused,
     Op::refused},
    /* double */
    {Op::refused, Op::narrow_d, Op::narrow_d, Op::narrow_d, Op::narrow_f, Op::message, Op::none,
     Op::message},
    /* int64  */
    {Op::refused, Op::message, Op::message, Op::message, Op::value, Op::refused, Op::value,
     Op::none},
};

// Keeps 0 and negative numbers out as well as unknown types, because the result decides whether a
// number may index kOps and kShort.
bool valid(int t) {
    return t > UNIF_NONE && unif_type_valid(t);
}

// A pair that converts nothing: either side 0, or the same type.
bool pair_off(int in, int out) {
    return in == UNIF_NONE || out == UNIF_NONE || in == out;
}

// The order of the tests matters. Pairs that convert nothing are settled first, so two equal
// numbers count as convertible whatever they are, and the table is indexed only once both types
// are known to be valid.
Op op_of(int in, int out) {
    if (pair_off(in, out)) return Op::none;
    if (!valid(in) || !valid(out)) return Op::refused;
    return kOps[in][out];
}

using ko::unified::load;
using ko::unified::low_bits;
using ko::unified::store;

// The element at index i of the given width.
template <class T> T load_at(const unsigned char *mem, std::size_t i) {
    return load<T>(mem + i * sizeof(T));
}
template <class T> void store_at(unsigned char *mem, std::size_t i, T v) {
    store(mem + i * sizeof(T), v);
}

// Each element `In` becomes `Out` = fn(value), in place.  Output elements at
// least as wide as the input are written from the last to the first, so no
// input is overwritten before it is read.
template <class In, class Out, class F> void map_elements(void *mem, std::size_t n, F fn) {
    auto *p = static_cast<unsigned char *>(mem);
    // Input and output share the buffer, so the direction decides whether input survives. For
    // three bytes widened to long, element 2 goes to bytes 8 to 11, element 1 to 4 to 7 and
    // element 0 to 0 to 3; starting with element 0 would overwrite inputs 1 and 2 before they are
    // read. Types of equal width take the forward loop.
    if constexpr (sizeof(Out) > sizeof(In)) {
        // The test runs before the decrement, so the unsigned index ends cleanly after element 0
        // and n = 0 does nothing.
        for (std::size_t i = n; i-- > 0;) store_at<Out>(p, i, fn(load_at<In>(p, i)));
    } else {
        // Output element i ends no later than input element i + 1 begins, so going forward never
        // touches unread input.
        for (std::size_t i = 0; i < n; ++i) store_at<Out>(p, i, fn(load_at<In>(p, i)));
    }
}

// Long to float keeps the width but not always the value: a float has 24 significant bits, so
// 16777217 becomes 16777216.
template <class In, class Out> void widen_to(void *mem, std::size_t n) {
    map_elements<In, Out>(mem, n, [](In v) { return static_cast<Out>(v); });
}

template <class In, class Out>
void narrow_u(void *mem, std::size_t n, std::uint32_t off, std::uint32_t scale) {
    // The cvt_ functions hand their caller's scale straight to this point, and an integer division
    // by 0 is undefined.
    if (scale == 0) scale = 1;
    map_elements<In, Out>(mem, n, [off, scale](In v) {
        // The subtraction is modulo 2^32, so a value below the offset wraps to a large number
        // instead of going negative. With offset 0 and scale 1 the cast alone acts: 300 stored as
        // a byte is 44.
        return static_cast<Out>((static_cast<std::uint32_t>(v) - off) / scale);
    });
}

template <class In, class Out> void narrow_d(void *mem, std::size_t n, double off, double scale) {
    map_elements<In, Out>(mem, n, [off, scale](In v) {
        // Worked out in double even for float input, since a float cannot hold a range limit such
        // as 4294967295 exactly.
        const double d = (static_cast<double>(v) - off) / scale;
        return low_bits<Out>(d);
    });
}

// The largest value of an integer output type; 0 for float and double.
double out_range(int out) {
    switch (out) {
    case UNIF_BYTE:
        return 255.0;
    case UNIF_SHORT:
        return 65535.0;
    case UNIF_LONG:
        return 4294967295.0;
    case UNIF_INT48:
    case UNIF_INT64:
        // This literal has no exact double and becomes 2^64. kOps allows no conversion from float
        // or double to these two types, so convert_do never scales by it.
        return 18446744073709551615.0;
    default:
        return 0.0;
    }
}

// The integer twin of out_range, exact to the last unit. For the remaining types it returns the
// 64-bit maximum, which a 32-bit i_max cannot exceed, so choose_scale leaves them unscaled.
std::uint64_t out_range_u(int out) {
    switch (out) {
    case UNIF_BYTE:
        return 255u;
    case UNIF_SHORT:
        return 65535u;
    case UNIF_LONG:
        return 4294967295u;
    default:
        return std::numeric_limits<std::uint64_t>::max();
    }
}

bool is_float(int t) {
    return t == UNIF_FLOAT || t == UNIF_DOUBLE;
}

// Integer input uses the u_ pair and float or double input the d_ pair. The defaults change
// nothing, so a conversion without scaling runs through the same narrowing code.
struct Scale {
    std::uint32_t u_offset = 0, u_scale = 1;
    double d_offset = 0.0, d_scale = 1.0;
};

// Works from the range in cv alone and keeps nothing, so each convert_do call derives the scale
// again; a range that grew between two buffers would give them different scales.
Scale choose_scale(const UnifConversion &cv) {
    Scale s;
    if (!cv.cvt_scanned || is_float(cv.cvt_out)) return s;
    if (is_float(cv.cvt_in)) {
        const double range = out_range(cv.cvt_out);
        // The maximum alone decides whether to scale. For byte output and a range of 100 to 610
        // the scale is 510 / 255 = 2, which sends 100 to 0 and 610 to 255.
        if (cv.d_max > range) {
            s.d_offset = cv.d_min;
            s.d_scale = (cv.d_max - cv.d_min) / range;
            // A region of one value: every element becomes 0, as for
            // integer input, instead of 0 / 0.
            if (!(s.d_scale > 0.0)) s.d_scale = 1.0;
        }
    } else {
        const std::uint64_t range = out_range_u(cv.cvt_out);
        if (range < cv.i_max && cv.cvt_out != UNIF_INT64) {
            // Taken in 64 bits because range + spread - 1 below can pass 2^32, for example with a
            // spread of 4294967295.
            const std::uint64_t spread = std::uint64_t{cv.i_max} - cv.i_min;
            // Division rounded up, so that the largest value still fits. For short to byte with a
            // range of 100 to 1119, the spread is 1019 and the scale (255 + 1018) / 255 = 4; 1119
            // then becomes 1019 / 4 = 254. Rounding down to 3 would give 339, which is too large
            // for a byte.
            std::uint64_t scale = (range + spread - 1) / range;
            // A spread of 0 gives (range - 1) / range = 0; with a scale of 1 every element equal
            // to the offset becomes 0.
            if (scale < 1) scale = 1;
            s.u_offset = cv.i_min;
            s.u_scale = static_cast<std::uint32_t>(scale);
        }
    }
    return s;
}

template <class T>
void scan_unsigned(UnifConversion &cv, const unsigned char *p, std::size_t n, std::size_t stride) {
    if (!cv.cvt_scanned) {
        // The first buffer seeds both ends from real data. Starting from the zeros in the struct
        // would pin the minimum at 0.
        cv.i_min = cv.i_max = static_cast<std::uint32_t>(load<T>(p));
        cv.cvt_scanned = 1;
    }
    std::uint32_t lo = cv.i_min, hi = cv.i_max;
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::uint32_t>(load<T>(p + i * stride));
        if (v < lo)
            lo = v;
        else if (v > hi)
            hi = v;
    }
    cv.i_min = lo;
    cv.i_max = hi;
}

// Same scheme as scan_unsigned, for the d_ fields. A NaN after the first element fails both
// comparisons and leaves the range as it was.
template <class T> void scan_float(UnifConversion &cv, const unsigned char *p, std::size_t n) {
    if (!cv.cvt_scanned) {
        cv.d_min = cv.d_max = static_cast<double>(load<T>(p));
        cv.cvt_scanned = 1;
    }
    double lo = cv.d_min, hi = cv.d_max;
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<double>(load<T>(p + i * sizeof(T)));
        if (v < lo)
            lo = v;
        else if (v > hi)
            hi = v;
    }
    cv.d_min = lo;
    cv.d_max = hi;
}

std::uint16_t bswap(std::uint16_t v) {
    return __builtin_bswap16(v);
}
std::uint32_t bswap(std::uint32_t v) {
    return __builtin_bswap32(v);
}
std::uint64_t bswap(std::uint64_t v) {
    return __builtin_bswap64(v);
}

// T is the unsigned integer of the element's width, also for float and double data, so their bits
// are moved without being read as numbers. The bswap overload follows from T.
template <class T> void swap_each(void *mem, std::size_t n) {
    auto *p = static_cast<unsigned char *>(mem);
    for (std::size_t i = 0; i < n; ++i) store_at<T>(p, i, bswap(load_at<T>(p, i)));
}

} // namespace

bool convert_supported(int in, int out) {
    const Op op = op_of(in, out);
    return op != Op::message && op != Op::refused;
}

std::string convert_refusal(int in, int out) {
    const Op op = op_of(in, out);
    if (op != Op::message && op != Op::refused) return {};
    // Must come before the names are built, because op_of also reports unknown types as refused
    // and kShort has no entry for them.
    if (!valid(in) || !valid(out))
        return "unifcvt: unknown data type in a conversion from " + std::to_string(in) + " to " +
               std::to_string(out) + ".\n";
    const std::string pair = std::string(kShort[in]) + " and " + kShort[out];
    // For int48 to byte this reads "conversions between i4 and b are not yet implemented."
    if (op == Op::message)
        return "unifcvt: conversions between " + pair + " are not yet implemented.\n";
    return "unifcvt: conversions between " + pair + " are not supported.\n";
}

int convert_init(UnifConversion &cv, int data_type_in, int data_type_out) {
    // Wipes any earlier range, so convert_set and convert_scan have to come after this call. The
    // types are stored even for a pair that fails, which lets convert_do recognise and refuse it.
    cv = UnifConversion{};
    cv.cvt_in = data_type_in;
    cv.cvt_out = data_type_out;
    cv.cvt_off = pair_off(data_type_in, data_type_out) ? 1 : 0;
    return convert_supported(data_type_in, data_type_out) ? 0 : -1;
}

// Replaces the known range instead of widening it, while a later convert_scan widens what is set
// here. Both ranges are stored, and choose_scale reads the one that matches the input type.
void convert_set(UnifConversion &cv, std::uint32_t imin, std::uint32_t imax, double dmin,
                 double dmax) {
    cv.i_min = imin;
    cv.i_max = imax;
    cv.d_min = dmin;
    cv.d_max = dmax;
    cv.cvt_scanned = 1;
}

void convert_scan(UnifConversion &cv, const void *mem, std::size_t nr_elems) {
    // An empty buffer must stop here, because the scan functions load the first element before
    // looping.
    if (cv.cvt_off || nr_elems == 0) return;
    const auto *p = static_cast<const unsigned char *>(mem);
    switch (cv.cvt_in) {
    case UNIF_BYTE:
        scan_unsigned<std::uint8_t>(cv, p, nr_elems, 1);
        break;
    case UNIF_SHORT:
        scan_unsigned<std::uint16_t>(cv, p, nr_elems, 2);
        break;
    case UNIF_LONG:
        scan_unsigned<std::uint32_t>(cv, p, nr_elems, 4);
        break;
    case UNIF_INT48: // by the low four bytes
        scan_unsigned<std::uint32_t>(cv, p, nr_elems, 6);
        break;
    case UNIF_INT64:
        // The range fields are 32 bits wide, so only the first four bytes of each element are
        // looked at. No scale depends on it: int64 converts only to float and double, for which
        // choose_scale returns the defaults.
        scan_unsigned<std::uint32_t>(cv, p, nr_elems, 8);
        break;
    case UNIF_FLOAT:
        scan_float<float>(cv, p, nr_elems);
        break;
    case UNIF_DOUBLE:
        scan_float<double>(cv, p, nr_elems);
        break;
    default:
        break;
    }
}

int cvt_stob(void *mem, std::size_t nr_elems, std::uint32_t u_offset, std::uint32_t u_scale) {
    narrow_u<std::uint16_t, std::uint8_t>(mem, nr_elems, u_offset, u_scale);
    return 0;
}

int cvt_ltob(void *mem, std::size_t nr_elems, std::uint32_t u_offset, std::uint32_t u_scale) {
    narrow_u<std::uint32_t, std::uint8_t>(mem, nr_elems, u_offset, u_scale);
    return 0;
}

int cvt_ltos(void *mem, std::size_t nr_elems, std::uint32_t u_offset, std::uint32_t u_scale) {
    narrow_u<std::uint32_t, std::uint16_t>(mem, nr_elems, u_offset, u_scale);
    return 0;
}

int convert_do(const UnifConversion &cv, void *mem, std::size_t nr_elems) {
    if (cv.cvt_off) return 0;
    if (!convert_supported(cv.cvt_in, cv.cvt_out)) {
        // Only pairs that are not yet implemented print here. A refused pair returns -1 silently,
        // and its text is available from convert_refusal.
        if (op_of(cv.cvt_in, cv.cvt_out) == Op::message)
            std::fputs(convert_refusal(cv.cvt_in, cv.cvt_out).c_str(), stderr);
        return -1;
    }
    const Scale s = choose_scale(cv);
    using u8 = std::uint8_t;
    using u16 = std::uint16_t;
    using u32 = std::uint32_t;
    const double off = s.d_offset, sc = s.d_scale;
    void *m = mem;
    const std::size_t n = nr_elems;
    // Types stay below 8, so in * 8 + out is unique for each pair; short to byte, rows 2 and 1 of
    // kOps, is 17.
    switch (cv.cvt_in * 8 + cv.cvt_out) {
    // byte
    case UNIF_BYTE * 8 + UNIF_LONG:
        widen_to<u8, u32>(m, n);
        break;
    case UNIF_BYTE * 8 + UNIF_FLOAT:
        widen_to<u8, float>(m, n);
        break;
    case UNIF_BYTE * 8 + UNIF_DOUBLE:
        widen_to<u8, double>(m, n);
        break;
    // short
    case UNIF_SHORT * 8 + UNIF_BYTE:
        cvt_stob(m, n, s.u_offset, s.u_scale);
        break;
    case UNIF_SHORT * 8 + UNIF_LONG:
        widen_to<u16, u32>(m, n);
        break;
    case UNIF_SHORT * 8 + UNIF_FLOAT:
        widen_to<u16, float>(m, n);
        break;
    case UNIF_SHORT * 8 + UNIF_DOUBLE:
        widen_to<u16, double>(m, n);
        break;
    // long
    case UNIF_LONG * 8 + UNIF_BYTE:
        cvt_ltob(m, n, s.u_offset, s.u_scale);
        break;
    case UNIF_LONG * 8 + UNIF_SHORT:
        cvt_ltos(m, n, s.u_offset, s.u_scale);
        break;
    case UNIF_LONG * 8 + UNIF_FLOAT:
        widen_to<u32, float>(m, n);
        break;
    case UNIF_LONG * 8 + UNIF_DOUBLE:
        widen_to<u32, double>(m, n);
        break;
    // float
    case UNIF_FLOAT * 8 + UNIF_BYTE:
        narrow_d<float, u8>(m, n, off, sc);
        break;
    case UNIF_FLOAT * 8 + UNIF_SHORT:
        narrow_d<float, u16>(m, n, off, sc);
        break;
    case UNIF_FLOAT * 8 + UNIF_LONG:
        narrow_d<float, u32>(m, n, off, sc);
        break;
    case UNIF_FLOAT * 8 + UNIF_DOUBLE:
        widen_to<float, double>(m, n);
        break;
    // double
    case UNIF_DOUBLE * 8 + UNIF_BYTE:
        narrow_d<double, u8>(m, n, off, sc);
        break;
    case UNIF_DOUBLE * 8 + UNIF_SHORT:
        narrow_d<double, u16>(m, n, off, sc);
        break;
    case UNIF_DOUBLE * 8 + UNIF_LONG:
        narrow_d<double, u32>(m, n, off, sc);
        break;
    case UNIF_DOUBLE * 8 + UNIF_FLOAT:
        map_elements<double, float>(m, n, [](double v) { return static_cast<float>(v); });
        break;
    // int64
    case UNIF_INT64 * 8 + UNIF_FLOAT:
        // Read as signed, so negative values stay negative, whereas byte, short and long are
        // converted as unsigned.
        map_elements<std::int64_t, float>(m, n,
                                          [](std::int64_t v) { return static_cast<float>(v); });
        break;
    case UNIF_INT64 * 8 + UNIF_DOUBLE:
        map_elements<std::int64_t, double>(m, n,
                                           [](std::int64_t v) { return static_cast<double>(v); });
        break;
    default:
        return -1; // not reached: every supported pair is above
    }
    return 0;
}

int unif_swab_s(void *mem, std::size_t n) {
    swap_each<std::uint16_t>(mem, n);
    return 0;
}

int unif_swab_l(void *mem, std::size_t n) {
    swap_each<std::uint32_t>(mem, n);
    return 0;
}

int unif_swab_i4(void *, std::size_t) {
    std::fputs("i48 swab not supported\n", stderr);
    return -1;
}

int unif_swab_i6(void *mem, std::size_t n) {
    swap_each<std::uint64_t>(mem, n);
    return 0;
}

// Has to agree with the switch in convert_swab: type 0 and bytes count as supported because they
// succeed there without touching the data.
bool convert_swab_supported(int data_type) {
    return data_type >= UNIF_NONE && unif_type_valid(data_type) && data_type != UNIF_INT48;
}

int convert_swab(void *mem, std::size_t nr_elems, int data_type) {
    switch (data_type) {
    case UNIF_NONE:
    case UNIF_BYTE:
        return 0;
    case UNIF_SHORT:
        return unif_swab_s(mem, nr_elems);
    case UNIF_LONG:
    case UNIF_FLOAT:
        return unif_swab_l(mem, nr_elems);
    case UNIF_INT48:
        return unif_swab_i4(mem, nr_elems);
    case UNIF_DOUBLE:
    case UNIF_INT64:
        return unif_swab_i6(mem, nr_elems);
    default:
        return -1;
    }
}
