#pragma once
// Helpers of the output-sink tests: filling the fixed text fields of an
// output record, and looking for text in what a session was sent.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace sink_test {

inline bool contains(const std::string &hay, const std::string &needle) {
    return hay.find(needle) != std::string::npos;
}

// Copies `s` with its terminator into a record field; the test fails when
// it does not fit.
template <std::size_t N> void set_text(char (&field)[N], const std::string &s) {
    ASSERT_LT(s.size(), N);
    std::memcpy(field, s.c_str(), s.size() + 1);
}

} // namespace sink_test
