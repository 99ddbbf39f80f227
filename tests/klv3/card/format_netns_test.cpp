// Systems of several cards: run format, register initialisation, global
// defaults and the settings check reach every card, and the unused channel
// slots of each card.  Every card sits on its own loopback address at the
// fixed ports, in a private network namespace (label "netns"; skipped where
// namespaces are not allowed).

#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/card/kelvane3_lut.h"
#include "klv3/control/kelvane3_format.h"
#include "klv3/setup/kelvane3_check.h"
#include "klv3/system/kelvane3.h"
#include "sim_cards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;

std::string err() {
    return klv3_get_error_message();
}

const char *const kNames[] = {"c0", "c1"};
constexpr std::uint32_t kMark = 0xA5A5A5A5;
constexpr int kSlots = 8;

class Cards : public ko_test::SimCards {
  protected:
    Cards() : SimCards({"127.0.0.2", "127.0.0.3"}) {}
    // Two cards of eight slots; card 1 has only `num_chan - 8` in use.
    int open(const char *persona, std::uint32_t revision, int num_chan, std::uint32_t w0 = 0) {
        node = SimCards::open(persona, revision, kSlots, num_chan, w0);
        if (node >= 0) {
            Klv3Sys[node].run_flags = 0;
            for (int ch = 0; ch < num_chan; ++ch) klv3_set_data_buffer(node, ch, nullptr, 1u << 20);
        }
        return node;
    }
    int node = -1;
};

TEST_F(Cards, FormatAndInitialisationOfEveryCard) {
    ASSERT_GE(open("gen2", 0x00031000, 12), 0);
    const int leaf1 = Klv3Sys[node].sub_path[1];

    // Register blocks of every channel and of card 1's unused slots 4..7.
    for (int k = 0; k < 2; ++k)
        for (int s = 0; s < kSlots; ++s) sim->regpoke(kNames[k], s, 0, 1, Words(63, kMark));
    ASSERT_EQ(klv3_set_chan_cont(node, 9, 0x55), 0) << err();
    EXPECT_EQ(Klv3Sys[leaf1].explicit_chan_cont[1], 0x55u);
    ASSERT_EQ(klv3_register_init(node, -1), 0) << err();
    Words def(63, 0);
    def[3] = 0xFFFF0000;
    for (int k = 0; k < 2; ++k)
        for (int s = 0; s < kSlots; ++s) EXPECT_EQ(sim->regpeek(kNames[k], s, 0, 1, 63), def);
    EXPECT_EQ(Klv3Sys[leaf1].explicit_chan_cont[1], 0u);

    // Kelvane4 globals: trigger select and the board number of each card.
    ASSERT_EQ(klv3_glob_register_init(node, -1), 0) << err();
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(sim->regpeek(kNames[k], 31, 15, 14), Words{0x3210});
        EXPECT_EQ(sim->regpeek(kNames[k], 31, 15, 0), Words{static_cast<std::uint32_t>(k)});
    }
    EXPECT_EQ(klv3_glob_register_init(node, 2), -3);

    // The format of every channel reaches both cards; channel 9 is card
    // 1's channel 1.
    ASSERT_EQ(klv3_format_run(node, -1, 0, 0, 0, 0, 0, 10), 1024) << err();
    ASSERT_EQ(klv3_format_run(node, 9, 0, 0, 0, 0, 0, 8), 4096) << err();
    for (int s = 0; s < kSlots; ++s) EXPECT_EQ(sim->regpeek("c0", s, 0, 28), Words{2u << 21});
    EXPECT_EQ(sim->regpeek("c1", 1, 0, 28), Words{4u << 21});
    EXPECT_EQ(sim->regpeek("c1", 3, 0, 28), Words{2u << 21});
    EXPECT_EQ(sim->regpeek("c1", 4, 0, 28), Words{0}); // unused slot
    EXPECT_EQ(Klv3Sys[leaf1].histogram[1].nbins_eng, 256);

    // Read back: every channel answers for the last; the node's channel
    // count.
    Klv3Sys[leaf1].histogram[1].nbins_eng = 1;
    int used = 0, eng = 0, tf = 0;
    ASSERT_EQ(klv3_read_format(node, -1, 0, &used, &eng, nullptr, nullptr, &tf), 0) << err();
    EXPECT_EQ(used, 12);
    EXPECT_EQ(eng, 1024);
    EXPECT_EQ(tf, 1024);
    EXPECT_EQ(Klv3Sys[leaf1].histogram[1].nbins_eng, 256);

    // The region-of-interest map of every channel, on both cards.
    const KLV3Roi roi{0, 99, 10};
    ASSERT_EQ(klv3_set_roi(node, -1, 1, &roi), 10) << err();
    EXPECT_EQ(sim->regpeek("c1", 3, 4, 98, 3), (Words{9, 9, 4095}));
    EXPECT_EQ(sim->regpeek("c1", 4, 4, 98, 3), (Words{0, 0, 0}));
}

TEST_F(Cards, SettingsCheckOfEveryCard) {
    ASSERT_GE(open("gen1", 0x00001002, 10, 0x01000000), 0);
    // Servo masks the update on a glitch on card 1's channel 0 and 1
    // while its glitch detector is off; card 0's channel 2 control changed.
    constexpr std::uint32_t kMaskGlitch = 1u << 30;
    ASSERT_EQ(klv3_set_servo(node, 8, kMaskGlitch, 0, 0), 0) << err();
    ASSERT_EQ(klv3_set_servo(node, 9, kMaskGlitch, 0, 0), 0) << err();
    sim->regpoke("c0", 2, 0, 2, {1});
    EXPECT_EQ(klv3_check_settings(node, -1), 3);
    EXPECT_EQ(klv3_check_settings(node, 9), 1);
    EXPECT_EQ(klv3_check_settings(node, 10), -6);
}

} // namespace
