#pragma once
// The setter rows of the table of register fields, for the tests that run
// them against the board simulator: each row is a command that writes one
// field from one of its arguments, with where the simulator keeps the
// word.  A line of a row answers success only when the word then holds the
// value given (decode() turns the field's bits into that value).

#include "klv3/card/kelvane3_fields.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ko_test {

struct FieldRow {
    const char *path; // the command row, as its table names it
    const char *line; // a whole line on path 0, "{}" where the value goes
    int nargs;        // the arguments a line must have for the field to be this one (0: any)
    int value_arg;    // index of the value among the arguments
    int chan_arg;     // index of the channel (or card) argument
    bool global;      // a card's global register (card 0 only), not a channel's
    klv3::fields::Field field;
    int region, offset;                             // of the word
    bool kelvane3, mini;                            // the presets it runs on
    std::int64_t (*decode)(std::int64_t) = nullptr; // field bits to the value given
    int global_chan = 30; // where the simulator keeps a global register (31: the newer block)
};

inline std::vector<FieldRow> register_field_rows() {
    namespace fld = klv3::fields;
    const char *tb = "kelvane3 set-trigger-b";
    return {
        {tb, "kelvane3 set-trigger-b 0 1 {} 0 0 10 10 10 10 1 1 1", 0, 2, 1, false, fld::kTrigBArm,
         0, 10, true, true},
        {tb, "kelvane3 set-trigger-b 0 1 1023 {} 0 10 10 10 10 1 1 1", 0, 3, 1, false,
         fld::kTrigBEnd, 0, 10, true, true},
        {tb, "kelvane3 set-trigger-b 0 1 1023 0 {} 10 10 10 10 1 1 1", 0, 4, 1, false,
         fld::kTrigBRearm, 0, 10, true, true},
        {tb, "kelvane3 set-trigger-b 0 1 100 0 0 10 10 10 10 {} 1 1", 12, 9, 1, false,
         fld::kTrigBOtdDelay, 0, 12, true, true},
        {tb, "kelvane3 set-trigger-b 0 1 100 0 0 10 10 10 10 1 {} 1", 12, 10, 1, false,
         fld::kTrigBOtdStretch, 0, 12, true, true},
        {tb, "kelvane3 set-trigger-b 0 1 100 0 0 10 10 10 10 1 1 {}", 12, 11, 1, false,
         fld::kTrigBOtdTrim, 0, 12, true, true},
        {"kelvane3 set-mwd-dc-offset", "kelvane3 set-mwd-dc-offset 0 1 {}", 0, 2, 1, false,
         fld::kMwdDcOffset, 0, 6, true, true},
        {"kelvane3 set-diff-baseline", "kelvane3 set-diff-baseline 0 1 {} 0", 0, 2, 1, false,
         fld::kNegFrac, 0, 5, true, true},
        {"kelvane3 set-diff-baseline", "kelvane3 set-diff-baseline 0 1 0 {}", 0, 3, 1, false,
         fld::kPosFrac, 0, 5, true, true},
        {"kelvane3 cshare set-min-eng-mark", "kelvane3 cshare set-min-eng-mark 0 1 {}", 0, 2, 1,
         false, fld::kMinEng[0], 0, 50, true, false},
        {"kelvane3 cshare set-min-eng-trig", "kelvane3 cshare set-min-eng-trig 0 1 {}", 0, 2, 1,
         false, fld::kMinEng[0], 0, 52, true, false},
        {"kelvane3 fan-cont set-speed", "kelvane3 fan-cont set-speed 0 0 {}", 0, 2, 1, true,
         fld::kMiniFanSpeed, 15, 1, false, true, [](std::int64_t v) { return 255 - v; }},
        {"kelvane3 adc-board set-trig-in-term", "kelvane3 adc-board set-trig-in-term 0 0 {}", 0, 2,
         1, true, fld::shifted(fld::kMiniTermMask, 28), 15, 3, false, true},
        {"kelvane3 adc-board set-trig-out-term", "kelvane3 adc-board set-trig-out-term 0 0 {}", 0,
         2, 1, true, fld::shifted(fld::kMiniTermMask, 12), 15, 3, false, true},
        // Reset A, built by the channel word builders.
        {"kelvane3 set-reset-corr", "kelvane3 set-reset-corr 0 1 {}", 3, 2, 1, false,
         fld::kResetAStretch, 0, 4, true, true},
        // The global reset generator (needs the feature; the Mini's block of
        // newer global registers).
        {"kelvane3 set-glob-rst-gen", "kelvane3 set-glob-rst-gen 0 0 {} 1 1 1", 6, 2, 1, true,
         fld::kGrgDetResetWidth, 15, 20, false, true, nullptr, 31},
        {"kelvane3 set-glob-rst-gen", "kelvane3 set-glob-rst-gen 0 0 1 {} 1 1", 6, 3, 1, true,
         fld::kGrgHoldOff, 15, 20, false, true, nullptr, 31},
    };
}

inline std::string field_line(const FieldRow &r, const std::string &value) {
    std::string s = r.line;
    s.replace(s.find("{}"), 2, value);
    return s;
}

// What a line of the row writes: the channel whose word to read (global_chan for a
// card's global registers) and the value given; nothing when the line is
// not of this row's form (path 0, an integer value, a channel of the card
// (0..3, or -1 read on channel 0), card 0 for a global register).
struct FieldWrite {
    int chan;
    std::int64_t value;
};
inline std::optional<FieldWrite> field_write(const FieldRow &r, const std::string &line) {
    const std::string path = r.path;
    if (line.size() <= path.size() || !line.starts_with(path + " ")) return std::nullopt;
    std::istringstream in(line.substr(path.size()));
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    auto integer = [&](int k) -> std::optional<std::int64_t> {
        if (k >= static_cast<int>(words.size())) return std::nullopt;
        const std::string &w = words[static_cast<std::size_t>(k)];
        std::int64_t v = 0;
        const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
        if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
        return v;
    };
    // The positional arguments: the words up to the first that is no integer.
    int nargs = 0;
    while (integer(nargs)) ++nargs;
    if (r.nargs && nargs != r.nargs) return std::nullopt;
    const auto p = integer(0), c = integer(r.chan_arg), v = integer(r.value_arg);
    if (!p || *p != 0 || !c || !v || r.value_arg >= nargs) return std::nullopt;
    if (r.global) {
        if (*c != 0) return std::nullopt;
        return FieldWrite{r.global_chan, *v};
    }
    if (*c < -1 || *c > 3) return std::nullopt;
    return FieldWrite{*c < 0 ? 0 : static_cast<int>(*c), *v};
}

} // namespace ko_test
