#pragma once
// The library's error text: one library-wide buffer that every failing call
// fills before it returns its negative code (see kelvane3.h for the error
// convention).  It sits at the bottom of the library, with the board
// transport, so that every layer reports through it.

#include <cstddef>
#include <string>

inline constexpr std::size_t KLV3_ERROR_MESSAGE_SIZE = 1025;

// The text of the last failure of any library call.
const char *klv3_get_error_message();

namespace klv3 {

// Replaces the error text (printf-style, cut at 1024 characters).  The text
// is formatted first and stored under one lock, so writers of several
// threads never tear each other's text: the last writer wins.
void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A copy of the error text, for embedding in a new text.
std::string error_text();

} // namespace klv3
