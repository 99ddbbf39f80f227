// ADC board control against one simulated card of each generation: the
// gain switch words and offsets in the channel SPI registers, the Kelvane3
// Mini's ADC control word (terminations, over-temperature override), the
// Kelvane4 mid-plane parallel expander (terminations), the board words,
// and the generations that refuse each call.

#include "klv3/card/kelvane3_adc_board.h"
#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3sim_harness.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;

// Returned as a std::string, so EXPECT_EQ against a literal compares characters and not addresses.
// The tests read it straight after the call under test, before another library call can replace
// the message.
std::string err() {
    return klv3_get_error_message();
}

const auto kHost = ko_test::fem_host_names({"127.0.0.1"});

// The four revisions share the low half 0x1003 and differ from bit 16 up, where they hold 0, 1, 2
// and 3. The "generation code=1" that kV7 draws in the last test is that number.
constexpr std::uint32_t kKelvane3 = 0x00001003;
constexpr std::uint32_t kV7 = 0x00011003;
constexpr std::uint32_t kMini = 0x00021003;
constexpr std::uint32_t kKelvane4 = 0x00031003;
// Mid-plane SPI: register 11 of parallel expander chip 2.
constexpr std::uint32_t kTermAddress = 11 << 8 | 2;

// Holds one simulated card and the one path opened on it. TearDown runs before the members are
// destroyed, so the path is closed while the simulator still exists.
class AdcBoard : public ::testing::Test {
  protected:
    // A test may call this several times to change generation. The old path is closed first,
    // because `path` is overwritten below and TearDown closes just the last one. A failed feature
    // decode is reported but the path is still returned, so a caller's ASSERT_GE stops the test on
    // a failed configuration alone.
    int open(const char *persona, std::uint32_t revision) {
        if (path >= 0) klv3_close(path, Klv3UnlinkNone);
        auto c = sim.card("c", persona, "port2=+1");
        sim.board("c", revision, 8);
        path = klv3_config_tcp(kHost.data(), c.port1, 1, -1, 0, KelvaneReal);
        EXPECT_GE(path, 0) << err();
        if (path >= 0) {
            EXPECT_EQ(klv3_features_unpack(path, -1), 0) << err();
        }
        return path;
    }
    void TearDown() override {
        if (path >= 0) klv3_close(path, Klv3UnlinkNone);
    }
    // A channel register's address is the register number above bit 8 and the channel in the low
    // bits: register 1 from channel 4 is 0x104. Consecutive addresses are consecutive channels, so
    // n words are one register across n channels.
    Words chanspi(int reg, int first, int n) {
        return sim.peek("c", "chanspi", static_cast<std::uint32_t>(reg << 8 | first), n);
    }
    ko_test::Klv3Sim sim;
    int path = -1;
};

// The switch bits are inverted. Gains 0 and 0 set twelve bits (0xfcfc) and gains 7 and 7 clear
// them all. For 2 (010) and 5 (101) the word 0xb490 has six bits set, two for each of the three
// zero bits in the gains.
TEST(GainSwitches, WordsAndBack) {
    EXPECT_EQ(klv3_calc_gain_switches(0, 0), 0xfcfc);
    EXPECT_EQ(klv3_calc_gain_switches(7, 7), 0x0000);
    EXPECT_EQ(klv3_calc_gain_switches(2, 5), 0xb490);
    for (int s1 = 0; s1 < 8; ++s1)
        for (int s2 = 0; s2 < 8; ++s2) {
            // Starting at -1, which is no gain, makes an unpack that leaves an output unwritten
            // fail for gain 0 too.
            int a = -1, b = -1;
            klv3_unpack_gain_switches(klv3_calc_gain_switches(s1, s2), &a, &b);
            EXPECT_EQ(a, s1);
            EXPECT_EQ(b, s2);
        }
    // A gain the word cannot hold gives no word: never another gain's.
    for (const auto &[s1, s2] : {std::pair{8, 0}, {-1, 0}, {0, 8}, {0, -1}, {INT_MIN, 0}}) {
        // One stage is wrong in each pair, so neither check can hide behind the other. -1 cannot
        // be mistaken for a word, since the words above are not negative.
        EXPECT_EQ(klv3_calc_gain_switches(s1, s2), -1) << s1 << " " << s2;
        EXPECT_NE(std::string(klv3_get_error_message()).find(" is outside 0..7"), std::string::npos)
            << klv3_get_error_message();
    }
}

TEST_F(AdcBoard, GainAndOffsetInTheChannelRegisters) {
    ASSERT_GE(open("gen2", kMini), 0);
    ASSERT_EQ(klv3_get_num_chan(path), 8);
    // A count of -1 means from the first channel to the last. The next call then overwrites
    // channels 4..7, which leaves a border between 3 and 4 for the reads below.
    ASSERT_EQ(klv3_set_gain(path, 0, -1, 0, 0), 0) << err();
    ASSERT_EQ(klv3_set_gain(path, 4, 4, 2, 5), 0) << err();
    EXPECT_EQ(chanspi(1, 0, 8),
              (Words{0xfcfc, 0xfcfc, 0xfcfc, 0xfcfc, 0xb490, 0xb490, 0xb490, 0xb490}));
    int s1[8] = {}, s2[8] = {};
    // Results are indexed from the first channel asked for, not by channel number: s1[0] is
    // channel 3, still at gain 0, and s1[1] is channel 4, at gain 2.
    ASSERT_EQ(klv3_get_gain(path, 3, 2, s1, s2), 0) << err();
    EXPECT_EQ(s1[0], 0);
    EXPECT_EQ(s2[0], 0);
    EXPECT_EQ(s1[1], 2);
    EXPECT_EQ(s2[1], 5);
    ASSERT_EQ(klv3_set_offset(path, 2, -1, 0x2345), 0) << err();
    EXPECT_EQ(chanspi(0, 0, 8), (Words{0, 0, 0x2345, 0x2345, 0x2345, 0x2345, 0x2345, 0x2345}));

    // The library refuses what its words cannot hold, whoever calls it: a
    // value is never cut to its bits, and nothing is sent.
    const auto before = sim.transactions("c");
    // The value refusals, each with its full text. 74565 is 0x12345, one bit too wide for the
    // 16-bit offset. The calls span all channels, so a value that slipped through would reach
    // channel 0.
    const struct {
        std::function<int()> call;
        const char *refusal;
    } cut[] = {
        {[&] { return klv3_set_offset(path, 0, -1, 0x12345); },
         "klv3_set_offset: Offset DAC value 74565 is outside 0..65535"},
        {[&] { return klv3_set_offset(path, 0, -1, -1); },
         "klv3_set_offset: Offset DAC value -1 is outside 0..65535"},
        {[&] { return klv3_set_gain(path, 0, -1, 8, 0); },
         "klv3_set_gain: Stage 1 gain 8 is outside 0..7"},
        {[&] { return klv3_set_gain(path, 0, -1, 0, -1); },
         "klv3_set_gain: Stage 2 gain -1 is outside 0..7"},
        {[&] { return klv3_set_gain(path, 0, -1, INT_MAX, 0); },
         "klv3_set_gain: Stage 1 gain 2147483647 is outside 0..7"},
    };
    for (const auto &c : cut) {
        EXPECT_EQ(c.call(), -1) << c.refusal;
        EXPECT_EQ(err(), c.refusal);
    }
    // 0x12345 cut to 16 bits would be 0x2345, which channels 2..7 already hold. Channels 0 and 1,
    // still 0, are the ones that would show such a write.
    EXPECT_EQ(chanspi(0, 0, 8), (Words{0, 0, 0x2345, 0x2345, 0x2345, 0x2345, 0x2345, 0x2345}));
    // A bad channel range gives -6, where a bad value gave -1. Here 6 + 3 = 9 passes the eight
    // channels; below, 8 is one past the last channel and -1 lies before the first.
    EXPECT_EQ(klv3_set_gain(path, 6, 3, 1, 1), -6);
    EXPECT_EQ(err(), "klv3_set_gain: illegal channel range 6 for 3, 0...7");
    EXPECT_EQ(klv3_set_offset(path, 8, -1, 1), -6);
    EXPECT_EQ(klv3_get_gain(path, -1, 1, s1, s2), -6);
    // A count past the end is refused before anything is sized from it:
    // first + count would wrap for the largest counts.
    const struct {
        // {INT_MIN, -1} shows that the count meaning "to the end" does not excuse a bad first
        // channel. {0, 9} is the smallest count that is too large from channel 0.
        int first, count;
    } ranges[] = {{1, INT_MAX}, {7, INT_MAX}, {0, 9}, {INT_MAX, 1}, {INT_MIN, -1}, {INT_MIN, 1}};
    for (const auto &r : ranges) {
        const std::string text = " illegal channel range " + std::to_string(r.first) + " for " +
                                 std::to_string(r.count) + ", 0...7";
        SCOPED_TRACE(text);
        EXPECT_EQ(klv3_set_gain(path, r.first, r.count, 1, 1), -6);
        EXPECT_EQ(err(), "klv3_set_gain:" + text);
        EXPECT_EQ(klv3_set_offset(path, r.first, r.count, 1), -6);
        EXPECT_EQ(err(), "klv3_set_offset:" + text);
        EXPECT_EQ(klv3_get_gain(path, r.first, r.count, s1, s2), -6);
    }
    // The count taken before the value refusals still holds, so neither they nor the range
    // refusals sent anything. The peeks in between do not count as transactions.
    EXPECT_EQ(sim.transactions("c"), before);
    EXPECT_EQ(klv3_set_gain(path + 1, 0, 1, 0, 0), -2);
    EXPECT_EQ(err(), "klv3_set_gain: invalid path " + std::to_string(path + 1));

    // Channel 0 and zero values are valid arguments, so the generation is the one thing left to
    // refuse.
    ASSERT_GE(open("gen1", kKelvane3), 0);
    EXPECT_EQ(klv3_set_gain(path, 0, 1, 0, 0), -1);
    EXPECT_EQ(err(), "klv3_set_gain: Not supported on KELVANE 3");
    EXPECT_EQ(klv3_set_offset(path, 0, 1, 0), -1);
    EXPECT_EQ(err(), "klv3_set_offset: Not supported on KELVANE 3");
}

TEST_F(AdcBoard, MiniAdcControlWord) {
    ASSERT_GE(open("gen2", kMini), 0);
    // The starting word has bits set outside the fields under test (31, 15 and 3..0), so a setter
    // that rebuilt the word instead of changing its own field would lose them.
    sim.regpoke("c", 30, 15, 3, {0x8000A00F});
    ASSERT_EQ(klv3_set_trig_in_term(path, -1, 2), 0) << err();
    // Two bits each: a wider mask is refused, nothing written.
    const auto before = sim.transactions("c");
    EXPECT_EQ(klv3_set_trig_out_term(path, 0, 7), -1);
    EXPECT_EQ(err(), "klv3_set_trig_out_term: bit mask 7 is outside 0..3");
    EXPECT_EQ(sim.transactions("c"), before);
    ASSERT_EQ(klv3_set_trig_out_term(path, 0, 3), 0) << err();
    ASSERT_EQ(klv3_set_ignore_over_temp(path, -1, 1), 0) << err();
    // Input terminations sit in bits 28..29, the over-temperature override in bit 30 and output
    // terminations in bits 12..13. The result is 0xE000B00F: the override and input mask 2 turn
    // the top digit 8 into E, and output mask 3 turns A into B.
    EXPECT_EQ(sim.regpeek("c", 30, 15, 3)[0], 0x8000A00Fu | 2u << 28 | 3u << 12 | 1u << 30);
    int flags = -1;
    ASSERT_EQ(klv3_get_trig_in_term(path, 0, &flags), 0) << err();
    EXPECT_EQ(flags, 2);
    ASSERT_EQ(klv3_get_trig_out_term(path, 0, &flags), 0) << err();
    EXPECT_EQ(flags, 3);
    ASSERT_EQ(klv3_set_ignore_over_temp(path, 0, 0), 0) << err();
    EXPECT_EQ(sim.regpeek("c", 30, 15, 3)[0] >> 30 & 1, 0u);
    EXPECT_EQ(klv3_read_adc_revision(path, 0, &flags), -1);
    EXPECT_EQ(err(), "klv3_read_adc_revision: Not supported on KELVANE3 or KELVANE3Mini");
}

TEST_F(AdcBoard, Kelvane4TerminationsAndBoardWords) {
    ASSERT_GE(open("gen2", kKelvane4), 0);
    // The 0xF in bits 8..11 belongs to neither mask and must survive each write. The input mask
    // takes bits 4..7 and the output mask bits 0..3, so the word goes from 0xF00 to 0xF50 to
    // 0xF5A.
    sim.poke("c", "spi", kTermAddress, {0xF00});
    ASSERT_EQ(klv3_set_trig_in_term(path, -1, 0x5), 0) << err();
    // 26 needs a fifth bit, which would land on bit 4, the lowest bit of the input mask. It is
    // refused and the word stays 0xF50.
    EXPECT_EQ(klv3_set_trig_out_term(path, 0, 0x1A), -1);
    EXPECT_EQ(err(), "klv3_set_trig_out_term: bit mask 26 is outside 0..15");
    EXPECT_EQ(sim.peek("c", "spi", kTermAddress)[0], 0xF50u);
    ASSERT_EQ(klv3_set_trig_out_term(path, 0, 0xA), 0) << err();
    EXPECT_EQ(sim.peek("c", "spi", kTermAddress)[0], 0xF5Au);
    int flags = -1;
    ASSERT_EQ(klv3_get_trig_in_term(path, 0, &flags), 0) << err();
    EXPECT_EQ(flags, 5);
    ASSERT_EQ(klv3_get_trig_out_term(path, 0, &flags), 0) << err();
    EXPECT_EQ(flags, 0xA);
    // In mid-plane sync mode only card 0 holds the terminations.
    ASSERT_EQ(klv3_set_sync_mode(path, KLV3_SYNC_MIDPLANE, 0, 0), 0) << err();
    // The system has one card, yet card 1 draws the mid-plane text and -1 rather than the -6 of an
    // illegal card seen below: the sync mode is checked first. Card -1 is still accepted, and
    // changes the output mask from A to 3.
    EXPECT_EQ(klv3_get_trig_out_term(path, 1, &flags), -1);
    EXPECT_EQ(err(), "klv3_get_trig_out_term: Kelvane4 with radial backplane controls "
                     "termination through card 0 only, not 1");
    ASSERT_EQ(klv3_set_trig_out_term(path, -1, 3), 0) << err();
    EXPECT_EQ(sim.peek("c", "spi", kTermAddress)[0], 0xF53u);

    // Both board words are in channel register 2: the power supply word at channel 0's address and
    // the ADC revision at channel 1's.
    sim.poke("c", "chanspi", 2 << 8 | 0, {0x1234, 0x0042});
    int value = 0;
    ASSERT_EQ(klv3_read_adc_revision(path, 0, &value), 0) << err();
    EXPECT_EQ(value, 0x42);
    ASSERT_EQ(klv3_read_psu_cont(path, 0, &value), 0) << err();
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(klv3_read_psu_cont(path, 1, &value), -6);
    EXPECT_EQ(err(), "klv3_read_psu_cont: Illegal card 1 , expected 0...0");
    EXPECT_EQ(klv3_set_ignore_over_temp(path, 0, 1), -1);
    EXPECT_EQ(err(), "klv3_set_ignore_over_temp: Supported only on KELVANE3-Mini");
}

TEST_F(AdcBoard, GenerationsWithoutTerminations) {
    const struct {
        const char *persona;
        std::uint32_t revision;
        const char *set_in, *get_out;
    } gens[] = {
        {"gen1", kKelvane3, "klv3_set_trig_in_term: Not Supported on KELVANE3",
         "klv3_get_trig_out_term: Not Supported on KELVANE3"},
        {"gen2", kV7, "klv3_set_trig_in_term: Unknown generation code=1",
         "klv3_get_trig_out_term: Unknown generation code=1"},
    };
    for (const auto &g : gens) {
        // Each round closes the previous card through open(). The card arguments below are valid,
        // so the refusal comes from the generation.
        ASSERT_GE(open(g.persona, g.revision), 0);
        int flags = 0;
        EXPECT_EQ(klv3_set_trig_in_term(path, -1, 1), -1);
        EXPECT_EQ(err(), g.set_in);
        EXPECT_EQ(klv3_get_trig_out_term(path, 0, &flags), -1);
        EXPECT_EQ(err(), g.get_out);
    }
}

} // namespace
