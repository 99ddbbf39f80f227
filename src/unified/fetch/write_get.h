#pragma once
// Table fetch for the commands that load a table of numbers into the
// electronics: `unified_write_get` fills an array of one unified element
// type from the place the operator names with a block of ten source
// qualifiers that every such command carries in its signature:
//
//     "binary swap from-local-file %s from-remote-file %s on %s user %s
//      password %s from-module %s header %s zero"
//
// at qualifier positions shift .. shift+9 (bit shift+10, which no signature
// has, allows a binary file larger than the table).  The source: `zero`,
// else `from-module`, else `from-remote-file` (FTP), else `from-local-file`,
// else the session; each as text, or as bytes with `binary` (from the
// session: its data port).  `binary swap` reverses the bytes of every
// element after the fetch.
//
// Text values: byte, short and long as decimal integers (the low 8, 16 or
// 32 bits kept), float and double as floating-point numbers.  A module
// gives its elements converted to the table's type, or with `binary` its
// data bytes as they are.
//
// Every source must deliver the whole table: a stream, file or module that
// ends early fails the fetch, so a table handed on is never partly filled.
// Nothing survives the call: files, data connections and FTP sessions are
// closed before it returns.

#include <cstddef>
#include <span>

// Bit offsets within the source block.
enum UnifWriteGetQual : int {
    UWG_BINARY = 0,
    UWG_SWAP = 1,
    UWG_LOCAL_FILE = 2,
    UWG_REMOTE_FILE = 3,
    UWG_ON = 4,
    UWG_USER = 5,
    UWG_PASSWORD = 6,
    UWG_MODULE = 7,
    UWG_HEADER = 8,
    UWG_ZERO = 9,
    UWG_ALLOW_BIGGER = 10,
};

// The source block as callers write it in their signatures.
inline constexpr char unified_write_get_quals[] =
    "binary swap from-local-file %s from-remote-file %s on %s user %s password %s from-module %s "
    "header %s zero";

// FTP defaults when `user` or `password` is not given.
inline constexpr const char *UWG_FTP_USER = "ftp";
inline constexpr const char *UWG_FTP_PASSWORD = "ko.server@localhost";

// Fills `size` elements of unified type `type` into `*ptr`.  When `*ptr` is
// null the array is allocated first (zeroed, with std::calloc; the caller
// releases it with std::free).  0 on success; -1 after an error line to
// session `cn`, and then an array this call allocated is freed and `*ptr`
// set back to null (an array the caller gave holds no meaningful values).
int unified_write_get(int quals, int cn, int shift, int size, int type, void **ptr);

// The same into a caller's array of exactly size x element size bytes.
int unified_write_get(int quals, int cn, int shift, int size, int type, std::span<std::byte> to);

// The number token of the FTP text source: skip blanks; if the text ends,
// 0 with `*end` untouched; take a decimal number; step over letters, digits
// and '-'; if the text ends there, 0 with `*end` untouched; otherwise
// `*end` is the first other character and the result the number truncated
// to int.  `base` is not used (always 10).
long STRTOL(const char *begin, char **end, int base);
