// `kelvane3 calib measure-resets` through a real session against a
// simulated first-generation card of four channels (fixed ports and
// addresses in a private network namespace, fixed module names in a private
// /dev/shm).  The card's two scope buffers are laid out with `stream6 c0
// load` in the six-stream layout: stream 0 the marks (channel c's reset in
// bit 3c), streams 1..4 channels 0..3 (buffer 2 holds streams 0..2, buffer 3
// streams 3..5, three interleaved streams each).  The source is channel 0,
// whose resets at 3000, 4000, 5000 and 6000 disturb the other channels.

#include "fixed_ports.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "linked_module.h"
#include "netns.h"
#include "private_shm.h"

#include "datamod/mod_header.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using klv3cmd_test::Linked;

constexpr std::uint32_t kKelvane3 = 0x00001003;
constexpr std::uint32_t kKelvane4 = 0x00031003;
constexpr int kBufferBytes = 65536;
constexpr int kNumT = kBufferBytes / 2 / 3; // samples of a buffer / its 3 interleaved streams
const int kResets[] = {3000, 4000, 5000, 6000};

// One capture of the card: streams 0..2 in buffer 2, 3..5 in buffer 3.
struct Capture {
    std::vector<std::uint16_t> b2 = std::vector<std::uint16_t>(kBufferBytes / 2, 0),
                               b3 = std::vector<std::uint16_t>(kBufferBytes / 2, 0);
    std::uint16_t &at(int stream, int t) {
        auto &b = stream < 3 ? b2 : b3;
        return b[static_cast<std::size_t>(stream % 3 + 3 * t)];
    }
    // Channel c's samples [from, to) set to v.
    void level(int c, int from, int to, std::uint16_t v) {
        for (int t = from; t < to; ++t) at(c + 1, t) = v;
    }
    void mark(int c, int from, int to) {
        for (int t = from; t < to; ++t) at(0, t) |= static_cast<std::uint16_t>(1u << (3 * c));
    }
};

// Channel 0 resets (mark over [T, T + 10)): its ADC falls after the mark
// (through 12288 and 4096 together at T + 11), except at 4000 where it falls
// inside the mark (12288 at T + 1, 4096 at T + 4); then 1000 until T + 40
// and 2000 until T + 300.  Channel 1 steps by -50 and channel 2 by -20 at
// T + 15 for 485 samples; channel 3 by `step3` of each reset.  Channel 2
// resets once, at 4050, inside the stretch of the second reset.
Capture reset_capture(const int (&step3)[4]) {
    Capture cap;
    cap.level(0, 0, kNumT, 30000);
    cap.level(1, 0, kNumT, 20000);
    cap.level(2, 0, kNumT, 5000);
    cap.level(3, 0, kNumT, 10000);
    for (int i = 0; i < 4; ++i) {
        const int T = kResets[i];
        cap.mark(0, T, T + 10);
        if (T == 4000) {
            cap.level(0, T + 2, T + 5, 10000);
            cap.level(0, T + 5, T + 40, 1000);
        } else {
            cap.level(0, T + 12, T + 40, 1000);
        }
        cap.level(0, T + 40, T + 300, 2000);
        cap.level(1, T + 15, T + 500, 19950);
        cap.level(2, T + 15, T + 500, 4980);
        cap.level(3, T + 15, T + 500, static_cast<std::uint16_t>(10000 + step3[i]));
    }
    cap.mark(2, 4050, 4060);
    return cap;
}

double at(const Linked &m, int x, int y) {
    return *static_cast<const double *>(vy_get_ptr(m.mod, x, y, 0));
}
std::uint32_t count(const Linked &m, int x, int y) {
    return *static_cast<const std::uint32_t *>(vy_get_ptr(m.mod, x, y, 0));
}

class MeasureResets : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.64");
        KO_REQUIRE_PRIVATE_SHM();
        sim = std::make_unique<ko_test::Klv3Sim>();
    }
    void TearDown() override {
        c.reset();
        server.reset();
    }
    void start(const char *persona, std::uint32_t revision) {
        c.reset();
        server.reset();
        for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
            std::filesystem::remove(e.path());
        sim->card("c0", persona, ko_test::at_fixed_ports("127.0.0.1"));
        sim->ok("clear c0");
        sim->board("c0", revision, 4);
        if (std::string(persona) == "gen1") {
            sim->ok("dma-status c0 stream 4 0 0 0 0 16");
            sim->ok("clk-lock c0 1");
            for (int b : {2, 3})
                sim->ok("dma c0 size " + std::to_string(b) + " " + std::to_string(kBufferBytes));
        }
        server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
        c = server->connect();
        ASSERT_EQ(cmd("kelvane3 config 1 2 0 baseIP '127.0.0.0'"), "* 0\n")
            << server->process().output();
    }
    void load(const Capture &cap) {
        for (int b : {2, 3}) {
            const auto &words = b == 2 ? cap.b2 : cap.b3;
            const std::string f = (dir / ("buffer" + std::to_string(b))).string();
            std::ofstream(f, std::ios::binary)
                .write(reinterpret_cast<const char *>(words.data()),
                       static_cast<std::streamsize>(2 * words.size()));
            ASSERT_EQ(sim->ok("stream6 c0 load " + std::to_string(b) + " 0 " + f),
                      "* loaded " + std::to_string(words.size()) + "\n");
        }
    }
    std::string cmd(const std::string &line) { return c->command(line, std::chrono::seconds(120)); }
    // Runs a measurement that must succeed; its reply.
    std::string run(const std::string &qualifiers) {
        const std::string reply = cmd("kelvane3 calib measure-resets 0 " + qualifiers);
        EXPECT_EQ(reply.substr(reply.size() - 4), "* 0\n") << reply;
        return reply;
    }

    ko_test::TempDir dir;
    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
};

constexpr int kPre = 120, kPost = 100, kW = kPre + kPost;

TEST_F(MeasureResets, FallingEdgesAveragesPersistenceStopStartAndTiming) {
    start("gen1", kKelvane3);
    const int step3[] = {-10, -10, -10, -10};
    load(reset_capture(step3));
    const std::string reply = run("src 0 num-pass 2 persist 'per' average 'avg' stop-start 'ss' "
                                  "reset-time 'rt' stop-start-scatter 'sc'");
    EXPECT_NE(reply.find("# Search for Falling edges of reset\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("# src_stream=1\n# reset_mask = 0001\n"), std::string::npos);

    // Each reset triggers at the end of its mark (T + 9); channel 2 is left
    // out of the stretch holding its own reset.
    Linked n("num_ave_phase1_4x4"), src("avg_phase1_00"), d1("avg_phase1_01"), d2("avg_phase1_02"),
        d3("avg_phase1_03");
    ASSERT_TRUE(n.head && src.head && d1.head && d2.head && d3.head);
    EXPECT_EQ(count(n, 0, 0), 8u);
    EXPECT_EQ(count(n, 0, 1), 8u);
    EXPECT_EQ(count(n, 0, 2), 6u);
    EXPECT_EQ(count(n, 0, 3), 8u);
    EXPECT_EQ(count(n, 1, 0), 0u);
    EXPECT_EQ(at(src, 0, 0), 30000);
    EXPECT_EQ(at(src, kPre, 0), (3 * 30000 + 1000) / 4.0) << "the last sample of the mark";
    EXPECT_EQ(at(src, kPre + 3, 0), 1000);
    EXPECT_EQ(at(src, kPre + 40, 0), 2000);
    // The crosstalk against the destination's own first samples.
    EXPECT_EQ(at(d1, kPre + 5, 0), 0);
    EXPECT_EQ(at(d1, kPre + 6, 0), -50);
    EXPECT_EQ(at(d1, kW - 1, 0), -50);
    EXPECT_EQ(at(d2, kW - 1, 0), -20);
    EXPECT_EQ(at(d3, kW - 1, 0), -10);

    // Source persistence: ADC / 32 (30000 -> bin 937, row 2047 - 937), the
    // mark set on the band's low row; a destination around its own level.
    Linked p0("per_phase1_00"), p1("per_phase1_01");
    ASSERT_TRUE(p0.head && p1.head);
    EXPECT_EQ(p0.h().num_y, 2048u);
    EXPECT_EQ(count(p0, 1, 2047 - 937), 8u);
    EXPECT_EQ(count(p0, kPre - 1, 0), 8u);
    EXPECT_EQ(count(p1, 1, 2047 - 1024), 8u);

    // Stop/start: starts 30000; stops min(a(T + 10), a(T + 60)): 2000, or
    // 1000 where the ADC fell inside the mark.
    Linked ss("ss"), ssh("ss_hist");
    ASSERT_TRUE(ss.head && ssh.head);
    EXPECT_EQ(at(ss, 0, 2), 30000);
    EXPECT_EQ(at(ss, 0, 5), 0);
    EXPECT_EQ(at(ss, 0, 8), 1750);
    EXPECT_NEAR(at(ss, 0, 11), std::sqrt(187500.0), 1e-9);
    EXPECT_EQ(at(ss, 0, 6), 1000);
    EXPECT_EQ(at(ss, 0, 10), 2000);
    // Values are taken from the source in both captures of a pass.
    EXPECT_EQ(at(ss, 0, 12), 16);
    EXPECT_EQ(at(ss, 0, 13), 16);
    // Percentiles over 256 bins of 256: starts all in bin 117, stops a
    // quarter in bin 3 and the rest in bin 7.
    EXPECT_NEAR(at(ss, 0, 1), ((8 - 0.4) * 117 + 0.4 * 118) * 256 / 8, 1e-9);
    EXPECT_NEAR(at(ss, 0, 3), ((8 - 7.6) * 117 + 7.6 * 118) * 256 / 8, 1e-9);
    EXPECT_NEAR(at(ss, 0, 7), ((2 - 0.4) * 3 + 0.4 * 4) * 256 / 2, 1e-9);
    EXPECT_NEAR(at(ss, 0, 9), ((8 - 7.6) * 7 + (7.6 - 2) * 8) * 256 / 6, 1e-9);
    EXPECT_EQ(at(ss, 1, 0), 65535) << "a channel without resets";
    EXPECT_EQ(count(ssh, 117, 0), 16u);
    Linked sc("sc_00");
    ASSERT_TRUE(sc.head);
    EXPECT_EQ(count(sc, 117, 7), 12u);
    EXPECT_EQ(count(sc, 117, 3), 4u);

    // Reset timing: mark lengths of 10 where the ADC fell after the mark;
    // 12288 after 2 and 4096 after 5 samples where it fell inside.
    Linked rt("rt");
    ASSERT_TRUE(rt.head);
    const double timing[] = {10, 2, 5, 0, 0, 0};
    for (int r = 0; r < 6; ++r) EXPECT_EQ(at(rt, 0, r), timing[r]) << r;
}

TEST_F(MeasureResets, RisingEdgesSecondPhaseAndOffsets) {
    start("gen1", kKelvane3);
    // Channel 3's response to the last reset is out of line with the others.
    const int step3[] = {-1000, -1000, -1000, -1200};
    load(reset_capture(step3));
    const std::string reply =
        run("first-src 0 last-src 0 align-start two-phase average 'tp' event-tolerance 30.0");
    EXPECT_NE(reply.find("# Search for Rising edges of reset\n"), std::string::npos);
    Linked n1("num_ave_phase1_4x4"), n2("num_ave_phase2_4x4"), src("tp_phase1_00"),
        d3a("tp_phase1_03"), d3b("tp_phase2_03"), off("xtk_offsets");
    ASSERT_TRUE(n1.head && n2.head && src.head && d3a.head && d3b.head && off.head);
    // Aligned on the mark's rising edge (trigger at T - 1).
    EXPECT_EQ(at(src, kPre, 0), 30000);
    EXPECT_EQ(at(src, kPre + 13, 0), 1000);
    // The first phase takes every stretch; the second only those that
    // follow its average (channel 2: within the tolerance of its side means).
    EXPECT_EQ(count(n1, 0, 3), 4u);
    EXPECT_EQ(count(n2, 0, 3), 3u);
    EXPECT_EQ(count(n2, 0, 1), 4u);
    EXPECT_EQ(count(n2, 0, 2), 3u);
    EXPECT_EQ(at(d3a, kW - 1, 0), -1050);
    EXPECT_EQ(at(d3b, kW - 1, 0), -1000);
    // Offsets of each destination from source 0, one after another.
    EXPECT_EQ(at(off, 0, 0), -50);
    EXPECT_EQ(at(off, 1, 0), -20);
    EXPECT_EQ(at(off, 2, 0), -1000);
    EXPECT_EQ(at(off, 3, 0), 0);

    // The source alone: one capture per pass, no destination.
    const std::string only = run("src 0 reset-only average 'ro'");
    EXPECT_EQ(only.find("dest type=1"), std::string::npos);
    Linked ro("ro_phase1"), ron("num_ave_phase1_4");
    ASSERT_TRUE(ro.head && ron.head);
    EXPECT_EQ(count(ron, 0, 0), 4u);
    EXPECT_EQ(at(ro, kPre + 40, 0), 2000);
}

TEST_F(MeasureResets, EventMode) {
    start("gen1", kKelvane3);
    // Events of 500 rising over 10 samples on channel 0: at 3000, at 3120
    // (too soon after it), at 7000 inside a reset, at 8020 just after a
    // glitch at 8000, and at 5000 and 9000.
    Capture cap;
    std::vector<int> ch0(kNumT, 1000);
    for (int e : {3000, 3120, 5000, 7000, 8020, 9000})
        for (int t = e; t < kNumT; ++t)
            ch0[static_cast<std::size_t>(t)] += std::min(50 * (t - e), 500);
    for (int t = 8000; t < 8003; ++t) ch0[static_cast<std::size_t>(t)] -= 300;
    for (int t = 0; t < kNumT; ++t)
        cap.at(1, t) = static_cast<std::uint16_t>(ch0[static_cast<std::size_t>(t)]);
    cap.mark(0, 6990, 7020);
    cap.level(1, 0, kNumT, 20000);
    load(cap);
    run("src 0 event-thres 100 rise-time 10 glitch-thres -100 debug-trig 'dbg' average 'ev'");
    Linked dbg("dbg"), n("num_ave_phase1_4x4"), src("ev_phase1_00");
    ASSERT_TRUE(dbg.head && n.head && src.head);
    std::vector<int> triggers;
    for (int t = 0; t < kNumT; ++t)
        if (at(dbg, t, 5) == 100) triggers.push_back(t);
    EXPECT_EQ(triggers, (std::vector<int>{3005, 5005, 9005}));
    EXPECT_EQ(count(n, 0, 0), 3u);
    EXPECT_EQ(at(src, 0, 0), 0) << "against the mean of the first samples";
    EXPECT_EQ(at(src, kW - 1, 0), 500);
}

// Hardware event marks (mark 0 of the servo output) outside resets (mark
// 1); a destination with an event mark of its own in the stretch is
// averaged in a separate row.  The playback line runs before each pass with
// its index, except before the first pass of a second phase.
TEST_F(MeasureResets, HardwareEventsSeparateRowsAndPlaybackPerPass) {
    start("gen1", kKelvane3);
    Capture cap;
    cap.level(0, 0, kNumT, 3000);
    cap.level(1, 0, kNumT, 4000);
    auto bits = [&](int c, int bit, int from, int to) {
        for (int t = from; t < to; ++t)
            cap.at(0, t) |= static_cast<std::uint16_t>(1u << (3 * c + bit));
    };
    bits(0, 0, 3000, 3005);
    bits(0, 0, 5000, 5005);
    bits(0, 0, 7000, 7005); // inside a reset
    bits(0, 1, 6995, 7010);
    bits(1, 0, 5050, 5052); // channel 1's own event
    load(cap);
    const std::string reply =
        run("src 0 hw-event sep-detected average 'hw' num-pass 2 playback \"echo 'pass%d'\"");
    EXPECT_NE(reply.find("# Stream 1, chan 0, src=2, alt=0\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("pass0\n"), std::string::npos);
    Linked n("num_ave_phase1_8x4");
    ASSERT_TRUE(n.head);
    EXPECT_EQ(count(n, 0, 0), 4u);
    EXPECT_EQ(count(n, 0, 1), 2u);
    EXPECT_EQ(count(n, 4, 1), 2u) << "the separate row of source 0";
    EXPECT_EQ(count(n, 0, 3), 4u);

    std::string passes;
    const std::string two = cmd("kelvane3 calib measure-resets 0 src 0 num-pass 2 two-phase "
                                "average 'tp' playback \"echo 'pass%d'\"");
    for (std::size_t at = two.find("pass"); at != std::string::npos; at = two.find("pass", at + 1))
        if (two.compare(at, 5, "pass0") == 0 || two.compare(at, 5, "pass1") == 0)
            passes += two.substr(at, 5) + " ";
    EXPECT_EQ(passes, "pass0 pass1 pass1 ") << two;
    EXPECT_EQ(cmd("kelvane3 calib measure-resets 0 src 0 average 'pe' playback 'echo %s'"),
              "# Now building modules for averaging\n# Warning: module \"num_ave_phase1_4x4\" "
              "already exists\n# Search for Falling edges of reset\n# Source Channel = 0: "
              "card=0, chan=0\n! Cannot run playback command 'echo %s'\n* -1\n");
}

TEST_F(MeasureResets, Refusals) {
    start("gen1", kKelvane3);
    const std::string m = "kelvane3 calib measure-resets 0 ";
    ko_test::expect_replies(
        *c,
        {
            {m + "average 'a' pre 0", "! ERROR: Expected pre in range 1..2000 not 0\n* -1\n"},
            {m + "average 'a' post 2001",
             "! ERROR: Expected post in range 1..2000 not 2001\n* -1\n"},
            {m + "average 'a' scale-reset 0", "! ERROR : expected scale-reset > 0, not 0\n* -1\n"},
            {m + "average 'a' col-sat -1",
             "! ERROR : expected colour saturation control > 0, not -1\n* -1\n"},
            {m + "average 'a' event-thres -5",
             "! ERROR : expected Event Threshold > 0, not -5\n* -1\n"},
            {m + "average 'a' rise-time 4",
             "! ERROR : expected 5 <= Rise time  <= 50 , not 4\n* -1\n"},
            {m + "average 'a' last-src 4", "! ERROR : expected 0 <= src <= 3 , not 4\n* -1\n"},
            {m + "average 'a' glitch-thres 5",
             "! ERROR : expected -10000 <= glitch_thres <= 0 , not 5\n* -1\n"},
            {m + "average 'a' two-phase event-thres 10",
             "! Two phase analysis only for reset cross-talk\n* -1\n"},
            {m + "persist 'a' two-phase",
             "! ERROR : Two phase analysis needs average modules (average without reset-only)\n* "
             "-1\n"},
            {m + "average 'a' reset-only two-phase",
             "! ERROR : Two phase analysis needs average modules (average without reset-only)\n* "
             "-1\n"},
            {m + "src 1", "! ERROR : Please enable at lest 1 display mode\n* -1\n"},
        });
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/a_phase1_00")) << "nothing is made";

    start("gen2", kKelvane4);
    EXPECT_EQ(cmd(m + "average 'a'"), "! ERROR: Please use the new kelvane3 calib resets2 command "
                                      "for Kelvane3 virtex-7 onwards systems\n* -1\n");
}

} // namespace
