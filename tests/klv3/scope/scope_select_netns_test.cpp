// Scope selection, start options and per-card channel settings on systems
// of three cards, each on its own loopback address at the fixed ports, in a
// private network namespace (label "netns"; skipped where namespaces are
// not allowed).

#include "fixed_ports.h"
#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/scope/kelvane3_scope_select.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::Klv3Sim;
using Words = std::vector<std::uint32_t>;

std::string err() {
    return klv3_get_error_message();
}

// Position in this list is the card index throughout: entry 0 is card 0, named "c0", and so on.
const std::vector<std::string> kAddrs = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
const auto kHosts = ko_test::fem_host_names(kAddrs);
const char *const kNames[] = {"c0", "c1", "c2"};
constexpr int kSlots = 4;

// Shared fixture: SetUp creates the simulated cards, open() gives them a revision and joins them
// into one system, and the register helpers then address the block that revision uses.
class Node : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.2", "127.0.0.3", "127.0.0.4");
        sim = std::make_unique<Klv3Sim>();
        for (int i = 0; i < 3; ++i)
            sim->card(kNames[i], i == 0 ? "gen1" : "gen2",
                      ko_test::at_fixed_ports(kAddrs[static_cast<std::size_t>(i)]));
    }
    // Paths are closed here because the sim member is destroyed only after TearDown returns, so
    // the cards still exist while the library closes them.
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p)
            if (Klv3Sys[p].valid && Klv3Sys[p].type == 1) klv3_close(p, Klv3UnlinkNone);
    }
    // Three cards of one revision; feature words W1 and W2 per card.
    int open(std::uint32_t rev, const std::uint32_t (&w1)[3] = {0, 0, 0}, std::uint32_t w2 = 0) {
        // A non-zero upper half of the revision selects the newer register block: 0x00001003 gives
        // false and slot 15, 0x00031003 gives true and slot 31. glob() and set_glob() depend on
        // this, so call open() first.
        newer = rev >> 16 != 0;
        for (int i = 0; i < 3; ++i) sim->board(kNames[i], rev, kSlots, 0, w1[i], w2);
        int node = klv3_config_tcp(kHosts.data(), ko_test::kFixedPort1, 3, -1, 0, KelvaneReal);
        // An unpack failure is recorded without stopping the test; a negative node is left for the
        // caller's ASSERT_GE.
        if (node >= 0 && klv3_features_unpack(node, -1) != 0) ADD_FAILURE() << err();
        return node;
    }
    Words glob(int card, int offset, int n = 1) {
        return sim->regpeek(kNames[card], newer ? 31 : 15, 15, offset, n);
    }
    // Writes the same words to each card, so any later difference between cards comes from the
    // call under test.
    void set_glob(int offset, const Words &w) {
        for (const char *c : kNames) sim->regpoke(c, newer ? 31 : 15, 15, offset, w);
    }
    // Word 4 of the global registers for cards 0, 1 and 2, in that order.
    Words controls() { return {glob(0, 4)[0], glob(1, 4)[0], glob(2, 4)[0]}; }
    std::unique_ptr<Klv3Sim> sim;
    bool newer = false;
};

TEST_F(Node, Kelvane3StreamsAndStartOptionsPerCard) {
    const int node = open(0x00001003);
    ASSERT_GE(node, 0) << err();
    // The 0x800 in word 6 is a marker that the stream calls must leave alone.
    set_glob(4, {0, 0, 0x800, 0});
    ASSERT_EQ(klv3_set_scope_stream(node, -1, 1, 3, 4, 5), 0) << err();
    // Each channel has its own nibble, so channel 1 keeps its values on card 1. In word 4 the
    // shift is 4 + 4 * channel: 3 << 8 is 0x300 and 6 << 12 is 0x6000, together 0x6300. Words 5
    // and 7 shift by 4 * channel.
    ASSERT_EQ(klv3_set_scope_stream(node, 1, 2, 6, 7, 8), 0) << err();
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(glob(k, 4, 4),
                  k == 1 ? Words({0x6300, 0x740, 0x800, 0x850}) : Words({0x300, 0x40, 0x800, 0x50}))
            << k;
    // Valid cards are 0 to 2, so 3 is the first index past the end.
    EXPECT_EQ(klv3_set_scope_stream(node, 3, 0, 0, 0, 0), -3);
    EXPECT_EQ(err(), "klv3_set_scope_stream: invalid card 3");

    const int D = Klv3ScopeOpt_DelayStart, E0 = Klv3ScopeOpt_ExtraDelayOn0,
              S = Klv3ScopeOpt_Synchronised;
    // From the seed 0x3C, 0x34 means bit 3 was cleared and bit 2 kept. In the row for card 1
    // alone, card 2 still shows the untouched seed.
    const struct {
        int card, flags, sync_mode;
        Words controls; // channel select per card
    } cases[] = {
        {-1, D | E0, 0, {0x3C, 0x34, 0x34}},
        {1, D | E0, 0, {0x3C, 0x34, 0x3C}}, // only card 0 takes the extra delay
        {-1, S, 1, {0x3C, 0x34, 0x34}},
        {-1, S, 4, {0x3C, 0x34, 0x34}}, // sync mode 4 is special on the newer generations only
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.card << " " << k.flags << " " << k.sync_mode);
        // Seeded again for each case so that no result carries over from the previous one.
        set_glob(4, {0x3C, 0, 0x800, 0});
        Klv3Sys[node].sync_mode = k.sync_mode;
        const Klv3ScopeOptions opts{k.flags, 0};
        ASSERT_EQ(klv3_set_scope_options(node, k.card, &opts), 0) << err();
        EXPECT_EQ(controls(), k.controls);
        EXPECT_EQ(glob(2, 6)[0], 0x800u);
    }

    // Synchronised without a sync mode: refused before any card is written.
    set_glob(4, {0x38});
    Klv3Sys[node].sync_mode = 0;
    const Klv3ScopeOptions sync{S, 0};
    EXPECT_EQ(klv3_set_scope_options(node, -1, &sync), -1);
    EXPECT_EQ(err(), "klv3_set_scope_options: Synchronisation requested but sync_mode == "
                     "KLV3_SYNC_NONE. Please specify with klv3_set_sync_mode()");
    EXPECT_EQ(controls(), Words({0x38, 0x38, 0x38}));

    // A failing card: those before it changed, those after it untouched.
    sim->fault("c1", 1, "nack");
    EXPECT_EQ(klv3_set_scope_stream(node, -1, 0, 9, 9, 9), -5);
    // Channel 0 uses bits 4 to 7 of word 4, so 0x38 becomes 0x98 on card 0 only.
    EXPECT_EQ(controls(), Words({0x98, 0x38, 0x38}));
    const Klv3ScopeOptions delay{D, 0};
    sim->fault("c1", 1, "nack");
    EXPECT_EQ(klv3_set_scope_options(node, -1, &delay), -5);
    // Delay without the extra delay clears bit 3 and sets bit 2, even on card 0: 0x98 becomes
    // 0x94.
    EXPECT_EQ(controls(), Words({0x94, 0x38, 0x38}));
}

TEST_F(Node, NewerGenerationStartOptionsAndStreamCounts) {
    // SetUp made card 0 a "gen1" card; it is declared again before open() so that all three are
    // "gen2".
    sim->card("c0", "gen2", ko_test::at_fixed_ports(kAddrs[0]));
    const int node = open(0x00031003);
    ASSERT_GE(node, 0) << err();
    const int D = Klv3ScopeOpt_DelayStart, S = Klv3ScopeOpt_Synchronised,
              R = Klv3ScopeOpt_RadialStart;
    // From the seed 0x17C, 16 streams put 2 in bits 4 to 6 and 8 streams put 1, while 0 leaves the
    // 7 seen in the seed. Sync mode 4 gives all cards the same word; mode 3 sets bit 3 on card 0
    // only.
    const struct {
        int flags, nstreams, sync_mode;
        Words controls;
    } cases[] = {
        {S, 16, 4, {0x128, 0x128, 0x128}},
        {S, 8, 3, {0x11C, 0x114, 0x114}},
        {R | D, 0, 0, {0x178, 0x178, 0x178}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.flags << " " << k.nstreams << " " << k.sync_mode);
        set_glob(4, {0x17C});
        Klv3Sys[node].sync_mode = k.sync_mode;
        const Klv3ScopeOptions opts{k.flags, k.nstreams};
        ASSERT_EQ(klv3_set_scope_options(node, -1, &opts), 0) << err();
        EXPECT_EQ(controls(), k.controls);
    }
    set_glob(5, Words(6, 0));
    ASSERT_EQ(klv3_set_scope_stream(node, 2, 12, 1, 2, 3), 0) << err();
    // Channel 12 lands in the second word of each pair, at shift 4 * (12 - 8) = 16, so stream 1
    // reads back as 0x10000.
    EXPECT_EQ(glob(2, 5, 6), Words({0, 0x10000, 0, 0x20000, 0, 0x30000}));
    EXPECT_EQ(glob(1, 5, 6), Words(6, 0));
}

// The crosstalk feature is a card's own; the windows' copies live in the
// record of the card that holds the channel.
TEST_F(Node, ChannelSettingsFollowTheirCard) {
    constexpr std::uint32_t kXtk = 0x40000, kSoftScalers = 0x30;
    // Cards 0 and 1 have the crosstalk feature and card 2 does not; the second feature word is the
    // same on all three.
    const int node = open(0x00001003, {kXtk, kXtk, 0}, kSoftScalers);
    ASSERT_GE(node, 0) << err();
    ASSERT_EQ(klv3_get_num_chan(node), 3 * kSlots);
    // The call covers all channels and fails because of card 2, yet the slots of cards 0 and 1 are
    // still written.
    EXPECT_EQ(klv3_set_xtk_corr(node, -1, 5, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(err(), "klv3_set_xtk_corr: Enables Crosstalk correction, but firmware does not "
                     "support it");
    for (int k = 0; k < 3; ++k)
        for (int slot = 0; slot < kSlots; ++slot)
            EXPECT_EQ(sim->regpeek(kNames[k], slot, 0, 9)[0], k < 2 ? 1 | 5u << 1 | 2u << 8 : 0u)
                << k << " " << slot;

    ASSERT_EQ(klv3_set_window(node, -1, 0, 10, 20), 0) << err();
    // With four slots per card, channel 9 is card 2, slot 1 (9 = 2 * 4 + 1). The low bound goes in
    // the lower half of the register and the high bound in the upper half.
    ASSERT_EQ(klv3_set_window(node, 9, 0, 30, 40), 0) << err();
    EXPECT_EQ(sim->regpeek("c2", 1, 0, 24)[0], 30 | 40u << 16);
    EXPECT_EQ(Klv3Sys[Klv3Sys[node].sub_path[2]].histogram[1].window[0].low, 30);
    // Clearing the register proves that klv3_get_window answers from the stored record: it still
    // returns 30 and 40.
    sim->regpoke("c2", 1, 0, 24, {0});
    std::uint32_t lo = 0, hi = 0;
    ASSERT_EQ(klv3_get_window(node, 9, 0, &lo, &hi), 0) << err();
    EXPECT_EQ(Words({lo, hi}), Words({30, 40}));
    // Channel 8 is slot 0 of the same card and keeps the 10 and 20 from the call for all channels.
    ASSERT_EQ(klv3_get_window(node, 8, 0, &lo, &hi), 0) << err();
    EXPECT_EQ(Words({lo, hi}), Words({10, 20}));
}

} // namespace
