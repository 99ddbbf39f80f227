// Playback memories loaded from k3, k2 and det files: the word and reset
// coding, the join smoothing on its own, and loads into simulated cards
// whose received memory is read back word by word.  Cards and their 10G
// addresses on loopback aliases in a private network namespace.

#include "files/detfile.h"
#include "fixed_ports.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/playback/kelvane3_playback.h"
#include "klv3/playback/kelvane3_playback_detfile.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/readout/kelvane3_udp_write.h"
#include "klv3sim_harness.h"
#include "ko_test/tempdir.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::Klv3Sim;
using Samples = std::vector<std::uint16_t>;

std::string err() {
    return klv3_get_error_message();
}

// ---------------------------------------------------------------------------
// Coding without cards.

TEST(PlaybackWords, SamplesAreClampedAndOnlyFlagEdgesAreCoded) {
    for (auto [raw, word] : std::vector<std::pair<long, int>>{
             {0, 4}, {3, 4}, {4, 4}, {65531, 65531}, {65532, 65531}, {65535, 65531}})
        EXPECT_EQ(klv3::playback_clamp(raw), word) << raw;

    // (R, G) per sample with the global reset in use, and the words.
    const struct {
        const char *what;
        std::vector<std::pair<int, int>> flags;
        bool glob_reset;
        std::vector<int> words; // -1: the analogue value
    } cases[] = {
        {"reset high for two samples",
         {{0, 0}, {1, 0}, {1, 0}, {0, 0}, {0, 0}},
         false,
         {-1, 0xFFFF, -1, 0x0000, -1}},
        {"both rise together", {{1, 1}, {1, 1}}, true, {0xFFFD, -1}},
        {"global falls first, then the reset",
         {{1, 1}, {1, 0}, {0, 0}},
         true,
         {0xFFFD, 0x0001, 0x0000}},
        {"both fall together", {{1, 1}, {0, 0}, {0, 0}}, true, {0xFFFD, 0x0002, -1}},
        {"global reset alone", {{0, 1}, {0, 1}, {0, 0}}, true, {0xFFFE, -1, 0x0001}},
        {"global reset ignored unless asked for",
         {{0, 1}, {1, 1}, {0, 0}},
         false,
         {-1, 0xFFFF, 0x0000}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        klv3::PlaybackResetCoder coder;
        for (std::size_t i = 0; i < c.flags.size(); ++i)
            EXPECT_EQ(coder.code(1000, c.flags[i].first, c.flags[i].second, c.glob_reset),
                      c.words[i] < 0 ? 1000 : c.words[i])
                << "sample " << i;
    }
}

TEST(PlaybackWords, StreamCountsByFirmwareAndGeneration) {
    EXPECT_EQ(klv3::playback_nstreams(16, KelvaneGen4, false), 8);
    EXPECT_EQ(klv3::playback_nstreams(16, KelvaneGen3V7, true), 16);
    EXPECT_EQ(klv3::playback_nstreams(2, KelvaneGen3Mini, false), 1);
    EXPECT_EQ(klv3::playback_nstreams(2, KelvaneGen3Mini, true), 2);
    EXPECT_EQ(klv3::playback_nstreams(2, KelvaneGen3, false), 2);
    EXPECT_EQ(klv3::playback_nstreams(2, KelvaneGen3, true), -1);
    EXPECT_EQ(klv3::playback_nstreams(12, KelvaneGen4, false), 12);
    EXPECT_EQ(klv3::playback_nstreams(12, KelvaneGen4, true), -1);
}

// A column of 1000 rows in a memory of 2 streams; the join from the end
// back to row 0 goes into a reset at row 950 and ramps rows 960..999 in 40
// steps from row 960's value to row 0's, the reset ending at row 0.
TEST(PlaybackWords, JoinSmoothingHidesTheJumpInsideAReset) {
    std::vector<std::uint16_t> mem(2 * 1000, 7);
    auto col = [&](int r) -> std::uint16_t & { return mem[2 * std::size_t(r)]; };
    for (int r = 0; r < 1000; ++r) col(r) = static_cast<std::uint16_t>(5000 + r);
    col(0) = 1000;
    col(955) = 2; // a code word inside the lead-in is lifted to 4
    klv3_playback_smooth_wrapround(mem.data(), 2, 1000, 1000, 0);
    EXPECT_EQ(col(949), 5949);
    EXPECT_EQ(col(950), 0xFFFF);
    EXPECT_EQ(col(955), 4);
    EXPECT_EQ(col(959), 5959);
    const int m = (1000 - 5960) / 40; // from row 960's value to row 0's
    EXPECT_EQ(col(960), 5960 + m);
    EXPECT_EQ(col(999), 5960 + 40 * m);
    EXPECT_EQ(col(0), 0x0002);
    EXPECT_EQ(mem[1], 7) << "the other column is untouched";

    // Code words before the join: the search steps down to the last good
    // value, and the ramp starts there.
    for (int r = 0; r < 1000; ++r) col(r) = 3000;
    for (int r = 940; r < 1000; ++r) col(r) = 0xFFFF;
    klv3_playback_smooth_wrapround(mem.data(), 2, 1000, 1000, 0);
    EXPECT_EQ(col(929), 0xFFFF) << "reset 10 rows before the last good row 939";
    EXPECT_EQ(col(939), 3000);
    EXPECT_EQ(col(0), 0x0002);

    // A join too close to the start has nothing to search: left alone.
    std::vector<std::uint16_t> before(mem);
    klv3_playback_smooth_wrapround(mem.data(), 2, 1000, 60, 10);
    EXPECT_EQ(mem, before);
}

// ---------------------------------------------------------------------------
// Loads into simulated cards.

const char kHostIP[] = "127.0.0.10";
const std::vector<std::string> kCtl = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
const std::vector<std::string> kTenG = {"127.0.0.20", "127.0.0.21", "127.0.0.22"};
const char *const kNames[] = {"c0", "c1", "c2"};
constexpr std::uint32_t kKelvane3 = 0x00001005, kKelvane4 = 0x00031000, kMini = 0x00021001;

class PlaybackLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.2", "127.0.0.3", "127.0.0.4", kHostIP, "127.0.0.20",
                                 "127.0.0.21", "127.0.0.22");
        sim = std::make_unique<Klv3Sim>();
        klv3::set_upload_ack_wait(std::chrono::milliseconds(300));
    }
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p)
            if (Klv3Sys[p].valid) klv3_close(p, Klv3UnlinkNone);
    }

    // `ncards` cards of the revision with playback memories of `bytes`.
    int open(int ncards, std::uint32_t rev, std::uint32_t bytes, std::uint32_t w0 = 0) {
        const bool gen1 = ((rev >> 16) & 0xff) == 0;
        std::vector<std::string> hosts(kCtl.begin(), kCtl.begin() + ncards);
        for (int i = 0; i < ncards; ++i) {
            sim->card(kNames[i], gen1 ? "gen1" : "gen2",
                      ko_test::at_fixed_ports(kCtl[std::size_t(i)]));
            sim->board(kNames[i], rev, 4, w0, 0, 0);
            sim->ok(std::string("dma-status ") + kNames[i] + " stream 1 0 0 0 0 0 0 " +
                    std::to_string(bytes));
        }
        path = ko_test::open_at_fixed_ports(ko_test::fem_host_names(hosts), ncards);
        if (path < 0) return path;
        for (int i = 0; i < ncards && rev != kMini; ++i) {
            EXPECT_EQ(klv3_config_udp(path, i, "2.0.0.0.0.1", kTenG[std::size_t(i)].c_str(), 0x2000,
                                      kHostIP, 30300 + i, 0),
                      0)
                << err();
        }
        return path;
    }
    // The 16-bit words card `c` received (bytes of its memory).
    Samples memory(int c, std::uint32_t bytes) {
        const auto w = sim->peek(kNames[c], "dmabuf1", 0, static_cast<int>(bytes / 4));
        Samples out;
        for (auto x : w) {
            out.push_back(static_cast<std::uint16_t>(x));
            out.push_back(static_cast<std::uint16_t>(x >> 16));
        }
        return out;
    }
    // Column s of an image of ns streams.
    static Samples column(const Samples &img, int ns, int s) {
        Samples out;
        for (std::size_t i = std::size_t(s); i < img.size(); i += std::size_t(ns))
            out.push_back(img[i]);
        return out;
    }
    int datagrams(int c) {
        const std::string st = sim->ok(std::string("playback ") + kNames[c] + " status");
        return std::stoi(st.substr(st.find("datagrams=") + 10));
    }
    // A headerless k3 file of these streams.
    std::string k3_file(const std::string &name, const std::vector<Samples> &streams) {
        const auto p = dir / name;
        std::ofstream out(p, std::ios::binary);
        for (const auto &s : streams)
            out.write(reinterpret_cast<const char *>(s.data()), std::streamsize(2 * s.size()));
        return p.string();
    }

    std::unique_ptr<Klv3Sim> sim;
    ko_test::TempDir dir;
    int path = -1;
};

Samples ramp(std::size_t n, long first, long step) {
    Samples s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint16_t>(first + step * long(i));
    return s;
}

// A Kelvane4 card of 16-stream firmware loads 8 streams; a file of 1500
// samples repeats in a memory of 4000 rows, from the start or, with
// smooth_join, from the first sample near the last one when that leaves at
// least 1000 samples.
TEST_F(PlaybackLoad, K3StreamsRepeatAndJoinSmoothlyInEightStreams) {
    constexpr std::uint32_t kBytes = 4000 * 8 * 2;
    ASSERT_GE(open(1, kKelvane4, kBytes), 0);
    Samples s2 = ramp(1500, 100, 10);
    s2[0] = 0, s2[1] = 3, s2[2] = 65535, s2[3] = 65532;
    const std::string file = k3_file("a.k3", {ramp(1500, 7, 1), ramp(1500, 50000, 0), s2});
    const int src[16] = {2, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    ASSERT_GE(klv3_playback_load_k3(path, 0, file.c_str(), src, 3, 0, 0, 0, 1, 0, 0), 0) << err();
    const Samples img = memory(0, kBytes);
    const Samples c0 = column(img, 8, 0), c1 = column(img, 8, 1);
    EXPECT_EQ((Samples{c0[0], c0[1], c0[2], c0[3], c0[4]}), (Samples{4, 4, 65531, 65531, 140}));
    for (std::size_t t : {0u, 1499u, 1500u, 2999u, 3000u, 3999u})
        EXPECT_EQ(c0[t], klv3::playback_clamp(s2[t % 1500])) << "row " << t;
    EXPECT_EQ(c1[3999], klv3::playback_clamp(7 + 3999 % 1500));
    for (int s = 2; s < 8; ++s) EXPECT_EQ(column(img, 8, s), Samples(4000, 0)) << "stream " << s;
    EXPECT_EQ(klv3_get_run_flags(path) & 1, 1);
    EXPECT_EQ(sim->regpeek("c0", 31, 15, 4)[0] & 0x100, 0u);

    // Smooth joins: sample 300 (then 501) is the first within 4 of the
    // last sample 1499.
    for (std::size_t k : {300u, 501u}) {
        SCOPED_TRACE(k);
        Samples s = ramp(1500, 1000, 1);
        s[k] = static_cast<std::uint16_t>(s[1499] + 3);
        const std::string f = k3_file("smooth.k3", {s});
        const int one[16] = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
        ASSERT_GE(klv3_playback_load_k3(path, 0, f.c_str(), one, 1, 0, 1, 0, 1, 0, 0), 0) << err();
        const Samples c = column(memory(0, kBytes), 8, 0);
        const std::size_t from = k == 300 ? 300 : 0, len = 1500 - from;
        for (std::size_t t : std::vector<std::size_t>{1500, 1501, 1500 + len - 1, 1500 + len, 3999})
            EXPECT_EQ(c[t], s[from + (t - 1500) % len]) << "row " << t;
    }
}

// Digital reset streams: bit 0 of file stream 0 is the reset of file
// stream 1; a Kelvane4 digital recording holds stream 0's reset and global
// reset in bits 0 and 1 of stream 12.  Files shorter than the memory hold
// their last word.
TEST_F(PlaybackLoad, DigitalStreamsCodeResetsAndHoldTheirLastWord) {
    constexpr std::uint32_t kBytes = 400 * 8 * 2;
    ASSERT_GE(open(1, kKelvane4, kBytes), 0);
    Samples dig(300, 0), ana = ramp(300, 2000, 1);
    for (int t = 10; t < 20; ++t) dig[std::size_t(t)] = 1;
    const std::string f = k3_file("dig.k3", {dig, ana});
    const int src[16] = {1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    ASSERT_GE(klv3_playback_load_k3(path, 0, f.c_str(), src, 2, 1, 0, 0, 1, 0, 0), 0) << err();
    Samples c = column(memory(0, kBytes), 8, 0);
    EXPECT_EQ(c[9], 2009);
    EXPECT_EQ(c[10], 0xFFFF);
    EXPECT_EQ(c[11], 2011);
    EXPECT_EQ(c[19], 2019);
    EXPECT_EQ(c[20], 0x0000);
    EXPECT_EQ(c[299], 2299);
    EXPECT_EQ(c[399], 2299) << "held, not repeated";
    EXPECT_EQ(column(memory(0, kBytes), 8, 1)[15], 4) << "file stream 0 has no reset of its own";

    std::vector<Samples> k4(16, Samples(300, 0));
    k4[0] = ramp(300, 3000, 1);
    const std::pair<int, int> flags[] = {{5, 3}, {8, 1}, {12, 0}, {20, 3}, {25, 0}};
    for (int t = 0; t < 300; ++t) {
        int v = 0;
        for (auto [row, bits] : flags)
            if (t >= row) v = bits;
        k4[12][std::size_t(t)] = static_cast<std::uint16_t>(v);
    }
    const std::string f4 = k3_file("k4.k3", k4);
    const int s4[16] = {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    ASSERT_GE(klv3_playback_load_k3(path, 0, f4.c_str(), s4, 16, 0, 0, 0, 1, 1, 1), 0) << err();
    c = column(memory(0, kBytes), 8, 0);
    EXPECT_EQ((Samples{c[4], c[5], c[6], c[8], c[12], c[20], c[25], c[26]}),
              (Samples{3004, 0xFFFD, 3006, 0x0001, 0x0000, 0xFFFD, 0x0002, 3026}));
    const int bad[16] = {12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    EXPECT_EQ(klv3_playback_load_k3(path, 0, f4.c_str(), bad, 16, 0, 0, 0, 1, 1, 1), -1);
    EXPECT_EQ(err(), "klv3_playback_load_k3: For Kelvane4 digital format expect to resolve "
                     "analogue source stream 0..1, not card 0, stream 12 from file stream 12");
}

// Two files, one of them never needed (and absent); the first generation
// swaps the two streams of each row; refusals upload nothing.
TEST_F(PlaybackLoad, K3FilesMapAnyStreamAndRefusalsUploadNothing) {
    constexpr std::uint32_t kBytes = 100 * 2 * 2;
    ASSERT_GE(open(1, kKelvane3, kBytes), 0);
    const std::string a = k3_file("a.k3", {ramp(100, 10, 1), ramp(100, 20, 1)});
    const std::string b = k3_file("b.k3", {ramp(100, 30, 1), ramp(100, 40, 1), ramp(100, 50, 1)});
    const std::string absent = (dir / "absent.k3").string();
    const std::string odd = (dir / "odd.k3").string();
    ko_test::write_file(odd, std::string(601, 'x'));
    const char *files[] = {a.c_str(), absent.c_str(), b.c_str(), nullptr};
    const int counts[] = {2, 5, 0};
    const int src[16] = {202, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    ASSERT_GE(klv3_playback_load_k3_multi(path, -1, files, src, counts, 0, 0, 0, 1, 0, 0), 0)
        << err();
    const Samples img = memory(0, kBytes);
    EXPECT_EQ(img[0], 20) << "stream 1 (file 0, stream 1) in the first word of the row";
    EXPECT_EQ(img[1], 50) << "stream 0 (file 2, stream 2) in the second";
    EXPECT_EQ(img[2 * 99 + 1], 149);

    const struct {
        const char *what;
        std::vector<std::string> names;
        std::vector<int> counts;
        int src0;
        std::string text;
    } refused[] = {
        {"negative stream count",
         {a},
         {-1},
         0,
         "klv3_playback_load_k3: File streams[0] must be >0, not -1"},
        {"source beyond the files",
         {a},
         {2},
         100,
         "klv3_playback_load_k3: File Stream[0]=100 does not fit in any file 0...0"},
        {"source beyond the file's streams",
         {a},
         {2},
         2,
         "klv3_playback_load_k3_internal: Source stream 0=2 must be in file streams 0..1"},
        {"size not of the streams asked for",
         {b},
         {7},
         0,
         "klv3_playback_load_k3: File size 600 is not divisible into 7 streams as requested"},
        {"size not of whole memories",
         {odd},
         {0},
         0,
         "klv3_playback_load_k3: File size 601 is not an exact multiple of playback bytes per "
         "stream = 200, please use streams qualifier"},
        {"no samples",
         {k3_file("empty.k3", {})},
         {3},
         0,
         "klv3_playback_load_k3_internal: File '" + (dir / "empty.k3").string() +
             "' holds no samples per stream"},
        {"missing file",
         {absent},
         {1},
         0,
         "klv3_playback_load_k3:  Can't determine the size of file num=0, name='" + absent + "'"},
    };
    sim->ok("playback c0 log-clear");
    const int before = datagrams(0);
    for (const auto &r : refused) {
        SCOPED_TRACE(r.what);
        std::vector<const char *> names;
        for (const auto &n : r.names) names.push_back(n.c_str());
        names.push_back(nullptr);
        const int s[16] = {r.src0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
        EXPECT_EQ(klv3_playback_load_k3_multi(path, 0, names.data(), s, r.counts.data(), 0, 0, 0, 1,
                                              0, 0),
                  -1);
        EXPECT_EQ(err(), r.text);
    }
    EXPECT_EQ(datagrams(0), before) << "nothing uploaded";
    EXPECT_EQ(klv3_playback_load_k3(path, 0, a.c_str(), src, 2, 0, 0, 1, 1, 0, 0), -1);
    EXPECT_EQ(err(), "klv3_playback_load_k3: Requested 16 streams but hardware supports 2");
    EXPECT_EQ(klv3_playback_load_k3(path, 1, a.c_str(), src, 2, 0, 0, 0, 1, 0, 0), -3);
}

// k2: the ramp test, a pair of streams with resets in bits 15 and 14,
// files without a whole word refused, and the Kelvane3 Mini's single stream
// (no file read, one DMA-buffer write).
TEST_F(PlaybackLoad, K2RampsPairsOfStreamsAndTheMiniWrite) {
    constexpr std::uint32_t kBytes = 200 * 2 * 2;
    ASSERT_GE(open(1, kKelvane3, kBytes), 0);
    ASSERT_GE(klv3_playback_load_k2(path, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, 1, 0, 0, 0, 0, 0, 0, 1),
              0)
        << err();
    Samples img = memory(0, kBytes);
    EXPECT_EQ((Samples{img[0], img[1], img[2], img[3], img[398], img[399]}),
              (Samples{0, 0, 1, 3, 199, 597}));

    // Even stream: 1000 + t with a reset on rows 50..59; odd: 14-bit 4000
    // scaled by 4 and clamped.
    std::vector<std::uint32_t> words(200);
    for (std::uint32_t t = 0; t < 200; ++t) {
        std::uint32_t even = 1000 + t;
        if (t >= 50 && t < 60) even |= 0x8000;
        words[t] = even | (std::uint32_t{0x3FFF} << 16);
    }
    const auto k2 = dir / "pair.k2";
    {
        std::ofstream out(k2, std::ios::binary);
        out.write(reinterpret_cast<const char *>(words.data()), 4 * 200);
    }
    ASSERT_GE(klv3_playback_load_k2(path, 0, k2.c_str(), nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, 0, 1, 0, 0, 0, 0, 0, 1),
              0)
        << err();
    img = memory(0, kBytes);
    const Samples even = column(img, 2, 0), odd = column(img, 2, 1);
    EXPECT_EQ((Samples{even[49], even[50], even[51], even[60], odd[100]}),
              (Samples{4 * 1049, 0xFFFF, 4 * 1051, 0x0000, 65531}));
    EXPECT_EQ(even[150], 0xFFFF) << "the join back to row 0 is hidden in a reset";
    EXPECT_EQ(even[0], 0x0002);

    const auto tiny = dir / "tiny.k2";
    ko_test::write_file(tiny, "abc");
    EXPECT_EQ(klv3_playback_load_k2(path, 0, tiny.c_str(), nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 1),
              -1);
    EXPECT_EQ(err(),
              "klv3_playback_load_k2: File '" + tiny.string() + "' holds no whole 32-bit word");
    klv3_close(path, Klv3UnlinkNone);

    ASSERT_GE(open(1, kMini, 64), 0);
    sim->poke("c0", "dmabuf1", 0, std::vector<std::uint32_t>(16, 0xFFFFFFFF));
    sim->ok("playback c0 log-clear");
    const std::uint64_t from = sim->log_next("c0");
    ASSERT_GE(klv3_playback_load_k2(path, 0, "/nonexistent", nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 1),
              0)
        << err();
    EXPECT_EQ(sim->peek("c0", "dmabuf1", 0, 16), std::vector<std::uint32_t>(16, 0));
    int writes = 0;
    for (const auto &e : ko_test::of_kind(sim->log("c0", from), "req"))
        if (e.len >= 64) ++writes;
    EXPECT_EQ(writes, 1) << "one DMA-buffer write";
    EXPECT_EQ(sim->ok("playback c0 log"), "* end 0\n") << "nothing on the network";
    EXPECT_EQ(sim->regpeek("c0", 31, 15, 4)[0] & 0x100, 0u) << "one stream on the Mini";
}

// A det file of 2 frames of 12 rows: each card its own frame, or every card
// one frame; a third card finds no frame; other data types are refused.
TEST_F(PlaybackLoad, DetFramesGoToTheirCards) {
    constexpr int kW = 64, kH = 12;
    constexpr std::uint32_t kBytes = kW * 8 * 2;
    ASSERT_GE(open(3, kKelvane4, kBytes), 0);
    auto write_det = [&](const std::string &name, int frames, int type) {
        const std::string p = (dir / name).string();
        det_ptr d(det_open(p.c_str(), "w"));
        d->width = kW;
        d->height = kH;
        d->num_t = frames;
        d->data_type = type;
        EXPECT_EQ(det_write_header(d.get()), 0);
        std::vector<double> v;
        for (int t = 0; t < frames; ++t)
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x) v.push_back(1000 * (t + 1) + 100 * y + x);
        EXPECT_EQ(det_write3d(d.get(), 0, 0, 0, kW, kH, frames, v.data(), INTEL_IEEEDOUBLE), 0);
        return p;
    };
    const std::string det = write_det("scope.det", 2, INTEL_UINT16);
    const char *files[] = {det.c_str(), nullptr};
    const int src[16] = {3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

    // Each card its own frame: cards 0 and 1 loaded, card 2 has none.
    EXPECT_EQ(klv3_playback_load_detfile_multi(path, -1, files, src, -1, 0, 0, 0, 1, 0, 0), -1);
    EXPECT_EQ(err(), "klv3_playback_load_detfile_multi: source card number=2 does not fit in file "
                     "with num_cards=2");
    for (int c = 0; c < 2; ++c) {
        const Samples col = column(memory(c, kBytes), 8, 0);
        EXPECT_EQ(col[0], 1000 * (c + 1) + 300) << "card " << c;
        EXPECT_EQ(col[63], 1000 * (c + 1) + 363) << "card " << c;
    }
    EXPECT_EQ(datagrams(2), 0);
    EXPECT_EQ(klv3_get_run_flags(path) & 1, 0) << "run flag left alone";

    // Every card frame 1; card 2 alone from its own frame (absent).
    ASSERT_GE(klv3_playback_load_detfile_multi(path, -1, files, src, 1, 0, 0, 0, 1, 0, 0), 0)
        << err();
    for (int c = 0; c < 3; ++c) EXPECT_EQ(column(memory(c, kBytes), 8, 0)[5], 2305) << c;
    EXPECT_EQ(klv3_get_run_flags(path) & 1, 1);
    EXPECT_EQ(klv3_playback_load_detfile_multi(path, 1, files, src, -1, 0, 0, 0, 1, 0, 0) >= 0,
              true)
        << err();

    const std::string dbl = write_det("double.det", 2, INTEL_IEEEDOUBLE);
    const char *dfiles[] = {dbl.c_str(), nullptr};
    EXPECT_EQ(klv3_playback_load_detfile_multi(path, 0, dfiles, src, 0, 0, 0, 0, 1, 0, 0), -1);
    EXPECT_EQ(err(),
              "klv3_playback_load_detfile_multi: File '" + dbl + "' does not hold 16-bit data");
}

} // namespace
