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

#include "lang/qualifier_values.h"

#include <cstddef>
#include <span>
#include <string>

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

// Where a table comes from: the values of the source block of the command
// that loads it, taken by the command layer (unified_write_source).
struct UnifWriteSource {
    bool binary = false, swap = false, zero = false, allow_bigger = false;
    bool local = false, remote = false, module = false;
    std::string local_file, remote_file, on, module_name;
    std::string user = UWG_FTP_USER, password = UWG_FTP_PASSWORD;
};

// Fills `size` elements of unified type `type` into `*ptr` from `source`.
// When `*ptr` is null the array is allocated first (zeroed, with
// std::calloc; the caller releases it with std::free).  0 on success; -1
// after an error line to session `cn`, and then an array this call
// allocated is freed and `*ptr` set back to null (an array the caller gave
// holds no meaningful values).
int unified_write_get(const UnifWriteSource &source, int cn, int size, int type, void **ptr);

// The same into a caller's array of exactly size x element size bytes.
int unified_write_get(const UnifWriteSource &source, int cn, int size, int type,
                      std::span<std::byte> to);

// The command layer's side: the source block at qualifier positions
// shift .. shift+10 of the running command, read as a handler reads its
// qualifiers (compiled into the callers; the fetch itself never reads the
// command's qualifier values).
inline UnifWriteSource unified_write_source(int quals, int shift) {
    auto given = [&](int k) {
        const int q = shift + k;
        return q >= 0 && q < PT_MAX_QUALIFIERS && ((static_cast<unsigned>(quals) >> q) & 1u) != 0;
    };
    auto text = [&](int k) -> std::string {
        const int q = shift + k;
        if (!given(k)) return {};
        return ko::lang::qual_string(quals, static_cast<int>(1u << q), q).value_or(std::string());
    };
    UnifWriteSource s;
    s.binary = given(UWG_BINARY);
    s.swap = given(UWG_SWAP);
    s.local = given(UWG_LOCAL_FILE);
    s.remote = given(UWG_REMOTE_FILE);
    s.module = given(UWG_MODULE);
    s.zero = given(UWG_ZERO);
    s.allow_bigger = given(UWG_ALLOW_BIGGER);
    s.local_file = text(UWG_LOCAL_FILE);
    s.remote_file = text(UWG_REMOTE_FILE);
    s.on = text(UWG_ON);
    if (given(UWG_USER)) s.user = text(UWG_USER);
    if (given(UWG_PASSWORD)) s.password = text(UWG_PASSWORD);
    s.module_name = text(UWG_MODULE);
    return s;
}

// The fetch with the source block of the running command at `shift`.
inline int unified_write_get(int quals, int cn, int shift, int size, int type, void **ptr) {
    return unified_write_get(unified_write_source(quals, shift), cn, size, type, ptr);
}
inline int unified_write_get(int quals, int cn, int shift, int size, int type,
                             std::span<std::byte> to) {
    return unified_write_get(unified_write_source(quals, shift), cn, size, type, to);
}

// The number token of the FTP text source: skip blanks; if the text ends,
// 0 with `*end` untouched; take a decimal number; step over letters, digits
// and '-'; if the text ends there, 0 with `*end` untouched; otherwise
// `*end` is the first other character and the result the number truncated
// to int.  `base` is not used (always 10).
long STRTOL(const char *begin, char **end, int base);
