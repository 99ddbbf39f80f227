// The engineer's rows of `kelvane3 dma` and the `ipxr` subtree through a
// real session against simulated cards: MDIO frames on both generations and
// a PHY that hangs, the card processor's commands of the DMA rows, raw
// register reads, timing status, descriptor status walks, the internal
// time frame generator's set-up, status and waits, and the toggle test's
// refusals.

#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/eventually.h"
#include "ko_test/timing.h"
#include "netns.h"
#include "processor_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kKelvane3 = 0x00001003;
constexpr std::uint32_t kKelvane4 = 0x00031003;
// Feature word 2: generator variant 2 (nibble 6).
constexpr std::uint32_t kGenerator = 0x02000000;

class DiagCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS();
        sim = std::make_unique<ko_test::Klv3Sim>();
        server = std::make_unique<ko_test::ServerProcess>(KLV3CMD_SERVER_PATH);
        c = server->connect();
    }
    void TearDown() override {
        c.reset();
        server.reset();
    }
    void open(const char *persona, std::uint32_t revision, std::uint32_t w2 = 0) {
        if (opened) cmd("klv3-test close 0");
        sim->card("c0", persona, "addr=127.0.0.2 port1=30123 port2=30124");
        sim->board("c0", revision, 4, 0, 0, w2);
        ASSERT_EQ(cmd("klv3-test config 0 1 '127.0.0.2' 30123"), "* 0\n");
        opened = true;
    }
    std::string cmd(const std::string &line) { return c->command(line); }
    Words mdio_log() {
        std::istringstream in(sim->ok("mdio c0 log"));
        Words out;
        for (std::string l; std::getline(in, l);)
            if (l.rfind("* 0x", 0) == 0) out.push_back(std::stoul(l.substr(2), nullptr, 16));
        sim->ok("mdio c0 log-clear");
        return out;
    }
    std::size_t server_lines(const std::string &text) {
        const std::string out = server->process().output();
        std::size_t n = 0;
        for (std::size_t at = 0; (at = out.find(text, at)) != std::string::npos; ++at) ++n;
        return n;
    }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
    bool opened = false;
};

TEST_F(DiagCommands, MdioFramesPerGeneration) {
    open("gen2", kKelvane4);
    sim->ok("mdio c0 on");
    EXPECT_EQ(cmd("kelvane3 dma write-mdio 0 0 0 1 7 4660"), "* 0\n");
    // Each word goes out with bit 31 clear, then set.
    EXPECT_EQ(mdio_log(), (Words{0x00060007, 0x80060007, 0x10061234, 0x90061234}));
    EXPECT_EQ(sim->ok("mdio c0 get 0 1 7"), "* 0x1234\n");
    sim->ok("mdio c0 set 2 3 32 0xbeef");
    EXPECT_EQ(cmd("kelvane3 dma read-mdio 0 0 2 3 32"), "# Phy 2 3.0020=BEEF\n* 0\n");
    EXPECT_EQ(mdio_log(), (Words{0x010e0020, 0x810e0020, 0x310fffff, 0xb10fffff}));
    // Port, device, address and data past their fields: refused, no frame
    // sent (never cut to another PHY's register).
    for (const auto &[line, text] : {
             std::pair{"write-mdio 0 0 32 1 7 1", "port 32 is outside 0..31"},
             std::pair{"write-mdio 0 0 0 -1 7 1", "device -1 is outside 0..31"},
             std::pair{"write-mdio 0 0 0 1 65536 1", "address 65536 is outside 0..65535"},
             std::pair{"write-mdio 0 0 0 1 7 65536", "data 65536 is outside 0..65535"},
         }) {
        EXPECT_EQ(cmd(std::string("kelvane3 dma ") + line),
                  std::string("! ERROR writing MDIO register: klv3_mdio_write: ") + text +
                      "\n* -1\n");
        EXPECT_TRUE(mdio_log().empty()) << line;
    }

    // A PHY that stays busy: three time-outs, the last one failing the write.
    sim->ok("mdio c0 busy never");
    const std::size_t before = server_lines("Timeout waiting for MDIO Busy to fall");
    EXPECT_EQ(cmd("kelvane3 dma write-mdio 0 0 0 1 7 1"),
              "! ERROR writing MDIO register: klv3_mdio_write: Timeout waiting for MDIO Busy to "
              "fall\n* -1\n");
    EXPECT_TRUE(ko_test::eventually([&] {
        return server_lines("Timeout waiting for MDIO Busy to fall") == before + 3;
    })) << server->process().output();
    EXPECT_EQ(mdio_log().size(), 4u) << "the frames go out all the same";

    // Kelvane3 with the auxiliary connector: bit 31 on every word.
    open("gen1", kKelvane3);
    sim->ok("mdio c0 off");
    sim->ok("mdio c0 on");
    EXPECT_EQ(cmd("kelvane3 dma mdio-set-conn 0 0 1"), "* 0\n");
    EXPECT_EQ(cmd("kelvane3 dma write-mdio 0 0 0 1 7 4660"), "* 0\n");
    EXPECT_EQ(mdio_log(), (Words{0x80060007, 0x90061234}));
    EXPECT_EQ(cmd("kelvane3 dma mdio-set-conn 0 1 1"),
              "! ERROR: Cannot set mdio connection type: klv3_mdio_set_connection: illegal card "
              "specified (1)\n* -3\n");
}

TEST_F(DiagCommands, DmaRowsSendTheProcessorsCommands) {
    open("gen2", kKelvane4);
    const struct {
        const char *line;
        std::uint32_t mask;
        Words payload;
    } cases[] = {
        {"kelvane3 dma print-desc 0 0 0 4 scope1", 1u << 3, {0, 4, 0}},
        {"kelvane3 dma build-test-pat 0 0 0 1024 0 scope0 slide", 1u << 2, {0, 1024, 1, 2}},
        {"kelvane3 dma build-test-pat 0 0 0 1024 0 scope0 inc8 slide", 1u << 2, {0, 1024, 0, 0}},
        {"kelvane3 dma build-test-pat 0 0 16 8 5 interleave", 1u << 0, {16, 8, 5, 3}},
        {"kelvane3 dma print-data 0 0 4 64 scalers one-col decimal", 1u << 4, {4, 64, 3}},
        {"kelvane3 dma reset 0 0", 0xfe, {}},
        {"kelvane3 dma reset 0 0 hist-to-dram dram-to-teng teng-to-dram", 0xe0, {}},
        {"kelvane3 dma print-scope 0 0 16 256 decimal", 0, {16, 256, 2}},
        {"kelvane3 dma print-scope 0 0 0 64", 0, {0, 64, 0}},
    };
    for (const auto &k : cases) {
        const std::size_t from = ko_test::processor_commands(*sim, "c0").size();
        EXPECT_EQ(cmd(k.line), "* 0\n") << k.line;
        const auto got = ko_test::processor_commands(*sim, "c0", from);
        ASSERT_EQ(got.size(), 1u) << k.line;
        EXPECT_EQ(got[0].mask, k.mask) << k.line;
        if (!k.payload.empty()) {
            EXPECT_EQ(got[0].payload, k.payload) << k.line;
        }
    }
    const auto before = sim->transactions("c0");
    for (const char *line : {"kelvane3 dma print-desc 0 0 0 4", "kelvane3 dma read-status 0 0",
                             "kelvane3 dma check-desc 0 0 scope0 scope1",
                             "kelvane3 dma get-desc-status 0 0 hist-list"})
        EXPECT_EQ(cmd(line), "! Please specify 1 and only 1 DMA stream\n* -1\n") << line;
    EXPECT_EQ(sim->transactions("c0"), before);
    {
        // With one stream: the read-status and check-desc commands to the
        // processor for scope1, and their report lines.
        const std::size_t from = ko_test::processor_commands(*sim, "c0").size();
        const std::string st = cmd("kelvane3 dma read-status 0 0 scope1");
        const std::string cd = cmd("kelvane3 dma check-desc 0 0 scope1");
        const auto got = ko_test::processor_commands(*sim, "c0", from);
        EXPECT_EQ(st, "# Status = 00000000\n* 0\n");
        EXPECT_EQ(cd, "# Good descriptors = 0, total compeleted=0, last_frame=0, "
                      "last_status=0x00000000\n* 0\n");
        EXPECT_EQ(
            got, (std::vector<ko_test::ProcessorCmd>{{10, 1u << 3, {}}, {13, 1u << 3, {0, 0, 0}}}));
    }

    // Stream 8 has no record in the block the row reads.
    EXPECT_EQ(cmd("kelvane3 dma read-status-block 0 0 hist-list"),
              "! ERROR: stream 8 has no record in this status block\n* -1\n");
    sim->ok("dma-status c0 stream 1 0 0x1000 1 0 5");
    const std::string block = cmd("kelvane3 dma read-status-block 0 0 playback");
    EXPECT_NE(block.find("# Stream 1 statusblock:\n"), std::string::npos) << block;
    EXPECT_NE(block.find("num_desc       : 0x00000005 = 5\n"), std::string::npos) << block;

    // Descriptors 2 to 4 of the five.
    const std::string walk = cmd("kelvane3 dma get-desc-status 0 0 2 0 playback");
    EXPECT_EQ(std::count(walk.begin(), walk.end(), '\n'), 4) << walk;
    EXPECT_EQ(walk.substr(walk.size() - 4), "* 0\n") << walk;
    // All descriptors of a card whose block cannot be read: no count, a failure.
    const std::string none = cmd("kelvane3 dma get-desc-status 0 3 0 0 playback");
    EXPECT_TRUE(none.starts_with("! ERROR ")) << none;
    EXPECT_TRUE(none.ends_with("\n* -1\n")) << none;
}

// The clock, crosstalk-map and receive-buffer rows report the library's
// failure on one line of their own, prefixed "! ".
TEST_F(DiagCommands, ClockMapAndBufferRows) {
    open("gen2", kKelvane4);
    EXPECT_EQ(cmd("kelvane3 dma reset-adc-mmcm 0 0"), "* 0\n");
    EXPECT_EQ(cmd("kelvane3 dma reset-adc-mmcm 0 0 reload"), "* 0\n");
    const struct {
        const char *line, *reply;
    } fails[] = {
        {"kelvane3 dma reset-adc-mmcm 0 3",
         "! ERROR reseting ADC MMCM 'klv3_adc_mmcm_reset: error reading clock control from card 3 "
         ": klv4_read_glob_reg: illegal card specified (3)' : -3\n* -3\n"},
        {"kelvane3 dma init-xtk-map 0 99 2",
         "! ERROR setting xtk map BRAM 'klv3_bram_init_xtk: invalid chan 99'\n* -6\n"},
        // The card's firmware has no map: it refuses the write.
        {"kelvane3 dma init-xtk-map 0 -1 2 enable",
         "! ERROR setting xtk map BRAM 'klv3_bram_init_xtk: Write failed of region 2: "
         "klv3_write_reg: at offset 0x202 array of values: returns -5'\n* -5\n"},
        // Without histogram sockets (no configuration) there is nothing to size.
        {"kelvane3 dma set-udp-buffers 0 0 1000000 2000000",
         "! ERROR: Error setting buffer sizes: klv3_set_udp_buffer_size: klv3_udp_set_1_buf_size "
         "to histogram port chan 0 size 1000000 returned -1\n* -1\n"},
    };
    for (const auto &f : fails) EXPECT_EQ(cmd(f.line), f.reply) << f.line;
}

TEST_F(DiagCommands, RegistersAndTimingStatus) {
    open("gen1", kKelvane3);
    EXPECT_EQ(cmd("kelvane3 dma read-chan-reg 0 -1 60 8"),
              "# Num_chan=4, first=0, last=3\n! ERROR in address offset range first=60, num=8, "
              "max=63\n* -1\n");
    sim->regpoke("c0", 2, 4, 60, {0xa, 0xb});
    const std::string region = cmd("kelvane3 dma read-chan-reg 0 -1 60 8 region 4");
    EXPECT_NE(region.find("#   2  0000000A 0000000B 00000000"), std::string::npos) << region;
    EXPECT_EQ(std::count(region.begin(), region.end(), '\n'), 7) << region;
    EXPECT_EQ(cmd("kelvane3 dma read-chan-reg 0 0 0 65 region 14"),
              "# Num_chan=4, first=0, last=0\n! ERROR: Expected region in range 0...13, not "
              "14\n* -1\n");
    // A region the address cannot hold (16 would read region 0, -1 and 31
    // region 15) reads nothing.
    const auto before = sim->transactions("c0");
    for (const std::string r : {"16", "-1", "31"})
        EXPECT_EQ(cmd("kelvane3 dma read-chan-reg 0 0 0 1 region " + r),
                  "# Num_chan=4, first=0, last=0\n! ERROR: Expected region in range 0...13, not " +
                      r + "\n* -1\n");
    EXPECT_EQ(sim->transactions("c0"), before);
    EXPECT_EQ(cmd("kelvane3 dma read-chan-reg 0 4 0 1"),
              "! ERROR: Chan should be 0..3, not 4\n* -1\n");

    sim->regpoke("c0", 15, 15, 34, {0x03000007});
    EXPECT_EQ(cmd("kelvane3 dma read-time-stat-a 0 0 0"), "* 0\n");
    EXPECT_EQ(cmd("kelvane3 dma read-time-stat-a 0 0"), "# Time status A=03000007\n* 0\n");
    EXPECT_EQ(cmd("kelvane3 dma read-time-stat-a 0 0 2"),
              "# Time status A=03000007\n# Time status A=03000007\n* 0\n");

    EXPECT_EQ(cmd("kelvane3 dma write-glob-reg 0 0 5 77"), "# rc=0, Reg=0x0000004D=77\n* 77\n");
    EXPECT_EQ(cmd("kelvane3 dma read-glob-reg 0 0 5"), "# rc=0, Reg=0x0000004D=77\n* 77\n");
    EXPECT_EQ(cmd("kelvane3 dma get-revision 0"),
              "# Revision = 0x00001003 => Det=0, Major=1, Minor=3\n* 4099\n");
}

TEST_F(DiagCommands, InternalTimeFrameGenerator) {
    open("gen1", kKelvane3, kGenerator);
    EXPECT_EQ(cmd("kelvane3 ipxr setup 0 0 100 0.001 hardware"), "* 0\n");
    EXPECT_EQ(sim->regpeek("c0", 15, 15, 11, 2), (Words{80000, 100u | 2u << 24 | 3u << 30}));
    EXPECT_EQ(cmd("%kelvane3_num_tf"), "* 100\n");
    EXPECT_EQ(cmd("kelvane3 ipxr setup 0 0 7 5e-3 software count-trig 5 wait-for-first gap 1"),
              "* 0\n");
    EXPECT_EQ(sim->regpeek("c0", 15, 15, 11, 2), (Words{5, 7u | 1u << 24 | 2u << 27 | 1u << 30}));
    const struct {
        const char *line;
        const char *reply;
    } refused[] = {
        {"kelvane3 ipxr setup 0 0 10 10e-9", "! Minimum collection = 25 ns\n* -1\n"},
        {"kelvane3 ipxr setup 0 0 10 (0.0/0.0)",
         "! Collection time should be a finite number of seconds, not nan\n* -1\n"},
        {"kelvane3 ipxr setup 0 0 10 1 software hardware",
         "! ERROR: Invalid trigger mode qualifiers\n* -1\n"},
        {"kelvane3 ipxr setup 0 0 10 1 first-only",
         "! ERROR: Invalid trigger mode qualifiers\n* -1\n"},
        {"kelvane3 ipxr setup 0 0 10 1 software first-only count-trig 5",
         "! ERROR: Count trigger mode must be combined with hardware or software triggered pause "
         "in every frame mode\n* -1\n"},
        {"kelvane3 ipxr setup 0 0 10 1 wait-for-first",
         "! ERROR: If using exclude-first please specify count-trig with number of triggers\n"
         "* -1\n"},
        {"kelvane3 ipxr setup 0 0 10 1 gap 4", "! ERROR: gap mode must be 0..3 not 4\n* -1\n"},
        // Counts are refused, never taken as four thousand million.
        {"kelvane3 ipxr setup 0 0 10 1 int-time -1",
         "! ERROR: int-time (cycles) should be in range 2..2147483647, not -1\n* -1\n"},
        {"kelvane3 ipxr setup 0 0 10 1 int-time 1",
         "! ERROR: int-time (cycles) should be in range 2..2147483647, not 1\n* -1\n"},
        {"kelvane3 ipxr setup 0 0 10 1 software count-trig -2147483648",
         "! ERROR: count-trig (triggers per frame) should be in range 0..2147483647, not "
         "-2147483648\n* -1\n"},
    };
    for (const auto &r : refused) EXPECT_EQ(cmd(r.line), r.reply) << r.line;
    EXPECT_EQ(sim->regpeek("c0", 15, 15, 11, 2), (Words{5, 7u | 1u << 24 | 2u << 27 | 1u << 30}));
    EXPECT_EQ(cmd("kelvane3 ipxr setup 0 0 7 1 int-time 2147483647"), "* 0\n");
    EXPECT_EQ(sim->regpeek("c0", 15, 15, 11)[0], 2147483647u);

    // Three frames, paused before each: the wait returns 1 while it waits
    // for its trigger, 0 once the generator has finished.
    sim->ok("ipxr c0 on");
    ASSERT_EQ(cmd("kelvane3 ipxr setup 0 0 3 0.001 software"), "* 0\n");
    ASSERT_EQ(cmd("kelvane3 ipxr start 0 0"), "* 0\n");
    EXPECT_EQ(cmd("kelvane3 ipxr status 0 0"),
              "# Timing Status A = 0x06000000 => frame = 0, running=1, counting=0, paused=1, "
              "finished=0\n* 100663296\n");
    EXPECT_EQ(cmd("kelvane3 ipxr wait 0 0"), "* 1\n");
    int pauses = 0;
    for (int i = 0; i < 10 && cmd("kelvane3 ipxr wait 0 0") == "* 1\n"; ++i) {
        // A continue: count enable (bit 29 of timing register A) cleared
        // and set again by the host.
        const std::uint32_t a = sim->regpeek("c0", 15, 15, 2)[0];
        for (std::uint32_t v : {a & ~0x20000000u, a | 0x20000000u})
            ASSERT_EQ(cmd("kelvane3 dma write-glob-reg 0 0 2 " + std::to_string(v)).substr(0, 7),
                      "# rc=0,");
        ++pauses;
    }
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(cmd("kelvane3 ipxr wait 0 0 ignore-pause"), "* 0\n");
    EXPECT_EQ(cmd("kelvane3 ipxr stop 0 0"), "* 0\n");
    EXPECT_EQ(sim->regpeek("c0", 15, 15, 2)[0] & 0x10000000u, 0u);

    open("gen1", kKelvane3);
    EXPECT_EQ(cmd("kelvane3 ipxr stop 0 0"),
              "! ERROR stopping IPXR : klv3_ipxr_stop: This system/card does not contain an "
              "internal PXR. path=0, card 0\n* -1\n");
}

TEST_F(DiagCommands, EthernetMonitorAndPacketGap) {
    open("gen2", kKelvane4);
    sim->poke("c0", "rdma", 24, {0x301, 0, 0, 0, 17, 18});
    sim->poke("c0", "rdma", 15, {0x25});
    EXPECT_EQ(cmd("kelvane3 dma ethernet-status 0 -1 reset-counts"),
              "# Card 0: mon_reg_0=0x00000301, TX XGMII SOF=17, TX XGMII EOF=18\n"
              "# ....... ResetDone      = 1\n# ....... SignalDetect   = 1\n"
              "# ....... PCS Block Lock = 1\n* 0\n");
    EXPECT_EQ(sim->peek("c0", "rdma", 15)[0], 0x25u) << "bit 31 set and cleared again";
    EXPECT_EQ(cmd("kelvane3 dma set-int-pack-gap 0 0 12"), "* 0\n");
    EXPECT_EQ(sim->peek("c0", "rdma", 13)[0], 12u);
    EXPECT_EQ(cmd("kelvane3 dma check-desc 0 0 scope0 circ").substr(0, 2), "! ")
        << "the circular check is the Kelvane3 Mini's";
    open("gen1", kKelvane3);
    EXPECT_EQ(cmd("kelvane3 dma check-desc 0 0 scope0 circ"),
              "! Circular option not supported on KELVANE3\n* -1\n");
}

// The enables per frame as the generator steps (each status read of the
// simulated generator is a new frame; the run's first read, the check for a
// finished generator, takes frame 1), and every channel enabled at the end.
TEST_F(DiagCommands, ToggleRunSwitchesTheEnablesByFrame) {
    open("gen1", kKelvane3, kGenerator);
    sim->ok("ipxr c0 on");
    const struct {
        const char *keywords;
        const char *lines;
    } runs[] = {
        {"", "# Enabling counts for first frame\n# Enabling counting at frame 2 paused=0\n"
             "# Disabling counting at frame 3 paused=0\n# Enabling counting at frame 4 paused=0\n"},
        {"even", "# Disabling counts for first frame\n# Disabling counting at frame 2 paused=0\n"
                 "# Enabling counting at frame 3 paused=0\n"
                 "# Disabling counting at frame 4 paused=0\n"},
        {"period 3 offset 1", "# Enabling counts for first frame\n"
                              "# Enabling counting at frame 2 paused=0\n"
                              "# Disabling counting at frame 4 paused=0\n"},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(r.keywords);
        for (int ch = 0; ch < 4; ++ch) sim->regpoke("c0", ch, 0, 10, {0x123, 0x80000456});
        ASSERT_EQ(cmd("kelvane3 ipxr setup 0 0 5 0.001"), "* 0\n");
        ASSERT_EQ(cmd("kelvane3 ipxr stop 0 0"), "* 0\n");
        ASSERT_EQ(cmd("kelvane3 ipxr start 0 0"), "* 0\n");
        const std::string reply = cmd(std::string("kelvane3 dma toggle-enb 0 debug ") + r.keywords);
        EXPECT_EQ(reply.substr(0, std::string(r.lines).size()), r.lines) << reply;
        EXPECT_NE(reply.find("# Checking data in 6 frames after 0 continues\n"), std::string::npos)
            << reply;
        for (int ch = 0; ch < 4; ++ch)
            EXPECT_EQ(sim->regpeek("c0", ch, 0, 10, 2), (Words{0x80000123, 0x80000456})) << ch;
    }
}

// Reads repeated without end stop when their client goes; cards beyond the
// path are refused before any loop.  The next session is served at once.
TEST_F(DiagCommands, LongReadsStopWhenTheClientGoes) {
    open("gen1", kKelvane3);
    EXPECT_EQ(cmd("kelvane3 dma get-clock-period 0 2147483647"),
              "! ERROR: card should be in range 0..0, not 2147483647\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 dma get-udp-buffers 0 2147483647"),
              "! ERROR: card should be in range 0..0, not 2147483647\n* -1\n");
    for (const char *line :
         {"kelvane3 dma read-time-stat-a 0 0 2147483647", "kelvane3 dma toggle-enb 0 debug"}) {
        SCOPED_TRACE(line);
        // Frame 0 of a running generator: the toggle test follows it for
        // ever.
        sim->regpoke("c0", 15, 15, 34, {0x03000000});
        auto first = server->connect();
        first->send_line(line);
        first->read_until_contains(std::string(line).ends_with("debug") ? "first frame"
                                                                        : "# Time status A=");
        // Gone: the connection is reset (a plain close while the command
        // writes nothing is only an end of input).
        first->reset();
        first.reset();
        EXPECT_EQ(server->connect()->command("7", std::chrono::seconds(5)), "* 7\n");
    }
}

// A time status that cannot be read ends the toggle test at once with one
// error line, instead of polling on.
TEST_F(DiagCommands, ToggleTestEndsAtAFailedStatusRead) {
    open("gen1", kKelvane3, kGenerator);
    sim->regpoke("c0", 15, 15, 34, {0x03000000});
    c->send_line("kelvane3 dma toggle-enb 0 debug");
    // Frame 0's enables are set just after this line: a read and a write
    // for each of the card's 4 channels.  Once more transactions than that
    // have passed, the command only polls the status, and the fault lands
    // on a status read.
    c->read_until_contains("counting at frame 0");
    const std::uint64_t at_line = sim->transactions("c0");
    ASSERT_TRUE(ko_test::eventually([&] { return sim->transactions("c0") >= at_line + 2 * 4 + 3; },
                                    ko_test::late(std::chrono::seconds(20))));
    sim->fault("c0", 1, "count 0");
    const std::string reply = c->read_until();
    EXPECT_NE(reply.find("! Error reading Global time status"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("! "), reply.rfind("! ")) << reply;
    EXPECT_NE(reply.find("* -1"), std::string::npos) << reply;
    EXPECT_EQ(cmd("7"), "* 7\n");
}

TEST_F(DiagCommands, ToggleTestRefusalsAndASingleFrame) {
    open("gen1", kKelvane3, kGenerator);
    EXPECT_EQ(cmd("kelvane3 dma toggle-enb 0 period 0"),
              "! ERROR: Expected toggle period of at least 1, not 0\n* -1\n");

    // Time status A as plain memory: running in frame 0 while the command
    // follows it, then finished in frame 0.  One frame cannot hold both an
    // on and an off frame.
    sim->regpoke("c0", 15, 15, 34, {0x03000000});
    c->send_line("kelvane3 dma toggle-enb 0 debug");
    c->read_until_contains("first frame");
    sim->regpoke("c0", 15, 15, 34, {0x08000000});
    const std::string reply = c->read_until();
    EXPECT_NE(reply.find("# Checking data in 1 frames after 0 continues"), std::string::npos)
        << reply;
    EXPECT_NE(reply.find("! Cannot find frames with count on and off using toggle_period=2, "
                         "toggle_offset=1, num_frames=1, chunk_num_tf=1. num_on=0, num_off=1"),
              std::string::npos)
        << reply;
    EXPECT_NE(reply.find("* 1\r\n"), std::string::npos) << reply;
}

} // namespace
