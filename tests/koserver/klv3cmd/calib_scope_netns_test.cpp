// The scope diagnostics of `kelvane3 calib` through a real session against a
// simulated Kelvane4 card of four channels (fixed ports and addresses in a
// private network namespace, the fixed module names in a private
// /dev/shm): the card's scope buffer is laid out with `stream6 c0 load` in
// the 16-stream layout (stream s of sample t at word s + 16 t; channel c's
// marks in stream 12 + c / 3 from bit 5 (c % 3)), captured, and counted,
// histogrammed and measured; the phase scan steps the card's ADC clock
// through 101 set-ups around those histograms; ^C ends a long capture
// keeping the passes taken.

#include "fixed_ports.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "linked_module.h"
#include "netns.h"
#include "private_shm.h"

#include "datamod/mod_header.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using klv3cmd_test::Linked;

constexpr std::uint32_t kKelvane3 = 0x00001003;
constexpr std::uint32_t kKelvane4 = 0x00031003;
constexpr std::uint32_t kDrp = 0x80000000; // feature word 2: the ADC clock MMCM has a DRP
constexpr int kStreams = 16;
constexpr int kNumT = 512; // samples per stream of the 16 KiB scope buffer

// One capture of the card in the 16-stream layout.
struct Capture {
    std::vector<std::uint16_t> w = std::vector<std::uint16_t>(kStreams * kNumT, 0);
    std::uint16_t &at(int stream, int t) {
        return w[static_cast<std::size_t>(stream + kStreams * t)];
    }
    void fill(int stream, std::uint16_t v) {
        for (int t = 0; t < kNumT; ++t) at(stream, t) = v;
    }
    // Sets mark k of channel ch over samples [from, to).
    void mark(int ch, int k, int from, int to) {
        for (int t = from; t < to; ++t)
            at(12 + ch / 3, t) |= static_cast<std::uint16_t>(1u << (5 * (ch % 3) + k));
    }
};

// Element (x, y, t) of a module the server made, as T.
template <class T> T value(const Linked &m, int x, int y, int t = 0) {
    return *static_cast<const T *>(vy_get_ptr(m.mod, x, y, t));
}

class CalibScope : public ::testing::Test {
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
    // One card with four channels and its scope module, served by a fresh
    // ko.server whose diagnostics wait `wait_ms` after each start.
    void start(const char *persona, std::uint32_t revision, int wait_ms = 0) {
        c.reset();
        server.reset();
        for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
            std::filesystem::remove(e.path());
        sim->card("c0", persona, ko_test::at_fixed_ports("127.0.0.1"));
        sim->ok("clear c0");
        sim->board("c0", revision, 4, 0, 0, revision == kKelvane4 ? kDrp : 0);
        if (std::string(persona) == "gen1") {
            sim->ok("dma-status c0 stream 4 0 0 0 0 16");
            sim->ok("clk-lock c0 1");
        }
        ko_test::ProcessOptions opts;
        opts.env = {"KO_CALIB_SCOPE_WAIT_MS=" + std::to_string(wait_ms)};
        server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH,
                                                          std::vector<std::string>{}, opts);
        c = server->connect();
        ASSERT_EQ(cmd("kelvane3 config 1 2 0 baseIP '127.0.0.0'"), "* 0\n")
            << server->process().output();
    }
    void load(const Capture &cap) {
        const std::string f = (dir / "capture.bin").string();
        std::ofstream(f, std::ios::binary)
            .write(reinterpret_cast<const char *>(cap.w.data()),
                   static_cast<std::streamsize>(2 * cap.w.size()));
        ASSERT_EQ(sim->ok("stream6 c0 load 2 0 " + f),
                  "* loaded " + std::to_string(cap.w.size()) + "\n")
            << "the capture fills the buffer";
    }
    std::string cmd(const std::string &line) { return c->command(line, std::chrono::seconds(120)); }
    // The reply without the progress lines of each channel and the set-up's
    // reset-detector line.
    std::string quiet(const std::string &line) {
        std::istringstream in(cmd(line));
        std::string out;
        for (std::string l; std::getline(in, l);)
            if (l.rfind("# Chan=", 0) != 0 && l.rfind("# System ", 0) != 0) out += l + "\n";
        return out;
    }

    ko_test::TempDir dir;
    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
};

// Servo-output marks: event (mark 0) and reset (mark 1) per channel.
TEST_F(CalibScope, CountScopeCountsRisingMarksAndDurationsOfClearedEvents) {
    start("gen2", kKelvane4);
    Capture cap;
    // Channel 0: events of 3, 50 and 200 samples (the last in bin 99) and one
    // still marked at the end; two resets.
    cap.mark(0, 0, 10, 13);
    cap.mark(0, 0, 100, 150);
    cap.mark(0, 0, 300, 500);
    cap.mark(0, 0, 505, kNumT);
    cap.mark(0, 1, 20, 30);
    cap.mark(0, 1, 200, 210);
    // Channel 1: a reset and an event marked from the first sample, the
    // event never clearing.
    cap.mark(1, 1, 0, 5);
    cap.mark(1, 0, 0, kNumT);
    // Channel 3: a one-sample event on the last sample.
    cap.mark(3, 0, kNumT - 1, kNumT);
    load(cap);

    const std::string reply = cmd("kelvane3 calib count-scope 0 num-pass 2");
    std::string progress;
    for (int pass = 0; pass < 2; ++pass)
        for (int ch = 0; ch < 4; ++ch)
            progress += "# Chan=" + std::to_string(ch) + ", for 512 points\n";
    EXPECT_EQ(reply.substr(reply.size() - 4), "* 0\n") << reply;
    EXPECT_NE(reply.find(progress), std::string::npos) << reply;

    Linked counts("resets_and_events"), times("event_time");
    ASSERT_TRUE(counts.head && times.head);
    EXPECT_EQ(counts.h().num_x, 4u);
    EXPECT_EQ(times.h().num_x, 100u);
    const std::vector<std::uint32_t> resets = {4, 2, 0, 0}, events = {8, 2, 0, 2};
    for (int ch = 0; ch < 4; ++ch) {
        SCOPED_TRACE(ch);
        EXPECT_EQ(value<std::uint32_t>(counts, ch, 0), resets[static_cast<std::size_t>(ch)]);
        EXPECT_EQ(value<std::uint32_t>(counts, ch, 1), events[static_cast<std::size_t>(ch)]);
        std::string durations;
        for (int b = 0; b < 100; ++b)
            if (const auto n = value<std::uint32_t>(times, b, ch))
                durations += " " + std::to_string(b) + "x" + std::to_string(n);
        EXPECT_EQ(durations, ch == 0 ? " 3x2 50x2 99x2" : "");
    }

    // One channel, counted afresh; the others are cleared.
    EXPECT_EQ(quiet("kelvane3 calib count-scope 0 chan 3"),
              "# Warning: module \"resets_and_events\" already exists\n"
              "# Warning: module \"event_time\" already exists\n* 0\n");
    EXPECT_EQ(value<std::uint32_t>(counts, 0, 1), 0u);
    EXPECT_EQ(value<std::uint32_t>(counts, 3, 1), 1u);

    ko_test::expect_replies(*c, {
                                    {"kelvane3 calib count-scope 0 chan 4",
                                     "! ERROR : expected 0 <= chan <= 3 , not 4\n* -1\n"},
                                    {"kelvane3 calib measure-noise 0 chan -1",
                                     "! ERROR : expected 0 <= chan <= 3 , not -1\n* -1\n"},
                                });
    EXPECT_EQ(cmd("kelvane3 calib hist-scope 5").rfind("! Bad KELVANE3 Path : ", 0), 0u);
    // No passes is refused before anything is made or cleared, not reported
    // as a measurement.
    for (const char *name : {"count-scope", "measure-noise"})
        EXPECT_EQ(cmd(std::string("kelvane3 calib ") + name + " 0 num-pass 0"),
                  "! ERROR: Expected num-pass of at least 1, not 0\n* -1\n");
    EXPECT_EQ(value<std::uint32_t>(counts, 3, 1), 1u);
}

// ADC inputs: channel 0 constant, channel 1 alternating 500 and 502,
// channel 2 held in reset throughout, channel 3 a ramp.
Capture adc_capture() {
    Capture cap;
    cap.fill(0, 1000);
    for (int t = 0; t < kNumT; ++t) {
        cap.at(1, t) = t % 2 ? 502 : 500;
        cap.at(2, t) = 7;
        cap.at(3, t) = static_cast<std::uint16_t>(2000 + t);
    }
    cap.mark(2, 0, 0, kNumT);
    return cap;
}

TEST_F(CalibScope, HistScopeNoiseFiguresAndMeasureNoise) {
    start("gen2", kKelvane4);
    load(adc_capture());
    ASSERT_EQ(quiet("kelvane3 calib hist-scope 0 full-width mask-reset"), "* 0\n");
    Linked hist("kelvane3_hist"), noise("kelvane3_noise");
    ASSERT_TRUE(hist.head && noise.head);
    EXPECT_EQ(noise.h().data_type, DATA_FLOAT);
    EXPECT_EQ(value<std::uint32_t>(hist, 1000, 0), 512u);
    EXPECT_EQ(value<std::uint32_t>(hist, 7, 2), 0u) << "samples in reset are not counted";

    // Rows that a run leaves alone show as -1.
    auto mark_rows = [&] {
        for (int ch = 0; ch < 4; ++ch)
            for (int r = 0; r < 9; ++r) *static_cast<float *>(vy_get_ptr(noise.mod, ch, r, 0)) = -1;
    };
    auto rows = [&](int ch) {
        std::vector<float> v;
        for (int r = 0; r < 9; ++r) v.push_back(value<float>(noise, ch, r));
        return v;
    };
    // Two passes: a constant histogram of 1024 counts has levels 102, 10
    // and 1 above 0 and a fourth of 0, whose row stays as it was; the
    // alternating one (512 in each bin) levels 51 and 5.  The channel in
    // reset has no histogram: no mean, no spread.
    mark_rows();
    ASSERT_EQ(quiet("kelvane3 calib hist-scope 0 num-pass 2 full-width mask-reset"),
              "# Warning: module \"kelvane3_hist\" already exists\n"
              "# Warning: module \"kelvane3_noise\" already exists\n* 0\n");
    EXPECT_EQ(rows(0), (std::vector<float>{1000, 0, 1000, 1000, 0, 0, 0, 0, -1}));
    EXPECT_EQ(rows(1), (std::vector<float>{501, 1, 500, 502, 2, 2, 2, -1, -1}));
    EXPECT_EQ(rows(2), (std::vector<float>{0, 0, 0, 0, 0, -1, -1, -1, -1}));
    EXPECT_EQ(rows(3)[2], 2000);
    EXPECT_EQ(rows(3)[3], 2511);
    EXPECT_NEAR(rows(3)[1], 147.8, 0.05) << "sd of 512 consecutive values";

    // Without full-width the noise module is left alone; without mask-reset
    // the channel in reset is counted.
    mark_rows();
    ASSERT_EQ(quiet("kelvane3 calib hist-scope 0 chan 2"),
              "# Warning: module \"kelvane3_hist\" already exists\n* 0\n");
    EXPECT_EQ(value<std::uint32_t>(hist, 7, 2), 512u);
    EXPECT_EQ(value<std::uint32_t>(hist, 1000, 0), 0u) << "the histograms are cleared";
    EXPECT_EQ(rows(2), std::vector<float>(9, -1));

    // measure-noise over two passes: sums of every sample of both.
    mark_rows();
    ASSERT_EQ(quiet("kelvane3 calib measure-noise 0 num-pass 2"),
              "# Warning: module \"kelvane3_noise\" already exists\n* 0\n");
    EXPECT_EQ(rows(0), (std::vector<float>{1000, 0, 1000, 1000, 0, -1, -1, -1, -1}));
    EXPECT_EQ(rows(1), (std::vector<float>{501, 1, 500, 502, 2, -1, -1, -1, -1}));
    EXPECT_EQ(rows(2), (std::vector<float>{7, 0, 7, 7, 0, -1, -1, -1, -1}));
    EXPECT_NEAR(rows(3)[1], 147.8, 0.05);
}

TEST_F(CalibScope, InterruptKeepsThePassesTaken) {
    start("gen2", kKelvane4, 300);
    load(adc_capture());
    c->send_line("kelvane3 calib hist-scope 0 num-pass 40");
    std::string seen = c->read_until_contains("# Chan=3, for 512 points");
    server->process().signal(SIGINT);
    seen += c->read_until("> ", std::chrono::seconds(60));
    seen = ko_test::crlf_to_lf(seen);
    EXPECT_NE(seen.find("! STOPPED By ^c\n* -1\n> "), std::string::npos) << seen;
    Linked hist("kelvane3_hist");
    ASSERT_TRUE(hist.head);
    const std::uint32_t n = value<std::uint32_t>(hist, 1000, 0);
    EXPECT_EQ(n % 512, 0u);
    EXPECT_GE(n, 512u);
    EXPECT_LT(n, 40u * 512u);
    // Every channel of the last pass taken was counted.
    EXPECT_EQ(value<std::uint32_t>(hist, 2003, 3) * 512, n);
}

TEST_F(CalibScope, PhaseScanStepsTheClockAroundHistograms) {
    start("gen2", kKelvane4);
    load(adc_capture());
    sim->ok("clk-log-clear c0");
    const std::string reply = cmd("kelvane3 calib scan-adc-phase 0 first 1 last 1");
    ASSERT_EQ(reply.substr(reply.size() - 4), "* 0\n") << reply.substr(0, 2000);

    // 101 set-ups of the MMCM's DRP words; phase word pairs 1 and 2 carry
    // the first phase: -180 and +180 degrees are 56 steps (delay 7) of
    // divide 14, step 50 is 0 degrees.
    std::vector<std::vector<std::string>> setups;
    std::istringstream log(sim->ok("clk-log c0"));
    for (std::string l; std::getline(log, l);) {
        std::istringstream w(l);
        std::vector<std::string> words;
        for (std::string x; w >> x;) words.push_back(x);
        if (words.size() > 3 && words[1] == "dma" && words[2] == "0x1cc0") setups.push_back(words);
    }
    ASSERT_EQ(setups.size(), 101u);
    EXPECT_EQ(setups[0][5], "0x7");
    EXPECT_EQ(setups[50][5], "0x0");
    EXPECT_EQ(setups[100][5], "0x7");

    Linked scan("kelvane3_adc_phase101x4");
    ASSERT_TRUE(scan.head);
    EXPECT_EQ(scan.h().num_t, 2u);
    for (int s : {0, 50, 100}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(value<float>(scan, s, 1, 0), 1.0f) << "the sigma";
        EXPECT_EQ(value<float>(scan, s, 1, 1), 501.0f) << "the mean";
        for (int ch : {0, 2, 3}) {
            EXPECT_EQ(value<float>(scan, s, ch, 0), 0.0f);
            EXPECT_EQ(value<float>(scan, s, ch, 1), 0.0f);
        }
    }
    ko_test::expect_replies(
        *c, {
                {"kelvane3 calib scan-adc-phase 0 first 4",
                 "! ERROR : expected 0 <= first_chan <= 3 , not 4\n* -1\n"},
                {"kelvane3 calib scan-adc-phase 0 first 2 last 1",
                 "! ERROR : expected 0 <= _chan <= 3, not 1 and first_chan < last_chan\n* -1\n"},
            });
    const std::string bad = cmd("kelvane3 calib scan-adc-phase 0 divide 12");
    EXPECT_NE(bad.find("! ERROR Setting clocks : klv3_adc_mmcm_setup: Missing divide case 12\n"),
              std::string::npos)
        << bad;

    start("gen1", kKelvane3);
    EXPECT_EQ(cmd("kelvane3 calib scan-adc-phase 0"),
              "! ERROR: Scanning delay not supported on KELVANE3\n* -1\n");
}

} // namespace
