// The reset, glitch, reset-crosstalk, servo and crosstalk-correction
// commands through a real session against a simulated card: keyword sets
// against the exact channel words, the reset tail table from a local file,
// and refusals that leave the words as they were.  The firmware answers
// (detector kinds, padding, servo timing features) come from the card's
// feature words, so each case picks its firmware.

#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/tempdir.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;

// Every open() gives the simulated board this same value, so the cases differ in their two feature
// words and not in the board itself.
constexpr std::uint32_t kKelvane3 = 0x00001003;
// Feature word 0: reset detector kind in nibble 4, glitch detector kind in
// nibble 6 (bit 3 of it: reset-crosstalk padding).
constexpr std::uint32_t kResetDet1 = 0x10000;
// Kind 2 takes long-hold-off; kind 1 refuses that keyword, and a zero nibble refuses to enable the
// detector at all.
constexpr std::uint32_t kResetDet2 = 0x20000;
// With kind 1 the glitch pre-time stops at 31, where kind 3 goes up to 511, and reset-crosstalk
// padding is refused.
constexpr std::uint32_t kGlitch1 = 0x1000000;
// Nibble 6 is 0xB, which is 8 | 3: the padding bit together with detector kind 3.
constexpr std::uint32_t kGlitch3Padding = 0xB000000;
// Feature word 1: servo details in nibble 6 (bi-linear time, reset
// pre-time).
constexpr std::uint32_t kServoTiming = 0xC000000;

// Channel register words (region 0).
enum { kResetA = 4, kGlitchA = 7, kXtkA = 9, kServoA = 17, kXtkC = 23, kXtkB = 27, kRstXtk = 30 };

// Fixture with a fresh simulator, server process and client connection for each test. A test calls
// open() before its first card command, and may call it again to go on with other firmware.
class ResetServoCommands : public ::testing::Test {
  protected:
    // The order matters: the card comes from the simulator, and the client comes from the running
    // server. No card is configured here, since the feature words differ from test to test.
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS();
        sim = std::make_unique<ko_test::Klv3Sim>();
        card = sim->card("c", "gen1", "port2=+1");
        server = std::make_unique<ko_test::ServerProcess>(KLV3CMD_SERVER_PATH);
        c = server->connect();
    }
    // The client goes before the server it is connected to. The simulator is destroyed later with
    // the fixture's members, so the server still has its card while it shuts down.
    void TearDown() override {
        c.reset();
        server.reset();
    }
    // Sets the feature words, then configures the card in the server. On a second call the old
    // session is closed first, so that the new one starts against the new words. A failed ASSERT
    // returns from open() alone, not from the test that called it.
    void open(std::uint32_t w0, std::uint32_t w1 = 0) {
        if (opened) cmd("klv3-test close 0");
        sim->board("c", kKelvane3, 4, w0, w1, 0);
        ASSERT_EQ(cmd("klv3-test config 0 1 '" + card.address + "' " + std::to_string(card.port1)),
                  "* 0\n");
        // Set after the config succeeded, so the next open() knows there is a session to close.
        opened = true;
    }
    // Returns the whole reply: any "#" or "!" message lines, then the status line, "* 0" for
    // success or "* -1" for a refusal.
    std::string cmd(const std::string &line) { return c->command(line); }
    // Reads n words of region 0, starting at one of the offsets in the enum above. The tail table
    // is in region 2 and is read with regpeek directly.
    Words reg(int chan, int offset, int n = 1) { return sim->regpeek("c", chan, 0, offset, n); }
    // A refusal: its reply, and channel 0's words unchanged.
    void expect_refused(const std::string &line, const std::string &reply) {
        // The 32 words cover offsets 0 to 31 and so every register in the enum, the highest being
        // kRstXtk at 30. Other channels and region 2 are not compared.
        const Words before = reg(0, 0, 32);
        EXPECT_EQ(cmd(line), reply) << line;
        EXPECT_EQ(reg(0, 0, 32), before) << line;
    }

    // Declared first and therefore destroyed last, after the client and the server that use the
    // simulated card.
    std::unique_ptr<ko_test::Klv3Sim> sim;
    ko_test::SimCard card;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
    bool opened = false;
};

TEST_F(ResetServoCommands, ResetCorrectionAndTailTable) {
    open(kResetDet2);
    for (int ch = 0; ch < 4; ++ch) {
        // Non-zero seeds show which bits the command writes: the first word is replaced whole,
        // while the second and third must survive unless an option addresses them.
        sim->regpoke("c", ch, 0, kResetA, {0x1234, 0x5678, 0x9ABCDEF0});
        // Region 2 holds the 1024-word tail table. Filling it with 0x77 proves that a command
        // without tail-sub clears it, rather than finding it already zero.
        sim->regpoke("c", ch, 2, 0, Words(1024, 0x77));
    }
    // Channel -1 means all channels. Without req-thres the upper half of the first word becomes
    // 0xFFFF, and the stretch 100 goes in the low bits.
    EXPECT_EQ(cmd("kelvane3 set-reset-corr 0 -1 100"), "* 0\n");
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(reg(ch, kResetA, 3), (Words{0xFFFF0000 | 100, 0x5678, 0x9ABCDEF0})) << ch;
        EXPECT_EQ(sim->regpeek("c", ch, 2, 0, 1024), Words(1024, 0)) << ch;
    }
    // The largest values accepted: stretch 1023 in the low ten bits and delay 15 from bit 12. A
    // threshold of 0 clears the upper half, and extend replaces just the low half of the third
    // word, so 0x9ABCDEF0 becomes 0x9ABCFFFF.
    EXPECT_EQ(cmd("kelvane3 set-reset-corr 0 1 1023 delay 15 req-thres 0 extend 65535"), "* 0\n");
    EXPECT_EQ(reg(1, kResetA, 3), (Words{1023 | 1 << 11 | 15 << 12, 0x5678, 0x9ABCFFFF}));

    // The tail table from a file on the server, fetched for each channel.
    ko_test::TempDir dir;
    const std::string tail = (dir / "tail.txt").string();
    {
        // The inner block closes the stream, so the whole table is on disk before the server is
        // told to read it.
        std::ofstream out(tail);
        // A rising ramp, 0 to 3069, makes each entry different, so a shifted, repeated or missing
        // value would show in the comparison.
        for (int i = 0; i < 1024; ++i) out << i * 3 << "\n";
    }
    EXPECT_EQ(cmd("kelvane3 set-reset-corr 0 -1 5 tail-sub from-local-file '" + tail + "'"),
              "* 0\n");
    Words want(1024);
    for (int i = 0; i < 1024; ++i)
        want[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(i * 3);
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(sim->regpeek("c", ch, 2, 0, 1024), want) << ch;

    // A null reply marks the case whose full text is not pinned down. Numeric cases sit just past
    // a limit where possible, such as stretch 1024 or delay 16.
    const struct {
        const char *line;
        const char *reply;
    } refused[] = {
        {"0 0 5 req-thres 70000",
         "! ERROR : Expected reset request Threshold in range 0..65535 not 70000\n"},
        {"0 0 1024", "! ERROR in reset stretch time 1024, expected 0..1023\n"},
        {"0 0 5 delay 16", "! ERROR : Expected reset delay in range 0.. 15 not 16\n"},
        {"0 4 5", "! ERROR: setting reset options chan=4 > 3\n"},
        {"0 0 5 tail-sub from-local-file '/no/such/file'", nullptr},
    };
    for (const auto &r : refused) {
        const std::string line = std::string("kelvane3 set-reset-corr ") + r.line;
        if (r.reply) {
            expect_refused(line, std::string(r.reply) + "* -1\n");
        } else {
            // For the missing file just the closing error and status are looked for, as other
            // message text may come before them. The registers are not compared in this case.
            const std::string reply = cmd(line);
            EXPECT_NE(reply.find("! Unified write system returned error\n* -1\n"),
                      std::string::npos)
                << reply;
        }
    }
}

TEST_F(ResetServoCommands, ResetDetectorEndModes) {
    open(kResetDet2);
    sim->regpoke("c", 0, 0, kResetA, {0xFFFF0064, 0x12345678, 0xAAAA5555});
    // With no keywords the detector is switched off by zeroing the second word alone; the first
    // and third keep their seeded values.
    EXPECT_EQ(cmd("kelvane3 set-reset-det 0 0"),
              "# Disabling Reset detection: Reset_a=FFFF0064, Reset_b=00000000, "
              "Reset_c=aaaa5555\n* 0\n");
    EXPECT_EQ(reg(0, kResetA, 3), (Words{0xFFFF0064, 0, 0xAAAA5555}));

    // Thresholds are stored divided by 16 and rounded down: -100 gives -7, or 0x7F9 in eleven
    // bits, and diff -50 gives -4, or 0xFFC in twelve. Separation 16 is stored as 0. The top two
    // bits of b hold the end mode: 1 fixed, 2 diff, 3 level. The field from bit 23 takes the fixed
    // time or the hold-off.
    const struct {
        const char *keywords;
        std::uint32_t b, c;
    } modes[] = {
        {"sep 16 diff-thres -100 data-delay 10 fixed 20",
         10 << 4 | 0x7F9u << 12 | 20 << 23 | 1u << 30, 0x00005555},
        {"sep 2 diff-thres -32768 data-delay 63 sum2 diff -50 hold-off 7 long-hold-off 3",
         2 | 63 << 4 | 1 << 10 | 7 << 23 | 2u << 30, 0xFFC35555},
        {"sep 3 diff-thres -16 data-delay 0 sum2 sum4 level 65535 hold-off 63",
         3 | 1 << 11 | 0x7FFu << 12 | 63u << 23 | 3u << 30, 0xFFF05555},
    };
    // The registers are not seeded again between modes, so each pass also shows that the previous
    // mode's bits are gone. The low half of the third word, 0x5555, belongs to other settings and
    // must stay.
    for (const auto &m : modes) {
        const std::string reply = cmd(std::string("kelvane3 set-reset-det 0 0 ") + m.keywords);
        // Just the status line is compared, its four characters being "* 0" and the newline; the
        // text before it is left open.
        EXPECT_EQ(reply.substr(reply.size() - 4), "* 0\n") << m.keywords << reply;
        EXPECT_EQ(reg(0, kResetA, 3), (Words{0xFFFF0064, m.b, m.c})) << m.keywords;
    }
    // Each line breaks one rule: a value out of range, a missing companion option, or more than
    // one end mode. Hold-off beside fixed counts as a second mode, while diff demands a hold-off.
    const struct {
        const char *keywords;
        const char *reply;
    } refused[] = {
        {"sep 2 diff-thres 0 data-delay 3 fixed 3",
         "! ERROR: Expected differential threshold to be in range -1 to -32768 not 0\n"},
        {"sep 2 diff-thres -5 data-delay 3 diff -3", "! Please specify hold off time as well\n"},
        {"sep 2 diff-thres -5 data-delay 3 fixed 3 hold-off 3",
         "! ERROR: Please specify 1 and only 1 reset detector mode flag\n"},
        {"sep 2 diff-thres -5 fixed 3",
         "! ERROR: If using reset detector, please specify all of separation and threshold for "
         "differential and data delay\n"},
        {"sep 17 diff-thres -5 data-delay 3 fixed 3",
         "! ERROR: Expected differential separation in range 1..16, not 17\n"},
        {"sep 2 diff-thres -5 data-delay 3 fixed 64",
         "! ERROR: Expected raw time to be in range 0 to 63, not 64\n"},
        {"sep 2 diff-thres -5 data-delay 3 diff 40000 hold-off 3",
         "! ERROR : Expected reset End Diff Threshold in range -32768..32767 not 40000\n"},
        {"sep 2 diff-thres -5 data-delay 3 fixed 3 long-hold-off 16",
         "! ERROR: Expected unscaled long hold off in range 0...15, not 16\n"},
    };
    for (const auto &r : refused)
        expect_refused(std::string("kelvane3 set-reset-det 0 0 ") + r.keywords,
                       std::string(r.reply) + "* -1\n");
    // The same options without long-hold-off would not reach this check; it is the kind 1 firmware
    // that lacks the longer time.
    open(kResetDet1);
    expect_refused("kelvane3 set-reset-det 0 0 sep 2 diff-thres -5 data-delay 3 fixed 3 "
                   "long-hold-off 1",
                   "! ERROR: Request to setup reset detector long hold off, but firmware does not "
                   "support it\n* -1\n");
    open(0);
    expect_refused("kelvane3 set-reset-det 0 0 sep 2 diff-thres -5 data-delay 3 fixed 3",
                   "! ERROR: Attempt to enable reset detetcor when firmware does not have in "
                   "enabled\n* -1\n");
}

TEST_F(ResetServoCommands, GlitchDetectorStretchAndResetCrosstalk) {
    open(kGlitch3Padding);
    EXPECT_EQ(cmd("kelvane3 set-glitch 0 1 glitch-time 20 glitch-thres -100 pre-time 100 "
                  "long-diff sep 2 mask-glitch-event re-trig 300 mask-bog-event 10 bge-stretch 4 "
                  "sum4 force-event global-level"),
              "# WARNING: GLITCH CHAN 1, Don't normally combine BGE stretch=4 with FORCE event\n"
              "# Setting glitch control = 9ACE7029 , control_b=0190AD2C for channel 1\n* 0\n");
    // Threshold -100 is kept as ten-bit two's complement, 0x39C, from bit 10. Pre-time 100 is too
    // long for its five bits, so it is stored in steps of 8: 100 / 8 gives 12 from bit 20, with
    // scale code 2 in the top two bits.
    const std::uint32_t a = 1 | 20 << 1 | (0x3FFu & static_cast<std::uint32_t>(-100)) << 10 |
                            12 << 20 | 1 << 25 | 1 << 27 | 1 << 28 | 2u << 30;
    // Re-trigger time 300 fills the low nine bits, the mask time 10 starts at bit 12 and the
    // stretch 4 at bit 18. Together with the flags this makes the 0190AD2C of the reply.
    const std::uint32_t b = 300 | 2 << 9 | 1 << 11 | 10 << 12 | 4 << 18 | 1 << 23 | 1 << 24;
    EXPECT_EQ(reg(1, kGlitchA, 2), (Words{a, b}));
    EXPECT_EQ(cmd("kelvane3 set-glitch 0 -1"),
              "# Setting glitch control = 00000000 for all channels\n* 0\n");
    // Checking the last channel shows that -1 reached beyond channel 0.
    EXPECT_EQ(reg(3, kGlitchA, 2), (Words{0, 0}));

    // Stretch near an event: given, or from trigger B's event time + 1.
    sim->regpoke("c", 2, 0, kGlitchA, {0x11111111, 0xFFFFFFFF});
    // Replaces bits 12 to 17 of the second word and nothing else: with 5 in that field, 0xFFFFFFFF
    // becomes 0xFFFC5FFF.
    EXPECT_EQ(cmd("kelvane3 set-glitch-stretch 0 2 5"), "* 0\n");
    EXPECT_EQ(reg(2, kGlitchA, 2), (Words{0x11111111, 0xFFFC5FFF}));
    // from-trig reads the trigger settings of the same channel, so trigger B has to be set first;
    // its event time 40 gives the stretch 41 below. The ASSERT stops the test if this step fails.
    ASSERT_NE(cmd("kelvane3 set-trigger-b 0 2 100 50 40 5 5 50 40 2 5 5").find("* 0\n"),
              std::string::npos);
    EXPECT_EQ(cmd("kelvane3 set-glitch-stretch 0 2 from-trig"), "* 0\n");
    EXPECT_EQ(reg(2, kGlitchA + 1)[0] >> 12 & 63, 41u);

    // Reset crosstalk: channels, edge and stretch; nothing after the
    // stretch switches it off; a pre-time keeps glitch A's other bits.
    EXPECT_EQ(cmd("kelvane3 set-rst-xtk 0 0 100 c1 c3 edge"), "* 0\n");
    EXPECT_EQ(reg(0, kRstXtk)[0], 0b1010u | 1 << 16 | 1 << 17 | 100 << 18);
    // The stretch may be left out and is then 0. Choosing the channel itself as a source brings a
    // warning, but the word is still written.
    EXPECT_EQ(cmd("kelvane3 set-rst-xtk 0 0 c0 c2"),
              "# WARNING: Setting reset crosstalk trigger on own channel 0. Is that what you "
              "want?\n* 0\n");
    EXPECT_EQ(reg(0, kRstXtk)[0], 0b101u | 1 << 16);
    EXPECT_EQ(cmd("kelvane3 set-rst-xtk 0 0 100"), "* 0\n");
    EXPECT_EQ(reg(0, kRstXtk)[0], 0u);
    sim->regpoke("c", 0, 0, kGlitchA, {0xFFFFFFFF, 0x1234});
    // The printed 76 is 2 * 32 + 12: scale code 2 and count 12, as for pre-time 100 above. From
    // all ones, writing 12 to bits 20 to 24 and 2 to bits 30 and 31 leaves 0xBECFFFFF.
    EXPECT_EQ(cmd("kelvane3 set-rst-xtk 0 0 0 pre-time 100 c1"),
              "# Setting channel 0 Glitch pre-time=76, glithc_a=BECFFFFF\n* 0\n");
    EXPECT_EQ(reg(0, kGlitchA, 2), (Words{0xBECFFFFF, 0x1234}));

    const struct {
        const char *line;
        const char *reply;
    } refused[] = {
        {"set-glitch 0 0 glitch-time 20", "! Please specify both glitch time and threshold to "
                                          "enable glitch suppresion\n"},
        {"set-glitch 0 0 glitch-time 20 glitch-thres -1024",
         "! ERROR: Glitch threshold -1024 has greater magnitude than -1023\n"},
        {"set-glitch 0 0 glitch-time 20 glitch-thres 3",
         "! ERROR: Expected Glitch threshold to be negative, not 3\n"},
        {"set-glitch 0 0 bge-stretch 3", "! ERROR: Please specific mask-bog-event as well\n"},
        {"set-glitch 0 0 pre-time 512", "! ERROR: Expected reset time to be 0..511 not 512\n"},
        {"set-glitch-stretch 0 0 64",
         "! ERROR: Expected glitch stretch time near event time in range 0 to 63 not 64\n"},
        {"set-rst-xtk 0 0 512 c1", "! ERROR: Expected reset Stretch time in range 0...511, not "
                                   "512\n"},
        {"set-rst-xtk 0 0 5 c4", "! ERROR: Channel 4 out of range 0..3\n"},
    };
    for (const auto &r : refused)
        expect_refused(std::string("kelvane3 ") + r.line, std::string(r.reply) + "* -1\n");

    // Kind 1: no long pre-times, no padding; kind 0: suppression refused.
    open(kGlitch1);
    expect_refused("kelvane3 set-glitch 0 0 pre-time 100",
                   "! ERROR: Expected reset time to be 0..31 not 100\n* -1\n");
    expect_refused("kelvane3 set-rst-xtk 0 0 5 c1", "! ERROR: Requesting Reset Crosstalk padding, "
                                                    "but firmware does not support it\n* -1\n");
    open(0);
    expect_refused("kelvane3 set-glitch 0 0 glitch-time 3 glitch-thres -3",
                   "! ERROR: Requesting glitch suppression, but firmware has no glitch "
                   "detector\n* -1\n");
    expect_refused("kelvane3 set-glitch 0 -1 glitch-thres -3",
                   "! ERROR: Requesting glitch suppression, but firmware has no glitch "
                   "detector\n* -1\n");
    // Nor any other setting of the absent detector; switching it off is
    // still taken.
    const std::string no_detector =
        "! ERROR: Requesting glitch detector settings, but firmware has no glitch detector\n* -1\n";
    // The stretch command has its own wording, so its refusals are kept apart from those of
    // set-glitch.
    const std::string no_stretch =
        "! ERROR: Requesting glitch stretch, but firmware has no glitch detector\n* -1\n";
    // None of these lines gives a glitch time or threshold, so they get past the suppression check
    // and must be caught by the check on the other settings. Both one channel and -1 are tried.
    for (const char *line : {"set-glitch 0 -1 re-trig 5", "set-glitch 0 0 mask-bog-event 3 sep 4",
                             "set-glitch 0 -1 pre-time 3", "set-glitch 0 0 bge-lookahead"})
        expect_refused(std::string("kelvane3 ") + line, no_detector);
    for (const char *line : {"set-glitch-stretch 0 -1 3", "set-glitch-stretch 0 0 0 from-trig"})
        expect_refused(std::string("kelvane3 ") + line, no_stretch);
    // A single channel's reply prints both control words, whereas the reply for all channels above
    // prints just the first.
    EXPECT_EQ(cmd("kelvane3 set-glitch 0 0"),
              "# Setting glitch control = 00000000 , control_b=00000000 for channel 0\n* 0\n");
}

TEST_F(ResetServoCommands, ServoWordsAndCrosstalkCorrection) {
    open(kGlitch3Padding, kServoTiming);
    EXPECT_EQ(cmd("kelvane3 set-servo 0 -1"), "# Disabling servo\n* 0\n");
    // These settings of channel 0 are used again further down: set-servo2 changes them, and
    // set-xtk-corr takes its masking times from the gap 5 and stretch 20.
    EXPECT_EQ(cmd("kelvane3 set-servo 0 0 div-4k stretch 20 pre-gap 5 pwl-128 err-limit 10 cal-x4 "
                  "grad-limit 1000 glob-adj-size 1 glob-adj-posn 500 glob-adj-div 2 "
                  "mask-glitch stretch-time"),
              "# Enabling servo with servo cont=0xF00A54A2, servo_cont_b=0x33EB03E8, "
              "servo_cont_c=000000A1\n* 0\n");
    // Position 500 is stored in steps of 4, as 125 from bit 19. The field at bit 26 is the overall
    // shift, size 1 + div 2 + 1 = 4. In stretch-time mode the stretch 20 is repeated in the third
    // word from bit 3, giving 0xA1.
    EXPECT_EQ(
        reg(0, kServoA, 3),
        (Words{2 | 20 << 3 | 1 << 10 | 5 << 12 | 10 << 16 | 2 << 27 | 1 << 29 | 1 << 30 | 1u << 31,
               1000 | 1 << 16 | 1 << 17 | 125 << 19 | 4 << 26 | 1 << 29, 1 | 20 << 3}));
    EXPECT_EQ(cmd("kelvane3 set-servo 0 1 test"),
              "# Testing servo with servo cont=0x00000000, servo_cont_b=0x00000000, "
              "servo_cont_c=00000000\n* 0\n");

    // The second word: chunks (stretch-time mode turned off), pre-times.
    EXPECT_EQ(cmd("kelvane3 set-servo2 0 0 len-256 short-8 restart-on-run reset-stretch 300 "
                  "dither 2 reset-pre 7 gr-pre-time 9 gr-stretch 20"),
              "# Warning: Turning off stretch time mode to allow detailed bi-lineasr time mode\n"
              "# Warning: bottom 2 bits of gr_pre_time time are ignored, so 0..3 gives "
              "gr_pre_time 0, 4..7 gives gr_pre_time 4 etc\n"
              "# Warning: bottom 3 bits of gr-stretch time are ignored, so 0..7 gives stretch 0, "
              "8..15 gives stretch 8 etc\n* 0\n");
    // Bit 29 of the second word is the stretch-time flag that set-servo turned on; the detailed
    // mode must clear it.
    const Words servo = reg(0, kServoA, 3);
    EXPECT_EQ(servo[1] >> 29 & 1, 0u);
    // Reset stretch 300 replaces the 20 held from bit 3. The coarse times lose their low bits, as
    // the warnings say: 9 / 4 gives 2 from bit 26, an effective 8, and 20 / 8 gives 2 from bit 29,
    // an effective 16.
    EXPECT_EQ(servo[2], 1u | 1 << 1 | 300 << 3 | 2 << 12 | 1 << 15 | 1 << 16 | 1 << 18 | 7 << 21 |
                            2 << 26 | 2u << 29);

    // Size 3 with div 4 is refused because 3 + 4 + 1 = 8 no longer fits the three-bit shift. The
    // two closing cases fix the order of checks: the coincidence choice comes before the pre-time
    // range, and the stretch range before the ban on mixing extra and explicit times.
    const struct {
        const char *line;
        const char *reply;
    } refused[] = {
        {"set-servo 0 0 div-1k div-4k", "! ERROR: Please specify only one servo divide figure\n"},
        {"set-servo 0 0 adc-top4", "! Expect PWL enabled if using top 4 ADC bits\n"},
        {"set-servo 0 0 pwl-64 pwl-128", "! ERROR : Please specify at most one PWL option\n"},
        {"set-servo 0 0 glob-adj-posn 512",
         "! ERROR: Expected global gradient average position to be 0..511 not 512\n"},
        {"set-servo 0 0 glob-adj-size 3 glob-adj-div 4",
         "! ERROR: Invalid additional shift 4, overall shift would 8, must be 1..7\n"},
        {"set-servo2 0 0 len-256",
         "! ERROR: If using longer chunk code, please specify 1 and only 1 longer chunk start "
         "and length qualifier\n"},
        {"set-servo2 0 0 dither 6", "! ERROR: Expected dither cont in range 0..5 coding "
                                    "no-dither,2..32 levels, not 6\n"},
        // Past its five bits: refused, not cut to another pre-time.
        {"set-servo2 0 0 reset-pre 32", "! ERROR: reset-pre should be in range 0..31, not 32\n"},
        {"set-servo2 0 0 reset-pre -1", "! ERROR: reset-pre should be in range 0..31, not -1\n"},
        {"set-xtk-corr 0 0 0 0 0 0 coinc-w8",
         "! ERROR: Please specify minimum energy > 0 if using event delete with or without "
         "coincidence checks\n"},
        {"set-xtk-corr 0 0 0 0 0 5 coinc-w4 coinc-w6",
         "! ERROR: Please specify at most one of coinc or coinc-wide\n"},
        {"set-xtk-corr 0 0 extra-advance 2 servo-stretch 3",
         "! ERROR: Do not combine extra-advance or extra stretch options with explicit "
         "servo-pre-time or servo-stretch\n"},
        {"set-xtk-corr 0 0 servo-pre-time 32",
         "! ERROR: Expected servo pre time in range 0..31, not 32\n"},
        {"set-xtk-corr 0 0 servo-stretch -1",
         "! ERROR: Expected servo stretch time in range 0..63, not -1\n"},
        // Several faults: the first in the order of the checks is the one said.
        {"set-xtk-corr 0 0 0 0 0 5 coinc-w4 coinc-w6 servo-pre-time 32",
         "! ERROR: Please specify at most one of coinc or coinc-wide\n"},
        {"set-xtk-corr 0 0 extra-advance 2 servo-stretch 64",
         "! ERROR: Expected servo stretch time in range 0..63, not 64\n"},
    };
    for (const auto &r : refused)
        expect_refused(std::string("kelvane3 ") + r.line, std::string(r.reply) + "* -1\n");

    // Crosstalk correction without options: discard flags 0x3FC, no delete.
    sim->regpoke("c", 1, 0, kXtkA, {0xFFFFFFFF});
    EXPECT_EQ(cmd("kelvane3 set-xtk-corr 0 1"), "* 0\n");
    EXPECT_EQ(reg(1, kXtkA)[0], 0u);
    EXPECT_EQ(reg(1, kXtkB)[0], 0u);
    EXPECT_EQ(reg(1, kXtkC)[0], 0x3FCu);
    // Pre-time 31 and stretch 63 are the largest accepted and fill their fields, five bits from
    // bit 26 and six from bit 11. Of the default flags 0x3FC just bit 7 is left once options
    // choose them.
    EXPECT_EQ(cmd("kelvane3 set-xtk-corr 0 1 fifo1-reset order-events delete-corrected "
                  "servo-pre-time 31 servo-stretch 63 disable-split"),
              "* 0\n");
    EXPECT_EQ(reg(1, kXtkB)[0], 31u << 26 | 1u << 31);
    EXPECT_EQ(reg(1, kXtkC)[0], 63u << 11 | 1 | 1 << 7 | 0x400);
    // Masking times from the servo word: gap 5 + 3, stretch 20 + 3 + 1.
    EXPECT_EQ(cmd("kelvane3 set-xtk-corr 0 0 extra-advance 3 extra-stretch 1"), "* 0\n");
    EXPECT_EQ(reg(0, kXtkB)[0], 8u << 26);
    EXPECT_EQ(reg(0, kXtkC)[0], 24u << 11 | 0x3FC);
    EXPECT_EQ(cmd("kelvane3 set-xtk-corr 0 0 extra-advance 30"),
              "# WARNING: To achieve advance=30 requires servo_pre_time 35, which is out of range  "
              "0..31, limiting\n* 0\n");
    EXPECT_EQ(reg(0, kXtkB)[0], 31u << 26);
    // The limit applies to the pre-time alone, 5 + 30 cut to 31. The stretch still grows by the
    // full advance asked for, 20 + 30 = 50, not by the 26 that was possible.
    EXPECT_EQ(reg(0, kXtkC)[0], 50u << 11 | 0x3FC);
}

} // namespace
