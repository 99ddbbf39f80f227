// The per-sample test of a scope search and its run-length rule, on a few
// samples laid out in memory with the stride of an interleaved capture.

#include "klv3/scope/kelvane3_scope_match.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using klv3::scope::BitTest;
using klv3::scope::RunTimer;
using klv3::scope::SearchCondition;
using klv3::scope::SearchStream;

// Samples interleaved two words per sample: the value, then the marks; the
// stream's marks start at bit 3, the other stream's (same words) at bit 8.
constexpr int kBase = 3;
constexpr std::uint16_t mk(int bits) {
    return static_cast<std::uint16_t>(bits << kBase);
}
const std::vector<std::uint16_t> kWords = {
    0x0123, mk(0b00000),         // t=0
    0x0456, mk(0b00001),         // t=1: mark 0 rises
    0x0FF0, mk(0b00011) | 0x100, // t=2: mark 1 rises; other mark 0 set
    0xF000, mk(0b00010),         // t=3: mark 0 falls
};
constexpr int kNumT = 4;

SearchStream stream() {
    SearchStream s;
    s.data = {kWords.data(), 2};
    s.dig = {kWords.data() + 1, 2};
    s.base_bit = kBase;
    s.num_t = kNumT;
    return s;
}

SearchCondition window(unsigned mask, unsigned min, unsigned max) {
    SearchCondition c;
    c.value_test = true;
    c.mask = mask, c.min = min, c.max = max;
    return c;
}

SearchCondition bit(int j, BitTest test) {
    SearchCondition c;
    c.bits[static_cast<std::size_t>(j)] = test;
    return c;
}

// Other mark 0 (bit 8 of the marks word) must be `test`, read `offset` on.
SearchCondition other(BitTest test, int offset) {
    SearchCondition c;
    c.others[0].test = test;
    c.others[0].offset = offset;
    c.others[0].dig = {kWords.data() + 1, 2};
    c.others[0].bit = 8;
    return c;
}

TEST(ScopeMatch, SampleTests) {
    struct Case {
        std::string what;
        SearchCondition cond;
        std::vector<int> matches; // the samples that match, of 0..3
    };
    const Case cases[] = {
        {"no condition", SearchCondition{}, {0, 1, 2, 3}},
        {"window inclusive", window(0xFFFF, 0x0456, 0x0FF0), {1, 2}},
        {"mask wider than 16 bits", window(0xFFFFF000, 0xF000, 0xF000), {3}},
        {"mask before the window", window(0x000F, 0, 3), {0, 2, 3}},
        {"window of a negative min", window(0xFFFF, static_cast<unsigned>(-1), 0xFFFF), {}},
        {"mark 0 set", bit(0, BitTest::MustBe1), {1, 2}},
        {"mark 1 clear", bit(1, BitTest::MustBe0), {0, 1}},
        {"mark 0 rises", bit(0, BitTest::Rise), {1}},
        {"mark 0 falls", bit(0, BitTest::Fall), {3}},
        {"mark 4 never set", bit(4, BitTest::MustBe1), {}},
        {"no edge at sample 0", bit(2, BitTest::Fall), {}},
        {"other mark set", other(BitTest::MustBe1, 0), {2}},
        {"other mark clear a sample later", other(BitTest::MustBe0, 1), {0, 2, 3}},
        {"other mark outside the capture is not tested", other(BitTest::MustBe1, -2), {0, 1}},
    };
    const SearchStream s = stream();
    for (const Case &c : cases) {
        std::vector<int> got;
        for (int t = 0; t < kNumT; ++t) {
            unsigned masked = 0;
            if (klv3::scope::sample_matches(c.cond, s, t, &masked)) got.push_back(t);
        }
        EXPECT_EQ(got, c.matches) << c.what;
    }
}

TEST(ScopeMatch, AllTestsMustHoldAndTheMaskedValueIsGiven) {
    SearchCondition c = window(0x00F0, 0x20, 0x50);
    c.bits[0] = BitTest::Rise;
    const SearchStream s = stream();
    unsigned masked = 0;
    EXPECT_TRUE(klv3::scope::sample_matches(c, s, 1, &masked));
    EXPECT_EQ(masked, 0x50u);
    EXPECT_FALSE(klv3::scope::sample_matches(c, s, 0, &masked)); // in the window, no edge
    EXPECT_EQ(masked, 0x20u);
    EXPECT_FALSE(klv3::scope::sample_matches(c, s, 2, &masked)); // mark 0 already set
}

TEST(ScopeMatch, RunLengths) {
    struct Case {
        std::string what;
        bool on_true;
        int min_time, max_time;
        std::string samples;       // 1: the sample matches
        std::vector<int> reported; // the samples that end a reported run
    };
    const Case cases[] = {
        {"short runs of matches", true, 2, 0, "1101110100", {2, 8}},
        {"long runs of matches", true, 0, 3, "1101110100", {6}},
        {"runs of failures", false, 1, 0, "0010001011", {8}},
        {"swapped bounds select between", true, 3, 2, "1011011100010", {4, 8}},
        {"no run ends", true, 5, 0, "111111", {}},
    };
    for (const Case &c : cases) {
        RunTimer timer(c.on_true, c.min_time, c.max_time);
        std::vector<int> got;
        for (std::size_t t = 0; t < c.samples.size(); ++t)
            if (timer.ends_reported_run(c.samples[t] == '1')) got.push_back(static_cast<int>(t));
        EXPECT_EQ(got, c.reported) << c.what;
    }
}

} // namespace
