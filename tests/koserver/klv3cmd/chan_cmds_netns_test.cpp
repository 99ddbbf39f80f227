// The channel set-up commands through a real session against a simulated
// card: keyword sets against the control words, trigger-B and trigger-C
// records (default set-ups with their clamps, the detailed form, the fast
// and variable-width paths) against the trigger register words, the single
// setters and raw register rows, and refusals that leave the card's
// transaction count unchanged.  The firmware answers come from the card's
// feature words, so each case picks its firmware.

#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;

// Passed to board() by open(), so each case in the file runs on a card of this type; what varies
// between cases is the two feature words.
constexpr std::uint32_t kKelvane3 = 0x00001003;
// Feature word 1: trigger-B nibble 0 (bit 1: short separations), trigger-C
// type in nibble 1, trigger extra in nibble 2 (bit 1 fast OTD, bit 2
// variable-width CFD), running average in nibble 7 (bit 1 fine length).
constexpr std::uint32_t kShortSep = 0x2;
// Type 1 accepts set-trigger-c but refuses a non-zero min-width, while type 2 takes both. With the
// nibble at 0 the whole command is refused. TriggerCSetUps opens the card once for each of the
// three.
constexpr std::uint32_t kTrigC1 = 0x10;
constexpr std::uint32_t kTrigC2 = 0x20;
constexpr std::uint32_t kFastOtd = 0x200;
// Without this bit a vary-cfd keyword is refused, which TriggerBSetUps checks on a card that has
// kShortSep alone.
constexpr std::uint32_t kVaryCfd = 0x400;
constexpr std::uint32_t kFineRunAve = 0x20000000;
// Feature word 2: output format 1 (farm mode, software scalers); the
// global reset generator.
constexpr std::uint32_t kSoftScalers = 0x10;

// Commands travel from the TCP client c through the server process to the simulated card, while
// the checks read the card's registers straight from sim. A wrong register write therefore can't
// be hidden by a matching error in the server's read path. SetUp() leaves no path open: a test has
// to call open() with its feature words before it sends a card command.
class ChannelCommands : public ::testing::Test {
  protected:
    // The namespace check comes first, so nothing is started when it stops the set-up. The card is
    // made before the server because open() later hands the card's address and port to that
    // server.
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS();
        sim = std::make_unique<ko_test::Klv3Sim>();
        card = sim->card("c", "gen1", "port2=+1");
        server = std::make_unique<ko_test::ServerProcess>(KLV3CMD_SERVER_PATH);
        c = server->connect();
    }
    // The client goes before the server it is connected to, and the simulator outlives both, since
    // it is destroyed with the fixture afterwards. googletest also runs TearDown() when SetUp()
    // ended early; reset() on an empty pointer does nothing, so that case needs no check.
    void TearDown() override {
        c.reset();
        server.reset();
    }
    // (Re)opens path 0 on a card of four channels with the feature words.
    void open(std::uint32_t w1 = 0, std::uint32_t w2 = 0) {
        // The path is closed before the board is redefined, so the config command below meets the
        // new feature words on a fresh open. Redefining the board under an open path would leave
        // the server with what it learned from the previous one.
        if (opened) cmd("klv3-test close 0");
        sim->board("c", kKelvane3, 4, 0, w1, w2);
        // Both replies are compared whole, "* 0" being the success code. A fatal assertion here
        // returns from open() and not from the calling test, so when many checks fail together
        // this is the first one to read.
        ASSERT_EQ(cmd("klv3-test config 0 1 '" + card.address + "' " + std::to_string(card.port1)),
                  "* 0\n");
        // Set after the config reply has been accepted, so a first open that failed does not make
        // the next call close a path that was never opened.
        opened = true;
    }
    // The reply is the complete text, with any "# " notes and "! " errors ahead of the final "*
    // code" line. That is why the expected strings in this file end in "* 0\n" or "* -1\n".
    std::string cmd(const std::string &line) { return c->command(line); }
    // Region 0 of a channel holds its control registers; the result has n words, with offset at
    // index 0. The quotient table lies in region 3 and is read with regpeek() directly.
    Words reg(int chan, int offset, int n = 1) { return sim->regpeek("c", chan, 0, offset, n); }
    // Channel 15 with region 15 addresses the card's global registers, such as timing at offsets 2
    // and 3 and the ADC multiplexer at 10. The poke calls in the tests use the same pair.
    Words glob(int offset, int n = 1) { return sim->regpeek("c", 15, 15, offset, n); }
    // A refusal: the reply, and no transaction with the card.
    void expect_refused(const std::string &line, const std::string &reply) {
        // The count is taken before and after, so the check catches a command that writes to the
        // card and then reports an error. Comparing registers alone would miss a write that
        // happened to store the value already there.
        const auto before = sim->transactions("c");
        EXPECT_EQ(cmd(line), reply) << line;
        EXPECT_EQ(sim->transactions("c"), before) << line;
    }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    // Filled by SetUp(); open() takes the address and port1 for the config command from it.
    ko_test::SimCard card;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
    // False until the first successful open(), which is what keeps that first call from sending a
    // close.
    bool opened = false;
};

// ---------------------------------------------------------------------------
// Channel control words

TEST_F(ChannelCommands, ControlWordsFromKeywordGroups) {
    // The fine length bit is needed for the two fine-run-ave-len cases to be accepted. The other
    // keywords here do not depend on it.
    open(kFineRunAve);
    // The default word 0x22000000 is made of two fields: run-ave-len 2 in bits 24 to 26 and 2 in
    // the top nibble, which shift-eng replaces. So "shift-eng -1" gives nibble F and 0xF2000000,
    // and "run-ave-len 5" gives 0x25000000 before the other bits are added.
    const struct {
        const char *keywords;
        // word is the register at offset 2 and word2 the one at offset 56. A fine length puts 7
        // into the run-ave-len field and the length itself into word2, rounded down to a multiple
        // of 4: 100 stays 100, while 1023 becomes 1020.
        std::uint32_t word, word2;
    } cases[] = {
        {"", 0x22000000, 0},
        {"shift-eng -1", 0xF2000000, 0},
        {"alt inv-data inv-reset gr-masks-reset ringing-removed",
         0x22000000 | 1 | 8 | 0x10 | 0x100 | 0x800, 0},
        {"glob-rst live-on-win1 good-grade-all-good no-extend-reset-ticks lead-tail-by-width "
         "fine-end run-ave-len 5",
         7 | 2 << 12 | 3 << 15 | 1 << 17 | 1 << 18 | 1 << 27 | 5 << 24 | 0x20000000, 0},
        {"mux live-on-pileup good-grade-mca-win", 0x22000000 | 2 | 3 << 12 | 1 << 15, 0},
        {"pb1 disable-lead lost-on-pileup live-on-reset", 0x22000000 | 5 | 1 << 12, 3},
        {"fine-run-ave-len 100", 0x27000000, 100},
        {"fine-run-ave-len 1023 shift-eng 4", 0x47000000, 1020},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.keywords);
        // Both registers are filled with a junk pattern first. The exact comparisons below then
        // show that the command writes whole words: a bit merged from the old content, or a second
        // word left unwritten, would fail even in the case with no keywords.
        sim->regpoke("c", 1, 0, 2, {0xDEADBEEF});
        sim->regpoke("c", 1, 0, 56, {0xDEADBEEF});
        EXPECT_EQ(cmd(std::string("kelvane3 set-chan-cont 0 1 ") + k.keywords), "* 0\n");
        EXPECT_EQ(reg(1, 2)[0], k.word);
        EXPECT_EQ(reg(1, 56)[0], k.word2);
    }
    // Every channel with -1.
    EXPECT_EQ(cmd("kelvane3 set-chan-cont 0 -1 inv-data"), "* 0\n");
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(reg(ch, 2)[0], 0x22000008u) << ch;

    // The replies are matched letter for letter, spelling included, because clients see this text.
    // Changing a message in the server means changing it here too.
    const struct {
        const char *keywords;
        const char *reply;
    } refused[] = {
        {"alt mux", "! Please Specify at most 1 data source (omit quals for normal ADC input)\n"},
        {"pb-chan", "! ERROR pb-chan option is not available on Kelvane3, use pb0 pb1\n"},
        {"live-on-reset live-on-win1", "! Please specify at most 1 live ticks mode qualifier\n"},
        {"good-grade-mca-win good-grade-all-event",
         "! Please specify at most 1 good grade mode qualifier\n"},
        {"live-on-pileup lost-on-pileup",
         "! ERROR: Cannot use pileup counter for both lost events ans libe ticks\n"},
        {"fine-run-ave-len 2", "! ERROR: Expected run ave length in range 4... 1024, not 2\n"},
        {"fine-run-ave-len 2000",
         "! ERROR: Expected run ave length in range 4... 1024, not 2000\n"},
        // Past the bits of their fields: refused, not cut to another value.
        {"run-ave-len 8", "! ERROR: run-ave-len should be in range 0..7, not 8\n"},
        {"run-ave-len -1", "! ERROR: run-ave-len should be in range 0..7, not -1\n"},
        // The extra energy precision the card defines: -4..4 of its field.
        {"shift-eng 5", "! ERROR: shift-eng should be in range -4..4, not 5\n"},
        {"shift-eng -5", "! ERROR: shift-eng should be in range -4..4, not -5\n"},
        {"shift-eng 8", "! ERROR: shift-eng should be in range -4..4, not 8\n"},
        // Several faults: the first in the order of the checks is the one said.
        {"alt mux live-on-reset live-on-win1 run-ave-len 8",
         "! Please Specify at most 1 data source (omit quals for normal ADC input)\n"},
        {"live-on-pileup lost-on-pileup shift-eng 8 fine-run-ave-len 2",
         "! ERROR: shift-eng should be in range -4..4, not 8\n"},
        {"live-on-pileup lost-on-pileup fine-run-ave-len 2",
         "! ERROR: Cannot use pileup counter for both lost events ans libe ticks\n"},
    };
    // The loop adds the final "* -1" line, so the table holds just the error line.
    for (const auto &r : refused)
        expect_refused(std::string("kelvane3 set-chan-cont 0 1 ") + r.keywords,
                       std::string(r.reply) + "* -1\n");

    // Firmware without the fine length; firmware with software scalers.
    open();
    // The same command succeeded above with kFineRunAve, so the refusal comes from the feature
    // word and not from the value 100.
    expect_refused("kelvane3 set-chan-cont 0 1 fine-run-ave-len 100",
                   "! ERROR: Requested fine control of run-ave-length but this firmware does not "
                   "support it\n* -1\n");
    open(0, kSoftScalers);
    expect_refused(
        "kelvane3 set-chan-cont 0 1 live-on-win1",
        "! ERROR: Cannot implement live ticks mode with software scalers (yet?)\n* -1\n");
    // On the earlier card this pair of keywords was refused for naming two live ticks modes. Here
    // the scaler message wins, which fixes the order of the two checks.
    expect_refused(
        "kelvane3 set-chan-cont 0 1 live-on-reset live-on-win1",
        "! ERROR: Cannot implement live ticks mode with software scalers (yet?)\n* -1\n");
}

// set-c2c shares the register at offset 2 with set-chan-cont but must merge its field into it.
// Channel 2 shows this: alt and fine-end give 0x22000000 | 1 << 27 | 1 = 0x2A000001, and
// reject-lone adds 1 << 21 for 0x2A200001.
TEST_F(ChannelCommands, NeighbourModeChangesOnlyItsBits) {
    // No feature bits are needed. The order of the commands below matters, since set-chan-cont
    // rewrites the whole word and would wipe a neighbour mode set before it.
    open();
    ko_test::expect_replies(*c, {
                                    {"kelvane3 set-chan-cont 0 -1", "* 0\n"},
                                    {"kelvane3 set-chan-cont 0 2 alt fine-end", "* 0\n"},
                                    {"kelvane3 set-c2c 0 3 reject-all", "* 0\n"},
                                    {"kelvane3 set-c2c 0 -1 reject-lone", "* 0\n"},
                                });
    EXPECT_EQ(reg(0, 2)[0], 0x22200000u);
    EXPECT_EQ(reg(2, 2)[0], 0x2A200001u);
    // Channel 3 was given reject-all first and ends with the same word as channel 0, so the later
    // mode replaces the earlier one instead of being combined with it.
    EXPECT_EQ(reg(3, 2)[0], 0x22200000u);
    expect_refused("kelvane3 set-c2c 0 -1 trigger reject-all",
                   "! ERROR: Please specify at most one neb event mode\n* -1\n");
    // The card has four channels, 0 to 3, so 4 is the first number past the end.
    expect_refused("kelvane3 set-c2c 0 4 trigger", "! ERROR: Channel 4 out of range\n* -1\n");
}

// ---------------------------------------------------------------------------
// Triggers

// A trigger-B record as its five register words (thresholds, time A, time B,
// fast, time C), laid out by the register map.
struct TrigB {
    // The defaults stand for a command without keywords: both triggers enabled, and both split
    // fields set. In enable, bit 0 is what remains with enb-cfd and bit 1 what remains with
    // enb-otd; disable clears both. A case lists just the fields that differ.
    int arm = 0, end = 0, rearm = 0, two_over = 0, enable = 3;
    int sep1 = 0, sep2 = 0, data_delay = 0, event_time = 0, avemode = 0, disable_split = 1;
    // scaled is 0 when no end-div keyword is given, 8 for end-div-4 and 9 for end-div-2. words()
    // sets bit 31 for a non-zero value and copies the low bit to bit 30, so 8 sets bit 31 and 9
    // sets both.
    int otd = 0, stretch = 0, trim = 0, otd_split = 1, scaled = 0;
    // These hold register values, not command arguments: fast-sep 4 is expected as fast_sep1 = 3,
    // and fast-ave8 as fast_ave = 3. With fast at 0 the other fields of this line have no effect
    // on words().
    int fast = 0, fast_ave = 0, fast_sep1 = 0, fast_align = 0, fast_arm = 0, fast_end = 0;
    // vary_delay and split_touching count just when vary is set, and fast_diff2 just when fast is
    // set. Otherwise words() leaves their bits at 0, whatever the record says.
    int vary = 0, vary_delay = 0, split_touching = 0, fast_diff2 = 0;
    // Packs the fields without masking, so a value too wide for its field would spill into the
    // next one; records must hold values that are already clamped. The two bits of enable are
    // split between bit 31 of the first word and bit 31 of the second.
    Words words() const {
        // Shifting is done on unsigned values, so a bit moved into position 31 does not touch a
        // sign bit.
        auto u = [](int v) { return static_cast<std::uint32_t>(v); };
        return {
            u(arm) | u(end) << 10 | u(rearm) << 20 | u(two_over) << 30 | u(enable & 1) << 31,
            u(sep1) | u(sep2) << 7 | u(data_delay) << 14 | u(event_time) << 21 | u(avemode) << 28 |
                u(disable_split) << 30 | u(enable >> 1) << 31,
            u(otd) | u(stretch) << 8 | u(trim) << 16 | u(otd_split) << 29 |
                (scaled ? 1u << 31 | u(scaled & 1) << 30 : 0),
            fast ? u(fast_ave) | u(fast_sep1) << 2 | u(fast_align) << 7 | u(fast_arm) << 11 |
                       u(fast_end) << 21 | 1u << 31
                 : 0,
            u(vary) | (vary ? u(vary_delay) << 1 | u(split_touching) << 6 : 0) |
                (fast ? u(fast_diff2) << 7 : 0),
        };
    }
};

TEST_F(ChannelCommands, TriggerBSetUps) {
    // kShortSep is left out, so a separation is stored as the delay minus 3, from 0 to 127 for
    // delays of 3 to 130. The fast and variable-width features are on because the detailed case
    // uses both.
    open(kFastOtd | kVaryCfd);
    const std::string fixed = "# Setting trigger B CFD diff1 sep=";
    // In the default set-ups a full rise time splits into a delay of half of it and a width equal
    // to it: 10 gives delay 5, stored as 2, and width 10. The data delays here equal 40 + delay +
    // width / 2 - cfd-adjust-start, so delay 8, width 20 and start 2 give 56. The event width is
    // width - start + stop, here 20 - 2 + 3 = 21.
    const struct {
        const char *what;
        // Path, channel, then the arm, end and re-arm thresholds. After these come one rise time,
        // a delay and a width, or seven timing values: two separations, data delay, event width,
        // and the over-threshold delay, stretch and trim.
        std::string line;
        // The notes are part of the contract, and so is their order: a clamp is announced before
        // the summary line that prints the clamped value. In the over-long trim case the width is
        // 4 - 50 = -46, which is reported and then raised to 2.
        std::string reply;
        // Holds what the registers must contain after clamping. In the detailed case a separation
        // of 2 falls below the minimum and is stored as 0, while 200 would be 197 and is cut to
        // 127; the data delay of 30 is stored as 27.
        TrigB rec;
    } cases[] = {
        {"default from rise time 10",
         "0 0 100 50 40 10",
         "# Building default set-up with full rise time = 10\n" + fixed +
             "2, diff2 sep=2, data_delay=50, event_width=10\n"
             "# Setting trigger B Over Threshold delay=2, stretch=5, trim=5\n* 0\n",
         {.arm = 100,
          .end = 50,
          .rearm = 40,
          .sep1 = 2,
          .sep2 = 2,
          .data_delay = 50,
          .event_time = 10,
          .otd = 2,
          .stretch = 5,
          .trim = 5}},
        {"default from delay and width, adjusted",
         "0 1 100 50 40 8 20 cfd-adjust-start 2 cfd-adjust-stop 3 otd-adjust-start 1 "
         "otd-adjust-stop 10 ave4 two-over split combined end-div-4 no-split-otd enb-cfd",
         "# Building default set-up with differentiation delay=8 and event width=20\n" + fixed +
             "5, diff2 sep=5, data_delay=56, event_width=21\n"
             "# Setting trigger B Over Threshold delay=9, stretch=9, trim=0\n* 0\n",
         {.arm = 100,
          .end = 50,
          .rearm = 40,
          .two_over = 1,
          .enable = 1,
          .sep1 = 5,
          .sep2 = 5,
          .data_delay = 56,
          .event_time = 21,
          .avemode = 2,
          .disable_split = 0,
          .otd = 9,
          .stretch = 9,
          .trim = 0,
          .otd_split = 0,
          .scaled = 8}},
        {"negative data delay and an over-long trim",
         "0 2 100 50 40 2 4 cfd-adjust-start 50 otd-adjust-start 40 end-div-2 ave8",
         "# Building default set-up with differentiation delay=2 and event width=4\n"
         "# Data delay=-6 out of range, limiting to 0\n"
         "# Over threshold event signal data = -48 out of range, limiting to 0\n"
         "# Over thresh stretch require -9 <0, limiting to 0\n"
         "# Over Threshold delay 40 is > 31, limiting to 31\n"
         "# Warning: Minimum separation with this hardware is 3, so cannot acheived 2, setting "
         "sep1:value=0 => delay=3\n"
         "# Warning: Minimum separation with this hardware is 3, so cannot acheived 2, setting "
         "sep2:value=0 => delay=3\n"
         "# Warning: Minimum event width with this hardware is 2, so cannot acheived -46, "
         "setting event_width=2\n" +
             fixed +
             "0, diff2 sep=0, data_delay=0, event_width=2\n"
             "# Setting trigger B Over Threshold delay=31, stretch=0, trim=31\n* 0\n",
         {.arm = 100,
          .end = 50,
          .rearm = 40,
          .sep1 = 0,
          .sep2 = 0,
          .data_delay = 0,
          .event_time = 2,
          .avemode = 3,
          .otd = 31,
          .stretch = 0,
          .trim = 31,
          .scaled = 9}},
        {"detailed, fast OTD and variable width",
         "0 3 300 100 80 2 200 30 1 20 20 10 fast-sep 4 fast-arm 90 fast-end 30 fast-ave8 "
         "fast-align 3 fast-diff2 vary-cfd 9 split-touching ave2 enb-otd",
         "# Warning: Minimum separation with this hardware is 3, so cannot acheived 2, setting "
         "sep1:value=0 => delay=3\n"
         "# Warning: Maximum separation with this hardware is 127, so cannot acheived 197, "
         "setting sep2:value=127 => delay=130\n"
         "# Warning: Minimum event width with this hardware is 2, so cannot acheived 1, setting "
         "event_width=2\n" +
             fixed +
             "0, diff2 sep=127, data_delay=27, event_width=2\n"
             "# Setting trigger B Over Threshold delay=20, stretch=20, trim=10\n* 0\n",
         {.arm = 300,
          .end = 100,
          .rearm = 80,
          .enable = 2,
          .sep1 = 0,
          .sep2 = 127,
          .data_delay = 27,
          .event_time = 2,
          .avemode = 1,
          .otd = 20,
          .stretch = 20,
          .trim = 10,
          .fast = 1,
          .fast_ave = 3,
          .fast_sep1 = 3,
          .fast_align = 3,
          .fast_arm = 90,
          .fast_end = 30,
          .vary = 1,
          .vary_delay = 9,
          .split_touching = 1,
          .fast_diff2 = 1}},
        {"fast-diff2 alone, disabled",
         "0 3 100 50 40 10 fast-diff2 disable",
         "# Building default set-up with full rise time = 10\n" + fixed +
             "2, diff2 sep=2, data_delay=50, event_width=10\n"
             "# Setting trigger B Over Threshold delay=2, stretch=5, trim=5\n* 0\n",
         {.arm = 100,
          .end = 50,
          .rearm = 40,
          .enable = 0,
          .sep1 = 2,
          .sep2 = 2,
          .data_delay = 50,
          .event_time = 10,
          .otd = 2,
          .stretch = 5,
          .trim = 5}},
    };
    // The order of the cases matters for the last one. It runs on channel 3 right after the
    // detailed case filled the fast and time C registers there, so its expected zeros also show
    // that a plain set-up clears them and that fast-diff2 alone sets nothing.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(cmd("kelvane3 set-trigger-b " + k.line), k.reply);
        // The text starts with a one-digit path, a space and a one-digit channel, so index 2 is
        // the channel. A new case has to keep that form.
        const int ch = k.line[2] - '0';
        const Words want = k.rec.words();
        // The record is not contiguous on the card: the first three words lie at offsets 10 to 12
        // and the last two at 21 and 22.
        EXPECT_EQ(reg(ch, 10, 3), Words(want.begin(), want.begin() + 3));
        EXPECT_EQ(reg(ch, 21, 2), Words(want.begin() + 3, want.end()));
    }
    // Notes already issued stay in front of a later error. The place where a reply breaks off
    // therefore shows how far the set-up got: a wrong argument count stops it before any note, bad
    // thresholds stop it after this one, and an incomplete fast trigger after the summary lines.
    const std::string rise = "# Building default set-up with full rise time = 10\n";
    const struct {
        const char *line;
        std::string reply;
    } refused[] = {
        {"0 0 100 50 40 10 20 30",
         "! ERROR in number of argument either specify full rise time for default set-up or all "
         "7 timing values\n"},
        {"0 0 100 200 40 10",
         rise + "! ERROR: Arm Threshold must be > end threshold otherwise Trigger Sm will "
                "imediately retrigger\n"},
        {"0 0 100 50 40 10 fast-sep 4 fast-arm 90",
         rise + fixed +
             "2, diff2 sep=2, data_delay=50, event_width=10\n"
             "# Setting trigger B Over Threshold delay=2, stretch=5, trim=5\n"
             "! ERROR: If using fast OTD trigger, please specify at least the separation, arm "
             "and end thresholds\n"},
        {"0 4 100 50 40 10", "! ERROR: kelvane3_setup_trigger_b: Channel 4 is out of range 0..3\n"},
    };
    // Each of these must be decided before the first write, although some of them print the
    // computed set-up first. A transaction count that moved would mean a half-written trigger.
    for (const auto &r : refused)
        expect_refused(std::string("kelvane3 set-trigger-b ") + r.line, r.reply + "* -1\n");

    // Firmware with short separations (1 .. 31), without variable width.
    open(kShortSep);
    // With short separations the stored value is the delay minus 1. A rise time of 80 gives a
    // delay of 40, so 39 is asked for and 31 is stored, which stands for a delay of 32. The data
    // delay is 40 + 40 + 40 = 120 and is not limited.
    EXPECT_EQ(cmd("kelvane3 set-trigger-b 0 0 100 50 40 80"),
              "# Building default set-up with full rise time = 80\n"
              "# Over Threshold delay 72 is > 31, limiting to 31\n"
              "# Warning: Maximum separation with this hardware is 31, so cannot acheived 39, "
              "setting sep1:value=31 => delay=32\n"
              "# Warning: Maximum separation with this hardware is 31, so cannot acheived 39, "
              "setting sep2:value=31 => delay=32\n" +
                  fixed +
                  "31, diff2 sep=31, data_delay=120, event_width=80\n"
                  "# Setting trigger B Over Threshold delay=31, stretch=5, trim=5\n* 0\n");
    // The same rise time of 10 as in the first case now gives a separation of 4 instead of 2,
    // since the delay of 5 is stored less 1 and not less 3. The refusal still comes before
    // anything is written.
    expect_refused("kelvane3 set-trigger-b 0 0 100 50 40 10 vary-cfd 3",
                   rise + fixed +
                       "4, diff2 sep=4, data_delay=50, event_width=10\n"
                       "# Setting trigger B Over Threshold delay=2, stretch=5, trim=5\n"
                       "! ERROR  klv3_set_trigger_b: Requestedvariable width CFD on channel 0, "
                       "but it is not supported\n* -1\n");
}

TEST_F(ChannelCommands, TriggerCSetUps) {
    // Type 2 is needed for the min-width cases.
    open(kTrigC2);
    const struct {
        const char *line;
        // The register values at offsets 13 and 14. min-width is stored less 2 and not below 0: 10
        // gives 8, 127 gives 125, and 1 gives 0. The value after the two thresholds is stored less
        // 3 at bit 20 of the second word, so 10 gives 7 while 3 and 2 both give 0.
        Words words; // servo word, thresholds
    } cases[] = {
        {"0 0 200 100 2 5 6 7", {5 | 6 << 8 | 7 << 16, 200 | 100 << 10}},
        {"0 1 200 100 10 5 6 7 ave4 two-over min-width 10",
         {5 | 6 << 8 | 7 << 16 | 8 << 21, 200 | 100 << 10 | 7 << 20 | 1 << 27 | 1 << 29}},
        {"0 2 200 100 3 1 2 3 ave16 ave8 enb-negative ignore-glitch use-det-reset-b "
         "use-det-reset-c min-width 1",
         {1 | 2 << 8 | 3 << 16 | 3u << 30, 200 | 100 << 10 | 3 << 27 | 3u << 30}},
        {"0 3 200 100 3 1 2 3 min-width 127", {1 | 2 << 8 | 3 << 16 | 125 << 21, 200 | 100 << 10}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.line);
        EXPECT_EQ(cmd(std::string("kelvane3 set-trigger-c ") + k.line), "* 0\n");
        EXPECT_EQ(reg(k.line[2] - '0', 13, 2), k.words);
    }
    // 127 was accepted above, so 200 and -1 lie on either side of the permitted range and must be
    // refused rather than clamped.
    expect_refused("kelvane3 set-trigger-c 0 0 200 100 3 1 2 3 min-width 200",
                   "! ERROR: Expected min wodth in range0..127, not 200\n* -1\n");
    expect_refused("kelvane3 set-trigger-c 0 0 200 100 3 1 2 3 min-width -1",
                   "! ERROR: Expected min wodth in range0..127, not -1\n* -1\n");
    open(kTrigC1);
    expect_refused("kelvane3 set-trigger-c 0 0 200 100 3 1 2 3 min-width 10",
                   "! ERROR: Requested trigger-C min-width feature, but firmware does nto support "
                   "it\n* -1\n");
    // An explicit min-width of 0 asks for nothing the firmware lacks, so it passes on type 1,
    // where 10 was refused.
    EXPECT_EQ(cmd("kelvane3 set-trigger-c 0 0 200 100 3 1 2 3 min-width 0"), "* 0\n");
    open();
    expect_refused("kelvane3 set-trigger-c 0 0 200 100 3 1 2 3",
                   "! ERROR: Setting trigger-C, but firmware does not support trigger-C\n* -1\n");
}

// ---------------------------------------------------------------------------
// Single setters, tables and raw registers

TEST_F(ChannelCommands, SettersTablesAndRawRegisters) {
    // These commands need no feature bits, so the plain card is enough.
    open();
    ko_test::TempDir dir;
    const std::string saved = (dir / "pileup.txt").string();
    // Raw rows: time C of trigger B is the channel's own.
    sim->regpoke("c", 1, 0, 22, {0x55});
    // The raw form for trigger B takes four words, for offsets 10 to 12 and 21. The 0x55 placed at
    // offset 22 must survive, which the check of the pair at 21 confirms. A scaling of 3.0 draws a
    // warning but still succeeds, and -1 passes without one.
    ko_test::expect_replies(
        *c, {
                {"kelvane3 dma set-trigger-regs-b 0 1 1 2 3 4", "* 0\n"},
                {"kelvane3 dma set-trigger-regs-c 0 1 5 6", "* 0\n"},
                {"kelvane3 dma set-reset-reg 0 1 7 8 9", "* 0\n"},
                {"kelvane3 dma set-glitch-reg 0 1 10 11", "* 0\n"},
                {"kelvane3 dma set-servo-regs 0 1 12 13 14", "* 0\n"},
                {"kelvane3 set-window 0 1 1 100 200", "* 0\n"},
                {"kelvane3 set-good-thres 0 1 300", "* 0\n"},
                {"kelvane3 set-scope-search 0 1 77", "* 0\n"},
                {"kelvane3 set-mwd-dc-offset 0 2 4321", "* 0\n"},
                {"kelvane3 set-adc-mux 0 -1 5 grst-from-0", "* 0\n"},
                {"kelvane3 set-scaling 0 0 3.0",
                 "# Warning: large magnitude scaling 3 on channel 0, should be 0.5 to 2.0\n* 0\n"},
                {"kelvane3 set-scaling 0 0 -1", "* 0\n"},
                {"kelvane3 set-pileup-max-width 0 -1 0 20 4000 40 save '" + saved + "'", "* 0\n"},
            });
    EXPECT_EQ(reg(1, 10, 3), (Words{1, 2, 3}));
    EXPECT_EQ(reg(1, 21, 2), (Words{4, 0x55}));
    EXPECT_EQ(reg(1, 13, 2), (Words{5, 6}));
    EXPECT_EQ(reg(1, 4, 3), (Words{7, 8, 9}));
    EXPECT_EQ(reg(1, 7, 2), (Words{10, 11}));
    EXPECT_EQ(reg(1, 17, 3), (Words{12, 13, 14}));
    // The two limits of the window share one register, the lower one in the low 16 bits and the
    // upper one above it.
    EXPECT_EQ(reg(1, 25)[0], 100u | 200u << 16);
    EXPECT_EQ(reg(1, 26)[0], 300u);
    EXPECT_EQ(reg(1, 29)[0], 77u);
    EXPECT_EQ(reg(2, 6)[0], 4321u);
    // Bits 0 to 3 hold the ADC channel and bit 15 the grst-from-0 choice. The mask leaves the
    // other bits out because the test has not set them to a known value yet.
    EXPECT_EQ(glob(10)[0] & 0x800F, 0x8005u);
    EXPECT_TRUE(std::filesystem::exists(saved));
    // All 16 low bits are set, so the result shows which ones the command owns. Selecting 2
    // without grst-from-0 rewrites the low nibble and clears bit 15, while bits 4 to 14 keep their
    // ones: 0x7FF2.
    sim->regpoke("c", 15, 15, 10, {0xFFFF});
    EXPECT_EQ(cmd("kelvane3 set-adc-mux 0 0 2"), "* 0\n");
    EXPECT_EQ(glob(10)[0], 0x7FF2u);

    // Without the range check, 16 would lose its top bit in the four-bit multiplexer field and
    // select channel 0. The value 9 would fit the field but lies past the last ADC channel, so it
    // has to be refused as well.
    const struct {
        const char *line;
        const char *reply;
    } refused[] = {
        {"set-roi 0 0 1 2 3 4 5",
         "! ERROR: Please specify complete sets or 3 values: lhs, rhs and output bins\n"},
        {"set-pileup-max-width 0 0 10 20 30",
         "! ERROR: If not specifiying single width, please specify energy/width pairs\n"},
        {"set-adc-mux 0 1 3", "! ERROR: Expected card <0 for all or 0.. 0, not 1\n"},
        // Values past the bits of their fields: refused, not cut to another.
        // The multiplexer's ADC channels, 0..8.
        {"set-adc-mux 0 -1 9", "! ERROR: ADC Channel should be in range 0..8, not 9\n"},
        {"set-adc-mux 0 -1 16", "! ERROR: ADC Channel should be in range 0..8, not 16\n"},
        {"set-adc-mux 0 0 -1", "! ERROR: ADC Channel should be in range 0..8, not -1\n"},
        {"set-diff-baseline 0 1 16 3",
         "! ERROR: Negative shift should be in range 0..15, not 16\n"},
        {"set-diff-baseline 0 1 3 -1",
         "! ERROR: Positive shift should be in range 0..15, not -1\n"},
        {"enable-diff-baseline 0 1 2", "! ERROR: Enable bit should be in range 0..1, not 2\n"},
        {"enable-trigc-magic 0 1 -1", "! ERROR: Enable bit should be in range 0..1, not -1\n"},
    };
    for (const auto &r : refused)
        expect_refused(std::string("kelvane3 ") + r.line, std::string(r.reply) + "* -1\n");
}

// The quotient table as the card holds it: each word saturates at the top
// of its 32 bits, so the table never rises; a scaling that is not a finite
// number is refused before anything is written.
TEST_F(ChannelCommands, QuotientTableStaysInsideItsWords) {
    // The scaling is an ordinary channel setting, so no feature words are needed.
    open();
    constexpr std::uint32_t kTop = 0xFFFFFFFFu;
    const struct {
        const char *scaling;
        // The listed values equal (2^31 / i + 0.5) * scaling, cut to an integer and limited to the
        // top of the word. The half is added before scaling: for 2.0 and i = 2 that gives (2^30 +
        // 0.5) * 2 = 2147483649, one more than 2^31. A change in the order of rounding shows up
        // here.
        Words first; // entries for i = 1, 2, 3
    } cases[] = {
        {"1.0", {0x80000000u, 1073741824u, 715827883u}},
        {"0.5", {1073741824u, 536870912u, 357913941u}},
        // 2^32 does not fit: the first word saturates instead of wrapping to 0.
        {"2.0", {kTop, 2147483649u, 1431655766u}},
        {"4.0", {kTop, kTop, 2863311532u}},
        {"1e10", {kTop, kTop, kTop}},
        {"1e300", {kTop, kTop, kTop}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.scaling);
        const std::string reply = cmd(std::string("kelvane3 set-scaling 0 1 ") + k.scaling);
        // Just the end is compared, because a scaling outside the usual range puts a warning line
        // in front of the success code.
        EXPECT_TRUE(reply.ends_with("* 0\n")) << reply;
        const Words table = sim->regpeek("c", 1, 3, 0, 1024);
        ASSERT_EQ(table.size(), 1024u);
        EXPECT_EQ(Words(table.begin(), table.begin() + 3), k.first);
        // Starts at 1 so that each entry has a predecessor. Equal neighbours are allowed, as
        // saturated entries are all the same. A word that wrapped instead would drop and the next
        // one would rise above it.
        for (std::size_t i = 1; i < table.size(); ++i)
            ASSERT_LE(table[i], table[i - 1]) << "entry " << i;
    }
    // Not a number, or infinite: refused, and the table of 1e300 stays.
    const Words kept = sim->regpeek("c", 1, 3, 0, 1024);
    // The first text is an expression that evaluates to not-a-number; the other two exceed the
    // range of a double and become infinities of either sign.
    for (const char *bad : {"(0.0/0.0)", "1e999", "-1e999"}) {
        SCOPED_TRACE(bad);
        const auto before = sim->transactions("c");
        const std::string reply = cmd(std::string("kelvane3 set-scaling 0 1 ") + bad);
        // rfind() with position 0 tests for a prefix. The value's printed form in the middle of
        // the message is left open, since the text for a not-a-number or an infinity can differ
        // between platforms.
        EXPECT_EQ(
            reply.rfind("! Error setting scaling in quotient BRAM: klv3_bram_init: scaling ", 0),
            0u)
            << reply;
        EXPECT_TRUE(reply.ends_with(" is not a finite number\n* -1\n")) << reply;
        // The count shows that nothing was sent, and the comparison after it that the table kept
        // its content.
        EXPECT_EQ(sim->transactions("c"), before);
        EXPECT_EQ(sim->regpeek("c", 1, 3, 0, 1024), kept);
    }
}

// ---------------------------------------------------------------------------
// Timing and synchronisation

TEST_F(ChannelCommands, TimingRegisterAAndTheFrameSourceVariable) {
    // The same second feature word as in the synchronisation test below; the first one stays 0.
    open(0, 2 << 16);
    EXPECT_EQ(cmd("kelvane3 set-timing 0 0"), "* 0\n");
    // Without keywords the debounce value is 70, in bits 16 to 23 of the register at offset 2. The
    // first time frame is a register of its own at offset 3.
    EXPECT_EQ(glob(2, 2), (Words{70u << 16, 0}));
    // The variable tells whether ipxr is the chosen frame source. A set-timing that succeeds
    // updates it, so the test reads it after both kinds of source.
    EXPECT_EQ(cmd("%kelvane3_use_ipxr"), "* 0\n");
    EXPECT_EQ(cmd("kelvane3 set-timing 0 -1 ipxr first 5 inv-f0 inv-veto loop-io radial "
                  "debounce 10 ttl-win-good-tog"),
              "* 0\n");
    // The 10 << 16 is the debounce value replacing the default 70, 12 << 24 the TTL output mode,
    // and the 5 the first frame.
    EXPECT_EQ(glob(2, 2), (Words{1 | 8 | 16 | 128 | 0x8000 | 10 << 16 | 12 << 24, 5}));
    EXPECT_EQ(cmd("%kelvane3_use_ipxr"), "* 1\n");

    // The source codes use the low bits and the TTL output modes bits 24 to 27, so each row lists
    // just the bits its keyword adds to the debounce field.
    const struct {
        const char *keyword;
        std::uint32_t word;
    } sources[] = {{"ttl-veto", 4},
                   {"ttl-both", 5},
                   {"lvds-veto", 6},
                   {"lvds-both", 7},
                   {"hw-marker", 2},
                   {"ttl-ipxr-all", 1 << 24},
                   {"ttl-run-veto", 2 << 24},
                   {"ttl-veto-gr", 4 << 24},
                   {"ttl-all-gr", 5 << 24},
                   {"ttl-win", 8 << 24},
                   {"ttl-win-live", 9 << 24},
                   {"ttl-win-live-tog", 10 << 24},
                   {"ttl-win-good-live", 11 << 24},
                   {"debounce 0", 0},
                   {"debounce 255", 0}};
    for (const auto &s : sources) {
        SCOPED_TRACE(s.keyword);
        EXPECT_EQ(cmd(std::string("kelvane3 set-timing 0 0 ") + s.keyword), "* 0\n");
        // The two debounce rows are the ends of the accepted range; the remaining rows expect the
        // default of 70.
        const std::uint32_t debounce = std::string(s.keyword) == "debounce 255" ? 255
                                       : std::string(s.keyword) == "debounce 0" ? 0
                                                                                : 70;
        // The whole word is compared, so a keyword from an earlier pass whose bits were kept would
        // fail the next one.
        EXPECT_EQ(glob(2)[0], s.word | debounce << 16);
    }
    EXPECT_EQ(cmd("%kelvane3_use_ipxr"), "* 0\n");

    // Refusals write nothing and leave the variable alone; so does a card
    // that refuses the register write.
    EXPECT_EQ(cmd("kelvane3 set-timing 0 0 ipxr"), "* 0\n");
    // The variable was set to 1 just above. These values are one step outside the 0 to 255 range
    // on each side, and 256 would otherwise spill into the TTL output bits.
    for (const std::string debounce : {"256", "-1"})
        expect_refused("kelvane3 set-timing 0 0 debounce " + debounce,
                       "! ERROR in debounce value " + debounce + ", should be 0..255\n* -1\n");
    expect_refused("kelvane3 set-timing 0 0 ttl-win ttl-win-live",
                   "! Please specify at most one alternate mode for TTL Out\n* -1\n");
    expect_refused("kelvane3 set-timing 0 0 ipxr ttl-veto",
                   "! Please Specify at most 1 time frame source (default software starting frame "
                   "0)\n* -1\n");
    // A known first frame of 9 is stored, then the card is told to refuse once. Had the command
    // gone through, it would have stored 3 and, lacking ipxr, set the variable to 0; the checks
    // below find 9 and 1.
    sim->regpoke("c", 15, 15, 3, {9});
    sim->fault("c", 1, "nack");
    const std::string reply = cmd("kelvane3 set-timing 0 -1 first 3");
    // Just the error prefix and a negative code are required, as the wording of a transport
    // failure is not what this test fixes.
    EXPECT_EQ(reply.rfind("! ERROR ", 0), 0u) << reply;
    EXPECT_NE(reply.find("\n* -"), std::string::npos) << reply;
    EXPECT_EQ(cmd("%kelvane3_use_ipxr"), "* 1\n");
    EXPECT_EQ(glob(3)[0], 9u);

    // The whole system: the source follows into the variable.
    EXPECT_EQ(cmd("kelvane3 setup-timing 0 ipxr first 6"), "* 0\n");
    EXPECT_EQ(glob(2, 2), (Words{1 | 70 << 16, 6}));
    EXPECT_EQ(cmd("%kelvane3_use_ipxr"), "* 1\n");
    EXPECT_EQ(cmd("kelvane3 setup-timing 0 ttl-both debounce 20 inv-veto"), "* 0\n");
    // This word is the starting point for the set-alt-ttl-out checks at the end. The refusals in
    // between must leave it alone.
    EXPECT_EQ(glob(2)[0], 5u | 16 | 20 << 16);
    EXPECT_EQ(cmd("%kelvane3_use_ipxr"), "* 0\n");
    expect_refused("kelvane3 setup-timing 0 debounce-others -1",
                   "! ERROR in debounce other value -1, should be 0..255\n* -1\n");
    // Both commands have to apply the same limit to the first frame.
    for (const char *line :
         {"kelvane3 setup-timing 0 first -1", "kelvane3 set-timing 0 0 first -1"})
        expect_refused(
            line, "! ERROR: first time frame should be in range 0..2147483647, not -1\n* -1\n");
    expect_refused("kelvane3 setup-timing 0 debounce 300",
                   "! ERROR in debounce value 300, should be 0..255\n* -1\n");

    // TTL outputs alone: bits 24-27, the rest kept.
    EXPECT_EQ(cmd("kelvane3 set-alt-ttl-out 0 0 ttl-win"), "* 0\n");
    EXPECT_EQ(glob(2)[0], 5u | 16 | 20 << 16 | 8 << 24);
    // With no keyword the output mode goes back to 0, while the source, the veto inversion and the
    // debounce value stay.
    EXPECT_EQ(cmd("kelvane3 set-alt-ttl-out 0 0"), "* 0\n");
    EXPECT_EQ(glob(2)[0], 5u | 16 | 20 << 16);
    expect_refused("kelvane3 set-alt-ttl-out 0 0 ttl-win ttl-all-gr",
                   "! Please specify at most one alternate mode for TTL Out\n* -1\n");
}

TEST_F(ChannelCommands, SyncWiringUserSyncAndGlobalReset) {
    open(0, 2 << 16);
    // The entries run in order and build on each other. 32770 is 0x8002; after idc the answer is a
    // plain 3, so the second setting replaces the first one, bit 15 included. The sync mode is
    // read back through the library and not from a register.
    ko_test::expect_replies(
        *c,
        {
            {"kelvane3 set-sync-mode 0", "! ERROR: Please specify exactly one sync mode\n* -1\n"},
            {"kelvane3 set-sync-mode 0 idc lemo-daisy",
             "! ERROR: Please specify exactly one sync mode\n* -1\n"},
            {"kelvane3 set-sync-mode 0 mid-plane",
             "! ERROR: Setting sync mode: klv3_set_sync_mode: sync_mode=4 => "
             "KLV3_SYNC_MIDPLANE not supported on KELVANE3\n* -1\n"},
            {"kelvane3 set-sync-mode 0 lemo-daisy global-reset 0", "* 0\n"},
            {"klv3-test sync-mode 0", "* 32770\n"},
            {"kelvane3 set-sync-mode 0 idc", "* 0\n"},
            {"klv3-test sync-mode 0", "* 3\n"},
            {"kelvane3 set-user-tsync 0 0 standalone glob-reset",
             "! ERROR: Please specifiy at most one user time stamp sync mode\n* -1\n"},
        });
    // mode is the value expected in the three bits from bit 9 of global register 0. Giving no
    // keyword means the same as framing.
    const struct {
        const char *keyword;
        std::uint32_t mode;
    } tsync[] = {{"standalone", 1}, {"glob-reset", 4}, {"test-alone", 6}, {"framing", 0}, {"", 0}};
    for (const auto &t : tsync) {
        // Starting from all ones shows both halves of the rule: the three mode bits are cleared
        // before the new value goes in, and the other 29 bits are kept. Starting from zero would
        // hide either error.
        sim->regpoke("c", 15, 15, 0, {0xFFFFFFFF});
        EXPECT_EQ(cmd(std::string("kelvane3 set-user-tsync 0 -1 ") + t.keyword), "* 0\n");
        EXPECT_EQ(glob(0)[0], (0xFFFFFFFFu & ~(7u << 9)) | t.mode << 9) << t.keyword;
    }

    // The second command gives some of the arguments but not all, and must be refused rather than
    // taken as a request to disable. The enable bit checked afterwards is still set.
    ko_test::expect_replies(
        *c, {
                {"kelvane3 set-glob-rst-gen 0 0 100 1000 120 1001 sync 2000", "* 0\n"},
                {"kelvane3 set-glob-rst-gen 0 0 100 1000",
                 "! ERROR: Please specify just path and card to disbale global reset generator or "
                 "specify all arguments\n* -1\n"},
            });
    // The last delay goes into the low 12 bits at offset 14 and the sync value above them.
    EXPECT_EQ(glob(13, 2)[1], 1001u | 2000u << 12);
    EXPECT_EQ(glob(13)[0] & 1, 1u);
    EXPECT_EQ(cmd("kelvane3 set-glob-rst-gen 0 0"), "* 0\n");
    // Path and card alone switch the generator off, which clears bit 0 at offset 13.
    EXPECT_EQ(glob(13)[0] & 1, 0u);
    // A failed disable answers with the library's code alone.
    EXPECT_EQ(cmd("kelvane3 set-glob-rst-gen 7 0"), "* -2\n");
}

} // namespace
