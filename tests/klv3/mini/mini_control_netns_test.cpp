// Kelvane3 Mini histogram control against the board simulator: run start
// and arm with the histogram streams, the data-path value and the wait for
// the card's memory clearing; clears of the card's histogram frames and
// the scaler module; circular frames acknowledged through descriptor reuse;
// frame status records, markers and the descriptor check read from the
// card; the run format's card layout and read-back.  Cards sit on their own
// loopback addresses at fixed ports in a private network namespace, with a
// private /dev/shm for the modules (labels "netns" and "private_ns";
// skipped where namespaces are not allowed).

#include "fixed_ports.h"
#include "klv3/control/kelvane3_format.h"
#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/mini/kelvane3m_active_readout.h"
#include "klv3/mini/kelvane3m_hist_control.h"
#include "klv3/readout/kelvane3_tf_status.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_mod.h"
#include "klv3/system/kelvane3_mod_raw.h"
#include "klv3sim_harness.h"
#include "ko_test/eventually.h"
#include "netns.h"
#include "private_shm.h"
#include "processor_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ko_test::Klv3Sim;
using Words = std::vector<std::uint32_t>;
using ko_test::eventually;

std::string err() {
    return klv3_get_error_message();
}

const std::vector<std::string> kAddrs = {"127.0.0.2", "127.0.0.3"};
const auto kHosts = ko_test::fem_host_names(kAddrs);
const char *const kNames[] = {"c0", "c1"};
// A Mini with a selectable send mode; W2 output format 4 (64-bit frames).
constexpr std::uint32_t kMiniRev = 0x00021000;
constexpr std::uint32_t kW2 = 0x40;
constexpr int kGlobals = 31;
constexpr int kStreamBase = 30200;

using Cmd = ko_test::ProcessorCmd;

class MiniControl : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.2", "127.0.0.3");
        KO_REQUIRE_PRIVATE_SHM();
        sim = std::make_unique<Klv3Sim>();
    }
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkAll);
    }
    // A system of `ncards` Minis of two channels each; each card's status
    // block gives `hist_tf` histogram frames (stream 5) and `scaler_tf`
    // scaler frames (stream 4), and the layout is read back from it.
    int open(int ncards, int mode, std::uint32_t hist_tf = 4, std::uint32_t scaler_tf = 8) {
        for (int i = 0; i < ncards; ++i) {
            sim->card(kNames[i], "gen2",
                      ko_test::at_fixed_ports(kAddrs[static_cast<std::size_t>(i)]));
            sim->board(kNames[i], kMiniRev, 2, 0, 0, kW2);
            stream(i, 5, hist_tf, hist_tf * 2 * 16 * 4);
            stream(i, 4, scaler_tf, scaler_tf * 2 * 32);
            sim->ok("dma-status " + std::string(kNames[i]) + " layout 0x02000030");
        }
        const int path = ko_test::open_at_fixed_ports(kHosts, ncards);
        if (path < 0) return path;
        EXPECT_EQ(Klv3Sys[path].features.generation, KelvaneGen3Mini);
        Klv3Sys[path].readout_mode = static_cast<Klv3mReadoutMode>(mode);
        EXPECT_EQ(klv3_dma_config_memory_int(path, -1, 0, 1, 1), 0) << err();
        for (int c = 0; c < ncards; ++c) {
            sim->ok("dma " + std::string(kNames[c]) + " log-clear");
            for (int k = 0; k < 2; ++k) {
                Histogram &h = record(path, c, k);
                h.nbits_eng = 4;
                h.nbins_eng = 16;
            }
        }
        return path;
    }
    // Stream s of card i's status block: its descriptors and bytes.
    void stream(int i, int s, std::uint32_t num_desc, std::uint32_t bytes) {
        sim->ok("dma-status " + std::string(kNames[i]) + " stream " + std::to_string(s) +
                " 1 0 0 0 " + std::to_string(num_desc) + " 0 " + std::to_string(bytes));
    }
    static Histogram &record(int path, int card, int k) {
        const KLV3Path &p = Klv3Sys[path];
        return Klv3Sys[p.type == 1 ? p.sub_path[card] : path].histogram[k];
    }
    std::vector<Cmd> commands(int card) { return ko_test::processor_commands(*sim, kNames[card]); }
    // The commands of one sub-command.
    std::vector<Cmd> commands(int card, std::uint32_t sub) {
        std::vector<Cmd> out;
        for (const Cmd &c : commands(card))
            if (c.sub == sub) out.push_back(c);
        return out;
    }
    std::uint32_t global(int card, int offset) {
        return sim->regpeek(kNames[card], kGlobals, 15, offset)[0];
    }
    std::string persona_status(int card) {
        return sim->ok("mini-card " + std::string(kNames[card]) + " status");
    }
    std::unique_ptr<Klv3Sim> sim;
};

// ---------------------------------------------------------------------------
// Run start

TEST_F(MiniControl, StartBuildsTheHistogramStreamsOfEachReadoutMode) {
    struct Case {
        const char *name;
        int mode, flags;
        std::vector<Cmd> streams; // builds and starts of streams 5 and 8
        std::uint32_t reset, run; // data-path values
    };
    const Case cases[] = {
        {"histogram frames, circular",
         Klv3mRd_SendHistFrames,
         0x108,
         {{3, 0x20, {5, 0, 0, 0}}, {4, 0x20, {0x34, 0, 1}}},
         0xC0000000u,
         0},
        {"card memory with diagnostic list",
         Klv3mRd_Auto,
         0x18,
         {{3, 0x20, {5, 0, 0, 0}},
          {4, 0x20, {0x34, 0, 0}},
          {3, 0x100, {8, 0, 0, 0}},
          {4, 0x100, {0, 0, 0}}},
         0xC0000000u,
         0},
        {"event list",
         Klv3mRd_SendHistList,
         0x8,
         {{3, 0x100, {8, 0, 0, 8192}}, {4, 0x100, {0, 0, 0}}},
         0xC0000020u,
         0x20},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int path = open(1, k.mode);
        ASSERT_GE(path, 0);
        sim->regpoke("c0", kGlobals, 15, 3, {0x5000034});
        ASSERT_EQ(klv3_set_run_flags(path, k.flags), 0) << err();
        ASSERT_EQ(klv3_histogram_arm(path, -1), 0) << err();
        std::vector<Cmd> streams;
        for (const Cmd &c : commands(0))
            if ((c.sub == 3 || c.sub == 4) && (c.mask == 0x20 || c.mask == 0x100))
                streams.push_back(c);
        EXPECT_EQ(streams, k.streams);
        EXPECT_EQ(commands(0).front(), (Cmd{1, 0x1FE, {}})) << "streams 1-8 reset first";
        EXPECT_NE(persona_status(0).find("last-reset=" + std::to_string(k.reset)),
                  std::string::npos)
            << persona_status(0);
        EXPECT_EQ(global(0, 12), k.run);
        // Armed: bits 28 and 31, histogramming bit 6, count enable off.
        EXPECT_EQ(global(0, 2) & 0xB0000040u, 0x90000040u);
        klv3_close(path, Klv3UnlinkAll);
    }
}

TEST_F(MiniControl, StartWaitsForMemoryClearingThenResetsTheReadout) {
    int path = open(2, Klv3mRd_SendHistFrames);
    ASSERT_GE(path, 0);
    Words hist[4];
    for (int ch = 0; ch < 4; ++ch) {
        hist[ch].assign(16 * 8, 0);
        ASSERT_EQ(klv3_set_data_buffer(path, ch, hist[ch].data(), 16 * 8), 0) << err();
    }
    for (int c = 0; c < 2; ++c) {
        sim->ok("mini " + std::string(kNames[c]) + " listen " + std::to_string(kStreamBase));
        ASSERT_EQ(klv3m_config_readout_tcp(path, c, kAddrs[c].c_str(), kStreamBase), 0) << err();
        for (int k = 0; k < 2; ++k) {
            record(path, c, k).nbits_eng = 4;
            record(path, c, k).nbins_eng = 16;
        }
        ASSERT_EQ(klv3m_restart_readout_tcp(path, c), 0) << err();
    }
    // A run's frames before the start: the start's reset takes card 0's
    // record back to frame 0.
    sim->ok("mini c0 frame 2 0 chans=2 words=16 value=1");
    sim->ok("mini c0 frame 2 1 chans=2 words=16 value=2");
    Histogram &h0 = record(path, 0, 0);
    auto cur = [&] {
        pthread_mutex_lock(&h0.tf_mutex);
        const std::int64_t v = h0.cur_tf_ext;
        pthread_mutex_unlock(&h0.tf_mutex);
        return v;
    };
    ASSERT_TRUE(eventually([&] { return cur() == 2; }));

    // Card 0 shows its clearing bit for 99 reads (the 100th finds it
    // clear), card 1 for 5.
    sim->ok("mini-card c0 bram-clear 99");
    sim->ok("mini-card c1 bram-clear 5");
    ASSERT_EQ(klv3_set_run_flags(path, 0x8), 0) << err();
    ASSERT_EQ(klv3_histogram_start(path, -1), 0) << err();
    EXPECT_NE(persona_status(0).find("clearing=0 status-a-reads=100 "), std::string::npos)
        << persona_status(0);
    EXPECT_NE(persona_status(1).find("clearing=0 status-a-reads=6 "), std::string::npos)
        << persona_status(1);
    EXPECT_EQ(cur(), 0);
    for (int c = 0; c < 2; ++c) EXPECT_EQ(global(c, 2) & 0xB0000040u, 0xB0000040u) << c;

    // A card still clearing after 100 reads fails the start: no card enters
    // run mode.
    sim->ok("mini-card c1 bram-clear 100");
    EXPECT_EQ(klv3_histogram_start(path, -1), -1);
    EXPECT_EQ(err(), "klv3_histogram_start: klv4_system_start_count_enb: Timeout waiting for BRAM "
                     "clearing to finish on card 1");
    EXPECT_NE(persona_status(1).find("clearing=1 status-a-reads=100 "), std::string::npos)
        << persona_status(1);
    for (int c = 0; c < 2; ++c) EXPECT_EQ(global(c, 2) & 0xB0000000u, 0u) << c;

    // A stop clears the run bits and waits for the streams to go quiet.
    sim->ok("mini-card c1 bram-clear off");
    ASSERT_EQ(klv3_histogram_start(path, 1), 0) << err();
    EXPECT_EQ(global(1, 2) & 0xB0000000u, 0xB0000000u);
    EXPECT_EQ(klv3_histogram_stop(path, -1), 0) << err();
    EXPECT_EQ(global(1, 2) & 0xB0000000u, 0u);

    // Closing ends the stream threads and closes their connections.
    klv3_close(path, Klv3UnlinkAll);
    EXPECT_TRUE(eventually(
        [&] { return sim->ok("mini c0 status").find("connected 0 0 0") != std::string::npos; }));
}

// ---------------------------------------------------------------------------
// Clears of the card's histogram frames

TEST_F(MiniControl, ClearsZeroExactlyTheCardFramesOfTheRange) {
    // Two cards of two channels, 16 bins, 4 frames: in each card's buffer
    // frame f of channel k starts at word (k + 2f) x 16.  Accesses past a
    // buffer are refused by the cards.
    int path = open(2, Klv3mRd_Auto);
    ASSERT_GE(path, 0);
    ASSERT_EQ(Klv3Sys[path].hist_frames_num_tf, 4u);
    for (const char *c : kNames) sim->ok("mini-card " + std::string(c) + " bounds on");
    struct Run {
        int card, from, n; // words [from, from + n) of the card's buffer
    };
    struct Case {
        int first_chan, num_chan, first_frame, num_frames;
        std::vector<Run> zeroed;
    };
    const Case cases[] = {
        {-1, -1, -1, -1, {{0, 0, 128}, {1, 0, 128}}},
        {0, 2, 1, 2, {{0, 32, 64}}},
        {1, 2, 3, 5, {{0, 112, 16}, {1, 96, 16}}},
        {2, 1, 0, -1, {{1, 0, 16}, {1, 32, 16}, {1, 64, 16}, {1, 96, 16}}},
        {0, 4, 5, 1, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.first_chan << "+" << k.num_chan << ", "
                                        << k.first_frame << "+" << k.num_frames);
        for (const char *c : kNames) sim->ok("fill " + std::string(c) + " dmabuf5 0 128 1 1");
        ASSERT_EQ(klv3_histogram_clear(path, k.first_chan, k.num_chan, k.first_frame, k.num_frames),
                  0)
            << err();
        for (int c = 0; c < 2; ++c) {
            const Words got = sim->peek(kNames[c], "dmabuf5", 0, 128);
            for (int i = 0; i < 128; ++i) {
                bool zero = false;
                for (const Run &r : k.zeroed)
                    zero = zero || (r.card == c && i >= r.from && i < r.from + r.n);
                EXPECT_EQ(got[static_cast<std::size_t>(i)],
                          zero ? 0u : static_cast<std::uint32_t>(i + 1))
                    << "card " << c << " word " << i;
            }
        }
    }
    EXPECT_EQ(klv3_histogram_clear(path, 3, 2, 0, 1), -6);
    EXPECT_EQ(err(), "klv3_histogram_clear: Invalid channel first=3, num=2");
}

TEST_F(MiniControl, AnAllFramesClearOfAMiniSendingScalersClearsEveryScalerFrame) {
    int path = open(1, Klv3mRd_SendScalars);
    ASSERT_GE(path, 0);
    ASSERT_EQ(klv3m_scalar_mkmod(path, "klv3_scalers", 4), 0) << err();
    auto *first =
        static_cast<std::uint32_t *>(klv3_mod_get_ptr(Klv3Sys[path].scalers_mod, 0, 0, 0));
    ASSERT_NE(first, nullptr) << err();
    const std::size_t words = 8 * 2 * 5;
    auto fill = [&] {
        for (std::size_t i = 0; i < words; ++i) first[i] = 7;
        sim->ok("fill c0 dmabuf5 0 128 1 1");
    };
    fill();
    ASSERT_EQ(klv3_histogram_clear(path, -1, -1, -1, -1), 0) << err();
    for (std::size_t i = 0; i < 8 * 2 * 4; ++i) EXPECT_EQ(first[i], 0u) << i;
    EXPECT_EQ(sim->peek("c0", "dmabuf5", 0, 128), Words(128, 0));

    // A frame range beyond the scaler frames is refused before the card's
    // frames are touched.
    fill();
    EXPECT_EQ(klv3_histogram_clear(path, 0, 1, 2, 3), -6);
    EXPECT_EQ(err(), "klv3m_scaler_mod_clear: invalid time frame range first=2, num=3 out of "
                     "range 0..3");
    EXPECT_EQ(sim->peek("c0", "dmabuf5", 0, 1), Words{1});
    EXPECT_EQ(first[0], 7u);
}

// ---------------------------------------------------------------------------
// Circular acknowledge, status records, markers

TEST_F(MiniControl, CircularFramesAreAcknowledgedByReusingTheirDescriptors) {
    int path = open(2, Klv3mRd_Auto);
    ASSERT_GE(path, 0);
    stream(1, 5, 6, 6 * 2 * 16 * 4);
    ASSERT_EQ(klv3_dma_config_memory_int(path, -1, 0, 1, 1), 0) << err();
    sim->ok("dma c1 log-clear");
    ASSERT_EQ(klv3_histogram_circ_ack(path, 0, 5, 1, 3), -1);
    EXPECT_EQ(err(), "klv3_histogram_circ_ack: Not in circular buffer mode");
    ASSERT_EQ(klv3_set_run_flags(path, 0x108), 0) << err();

    // Channels 0 .. 2 lie on cards 0 and 1; each card is acknowledged once,
    // at the frame wrapped by its own buffers.
    ASSERT_EQ(klv3_histogram_circ_ack(path, 0, 5, 3, 3), 0) << err();
    EXPECT_EQ(commands(0), (std::vector<Cmd>{{17, 0x20, {1, 3, 0}}, {17, 0x10, {5, 3, 0}}}));
    EXPECT_EQ(commands(1), (std::vector<Cmd>{{17, 0x20, {5, 3, 0}}, {17, 0x10, {5, 3, 0}}}));

    for (const char *c : kNames) sim->ok("dma " + std::string(c) + " log-clear");
    const auto before = sim->transactions("c0") + sim->transactions("c1");
    EXPECT_EQ(klv3_histogram_circ_ack(path, 0, 0, 0, 3), 0) << err();
    EXPECT_EQ(klv3_histogram_circ_ack(path, 0, 0, 1, 5), -1);
    EXPECT_EQ(err(), "klv3m_histogram_circ_ack: Trying to acknowledge 5 frames, but Histogram "
                     "buffer only 4 long");
    EXPECT_EQ(sim->transactions("c0") + sim->transactions("c1"), before);

    sim->ok("personality c1 17 3");
    EXPECT_EQ(klv3_histogram_circ_ack(path, 2, 1, 1, 1), 3);
    EXPECT_EQ(err(), "klv3m_histogram_circ_ack: Cannot reuse Histogram Descriptors: "
                     "klv3_dma_reuse: Error writing stream 0x20: returns klv3m_histogram_circ_ack: "
                     "Trying to acknowledge 5 frames, but Histogram buffer only 4 long : code "
                     "3 : 3");
}

TEST_F(MiniControl, HostAcknowledgeOfAMiniSendingScalersFreesTheScalerFrames) {
    int path = open(1, Klv3mRd_SendHistFrames | Klv3mRd_SendScalars);
    ASSERT_GE(path, 0);
    Words hist[2];
    for (int ch = 0; ch < 2; ++ch) {
        hist[ch].assign(16 * 4, 0);
        ASSERT_EQ(klv3_set_data_buffer(path, ch, hist[ch].data(), 16 * 4), 0) << err();
    }
    ASSERT_EQ(klv3m_scalar_mkmod(path, "klv3_scalers", 4), 0) << err();
    ASSERT_EQ(klv3_config_tf_status(path, 4), 0) << err();
    ASSERT_EQ(klv3_set_run_flags(path, 0x10C), 0) << err();
    MOD_IMAGE3D *status[] = {Klv3Sys[path].tf_status_mod, Klv3Sys[path].scalar_tf_status_mod};
    for (MOD_IMAGE3D *m : status) {
        ASSERT_NE(m, nullptr);
        for (int f = 0; f < 4; ++f)
            for (int ch = 0; ch < 2; ++ch)
                *static_cast<std::uint32_t *>(klv3_mod_get_ptr(m, f, 0, ch)) = 1;
    }
    // Frames 3, 4 and 5 of channel 1 wrap to slots 3, 0 and 1 of both.
    ASSERT_EQ(klv3_histogram_circ_ack(path, 1, 3, 1, 3), 0) << err();
    for (MOD_IMAGE3D *m : status)
        for (int f = 0; f < 4; ++f)
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_EQ(*static_cast<std::uint32_t *>(klv3_mod_get_ptr(m, f, 0, ch)),
                          ch == 1 && f != 2 ? 0u : 1u)
                    << (m == status[0] ? "histogram" : "scaler") << " frame " << f << " chan "
                    << ch;
    EXPECT_TRUE(commands(0, 17).empty()) << "host histograms are not handed back to the card";
}

TEST_F(MiniControl, StatusRecordsMarkersAndDescriptorChecksComeFromTheCard) {
    int path = open(2, Klv3mRd_Auto);
    ASSERT_GE(path, 0);
    // Card 1's histogram-frame records (stream 5) and scaler records
    // (stream 4).
    for (int f = 0; f < 4; ++f)
        sim->ok("mini-card c1 tf-status 5 " + std::to_string(f) + " 1 " +
                std::to_string(0x100000000LL + f) + " " + std::to_string(f % 4));
    sim->ok("mini-card c1 tf-status 4 6 2 77 3");
    auto status = [&](unsigned tf, unsigned n) {
        std::vector<Klv3TFStatus> out(n, Klv3TFStatus{-9, 0, -9, -9, 0});
        const int rc = klv3_histogram_get_tf_status_block(path, 2, tf, n, out.data());
        EXPECT_EQ(rc, 0) << err();
        std::vector<std::int64_t> frames;
        for (const Klv3TFStatus &s : out) {
            EXPECT_EQ(s.state, 1);
            EXPECT_EQ(s.markers, static_cast<int>(s.time_frame % 4));
            frames.push_back(s.time_frame - 0x100000000LL);
        }
        return frames;
    };
    ASSERT_EQ(klv3_set_run_flags(path, 0x8), 0) << err();
    EXPECT_EQ(status(1, 2), (std::vector<std::int64_t>{1, 2}));
    std::vector<int> markers(3, -1);
    ASSERT_EQ(klv3_histogram_get_tf_markers(path, 3, 0, 3, markers.data()), 0) << err();
    EXPECT_EQ(markers, (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(klv3_set_run_flags(path, 0x108), 0) << err();
    EXPECT_EQ(status(7, 3), (std::vector<std::int64_t>{3, 0, 1})) << "frames wrap at 4";

    // With scalers only, the scaler stream's records.
    ASSERT_EQ(klv3_set_run_flags(path, 0x4), 0) << err();
    Klv3TFStatus s{};
    ASSERT_EQ(klv3_histogram_get_tf_status(path, 3, 6, &s), 0) << err();
    EXPECT_EQ(s.state, 2);
    EXPECT_EQ(s.time_frame, 77);
    EXPECT_EQ(s.markers, 3);

    struct Bad {
        int flags;
        unsigned tf, n;
        const char *text;
    };
    const Bad bad[] = {
        {0, 0, 1,
         "klv3m_histogram_get_tf_status_block: Neither Histogram nor scalars enabled, so cannot "
         "determine TFStatus."},
        {0x8, 3, 2, "klv3m_histogram_get_tf_status_block: time frame 3+2 is out of range 0.. 4"},
        {0x8, 4, 0, "klv3m_histogram_get_tf_status_block: time frame 4+0 is out of range 0.. 4"},
        {0x108, 0, 5,
         "klv3m_histogram_get_tf_status_block: Circular mode, number of frames =5 > buffer "
         "size=3"},
    };
    const auto before = sim->transactions("c1");
    for (const Bad &b : bad) {
        ASSERT_EQ(klv3_set_run_flags(path, b.flags), 0) << err();
        std::vector<Klv3TFStatus> out(5);
        EXPECT_EQ(klv3_histogram_get_tf_status_block(path, 2, b.tf, b.n, out.data()), -1);
        EXPECT_EQ(err(), b.text);
    }
    EXPECT_EQ(sim->transactions("c1"), before);
    EXPECT_EQ(klv3m_histogram_get_tf_markers(path, 4, 0, 1, markers.data()), -6);

    // The circular descriptor check of the scaler stream.
    sim->ok("check-desc c0 4 7 9 6 0x8c000000 1 11");
    std::uint64_t completed = 0, last = 0, desc_frame = 0;
    std::uint32_t dma_status = 0, desc_status = 0;
    EXPECT_EQ(
        klv3m_dma_check_desc(path, 0, 4, &completed, &last, &dma_status, &desc_status, &desc_frame),
        7);
    EXPECT_EQ(completed, 9u);
    EXPECT_EQ(last, 6u);
    EXPECT_EQ(dma_status, 0x8c000000u);
    EXPECT_EQ(desc_status, 1u);
    EXPECT_EQ(desc_frame, 11u);
}

// ---------------------------------------------------------------------------
// Run format

TEST_F(MiniControl, RunFormatSendsTheEnergyBitsInTheCardLayout) {
    int path = open(1, Klv3mRd_SendHistFrames, 6);
    ASSERT_GE(path, 0);
    stream(0, 10, 0, 4096);
    ASSERT_EQ(klv3_dma_config_memory_int(path, -1, 0, 1, 1), 0) << err();
    ASSERT_EQ(Klv3Sys[path].mem_layout, 0x02000030);
    ASSERT_EQ(klv3_set_run_flags(path, 0x8), 0) << err();
    Words buf(256);
    ASSERT_EQ(klv3_set_data_buffer(path, 0, buf.data(), 256), 0) << err();
    for (int k = 0; k < 2; ++k) record(path, 0, k).nbits_eng = 12;
    sim->ok("dma c0 log-clear");

    // A new energy bit count stops the card and re-sends the layout.
    sim->regpoke("c0", kGlobals, 15, 2, {0xB0000040u});
    EXPECT_EQ(klv3_format_run(path, 0, 0, 0, 0, 0, 0, 4), 256 / 16 - 1) << err();
    EXPECT_EQ(global(0, 2), 0x00000040u);
    EXPECT_EQ(commands(0, 2), (std::vector<Cmd>{{2, 0x02400030, {}}}));
    // The same count again: the layout is in force, nothing is sent.
    sim->regpoke("c0", kGlobals, 15, 2, {0xB0000040u});
    EXPECT_EQ(klv3_format_run(path, 0, 0, 0, 0, 0, 0, 4), 15) << err();
    EXPECT_EQ(global(0, 2), 0xB0000040u);
    EXPECT_EQ(commands(0, 2).size(), 1u);

    sim->ok("personality c0 2 5");
    EXPECT_EQ(klv3_format_run(path, 0, 0, 0, 0, 0, 0, 5), -1);
    EXPECT_EQ(err(), "klv3_format_run: Cannot setup memory layout for nbits_eng=5 => "
                     "layout=0x02500030 : klv3_dma_config_memory: Error writing stream_mask "
                     "0x2500030: return code 5");
    EXPECT_EQ(record(path, 0, 0).nbits_eng, 4) << "geometry kept";

    // Read-back: frame counts and the diagnostic buffer from the card.
    sim->ok("personality c0 2 0");
    stream(0, 5, 3, 0);
    stream(0, 10, 0, 4096); // the layout sent gave stream 10 no memory
    int used = 0, eng = 0, aux1 = 0, aux2 = 0, tf = 0;
    ASSERT_EQ(klv3_read_format(path, 1, 0, &used, &eng, &aux1, &aux2, &tf), 0) << err();
    EXPECT_EQ(Klv3Sys[path].hist_frames_num_tf, 3u);
    EXPECT_EQ(record(path, 0, 1).diag_bufsiz, 1024u);
    EXPECT_EQ(used, 2);
    Klv3Sys[path].readout_mode = Klv3mRd_Auto;
    ASSERT_EQ(klv3_read_format(path, 0, 0, &used, &eng, &aux1, &aux2, &tf), 0) << err();
    EXPECT_EQ(tf, 3) << "card memory holds the frames";
}

TEST_F(MiniControl, ReadBackCountsTheChannelsInUseOfEveryCard) {
    int path = open(2, Klv3mRd_Auto);
    ASSERT_GE(path, 0);
    sim->ok("dma-status c0 layout 0x01000030"); // one channel in use
    sim->ok("dma-status c1 layout 0x00000030"); // none given: the card's two
    int used = 0;
    ASSERT_EQ(klv3_read_format(path, 3, 0, &used, nullptr, nullptr, nullptr, nullptr), 0) << err();
    EXPECT_EQ(used, 3);
    sim->fault("c1", 3, "truncate 4");
    EXPECT_LT(klv3_read_format(path, 3, 0, &used, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(err().rfind("klv3_read_format: ", 0), 0u) << err();
}

} // namespace
