#pragma once
// A number typed in a form's text field or a toolbar entry, read with the
// one checked parser: a field that holds no number (or more than one, or
// one beyond the type) is refused with "Cannot read <what> from '<text>'"
// on the standard output, never read as 0.
//
// GUI thread only.

// False after the refusal; `v` is then left as it was.
bool form_number(const char *what, const char *text, double &v);
// An integer in decimal (base 0: a 0x prefix is hexadecimal, a leading 0
// octal) that fits an int.
bool form_integer(const char *what, const char *text, int &v, int base = 10);

// The quiet read of a field whose empty text (blanks only, or none) has
// always meant 0: that 0, or the one number the text holds.  False, `v`
// left as it was, for any other text, which the caller refuses in its own
// words.
bool field_or_zero(const char *text, double &v);
bool field_or_zero(const char *text, long &v);
bool field_or_zero(const char *text, int &v);
