// The noise and threshold calibration commands through a real session
// against a simulated card (fixed ports and addresses in a private network
// namespace, fixed module names in a private /dev/shm): `hist-diffs` and
// `emulate-low-energy` on captures laid out with `stream6 c0 load`, and
// `measure-diffs` and `adjust-trigger-thres` on histogram modules the test
// fills, with the thresholds read back from the card's trigger settings.
//
// Captures are a Kelvane4 card of four channels in the 16-stream layout:
// stream s of sample t at word s + 16 t, channel c's ADC (or servo output)
// in stream c, its marks in stream 12 + c / 3 from bit 5 (c % 3) (event on
// mark 0 and reset on mark 1 with the servo set-up), and the reset marks of
// every channel in stream 15 (bit c).

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "fixed_ports.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "linked_module.h"
#include "netns.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using klv3cmd_test::Linked;

constexpr std::uint32_t kKelvane3 = 0x00001003;
constexpr std::uint32_t kKelvane4 = 0x00031003;
// Feature word 1: trigger-C minimum width, fast OTD and variable-width CFD.
constexpr std::uint32_t kFirmware = 0x20 | 0x200 | 0x400;
constexpr int kStreams = 16;
constexpr int kBufferBytes = 131072;
constexpr int kNumT = kBufferBytes / 2 / kStreams; // 4096 samples per stream

struct Capture {
    std::vector<std::uint16_t> w = std::vector<std::uint16_t>(kStreams * kNumT, 0);
    std::uint16_t &at(int stream, int t) {
        return w[static_cast<std::size_t>(stream + kStreams * t)];
    }
    int adc(int c, int t) const { return w[static_cast<std::size_t>(c + kStreams * t)]; }
    void level(int c, int from, int to, int v) {
        for (int t = from; t < to; ++t) at(c, t) = static_cast<std::uint16_t>(v);
    }
    // Mark k of channel c over [from, to).
    void mark(int c, int k, int from, int to) {
        for (int t = from; t < to; ++t)
            at(12 + c / 3, t) |= static_cast<std::uint16_t>(1u << (5 * (c % 3) + k));
    }
    // Channel c's bit of the all-reset stream over [from, to).
    void reset(int c, int from, int to) {
        for (int t = from; t < to; ++t) at(15, t) |= static_cast<std::uint16_t>(1u << c);
    }
};

bool has(const std::string &reply, const std::string &line) {
    return reply.find(line) != std::string::npos;
}

class NoiseCalib : public ::testing::Test {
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
    // One card of four channels as path 0, served by a fresh ko.server.
    void start(const char *persona, std::uint32_t revision, std::uint32_t w1 = 0) {
        c.reset();
        server.reset();
        for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
            std::filesystem::remove(e.path());
        sim->card("c0", persona, ko_test::at_fixed_ports("127.0.0.1"));
        sim->ok("clear c0");
        sim->board("c0", revision, 4, 0, w1);
        if (std::string(persona) == "gen1") {
            sim->ok("dma-status c0 stream 4 0 0 0 0 16");
            sim->ok("clk-lock c0 1");
        }
        sim->ok("dma c0 size 2 " + std::to_string(kBufferBytes));
        server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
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
                  "* loaded " + std::to_string(cap.w.size()) + "\n");
    }
    std::string cmd(const std::string &line) { return c->command(line, std::chrono::seconds(120)); }
    std::string ends(const std::string &line, const char *result) {
        const std::string reply = cmd(line);
        EXPECT_TRUE(reply.size() >= 4 &&
                    reply.substr(reply.size() - std::string(result).size()) == result)
            << line << "\n"
            << reply;
        return reply;
    }

    ko_test::TempDir dir;
    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
};

// ---------------------------------------------------------------------------
// hist-diffs

constexpr int kChunk = 256, kBase = kChunk / 8;

// Flat noise of known spread (uniform -3..3 about 1000) on channels 0..2;
// channel 2 also carries a spike of +2000 in the middle of the third chunk;
// channel 3 is quiet with a step of exactly +40 inside the first chunk and
// of +41 inside the sixth.
Capture noise_capture() {
    Capture cap;
    std::uint32_t r = 12345;
    for (int ch = 0; ch < 3; ++ch)
        for (int t = 0; t < kNumT; ++t) {
            r = r * 1103515245u + 12345u;
            cap.at(ch, t) = static_cast<std::uint16_t>(1000 + static_cast<int>((r >> 16) % 7) - 3);
        }
    cap.at(2, 99 + 2 * kChunk + 100) += 2000;
    cap.level(3, 0, kNumT, 2000);
    cap.level(3, 99 + 128, kNumT, 2040);
    cap.level(3, 99 + 5 * kChunk + 128, kNumT, 2081);
    return cap;
}

// The histograms expected from clean chunks starting at `starts`, each
// differential summed afresh: glitch-short (A 1, S 1), trigger B first
// differential (A 2, S 4), second differential (S 3 over the first), and
// trigger C (A 4, S 5).
struct Expected {
    std::map<std::string, std::vector<std::vector<std::uint32_t>>> rows;
    std::vector<int> good = std::vector<int>(4, 0);
};
Expected expected_hists(const Capture &cap, const std::vector<int> &starts) {
    Expected e;
    for (const char *m :
         {"hist_diff_glitch", "hist_diff1_trig_b", "hist_diff2_trig_b", "hist_diff_trig_c"})
        e.rows[m].assign(4, std::vector<std::uint32_t>(1024, 0));
    auto bin = [](int d) { return static_cast<std::size_t>(std::clamp(d + 512, 0, 1023)); };
    auto two_sum = [](const std::vector<int> &x, int j, int A, int S) {
        int d = 0;
        for (int m = 0; m < A; ++m) d += x[static_cast<std::size_t>(j + m + S)];
        for (int m = 0; m < A; ++m) d -= x[static_cast<std::size_t>(j + m)];
        return d;
    };
    for (int ch = 0; ch < 4; ++ch)
        for (int st : starts) {
            std::vector<int> x(kChunk);
            for (int k = 0; k < kChunk; ++k) x[static_cast<std::size_t>(k)] = cap.adc(ch, st + k);
            double lhs = 0, rhs = 0;
            for (int k = 0; k < kBase; ++k)
                lhs += x[static_cast<std::size_t>(k)],
                    rhs += x[static_cast<std::size_t>(kChunk - kBase + k)];
            if (std::fabs(rhs / kBase - lhs / kBase) > 40.0) continue;
            ++e.good[static_cast<std::size_t>(ch)];
            auto &g = e.rows["hist_diff_glitch"][static_cast<std::size_t>(ch)];
            for (int j = kBase; j < kChunk + 1 - 1 - kBase - 1; ++j) ++g[bin(two_sum(x, j, 1, 1))];
            std::vector<int> d1(kChunk, 0);
            auto &b1 = e.rows["hist_diff1_trig_b"][static_cast<std::size_t>(ch)];
            for (int j = kBase; j < kChunk + 1 - 2 - kBase - 4; ++j) {
                d1[static_cast<std::size_t>(j)] = two_sum(x, j, 2, 4);
                ++b1[bin(d1[static_cast<std::size_t>(j)])];
            }
            auto &b2 = e.rows["hist_diff2_trig_b"][static_cast<std::size_t>(ch)];
            for (int j = kBase; j < kChunk + 1 - (2 + kBase + 4) - 3; ++j)
                ++b2[bin(d1[static_cast<std::size_t>(j + 3)] - d1[static_cast<std::size_t>(j)])];
            auto &tc = e.rows["hist_diff_trig_c"][static_cast<std::size_t>(ch)];
            for (int j = kBase; j < kChunk + 1 - 4 - kBase - 5; ++j) ++tc[bin(two_sum(x, j, 4, 5))];
        }
    return e;
}

std::vector<std::uint32_t> row_of(const Linked &m, int ch) {
    const auto *p = static_cast<const std::uint32_t *>(vy_get_ptr(m.mod, 0, ch, 0));
    return {p, p + m.h().num_x};
}

std::vector<int> back_to_back(int first, int count) {
    std::vector<int> s;
    for (int k = 0; k < count; ++k) s.push_back(first + k * kChunk);
    return s;
}

const char kSlots[] = "length 256 glitch-short trig-b-ave2 trig-b-sep1 4 trig-b-sep2 3 "
                      "trig-c-ave4 trig-c-sep 5";

TEST_F(NoiseCalib, HistDiffsCountsDifferentialsOfCleanChunks) {
    start("gen2", kKelvane4);
    const Capture cap = noise_capture();
    load(cap);
    // No reset at all: the first chunk starts 99 samples in, then 15 follow
    // back to back (the 16th would end past the capture).
    const std::string reply = ends("kelvane3 calib hist-diffs 0 " + std::string(kSlots), "* 0\n");
    EXPECT_TRUE(has(reply, "# From scanning resets used 15 chunks out of a possible 16\n"))
        << reply;
    EXPECT_TRUE(has(reply, "#  OK Channel 0 : Used   15 out of   16 chunks\n")) << reply;
    // Channel 3's step of exactly 40 is accepted, the one of 41 is not.
    EXPECT_TRUE(has(reply, "#  OK Channel 3 : Used   14 out of   16 chunks\n")) << reply;
    EXPECT_TRUE(has(reply, "# Measuring reset ticks out of a total of 4096 ticks\n"));

    Expected want = expected_hists(cap, back_to_back(99, 15));
    EXPECT_EQ(want.good[3], 14);
    // The trigger-C averaging length rides in the first word of its module.
    want.rows["hist_diff_trig_c"][0][0] = 4;
    for (const auto &[name, rows] : want.rows) {
        Linked m(name);
        ASSERT_TRUE(m.head) << name;
        EXPECT_EQ(m.h().num_x, 1024u);
        EXPECT_EQ(m.h().num_y, 4u);
        for (int ch = 0; ch < 4; ++ch)
            EXPECT_EQ(row_of(m, ch), rows[static_cast<std::size_t>(ch)]) << name << " chan " << ch;
    }
    // The spike lands in the end bins (clamped); the fast slot is unused.
    {
        Linked g("hist_diff_glitch");
        EXPECT_GT(row_of(g, 2)[0], 0u);
        EXPECT_GT(row_of(g, 2)[1023], 0u);
        EXPECT_FALSE(Linked("hist_diff1_trig_b_fast").head);
    }

    // A second run on one channel clears and refills only its row.
    ends("kelvane3 calib hist-diffs 0 chan 1 " + std::string(kSlots), "* 0\n");
    Linked g("hist_diff_glitch");
    EXPECT_EQ(row_of(g, 0), want.rows["hist_diff_glitch"][0]);
    EXPECT_EQ(row_of(g, 1), want.rows["hist_diff_glitch"][1]);

    // Errant persistence: only chunks with a first differential beyond 100
    // (the spike of channel 2) are drawn.
    ends("kelvane3 calib hist-diffs 0 persist 'pd' errant-diff1 100 " + std::string(kSlots),
         "* 0\n");
    auto total = [](const char *name) {
        Linked m(name);
        EXPECT_TRUE(m.head) << name;
        if (!m.head) return 0ull;
        EXPECT_EQ(m.h().num_x, 256u);
        EXPECT_EQ(m.h().num_y, 1000u);
        unsigned long long s = 0;
        for (int y = 0; y < 1000; ++y)
            for (std::uint32_t v : row_of(m, y)) s += v;
        return s;
    };
    EXPECT_EQ(total("pd_00"), 0u);
    EXPECT_GT(total("pd_02"), 0u);
}

TEST_F(NoiseCalib, AllGlitchSettingsGiveTheNoiseSpread) {
    start("gen2", kKelvane4);
    load(noise_capture());
    ends("kelvane3 calib hist-diffs 0 length 256 last 1 all-glitch", "* 0\n");
    for (const char *name : {"hist_diff_sum1_sep1", "hist_diff_sum2_sep7", "hist_diff_sum4_sep16"})
        EXPECT_TRUE(Linked(name).head) << name;
    EXPECT_FALSE(Linked("hist_diff_glitch").head);
    // Independent samples uniform over 7 codes (variance 4): two sums of A
    // samples S apart differ by min(A, S) samples on each side, variance
    // 8 min(A, S).
    ends("kelvane3 calib measure-diffs 0 all-glitch no-mask-0-diff", "* 0\n");
    Linked vary("noise_diff_glitch_vary");
    ASSERT_TRUE(vary.head);
    EXPECT_EQ(vary.h().num_y, 96u);
    for (int ch = 0; ch < 2; ++ch)
        for (int s = 0; s < 48; ++s) {
            const double A = s < 16 ? 1 : (s < 32 ? 2 : 4), w = std::min(A, s % 16 + 1.0);
            const float sigma = *static_cast<const float *>(vy_get_ptr(vary.mod, ch, s, 0));
            EXPECT_NEAR(sigma, std::sqrt(8 * w), 0.05 * std::sqrt(8 * w)) << ch << " " << s;
            // The low tail at 1e-6 of some 3000 entries: the lowest value.
            const float tail = *static_cast<const float *>(vy_get_ptr(vary.mod, ch, 48 + s, 0));
            EXPECT_LE(tail, -2 * sigma) << ch << " " << s;
            EXPECT_GE(tail, -6 * A) << ch << " " << s;
        }
}

TEST_F(NoiseCalib, HistDiffsChunksAroundResets) {
    start("gen2", kKelvane4);
    // A reset on the sample after a chunk's last discards that chunk; one a
    // sample later leaves it and ends only the next.  The next chunk starts
    // 99 samples after the reset.
    struct Case {
        int from, to, chunks;
    };
    for (const Case &k : {Case{355, 365, 14}, Case{356, 366, 15}}) {
        Capture cap = noise_capture();
        cap.reset(1, k.from, k.to);
        load(cap);
        const std::string reply =
            ends("kelvane3 calib hist-diffs 0 " + std::string(kSlots), "* 0\n");
        EXPECT_TRUE(has(reply, "# From scanning resets used " + std::to_string(k.chunks) +
                                   " chunks out of a possible 16\n"))
            << k.from << "\n"
            << reply;
        EXPECT_TRUE(has(reply, "# Card  0:      0    10     0"));
        std::vector<int> starts = back_to_back(99, k.from == 355 ? 0 : 1);
        for (int s : back_to_back(k.to + 99, 14)) starts.push_back(s);
        Linked m("hist_diff_glitch");
        ASSERT_TRUE(m.head);
        EXPECT_EQ(row_of(m, 0), expected_hists(cap, starts).rows["hist_diff_glitch"][0]);
    }

    // Refusals before anything is made.
    const Capture cap = noise_capture();
    load(cap);
    ko_test::expect_replies(
        *c, {
                {"kelvane3 calib hist-diffs 0 length 99",
                 "! ERROR: Expected chunk in range 100..65536 not 99\n* -1\n"},
                {"kelvane3 calib hist-diffs 0 length 65537",
                 "! ERROR: Expected chunk in range 100..65536 not 65537\n* -1\n"},
                {"kelvane3 calib hist-diffs 0 errant-trig-c 5 glitch-short",
                 "! ERROR: Please specifiy persistance module name for errant hists\n* -1\n"},
                {"kelvane3 calib hist-diffs 0 first 3 last 2",
                 "! ERROR : expected 0 <= first_chan <= last_chan <= 3 , not first_chan=3, "
                 "last_chan=2\n* -1\n"},
                {"kelvane3 calib hist-diffs 0 chan 4",
                 "! ERROR : expected 0 <= chan <= 3 , not 4\n* -1\n"},
                {"kelvane3 calib hist-diffs 0 num-pass 0",
                 "! ERROR: Expected num-pass of at least 1, not 0\n* -1\n"},
                {"kelvane3 calib hist-diffs 0 num-pass -2147483648",
                 "! ERROR: Expected num-pass of at least 1, not -2147483648\n* -1\n"},
            });

    // Reset stuck high: no chunk at all.
    Capture stuck = noise_capture();
    stuck.reset(0, 0, kNumT);
    load(stuck);
    const std::string reply = ends("kelvane3 calib hist-diffs 0 length 256 glitch-short", "* -1\n");
    EXPECT_TRUE(has(reply, "! ERROR: From scanning RESETS found only 0 chunks out of possible 16, "
                           "so rate is too high or RESET STUCK HIGH\n"))
        << reply;
    EXPECT_TRUE(has(reply, "# Card  0:   4096     0"));
}

TEST_F(NoiseCalib, HistDiffsSecondDifferentialNeedsItsSource) {
    start("gen2", kKelvane4);
    load(noise_capture());
    // Without a first differential slot the second differential has
    // nothing to read: no module is made for it.
    ends("kelvane3 calib hist-diffs 0 length 256 trig-b-sep2 3", "* 0\n");
    EXPECT_FALSE(Linked("hist_diff2_trig_b").head);
    // Hardware settings must agree across the range.
    ASSERT_NE(cmd("kelvane3 set-trigger-b 0 -1 100 50 40 5 5").find("* 0\n"), std::string::npos);
    ASSERT_NE(cmd("kelvane3 set-trigger-b 0 2 100 50 40 7 5").find("* 0\n"), std::string::npos);
    EXPECT_EQ(cmd("kelvane3 calib hist-diffs 0 trig-b-hw"),
              "! ERROR inconsistent trigger filter setting between channel 0 and 2. Work in "
              "chunks if necessary\n* -1\n");
}

// ---------------------------------------------------------------------------
// measure-diffs and adjust-trigger-thres on modules the test fills

// A histogram module of 32-bit counts, one row of nx bins per channel,
// filled from (channel, differential value, count) triples.
struct Fill {
    int ch, value;
    std::uint32_t count;
};
void make_hist(const std::string &name, std::initializer_list<Fill> fills, int nx = 1024,
               int chans = 4) {
    mh_com *head = nullptr;
    MOD_IMAGE *m = vy_mkmod(name.c_str(), nx, chans, "ADC Value", "Channel", DATA_LONG, &head);
    ASSERT_TRUE(m) << name;
    vy_clear_mod(m);
    for (const Fill &f : fills)
        *static_cast<std::uint32_t *>(vy_get_ptr(m, f.value + nx / 2, f.ch, 0)) += f.count;
    munlink(head);
}

float noise_at(const std::string &name, int ch, int row) {
    Linked m(name);
    EXPECT_TRUE(m.head) << name;
    return m.head ? *static_cast<const float *>(vy_get_ptr(m.mod, ch, row, 0)) : NAN;
}

// Channel 0: +-2 with 10 counts each and 100 in the zero bin; channel 1:
// empty; channel 2: only the zero bin; channel 3: a tail from the high
// (or, mirrored, low) end of 1, 10 and 100 counts at 20, 10 and 5 under a
// bulk of 99889 at 2.
std::initializer_list<Fill> small_rows(int sign) {
    static const std::initializer_list<Fill> up = {{0, -2, 10}, {0, 2, 10},   {0, 0, 100},
                                                   {2, 0, 50},  {3, 20, 1},   {3, 10, 10},
                                                   {3, 5, 100}, {3, 2, 99889}};
    static const std::initializer_list<Fill> down = {{0, -2, 10},  {0, 2, 10},    {0, 0, 100},
                                                     {2, 0, 50},   {3, -20, 1},   {3, -10, 10},
                                                     {3, -5, 100}, {3, -2, 99889}};
    return sign > 0 ? up : down;
}

TEST_F(NoiseCalib, MeasureDiffsMeansSigmasAndTails) {
    start("gen2", kKelvane4);
    make_hist("hist_diff_glitch", small_rows(-1));
    make_hist("hist_diff1_trig_b", small_rows(+1));
    make_hist("hist_diff_trig_c", small_rows(+1));
    {
        // Trigger C with averaging length 4 in its first word.
        Linked m("hist_diff_trig_c");
        *static_cast<std::uint32_t *>(vy_get_ptr(m.mod, 0, 0, 0)) = 4;
    }

    // `glitch` alone decides: diff1 is not measured.
    ends("kelvane3 calib measure-diffs 0 glitch diff1", "* 0\n");
    EXPECT_FALSE(Linked("noise_diff1_trig_b").head);
    const char *g = "noise_diff_glitch";
    EXPECT_FLOAT_EQ(noise_at(g, 0, 0), 0);
    EXPECT_FLOAT_EQ(noise_at(g, 0, 1), 2) << "zero bin masked";
    // Empty row and zero bin only: no spread; tails from the low end at +nx/2.
    for (int ch : {1, 2}) {
        EXPECT_FLOAT_EQ(noise_at(g, ch, 1), 0) << ch;
        EXPECT_FLOAT_EQ(noise_at(g, 1, 2 + 0), 512);
    }
    // 100000 entries: limits 10, 1 and 0 from the low end.
    EXPECT_FLOAT_EQ(noise_at(g, 3, 2), -10);
    EXPECT_FLOAT_EQ(noise_at(g, 3, 3), -10);
    EXPECT_FLOAT_EQ(noise_at(g, 3, 4), -20);

    ends("kelvane3 calib measure-diffs 0 diff1 trig-c no-mask-0-diff", "* 0\n");
    const char *d1 = "noise_diff1_trig_b";
    EXPECT_NEAR(noise_at(d1, 0, 1), std::sqrt(80.0 / 120.0), 1e-6) << "zero bin kept";
    EXPECT_FLOAT_EQ(noise_at(d1, 1, 2), -512) << "empty row, high-end scan";
    // From the high end the position is one past the bin that crosses.
    EXPECT_FLOAT_EQ(noise_at(d1, 3, 2), 11);
    EXPECT_FLOAT_EQ(noise_at(d1, 3, 3), 11);
    EXPECT_FLOAT_EQ(noise_at(d1, 3, 4), 21);
    // Trigger C: sigma and tails divided by its averaging length, which is
    // put back afterwards.
    const char *tc = "noise_diff_trig_c";
    EXPECT_NEAR(noise_at(tc, 0, 1), std::sqrt(80.0 / 120.0) / 4, 1e-6);
    EXPECT_FLOAT_EQ(noise_at(tc, 3, 2), 2);
    EXPECT_FLOAT_EQ(noise_at(tc, 3, 4), 5);
    {
        Linked m("hist_diff_trig_c");
        EXPECT_EQ(*static_cast<const std::uint32_t *>(vy_get_ptr(m.mod, 0, 0, 0)), 4u);
    }

    // A trigger-C module without its length: warning, length 2.
    {
        Linked m("hist_diff_trig_c");
        *static_cast<std::uint32_t *>(vy_get_ptr(m.mod, 0, 0, 0)) = 0;
    }
    const std::string reply = ends("kelvane3 calib measure-diffs 0 trig-c", "* 0\n");
    EXPECT_TRUE(has(reply, "##### WARNING: Cannot find trig C num ave, should be in first point of "
                           "data module, but found 0\n"));
    EXPECT_FLOAT_EQ(noise_at(tc, 0, 1), 1);

    // A missing histogram fails its measurement and the command; the other
    // measurements asked for still run.
    std::filesystem::remove("/dev/shm/hist_diff_glitch");
    std::filesystem::remove("/dev/shm/noise_diff_trig_c");
    struct Missing {
        const char *line, *error;
    };
    for (const Missing &m : {Missing{"kelvane3 calib measure-diffs 0",
                                     "! Cannot link to data module hist_diff_glitch\n"},
                             Missing{"kelvane3 calib measure-diffs 0 diff2",
                                     "! Cannot link to data module hist_diff2_trig_b\n"},
                             Missing{"kelvane3 calib measure-diffs 0 diff2 trig-c",
                                     "! Cannot link to data module hist_diff2_trig_b\n"},
                             Missing{"kelvane3 calib measure-diffs 0 diff1 all-run-ave",
                                     "! Cannot link to data module hist_diff_sum0001\n"}})
        EXPECT_TRUE(has(ends(m.line, "* -1\n"), m.error)) << m.line;
    EXPECT_TRUE(Linked("noise_diff_trig_c").head) << "measured after the failed diff2";
}

// The thresholds of each channel as its saved trigger set-up gives them:
// arm, end, re-arm, fast arm, fast end (B) and arm, end (C).
std::map<std::string, int> thresholds_of(const std::string &bfile, const std::string &cfile,
                                         int ch) {
    std::map<std::string, int> r;
    auto fields = [](const std::string &file, int ch) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream s(line);
            std::vector<std::string> w;
            for (std::string x; s >> x;) w.push_back(x);
            if (w.size() > 6 && w[3] == std::to_string(ch)) return w;
        }
        return std::vector<std::string>{};
    };
    const auto b = fields(bfile, ch), c = fields(cfile, ch);
    if (b.size() > 6)
        r["arm"] = std::stoi(b[4]), r["end"] = std::stoi(b[5]), r["rearm"] = std::stoi(b[6]);
    for (std::size_t i = 0; i + 1 < b.size(); ++i) {
        if (b[i] == "fast-arm") r["fast-arm"] = std::stoi(b[i + 1]);
        if (b[i] == "fast-end") r["fast-end"] = std::stoi(b[i + 1]);
    }
    if (c.size() > 6) r["c-arm"] = std::stoi(c[4]), r["c-end"] = std::stoi(c[5]);
    return r;
}

TEST_F(NoiseCalib, AdjustTriggerThresholdsFromSigmaOrFraction) {
    start("gen1", kKelvane3, kFirmware);
    // Two-point distributions of known sigma per channel: diff1 10, 20, 30,
    // 300; diff2 8 on every channel; trigger C 12 (length 2: sigma 6).
    make_hist("hist_diff1_trig_b", {{0, -10, 1000},
                                    {0, 10, 1000},
                                    {1, -20, 1000},
                                    {1, 20, 1000},
                                    {2, -30, 1000},
                                    {2, 30, 1000},
                                    {3, -300, 1000},
                                    {3, 300, 1000}});
    make_hist("hist_diff2_trig_b", {{0, -8, 10},
                                    {0, 8, 10},
                                    {1, -8, 10},
                                    {1, 8, 10},
                                    {2, -8, 10},
                                    {2, 8, 10},
                                    {3, -8, 10},
                                    {3, 8, 10}});
    make_hist("hist_diff_trig_c", {{0, -12, 10},
                                   {0, 12, 10},
                                   {1, -12, 10},
                                   {1, 12, 10},
                                   {2, -12, 10},
                                   {2, 12, 10},
                                   {3, -12, 10},
                                   {3, 12, 10}});
    {
        Linked m("hist_diff_trig_c");
        *static_cast<std::uint32_t *>(vy_get_ptr(m.mod, 0, 0, 0)) = 2;
    }
    ASSERT_NE(cmd("kelvane3 set-trigger-b 0 -1 100 50 40 5 5").find("* 0\n"), std::string::npos);
    ASSERT_EQ(cmd("kelvane3 set-trigger-c 0 -1 200 100 5 1 2 3"), "* 0\n");

    // No fast filter anywhere: the fast thresholds alone are refused, and
    // the default range stops at End-C.
    ko_test::expect_replies(
        *c, {{"kelvane3 calib adjust-trigger-thres 0 trig-b-fast",
              "! ERROR, attempting to adjust fast OTD threshold but it is not enabled\n* -1\n"},
             {"kelvane3 calib adjust-trigger-thres 0 first-chan 3 last-chan 2",
              "! ERROR : expected 0 <= first_chan <= last_chan <= 3 , not first_chan=3, "
              "last_chan=2\n* -1\n"},
             {"kelvane3 calib adjust-trigger-thres 0 arm-std-dev-b 3.0 arm-fraction-b 0.1",
              "! Please specify only one of scaler-sigma or fraction\n* -1\n"},
             // A scale or a fraction that is no such number is refused
             // before anything is measured.
             {"kelvane3 calib adjust-trigger-thres 0 arm-std-dev-b (0.0/0.0)",
              "! ERROR: Arm-B scale should be a finite number of sigma, 0 or more, not nan\n"
              "* -1\n"},
             {"kelvane3 calib adjust-trigger-thres 0 end-std-dev-c -1.0",
              "# Using default settings, for trigger-B:Arm thres=5*sigma, end=2.5*sigma, re-arm "
              "4*sigma\n"
              "! ERROR: End-C scale should be a finite number of sigma, 0 or more, not -1\n"
              "* -1\n"},
             {"kelvane3 calib adjust-trigger-thres 0 rearm-fraction-b 1e300",
              "! ERROR: Rearm-B fraction should be above 0 and at most 1, not 1e+300\n* -1\n"},
             {"kelvane3 calib adjust-trigger-thres 0 arm-fraction-c 0.0",
              "# Using default settings, for trigger-B:Arm thres=5*sigma, end=2.5*sigma, re-arm "
              "4*sigma\n"
              "! ERROR: Start-C fraction should be above 0 and at most 1, not 0\n* -1\n"}});
    // A scale that makes a threshold past any integer.
    EXPECT_TRUE(has(cmd("kelvane3 calib adjust-trigger-thres 0 chan 1 trig-b arm-std-dev-b 1e300"),
                    "! ERROR: Arm-B threshold 2e+301 for chan 1 is no integer threshold\n* -1\n"));
    std::string reply = ends("kelvane3 calib adjust-trigger-thres 0", "* -1\n");
    EXPECT_TRUE(has(reply, "# Chan\tArm-B\tEnd-B\tRearm-B\tStart-C\tEnd-C\n"
                           "# 0\t50\t25\t32\t30\t15\n"
                           "# 1\t100\t50\t32\t30\t15\n"
                           "# 2\t150\t75\t32\t30\t15\n"
                           "# 3\t1500\t750\t32\t30\t15\n"))
        << reply;
    // The engine refuses 1500 with its own line; the module keeps it, the
    // other channels are set, and the command fails.
    EXPECT_TRUE(has(reply, "! Threshold 1500 for chan 3 is out of range 0..1023\n")) << reply;
    const std::string bfile = (dir / "b.inc").string(), cfile = (dir / "c.inc").string();
    auto save = [&] {
        ASSERT_NE(cmd("kelvane3 trigger-b save 0 '" + bfile + "'").find("* 0\n"),
                  std::string::npos);
        ASSERT_NE(cmd("kelvane3 trigger-c save 0 '" + cfile + "'").find("* 0\n"),
                  std::string::npos);
    };
    save();
    auto t1 = thresholds_of(bfile, cfile, 1);
    EXPECT_EQ(t1["arm"], 100);
    EXPECT_EQ(t1["end"], 50);
    EXPECT_EQ(t1["rearm"], 32);
    EXPECT_EQ(t1["c-arm"], 30);
    EXPECT_EQ(t1["c-end"], 15);
    EXPECT_EQ(thresholds_of(bfile, cfile, 3)["arm"], 100) << "refused: unchanged";
    {
        Linked t("kelvane3_thresholds");
        ASSERT_TRUE(t.head);
        auto at = [&](int ch, int row) {
            return *static_cast<const float *>(vy_get_ptr(t.mod, ch, row, 0));
        };
        EXPECT_FLOAT_EQ(at(3, 0), 1500);
        EXPECT_FLOAT_EQ(at(1, 7), 20) << "sigma of Arm-B";
        EXPECT_FLOAT_EQ(at(1, 8), 8) << "sigma of Rearm-B";
    }

    // A fraction: the differential beyond which that share of entries lies
    // (2000 entries x 0.001 = 2: the crossing at +20 gives 21).  trig-c
    // alone prints its own default line only.
    reply = ends("kelvane3 calib adjust-trigger-thres 0 chan 1 trig-b arm-fraction-b 0.001 "
                 "end-std-dev-b 1.0",
                 "* 0\n");
    EXPECT_TRUE(has(reply, "# Chan\tArm-B\tEnd-B\tRearm-B\n# 1\t21\t20\t32\n")) << reply;
    EXPECT_FALSE(has(reply, "# Using default settings"));
    reply = ends("kelvane3 calib adjust-trigger-thres 0 chan 1 trig-c", "* 0\n");
    EXPECT_TRUE(has(reply, "# Using default settings, for trigger-C:Arm thres=5*sigma, "
                           "end=2.5*sigma\n"));
    EXPECT_FALSE(has(reply, "trigger-B:"));
    save();
    EXPECT_EQ(thresholds_of(bfile, cfile, 1)["arm"], 21);

    // Fast filter on channel 2 only: its fast thresholds are set, the
    // others show 0.
    make_hist("hist_diff1_trig_b_fast", {{0, -4, 10},
                                         {0, 4, 10},
                                         {1, -4, 10},
                                         {1, 4, 10},
                                         {2, -4, 10},
                                         {2, 4, 10},
                                         {3, -4, 10},
                                         {3, 4, 10}});
    ASSERT_NE(cmd("kelvane3 set-trigger-b 0 2 100 50 40 5 5 fast-sep 4 fast-arm 90 fast-end 30")
                  .find("* 0\n"),
              std::string::npos);
    reply = ends("kelvane3 calib adjust-trigger-thres 0 trig-b-fast", "* 0\n");
    EXPECT_TRUE(has(reply, "# Chan\tA-Fast\tE-Fast\n# 0\t0\t0\n# 1\t0\t0\n# 2\t12\t6\n# 3\t0\t0\n"))
        << reply;
    save();
    const auto t2 = thresholds_of(bfile, cfile, 2);
    EXPECT_EQ(t2.at("fast-arm"), 12);
    EXPECT_EQ(t2.at("fast-end"), 6);
}

// ---------------------------------------------------------------------------
// emulate-low-energy

// Channel 0 has event marks at E_i = 1100 + 180 i (5 samples), its servo
// output stepping by 1000 in each mark; channel 1 (its "South" neighbour)
// has event marks at E_i + 100 and shows h_i over [E_i + 5, E_i + 100),
// so its windows around each event of channel 0 are bounded by its own
// marks (and, as a source, steps of at most 95/165 of 130 codes).  Event 0 is the first block
// (never measured); a second mark 12 samples after E_8 leaves event 8 without a post window and
// itself without a pre window.
const int kH[] = {0, 200, 199, 13, 12, 50, 0, -30, 100, 60, 0};
constexpr int kEvents = 11;
int event_at(int i) {
    return 1100 + 180 * i;
}
Capture event_capture() {
    Capture cap;
    cap.level(0, 0, kNumT, 10000);
    cap.level(1, 0, kNumT, 20000);
    cap.level(2, 0, kNumT, 5000);
    cap.level(3, 0, kNumT, 5000);
    for (int i = 0; i < kEvents; ++i) {
        const int E = event_at(i);
        cap.mark(0, 0, E, E + 5);
        cap.level(0, E + 2, kNumT, 10000 + 1000 * (i + 1));
        cap.mark(1, 0, E + 100, E + 105);
        cap.level(1, E + 5, E + 100, 20000 + kH[i]);
    }
    cap.mark(0, 0, event_at(8) + 12, event_at(8) + 15);
    return cap;
}

std::uint32_t mca(const Linked &m, int bin, int row, int ch) {
    return *static_cast<const std::uint32_t *>(vy_get_ptr(m.mod, bin, row, ch));
}

TEST_F(NoiseCalib, EmulateLowEnergyMarksNeighbourSignalsInTheBand) {
    start("gen2", kKelvane4);
    load(event_capture());
    const std::string reply = ends(
        "kelvane3 calib emulate-low-energy 0 src 0 manual-thres 12 event-tolerance 200.0", "* 0\n");
    EXPECT_FALSE(has(reply, "# Phase 0")) << reply;
    EXPECT_TRUE(has(reply, "# Phase 2: testing cleaning of low energy tail\n"));
    Linked m("le_mca_4");
    ASSERT_TRUE(m.head);
    EXPECT_EQ(m.h().num_x, 4096u);
    EXPECT_EQ(m.h().num_y, 16u);
    EXPECT_EQ(m.h().num_t, 4u);
    EXPECT_STREQ(vy_get_label(m.mod, 13), "Cleaned");
    // Measured: events 1..7 and 9 (8 has no post window, the extra block no
    // pre window), all of height 1000.
    EXPECT_EQ(mca(m, 1000, 12, 0), 8u);
    // 13, 199, 50 and 60 mark their events; 12, 200, 0 and -30 do not.
    EXPECT_EQ(mca(m, 1000, 13, 0), 4u);
    std::uint32_t raw = 0;
    for (int b = 0; b < 4096; ++b) raw += mca(m, b, 0, 0) + mca(m, b, 1, 0);
    EXPECT_EQ(raw, 0u) << "phases 0 and 1 skipped";
    // Every event is central; its one measured neighbour is summed in.
    for (int i : {1, 2, 3, 4, 5, 6, 7, 9}) {
        EXPECT_EQ(mca(m, 1000 + kH[i], 14, 0), 1u) << i;
        EXPECT_EQ(mca(m, 1000 + kH[i], 15, 0), 1u) << i;
    }
}

TEST_F(NoiseCalib, EmulateLowEnergyPhasesFindThePeakAndClassify) {
    start("gen2", kKelvane4);
    load(event_capture());
    const std::string reply =
        ends("kelvane3 calib emulate-low-energy 0 first 0 last 1 scatter -1", "* 0\n");
    EXPECT_TRUE(has(reply, "# WARNING: scatter_chan <0 so disabling\n"));
    EXPECT_TRUE(has(reply, "# Chan 0 found max 8 at 1000\n")) << reply;
    EXPECT_TRUE(has(reply, "# Chan 0: Min = 610, seperate=930, Max=1200\n"));
    // Channel 1's own "events" fall below bin 100: no centroid, no windows.
    EXPECT_TRUE(has(reply, "# Chan 1 found max 0 at 100\n"));
    EXPECT_TRUE(has(reply, "# Chan 1: no counts around the main peak"));
    Linked m("le_mca_4");
    ASSERT_TRUE(m.head);
    EXPECT_EQ(mca(m, 1000, 0, 0), 8u);
    EXPECT_EQ(mca(m, 1000, 1, 0), 8u);
    EXPECT_EQ(mca(m, 1000, 3, 0), 8u) << "full-energy class";
    // Phase 1: the "South" neighbour's signal + 2048 in "Full S" (row 10).
    for (int i : {1, 2, 3, 4, 5, 6, 7, 9}) EXPECT_GE(mca(m, 2048 + kH[i], 10, 0), 1u) << i;
    std::uint32_t low = 0, ch1_classified = 0;
    for (int b = 0; b < 4096; ++b) {
        low += mca(m, b, 2, 0);
        ch1_classified += mca(m, b, 2, 1) + mca(m, b, 3, 1);
    }
    EXPECT_EQ(low, 0u);
    EXPECT_EQ(ch1_classified, 0u);

    ko_test::expect_replies(*c, {{"kelvane3 calib emulate-low-energy 0 src 4",
                                  "! ERROR : expected 0 <= src <= 3 , not 4\n* -1\n"},
                                 {"kelvane3 calib emulate-low-energy 0 scatter 4",
                                  "! ERROR: Expected scatter chan in range 0..3, not 4\n* -1\n"}});
}

// ---------------------------------------------------------------------------
// adjust-for-ringing on averaged events the test makes

// Trigger-B differentials of separation 4 (the default set-up of a
// differentiation delay of 4), sums of one sample.  Feature word 1 with the
// ringing filter (version 1).
constexpr std::uint32_t kRingingFirmware = kFirmware | 0x4;
constexpr int kAveN = 200, kStepAt = 60;
constexpr double kStep = 1000, kWidth = 2, kC1 = 0.25, kC2 = 0.125;
constexpr int kD1 = 16, kD2 = 32;

// A smooth step (Gaussian edge of width kWidth) at kStepAt, with ringing:
// -kC1 of it kD1 samples later and +kC2 kD2 samples later.
double edge(double x) {
    return kStep * 0.5 * std::erfc(-(x - kStepAt) / (kWidth * std::sqrt(2.0)));
}
// The first differential's peak: the step over a separation of 4 centred
// on the edge.
double diff1_peak() {
    return kStep * std::erf(1.0 / std::sqrt(2.0));
}

void make_average(const std::string &name, bool ringing, bool flat = false) {
    mh_com *head = nullptr;
    MOD_IMAGE *m = vy_mkmod(name.c_str(), kAveN, 12, "Time", "Function", DATA_DOUBLE, &head);
    ASSERT_TRUE(m) << name;
    vy_clear_mod(m);
    for (int x = 0; x < kAveN; ++x) {
        double v = flat ? 500.0 : edge(x);
        if (ringing && !flat) v += -kC1 * edge(x - kD1) + kC2 * edge(x - kD2);
        *static_cast<double *>(vy_get_ptr(m, x, 0, 0)) = v;
    }
    munlink(head);
}

void make_sigmas(int ch, float sigma1, float sigma2) {
    mh_com *head = nullptr;
    MOD_IMAGE *m = vy_mkmod("kelvane3_thresholds", 4, 10, "Chan", "Function", DATA_FLOAT, &head);
    ASSERT_TRUE(m);
    *static_cast<float *>(vy_get_ptr(m, ch, 7, 0)) = sigma1;
    *static_cast<float *>(vy_get_ptr(m, ch, 8, 0)) = sigma2;
    munlink(head);
}

std::vector<std::string> lines_of(const std::string &file) {
    std::ifstream in(file);
    std::vector<std::string> r;
    for (std::string l; std::getline(in, l);) r.push_back(l);
    return r;
}

// The ringing word of a channel: scales (11-bit two's complement, units of
// 1/2048) and delays (3 + 5 bits).
struct RingWord {
    int scale_a, delay_a, scale_b, delay_b;
};
RingWord ring_word(ko_test::Klv3Sim &sim, int ch) {
    const std::uint32_t w = sim.regpeek("c0", ch, 0, 15)[0];
    auto s11 = [](std::uint32_t v) {
        return v & 0x400 ? static_cast<int>(v) - 2048 : static_cast<int>(v);
    };
    return {s11(w & 0x7FF), static_cast<int>((w >> 11) & 31) + 3, s11((w >> 16) & 0x7FF),
            static_cast<int>((w >> 27) & 31) + 3};
}

TEST_F(NoiseCalib, RingingFilterDesignedProgrammedAndScripted) {
    start("gen1", kKelvane3, kRingingFirmware);
    ASSERT_NE(cmd("kelvane3 set-trigger-b 0 -1 100 50 40 4 10").find("* 0\n"), std::string::npos);
    make_average("avg_00", true);
    make_average("avg_01", false, true);
    make_average("avg_02", true);
    const std::string script = (dir / "ring.inc").string();

    // Direct design: the delays and depths of the ringing as built.
    std::string reply = ends("kelvane3 calib adjust-for-ringing 0 'avg_' 'ring_res' last 2 "
                             "filter '" +
                                 script + "' simple",
                             "* 0\n");
    EXPECT_TRUE(has(reply, "# Cannot link to data module kelvane3_thresholds, so will not adjust "
                           "thresholds\n"));
    EXPECT_TRUE(has(reply, "# Chan 1: no event peak or ringing found, skipping\n")) << reply;
    EXPECT_TRUE(has(reply, "# Chan 0: Raw  Found ringing on diff1 at "));
    EXPECT_TRUE(has(reply, "# Chan 0: Filt Found ringing on diff1 at "));
    const auto lines = lines_of(script);
    ASSERT_EQ(lines.size(), 2u) << reply;
    for (int k = 0; k < 2; ++k) {
        const int ch = 2 * k;
        std::istringstream in(lines[static_cast<std::size_t>(k)]);
        std::string w1, w2;
        int path = -1, chan = -1, d1 = 0, d2 = 0;
        double s1 = 0, s2 = 0;
        in >> w1 >> w2 >> path >> chan >> s1 >> d1 >> s2 >> d2;
        EXPECT_EQ(w1 + " " + w2, "kelvane3 set-ringing");
        EXPECT_EQ(chan, ch);
        EXPECT_EQ(d1, kD1);
        EXPECT_EQ(d2, kD2);
        EXPECT_NEAR(s1, kC1, 1e-4);
        EXPECT_NEAR(s2, -kC2, 1e-4);
        // The filter in the card is the one in the script.
        const RingWord r = ring_word(*sim, ch);
        EXPECT_EQ(r.delay_a, d1);
        EXPECT_EQ(r.delay_b, d2);
        // (The script carries six digits.)
        EXPECT_NEAR(r.scale_a, s1 * 2048, 1.0);
        EXPECT_NEAR(r.scale_b, s2 * 2048, 1.0);
    }
    EXPECT_EQ(ring_word(*sim, 1).scale_a, 0) << "skipped channel left alone";
    // The results hold the filtered ringing: smaller than the raw one.
    {
        Linked res("ring_res");
        ASSERT_TRUE(res.head);
        const double filtered = *static_cast<const double *>(vy_get_ptr(res.mod, 0, 0, 0));
        EXPECT_GT(filtered, 0);
        EXPECT_LT(filtered, 0.75 * kC2 * diff1_peak());
    }

    // Least squares: delays within the filter's range, the ringing reduced,
    // the programmed filter as scripted.
    reply = ends("kelvane3 calib adjust-for-ringing 0 'avg' 'ring_res' chan 0 filter '" + script +
                     "' debug",
                 "* 0\n");
    EXPECT_TRUE(has(reply, "# Picked pass ")) << reply;
    const auto ls = lines_of(script);
    ASSERT_EQ(ls.size(), 1u);
    std::istringstream in(ls[0]);
    std::string w1, w2;
    int path = -1, chan = -1, d1 = 0, d2 = 0;
    double s1 = 0, s2 = 0;
    in >> w1 >> w2 >> path >> chan >> s1 >> d1 >> s2 >> d2;
    EXPECT_GE(std::min(d1, d2), 3);
    EXPECT_LE(std::max(d1, d2), 34);
    EXPECT_NE(d1, d2);
    EXPECT_GT(s1, 0.1) << ls[0];
    const RingWord r = ring_word(*sim, 0);
    EXPECT_EQ(r.delay_a, d1);
    EXPECT_EQ(r.delay_b, d2);
    EXPECT_NEAR(r.scale_a, s1 * 2048, 1.0);
    Linked res("ring_res");
    EXPECT_LT(*static_cast<const double *>(vy_get_ptr(res.mod, 0, 0, 0)), kC2 * diff1_peak());

    ko_test::expect_replies(
        *c, {{"kelvane3 calib adjust-for-ringing 0 'avg' 'r' first 2 last 1",
              "! ERROR: Please specify valid channel range in 0..3 not 2 to 1\n* -1\n"},
             {"kelvane3 calib adjust-for-ringing 0 '' 'r'",
              "! Cannot Accept zero length ave module name length\n* -1\n"},
             {"kelvane3 calib adjust-for-ringing 0 'avg' 'r' filter '" +
                  (dir / "no" / "x").string() + "'",
              "! ERROR : Cannot open sctipt file '" + (dir / "no" / "x").string() +
                  "': No such file or directory\n* -1\n"}});
}

TEST_F(NoiseCalib, RingingFilterRefusedByTheFirmware) {
    start("gen1", kKelvane3, kFirmware);
    ASSERT_NE(cmd("kelvane3 set-trigger-b 0 -1 100 50 40 4 10").find("* 0\n"), std::string::npos);
    make_average("avg_00", true);
    make_average("avg_01", true);
    const std::string script = (dir / "ring.inc").string();
    const std::string reply = ends("kelvane3 calib adjust-for-ringing 0 'avg' 'ring_res' last 1 "
                                   "filter '" +
                                       script + "' simple",
                                   "* -1\n");
    // Both channels are tried and reported; each still gets its script
    // line, the design for a card that can run the filter.
    EXPECT_TRUE(has(reply, "! Error setting ringing filter, chan 0 : ")) << reply;
    EXPECT_TRUE(has(reply, "! Error setting ringing filter, chan 1 : ")) << reply;
    const auto lines = lines_of(script);
    ASSERT_EQ(lines.size(), 2u) << reply;
    EXPECT_EQ(lines[0].rfind("kelvane3 set-ringing 0 0 ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("kelvane3 set-ringing 0 1 ", 0), 0u) << lines[1];
}

TEST_F(NoiseCalib, RingingThresholdCheckAcceptsEquality) {
    start("gen1", kKelvane3, kRingingFirmware);
    ASSERT_NE(cmd("kelvane3 set-trigger-b 0 -1 100 50 40 4 10").find("* 0\n"), std::string::npos);
    make_average("avg_00", true);
    make_sigmas(0, 20, 1);
    // thres1 = 5 sigma1 = 100 (the ringing of a 0.1 keV event is small);
    // max_thres1 = (3.5 / E) peak - 30, truncated: 100 with E placing it at
    // 100.5, 99 at 99.5.
    auto energy = [](double target) { return 3.5 * diff1_peak() / (target + 30); };
    std::string reply = ends("kelvane3 calib adjust-for-ringing 0 'avg' 'ring_res' chan 0 energy " +
                                 std::to_string(energy(100.5)) + " max-energy 0.1",
                             "* 0\n");
    EXPECT_TRUE(has(reply, "# .... Adjusted threshold: 100 50 5\n")) << reply;
    const std::string bfile = (dir / "b.inc").string(), cfile = (dir / "c.inc").string();
    ASSERT_NE(cmd("kelvane3 trigger-b save 0 '" + bfile + "'").find("* 0\n"), std::string::npos);
    ASSERT_NE(cmd("kelvane3 trigger-c save 0 '" + cfile + "'").find("* 0\n"), std::string::npos);
    auto t = thresholds_of(bfile, cfile, 0);
    EXPECT_EQ(t["arm"], 100);
    EXPECT_EQ(t["end"], 50);
    EXPECT_EQ(t["rearm"], 5);

    reply = ends("kelvane3 calib adjust-for-ringing 0 'avg' 'ring_res' chan 0 energy " +
                     std::to_string(energy(99.5)) + " max-energy 0.1",
                 "* 0\n");
    EXPECT_TRUE(has(reply, "# .... Threshold to clear ringing/noise too large for min energy\n"))
        << reply;
    EXPECT_FALSE(has(reply, "# .... Acceptable values for arm threshold\n"));
    EXPECT_TRUE(has(reply, "# .... Acceptable values for re-arm threshold\n"));
    EXPECT_TRUE(has(reply, "# .... Threshold: 100 50 5 but to detect min require 99 49 "));

    make_sigmas(0, 0, 1);
    reply = ends("kelvane3 calib adjust-for-ringing 0 'avg' 'ring_res' chan 0", "* 0\n");
    EXPECT_TRUE(has(reply, "# .... Note sigma not available for channel 0\n")) << reply;
}

TEST_F(NoiseCalib, EmulateLowEnergyRefusesFirstGeneration) {
    start("gen1", kKelvane3);
    EXPECT_EQ(cmd("kelvane3 calib emulate-low-energy 0"),
              "! ERROR: Please use the original kelvane3 calib resets command for Kelvane3 "
              "systems\n* -1\n");
}

} // namespace
