#pragma once
// The one way a handler reads its qualifiers: a qualifier of its
// signature as an optional value, empty when the command line did not give
// it (libraries take the values in option structs, never from the parser).  Signature and name are
// constants, so the qualifier's bit and index are found when compiling:
//   m.pre = QUAL_INT(kSignature, quals, "pre").value_or(m.pre);

#include "lang/parse_tree.h"

#include <optional>
#include <string>

namespace ko::lang {
// Out of line: with the optional of a string built inline, GCC warns
// (wrongly) that the string may be used uninitialised.
std::optional<std::string> qual_string(int quals, int bit, int index);
} // namespace ko::lang

#define QUAL_SET(sig, quals, name) (((quals)&ko::lang::pt_qual_bit(sig, name)) != 0)
#define QUAL_INT(sig, quals, name)                                                                 \
    (QUAL_SET(sig, quals, name)                                                                    \
         ? std::optional<int>(Qualifier[ko::lang::pt_qual_index(sig, name)].IntArg)                \
         : std::nullopt)
#define QUAL_DOUBLE(sig, quals, name)                                                              \
    (QUAL_SET(sig, quals, name)                                                                    \
         ? std::optional<double>(Qualifier[ko::lang::pt_qual_index(sig, name)].DoubleArg)          \
         : std::nullopt)
#define QUAL_STR(sig, quals, name)                                                                 \
    ko::lang::qual_string(quals, ko::lang::pt_qual_bit(sig, name),                                 \
                          ko::lang::pt_qual_index(sig, name))
