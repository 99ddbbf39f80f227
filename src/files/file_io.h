#pragma once
// Small helpers of the file writers: formatting into a string and whole
// writes to a descriptor.

#include <string>
#include <string_view>

namespace ko::files {

// printf into a string of the size needed.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes all of `data`, repeating partial writes; false when a write fails
// or writes nothing (errno tells why).
bool write_all(int fd, std::string_view data);

} // namespace ko::files
