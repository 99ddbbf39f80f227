#pragma once
// A whole word of a test as a card word (as a raw debug command gives it).
// The library's whole-word fields are placed only by the files that write
// such words; a test places its words through a 32-bit field of its own,
// which takes every value.

#include "klv3/transport/kelvane3_fields.h"

#include <cstdint>

namespace ko_test {

inline constexpr klv3::fields::Field kTestWord = klv3::fields::bits("test word", 0, 0, 32);

inline klv3::card::Word test_word(std::uint32_t v) {
    return klv3::card::place_word(kTestWord, v);
}

} // namespace ko_test
