// Scope images in the test's own process: a system's scope module made with
// the library's calls (fixed name "klv3_scope0", so in a private /dev/shm),
// the images made for its present streams, their values with the digital
// marks above bit 16, rows folded at the display width, and names and
// images following the module's selection.

#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_raw.h"
#include "klv3/transport/kelvane3_error.h"
#include "private_shm.h"
#include "scope/scope_test_util.h"
#include "vyld/views/klv3/scope_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using scope_test::set_k3;
using scope_test::set_slot;

struct ScopeModule {
    mh_com *head = nullptr;
    KLV3ScopeModule *mod = nullptr;
    ScopeModule(int cards, int words, int layout) {
        mod = klv3_scope_mod_create("klv3_scope0", cards, words, &head, layout);
        EXPECT_NE(mod, nullptr) << klv3_get_error_message();
    }
    ~ScopeModule() {
        if (head) munlink(head);
    }
    // Sample t of a card's stream, through the test's own mapping.
    void put(int card, int stream, int t, std::uint16_t v) {
        std::uint16_t *p = klv3_scope_mod_get_ptr(mod, card, stream);
        ASSERT_NE(p, nullptr);
        p[static_cast<std::ptrdiff_t>(t) * klv3_scope_mod_get_inc(mod)] = v;
    }
};

class ScopeImages : public ::testing::Test {
  protected:
    void SetUp() override { KO_REQUIRE_PRIVATE_SHM("64m"); }
    void TearDown() override {
        for (IMAGE *img : images)
            if (img) img_discard(img->inum);
    }
};

// A Kelvane3 Mini at six streams with 20000 samples a stream: slot 5 carries
// "3 bit digital", so streams 0..4 each get three marks from it.
TEST_F(ScopeImages, MiniStreamsWithDigitalMarksFoldedIntoRows) {
    ScopeModule m(1, 60000, 12);
    ASSERT_EQ(klv3_scope_mod_get_inc(m.mod), 3);
    set_slot(m.mod, 0, 0, 4, 0, 1); // "TrigB Diff1", signed
    set_slot(m.mod, 0, 1, 0, 0, 0); // "ADC Inp"
    set_slot(m.mod, 0, 5, 9, 0, 0); // "3 bit digital": not shown itself
    constexpr int kNt = 20000;
    for (int t = 0; t < kNt; ++t) {
        m.put(0, 0, t, static_cast<std::uint16_t>(0xFFF0 + t % 16));
        m.put(0, 1, t, static_cast<std::uint16_t>(3 * t));
        m.put(0, 5, t, static_cast<std::uint16_t>(t * 7));
    }
    int first = -1;
    ASSERT_EQ(kelvane3_find_modules(&first), 1);
    EXPECT_EQ(first, 0);
    kelvane3_sys[0].scope_num_x = 16384;
    const int head = kelvane3_scope_set_shape(0);
    ASSERT_EQ(head, 0);
    for (int s = 0; s < 6; ++s) {
        IMAGE *img = kelvane3_scope_search_image(m.mod, 0, s);
        ASSERT_EQ(img != nullptr, s < 5) << s;
    }
    IMAGE *s1 = kelvane3_scope_search_image(m.mod, 0, 1);
    EXPECT_EQ(s1->num_x, 16384);
    EXPECT_EQ(s1->num_y, 2);
    EXPECT_EQ(s1->nbits_dig, 3);
    EXPECT_EQ(s1->bpos_dig, 16);
    EXPECT_EQ(s1->recollect, nullptr);
    EXPECT_STREQ(s1->title, "klv3:0,Card0,Str1:Ch0:ADC Inp");
    EXPECT_STREQ(s1->stitle, "klv3:0,Card0,Ch0:ADC Inp");

    // Row 1 holds samples 16384..19999, then zeros; bits 16..18 hold bits
    // 3..5 of slot 5's word (stream 1: 3 x (1 mod 5)).
    const DLong *row = s1->getintusr(s1, 0, 1, 16384);
    ASSERT_NE(row, nullptr);
    for (int x = 0; x < 16384; ++x) {
        const int t = 16384 + x;
        const DLong want =
            t < kNt ? static_cast<DLong>((((t * 7) & 0xFFFF) >> 3 & 7) << 16 | ((3 * t) & 0xFFFF))
                    : 0;
        ASSERT_EQ(row[x], want) << x;
    }
    // A read in the middle of row 0.
    const DLong *mid = s1->getintusr(s1, 100, 0, 5);
    ASSERT_NE(mid, nullptr);
    EXPECT_EQ(mid[0] & 0xFFFF, 300);

    // Floats: the signed stream as two's complement, no digital bits.
    IMAGE *s0 = kelvane3_scope_search_image(m.mod, 0, 0);
    const DFloat *f = s0->getfloat(s0, 0, 0, 16);
    ASSERT_NE(f, nullptr);
    for (int t = 0; t < 16; ++t) EXPECT_EQ(f[t], -16.0f + static_cast<float>(t)) << t;
    // The chain of card 0's images: one per position, each its own head.
    EXPECT_EQ(s0->inum_tf0, s0->inum);
    EXPECT_EQ(s0->next_inum, -1);
}

// After a readout and a changed selection, an update reads afresh and
// renames; a stream that stops being shown loses its image at the next
// shaping, and each position of the other card joins card 0's chain.
TEST_F(ScopeImages, UpdateFollowsTheModuleAndShapingDropsStreams) {
    ScopeModule m(2, 3000, 0);
    for (int card = 0; card < 2; ++card)
        for (int s = 0; s < 6; ++s) set_k3(m.mod, card, s, 0, 0, s);
    m.put(0, 2, 0, 111);
    int first = -1;
    ASSERT_EQ(kelvane3_find_modules(&first), 1);
    ASSERT_EQ(kelvane3_scope_set_shape(0), 0);
    IMAGE *s2 = kelvane3_scope_search_image(m.mod, 0, 2);
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(s2->num_y, 1); // 1000 samples in one row of 16384
    EXPECT_EQ(s2->getintusr(s2, 0, 0, 1)[0], 111);

    m.put(0, 2, 0, 222);
    set_k3(m.mod, 0, 2, 2, 0, 7);                  // "Servo Out" on channel 7
    EXPECT_EQ(s2->getintusr(s2, 0, 0, 1)[0], 111); // still the window read before
    ASSERT_EQ(s2->update(s2), 0);
    EXPECT_EQ(s2->getintusr(s2, 0, 0, 1)[0], 222);
    EXPECT_STREQ(s2->title, "klv3:0,Card0,Str2:Ch7:Servo Out");

    // Card 1's stream 2 follows card 0's in the chain of position 2.
    IMAGE *c1 = kelvane3_scope_search_image(m.mod, 1, 2);
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c1->inum_tf0, s2->inum);
    EXPECT_EQ(s2->next_inum, c1->inum);
    EXPECT_EQ(c1->tf, 1);

    // Stream 0 of card 0 set to "Digital" carries marks only: not shown.
    const int s0 = kelvane3_scope_search_image(m.mod, 0, 0)->inum;
    set_k3(m.mod, 0, 0, 1, 0, 0);
    ASSERT_EQ(kelvane3_scope_set_shape(0), kelvane3_scope_search_image(m.mod, 0, 1)->inum);
    EXPECT_EQ(kelvane3_scope_search_image(m.mod, 0, 0), nullptr);
    EXPECT_EQ(get_image(s0), nullptr);
    // The other streams keep their images, now with three marks each.
    EXPECT_EQ(kelvane3_scope_search_image(m.mod, 0, 2), s2);
    EXPECT_EQ(s2->nbits_dig, 3);
}

} // namespace
