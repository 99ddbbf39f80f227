#pragma once
// The Kelvane3 hardware library: error convention shared by every module.
//
// Every library call returns 0 or a non-negative result on success and a
// negative code on failure, after writing the text of the failure into one
// library-wide buffer of KLV3_ERROR_MESSAGE_SIZE bytes (at most 1024
// characters and the terminating zero).  The text begins with the failing
// function's own name and ": ".

#include <cstddef>

inline constexpr std::size_t KLV3_ERROR_MESSAGE_SIZE = 1025;

// The text of the last failure of any library call.
const char *klv3_get_error_message();

namespace klv3 {

// Replaces the error text (printf-style, cut at 1024 characters).
void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace klv3
