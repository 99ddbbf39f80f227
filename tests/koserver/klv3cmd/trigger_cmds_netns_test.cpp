// The trigger-B and trigger-C subtrees through a real session against a
// simulated card: saved scripts replayed by `include` give back every
// trigger register word (disabled channels included), single changes with
// their clamp lines and the words they give, and refusals that write
// nothing.  The change engines are reached as the calibration commands
// reach them, through the test server's `klv3-test` rows.

#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/tempdir.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kKelvane3 = 0x00001003;
// Feature word 1: trigger-C type 2 (minimum width), fast OTD and
// variable-width CFD.
constexpr std::uint32_t kFirmware = 0x20 | 0x200 | 0x400;

// A file that cannot be opened gives an empty string, so a save that wrote nothing shows up as a
// text mismatch in the caller.
std::string read_file(const std::string &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every test starts from a configured card of four channels with the features of kFirmware.
// Commands go through the server, but register words are read from the simulator, so a check sees
// what reached the card and not what the server reports.
class TriggerCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS();
        sim = std::make_unique<ko_test::Klv3Sim>();
        card = sim->card("c", "gen1", "port2=+1");
        // The feature words are in place before the configuration below; a test that wants other
        // firmware has to close, set the board and configure again.
        sim->board("c", kKelvane3, 4, 0, kFirmware, 0);
        server = std::make_unique<ko_test::ServerProcess>(KLV3CMD_SERVER_PATH);
        c = server->connect();
        ASSERT_EQ(cmd("klv3-test config 0 1 '" + card.address + "' " + std::to_string(card.port1)),
                  "* 0\n");
    }
    void TearDown() override {
        c.reset();
        server.reset();
    }
    std::string cmd(const std::string &line) { return c->command(line); }
    // A set-up command that must succeed (after its "# " lines).
    void set_b(const std::string &line) {
        const std::string reply = cmd(line);
        // Guards the substr below: with fewer than four characters, size() - 4 would wrap round
        // and substr would throw.
        ASSERT_GE(reply.size(), 4u);
        EXPECT_EQ(reply.substr(reply.size() - 4), "* 0\n") << line << ": " << reply;
    }
    // Every trigger word of a channel: B thresholds, time A, time B, C servo,
    // C thresholds, B fast, B time C.
    Words trigger_words(int chan) {
        // Offsets 10 to 14 of region 0, then 21 and 22, seven words in the order named above. The
        // offsets in the case tables below are the same ones.
        Words w = sim->regpeek("c", chan, 0, 10, 5);
        for (std::uint32_t v : sim->regpeek("c", chan, 0, 21, 2)) w.push_back(v);
        return w;
    }
    // Field of a register word.
    std::uint32_t field(int chan, int offset, int first, int width) {
        // Bits first to first + width - 1, moved down to bit 0: first 7 and width 7 shift by 7 and
        // mask with 0x7F. The width must stay below 32, where the shift of 1u would be undefined.
        return (sim->regpeek("c", chan, 0, offset)[0] >> first) & ((1u << width) - 1);
    }
    // Checks the whole reply, status line included, and compares all four channels before and
    // after. A command for channel -1 could be refused at a later channel after writing an earlier
    // one, and this would show it.
    void expect_nothing_written(const std::string &line, const std::string &reply) {
        Words before;
        for (int ch = 0; ch < 4; ++ch)
            for (std::uint32_t v : trigger_words(ch)) before.push_back(v);
        EXPECT_EQ(cmd(line), reply) << line;
        Words after;
        for (int ch = 0; ch < 4; ++ch)
            for (std::uint32_t v : trigger_words(ch)) after.push_back(v);
        EXPECT_EQ(after, before) << line;
    }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    ko_test::SimCard card;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
};

TEST_F(TriggerCommands, SavedScriptsReplayEveryTriggerWord) {
    // One line per channel, each with a different mix of options, in both the short form and the
    // long form with ten numbers. Channel 3 is disabled, to show that its settings survive a save
    // as well.
    const char *const set_b[] = {
        "0 0 100 50 40 10 ave2 combined end-div-4 no-split-otd",
        ("0 1 300 100 80 5 9 30 20 8 12 6 fast-sep 4 fast-arm 90 fast-end 30 fast-ave4 "
         "fast-align 3 fast-diff2 ave8 end-div-2 two-over split"),
        "0 2 200 100 50 8 20 vary-cfd 9 split-touching enb-otd ave4",
        "0 3 100 50 40 10 disable",
    };
    const char *const set_c[] = {
        "0 0 200 100 5 1 2 3",
        "0 1 210 110 9 4 5 6 ave4 two-over min-width 10",
        "0 2 220 120 2 7 8 9 ave8 enb-negative",
        "0 3 230 130 12 10 11 12 ave16 ignore-glitch min-width 20",
    };
    // The status is searched for because set-trigger-b may print lines before it; set-trigger-c
    // below must answer with the status alone.
    for (const char *line : set_b)
        EXPECT_NE(cmd(std::string("kelvane3 set-trigger-b ") + line).find("* 0\n"),
                  std::string::npos)
            << line;
    for (const char *line : set_c)
        EXPECT_EQ(cmd(std::string("kelvane3 set-trigger-c ") + line), "* 0\n") << line;
    // The reference for the replay: the words as the original commands left them.
    std::vector<Words> saved;
    for (int ch = 0; ch < 4; ++ch) saved.push_back(trigger_words(ch));
    // The OR is 0 only if bit 31 is clear in both the threshold word and the time A word.
    EXPECT_EQ(field(3, 10, 31, 1) | field(3, 11, 31, 1), 0u) << "channel 3 disabled";

    ko_test::TempDir dir;
    const std::string b = (dir / "trigb.inc").string();
    const std::string cfile = (dir / "trigc.inc").string();
    ko_test::expect_replies(*c, {
                                    {"kelvane3 trigger-b save 0 '" + b + "'", "* 0\n"},
                                    {"kelvane3 trigger-c save 0 '" + cfile + "'", "* 0\n"},
                                });
    // The script holds values as they took effect: the third number of channel 2 was given as 2
    // and is saved as 3. The comparison of words after the replay shows that both give the same
    // registers.
    EXPECT_EQ(read_file(cfile), "kelvane3 set-trigger-c 0 0 200 100 5 1 2 3\n"
                                "kelvane3 set-trigger-c 0 1 210 110 9 4 5 6 ave4 two-over "
                                "min-width 10\n"
                                "kelvane3 set-trigger-c 0 2 220 120 3 7 8 9 ave8 enb-negative\n"
                                "kelvane3 set-trigger-c 0 3 230 130 12 10 11 12 ave16 "
                                "ignore-glitch min-width 20\n");
    const std::string script_b = read_file(b);
    // Channel 3 was set with four numbers and is saved in the long form with ten, and it keeps its
    // disable.
    EXPECT_NE(script_b.find("kelvane3 set-trigger-b 0 3 100 50 40 5 5 53 10 2 5 5 disable\n"),
              std::string::npos)
        << script_b;
    // The ten numbers of channel 1 come back as given. The options follow the save's own order,
    // with enb-cfd and enb-otd spelled out though the command did not name them, and the two
    // spaces after "fast-sep 4" are part of the text compared.
    EXPECT_NE(script_b.find("kelvane3 set-trigger-b 0 1 300 100 80 5 9 30 20 8 12 6 ave8 enb-cfd "
                            "enb-otd two-over split end-div-2 fast-ave4 fast-sep 4  fast-align 3 "
                            "fast-arm 90 fast-end 30 fast-diff2\n"),
              std::string::npos)
        << script_b;

    // Overwrite every channel, then replay.
    EXPECT_NE(cmd("kelvane3 set-trigger-b 0 -1 1000 10 10 20").find("* 0\n"), std::string::npos);
    EXPECT_EQ(cmd("kelvane3 set-trigger-c 0 -1 5 1 10 1 1 1"), "* 0\n");
    // Proves that the overwrite reached the last, disabled channel; otherwise the comparison below
    // could hold without the scripts doing anything.
    EXPECT_NE(trigger_words(3), saved[3]);
    EXPECT_NE(cmd("include '" + b + "'").find("* 0\n"), std::string::npos);
    EXPECT_NE(cmd("include '" + cfile + "'").find("* 0\n"), std::string::npos);
    // The overwrite went to both triggers, so these words match only if both scripts were replayed
    // in full.
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(trigger_words(ch), saved[ch]) << "channel " << ch;

    // Files that cannot be written.
    const std::string bad = (dir / "no-such" / "x.inc").string();
    // The parent directory is missing, which stops root too, where file permissions would not.
    ko_test::expect_replies(
        *c, {
                {"kelvane3 trigger-b save 0 '" + bad + "'",
                 "! ERROR: Cannot open output file " + bad +
                     " for kelvane3 trigger-b setup: No such file or directory\n* -1\n"},
                {"kelvane3 trigger-c save 0 '" + bad + "'",
                 "! ERROR: Cannot open output file " + bad +
                     " for kelvane3 trigger-c setup: No such file or directory\n* -1\n"},
            });
}

// The rows of the first table run in order on the same registers, so a row may depend on what an
// earlier one left; a new row belongs where its starting values still hold.
TEST_F(TriggerCommands, TriggerBChanges) {
    // Channel 0: data delay 3, event time 10; channel 1 fast OTD with
    // alignment 3 on the OTD delay; channel 2 stretch 10, trim 4, event
    // time 60.
    set_b("kelvane3 set-trigger-b 0 0 100 50 40 5 5 6 10 20 5 5");
    // The OTD delay starts at 20. When set-fast-align later raises the alignment from 3 to 15, the
    // delay drops by the same 12, which gives the 8 checked after the table.
    set_b("kelvane3 set-trigger-b 0 1 100 50 40 5 5 50 10 20 5 5 fast-sep 4 fast-arm 90 "
          "fast-end 30 fast-align 3");
    set_b("kelvane3 set-trigger-b 0 2 100 50 40 5 5 50 60 20 10 4");
    // Same set-up as channel 2, so that one channel shows the stretch and the other the trim of
    // adjust-otd-stop.
    set_b("kelvane3 set-trigger-b 0 3 100 50 40 5 5 50 60 20 10 4");

    // The CFD rows belong together: moving the start by 5 takes the data delay to 3 - 5 = -2, held
    // at 0, and the event time to 10 - 5 = 5, which the stop change by 0 then leaves as it is. For
    // adjust-otd-stop the stretch goes from 10 to 10 + 2 = 12, and the trim stays 4 with a second
    // number of 0. Rows for channel -1 are checked on channel 3, the last one the command has to
    // reach.
    const struct {
        const char *line;
        const char *reply;
        int chan, offset, first, width; // the field then checked
        std::uint32_t value;
    } cases[] = {
        {"set-sep1 0 0 0", "# Limiting sep1=0 => separation of 3 for chan 0\n* 0\n", 0, 11, 0, 7,
         0},
        {"set-sep2 0 0 200", "# Limiting max sepation to 127\n* 0\n", 0, 11, 7, 7, 127},
        {"adjust-cfd-start 0 0 5", "# Data delay=-2 out of range on chan 0, limiting to 0\n* 0\n",
         0, 11, 14, 7, 0},
        {"adjust-cfd-stop 0 0 0", "* 0\n", 0, 11, 21, 7, 5},
        {"adjust-otd-stop 0 2 2", "* 0\n", 2, 12, 8, 6, 12},
        {"adjust-otd-stop 0 3 2 0", "* 0\n", 3, 12, 16, 5, 4},
        {"set-fast-align 0 1 20",
         "# Warning: Adjusting fast align on channel 1: change 20 makes delay > 15, limiting to "
         "15\n* 0\n",
         1, 21, 7, 4, 15},
        {"set-cfd-width 0 1 0", "* 0\n", 1, 11, 21, 7, 0},
        {"reset-otd 0 -1 63", "* 0\n", 3, 12, 8, 6, 63},
        {"reset-otd 0 -1 1 31", "* 0\n", 3, 12, 16, 5, 31},
        {"set-ave-mode 0 2 ave4", "* 0\n", 2, 11, 28, 2, 2},
        {"set-scaled-end-thres 0 2 end-div-2", "* 0\n", 2, 12, 30, 2, 3},
        {"set-fast-end-thres 0 1 1023", "* 0\n", 1, 21, 21, 10, 1023},
        {"set-rearm-thres 0 -1 0", "* 0\n", 3, 10, 20, 10, 0},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(cmd(std::string("kelvane3 trigger-b ") + k.line), k.reply) << k.line;
        // Checked after the reply, so a row pins both the warning and the clamped value: a
        // separation of 200 reads back as 127, the most that 7 bits hold.
        EXPECT_EQ(field(k.chan, k.offset, k.first, k.width), k.value) << k.line;
    }
    // The fast alignment moved channel 1's OTD delay by 15 - 3.
    EXPECT_EQ(field(1, 12, 0, 5), 8u);

    // Values here lie just beyond limits the first table accepts, such as a stretch of 64 after 63
    // and a trim of 32 after 31. The fast changes are refused on channel 0 because only channel 1
    // was set up with the fast options. The timing bound of 268435456 is 2^28, so as many as seven
    // such values still add up within a 32-bit int.
    const struct {
        const char *line;
        const char *reply;
    } refused[] = {
        {"kelvane3 trigger-b set-arm-thres 0 -1 1024",
         "! Threshold 1024 for chan 0 is out of range 0..1023\n"},
        {"kelvane3 trigger-b set-end-thres 0 2 -1", "! Threshold -1 for chan 2 is out of range 0..1023\n"},
        {"kelvane3 trigger-b reset-otd 0 -1 64",
         "# ERROR: Required OTD stretch in range 0...63, not 64\n"},
        {"kelvane3 trigger-b reset-otd 0 -1 0 32",
         "# ERROR: Required OTD trim in range 0...31, not 32\n"},
        {"kelvane3 trigger-b set-fast-align 0 0 2",
         "! ERROR: Attempt to adjust fast align when dual differential it is not enabled\n"},
        {"kelvane3 trigger-b set-fast-arm-thres 0 0 2",
         "! ERROR: Attempt to set fast arm threshold when dual differential it is not enabled\n"},
        {"kelvane3 trigger-b adjust-vary-cfd 0 -1 2",
         "! ERROR: K2_CHANGE_VARIABLE_DELAY not implememtned yet, use CHANGE_CFD STOP|START\n"},
        {"kelvane3 trigger-b set-sep1 0 4 5",
         "! ERROR: kelvane3_trigger_b_change: Expected channel=4 in range 0..3 or -1 for all\n"},
        {"kelvane3 trigger-b reset-otd 0 4",
         "! ERROR: kelvane3_trigger_b_set_otd: Expected channel=4 in range 0..3 or -1 for all\n"},
        {"klv3-test trigb-change 0 -1 2 1024 0 0", "! Threshold 1024 for chan 0 is out of range 0..1023\n"},
        // Timings whose sums would leave an int.
        {"kelvane3 set-trigger-b 0 0 100 50 40 2147483647",
         "! ERROR: Trigger B timing value 2147483647 is beyond +-268435456 cycles\n"},
        {"kelvane3 set-trigger-b 0 0 100 50 40 5 -2147483648",
         "! ERROR: Trigger B timing value -2147483648 is beyond +-268435456 cycles\n"},
        {"kelvane3 set-trigger-b 0 0 100 50 40 5 5 cfd-adjust-start -2147483648",
         "! ERROR: Trigger B timing value -2147483648 is beyond +-268435456 cycles\n"},
        {"kelvane3 set-trigger-b 0 1 100 50 40 5 5 50 10 20 5 5 fast-sep -2147483648 fast-arm 90 "
         "fast-end 30",
         "! ERROR: Trigger B timing value -2147483648 is beyond +-268435456 cycles\n"},
    };
    // The rows hold only the message; the failing status is added here.
    for (const auto &r : refused) expect_nothing_written(r.line, std::string(r.reply) + "* -1\n");
    // Unknown change codes name where they were refused.
    for (const char *code : {"0", "17", "21", "-3"}) {
        // The accepted codes are not one unbroken range: 17 is refused although 20 works below.
        const std::string reply =
            cmd(std::string("klv3-test trigb-change 0 -1 ") + code + " 1 0 0");
        // Only the text before " at " is compared, since the place named after it changes when the
        // source is edited. If " at " were missing, find would give npos, the whole reply would be
        // compared and the check would fail.
        EXPECT_EQ(reply.substr(0, reply.find(" at ")),
                  std::string("! ERROR: Unknown triggerb change ") + code)
            << reply;
        EXPECT_NE(reply.find("\n* -1\n"), std::string::npos) << reply;
    }
    // The CFD window of code 20: data delay less 4, event time by 10 - 4.
    ASSERT_EQ(cmd("klv3-test trigb-change 0 2 20 4 0 10"), "* 0\n");
    // The set-up's 50 is held as 47, three less, just as channel 0's 6 is held as 3; 47 - 4 = 43.
    EXPECT_EQ(field(2, 11, 14, 7), 43u);
    // The event time follows both ends of the window: 60 + 10 - 4 = 66.
    EXPECT_EQ(field(2, 11, 21, 7), 66u);
}

TEST_F(TriggerCommands, TriggerCChanges) {
    // All four channels start alike, so the changes for channel -1 can be checked with one
    // expected value.
    ASSERT_EQ(cmd("kelvane3 set-trigger-c 0 -1 200 100 10 30 5 5"), "* 0\n");
    ko_test::expect_replies(*c, {
                                    {"kelvane3 trigger-c set-sep 0 -1 2",
                                     "# Limiting sep1=0 => separation of 3 for chan 0\n"
                                     "# Limiting sep1=0 => separation of 3 for chan 1\n"
                                     "# Limiting sep1=0 => separation of 3 for chan 2\n"
                                     "# Limiting sep1=0 => separation of 3 for chan 3\n* 0\n"},
                                    {"kelvane3 trigger-c set-min-width 0 -1 10", "* 0\n"},
                                });
    for (int ch = 0; ch < 4; ++ch) {
        // A field of 0 stands for a separation of 3, the smallest there is, so the requested 2
        // ends up here with a line for each channel.
        EXPECT_EQ(field(ch, 14, 20, 7), 0u) << ch;
        // The width is held as two less than asked: 10 gives 8. In the table below a width of 1
        // stops at 0 instead of going negative.
        EXPECT_EQ(field(ch, 13, 21, 7), 8u) << ch;
    }
    // The rows all act on channel 0 and build on one another. For adjust-otd-start the delay of 30
    // plus 4 would be 34, and its 5-bit field stops at 31.
    const struct {
        const char *line;
        const char *reply;
        int offset, first, width;
        std::uint32_t value;
    } cases[] = {
        {"set-min-width 0 0 1", "* 0\n", 13, 21, 7, 0},
        {"set-sep 0 0 200", "# Limiting max sepation to 127\n* 0\n", 14, 20, 7, 127},
        {"adjust-otd-stop 0 0 3", "* 0\n", 13, 16, 4, 2},
        {"adjust-otd-stop 0 0 10 99", "* 0\n", 13, 8, 6, 13},
        {"adjust-otd-start 0 0 4",
         "# Trig-C over Threshold delay 34 is > 31 on chan 0, limiting to 31\n* 0\n", 13, 0, 5, 31},
        {"set-ave-mode 0 0 ave8", "* 0\n", 14, 27, 2, 2},
        {"set-arm-thres 0 0 1023", "* 0\n", 14, 0, 10, 1023},
        {"set-end-thres 0 0 0", "* 0\n", 14, 10, 10, 0},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(cmd(std::string("kelvane3 trigger-c ") + k.line), k.reply) << k.line;
        EXPECT_EQ(field(0, k.offset, k.first, k.width), k.value) << k.line;
    }
    // This field read 13 after the second adjust-otd-stop row. Moving the start by 4 took the full
    // 4 off it, 13 - 4 = 9, though the delay itself could only grow by 1.
    EXPECT_EQ(field(0, 13, 8, 6), 9u);
    const struct {
        const char *line;
        const char *reply;
    } refused[] = {
        {"kelvane3 trigger-c set-min-width 0 -1 128",
         "! ERROR: Expected Trigger-C minimum width in range 0..127, not 128\n"},
        {"kelvane3 trigger-c set-arm-thres 0 -1 1024",
         "! Threshold 1024 for chan 0 is out of range 0..1023\n"},
        {"kelvane3 trigger-c set-sep 0 4 5",
         "! ERROR: kelvane3_trigger_c_change: Expected channel=4 in range 0..3 or -1 for all\n"},
    };
    // Run after the changes above, so the words that must stay put are no longer those of the
    // set-up.
    for (const auto &r : refused) expect_nothing_written(r.line, std::string(r.reply) + "* -1\n");
    const std::string reply = cmd("klv3-test trigc-change 0 -1 3 1");
    // As for trigger B, the place named after " at " is left out of the comparison.
    EXPECT_EQ(reply.substr(0, reply.find(" at ")), "! ERROR: Unknown trigger-C change 3") << reply;
}

// Firmware without trigger C refuses its changes, as it refuses setting it.
TEST_F(TriggerCommands, TriggerCChangesNeedTheTrigger) {
    // Closing comes first and configuring last, so the server meets the card afresh with feature
    // words of 0, without the trigger-C type that SetUp gave it.
    ASSERT_EQ(cmd("klv3-test close 0"), "* 0\n");
    sim->board("c", kKelvane3, 4, 0, 0, 0);
    ASSERT_EQ(cmd("klv3-test config 0 1 '" + card.address + "' " + std::to_string(card.port1)),
              "* 0\n");
    // The arguments are ones that would be in range with the trigger present, so the refusal can
    // come only from the firmware. A change for channel -1 gives the message once, not once per
    // channel.
    for (const char *line :
         {"set-arm-thres 0 -1 3", "set-end-thres 0 1 3", "set-sep 0 0 5", "adjust-otd-start 0 -1 1",
          "adjust-otd-stop 0 3 2", "set-ave-mode 0 -1 ave4", "set-min-width 0 2 10"})
        expect_nothing_written(
            std::string("kelvane3 trigger-c ") + line,
            "! ERROR: Setting trigger-C, but firmware does not support trigger-C\n* -1\n");
}

} // namespace
