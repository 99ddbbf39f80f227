#pragma once
// Checking and applying clients' printf-style formats.  A client's format
// never reaches the C library unchecked: each conversion is parsed here and
// accepted only in a known-safe form, then formatted on its own with a value
// of the type the conversion expects.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// One conversion of a client's format: the text from '%' to the conversion
// character, which is one of d i o u x X e E f F g G s.
struct pe_conversion {
    std::size_t begin = 0; // index of the '%'
    std::size_t end = 0;   // index one past the conversion character
    char conv = 0;
};

// Parses the conversion that starts at f[i] == '%' (not "%%"): flags the
// conversion defines, a width and a precision of at most four digits each,
// then the conversion character.  Null for anything else ('*', '%n', length
// modifiers, an unknown or missing conversion character).
std::optional<pe_conversion> pe_parse_conversion(std::string_view f, std::size_t i);

// True when f holds exactly one conversion, as its last character ("%%"
// allowed anywhere): the form the formatted cast accepts.
bool pe_format_is_safe(std::string_view f);

// The conversion character's kind: 'd' for d i o u x X, 'g' for e E f F g G,
// 's' for s.
char pe_conversion_kind(char conv);

// Formats one checked conversion with its value; null when the text would be
// longer than `max_length` characters.
std::optional<std::string> pe_format_one(const std::string &conversion_text, int value,
                                         std::size_t max_length);
std::optional<std::string> pe_format_one(const std::string &conversion_text, unsigned value,
                                         std::size_t max_length);
std::optional<std::string> pe_format_one(const std::string &conversion_text, double value,
                                         std::size_t max_length);
std::optional<std::string> pe_format_one(const std::string &conversion_text, const char *value,
                                         std::size_t max_length);
