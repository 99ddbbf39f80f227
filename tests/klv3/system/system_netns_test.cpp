// Systems of several cards: every card on its own loopback address at the
// fixed ports, in a private network namespace (label "netns"; skipped where
// namespaces are not allowed).

#include "fixed_ports.h"
#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/card/kelvane3_raw_regs.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::Klv3Sim;

std::string err() {
    return klv3_get_error_message();
}

const std::vector<std::string> kAddrs = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
// Built at start-up from kAddrs, which therefore has to be defined first; entry i of both belongs
// to kNames[i].
const auto kHosts = ko_test::fem_host_names(kAddrs);
const char *const kNames[] = {"c0", "c1", "c2"};

// Cards c0, c1, c2 on 127.0.0.2-4 at ports 30123 and 30124; c0 speaks the
// first protocol generation, the others the second.
class Node : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.2", "127.0.0.3", "127.0.0.4");
        sim = std::make_unique<Klv3Sim>();
        for (int i = 0; i < 3; ++i)
            sim->card(kNames[i], i == 0 ? "gen1" : "gen2",
                      ko_test::at_fixed_ports(kAddrs[static_cast<std::size_t>(i)]));
    }
    void TearDown() override {
        // Closing a node closes its cards too, as the first test checks, so only the nodes are
        // picked here. The simulator is a member and still exists at this point.
        for (int p = 0; p < KLV3_NUM_PATHS; ++p)
            if (Klv3Sys[p].valid && Klv3Sys[p].type == 1) klv3_close(p, Klv3UnlinkNone);
    }
    int open(int ncards, int num_chan) {
        return klv3_config_tcp(kHosts.data(), ko_test::kFixedPort1, ncards, num_chan, 0,
                               KelvaneReal);
    }
    std::unique_ptr<Klv3Sim> sim;
};

TEST_F(Node, ChannelsAndRegistersSpanTheCards) {
    for (const char *c : kNames) sim->board(c, 0x00001003, 4, 0, 0, 0x30);
    int node = open(3, 10);
    ASSERT_GE(node, 0) << err();
    EXPECT_EQ(Klv3Sys[node].type, 1);
    EXPECT_EQ(klv3_get_num_cards(node), 3);
    EXPECT_EQ(klv3_get_max_num_chan(node), 12);
    EXPECT_EQ(klv3_get_revision(node), 0x1003);
    // Three cards of four slots give 12, of which the request uses 10: the first two cards are
    // filled and the last gets the remaining 2.
    const int per_card[3] = {4, 4, 2};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(klv3_get_num_chan_used(node, k), per_card[k]);
        EXPECT_EQ(sim->connections(kNames[k]), 1);
    }
    ASSERT_EQ(klv3_features_unpack(node, -1), 0) << err();
    EXPECT_EQ(Klv3Sys[node].features.output_format, 3);
    int leaf = -1, chan = -1, card = -1;
    // Cards 0 and 1 hold channels 0 to 7, so channel 9 is 9 - 8 = 1 on card 2.
    EXPECT_EQ(klv3_resolve_path_chan_card(node, 9, &leaf, &chan, &card), 0);
    EXPECT_EQ(leaf, Klv3Sys[node].sub_path[2]);
    EXPECT_EQ(chan, 1);
    EXPECT_EQ(card, 2);
    // The unused slots of this node are 2 and 3 of card 2, so index 1 among them is slot 3.
    EXPECT_EQ(klv3_resolve_path_chan_card_special(node, 1, 1, &leaf, &chan, &card), 0);
    EXPECT_EQ(chan, 3);
    EXPECT_EQ(card, 2);

    // Every system channel, card by card; the spare slots of the last card
    // are reached only as unused slots.
    const std::uint32_t v = 0x77;
    EXPECT_EQ(klv3_write_reg(node, -1, 0, 12, 1, &v), 0) << err();
    for (int k = 0; k < 3; ++k)
        for (int slot = 0; slot < 4; ++slot)
            EXPECT_EQ(sim->regpeek(kNames[k], slot, 0, 12)[0], slot < per_card[k] ? v : 0u)
                << kNames[k] << " slot " << slot;
    const std::uint32_t w = 0x99;
    EXPECT_EQ(klv3_write_unused_reg(node, 2, 3, 0, 12, 1, &w), 0) << err();
    EXPECT_EQ(sim->regpeek("c2", 3, 0, 12)[0], w);
    EXPECT_EQ(klv3_write_unused_reg(node, 3, 0, 0, 12, 1, &w), -1);
    EXPECT_EQ(err(), "klv3_write_unused_reg: illegal card specified (3)");

    EXPECT_EQ(klv3_write_glob_reg(node, -1, 3, 1, &v), 0) << err();
    std::uint32_t got = 0;
    for (int k = 0; k < 3; ++k) {
        // The simulator shows the global registers of these cards under 15, 15; looking there
        // checks the write without the library's own read.
        EXPECT_EQ(sim->regpeek(kNames[k], 15, 15, 3)[0], v);
        EXPECT_EQ(klv3_read_glob_reg(node, k, 3, 1, &got), 0) << err();
    }
    EXPECT_EQ(klv3_read_glob_reg(node, 3, 3, 1, &got), -3);
    EXPECT_EQ(err(), "klv3_read_glob_reg: illegal card specified (3)");
    // A card whose entry is missing: the earlier cards are written, the
    // missing one refused.
    const int saved = Klv3Sys[node].sub_path[1];
    Klv3Sys[node].sub_path[1] = -1;
    // A write to all cards returns 0 even with the entry missing; only the write that names card 1
    // reports it, with -4.
    EXPECT_EQ(klv3_write_glob_reg(node, -1, 4, 1, &w), 0);
    EXPECT_EQ(klv3_write_glob_reg(node, 1, 4, 1, &w), -4);
    EXPECT_EQ(err(), "klv3_write_glob_reg: resolved illegal sub path (path=-1)");
    // Has to be back before the loop at the end, which indexes Klv3Sys with these entries; -1
    // would lie outside the table.
    Klv3Sys[node].sub_path[1] = saved;

    EXPECT_EQ(klv3_close(node, Klv3UnlinkCreated), 0);
    for (const char *c : kNames) EXPECT_TRUE(sim->wait_connections(c, 0)) << c;
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(Klv3Sys[Klv3Sys[node].sub_path[k]].valid);
}

TEST_F(Node, AFailingCardClosesTheWholeNode) {
    for (const char *c : kNames) sim->board(c, 0x00001003, 4);
    // The whole table is kept as bytes, so a failed open must restore the fields of unused entries
    // too, not just clear their valid marks.
    const auto before = std::make_unique<std::vector<char>>(sizeof Klv3Sys);
    std::memcpy(before->data(), Klv3Sys, sizeof Klv3Sys);
    // The last card refuses, so c0 and c1 are already connected when the open fails and have to be
    // let go again.
    sim->ok("refuse c2 on");
    EXPECT_EQ(open(3, -1), -1);
    EXPECT_EQ(err(), "klv3_config: Cannot initialise Fem 127.0.0.4 on port 30123: the card at "
                     "127.0.0.4:30123 does not answer (no connection on its ports): check that "
                     "the card, or the simulator standing for it, runs");
    EXPECT_TRUE(sim->wait_connections("c0", 0));
    EXPECT_TRUE(sim->wait_connections("c1", 0));
    EXPECT_EQ(std::memcmp(before->data(), Klv3Sys, sizeof Klv3Sys), 0);
    // The first cards were connected on the way.
    EXPECT_EQ(ko_test::of_kind(sim->log("c1"), "open").size(), 1u);

    sim->ok("refuse c2 off");
    EXPECT_EQ(open(3, 2), -1); // two channels cannot cover three cards
    EXPECT_EQ(err(), "klv3_set_num_chan: too many cards specified(3) for the requested number of "
                     "channels (2)");
    for (const char *c : kNames) EXPECT_TRUE(sim->wait_connections(c, 0)) << c;
    // The copy from before the first failure serves here too, since neither attempt may leave a
    // trace.
    EXPECT_EQ(std::memcmp(before->data(), Klv3Sys, sizeof Klv3Sys), 0);
}

TEST_F(Node, CardsMustAgreeOnFarmMode) {
    sim->board("c0", 0x00001003, 4, 0, 0, 0x30); // output format 3: farm mode
    sim->board("c1", 0x00001003, 4, 0, 0, 0x40); // output format 4
    // Opening accepts cards whose features differ; the mismatch shows only when the features are
    // unpacked for the whole node.
    int node = open(2, -1);
    ASSERT_GE(node, 0) << err();
    EXPECT_EQ(klv3_features_unpack(node, -1), -1);
    EXPECT_EQ(err(), "klv3_features_unpack: Mismatch in features on path " + std::to_string(node) +
                         ", farm[0]=1, farm[1]=0, soft_scalers[0]=1, soft_scalers[1]=0");
    // One card has nothing to disagree with, so card 1 alone succeeds on the same node.
    EXPECT_EQ(klv3_features_unpack(node, 1), 0) << err();
    EXPECT_EQ(klv3_features_unpack(node, 2), -3);
    EXPECT_EQ(err(), "klv3_features_unpack: invalid card 2");
    // A failing read of the feature words names the read.
    sim->fault("c1", 1, "nack");
    // The code of the failed read, -5, is passed on, which tells it from the -1 of a mismatch.
    EXPECT_EQ(klv3_features_unpack(node, -1), -5);
    EXPECT_EQ(err(), "klv3_features_unpack: error reading feature registers:klv3_read_glob_reg: "
                     "at offset 0x25: kelvane3FemGetIntArray() returns -5");
}

TEST_F(Node, CardsWithFewerSlotsKeepTheirOwnChannelCount) {
    sim->board("c0", 0x00010003, 16); // sixteen slots probed
    sim->board("c1", 0x00001003, 16); // nine slots probed
    int node = open(2, -1);
    ASSERT_GE(node, 0) << err();
    // The cards give 16 and 9 slots. The count per card is the larger one, so multiplying it by
    // the number of cards would give 32 instead of the 25 channels that exist.
    EXPECT_EQ(klv3_get_chans_per_card(node), 16);
    EXPECT_EQ(klv3_get_num_chan(node), 25);
    EXPECT_EQ(klv3_get_num_chan_used(node, 1), 9);
    int leaf = -1, chan = -1;
    // Channel 24 is the last one: 24 - 16 = 8 on card 1.
    EXPECT_EQ(klv3_resolve_path(node, 24, &leaf, &chan), 0);
    EXPECT_EQ(leaf, Klv3Sys[node].sub_path[1]);
    EXPECT_EQ(chan, 8);
    // Of 20 channels card 0 takes 16 and card 1 takes 4. The spare slots are counted from card 1's
    // own nine, 9 - 4 = 5, not from sixteen, which would give 12.
    EXPECT_EQ(klv3_set_num_chan(node, 20), 0);
    EXPECT_EQ(klv3_get_num_chan_used(node, 1), 4);
    EXPECT_EQ(klv3_get_num_chan_special(node, Klv3ChanTypeUnused), 5);
}

} // namespace
