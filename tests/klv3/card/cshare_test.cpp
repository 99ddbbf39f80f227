// The charge-sharing register words as the library packs and unpacks them,
// and the path check that comes before any register traffic.

#include "klv3/card/kelvane3_cshare.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_error.h"
#include "test_word.h"

#include <gtest/gtest.h>

#include <string>

// A refusal's own line: a path refused before any system is configured
// carries a second line saying to configure one first.
static std::string first_line(const std::string &text) {
    // With no newline in the text, find returns npos and substr keeps the whole string, so a
    // one-line message passes through unchanged.
    return text.substr(0, text.find('\n'));
}

namespace {

using ko_test::test_word;

namespace cs = klv3::cshare;

// Each case packs a struct, compares the word, unpacks that word and packs the result again, so
// both directions have to agree on the bit positions. Enable sits in bit 0, the coincidence mode
// in bits 1 and 2, the two trigger and mask flags in bits 8 and 9, and the override in bit 10.
TEST(CShare, ControlWord) {
    struct Case {
        Klv3CShrControl in;
        std::uint32_t word;
        // Differs from the input where the struct holds more than the bit: -1 contains 0x400 and
        // reads back as 0x400, while 1 lacks it and reads back as 0.
        int override_read; // override_discard as read back
    } cases[] = {
        {{1, 3, 1, 1, -1, {}}, 0x707, 0x400},
        {{0, 0, 0, 0, 0, {}}, 0, 0},
        {{0, 0, 0, 0, 1, {}}, 0, 0}, // 1 is not the bit
        {{0, 0, 0, 0, 0x400, {}}, 0x400, 0x400},
        {{5, 2, 2, 0, 0, {}}, 0x105, 0}, // non-zero flags
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        // The word starts with unrelated bits set, so a pack that merged into the old contents
        // instead of replacing them would fail the comparison.
        klv3::card::Word w = test_word(0xDEAD);
        ASSERT_TRUE(cs::pack_control("t", c.in, w));
        EXPECT_EQ(w.bits(), c.word);
        const Klv3CShrControl back = cs::unpack_control(c.word);
        EXPECT_EQ(back.enable, c.word & 1);
        // Mode 3 is stored as 3 << 1 = 6, which together with enable gives the low 7 of 0x707.
        EXPECT_EQ(back.coinc_mode, static_cast<int>((c.word >> 1) & 3));
        EXPECT_EQ(back.enb_neb_trig, static_cast<int>((c.word >> 8) & 1));
        EXPECT_EQ(back.enb_mask_large, static_cast<int>((c.word >> 9) & 1));
        EXPECT_EQ(back.override_discard, c.override_read);
        // What is read back is written again unchanged.
        ASSERT_TRUE(cs::pack_control("t", back, w));
        EXPECT_EQ(w.bits(), c.word);
    }
    const Klv3CShrControl all = cs::unpack_control(0x707);
    EXPECT_EQ(all.enable, 1);
    EXPECT_EQ(all.coinc_mode, 3);
    EXPECT_EQ(all.enb_neb_trig, 1);
    EXPECT_EQ(all.enb_mask_large, 1);
    // Bits outside the fields are neither written nor read.
    klv3::card::Word w;
    ASSERT_TRUE(cs::pack_control("t", cs::unpack_control(0xFFFFFFFF), w));
    EXPECT_EQ(w.bits(), 0x707u);
    // A coincidence mode past its two bits is refused, not cut to them.
    for (const int mode : {4, 6, -1}) {
        w = test_word(0xDEAD);
        // Cut to two bits, 4, 6 and -1 would become 0, 2 and 3, all legal modes, so the mistake
        // would go unnoticed. On refusal the output word keeps its old value.
        EXPECT_FALSE(cs::pack_control("t", {1, mode, 0, 0, 0, {}}, w));
        EXPECT_EQ(w.bits(), 0xDEADu);
        EXPECT_EQ(klv3::error_text(),
                  "t: coincidence mode " + std::to_string(mode) + " is outside 0..3");
    }
}

// Six energies of 10 bits each go three to a word, lowest first: 1 | 2 << 10 | 3 << 20 =
// 0x00300801. The neighbour count is held to 0..6, so -3 packs like 0 and 9 like 6, and energies
// past the count are packed as zero.
TEST(CShare, MinimumEnergies) {
    struct Case {
        int num_neb;
        int value[6];
        std::uint32_t w0, w1;
    } cases[] = {
        {6, {1, 2, 3, 4, 5, 6}, 0x00300801, 0x00601404},
        {6, {0, 1023, 0, 0, 0, 1023}, 0x000FFC00, 0x3FF00000},
        {2, {1, 2, 3, 4, 5, 6}, 0x00000801, 0},
        {0, {1, 2, 3, 4, 5, 6}, 0, 0},
        {-3, {1, 2, 3, 4, 5, 6}, 0, 0},
        {9, {1, 2, 3, 4, 5, 6}, 0x00300801, 0x00601404},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.num_neb);
        klv3::card::Word w[2] = {test_word(0xDEAD), test_word(0xBEEF)};
        EXPECT_TRUE(cs::pack_min_eng("t", c.num_neb, c.value, w));
        EXPECT_EQ(w[0].bits(), c.w0);
        EXPECT_EQ(w[1].bits(), c.w1);
    }
    // An energy past 10 bits is refused, never cut to another one.
    for (const int bad : {1024, -1, 1034}) {
        SCOPED_TRACE(bad);
        const int value[6] = {1, 2, 3, 4, bad, 6};
        klv3::card::Word w[2] = {test_word(0xDEAD), test_word(0xBEEF)};
        // The bad value is the fifth, which belongs to the second word. The first word must still
        // stay untouched, so every value has to be checked before either word is stored.
        EXPECT_FALSE(cs::pack_min_eng("t", 6, value, w));
        EXPECT_EQ(w[0].bits(), 0xDEADu);
        EXPECT_EQ(w[1].bits(), 0xBEEFu);
        EXPECT_EQ(klv3_get_error_message(),
                  "t: minimum energy " + std::to_string(bad) + " is outside 0..1023");
    }
    const std::uint32_t w[2] = {0x00300801, 0x00601404};
    int got[6] = {-1, -1, -1, -1, -1, -1};
    cs::unpack_min_eng(w, 6, got);
    EXPECT_EQ(std::vector<int>(got, got + 6), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    int part[6] = {-1, -1, -1, -1, -1, -1};
    // Only the first two entries are filled; the rest of the caller's array keeps its -1.
    cs::unpack_min_eng(w, 2, part);
    EXPECT_EQ(std::vector<int>(part, part + 6), (std::vector<int>{1, 2, -1, -1, -1, -1}));
}

// Each neighbour takes six bits, the channel in the low four and the relative board in the two
// above. Board 2, channel 5 gives 2 << 4 | 5 = 0x25; the sixth neighbour, board 1 channel 3, gives
// 0x13 << 30 = 0x4C0000000, which is why the map needs 64 bits.
TEST(CShare, NeighbourMap) {
    const int rel[6] = {2, 0, 0, 0, 0, 1}, chan[6] = {5, 0, 0, 0, 0, 3};
    const struct {
        int num_neb;
        std::uint64_t map;
    } packed[] = {{6, 0x4C0000025u}, {2, 0x25u}, {0, 0u}};
    for (const auto &p : packed) {
        // Starting from 1 shows that a count of 0 really stores an empty map rather than leaving
        // the variable alone.
        std::uint64_t map = 1;
        ASSERT_TRUE(cs::pack_mapping("t", p.num_neb, rel, chan, map));
        EXPECT_EQ(map, p.map);
    }
    // A board or channel past its bits is refused, not cut to them.
    const struct {
        int rel, chan;
        const char *text;
    } wide[] = {{4, 0, "t: relative board 4 is outside 0..3"},
                {0, 16, "t: channel of card 16 is outside 0..15"},
                {-1, 0, "t: relative board -1 is outside 0..3"}};
    for (const auto &x : wide) {
        const int wr[6] = {0, x.rel, 0, 0, 0, 0}, wc[6] = {0, x.chan, 0, 0, 0, 0};
        std::uint64_t map = 1;
        // The bad entry is the second one and the count is 2, so it is the last neighbour
        // examined. Channel 16 would otherwise spill into the board bits, and board 4 into the
        // next neighbour's field.
        EXPECT_FALSE(cs::pack_mapping("t", 2, wr, wc, map));
        EXPECT_EQ(map, 1u);
        EXPECT_EQ(klv3::error_text(), x.text);
    }
    int r[6] = {}, c[6] = {};
    cs::unpack_mapping(0x4C0000025u, 6, r, c);
    EXPECT_EQ(std::vector<int>(r, r + 6), (std::vector<int>{2, 0, 0, 0, 0, 1}));
    EXPECT_EQ(std::vector<int>(c, c + 6), (std::vector<int>{5, 0, 0, 0, 0, 3}));
}

// A path outside the table or not open is refused with the function's
// own name before the register layer is reached.
TEST(CShare, InvalidPathIsRefusedFirst) {
    Klv3CShrControl ctl{};
    int v[6] = {}, r[6] = {}, c[6] = {};
    struct Call {
        const char *name;
        // One signature serves all eight functions: every lambda takes the full set of buffers and
        // passes on just those its function needs. Having no captures, the lambdas convert to
        // plain function pointers.
        int (*call)(int, Klv3CShrControl *, int *, int *, int *);
    } calls[] = {
        {"klv3_write_cshare_control", [](int p, Klv3CShrControl *k, int *, int *,
                                         int *) { return klv3_write_cshare_control(p, -1, k); }},
        {"klv3_read_cshare_control", [](int p, Klv3CShrControl *k, int *, int *,
                                        int *) { return klv3_read_cshare_control(p, 0, k); }},
        {"klv3_write_cshare_min_eng_mark",
         [](int p, Klv3CShrControl *, int *e, int *, int *) {
             return klv3_write_cshare_min_eng_mark(p, -1, 6, e);
         }},
        {"klv3_write_cshare_min_eng_trig",
         [](int p, Klv3CShrControl *, int *e, int *, int *) {
             return klv3_write_cshare_min_eng_trig(p, -1, 6, e);
         }},
        {"klv3_read_cshare_min_eng_mark",
         [](int p, Klv3CShrControl *, int *e, int *, int *) {
             return klv3_read_cshare_min_eng_mark(p, 0, 6, e);
         }},
        {"klv3_read_cshare_min_eng_trig",
         [](int p, Klv3CShrControl *, int *e, int *, int *) {
             return klv3_read_cshare_min_eng_trig(p, 0, 6, e);
         }},
        {"klv3_write_cshare_mapping",
         [](int p, Klv3CShrControl *, int *, int *rb, int *cc) {
             return klv3_write_cshare_mapping(p, -1, 6, rb, cc);
         }},
        {"klv3_read_cshare_mapping",
         [](int p, Klv3CShrControl *, int *, int *rb, int *cc) {
             return klv3_read_cshare_mapping(p, 0, 6, rb, cc);
         }},
    };
    for (const Call &k : calls) {
        for (int path : {34, -1, 3}) { // 3: in range, not open
            SCOPED_TRACE(std::string(k.name) + " path " + std::to_string(path));
            // The buffers are valid and zeroed, leaving the path as the reason for the -2.
            EXPECT_EQ(k.call(path, &ctl, v, r, c), -2);
            EXPECT_EQ(first_line(klv3_get_error_message()),
                      std::string(k.name) + ": invalid path " + std::to_string(path));
        }
    }
}

} // namespace
