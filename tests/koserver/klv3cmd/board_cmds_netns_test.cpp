// The hardware information rows of `kelvane3 dma` and the `adc-board` and
// `lmk61e2` subtrees through a real session against simulated cards:
// temperatures and voltages per generation (a failing sensor, cards out of
// range), the over-temperature limit on two cards, the FEM configuration
// record, the firmware's features, the board-to-board links, the ADC clock,
// ADC board gains and offsets, and the clock synthesiser from a register
// file with its EEPROM save on every card.

#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/tempdir.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;
using Lines = std::vector<std::string>;

// The four revision words share the low half 0x1003 and differ only in bits 16 and 17. open()
// hands one of them to the simulated card, and the replies expected below change with it.
constexpr std::uint32_t kKelvane3 = 0x00001003;
constexpr std::uint32_t kV7 = 0x00011003;
constexpr std::uint32_t kMini = 0x00021003;
constexpr std::uint32_t kKelvane4 = 0x00031003;

// Fixture in which each test drives both ends: cmd() sends a line to the server and returns its
// reply, while the sim calls set up or inspect the cards behind it. SetUp() only connects, so a
// test must call open() before any command that needs path 0.
class BoardCommands : public ::testing::Test {
  protected:
    // The namespace check comes first because open() puts the cards at fixed loopback addresses
    // and ports, which two runs on one network would contend for.
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS();
        sim = std::make_unique<ko_test::Klv3Sim>();
        server = std::make_unique<ko_test::ServerProcess>(KLV3CMD_SERVER_PATH);
        c = server->connect();
    }
    // The client goes before the server it is connected to. The simulator is left to the fixture's
    // destructor, so the cards are still there while the server shuts down.
    void TearDown() override {
        c.reset();
        server.reset();
    }
    // (Re)opens path 0 on `n` cards c0, c1 ... at their own addresses.
    void open(const char *persona, std::uint32_t revision, int n = 1, std::uint32_t w0 = 0,
              std::uint32_t w2 = 0) {
        // A test may call open() several times to change generation. The path is then still in use
        // and has to be closed before path 0 is configured again; on the first call there is
        // nothing to close.
        if (opened) cmd("klv3-test close 0");
        std::string hosts;
        for (int k = 0; k < n; ++k) {
            const std::string name = "c" + std::to_string(k);
            const std::string addr = "127.0.0." + std::to_string(2 + k);
            sim->card(name, persona, "addr=" + addr + " port1=30123 port2=30124");
            // Each card has 8 channels, hence the range 0...7 in the channel errors below. Feature
            // word 1 stays 0; words 0 and 2 come from the caller.
            sim->board(name, revision, 8, w0, 0, w2);
            sim->ok("i2c " + name + " on");
            hosts += (k ? "," : "") + addr;
        }
        // An ASSERT inside a helper returns from the helper, not from the test. If the
        // configuration fails, the test's own expectations still run and fail after this one, so
        // read the first failure.
        ASSERT_EQ(cmd("klv3-test config 0 " + std::to_string(n) + " '" + hosts + "' 30123"),
                  "* 0\n");
        // Cleared after the configuration, so that i2c_log() shows just the traffic of the
        // commands that follow. The tests comparing exact entry counts depend on this.
        for (int k = 0; k < n; ++k) sim->ok("i2c-log-clear c" + std::to_string(k));
        opened = true;
    }
    // Returns the whole reply: the lines starting with # or !, then the result line starting with
    // a star. Most tests compare it in full, so an extra line of output fails them.
    std::string cmd(const std::string &line) { return c->command(line); }
    // Returns one string per logged transfer, without the two-character prefix and the end marker,
    // for example "i2c 3 0x48 03 46 00" for bus 3, address 0x48 and the bytes. A line shorter than
    // two characters would make substr throw.
    Lines i2c_log(const std::string &card) {
        std::istringstream in(sim->ok("i2c-log " + card));
        Lines out;
        for (std::string line; std::getline(in, line);)
            if (line != "* end") out.push_back(line.substr(2));
        return out;
    }
    // Gives consecutive sensors their readings, starting at address `first`. With first = 0x49 and
    // four values, the addresses sent are 73 to 76 in decimal, that is 0x49 to 0x4c.
    void temps(const std::string &card, int bus, int first, std::vector<double> t) {
        for (std::size_t i = 0; i < t.size(); ++i)
            sim->ok("i2c-temp " + card + " " + std::to_string(bus) + " " +
                    std::to_string(first + static_cast<int>(i)) + " " + std::to_string(t[i]));
    }

    // Declared first and so destroyed last: the cards must outlive the server and the client.
    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
    ko_test::TempDir tmp;
    // Set once a configuration has succeeded; tells the next open() that path 0 has to be closed
    // first.
    bool opened = false;
};

TEST_F(BoardCommands, AdcBoardAndMidPlaneTemperatures) {
    open("gen2", kKelvane4, 2);
    temps("c0", 3, 0x49, {25.5, -25, 30, 31});
    temps("c1", 3, 0x49, {20, 41.5, 22, 23.5});
    EXPECT_EQ(cmd("kelvane3 dma read-adc-temp 0 -1"),
              "# Card=0\t25.5\t-25\t30\t31\n# Card=1\t20\t41.5\t22\t23.5\n* 41.5\n");
    EXPECT_EQ(cmd("kelvane3 dma read-adc-temp 0 1"), "# Card=1\t20\t41.5\t22\t23.5\n* 41.5\n");
    EXPECT_EQ(cmd("kelvane3 dma read-adc-temp 0 2"),
              "! ERROR: card 2 is out of range 0..1\n* -1\n");
    // The second card's third sensor fails: the first failing card's code,
    // nothing for later cards.
    sim->fault("c1", 3, "count 0");
    // Card 0's row is complete, while card 1 shows its heading but no values. The result is the
    // error code -1, not the maximum of 31 found on the good card.
    EXPECT_EQ(cmd("kelvane3 dma read-adc-temp 0 -1"),
              "# Card=0\t25.5\t-25\t30\t31\n# Card=1\n! ERROR reading temperatures: "
              "klv3_i2c_read_adc_temp: kelvane3FemI2CRead returns error -1\n* -1\n");

    // This command takes no card number and answers with a single row, so only c0 gets readings,
    // on bus 4 from address 0x4d to 0x4f.
    temps("c0", 4, 0x4d, {30, 35.5, -2});
    EXPECT_EQ(cmd("kelvane3 dma read-mid-plane-temp 0"),
              "# Mid-plane Temperatures :\t30\t35.5\t-2\n* 35.5\n");
    // Reopening as a Mini tests the refusal by generation, whose code -2 differs from the -1 of a
    // failed read.
    open("gen2", kMini);
    EXPECT_EQ(cmd("kelvane3 dma read-mid-plane-temp 0"),
              "! ERROR reading temperatures: klv3_i2c_read_mid_plane_temp: Only supported on "
              "KElvane4\n* -2\n");
}

TEST_F(BoardCommands, FpgaTemperaturesAndVoltagesPerGeneration) {
    Words monitor;
    // Words are in thousandths: 40000 and 40500 read as 40 and 40.5 degrees, and words 2 to 10
    // hold 1002 to 1010, read as 1.002 to 1.010 volts. Since each word differs, a swapped or
    // shifted column shows up in the reply.
    for (std::uint32_t i = 0; i <= 10; ++i) monitor.push_back(i < 2 ? 40000 + 500 * i : 1000 + i);
    const struct {
        const char *persona;
        std::uint32_t revision;
        std::string reply;
    } gens[] = {
        {"gen1", kKelvane3, "#\t FEM Temp\tFPGA Temp\n# Card=0\t41.5\t-3\n* 41.5\n"},
        {"gen2", kMini,
         "#\t\tZyTemp\tZyTemp\tVCCInt\tVCCAux\tVCCBRAM\tVCCPInt\tVCCPAux\tVCCODDR\n"
         "# Card=0\t40\t40.5\t1.002\t1.003\t1.004\t1.005\t1.006\t1.007\n* 40.5\n"},
        // The V7 lines carry words 8 to 10 too, under the header's last names.
        {"gen2", kV7,
         "#\t\tZyTemp\tV7Temp\tVCCInt\tVCCAux\tVCCBRAM\tVCCPInt\tVCCPAux\tVCCODDR\tV7VInt\t"
         "V7VAux\tV7VBRAM\n"
         "# Card=0\t40\t40.5\t1.002\t1.003\t1.004\t1.005\t1.006\t1.007\t1.008\t1.009\t1.010\n"
         "* 40.5\n"},
        {"gen2", kKelvane4,
         "#\t\tZyTemp\tV7Temp\tVCCInt\tVCCAux\tVCCBRAM\tVCCPInt\tVCCPAux\tVCCODDR\tV7VInt\t"
         "V7VAux\tV7VBRAM\n"
         "# Card=0\t40\t40.5\t1.002\t1.003\t1.004\t1.005\t1.006\t1.007\t1.008\t1.009\t1.010\n"
         "* 40.5\n"},
    };
    for (const auto &g : gens) {
        SCOPED_TRACE(g.revision);
        open(g.persona, g.revision);
        // The first generation takes its two temperatures from a separate simulator command, the
        // others from the monitor words. All 11 words are set for the Mini too, although its reply
        // stops after word 7.
        if (std::string(g.persona) == "gen1")
            sim->ok("fem-temp c0 41.5 -3");
        else
            sim->poke("c0", "xadc", 0, monitor);
        EXPECT_EQ(cmd("kelvane3 dma read-fpga-temp 0 -1"), g.reply);
    }
}

TEST_F(BoardCommands, OverTemperatureLimitOnEveryCardAndLm82) {
    open("gen1", kKelvane3, 2);
    EXPECT_EQ(cmd("kelvane3 dma set-adc-temp 0 -1 70"), "* 0\n");
    for (const char *card : {"c0", "c1"}) {
        const Lines log = i2c_log(card);
        // Must stay an ASSERT, since the entries up to index 15 are read next. The count also
        // catches missing or extra transfers that the three compared entries would not show.
        ASSERT_EQ(log.size(), 16u) << card;
        // The requested limit of 70 goes out as 0x46 in register 3, and a second limit five
        // degrees lower, 65 or 0x41, in register 2.
        EXPECT_EQ(log[1], "i2c 3 0x48 03 46 00");
        EXPECT_EQ(log[2], "i2c 3 0x48 02 41 00");
        EXPECT_EQ(log[15], "i2c 3 0x4b 00");
    }
    // The reply holds only the result line, without register values. Card 1 is the last valid card
    // of two; card 2 is refused with -3.
    EXPECT_EQ(cmd("kelvane3 dma read-lm82-regs 0 1"), "* 0\n");
    EXPECT_EQ(cmd("kelvane3 dma read-lm82-regs 0 2"),
              "! ERROR reading LM82 registers: klv3_i2c_print_lm82_regs: illegal card "
              "specified (2)\n* -3\n");
}

TEST_F(BoardCommands, FemConfigurationRecord) {
    open("gen2", kKelvane4);
    // One byte per word. Words 0 and 1 are the header, low byte first (0x1234), 2 to 7 the MAC
    // address, 8 to 11 the IP address, 12 to 15 the net mask, 16 to 19 the gateway, 20 and 21 the
    // two temperature set points. The last ten are distinct fillers that must survive an update.
    const Words record = {0x34, 0x12, 2, 0, 0,  0,  16,  7,   192, 168, 0,   9,   255, 255, 255, 0,
                          192,  168,  0, 1, 80, 75, 0xa, 0xb, 0xc, 0xd, 0xe, 0xf, 1,   2,   3,   4};
    sim->poke("c0", "config", 0, record);
    const std::string shown = "# Header   = 1234\n"
                              "# MAC Addr = 02:00:00:00:10:07\n"
                              "# IP  Addr = 192.168.0.9\n"
                              "# Net Mask = 255.255.255.0\n"
                              "# Gateway  = 192.168.0.1\n"
                              "# LM82 Temperature high set point (unused)       = 80\n";
    EXPECT_EQ(cmd("kelvane3 dma read-fem-config 0 0"),
              shown + "# LM82 Temperature crytical set point (shutdown) = 75\n* 0\n");

    // Refusals leave the store as it was.
    const struct {
        const char *line;
        const char *reply;
    } refused[] = {
        {"kelvane3 dma set-fem-config 0 0 63",
         "! ERROR: Expected new card to be in range 0 to 62, not 63\n* -1\n"},
        {"kelvane3 dma set-fem-config 0 0 3 t_crit 110",
         "! ERROR: T_crit should be in range 40 to 100 and usually about 75 C not 110. Use "
         "'force' to override\n* -1\n"},
        {"kelvane3 dma set-fem-config 0 0 3 t_crit 128 force",
         "! ERROR: T_crit must be in range -127 to 127 and usually about 75 C, not 128\n* -1\n"},
    };
    // The temperature has two limits: 110 is outside 40 to 100 and would need 'force', while 128
    // is outside -127 to 127 and is refused even with it.
    for (const auto &r : refused) EXPECT_EQ(cmd(r.line), r.reply) << r.line;
    EXPECT_EQ(sim->peek("c0", "config", 0, 32), record);

    // The same 110 that was refused above is accepted with 'force', but still draws a warning as
    // the first line of the reply.
    const std::string reply = cmd("kelvane3 dma set-fem-config 0 0 3 t_crit 110 force");
    EXPECT_EQ(reply.substr(0, reply.find('\n') + 1),
              "# WARNING: T_crit should be in range 40 to 100 and usually about 75 C not 110.\n");
    EXPECT_NE(reply.find("# MAC Addr = 02:00:00:00:10:03\n# IP  Addr = 192.168.0.5\n"),
              std::string::npos)
        << reply;
    // Card 3 changes three words: the last MAC byte becomes 3, the last IP byte 3 + 2 = 5, and the
    // critical set point 110. The comparison of all 32 words shows that nothing else moved,
    // including the high set point of 80.
    Words want = record;
    want[7] = 3;
    want[11] = 5;
    want[21] = 110;
    EXPECT_EQ(sim->peek("c0", "config", 0, 32), want);
}

TEST_F(BoardCommands, FirmwareFeatures) {
    // Detector type 8 in word 0; output format 1 and generator 2 in word 2.
    open("gen2", kKelvane4, 1, 0x00000800, 0x02000010);
    const std::string reply = cmd("kelvane3 dma get-features 0 0");
    for (const char *line :
         {"# Detector Type    = 8 => Resistive Reset\n", "# Data Mux         = 8 => Current\n",
          "# Output Format    = 1 => 64 bit event info with event heights\n",
          "# Timing Generator = 2 => Minimal Internal PXR with all frames same length with "
          "Continuous Mode and Acq in pause mode\n",
          "# Farm Mode    = 1\n# Soft Scalers = 1\n* 0\n"})
        EXPECT_NE(reply.find(line), std::string::npos) << line << reply;
    // Counts the reply's lines, result line included, so that a lost or added feature line is
    // noticed even though only some texts are compared.
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 25);
}

TEST_F(BoardCommands, BoardToBoardLinks) {
    open("gen2", kKelvane4);
    EXPECT_EQ(cmd("kelvane3 dma setup-b2b-loopback 0 0 l1 l5 far-pcs over-ride"), "* 0\n");
    // The loop back mode is a 4-bit field per link: 0xe stands in bits 4 to 7 for l1 and in bits
    // 20 to 23 for l5. Bit 31 is set besides.
    EXPECT_EQ(sim->regpeek("c0", 30, 15, 4)[0], 0x80e000e0u);
    EXPECT_EQ(cmd("kelvane3 dma setup-b2b-loopback 0 0 l0 near-pcs far-pma"),
              "! ERROR: Please specify at most 1 loop back mode\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 dma set-b2b-ecc 0 -1 1"), "* 0\n");
    // Setting ECC leaves bit 30 alone in this register: the loop back bits written by the earlier
    // command are gone.
    EXPECT_EQ(sim->regpeek("c0", 30, 15, 4)[0], 0x40000000u);

    sim->regpoke("c0", 30, 15, 0x1d, {0x0000002c | 0x3u << 10, 0x1u << 20});
    const std::string status = cmd("kelvane3 dma show-b2b-status 0 -1");
    std::istringstream in(status);
    Lines lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Six link lines and the closing result line. This is an ASSERT because lines[5] is indexed
    // below.
    ASSERT_EQ(lines.size(), 7u) << status;
    EXPECT_NE(lines[0].find("Status=2C =>  Channel up Lane up CPLL lock"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("Status=03 =>  Hard error Soft Error"), std::string::npos) << lines[1];
    EXPECT_NE(lines[5].find("Status=01 =>  Hard error"), std::string::npos) << lines[5];

    open("gen1", kKelvane3);
    const std::string refused = cmd("kelvane3 dma setup-b2b-loopback 0 0 l0");
    // rfind with position 0 tests that the reply starts with this text; what follows the quote is
    // left open.
    EXPECT_EQ(refused.rfind("! ERROR writing loopback control register '", 0), 0u) << refused;
    EXPECT_NE(refused.find("* -1\n"), std::string::npos);
}

TEST_F(BoardCommands, AdcClock) {
    open("gen2", kKelvane4);
    sim->ok("clk-mmcm c0 locked 5");
    const std::string clk = cmd("kelvane3 dma read-adc-clk 0 0");
    // Compares what precedes the first CCR line. If that line were absent, find would give npos,
    // the whole reply would be compared and the test would fail.
    EXPECT_EQ(clk.substr(0, clk.find("# Card 0 : CCR")),
              "# Card 0 : Status   = 1 = 0x00000001\n# Card 0 : Clk Mon  = 5 = 0x00000005\n");
    EXPECT_EQ(std::count(clk.begin(), clk.end(), '\n'), 26);

    // Equal phases of 0 are enough for the warning, which does not stop the set-up: the result is
    // still 0, and the clock log below shows that the card was written.
    const std::string setup = cmd("kelvane3 dma setup-adc-mmcm 0 0 14 0 0 90");
    EXPECT_EQ(setup, "# WARNING: phase of delayed ADC clock 0 <= phase of main ADC Clk, so "
                     "questionable Hold in FPGA\n* 0\n");
    EXPECT_NE(sim->ok("clk-log c0").find("* dma 0x1c"), std::string::npos);
    EXPECT_EQ(cmd("kelvane3 dma setup-adc-mmcm 0 0 14 0 400 90"),
              "! ERROR: Expected phase in range -360 to 360, not 400\n* -1\n");

    // Counter 2 never gets ready (its timer is done, the clock valid).
    sim->ok("clk-freq c0 80e6 156.25e6 100e6 125e6 never=4");
    // The mask 4 is bit 2, hence counter 2. All four frequencies are still printed, and only the
    // result of 1 tells that something was not ready.
    EXPECT_EQ(cmd("kelvane3 dma measure-freq 0 -1 all"),
              "# Card      ADC (MHz)  10G UDP    MGT113     MGT114\n"
              "#    0       80.0000   156.2500   100.0000   125.0000\n* 1\n");
    sim->ok("clk-freq c0 80e6 156.25e6 100e6 125e6 valid=0");
    EXPECT_EQ(cmd("kelvane3 dma measure-freq 0 0 all"),
              "# Card      ADC (MHz)  10G UDP    MGT113     MGT114\n"
              "#    0    Not Ready  Not Ready  Not Ready  Not Ready \n* 0\n");
    EXPECT_EQ(cmd("kelvane3 dma measure-freq 0 1 all"),
              "! ERROR: Expected card in range 0..0 for single card or -1 to read all\n* -1\n");
    sim->ok("clk-freq c0 80e6");
    // Without 'all' the ADC clock is returned as the result itself, in Hz. The period that follows
    // is its inverse: 1 / 80000000 = 1.25e-08 s.
    EXPECT_EQ(cmd("kelvane3 dma measure-freq 0 0"), "* 80000000\n");
    EXPECT_EQ(cmd("kelvane3 dma get-clock-period 0 -1"),
              "# Card 0: Period = 1.25e-08 s = 12.5 ns\n* 1.25e-08\n");
    // Without UDP sockets the sizes cannot be read.
    const std::string udp = cmd("kelvane3 dma get-udp-buffers 0 -1");
    // Skips whatever precedes the card line. Without such a line substr would throw, and the test
    // would fail by exception.
    EXPECT_EQ(udp.substr(udp.find("# Card")), "# Card 0: Scope=0, Hist \n* -1\n") << udp;
}

TEST_F(BoardCommands, AdcBoardGainsOffsetsAndWords) {
    open("gen2", kMini);
    // The arguments after the path are first channel, number of channels (-1 for up to the last)
    // and the two stage gains.
    EXPECT_EQ(cmd("kelvane3 adc-board set-gain 0 0 -1 3 1"), "* 0\n");
    EXPECT_EQ(cmd("kelvane3 adc-board set-offset 0 0 -1 32768"), "* 0\n");
    // Channel 5 alone gets gains 2 and 5. It comes after the offset command, so the listing below
    // also shows that a gain change keeps the offset.
    EXPECT_EQ(cmd("kelvane3 adc-board set-gain 0 5 1 2 5"), "* 0\n");
    // A gain or an offset past its bits is refused, not cut to another one:
    // the words read back below are unchanged.
    for (const auto &[line, reply] : {
             std::pair{"set-gain 0 0 -1 8 1", "Stage 1 gain should be in range 0..7, not 8"},
             std::pair{"set-gain 0 0 -1 3 -1", "Stage 2 gain should be in range 0..7, not -1"},
             std::pair{"set-gain 0 0 -1 2147483647 1",
                       "Stage 1 gain should be in range 0..7, not 2147483647"},
             std::pair{"set-offset 0 0 -1 65536",
                       "Offset DAC value should be in range 0..65535, not 65536"},
             std::pair{"set-offset 0 0 -1 -1",
                       "Offset DAC value should be in range 0..65535, not -1"},
         })
        EXPECT_EQ(cmd(std::string("kelvane3 adc-board ") + line),
                  std::string("! ERROR: ") + reply + "\n* -1\n")
            << line;
    // The result packs the three settings into one word: 3 << 24 | 1 << 16 | 32768 = 0x03018000 =
    // 50429952.
    EXPECT_EQ(cmd("kelvane3 adc-board get-gain-offsets 0 4"), "# 4\t3\t1\t32768\n* 50429952\n");
    EXPECT_EQ(cmd("kelvane3 adc-board list-gain-offsets 0 2 -1"),
              "# 2\t3\t1\t32768\n# 3\t3\t1\t32768\n# 4\t3\t1\t32768\n# 5\t2\t5\t32768\n"
              "# 6\t3\t1\t32768\n# 7\t3\t1\t32768\n* 0\n");
    // Not each row is an error: set-trig-in-term and a read-psu-cont of no cards are expected to
    // return 0. In the first row, three channels from 6 would run to channel 8, one past the last.
    const struct {
        const char *line;
        const char *reply;
    } refused[] = {
        {"kelvane3 adc-board set-gain 0 6 3 1 1",
         "! ERROR: Setting programable gain: klv3_set_gain: illegal channel range 6 for 3, "
         "0...7\n* -6\n"},
        {"kelvane3 adc-board set-input-range 0 0 1 2.5", "! ERROR: Not yet implmented\n* -1\n"},
        {"kelvane3 adc-board list-gain-offsets 0 8 -1",
         "! ERROR: Reading offset DAC: illegal channel range 8 for 0, 0...7\n* -6\n"},
        {"kelvane3 adc-board set-trig-in-term 0 0 1", "* 0\n"},
        {"kelvane3 adc-board read-revision 0 0 1",
         "! ERROR reading ADC revision 'klv3_read_adc_revision: Not supported on KELVANE3 or "
         "KELVANE3Mini'\n* -1\n"},
        // No card to read.
        {"kelvane3 adc-board read-psu-cont 0 0 0", "* 0\n"},
    };
    for (const auto &r : refused) EXPECT_EQ(cmd(r.line), r.reply) << r.line;

    open("gen2", kKelvane4, 2);
    // Revision: register 2 of each card's channel 1; supply control: channel 0.
    sim->poke("c0", "chanspi", 2u << 8 | 1, {0x0102});
    sim->poke("c1", "chanspi", 2u << 8 | 1, {0x0a0b});
    // The result is the second card's word, 0x0A0B = 2571, which is also the larger of the two.
    EXPECT_EQ(cmd("kelvane3 adc-board read-revision 0 0 2"),
              "# Card 0 : 0x0102\n# Card 1 : 0x0A0B\n* 2571\n");
}

TEST_F(BoardCommands, ClockSynthesiserFromFileOnEveryCard) {
    open("gen2", kMini, 2);
    const std::string file = (tmp / "lmk.txt").string();
    // In each word the high byte is the register and the low byte its value: 0x11ab puts 0xab in
    // register 0x11. The third line uses a tab as separator. The temporary stream closes the file
    // at the end of the statement, before the server reads it.
    std::ofstream(file) << "R0 0x1001\nR1 0x11ab\nR2\t0x12cd\n";
    EXPECT_EQ(cmd("kelvane3 lmk61e2 write-from-file 0 -1 '" + file + "' save"), "* 0\n");
    for (const char *card : {"c0", "c1"}) {
        EXPECT_EQ(sim->ok(std::string("i2c-lmk ") + card + " 3 0x58 eeprom 0x10 3"),
                  "* saves=1 01 ab cd\n")
            << card;
        // Three entries for the registers in the file and six for the EEPROM save, on each card.
        EXPECT_EQ(i2c_log(card).size(), 3u + 6u) << card;
    }
    // Writes the highest value allowed, on card 1. The listings that follow show that registers 17
    // and 18 keep the values from the file.
    EXPECT_EQ(cmd("kelvane3 lmk61e2 write-reg 0 1 32 255"), "* 0\n");
    EXPECT_EQ(cmd("kelvane3 lmk61e2 list-regs 0 1 17 2"),
              "# Reg 17=0x11 : 0xAB\n# Reg 18=0x12 : 0xCD\n* 0\n");
    EXPECT_EQ(cmd("kelvane3 lmk61e2 list-regs 0 1 32 1"), "# Reg 32=0x20 : 0xFF\n* 0\n");
    const std::string dir = (tmp / "dir").string(), fifo = (tmp / "fifo").string();
    std::filesystem::create_directory(dir);
    // Opening a FIFO for reading blocks until a writer appears, and none does here, so the command
    // must recognise it beforehand or the session would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A line that does not parse refuses the whole file: nothing is written.
    std::ofstream(tmp / "octal") << "R1 0x1201\nR4 089\n";
    // The rows are strings because some hold paths made at run time. Seven registers from 250
    // would end at 256, one past the last. An illegal card gives -1 when reading but -3 when
    // writing. In the last row, 089 begins like an octal number but has digits that octal lacks.
    const struct {
        std::string line;
        std::string reply;
    } refused[] = {
        {"kelvane3 lmk61e2 list-regs 0 0 250 7",
         "! ERROR: Reading LMK61E2 register: expected registers in range 0..255, not 7 from "
         "250\n* -1\n"},
        {"kelvane3 lmk61e2 list-regs 0 0 0 0",
         "! ERROR: Reading LMK61E2 register: expected registers in range 0..255, not 0 from "
         "0\n* -1\n"},
        {"kelvane3 lmk61e2 list-regs 0 2 0 1",
         "! ERROR: Reading LMK61E2 register: klv3_lmk61e2_read: Illegal card 2, expected "
         "0..1\n* -1\n"},
        {"kelvane3 lmk61e2 write-reg 0 2 1 1",
         "! ERROR: Writing LMK61E2 register: klv3_lmk61e2_write: illegal card specified (2)\n"
         "* -3\n"},
        {"kelvane3 lmk61e2 write-from-file 0 0 '" + (tmp / "none").string() + "'",
         "! ERROR: Setting LMK61E2 from file: klv3_lmk61e2_prog_from_file: Cannot open file " +
             (tmp / "none").string() + ", errno=2 (No such file or directory)\n* -1\n"},
        // A directory or a FIFO is refused before anything is read.
        {"kelvane3 lmk61e2 write-from-file 0 0 '" + dir + "'",
         "! ERROR: Setting LMK61E2 from file: klv3_lmk61e2_prog_from_file: Cannot open file " +
             dir + ", errno=21 (is a directory)\n* -1\n"},
        {"kelvane3 lmk61e2 write-from-file 0 0 '" + fifo + "'",
         "! ERROR: Setting LMK61E2 from file: klv3_lmk61e2_prog_from_file: Cannot open file " +
             fifo + ", errno=22 (is not a regular file)\n* -1\n"},
        {"kelvane3 lmk61e2 write-reg 0 0 999 1",
         "! ERROR: Writing LMK61E2 register: expected register in range 0..255, not 999\n* -1\n"},
        {"kelvane3 lmk61e2 write-reg 0 0 -1 1",
         "! ERROR: Writing LMK61E2 register: expected register in range 0..255, not -1\n* -1\n"},
        {"kelvane3 lmk61e2 write-reg 0 1 32 511",
         "! ERROR: Writing LMK61E2 register: expected value in range 0..255, not 511\n* -1\n"},
        {"kelvane3 lmk61e2 write-from-file 0 0 '" + (tmp / "octal").string() + "'",
         "! ERROR: Setting LMK61E2 from file: klv3_lmk61e2_prog_from_file: Unexpected format at "
         "line 2,  'R4 089' in file " +
             (tmp / "octal").string() + "\n* -1\n"},
    };
    for (const auto &r : refused) EXPECT_EQ(cmd(r.line), r.reply) << r.line;
}

} // namespace
