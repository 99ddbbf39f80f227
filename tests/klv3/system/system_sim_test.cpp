// Systems of one card against the board simulator (ephemeral ports on
// 127.0.0.1): creation probes the channel slots the revision names, the
// features come from the card's feature words, and register access reaches
// the resolved channel, the unused slots and both global blocks.

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/card/kelvane3_raw_regs.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::Klv3Sim;

// Returning std::string copies the message, so EXPECT_EQ compares text rather than pointers, and a
// value already taken stays the same when a later call sets a new message.
std::string err() {
    return klv3_get_error_message();
}

// Compares the raw bytes of the whole system table, so a change to any path's entry counts, not
// just to the one under test. The argument has to come from table_copy(), which gives it the full
// size that memcmp reads.
bool table_same(const std::vector<char> &before) {
    return std::memcmp(before.data(), Klv3Sys, sizeof Klv3Sys) == 0;
}

std::vector<char> table_copy() {
    std::vector<char> b(sizeof Klv3Sys);
    std::memcpy(b.data(), Klv3Sys, sizeof Klv3Sys);
    return b;
}

// Kept at namespace scope because the tests pass its data() pointer to klv3_config_tcp; the
// storage has to outlive each of those calls.
const auto kHost = ko_test::fem_host_names({"127.0.0.1"});

// Each test gets its own simulator, while Klv3Sys is shared by the whole process, so a path left
// open would leak into the next test. One test may call open() several times under the same card
// name "c", closing the earlier path first.
class OneCard : public ::testing::Test {
  protected:
    // A card "c" of the persona on two consecutive ports.
    int open(const std::string &persona, std::uint32_t rev, int slots, int num_chan = -1,
             std::uint32_t w0 = 0, std::uint32_t w1 = 0, std::uint32_t w2 = 0) {
        // The card and its board must be set up before klv3_config_tcp, which reads the revision
        // and probes the slots while it creates the system. A num_chan of -1 takes every channel
        // found; a smaller number leaves the remaining slots unused.
        auto c = sim.card("c", persona, "port2=+1");
        // Remembered so that a test can connect again to the same card without calling open(),
        // which would set up the board anew.
        port = c.port1;
        sim.board("c", rev, slots, w0, w1, w2);
        return klv3_config_tcp(kHost.data(), port, 1, num_chan, 0, KelvaneReal);
    }
    void TearDown() override {
        // Covers every path because a failed ASSERT leaves a test before its own close. The
        // results are ignored, since many of these paths are not open. This runs before sim is
        // destroyed, so the connections end while the card still exists.
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
    }
    Klv3Sim sim;
    int port = 0;
};

TEST_F(OneCard, CreationProbesTheSlotsTheRevisionNamesAndDecodesTheFeatures) {
    const struct {
        const char *persona;
        std::uint32_t rev;
        // The channel count is limited both by the revision and by what is present: the first row
        // has 16 slots but gets 9 channels, the second has only 4 present and gets 4. The major
        // number is the revision shifted right by 12 bits, so 0x0000F005 gives 15 and 0x00010005
        // gives 16.
        int slots_present, chans;
        KelvaneGeneration gen;
    } cases[] = {
        {"gen1", 0x00001005, 16, 9, KelvaneGen3},    // major 1: nine slots
        {"gen1", 0x0000F005, 4, 4, KelvaneGen3},     // major 15, four present
        {"gen2", 0x00010005, 16, 16, KelvaneGen3V7}, // major 16: sixteen slots
        {"gen2", 0x00021001, 2, 2, KelvaneGen3Mini}, {"gen2", 0x00031000, 12, 12, KelvaneGen4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.persona << " " << std::hex << c.rev);
        // The three feature words are chosen so that the fields checked below decode to non-zero
        // values; a features structure left zeroed would fail.
        int path = open(c.persona, c.rev, c.slots_present, -1, 0x00001000, 0x0000080C, 0x00004030);
        ASSERT_GE(path, 0) << err();
        EXPECT_EQ(klv3_get_revision(path), static_cast<int>(c.rev));
        EXPECT_EQ(klv3_get_num_chan(path), c.chans);
        EXPECT_EQ(klv3_get_max_num_chan(path), c.chans);
        // The card offers two consecutive ports, but an open system holds a single connection.
        EXPECT_EQ(sim.connections("c"), 1);
        ASSERT_EQ(klv3_features_unpack(path, -1), 0) << err();
        const Kelvane3_features &f = Klv3Sys[path].features;
        EXPECT_EQ(f.generation, c.gen);
        EXPECT_EQ(f.trigger_b, 0xC);
        EXPECT_EQ(f.output_format, 3);
        EXPECT_EQ(f.ack_eof, 1);
        EXPECT_EQ(klv3_get_generation(path, 0), c.gen);
        EXPECT_EQ(klv3_close(path, Klv3UnlinkCreated), 0);
        // The simulator may notice the closed connection a little later than klv3_close returns,
        // hence a wait instead of a direct count.
        EXPECT_TRUE(sim.wait_connections("c", 0));
        // A closed path is reported as -2, which cannot be mistaken for a channel count.
        EXPECT_EQ(klv3_get_num_chan(path), -2);
    }
    // Six slots are present and four are requested, so the other two are counted as unused.
    int path = open("gen1", 0x1000, 6, 4);
    ASSERT_GE(path, 0) << err();
    EXPECT_EQ(klv3_get_num_chan(path), 4);
    EXPECT_EQ(klv3_get_num_chan_special(path, Klv3ChanTypeUnused), 2);
}

TEST_F(OneCard, RefusedCardsCloseTheirConnectionAndChangeNothing) {
    auto c = sim.card("c", "gen2", "port2=+1");
    sim.board("c", 0x1000, 4);
    // One snapshot serves all three refusals below, so each of them must leave the table exactly
    // as it was before the first.
    const auto before = table_copy();
    sim.ok("refuse c on");
    EXPECT_EQ(klv3_config_tcp(kHost.data(), c.port1, 1, -1, 0, KelvaneReal), -1);
    const std::string port = std::to_string(c.port1);
    EXPECT_EQ(err(), "klv3_config: Cannot initialise Fem 127.0.0.1 on port " + port +
                         ": the card at 127.0.0.1:" + port +
                         " does not answer (no connection on its ports): check that the card, or "
                         "the simulator standing for it, runs");
    EXPECT_TRUE(table_same(before));
    sim.ok("refuse c off");

    // The number says which coming request fails, counted from here: 1 is the next one. Creation
    // gets a connection this time, so the failure also has to close it again.
    sim.fault("c", 1, "nack"); // the revision read
    EXPECT_EQ(klv3_config_tcp(kHost.data(), c.port1, 1, -1, 0, KelvaneReal), -5);
    EXPECT_EQ(err(), "klv3_config: Cannot read revision register -5");
    EXPECT_TRUE(sim.wait_connections("c", 0));
    EXPECT_TRUE(table_same(before));

    // Major 1 would allow nine channels, but the board has four slots, so the limit in the message
    // is 4. This refusal comes after probing, later than the two above, and still has to undo
    // everything.
    EXPECT_EQ(klv3_config_tcp(kHost.data(), c.port1, 1, 5, 0, KelvaneReal), -6);
    EXPECT_EQ(err(), "klv3_set_num_chan: number requested (5) exceeds maximum possible (4)");
    EXPECT_TRUE(sim.wait_connections("c", 0));
    EXPECT_TRUE(table_same(before));
}

TEST_F(OneCard, ChannelRegistersAndUnusedSlots) {
    const std::uint32_t rev = 0x00001002;
    int path = open("gen1", rev, 6, 4);
    ASSERT_GE(path, 0) << err();

    // Every channel in order; a failure on channel 1 shows only in the text.
    const std::uint32_t two[2] = {0x11, 0x22};
    // Channel -1 sends one request per channel in ascending order, so the second request is
    // channel 1's. The loop carries on after the failure and the call returns 0, which means
    // callers cannot rely on the result alone.
    sim.fault("c", 2, "nack");
    EXPECT_EQ(klv3_write_reg(path, -1, 0, 5, 2, two), 0);
    EXPECT_EQ(err(), "klv3_write_reg: at offset 0x5 array of values: returns -5");
    for (int chan = 0; chan < 6; ++chan) {
        std::vector<std::uint32_t> expect{0x11, 0x22};
        // Channel 1 lost its write, and slots 4 and 5 are not channels of this system, so -1 does
        // not reach them; all three still hold zeros.
        if (chan == 1 || chan >= 4) expect = {0, 0};
        EXPECT_EQ(sim.regpeek("c", chan, 0, 5, 2), expect) << chan;
    }
    std::uint32_t got[2] = {};
    EXPECT_EQ(klv3_read_reg(path, 2, 0, 5, 2, got), 0) << err();
    EXPECT_EQ(got[1], 0x22u);
    // The value is placed straight into the simulated board, so this read is checked independently
    // of the library's write path.
    sim.regpoke("c", 3, 7, 100, {0xABCD});
    EXPECT_EQ(klv3_read_reg(path, 3, 7, 100, 1, got), 0) << err();
    EXPECT_EQ(got[0], 0xABCDu);
    // Slot 4 exists on the board but lies outside the four configured channels, so the channel
    // functions refuse it.
    EXPECT_EQ(klv3_read_reg(path, 4, 0, 0, 1, got), -1);
    EXPECT_EQ(err(), "klv3_read_reg: illegal channel specified (4)");

    std::uint32_t now = 0;
    // The new word is (old AND mask) OR bits. Channel 1 still holds 0 after the refused write, so
    // the result is 0x7.
    EXPECT_EQ(klv3_rmw_chan_reg(path, 1, 5, 0xFFFFFF00, 0x7, &now), 0) << err();
    EXPECT_EQ(now, 0x7u);
    // With a full mask the old bits stay: 0x11 becomes 0x111 on channels 0, 2 and 3, and channel 1
    // goes from 0x7 to 0x107.
    EXPECT_EQ(klv3_rmw_chan_reg(path, -1, 5, 0xFFFFFFFF, 0x100, &now), 0) << err();
    EXPECT_EQ(now, 0x111u); // channel 3's word, the last one
    EXPECT_EQ(sim.regpeek("c", 0, 0, 5)[0], 0x111u);
    EXPECT_EQ(sim.regpeek("c", 1, 0, 5)[0], 0x107u);
    sim.fault("c", 1, "count 0"); // the read half of a first-generation read-modify-write
    // With a single channel named, the failure is returned, unlike the write to all channels
    // above. An answer with a count of 0 gives -1, where a nack gives -5.
    EXPECT_EQ(klv3_rmw_chan_reg(path, 2, 9, 0, 1, nullptr), -1);
    EXPECT_EQ(err(), "klv3_rmw_chan_reg: at chan 2, offset 0x9 array of values: returns -1");

    // The spare slots are reached by card and slot; every slot's probe word
    // survives a write of the whole block.
    std::vector<std::uint32_t> block(64, 0x5A);
    EXPECT_EQ(klv3_write_unused_reg(path, 0, 5, 0, 0, 64, block.data()), 0) << err();
    EXPECT_EQ(sim.regpeek("c", 5, 0, 1)[0], 0x5Au);
    std::vector<std::uint32_t> zeros(64, 0);
    // With -1 for both card and slot the write covers all six slots, including the four in use as
    // channels, so the values written earlier are cleared too.
    EXPECT_EQ(klv3_write_unused_reg(path, -1, -1, 0, 0, 64, zeros.data()), 0) << err();
    for (int slot = 0; slot < 6; ++slot) {
        // Word 0 still holds the revision although both block writes started at offset 0. Creation
        // relies on that word to find a slot.
        EXPECT_EQ(sim.regpeek("c", slot, 0, 0)[0], rev) << slot;
        EXPECT_EQ(sim.regpeek("c", slot, 0, 1, 63), std::vector<std::uint32_t>(63, 0)) << slot;
    }
    EXPECT_EQ(klv3_write_unused_reg(path, 0, 6, 0, 0, 1, zeros.data()), -1);
    EXPECT_EQ(err(), "klv3_write_unused_reg: illegal channel 6 on card 0");
    sim.fault("c", 1, "nack");
    EXPECT_EQ(klv3_write_unused_reg(path, 0, 4, 2, 3, 1, zeros.data()), -5);
    // The spelling "cahn_of_card" is part of the library's message and must match it exactly.
    EXPECT_EQ(err(), "klv3_write_unused_reg: at card=0, cahn_of_card=4, offset 0x3 array of "
                     "values: returns -5");
    // A fresh open finds the same channels after that.
    ASSERT_EQ(klv3_close(path, Klv3UnlinkNone), 0);
    // Connects directly instead of through open(), which would set up the board again and hide any
    // damage done by the block writes. All six slots are now channels because no number is
    // requested.
    path = klv3_config_tcp(kHost.data(), port, 1, -1, 0, KelvaneReal);
    ASSERT_GE(path, 0) << err();
    EXPECT_EQ(klv3_get_num_chan(path), 6);
}

TEST_F(OneCard, GlobalRegistersOfBothFamilies) {
    // Kelvane3: pseudo-channel 15.
    int path = open("gen1", 0x00001002, 2);
    ASSERT_GE(path, 0) << err();
    ASSERT_EQ(klv3_features_unpack(path, -1), 0) << err();
    const std::uint32_t words[2] = {0xC0FFEE, 0xBEEF};
    EXPECT_EQ(klv3_write_glob_reg(path, -1, 2, 2, words), 0) << err();
    EXPECT_EQ(sim.regpeek("c", 15, 15, 2, 2), (std::vector<std::uint32_t>{0xC0FFEE, 0xBEEF}));
    std::uint32_t got[2] = {};
    // Reading names one card, while writing and read-modify-write also accept -1 for all cards.
    EXPECT_EQ(klv3_read_glob_reg(path, 0, 2, 2, got), 0) << err();
    EXPECT_EQ(got[1], 0xBEEFu);
    std::uint32_t now = 0;
    EXPECT_EQ(klv3_rmw_glob_reg(path, -1, 2, 0xFF, 0x1000, &now), 0) << err();
    // The first word was 0xC0FFEE; AND 0xFF leaves 0xEE, and OR 0x1000 gives 0x10EE.
    EXPECT_EQ(now, 0x10EEu);
    EXPECT_EQ(klv4_write_glob_reg(path, 0, 2, 1, words), -2);
    sim.fault("c", 1, "count 0");
    EXPECT_EQ(klv3_read_glob_reg(path, 0, 32, 1, got), -1);
    EXPECT_EQ(err(), "klv3_read_glob_reg: at offset 0x20: kelvane3FemGetIntArray() returns -1");
    ASSERT_EQ(klv3_close(path, Klv3UnlinkNone), 0);

    // Newer generations: channel 31, or 30 for the second block.
    path = open("gen2", 0x00031000, 2, -1, 0, 0, 0);
    ASSERT_GE(path, 0) << err();
    ASSERT_EQ(klv3_features_unpack(path, -1), 0) << err();
    // Bit 0x100000 selects the second block and is removed from the offset, so 0x100004 is word 4
    // of channel 30. The next write uses word 4 of channel 31 with another value, which shows that
    // the blocks stay apart.
    EXPECT_EQ(klv4_write_glob_reg(path, 0, 0x100004, 1, &words[0]), 0) << err();
    EXPECT_EQ(klv4_write_glob_reg(path, -1, 4, 1, &words[1]), 0) << err();
    EXPECT_EQ(sim.regpeek("c", 30, 15, 4)[0], 0xC0FFEEu);
    EXPECT_EQ(sim.regpeek("c", 31, 15, 4)[0], 0xBEEFu);
    EXPECT_EQ(klv4_read_glob_reg(path, 0, 0x100004, 1, got), 0) << err();
    EXPECT_EQ(got[0], 0xC0FFEEu);
    EXPECT_EQ(klv4_rmw_glob_reg(path, -1, 0x100004, 0, 5, &now), 0) << err();
    EXPECT_EQ(now, 5u);
    EXPECT_EQ(sim.regpeek("c", 30, 15, 4)[0], 5u);
    // Card 5 does not exist here either, but the generation check answers first, with -2.
    EXPECT_EQ(klv3_write_glob_reg(path, 5, 2, 1, words), -2);
    EXPECT_EQ(err(), "klv3_write_glob_reg: Called on None Kelvane3 generation system at offset 2");
    EXPECT_EQ(klv4_read_glob_reg(path, -1, 4, 1, got), -3);
    EXPECT_EQ(err(), "klv4_read_glob_reg: illegal card specified (-1)");
    sim.fault("c", 1, "nack");
    EXPECT_EQ(klv4_read_glob_reg(path, 0, 0x100004, 1, got), -5);
    // The start and the end of the message are checked separately, so whatever stands between them
    // is left open. The offset appears as 0x4, without the block flag.
    const std::string prefix = "klv4_read_glob_reg: path=";
    const std::string tail = "path=" + std::to_string(path) +
                             ", card=0, thisPath=" + std::to_string(path) +
                             ", at offset 0x4: kelvane3FemGetIntArray() returns -5, "
                             "fem2AccessRead: FEM response contained error code=1";
    EXPECT_EQ(err().rfind(prefix, 0), 0u) << err();
    EXPECT_NE(err().find(tail), std::string::npos) << err();
    sim.fault("c", 1, "nack");
    EXPECT_EQ(klv4_rmw_glob_reg(path, 0, 0x100007, 0, 1, nullptr), -5);
    EXPECT_EQ(err(), "klv4_rmw_glob_reg: at offset 0x7 array of values: returns -5");
}

// A register offset outside its block of 16384 words, or a transfer that
// runs past its end, is refused with the offset and the block, and nothing
// is sent: neither cut to another register (generation 1's 4 x offset
// wraps, generation 2 ors it into the slot bits) nor written elsewhere.
TEST_F(OneCard, RegisterOffsetsOutsideTheirBlockAreRefusedAndNothingIsSent) {
    const std::uint32_t word = 5;
    std::uint32_t got[2] = {};
    for (const bool newer : {false, true}) {
        SCOPED_TRACE(newer ? "gen2" : "gen1");
        const int path = newer ? open("gen2", 0x00021001, 2) : open("gen1", 0x00001002, 2);
        ASSERT_GE(path, 0) << err();
        ASSERT_EQ(klv3_features_unpack(path, -1), 0) << err();
        auto write_glob = [&](int offset, int size) {
            return newer ? klv4_write_glob_reg(path, 0, offset, size, &word)
                         : klv3_write_glob_reg(path, 0, offset, size, &word);
        };
        auto read_glob = [&](int offset) {
            return newer ? klv4_read_glob_reg(path, 0, offset, 1, got)
                         : klv3_read_glob_reg(path, 0, offset, 1, got);
        };
        const std::string w = newer ? "klv4_write_glob_reg" : "klv3_write_glob_reg";
        const std::string r = newer ? "klv4_read_glob_reg" : "klv3_read_glob_reg";
        // Counted after opening and unpacking, so the traffic of those steps is not included.
        const auto before = sim.transactions("c");
        // 16384 is the first offset past the block. 1073741824 is 2 to the power 30, so four times
        // it is 2 to the power 32, which wraps to 0 in 32 bits and would address register 0.
        for (const int offset : {16384, -1, 1073741824, INT_MIN, INT_MAX}) {
            SCOPED_TRACE(offset);
            // The newer family names the offset without the second block's flag.
            const int named = newer && offset >= 0 ? offset & ~0x100000 : offset;
            const std::string range = " " + std::to_string(named) + " is outside 0..16383";
            const std::string chan_range = " " + std::to_string(offset) + " is outside 0..16383";
            EXPECT_EQ(write_glob(offset, 1), -1);
            EXPECT_EQ(err(), w + ": offset" + range);
            EXPECT_EQ(read_glob(offset), -1);
            EXPECT_EQ(err(), r + ": offset" + range);
            EXPECT_EQ(klv3_write_reg(path, 0, 0, offset, 1, &word), -1);
            EXPECT_EQ(err(), "klv3_write_reg: offset" + chan_range);
            EXPECT_EQ(klv3_read_reg(path, 0, 0, offset, 1, got), -1);
            EXPECT_EQ(err(), "klv3_read_reg: offset" + chan_range);
            EXPECT_EQ(klv3_rmw_chan_reg(path, 0, offset, 0, 1, nullptr), -1);
            EXPECT_EQ(klv3_write_unused_reg(path, 0, 0, 0, offset, 1, &word), -1);
        }
        if (newer) {
            // The flag of the second block is no part of the offset.
            EXPECT_EQ(klv4_write_glob_reg(path, 0, 0x100000 | 16384, 1, &word), -1);
            EXPECT_EQ(err(), "klv4_write_glob_reg: offset 16384 is outside 0..16383");
        }
        // The start is legal, but the second word would fall on 16384, so the length has to be
        // checked together with the offset.
        EXPECT_EQ(write_glob(16383, 2), -1);
        EXPECT_EQ(err(), w + ": 2 words from offset 16383 pass the end of the block (16384 words)");
        EXPECT_EQ(sim.transactions("c"), before);
        // The last word of the block is reached.
        EXPECT_EQ(write_glob(16383, 1), 0) << err();
        EXPECT_EQ(read_glob(16383), 0) << err();
        EXPECT_EQ(got[0], word);
        EXPECT_EQ(sim.regpeek("c", newer ? 31 : 15, 15, 16383)[0], word);
        // Word 0 is still zero, so neither the refused offsets nor the write to the last word
        // wrapped round to the start of the block.
        EXPECT_EQ(sim.regpeek("c", newer ? 31 : 15, 15, 0)[0], 0u);
        ASSERT_EQ(klv3_close(path, Klv3UnlinkNone), 0);
    }
}

// A region outside the 16 of a channel slot is refused with the region and
// its range, and nothing is sent: the address holds 4 bits of region, so
// 16 would reach region 0 and -1 or 31 region 15.
TEST_F(OneCard, RegionsOutsideTheSlotAreRefusedAndNothingIsSent) {
    const std::uint32_t word = 9;
    std::uint32_t got = 0;
    for (const bool newer : {false, true}) {
        SCOPED_TRACE(newer ? "gen2" : "gen1");
        const int path = newer ? open("gen2", 0x00021001, 2) : open("gen1", 0x00001002, 2);
        ASSERT_GE(path, 0) << err();
        ASSERT_EQ(klv3_features_unpack(path, -1), 0) << err();
        const auto before = sim.transactions("c");
        // Cut to 4 bits, 16, 32 and INT_MIN would become region 0, and -1, 31 and INT_MAX region
        // 15, all of which exist, so a missing check would go unnoticed.
        for (const int region : {16, -1, 31, 32, INT_MIN, INT_MAX}) {
            SCOPED_TRACE(region);
            const std::string range = ": region " + std::to_string(region) + " is outside 0..15";
            EXPECT_EQ(klv3_write_reg(path, 0, region, 3, 1, &word), -1);
            EXPECT_EQ(err(), "klv3_write_reg" + range);
            // For all channels a bad region is returned as -1, whereas a transfer that fails on
            // one channel can still end in 0.
            EXPECT_EQ(klv3_write_reg(path, -1, region, 3, 1, &word), -1);
            EXPECT_EQ(err(), "klv3_write_reg" + range);
            EXPECT_EQ(klv3_read_reg(path, 0, region, 3, 1, &got), -1);
            EXPECT_EQ(err(), "klv3_read_reg" + range);
            EXPECT_EQ(klv3_write_unused_reg(path, 0, 1, region, 3, 1, &word), -1);
            EXPECT_EQ(err(), "klv3_write_unused_reg" + range);
            EXPECT_EQ(klv3_write_unused_reg(path, -1, -1, region, 3, 1, &word), -1);
            EXPECT_EQ(err(), "klv3_write_unused_reg" + range);
        }
        EXPECT_EQ(sim.transactions("c"), before);
        // Both ends of the range are reached, each in its own region.
        for (const int region : {0, 15}) {
            SCOPED_TRACE(region);
            // The value depends on the region, 9 for region 0 and 24 for region 15, so an access
            // that landed in the wrong one would show.
            const std::uint32_t w = word + static_cast<std::uint32_t>(region);
            EXPECT_EQ(klv3_write_reg(path, 0, region, 3, 1, &w), 0) << err();
            EXPECT_EQ(klv3_read_reg(path, 0, region, 3, 1, &got), 0) << err();
            EXPECT_EQ(got, w);
            EXPECT_EQ(sim.regpeek("c", 0, region, 3)[0], w);
        }
        ASSERT_EQ(klv3_close(path, Klv3UnlinkNone), 0);
    }
}

} // namespace
