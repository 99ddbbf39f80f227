// Systems of several cards: the card buses and the timing set-up reach each
// card in turn.  Every card sits on its own loopback address at the fixed
// ports, in a private network namespace (label "netns"; skipped where
// namespaces are not allowed).

#include "fixed_ports.h"
#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/card/kelvane3_i2c.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"
#include "netns.h"
#include "test_word.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::test_word;

using ko_test::Klv3Sim;
using Words = std::vector<std::uint32_t>;

std::string err() {
    return klv3_get_error_message();
}

// Entry i of the addresses, the host names and kNames stands for the same card. SetUp repeats the
// addresses as literals, so a change here has to be made there too. kHosts is built from kAddrs
// during static initialisation, which runs in order of definition, so kAddrs must stay first.
const std::vector<std::string> kAddrs = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
const auto kHosts = ko_test::fem_host_names(kAddrs);
const char *const kNames[] = {"c0", "c1", "c2"};

class Cards : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.2", "127.0.0.3", "127.0.0.4");
        sim = std::make_unique<Klv3Sim>();
    }
    // Runs before the fixture's members are destroyed, so the paths are closed while the simulator
    // still exists. It also runs after a skipped SetUp, when sim is null, and therefore doesn't
    // touch sim.
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
    }
    // A node of `ncards` cards of one persona and revision (w2: feature word
    // W2), features decoded.
    int open(int ncards, const char *persona, std::uint32_t revision, int slots,
             std::uint32_t w2 = 0) {
        // The simulated cards and their boards must be in place before the node is opened below,
        // as opening decodes what they report. The result is the node handle; callers take a
        // negative value as failure.
        for (int i = 0; i < ncards; ++i) {
            sim->card(kNames[i], persona,
                      ko_test::at_fixed_ports(kAddrs[static_cast<std::size_t>(i)]));
            sim->board(kNames[i], revision, slots, 0, 0, w2);
        }
        return ko_test::open_at_fixed_ports(kHosts, ncards);
    }
    // Timing register A and the fixed time frame of every card.
    std::vector<Words> timing(int ncards, int chan = 15) {
        std::vector<Words> out;
        // Two words from offset 2: the first is timing register A, the second the fixed time
        // frame.
        for (int i = 0; i < ncards; ++i) out.push_back(sim->regpeek(kNames[i], chan, 15, 2, 2));
        return out;
    }
    std::unique_ptr<Klv3Sim> sim;
};

TEST_F(Cards, BusesReachEachCard) {
    int node = open(2, "gen2", 0x00031000, 8);
    ASSERT_GE(node, 0);
    // Two cards of 8 channels: channel n of the node is channel n % 8 of card n / 8.
    ASSERT_EQ(klv3_get_num_chan(node), 16);

    // Channels 6..9 are card 0's 6-7 and card 1's 0-1: one transfer each.
    const std::uint64_t from[2] = {sim->log_next("c0"), sim->log_next("c1")};
    const std::uint16_t out[4] = {0x1111, 0x2222, 0x3333, 0x4444};
    // A bus address is the register in the upper byte and the card's own channel in the lower one.
    // Register 2 of channels 6..9 thus becomes 0x206 and 0x207 on card 0, then 0x200 and 0x201 on
    // card 1.
    ASSERT_EQ(klv3_write_chan_spi_reg(node, 6, 2, 4, out), 0) << err();
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(ko_test::of_kind(sim->log(kNames[k], from[k]), "req").size(), 1u) << k;
    EXPECT_EQ(sim->peek("c0", "chanspi", 0x206, 2), (Words{0x1111, 0x2222}));
    EXPECT_EQ(sim->peek("c1", "chanspi", 0x200, 2), (Words{0x3333, 0x4444}));
    // Channel 6 of card 1 stays clear, so the node's channel number was not reused on the second
    // card.
    EXPECT_EQ(sim->peek("c1", "chanspi", 0x206, 1), (Words{0}));
    std::uint16_t in[16] = {};
    // Channel 15 of the node is channel 7 of card 1, hence address 0x107 for register 1.
    sim->poke("c1", "chanspi", 0x107, {0x0707});
    ASSERT_EQ(klv3_read_chan_spi_reg(node, 15, 1, 1, in), 0) << err();
    EXPECT_EQ(in[0], 0x0707);
    ASSERT_EQ(klv3_read_chan_spi_reg(node, 7, 2, 2, in), 0) << err();
    EXPECT_EQ(in[0], 0x2222);
    EXPECT_EQ(in[1], 0x3333);
    // The start is valid but 14 + 3 = 17 passes the 16 channels, so the whole range is refused and
    // the message names its first channel.
    EXPECT_EQ(klv3_read_chan_spi_reg(node, 14, 0, 3, in), -3);
    EXPECT_EQ(err(), "klv3_read_chan_spi_reg: illegal chan specified (14)");
    EXPECT_EQ(klv3_write_chan_spi_reg(node, -1, 0, 1, out), -3);
    EXPECT_EQ(err(), "klv3_write_chan_spi_reg: illegal chan specified (-1)");
    // The fault hits the next transaction of card 1. Card 0's half goes through first, so the
    // reported address is 0x200, where card 1's part begins, and not 0x206.
    sim->fault("c1", 1, "nack");
    EXPECT_EQ(klv3_write_chan_spi_reg(node, 6, 2, 4, out), -5);
    EXPECT_EQ(err(), "klv3_write_chan_spi_reg: at address 0x200: kelvane3FemChanSPIWrite() "
                     "returned -5");

    // Every card in turn, the last result returned.
    const Words two{0xA, 0xB};
    const klv3::card::Word two_words[2] = {test_word(two[0]), test_word(two[1])};
    // Card 0's failure doesn't stop the loop over the cards and is hidden by card 1's success: the
    // call returns 0 although card 0 still holds zeros.
    sim->fault("c0", 1, "nack");
    EXPECT_EQ(klv3_write_rdma_reg(node, -1, 0x30, 2, two_words), 0);
    EXPECT_EQ(sim->peek("c0", "rdma", 0x30, 2), (Words{0, 0}));
    EXPECT_EQ(sim->peek("c1", "rdma", 0x30, 2), two);
    EXPECT_EQ(klv3_write_rdma_reg(node, 2, 0x30, 2, two_words), -3);
    EXPECT_EQ(err(), "klv3_write_rdma_reg: illegal card specified (2)");
    // A card whose node entry is missing.
    const int saved = Klv3Sys[node].sub_path[1];
    Klv3Sys[node].sub_path[1] = -1;
    std::uint32_t word = 0;
    EXPECT_EQ(klv3_read_dma_or_clk_reg(node, 1, 0, 1, &word), -4);
    EXPECT_EQ(err(), "klv3_read_dma_or_clk_reg: resolved illegal sub path (path=-1)");
    KLV3_DMA_StatusBlock b;
    EXPECT_EQ(klv3_get_dma_status_block(node, 1, &b), -4);
    EXPECT_EQ(err(), "klv3_get_dma_status_block: resolved illegal sub path (path=-1)");
    EXPECT_EQ(klv3_read_xadc(node, 1, 0, 1, &word), -4);
    EXPECT_EQ(err(), "klv3_read_xadc: resolved illegal sub path (path=-1)");
    // The later calls for all cards need card 1's entry again.
    Klv3Sys[node].sub_path[1] = saved;

    // The mid-plane expander: in mid-plane synchronisation card 0 alone,
    // otherwise every card up to the first failure.
    ASSERT_EQ(klv3_set_sync_mode(node, KLV3_SYNC_MIDPLANE, 0, 0), 0) << err();
    // Register 0x20 of chip 1 shows up at bus address 0x2001, the register in the upper byte and
    // the chip in the lower.
    ASSERT_EQ(klv4_write_spi_par_exp(node, -1, 1, 0x20, 0x55), 0) << err();
    EXPECT_EQ(sim->peek("c0", "spi", 0x2001)[0], 0x55u);
    EXPECT_EQ(sim->peek("c1", "spi", 0x2001)[0], 0u);
    ASSERT_EQ(klv3_set_sync_mode(node, KLV3_SYNC_NONE, 0, 0), 0) << err();
    ASSERT_EQ(klv4_write_spi_par_exp(node, -1, 1, 0x20, 0x66), 0) << err();
    EXPECT_EQ(sim->peek("c1", "spi", 0x2001)[0], 0x66u);
    sim->fault("c0", 1, "nack");
    // An unchanged transaction count proves that card 1 wasn't addressed at all after card 0
    // failed; its register value alone would not.
    const auto before = sim->transactions("c1");
    EXPECT_EQ(klv4_write_spi_par_exp(node, -1, 1, 0x20, 0x77), -5);
    EXPECT_EQ(err(), "klv4_write_spi_par_exp: at chip=1, reg=0x20: kelvane3FemMPSPIWrite() "
                     "returned -5");
    EXPECT_EQ(sim->transactions("c1"), before);
}

TEST_F(Cards, FemTemperaturesOfEveryCard) {
    int node = open(3, "gen1", 0x00001003, 4);
    ASSERT_GE(node, 0);
    sim->ok("fem-temp c0 30 31.5");
    sim->ok("fem-temp c1 40 -0.5");
    sim->ok("fem-temp c2 50 51");
    sim->fault("c1", 2, "count 0"); // card 1's first sensor
    float t[6] = {};
    EXPECT_EQ(klv3_i2c_read_fem_temp(node, -1, t), 0); // the last card's result
    // One failed sensor costs card 1 both of its readings: each becomes -100, and the good -0.5 is
    // not delivered. The cards before and after it keep their values.
    const float want[6] = {30, 31.5, -100, -100, 50, 51};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(t[i], want[i]) << i;
    std::uint32_t words[2];
    ASSERT_EQ(klv3_read_xadc(node, 2, 0, 2, words), 0) << err();
    // The same temperatures in thousandths of a degree: 50 becomes 50000.
    EXPECT_EQ(words[0], 50000u);
    EXPECT_EQ(words[1], 51000u);
    EXPECT_EQ(klv3_i2c_read_fem_temp(node, 3, t), -3);
    EXPECT_EQ(err(), "klv3_i2c_read_fem_temp: illegal card specified (3)");
}

TEST_F(Cards, TimingOfEveryCard) {
    int node = open(3, "gen1", 0x00001003, 4, 2 << 16); // global reset generator present
    ASSERT_GE(node, 0);
    Klv3Timing t{};
    t.t_src = 2;
    t.inv_veto = 1;
    t.debounce = 5;
    t.fixed = 0x77;
    t.card0_a_extra = 0x100;
    t.cardn_a_extra = 0x200;
    ASSERT_EQ(klv3_set_timing(node, &t), 0) << err();
    // Register A is built as debounce << 16, plus the extra bits, plus inv_veto << 4, plus the
    // source: 0x50000 + 0x100 + 0x10 + 2 = 0x50112. Without synchronisation the other cards differ
    // just in their extra bits, 0x200.
    EXPECT_EQ(timing(3), (std::vector<Words>{{0x50112, 0x77}, {0x50212, 0x77}, {0x50212, 0x77}}));

    // IDC: the following cards take the mode's defaults (or the override);
    // card 1 drives the global reset.
    ASSERT_EQ(klv3_set_sync_mode(node, KLV3_SYNC_IDC, 1, 1), 0) << err();
    // Set beforehand so that the clearing by klv3_set_timing can be seen.
    Klv3Sys[node].sf_warnings_sent = 1;
    ASSERT_EQ(klv3_set_timing(node, &t), 0) << err();
    // The mode byte reads 3 | 1 << 6 = 67: an unknown mode's defaults.
    EXPECT_EQ(timing(3),
              (std::vector<Words>{{0x50112, 0x77}, {0x4000000 | 0xA0200, 0x77}, {0xA0200, 0x77}}));
    EXPECT_EQ(Klv3Sys[node].sf_warnings_sent, 0);
    ASSERT_EQ(klv3_set_sync_mode(node, KLV3_SYNC_IDC, 0, 0), 0) << err();
    ASSERT_EQ(klv3_set_timing(node, &t), 0) << err();
    // Plain IDC gives the following cards source 3 and debounce 0x28 = 40, while cardn_a_extra is
    // still merged in.
    EXPECT_EQ(timing(3)[1], (Words{0x280203, 0x77}));
    // The override replaces the debounce of 40 by 7; source 3 and the extra bits remain.
    t.override_debounce_other = 7;
    ASSERT_EQ(klv3_set_timing(node, &t), 0) << err();
    EXPECT_EQ(timing(3)[2], (Words{0x70203, 0x77}));

    // Refused before any write.
    t.debounce = 256;
    // 256 is the first value that doesn't fit the 8 debounce bits; shifted by 16 it would land in
    // bit 24.
    const Words before = sim->regpeek("c0", 15, 15, 2);
    EXPECT_EQ(klv3_set_timing(node, &t), -1);
    EXPECT_EQ(err(), "klv3_set_timing: Error in debounce value 256, should be 0..255");
    EXPECT_EQ(sim->regpeek("c0", 15, 15, 2), before);
    t.debounce = 5;
    sim->fault("c2", 1, "nack");
    EXPECT_EQ(klv3_set_timing(node, &t), -5);
    EXPECT_EQ(err(), "klv3_set_timing : error setting global time register: klv3_write_glob_reg: "
                     "at offset 0x2 array of values: returns -5");

    // The global reset generator of every card: only disabling.
    for (const char *c : kNames) sim->regpoke(c, 15, 15, 13, {0xFFFF, 0xFFFF});
    const auto txn = sim->transactions("c0");
    EXPECT_EQ(klv3_set_global_reset_gen(node, -1, 1, 0, 1, 1, 1, 1, 1), -1);
    EXPECT_EQ(
        err(),
        "klv3_set_global_reset_gen: Cannot enable gloabl reset generator in more than 1 card");
    EXPECT_EQ(sim->transactions("c0"), txn);
    ASSERT_EQ(klv3_set_global_reset_gen(node, -1, 0, 2, 3, 0, 0, 0, 0), 0) << err();
    for (const char *c : kNames)
        EXPECT_EQ(sim->regpeek(c, 15, 15, 13, 2), (Words{2 << 1 | 3 << 4, 0})) << c;
    ASSERT_EQ(klv3_set_global_reset_gen(node, 2, 1, 0, 3, 0, 0, 0, 0), 0) << err();
    EXPECT_EQ(sim->regpeek("c2", 15, 15, 13)[0], 1u | 3 << 4);
    // Enabling the generator on card 2 also records it in the node's mode: 0x8000 as the flag and
    // the card number from bit 6 up, next to the IDC mode set earlier.
    EXPECT_EQ(Klv3Sys[node].sync_mode, KLV3_SYNC_IDC | 0x8000 | 2 << 6);
}

TEST_F(Cards, AlternativeTtlOutputsChangeOnlyTheirBits) {
    int node = open(2, "gen1", 0x00001003, 4);
    ASSERT_GE(node, 0);
    ASSERT_EQ(klv3_set_sync_mode(node, KLV3_SYNC_VETO_DAISY_CHAIN, 0, 0), 0) << err();
    // Bits 24..27 are clear and nearly all others set, so a write outside that field would show.
    // Mode 3 turns 0xF0FFFFF1 into 0xF3FFFFF1.
    for (const char *c : {"c0", "c1"}) sim->regpoke(c, 15, 15, 2, {0xF0FFFFF1});
    // Card 0 feeds the daisy chain: mode 3 refused, nothing written.
    EXPECT_EQ(klv3_set_alt_ttl_out(node, -1, 3, 0), -1);
    EXPECT_EQ(err(), "klv3_set_alt_ttl_out: Card 0 with veto daisychain, must output veto on at "
                     "least TTL_OUT(1) not alt_ttl=3");
    EXPECT_EQ(sim->regpeek("c0", 15, 15, 2)[0], 0xF0FFFFF1u);
    // The same mode is accepted for card 1, since the veto condition concerns card 0.
    ASSERT_EQ(klv3_set_alt_ttl_out(node, 1, 3, 0), 0) << err();
    EXPECT_EQ(sim->regpeek("c1", 15, 15, 2)[0], 0xF3FFFFF1u);
    ASSERT_EQ(klv3_set_alt_ttl_out(node, -1, 0xA, 1), 0) << err(); // forced
    EXPECT_EQ(sim->regpeek("c0", 15, 15, 2)[0], 0xFAFFFFF1u);
    EXPECT_EQ(sim->regpeek("c1", 15, 15, 2)[0], 0xFAFFFFF1u);
    EXPECT_EQ(Klv3Sys[node].timing_src, 1);
}

TEST_F(Cards, KelvaneMiniTerminatesTheTriggerLines) {
    // Cards of the newer register family: timing in global 2 of channel 31,
    // ADC control in the second block (channel 30, word 3).
    const struct {
        int ncards, sync_mode;
        // Decoded as debounce << 16 plus source, 0xA0004 is debounce 10 with source 4, and
        // 0x460004 is debounce 70 with source 4.
        Words timing_a;    // per card
        // In the radial case bits 12 and 13 are set on every card but the last. In the chained
        // case card 0 loses bits 12 and 13, card 1 also 28 and 29, and the last card just bit 28.
        Words adc_control; // per card, all bits set at start for mode 5, clear otherwise
    } cases[] = {
        {2, KLV3_SYNC_NONE, {0x50012, 0x50012}, {0, 0}},
        {3, KLV3_SYNC_RADIAL_VETO, {0x50012, 0xA0004, 0xA0004}, {0x3000, 0x3000, 0}},
        // Card 0 drives the global reset: only bit 13 on it.
        {3,
         KLV3_SYNC_VETO_DAISY_CHAIN | 0x8000,
         {0x4050012, 0xA0004, 0xA0004},
         {0x2000, 0x3000, 0}},
        {3, KLV3_SYNC_CHAINED, {0x50012, 0x460004, 0x460004}, {0xFFFFCFFF, 0xCFFFCFFF, 0xEFFFFFFF}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.ncards << " cards, sync 0x" << std::hex << c.sync_mode);
        int node = open(c.ncards, "gen2", 0x00021001, 2);
        ASSERT_GE(node, 0);
        // Starting from ones makes cleared bits visible, starting from zeros makes set bits
        // visible. The mask drops the 0x8000 flag before the mode is compared.
        const std::uint32_t start = (c.sync_mode & 0xff) == KLV3_SYNC_CHAINED ? 0xFFFFFFFF : 0;
        for (int i = 0; i < c.ncards; ++i) sim->regpoke(kNames[i], 30, 15, 3, {start});
        // The mode goes straight into the node, so 0x8000 with zeros from bit 6 up names card 0 as
        // the driver of the global reset.
        Klv3Sys[node].sync_mode = c.sync_mode;
        Klv3Timing t{};
        t.t_src = 2;
        t.inv_veto = 1;
        t.debounce = 5;
        ASSERT_EQ(klv3_set_timing(node, &t), 0) << err();
        for (int i = 0; i < c.ncards; ++i) {
            EXPECT_EQ(sim->regpeek(kNames[i], 31, 15, 2)[0],
                      c.timing_a[static_cast<std::size_t>(i)])
                << i;
            EXPECT_EQ(sim->regpeek(kNames[i], 30, 15, 3)[0],
                      c.adc_control[static_cast<std::size_t>(i)])
                << i;
        }
        if ((c.sync_mode & 0xff) == KLV3_SYNC_RADIAL_VETO) {
            sim->fault("c1", 3, "nack"); // card 1's termination, after its two timing writes
            EXPECT_EQ(klv3_set_timing(node, &t), -5);
            EXPECT_EQ(err(), "klv3_set_timing : error setting Kelvane3Mini ADC Control register "
                             "for termiantion: klv4_rmw_glob_reg: at offset 0x3 array of values: "
                             "returns -5");
        }
        // The next case opens another node on the same addresses and ports, so the paths are
        // closed here and not left to TearDown, which runs once after all cases.
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
    }
}

} // namespace
