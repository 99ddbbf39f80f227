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

// Why the board transport gave up on this thread's last call to a card
// (no reply within the bound, a connection closed after that), or empty.
// While it stands, every error text set on this thread carries it (after
// ": ", unless the text holds it already): the layers above describe a
// failure in their own words, and the session still learns why the card
// failed and what to do.  The transport sets it when it gives up; a new
// call to a card, or a new library call on a path, clears it.
void set_transport_reason(std::string reason);
void clear_transport_reason();

// What the session should do about this thread's current failure, or empty.
// While it stands, every error text set on this thread ends in a second
// line "\n! <hint>": the first line stays as the caller words it, and a
// server that prints the text after "! " shows the hint as a line of its
// own.  The path check sets it for a path refused while no system is
// configured at all; a new call on a path clears it.
void set_error_hint(std::string hint);
void clear_error_hint();

} // namespace klv3
