// Card clocks against the simulator's clock devices: the register traffic of
// each generation's set-up, the ADC clock MMCM, the frequency measurement
// and the clock period it fixes.  Cards sit on their own loopback addresses
// at the fixed ports, in a private network namespace (label "netns";
// skipped where namespaces are not allowed).

#include "fixed_ports.h"
#include "klv3/card/kelvane3_clocks.h"
#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// A refusal's own line: a path refused before any system is configured
// carries a second line saying to configure one first.
static std::string first_line(const std::string &text) {
    // Without a newline find returns npos and the whole text comes back, so a one-line message
    // passes through unchanged.
    return text.substr(0, text.find('\n'));
}

namespace {

using ko_test::Klv3Sim;
using Lines = std::vector<std::string>;

std::string err() {
    return klv3_get_error_message();
}

// Bits 16-23 of the revision tell the card types apart: 0 for Kelvane3, 2 for the Mini and 3 for
// Kelvane4. open() relies on this to choose between the gen1 and gen2 simulator cards.
constexpr std::uint32_t kKelvane3 = 0x00001003;
constexpr std::uint32_t kMini = 0x00021003;
constexpr std::uint32_t kKelvane4 = 0x00031003;
constexpr std::uint32_t kDrp = 0x80000000; // feature word 2: the ADC MMCM has a DRP

// Addresses and names are paired by index, so open() can take at most two cards. SetUp asks for
// the same two addresses; a third card needs an entry in both lists and in that call.
const std::vector<std::string> kAddrs = {"127.0.0.2", "127.0.0.3"};
// The names are packed one after another, 16 characters apart: the frequency test reaches the
// second address with data() + 16.
const auto kHosts = ko_test::fem_host_names(kAddrs);
const char *const kNames[] = {"c0", "c1"};

// The longest result, 0x and eight digits, takes 11 bytes with its terminator and fits the buffer.
// Digits are not zero-padded, and since logs are compared as text this has to match the
// simulator's own format.
std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// "KIND ADDR V..." as the simulator logs writes.
std::string line(const std::string &kind, std::uint32_t address,
                 const std::vector<std::uint32_t> &values) {
    // For example, kind dma, address 0x1c00 and the single value 10 give "dma 0x1c00 0xa".
    std::string s = kind + " " + hex(address);
    for (auto v : values) s.append(" ").append(hex(v));
    return s;
}

// The second member is passed to the simulated board as feature word 2; left out, the card has no
// DRP.
struct CardSpec {
    std::uint32_t revision;
    std::uint32_t w2 = 0;
};

// Each test gets its own simulator and its own list of opened paths. A test normally calls open(),
// sets what the simulated clocks should do, clears the log, calls the library, and then compares
// the return value, the error text, traffic() and the stored set-up.
class Clocks : public ::testing::Test {
  protected:
    void SetUp() override {
        // This comes before the simulator is created, so a test skipped here starts none. TearDown
        // still runs after a skip, but finds no opened paths and leaves the null simulator pointer
        // alone.
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.2", "127.0.0.3");
        sim = std::make_unique<Klv3Sim>();
    }
    void TearDown() override {
        // Paths are closed here, while the simulator is still alive, because its pointer is
        // released only when the fixture is destroyed. The valid check passes over a path that is
        // already closed.
        for (int p : opened)
            if (Klv3Sys[p].valid) klv3_close(p, Klv3UnlinkNone);
    }

    // A system of the given cards (c0, c1), features decoded, PLLs locking
    // at once, counters at 80 MHz, the MMCM locked, the write logs empty.
    int open(const std::vector<CardSpec> &cards) {
        for (std::size_t i = 0; i < cards.size(); ++i) {
            // Only Kelvane3 has 0 in this byte. It needs PLLs that lock, while the other two need
            // a running counter and a locked MMCM, so the set-up commands below differ.
            const bool gen1 = ((cards[i].revision >> 16) & 0xff) == 0;
            sim->card(kNames[i], gen1 ? "gen1" : "gen2", ko_test::at_fixed_ports(kAddrs[i]));
            sim->board(kNames[i], cards[i].revision, 4, 0, 0, cards[i].w2);
            if (gen1) {
                sim->ok(std::string("clk-lock ") + kNames[i] + " 1");
            } else {
                sim->ok(std::string("clk-freq ") + kNames[i] + " 80e6");
                sim->ok(std::string("clk-mmcm ") + kNames[i] + " locked");
            }
        }
        int path = klv3_config_tcp(kHosts.data(), ko_test::kFixedPort1,
                                   static_cast<int>(cards.size()), -1, 0, KelvaneReal);
        EXPECT_GE(path, 0) << err();
        // A failed path is returned without being recorded, so TearDown won't try to close it;
        // callers stop on it with ASSERT_GE.
        if (path < 0) return path;
        opened.push_back(path);
        EXPECT_EQ(klv3_features_unpack(path, -1), 0) << err();
        // Clearing comes last so that whatever configuring and decoding wrote does not count as
        // traffic of the call under test.
        for (std::size_t i = 0; i < cards.size(); ++i)
            sim->ok(std::string("clk-log-clear ") + kNames[i]);
        return path;
    }

    // The card's logged writes to its clock devices.
    Lines traffic(const std::string &card) {
        // Writes are logged as lines starting with "* ", and the reply ends with "* end". That end
        // marker and all other lines are dropped, and the two leading characters are cut so the
        // rest compares directly with line().
        std::istringstream in(sim->ok("clk-log " + card));
        Lines out;
        for (std::string l; std::getline(in, l);)
            if (l.rfind("* ", 0) == 0 && l != "* end") out.push_back(l.substr(2));
        return out;
    }

    ClockSetup &setup_of(int path, int card) {
        // On a node (type 1) the set-up is kept in the system of the card itself, reached through
        // sub_path; a single card is its own system. The result is a reference so that tests can
        // overwrite the record, and the card index is not checked.
        int leaf = Klv3Sys[path].type == 1 ? Klv3Sys[path].sub_path[card] : path;
        return Klv3Sys[leaf].clock_setup;
    }

    std::unique_ptr<Klv3Sim> sim;
    std::vector<int> opened;
};

bool same(const ClockSetup &a, const ClockSetup &b) {
    return a.clk_src == b.clk_src && a.flags == b.flags && a.tp_type == b.tp_type &&
           a.adc_clk_delay == b.adc_clk_delay && a.fpga_clk_delay == b.fpga_clk_delay;
}

// The set-ups tested here store no -7, so a record still equal to this one was not written by the
// call.
const ClockSetup kUntouched{-7, -7, -7, -7, -7};

// ---------------------------------------------------------------------------
// Kelvane3

// The traffic of a crystal set-up with the default delays (FPGA 11, ADC 0).
const std::string kPllBlock = "0x80000000 0x12070800 0x708b1 0x708b2 0x70403 0x70404 0x70405 "
                              "0x70406 0x70407 0x10000908 0xa0022a09 0x82000b 0x28a000d "
                              "0x830640e 0x8806400f";
const Lines kKelvane3Crystal = {
    "spi 0x0 0x80000000 0x100 0x101 0x102 0x10103 0x104 0x105 0x106 0x107 0x6800000e",
    "spi 0x1 0x80000000 0x10100 0x10101 0x102 0x103 0x104 0x105 0x106 0x107 0x6800000e",
    "spi 0x5 0xf3",
    "spi 0x2 " + kPllBlock,
    "spi 0x3 " + kPllBlock,
    "spi 0x5 0x3f",
    "spi 0x5 0x1ff",
    "spi 0x2 0x1a070800 0x8800640f",
    "spi 0x3 0x1a070800 0x8800640f",
    "glob 0x0 0x2",
    "glob 0x0 0x1",
};

TEST_F(Clocks, Kelvane3SetUpSendsEachSourceFlagAndDelay) {
    // The FPGA delay sits in the words ending in 1 and 2, the ADC delay in those ending in 3 to 7.
    // The default 11 gives 0x708b1 and 3 gives 0x70831; ADC delay 0 gives 0x70403 and 4 gives
    // 0x70443.
    const std::string pll_delays = "0x80000000 0x12070800 0x70831 0x70832 0x70443 0x70444 "
                                   "0x70445 0x70446 0x70447 0x10000908 0xa0022a09 0x82000b "
                                   "0x28a000d 0x830640e 0x8806400f";
    struct Case {
        const char *what;
        int src, flags, tp, adc, fpga;
        // Only the lines that differ from the crystal sequence are listed, so an empty list means
        // identical traffic.
        std::vector<std::pair<std::size_t, std::string>> changed; // line index, line
        bool stage2 = true;
        ClockSetup stored;
    } cases[] = {
        {"crystal", 1, 0, 0, -1, -1, {}, true, {1, 0, 0, 0, 11}},
        {"external, master",
         2,
         KLV3_CLK_MASTER,
         0,
         -1,
         -1,
         {{0, "spi 0x0 0x80000000 0x10100 0x10101 0x10102 0x10103 0x10104 0x10105 0x10106 "
              "0x10107 0x6800000e"},
          {1, "spi 0x1 0x80000000 0x10100 0x10101 0x102 0x103 0x104 0x105 0x106 0x107 "
              "0x4800000e"}},
         true,
         {2, KLV3_CLK_MASTER, 0, 0, 11}},
        {"from the FPGA",
         3,
         0,
         0,
         -1,
         -1,
         {{0, "spi 0x0 0x80000000 0x100 0x101 0x102 0x10103 0x104 0x105 0x106 0x107 "
              "0x4800000e"}},
         true,
         {3, 0, 0, 0, 11}},
        {"delays in bits 4-7 of their PLL words",
         1,
         0,
         0,
         4,
         3,
         {{3, "spi 0x2 " + pll_delays}, {4, "spi 0x3 " + pll_delays}},
         true,
         {1, 0, 0, 4, 3}},
        {"no dither, test pattern type 2",
         1,
         KLV3_CLK_NO_DITHER | KLV3_CLK_TP_ENB,
         2,
         -1,
         -1,
         {{6, "spi 0x5 0xc000ff"}, {10, "glob 0x0 0x101"}},
         true,
         {1, KLV3_CLK_NO_DITHER | KLV3_CLK_TP_ENB, 2, 0, 11}},
        {"power flags (shutdown1 is not a Kelvane3 flag)",
         1,
         KLV3_CLK_DIS_OVER_TEMP | KLV3_CLK_SHUTDOWN0 | KLV3_CLK_SHUTDOWN123 | KLV3_CLK_SHUTDOWN4 |
             KLV3_CLK_SHUTDOWN5678 | KLV3_CLK_SHUTDOWN1,
         0,
         -1,
         -1,
         {{6, "spi 0x5 0x3fff"}},
         true,
         {1,
          KLV3_CLK_DIS_OVER_TEMP | KLV3_CLK_SHUTDOWN0 | KLV3_CLK_SHUTDOWN123 | KLV3_CLK_SHUTDOWN4 |
              KLV3_CLK_SHUTDOWN5678 | KLV3_CLK_SHUTDOWN1,
          0, 0, 11}},
        {"stage 1 only",
         1,
         KLV3_CLK_STAGE1_ONLY,
         0,
         -1,
         -1,
         {},
         false,
         {1, KLV3_CLK_STAGE1_ONLY, 0, 0, 11}},
    };
    int path = open({{kKelvane3}});
    ASSERT_GE(path, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Stage 2 never locks: only a set-up without it can succeed.
        sim->ok(c.stage2 ? "clk-lock c0 1" : "clk-lock c0 1 never");
        sim->ok("clk-log-clear c0");
        // The record is reset for every case, since the one left by the case before could
        // otherwise make a set-up that stores nothing look right.
        setup_of(path, 0) = kUntouched;
        // Delays of -1 are replaced by the defaults before they are stored, which is why the
        // expected records hold ADC 0 and FPGA 11. The Mini and Kelvane4 set-ups keep -1 as given.
        EXPECT_EQ(klv3_clocks_setup_int(path, 0, c.src, c.flags, c.tp, c.adc, c.fpga), 0) << err();
        Lines want = kKelvane3Crystal;
        for (const auto &[i, l] : c.changed) want[i] = l;
        // Removal has to follow the edits above, because their indexes count the full eleven
        // lines; removing 7 and 8 first would move the test pattern line from 10 to 8.
        if (!c.stage2) want.erase(want.begin() + 7, want.begin() + 9);
        EXPECT_EQ(traffic("c0"), want);
        EXPECT_TRUE(same(setup_of(path, 0), c.stored));
    }
    // The short form takes the default delays.
    sim->ok("clk-lock c0 1");
    sim->ok("clk-log-clear c0");
    EXPECT_EQ(klv3_clocks_setup(path, 0, 1, 0, 0), 0) << err();
    EXPECT_EQ(traffic("c0"), kKelvane3Crystal);
}

TEST_F(Clocks, Kelvane3RefusalsAndTheInternalClock) {
    int path = open({{kKelvane3}});
    ASSERT_GE(path, 0);
    // Kelvane3 takes sources 0 to 3. Source 16 is refused here although it is a valid one on the
    // Mini and Kelvane4.
    struct Case {
        int card, src, rc;
        const char *text;
    } refused[] = {
        {0, -1, -6, "klv3_clocks_setup: invalid clk_src -1"},
        {0, 4, -6, "klv3_clocks_setup: invalid clk_src 4"},
        {0, 16, -6, "klv3_clocks_setup: invalid clk_src 16"},
        {1, 1, -3, "klv3_clocks_setup_int: illegal card specified (1)"},
    };
    setup_of(path, 0) = kUntouched;
    for (const Case &c : refused) {
        EXPECT_EQ(klv3_clocks_setup(path, c.card, c.src, 0, 0), c.rc) << c.src;
        EXPECT_EQ(err(), c.text);
    }
    EXPECT_EQ(klv3_clocks_setup(34, 0, 1, 0, 0), -2);
    EXPECT_EQ(err(), "klv3_clocks_setup: invalid path 34");
    // A delay or test pattern type past its bits is refused, not cut to them.
    const struct {
        int flags, tp, adc, fpga;
        const char *text;
    } outside[] = {
        {0, 0, 20, 3, "klv3_clocks_setup: adc clock delay 20 is outside 0..15"},
        {0, 0, 0, 16, "klv3_clocks_setup: fpga clock delay 16 is outside 0..15"},
        {KLV3_CLK_TP_ENB, 6, -1, -1, "klv3_clocks_setup: test pattern type 6 is outside 0..3"},
    };
    for (const auto &o : outside) {
        EXPECT_LT(klv3_clocks_setup_int(path, 0, 1, o.flags, o.tp, o.adc, o.fpga), 0);
        // Only part of the message is matched here, so further text around the refusal does not
        // matter.
        EXPECT_NE(err().find(o.text), std::string::npos) << err();
    }
    // All the refusals above must come before the first write and before anything is stored.
    EXPECT_TRUE(same(setup_of(path, 0), kUntouched));
    EXPECT_EQ(traffic("c0"), Lines{});

    // The internal clock: clock control 0 and nothing else, nothing kept.
    EXPECT_EQ(klv3_clocks_setup(path, 0, 0, KLV3_CLK_MASTER, 0), 0) << err();
    EXPECT_EQ(traffic("c0"), Lines{"glob 0x0 0x0"});
    EXPECT_TRUE(same(setup_of(path, 0), kUntouched));

    // Not on this generation.
    EXPECT_EQ(klv3_measure_clock_frequency(path, 0), -1);
    EXPECT_EQ(err(), "klv3_measure_clock_frequency: Not supported on Kelvane Generation 3");
    std::uint32_t raw[4];
    int freq[4];
    EXPECT_EQ(klv3_measure_clock_frequency_all(path, 0, 4, raw, freq), -1);
    EXPECT_EQ(err(), "klv3_measure_clock_frequency_all: Not supported on Kelvane Generation 3");
    EXPECT_EQ(klv3_adc_mmcm_reset(path, 0), -1);
    EXPECT_EQ(err(), "klv3_adc_mmcm_reset: Not supported on Kelvane3");
    // This call has no generation check of its own in its message: the refusal comes from the
    // register write beneath it, whose text is appended, and the result is -2 instead of -1.
    EXPECT_EQ(klv3_adc_mmcm_setup(path, 0, 10, 0, 0, 0), -2);
    EXPECT_EQ(err(), "klv3_adc_mmcm_setup: error writing to DRP registers : "
                     "klv3_write_dma_or_clk_reg: Not supported on orginial KELVANE3");
    // The log was not cleared since the internal clock was selected, so the single line left shows
    // that none of the four unsupported calls wrote anything.
    EXPECT_EQ(traffic("c0"), Lines{"glob 0x0 0x0"});
}

TEST_F(Clocks, Kelvane3LockWaits) {
    const std::string stage1 =
        "klv3_clocks_setup: Timeout waiting for Lock detect Stage 1 (VCO), SPARTAN=0x000000F3";
    const std::string stage2 = "klv3_clocks_setup: Timeout waiting for Lock detect Stage 2 "
                               "(ZeroDelay), SPARTAN=0x000001FF";
    // Each wait reads the lock at most ten times. Without NO_CHECK the first timeout ends the
    // set-up. With it the sequence runs to its end but still returns -1, and when both stages time
    // out the message is the one from stage 2.
    struct Case {
        const char *lock; // reads until lock: first wait, later waits
        int flags;
        int rc;
        std::string text; // empty: success
        std::size_t lines;
    } cases[] = {
        {"10", 0, 0, "", 11},                         // the tenth read still counts
        {"11", 0, -1, stage1, 5},                     // stops after stage 1
        {"1 never", 0, -1, stage2, 9},                // stops after stage 2
        {"never", KLV3_CLK_NO_CHECK, -1, stage2, 11}, // carries on, still fails
        {"1 never", KLV3_CLK_NO_CHECK, -1, stage2, 11},
        {"never", KLV3_CLK_NO_CHECK | KLV3_CLK_STAGE1_ONLY, -1, stage1, 9},
    };
    int path = open({{kKelvane3}});
    ASSERT_GE(path, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.lock) + " flags " + std::to_string(c.flags));
        sim->ok(std::string("clk-lock c0 ") + c.lock);
        sim->ok("clk-log-clear c0");
        setup_of(path, 0) = kUntouched;
        EXPECT_EQ(klv3_clocks_setup(path, 0, 1, c.flags, 0), c.rc);
        if (!c.text.empty()) {
            EXPECT_EQ(err(), c.text);
        }
        Lines t = traffic("c0");
        EXPECT_EQ(t.size(), c.lines);
        // What was sent is the regular sequence.
        for (std::size_t i = 0, j = 0; i < t.size() && j < kKelvane3Crystal.size(); ++i, ++j) {
            // The & binds tighter than &&, so this tests the flag and then the position. With
            // stage 1 only, the sent lines go straight from 6 to 9, so the expected index jumps
            // over the two stage 2 lines.
            if (c.flags & KLV3_CLK_STAGE1_ONLY && j == 7) j = 9;
            EXPECT_EQ(t[i], kKelvane3Crystal[j]) << i;
        }
        // A failed set-up stores nothing, even where NO_CHECK let it send the full sequence.
        EXPECT_TRUE(same(setup_of(path, 0), c.rc == 0 ? ClockSetup{1, 0, 0, 0, 11} : kUntouched));
    }
}

TEST_F(Clocks, EveryCardOfANode) {
    int node = open({{kKelvane3}, {kKelvane3}});
    ASSERT_GE(node, 0);
    setup_of(node, 0) = setup_of(node, 1) = kUntouched;
    // Card -1 means every card of the node, and each one stores its own record.
    EXPECT_EQ(klv3_clocks_setup(node, -1, 2, 0, 0), 0) << err();
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(traffic(kNames[k]).size(), kKelvane3Crystal.size()) << k;
        EXPECT_TRUE(same(setup_of(node, k), {2, 0, 0, 0, 11})) << k;
    }
    // The second card does not lock: the last card's result.
    sim->ok("clk-lock c1 never");
    // Cards are set up independently: card 0 already keeps the new source 1 when card 1 fails, and
    // card 1 still holds source 2 from the call before. Nothing is rolled back.
    EXPECT_EQ(klv3_clocks_setup(node, -1, 1, 0, 0), -1);
    EXPECT_TRUE(same(setup_of(node, 0), {1, 0, 0, 0, 11}));
    EXPECT_TRUE(same(setup_of(node, 1), {2, 0, 0, 0, 11}));
    EXPECT_EQ(klv3_clocks_setup(node, 2, 1, 0, 0), -3);
    EXPECT_EQ(err(), "klv3_clocks_setup_int: illegal card specified (2)");
}

// ---------------------------------------------------------------------------
// Kelvane3 Mini

TEST_F(Clocks, MiniSetUpForEverySourceAndFlag) {
    constexpr std::uint32_t cleared = 0xbffcfd7f; // all ones, bits 7, 9, 16, 17, 30 cleared
    // The ADC word is built on a register poked to all ones, so kept bits and cleared bits both
    // show. Bit 9 is set unless NO_DITHER is given, source 17 adds bit 7, over-temperature uses
    // bit 30, SHUTDOWN0 bit 16, and SHUTDOWN1 or SHUTDOWN123 bit 17.
    struct Case {
        int src, flags;
        std::uint32_t adc, clock;
    } cases[] = {
        {0, 0, cleared | 0x200, 0},
        {1, 0, cleared | 0x200, 1}, // taken as the ADC board's CDCM61004
        {16, 0, cleared | 0x200, 1},
        {17, 0, cleared | 0x280, 1},
        {16, KLV3_CLK_NO_DITHER, cleared, 1},
        {16, KLV3_CLK_DIS_OVER_TEMP, cleared | 0x40000200, 1},
        {16, KLV3_CLK_SHUTDOWN0, cleared | 0x10200, 1},
        {16, KLV3_CLK_SHUTDOWN1, cleared | 0x20200, 1},
        {16, KLV3_CLK_SHUTDOWN123, cleared | 0x20200, 1},
        {16, KLV3_CLK_SHUTDOWN5678 | KLV3_CLK_MASTER, cleared | 0x200, 1}, // not Mini flags
    };
    int path = open({{kMini}});
    ASSERT_GE(path, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE("source " + std::to_string(c.src) + " flags " + std::to_string(c.flags));
        // The poke is repeated for each case because the set-up writes this register back with
        // bits cleared, and the next case would otherwise start from that result.
        sim->regpoke("c0", 30, 15, 3, {0xffffffff});
        sim->ok("clk-log-clear c0");
        // The notice about the replaced crystal source goes to stderr and not to the error
        // message, so it is captured and must appear for source 1 alone.
        testing::internal::CaptureStderr();
        int rc = klv3_clocks_setup_int(path, 0, c.src, c.flags, 3, 5, 6);
        std::string printed = testing::internal::GetCapturedStderr();
        // On success the Mini set-up returns the measured frequency in Hz instead of 0; the
        // tolerance of 1 allows for rounding.
        EXPECT_NEAR(rc, 80000000, 1) << err();
        // The last write, 0 to 0x100010, starts the frequency measurement that ends the set-up; it
        // is also the only write of klv3_measure_clock_frequency.
        EXPECT_EQ(traffic("c0"),
                  (Lines{line("glob", 0x100003, {c.adc}), line("glob", 0x100000, {c.clock}),
                         line("glob", 0x100010, {0})}));
        EXPECT_EQ(printed.find("Clock source KLV3_CLK_SRC_XTAL defaulting to "
                               "KLV3M_CLK_SRC_CDCM61004 for kelvane3mini\n") != std::string::npos,
                  c.src == 1);
        // The arguments are kept as given.
        EXPECT_TRUE(same(setup_of(path, 0), {c.src, c.flags, 3, 5, 6}));
    }
    // Sources 2 and 3 belong to Kelvane3 and 32 to Kelvane4. They are refused before any write,
    // and the stored record is left as it was.
    for (int src : {-1, 2, 3, 32}) {
        setup_of(path, 0) = kUntouched;
        sim->ok("clk-log-clear c0");
        EXPECT_EQ(klv3_clocks_setup(path, 0, src, 0, 0), -1);
        EXPECT_EQ(err(), "klv3m_clocks_setup_int: Allowed clock sources for Kelvane3Mini are: "
                         "Internal, CDCM61004 or LMK61E2, not " +
                             std::to_string(src));
        EXPECT_EQ(traffic("c0"), Lines{});
        EXPECT_TRUE(same(setup_of(path, 0), kUntouched));
    }
}

// ---------------------------------------------------------------------------
// Kelvane4

TEST_F(Clocks, Kelvane4SetUpForEverySourceAndFlag) {
    // Some flags overlap: SHUTDOWN123 covers 1 to 3 and SHUTDOWN5678 covers 5 to 8, which are also
    // given one by one. Together they set bits 0 to 9 once each, 0x3ff.
    constexpr int all_shutdowns = KLV3_CLK_SHUTDOWN0 | KLV3_CLK_SHUTDOWN123 | KLV3_CLK_SHUTDOWN4 |
                                  KLV3_CLK_SHUTDOWN5678 | KLV3_CLK_SHUTDOWN1 | KLV3_CLK_SHUTDOWN2 |
                                  KLV3_CLK_SHUTDOWN3 | KLV3_CLK_SHUTDOWN5 | KLV3_CLK_SHUTDOWN6 |
                                  KLV3_CLK_SHUTDOWN7 | KLV3_CLK_SHUTDOWN8 | KLV3_CLK_SHUTDOWN9;
    // In the power word bit n stands for shutdown n, on top of 0x8000: flags 4 and 9 give 0x10 +
    // 0x200, so 0x8210. Sources 32 and 33 keep bit 10 of the ADC word set and the others clear it.
    // TS_SYNC_RUN puts bit 7 of the clock word in place of bit 6.
    struct Case {
        int src, flags;
        std::uint32_t adc, clock, psu;
    } cases[] = {
        {0, 0, 0xfffffbff, 0x40, 0x8000},
        {16, 0, 0xfffffbff, 0x41, 0x8000},
        {17, KLV3_CLK_NO_DITHER, 0xfffff9ff, 0x41, 0x8000},
        {32, 0, 0xffffffff, 0x41, 0x8000},
        {33, KLV3_CLK_TS_SYNC_RUN, 0xffffffff, 0x81, 0x8000},
        {16, all_shutdowns, 0xfffffbff, 0x41, 0x83ff},
        {16, KLV3_CLK_SHUTDOWN123, 0xfffffbff, 0x41, 0x800e},
        {16, KLV3_CLK_SHUTDOWN5678, 0xfffffbff, 0x41, 0x81e0}, // ADCs 5 to 8
        {16, KLV3_CLK_SHUTDOWN4 | KLV3_CLK_SHUTDOWN9, 0xfffffbff, 0x41, 0x8210},
    };
    int path = open({{kKelvane4, kDrp}});
    ASSERT_GE(path, 0);
    sim->ok("clk-freq c0 100.1e6");
    for (const Case &c : cases) {
        SCOPED_TRACE("source " + std::to_string(c.src) + " flags " + std::to_string(c.flags));
        sim->regpoke("c0", 30, 15, 3, {0xffffffff});
        sim->ok("clk-log-clear c0");
        EXPECT_NEAR(klv3_clocks_setup(path, 0, c.src, c.flags, 0), 100100000, 1) << err();
        // The order matters as well as the values: the ADC board register comes first, then the
        // MMCM reset, and only then clock control, power and the measurement.
        EXPECT_EQ(traffic("c0"),
                  (Lines{line("glob", 0x100003, {c.adc}), line("dma", 0x1c00, {10}),
                         line("glob", 0x100000, {c.clock}), line("chanspi", 0x200, {c.psu}),
                         line("glob", 0x100010, {0})}));
        EXPECT_TRUE(same(setup_of(path, 0), {c.src, c.flags, 0, -1, -1}));
        // The call returns the measured 100.1 MHz, but the stored period is that of the nominal
        // 100 MHz clock, so the comparison can be exact.
        EXPECT_EQ(klv3_get_clock_period(path, 0), 1e-8);
    }
    for (int src : {-1, 1, 2, 3, 18}) {
        setup_of(path, 0) = kUntouched;
        sim->ok("clk-log-clear c0");
        EXPECT_EQ(klv3_clocks_setup(path, 0, src, 0, 0), -1);
        EXPECT_EQ(err(), "klv4_clocks_setup_int: Allowed clock sources for Kelvane4 are: "
                         "Internal, ADC boad or Midplane CDCM61004 or ADC boad or Midplane "
                         "LMK61E2, not " +
                             std::to_string(src));
        EXPECT_EQ(traffic("c0"), Lines{});
        EXPECT_TRUE(same(setup_of(path, 0), kUntouched));
    }
}

TEST_F(Clocks, Kelvane4MmcmResetWithoutLockOrWithoutDrp) {
    int path = open({{kKelvane4, kDrp}});
    ASSERT_GE(path, 0);
    // The MMCM does not lock: the set-up ends after the reset with result 1,
    // which counts as success: the frequency is measured, the set-up kept.
    sim->ok("clk-mmcm c0 unlocked 0x1234");
    sim->ok("clk-freq c0 100e6");
    setup_of(path, 0) = kUntouched;
    EXPECT_NEAR(klv3_clocks_setup(path, 0, 16, 0, 0), 100000000, 1);
    // The error text is still set although the call returned a frequency, so on Kelvane4 a message
    // alone does not mean failure.
    EXPECT_EQ(err(), "klv4_clocks_setup_int: Cannot reset the ADC MMCM: klv3_adc_mmcm_reset: Card "
                     "0 not locked after reseting SR=0x00000000, Monitor=0x00001234: 1");
    // Compared with a full set-up, the clock control and power writes are missing: the set-up
    // stops at the reset, and only the measurement follows.
    EXPECT_EQ(traffic("c0"), (Lines{line("glob", 0x100003, {0x200}), line("dma", 0x1c00, {10}),
                                    line("glob", 0x100010, {0})}));
    EXPECT_TRUE(same(setup_of(path, 0), {16, 0, 0, -1, -1}));
    // Called directly, the Kelvane4 set-up passes on the 1 from the MMCM reset. klv3_clocks_setup
    // above hid it behind the measured frequency.
    EXPECT_EQ(klv4_clocks_setup_int(path, 0, 16, 0, 0, -1, -1), 1);

    // Without the DRP the reset is a pulse of bit 3 of the clock control.
    Klv3Sys[path].features.scope_mode = 0;
    // Starting from 0x41, the pulse is 0x49 and then 0x41 again, with the other bits kept. The
    // 0x40 that follows is the ordinary write for source 0.
    sim->regpoke("c0", 30, 15, 0, {0x41});
    sim->ok("clk-log-clear c0");
    EXPECT_NEAR(klv3_clocks_setup(path, 0, 0, 0, 0), 100000000, 1) << err();
    EXPECT_EQ(traffic("c0"),
              (Lines{line("glob", 0x100003, {0x200}), line("glob", 0x100000, {0x49}),
                     line("glob", 0x100000, {0x41}), line("glob", 0x100000, {0x40}),
                     line("chanspi", 0x200, {0x8000}), line("glob", 0x100010, {0})}));
}

TEST_F(Clocks, Kelvane4NodeWritesEachCardsOwnAdcBoard) {
    int node = open({{kKelvane4, kDrp}, {kKelvane4, kDrp}});
    ASSERT_GE(node, 0);
    sim->ok("clk-freq c1 90e6");
    // Card 0 still runs at the 80 MHz given by open(). The result is 90 MHz because the last
    // card's value is returned.
    EXPECT_NEAR(klv3_clocks_setup(node, -1, 16, KLV3_CLK_SHUTDOWN2, 0), 90000000, 1) << err();
    for (const char *c : kNames) {
        Lines t = traffic(c);
        ASSERT_EQ(t.size(), 5u) << c;
        EXPECT_EQ(t[3], line("chanspi", 0x200, {0x8004})) << c;
    }
    EXPECT_EQ(klv3_get_clock_period(node, 0), 1.25e-8);
    EXPECT_DOUBLE_EQ(klv3_get_clock_period(node, 1), 1 / 90e6);
}

// ---------------------------------------------------------------------------
// ADC clock MMCM

TEST_F(Clocks, MmcmDrpWordsByDivideAndPhase) {
    struct Case {
        int divide;
        // A phase is counted in eighths of a cycle before the divide: degrees / 360 x divide x 8,
        // rounded down. Divide 17 at 359 degrees gives 135. The remainder by 8 is the mux (7) and
        // the quotient the delay (16). Negative phases have 360 added, and 400 comes out as phase
        // 0.
        double phase[3];
        // After the first word come seven pairs. The first three take the three phases, and the
        // other four repeat the first phase. In a pair the first word holds the mux in bits 13-15
        // above the high and low counts, and the second holds the delay, plus 0x80 for an odd
        // divide.
        std::vector<std::uint32_t> words;
    } cases[] = {
        // 90 degrees: 20 steps (mux 4, delay 2); -90: 60 (mux 4, delay 7);
        // 400 is out of range.
        {10, {90, -90, 400}, {0xffff, 0x9145, 0x2,    0x9145, 0x7,    0x1145, 0x0,   0x9145,
                              0x2,    0x9145, 0x2,    0x9145, 0x2,    0x9145, 0x2,   0x1041,
                              0x1145, 0x0,    0x03e8, 0x7001, 0x73e9, 0x0800, 0x9190}},
        {8, {0, 360, -360}, {0xffff, 0x1104, 0x0,    0x1104, 0x0,    0x1104, 0x0,   0x1104,
                             0x0,    0x1104, 0x0,    0x1104, 0x0,    0x1104, 0x0,   0x1041,
                             0x1104, 0x0,    0x03e8, 0x5801, 0x5be9, 0x0800, 0x1990}},
        // 180 degrees of divide 14: 56 steps (mux 0, delay 7).
        {14, {180, 0, 0}, {0xffff, 0x11c7, 0x7,    0x11c7, 0x0,    0x11c7, 0x0,   0x11c7,
                           0x7,    0x11c7, 0x7,    0x11c7, 0x7,    0x11c7, 0x7,   0x1041,
                           0x11c7, 0x0,    0x02bc, 0x7c01, 0x7fe9, 0x0800, 0x1190}},
        // Odd divide: low count 9, high 8, odd edge; 45 degrees: 17 steps
        // (mux 1, delay 2); 359 and -1: 135 steps (mux 7, delay 16).
        {17, {45, 359, -1}, {0xffff, 0x3209, 0x82,   0xf209, 0x90,   0xf209, 0x90,  0x3209,
                             0x82,   0x3209, 0x82,   0x3209, 0x82,   0x3209, 0x82,  0x1041,
                             0x1209, 0x80,   0x023f, 0x7c01, 0x7fe9, 0x0800, 0x8190}},
    };
    int path = open({{kKelvane4, kDrp}});
    ASSERT_GE(path, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE("divide " + std::to_string(c.divide));
        sim->ok("clk-log-clear c0");
        EXPECT_EQ(klv3_adc_mmcm_setup(path, 0, c.divide, c.phase[0], c.phase[1], c.phase[2]), 0)
            << err();
        // The 23 words fill 0x1cc0 to 0x1cd6, so the command 3 goes to the address right after
        // them. The MMCM reset follows once the new settings are in.
        EXPECT_EQ(traffic("c0"), (Lines{line("dma", 0x1cc0, c.words), line("dma", 0x1cd7, {3}),
                                        line("dma", 0x1c00, {10})}));
    }
    // An unsupported divide: nothing written.
    sim->ok("clk-log-clear c0");
    // Divide 12 lies between the supported 10 and 14 but has no case of its own. It is refused
    // before the first register write.
    EXPECT_EQ(klv3_adc_mmcm_setup(path, 0, 12, 0, 0, 0), -1);
    EXPECT_EQ(err(), "klv3_adc_mmcm_setup: Missing divide case 12");
    EXPECT_EQ(traffic("c0"), Lines{});
    // Lock failures are reported, not failed.
    sim->ok("clk-mmcm c0 unlocked 0x55");
    testing::internal::CaptureStderr();
    // The lock is checked before and after the change. Both failures are only printed to stderr
    // and the result stays 0, so a caller can't learn from it whether the MMCM locked.
    EXPECT_EQ(klv3_adc_mmcm_setup(path, 0, 10, 0, 0, 0), 0) << err();
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Card 0 not locked before changing config\n"), std::string::npos);
    EXPECT_NE(printed.find("Card 0 not locked after changing config, status = 0x0000, "
                           "clock_monitor=0055\n"),
              std::string::npos);
    EXPECT_EQ(klv3_adc_mmcm_setup(path, 1, 10, 0, 0, 0), -3);
    EXPECT_EQ(err(), "klv3_adc_mmcm_setup: error writing to DRP registers : "
                     "klv3_write_dma_or_clk_reg: illegal card specified (1)");
}

TEST_F(Clocks, MmcmReloadAndResetWithAndWithoutDrp) {
    int node = open({{kKelvane4, kDrp}, {kKelvane4, kDrp}});
    ASSERT_GE(node, 0);
    struct Case {
        const char *what;
        bool drp, locked;
        int rc;
        Lines each_card;
    } cases[] = {
        {"reset, locked", true, true, 0, {line("dma", 0x1c00, {10})}},
        {"reset, not locked", true, false, 1, {line("dma", 0x1c00, {10})}},
        {"reset without the DRP",
         false,
         false,
         0,
         {line("glob", 0x100000, {0x49}), line("glob", 0x100000, {0x41})}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // This switches the decoded DRP feature on (8) or off (0) without reopening the system.
        // The node's own record is the one changed, not those of its cards.
        Klv3Sys[node].features.scope_mode = c.drp ? 8 : 0;
        for (const char *card : kNames) {
            sim->ok(std::string("clk-mmcm ") + card + (c.locked ? " locked" : " unlocked"));
            // The clock control is set to a known value because the reset without DRP writes back
            // what it read, with bit 3 first on and then off.
            sim->regpoke(card, 30, 15, 0, {0x41});
            sim->ok(std::string("clk-log-clear ") + card);
        }
        // A missing lock gives 1, not a negative error. Without the DRP the lock plays no part:
        // the third case is unlocked and still returns 0.
        EXPECT_EQ(klv3_adc_mmcm_reset(node, -1), c.rc) << err();
        for (const char *card : kNames) EXPECT_EQ(traffic(card), c.each_card) << card;
    }
    // Reload: the load command and the reset, locked or not.
    for (bool locked : {true, false}) {
        for (const char *card : kNames) {
            sim->ok(std::string("clk-mmcm ") + card + (locked ? " locked" : " unlocked"));
            sim->ok(std::string("clk-log-clear ") + card);
        }
        // Only card 1 is addressed, so the log of card 0 must stay empty. Reload returns 0 even
        // when the MMCM is unlocked, where a reset alone returns 1.
        EXPECT_EQ(klv3_adc_mmcm_reload(node, 1), 0) << err();
        EXPECT_EQ(traffic("c0"), Lines{});
        EXPECT_EQ(traffic("c1"), (Lines{line("dma", 0x1cd7, {1}), line("dma", 0x1c00, {10})}));
    }
}

// ---------------------------------------------------------------------------
// Frequency measurement

TEST_F(Clocks, MeasuredFrequencyFixesTheClockPeriod) {
    // No row leads to this period, so finding it afterwards means the measurement did not store
    // one.
    const double unchanged = 3e-9;
    // Close to 80 or 100 MHz the period becomes that of the nominal clock, as for 80.1 and 79.9
    // MHz; at 90 MHz it is one over the measured value. 8 MHz gives 10000 counts and is accepted,
    // while 7.9992 MHz gives 9999 and is too low. A counter ready at the tenth read still counts,
    // one ready at the eleventh does not.
    struct Case {
        std::uint32_t revision;
        std::string counter; // clk-freq arguments after the card
        int rc;              // -1, or the frequency in Hz (to 1 Hz)
        double period;       // when measured
        std::string text;    // when refused
    } cases[] = {
        {kMini, "80.1e6", 80100000, 1.25e-8, ""},
        {kMini, "90e6", 90000000, 1 / 90e6, ""},
        {kMini, "8e6", 8000000, 1.25e-7, ""}, // 10000 counts
        {kKelvane4, "100.1e6", 100100000, 1e-8, ""},
        {kKelvane4, "79.9e6", 79900000, 1.25e-8, ""},
        {kMini, "80e6 ready=10", 80000000, 1.25e-8, ""},
        {kMini, "156.25e6", -1, 0,
         "klv3_measure_clock_frequency: Measured Frequency = 156.25 close to 156.25 MHz. Has "
         "LMK61E2 been programmed correctly?"},
        {kMini, "7.9992e6", -1, 0,
         "klv3_measure_clock_frequency: Measured Frequency = 7.9992 unreasonably low"},
        {kMini, "80e6 ready=11", -1, 0,
         "klv3_measure_clock_frequency: Frequency measurement not ready, timer done=0, ADC "
         "Valid=1, measured freq=80 MHz"},
        {kKelvane4, "50e6 ready=never valid=0", -1, 0,
         "klv3_measure_clock_frequency: Frequency measurement not ready, timer done=0, ADC "
         "Valid=0, measured freq=50 MHz"},
    };
    int paths[2] = {open({{kMini}}), -1};
    ASSERT_GE(paths[0], 0);
    // A second system on the other address.
    sim->card("k4", "gen2", ko_test::at_fixed_ports("127.0.0.3"));
    sim->board("k4", kKelvane4, 4, 0, 0, kDrp);
    // open() starts from the first address, which the Mini already uses, so the Kelvane4 system is
    // configured by hand with the second host name. It is added to the opened list to be closed
    // with the other.
    paths[1] = klv3_config_tcp(kHosts.data() + 16, ko_test::kFixedPort1, 1, -1, 0, KelvaneReal);
    ASSERT_GE(paths[1], 0) << err();
    opened.push_back(paths[1]);
    ASSERT_EQ(klv3_features_unpack(paths[1], -1), 0) << err();

    for (const Case &c : cases) {
        SCOPED_TRACE(c.counter);
        const bool mini = c.revision == kMini;
        const int path = paths[mini ? 0 : 1];
        const std::string card = mini ? "c0" : "k4";
        sim->ok("clk-freq " + card + " " + c.counter);
        sim->ok("clk-log-clear " + card);
        Klv3Sys[path].clock_period = unchanged;
        int rc = klv3_measure_clock_frequency(path, 0);
        // The start write is sent in refused rows too, since those refusals depend on what the
        // counter returns.
        EXPECT_EQ(traffic(card), Lines{line("glob", 0x100010, {0})});
        if (c.rc < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err(), c.text);
            // A refused measurement leaves the old period in place, so later timing does not pick
            // up a doubtful value.
            EXPECT_EQ(klv3_get_clock_period(path, 0), unchanged);
            continue;
        }
        EXPECT_NEAR(rc, c.rc, 1) << err();
        EXPECT_DOUBLE_EQ(klv3_get_clock_period(path, 0), c.period);
        EXPECT_DOUBLE_EQ(Klv3Sys[path].clock_period, c.period);
    }
    // The known clocks give their exact periods.
    sim->ok("clk-freq c0 80.1e6");
    // The table compares within a few rounding units. This repeats one row with exact equality,
    // which holds only if the nominal period is stored instead of one computed from the count.
    EXPECT_GT(klv3_measure_clock_frequency(paths[0], 0), 0) << err();
    EXPECT_EQ(klv3_get_clock_period(paths[0], 0), 1.25e-8);

    // No register clock period to measure against: refused, nothing sent.
    Klv3Sys[paths[0]].features.reg_clock_period = 0;
    sim->ok("clk-log-clear c0");
    Klv3Sys[paths[0]].clock_period = unchanged;
    EXPECT_EQ(klv3_measure_clock_frequency(paths[0], 0), -1);
    EXPECT_EQ(err(), "klv3_measure_clock_frequency: register clock period 0 s of path " +
                         std::to_string(paths[0]) + " is not positive");
    EXPECT_EQ(traffic("c0"), Lines{});
    EXPECT_EQ(Klv3Sys[paths[0]].clock_period, unchanged);

    EXPECT_EQ(klv3_measure_clock_frequency(paths[1], 1), -1);
    EXPECT_EQ(err(), "klv3_measure_clock_frequency: Invalid card number 1");
}

TEST_F(Clocks, AllCountersOfEveryCard) {
    int node = open({{kMini}, {kMini}});
    ASSERT_GE(node, 0);
    // The counters count for 100000 register clocks of 12.5 ns: 80 MHz
    // gives 100000.
    sim->ok("clk-freq c0 80e6 40e6 20e6 8e6");
    // The argument never=6 is a bit mask: bits 1 and 2 are set, so counters 1 and 2 of this card
    // stay not ready.
    sim->ok("clk-freq c1 90e6 45e6 10e6 1e6 never=6"); // counters 1 and 2 never ready
    std::uint32_t raw[8] = {};
    int freq[8] = {};
    // The result is the number of counters that were not ready, not an error code: two on card 1,
    // none on card 0. The arrays hold four entries per card, in card order.
    EXPECT_EQ(klv3_measure_clock_frequency_all(node, -1, 8, raw, freq), 2) << err();
    const std::uint32_t counts[8] = {100000, 50000, 25000, 10000, 112500, 56250, 12500, 1250};
    const std::uint32_t ready[8] = {1, 1, 1, 1, 1, 0, 0, 1};
    for (int i = 0; i < 8; ++i) {
        // The raw word keeps its flags beside the count: bit 31 is the ready flag, and bits 29 and
        // 30 are set in all eight words here. A counter that is not ready still delivers its
        // count.
        EXPECT_EQ(raw[i], counts[i] | ready[i] << 31 | 0x60000000) << i;
        EXPECT_EQ(freq[i], static_cast<int>(counts[i] * 1000)) << i;
    }
    for (const char *c : kNames) EXPECT_EQ(traffic(c), Lines{line("glob", 0x100010, {0})}) << c;
    // Counter 0 never ready: all four words counted after ten reads.
    sim->ok("clk-freq c1 90e6 45e6 10e6 1e6 ready=never");
    EXPECT_EQ(klv3_measure_clock_frequency_all(node, 1, 4, raw, freq), 4) << err();
    // With counter 0 not ready bit 30 is gone as well as bit 31, unlike counters 1 and 2 above,
    // which lost only bit 31.
    EXPECT_EQ(raw[0], 112500u | 0x20000000);

    // The number of words has to be exactly four per card addressed: 8 for both cards of this
    // node, 4 for one. Both a smaller and a larger number are refused before anything is written.
    struct Bad {
        int card, num;
        std::string text;
    } bad[] = {
        {-1, 4,
         "klv3_measure_clock_frequency_all: Expected number of words 4 to equal 4 x 2, but it "
         "does not"},
        {0, 8,
         "klv3_measure_clock_frequency_all: Expected number of words 8 to equal 4 x 1, but it "
         "does not"},
        {2, 4, "klv3_measure_clock_frequency_all: Invalid card number 2"},
    };
    for (const Bad &b : bad) {
        sim->ok("clk-log-clear c0");
        EXPECT_EQ(klv3_measure_clock_frequency_all(node, b.card, b.num, raw, freq), -1);
        EXPECT_EQ(err(), b.text);
        EXPECT_EQ(traffic("c0"), Lines{});
    }
}

TEST_F(Clocks, EachCardKeepsItsOwnClockPeriod) {
    int node = open({{kMini}, {kMini}});
    ASSERT_GE(node, 0);
    sim->ok("clk-freq c0 80.1e6");
    sim->ok("clk-freq c1 90e6");
    EXPECT_NEAR(klv3_clocks_setup(node, -1, 17, 0, 0), 90000000, 1) << err();
    EXPECT_EQ(klv3_get_clock_period(node, 0), 1.25e-8);
    EXPECT_DOUBLE_EQ(klv3_get_clock_period(node, 1), 1 / 90e6);
    // The node has a period of its own that follows whichever card was measured last, so it can
    // differ from that of card 0.
    EXPECT_DOUBLE_EQ(Klv3Sys[node].clock_period, 1 / 90e6); // the last card measured
    for (int k = 0; k < 2; ++k) EXPECT_TRUE(same(setup_of(node, k), {17, 0, 0, -1, -1})) << k;

    // Card 0 again at another clock: only it and the node follow.
    sim->ok("clk-freq c0 100e6");
    // Measuring one card replaces its period and the node's, while card 1 keeps the value from its
    // own measurement.
    EXPECT_NEAR(klv3_measure_clock_frequency(node, 0), 100000000, 1) << err();
    EXPECT_EQ(klv3_get_clock_period(node, 0), 1e-8);
    EXPECT_DOUBLE_EQ(klv3_get_clock_period(node, 1), 1 / 90e6);
    EXPECT_EQ(Klv3Sys[node].clock_period, 1e-8);

    // Errors come back as negative numbers in place of a period, so a caller has to check the sign
    // before using the result.
    EXPECT_EQ(klv3_get_clock_period(node, 2), -1.0);
    EXPECT_EQ(err(), "klv3_get_clock_period: Invalid card number 2");
    // The sub path is broken on purpose to reach the refusal and put back afterwards, because
    // TearDown still has to close this node with its real cards.
    const int saved = Klv3Sys[node].sub_path[1];
    Klv3Sys[node].sub_path[1] = -1;
    EXPECT_EQ(klv3_get_clock_period(node, 1), -4.0);
    EXPECT_EQ(err(), "klv3_get_clock_period: resolved illegal sub path (path=-1)");
    Klv3Sys[node].sub_path[1] = saved;
}

// Every entry refuses a path that is not open.
TEST(ClockPaths, InvalidPathIsRefused) {
    std::uint32_t raw[4];
    int freq[4];
    // No simulator or network namespace is needed, since each call has to fail on the path before
    // it reaches a card. The name is the one printed in the message: klv3_clocks_setup_int reports
    // itself as klv3_clocks_setup.
    struct Case {
        std::function<int(int)> call;
        std::string name;
    } cases[] = {
        {[](int p) { return klv3_clocks_setup_int(p, 0, 0, 0, 0, -1, -1); }, "klv3_clocks_setup"},
        {[](int p) { return klv3m_clocks_setup_int(p, 0, 0, 0, 0, -1, -1); },
         "klv3m_clocks_setup_int"},
        {[](int p) { return klv4_clocks_setup_int(p, 0, 0, 0, 0, -1, -1); },
         "klv4_clocks_setup_int"},
        {[](int p) { return klv3_adc_mmcm_setup(p, 0, 10, 0, 0, 0); }, "klv3_adc_mmcm_setup"},
        {[](int p) { return klv3_adc_mmcm_reload(p, 0); }, "klv3_adc_mmcm_reload"},
        {[](int p) { return klv3_adc_mmcm_reset(p, 0); }, "klv3_adc_mmcm_reset"},
        {[](int p) { return klv3_measure_clock_frequency(p, 0); }, "klv3_measure_clock_frequency"},
        {[&](int p) { return klv3_measure_clock_frequency_all(p, 0, 4, raw, freq); },
         "klv3_measure_clock_frequency_all"},
    };
    for (int path : {-1, 5, 34}) {
        for (const Case &c : cases) {
            EXPECT_EQ(c.call(path), -2) << c.name;
            // With no system configured the message has a second line of advice, so only the first
            // line is compared.
            EXPECT_EQ(first_line(err()), c.name + ": invalid path " + std::to_string(path));
        }
        // The period getter is checked apart from the table because it returns a double and
        // answers a bad path with -1.0, not -2.
        EXPECT_EQ(klv3_get_clock_period(path, 0), -1.0);
        EXPECT_EQ(first_line(err()), "klv3_get_clock_period: invalid path " + std::to_string(path));
    }
}

} // namespace
