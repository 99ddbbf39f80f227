#pragma once
// A small helper of the file writers: whole writes to a descriptor.

#include <string>
#include <string_view>

namespace ko::files {

// Writes all of `data`, repeating partial writes; false when a write fails
// or writes nothing (errno tells why).
bool write_all(int fd, std::string_view data);

} // namespace ko::files
