#pragma once
// Element conversion between unified types (handles/unif_types.h), in place, and
// byte swapping for big-endian output.
//
// A conversion belongs to one read and lives in that read's UnifConversion:
// convert_init starts it, convert_set or convert_scan (over as many buffers
// as the region needs) fixes the range of the input, and every convert_do
// converts one buffer with the range known at that moment.  So all scanning
// must be done before the first convert_do.  Integer results narrower than
// the input are scaled into the output's range when a range is known:
// integer input is shifted to start at 0 and divided by the smallest whole
// number that makes it fit; float input is mapped linearly from [min, max]
// onto [0, range].  Data whose maximum already fits is left as it is.
// Without a range, narrowing keeps the low bits of each value.

#include <cstddef>
#include <cstdint>
#include <string>

// The state of one conversion: the two types and the range of the input
// known so far.
struct UnifConversion {
    int cvt_in = 0, cvt_out = 0; // unified types
    int cvt_off = 1;             // nothing to convert
    int cvt_scanned = 0;         // a range is known
    std::uint32_t i_min = 0, i_max = 0;
    double d_min = 0.0, d_max = 0.0;
};

// Starts a conversion.  An output type of 0, or one equal to the input,
// converts nothing.  Returns 0, or -1 when the pair cannot be converted
// (convert_do then refuses every buffer).
int convert_init(UnifConversion &cv, int data_type_in, int data_type_out);

// True when data of type `in` can be converted to type `out` (a pair that
// converts nothing counts as convertible).
bool convert_supported(int in, int out);
// Why a pair cannot be converted, one line ending in a newline; empty for a
// convertible pair.
std::string convert_refusal(int in, int out);

// Widens the known range by the `nr_elems` elements (of the input type) at
// `mem`.  Nothing when no conversion is going on.
void convert_scan(UnifConversion &cv, const void *mem, std::size_t nr_elems);
// Sets the range directly, from a source's own minimum and maximum.
void convert_set(UnifConversion &cv, std::uint32_t imin, std::uint32_t imax, double dmin,
                 double dmax);
// Converts `nr_elems` elements in place; the buffer holds that many elements
// of the wider of the two types.  0, or -1 for a pair that cannot be
// converted (after its message on the standard error stream; the buffer is
// left unchanged).
int convert_do(const UnifConversion &cv, void *mem, std::size_t nr_elems);

// Reverses the bytes of every element of `data_type` in place: 16-, 32- and
// 64-bit elements (double and int64 included).  0; -1 for a type that cannot
// be swapped (int48, after its message on the standard error stream; the
// data are left unchanged) or an unknown type.  Bytes need nothing.
int convert_swab(void *mem, std::size_t nr_elems, int data_type);
// True when convert_swab can swap elements of this type.
bool convert_swab_supported(int data_type);

// The narrowing integer conversions short to byte, long to byte and long to
// short: each element becomes (value - u_offset) / u_scale in unsigned
// 32-bit arithmetic, stored in the narrower width (its low bits).  A scale
// of 0 is taken as 1.  They return 0.
int cvt_stob(void *mem, std::size_t nr_elems, std::uint32_t u_offset, std::uint32_t u_scale);
int cvt_ltob(void *mem, std::size_t nr_elems, std::uint32_t u_offset, std::uint32_t u_scale);
int cvt_ltos(void *mem, std::size_t nr_elems, std::uint32_t u_offset, std::uint32_t u_scale);

// Byte swaps of `n` elements of 16, 32 and 64 bits; 0.  The 6-byte int48
// has no defined big-endian form: unif_swab_i4 prints
// "i48 swab not supported" on the standard error stream and returns -1.
int unif_swab_s(void *mem, std::size_t n);
int unif_swab_l(void *mem, std::size_t n);
int unif_swab_i4(void *mem, std::size_t n);
int unif_swab_i6(void *mem, std::size_t n);
