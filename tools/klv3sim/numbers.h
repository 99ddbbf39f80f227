#pragma once
// Numbers of control commands: decimal or 0x hexadecimal, the whole word.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace klv3sim {

// A control-command number of an integer type (false when the word is not
// one or the value does not fit).
template <typename T> bool number(const std::string &s, T &v) {
    std::string_view t = s;
    int base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    }
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
    return !t.empty() && ec == std::errc() && p == t.data() + t.size();
}

// A comma-separated list of them (at least one).
inline bool number_list(const std::string &s, std::vector<std::uint64_t> &out) {
    out.clear();
    std::size_t at = 0;
    while (at <= s.size()) {
        std::size_t comma = s.find(',', at);
        if (comma == std::string::npos) comma = s.size();
        std::uint64_t v;
        if (!number(s.substr(at, comma - at), v)) return false;
        out.push_back(v);
        at = comma + 1;
    }
    return !out.empty();
}

} // namespace klv3sim
