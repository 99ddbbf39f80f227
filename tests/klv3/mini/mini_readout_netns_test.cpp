// The Mini cards' result streams against the board simulator: two cards,
// each on its own loopback address with its streams at fixed ports, in a
// private network namespace with a private /dev/shm (labels "netns" and
// "private_ns"; skipped where namespaces are not allowed).  The simulator
// sends histogram frames, scaler frames and event-list blocks, with faults;
// the receive threads file them into histogram memory and the scaler
// module.

#include "common/unique_fd.h"
#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/mini/kelvane3m_active_readout.h"
#include "klv3/readout/kelvane3_tf_status.h"
#include "klv3/scalers/kelvane3_scaler.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"
#include "ko_test/eventually.h"
#include "ko_test/tempdir.h"
#include "netns.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ko_test::Klv3Sim;
using Words = std::vector<std::uint32_t>;
using ko_test::eventually;

std::string err() {
    return klv3_get_error_message();
}

const char *const kAddrs[] = {"127.0.0.2", "127.0.0.3"};
const char *const kNames[] = {"c0", "c1"};
constexpr int kBase = 30200;
constexpr int kBits = 4; // 16 energy bins: small frames
constexpr int kBins = 1 << kBits;
constexpr int kFrames = 8;

struct TfState {
    std::int64_t cur_tf_ext, first_circ_overrun, num_circ_overrun;
    int error_flags;
};

TfState tf_state(Histogram &h) {
    pthread_mutex_lock(&h.tf_mutex);
    TfState s{h.cur_tf_ext, h.first_circ_overrun, h.num_circ_overrun, h.error_flags};
    pthread_mutex_unlock(&h.tf_mutex);
    return s;
}

class MiniReadout : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.2", "127.0.0.3");
        KO_REQUIRE_PRIVATE_SHM();
        sim = std::make_unique<Klv3Sim>();
        path = klv3_config_tcp(nullptr, 0, 2, -1, 0, KelvaneDummy3Mini);
        ASSERT_GE(path, 0) << err();
        ASSERT_EQ(klv3_get_num_chan(path), 4);
        for (int c = 0; c < 2; ++c) {
            sim->card(kNames[c], "gen1", std::string("addr=") + kAddrs[c]);
            sim->ok(std::string("mini ") + kNames[c] + " listen " + std::to_string(kBase));
            ASSERT_EQ(klv3m_config_readout_tcp(path, c, kAddrs[c], kBase), 0) << err();
        }
        for (int ch = 0; ch < 4; ++ch) {
            hist[ch].assign(kBins * kFrames, 0);
            ASSERT_EQ(klv3_set_data_buffer(path, ch, hist[ch].data(), kBins * kFrames), 0);
            Histogram &h = record(ch / 2, ch % 2);
            h.nbits_eng = kBits;
            h.nbins_eng = kBins;
            h.nbits_aux1 = h.nbits_aux2 = 0;
            h.nbins_aux1 = h.nbins_aux2 = 1;
        }
    }
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkAll);
    }
    Histogram &record(int card, int chan) {
        return Klv3Sys[Klv3Sys[path].sub_path[card]].histogram[chan];
    }
    void start(int mode) {
        Klv3Sys[path].readout_mode = static_cast<Klv3mReadoutMode>(mode);
        for (int c = 0; c < 2; ++c) ASSERT_EQ(klv3m_restart_readout_tcp(path, c), 0) << err();
    }
    std::string mini(int card, const std::string &rest) {
        return sim->ok(std::string("mini ") + kNames[card] + " " + rest);
    }
    // Waits until the record has taken `n` frames.
    void wait_frames(Histogram &h, std::int64_t n) {
        ASSERT_TRUE(eventually([&] { return tf_state(h).cur_tf_ext >= n; }))
            << "record at frame " << tf_state(h).cur_tf_ext << ", waiting for " << n;
    }
    // Bins of system channel ch in frame f.
    // (Read word by word as the threads write them, so a read while a
    // thread still counts is no data race.)
    Words bins(int ch, int f) {
        Words w(kBins);
        for (int i = 0; i < kBins; ++i)
            w[i] = std::atomic_ref<std::uint32_t>(hist[ch][static_cast<std::size_t>(f * kBins + i)])
                       .load(std::memory_order_relaxed);
        return w;
    }
    static Words block(std::uint32_t value, int chan_of_card) {
        Words w(kBins);
        for (int i = 0; i < kBins; ++i)
            w[i] = value + static_cast<std::uint32_t>(chan_of_card) * 65536u +
                   static_cast<std::uint32_t>(i);
        return w;
    }

    std::unique_ptr<Klv3Sim> sim;
    int path = -1;
    Words hist[4];
};

TEST_F(MiniReadout, HistogramFramesAreFiledByTheirHeaders) {
    start(Klv3mRd_SendHistFrames);
    const std::string fr = "frame 2 ";
    const std::string shape = " chans=2 words=" + std::to_string(kBins);
    struct Step {
        int tf;
        std::string opts;
    };
    // After a new run frames are discarded until frame 0; then a bad DMA
    // status, a frames overrun, a frame three ahead (filed at its own
    // slot) and a descriptor overrun.
    const Step steps[] = {
        {5, "value=500"},          {0, "value=1000"}, {1, "value=2000 status=0x12345678"},
        {2, "value=3000 overrun"}, {5, "value=5000"}, {6, "value=6000 desc-overrun"}};
    for (const Step &s : steps) mini(0, fr + std::to_string(s.tf) + shape + " " + s.opts);
    mini(1, fr + "0 value=70000" + shape);
    Histogram &h0 = record(0, 0);
    wait_frames(h0, 7);
    wait_frames(record(1, 0), 1);
    const TfState st = tf_state(h0);
    EXPECT_EQ(st.error_flags, Klv3ErrFlag_DescSofEof | Klv3ErrFlag_HistFramesOverRun |
                                  Klv3ErrFlag_TFMismatch | Klv3ErrFlag_DescOverrun);
    EXPECT_EQ(st.num_circ_overrun, 2);
    EXPECT_EQ(st.first_circ_overrun, 2);
    struct Slot {
        int frame;
        std::uint32_t value; // 0: empty
    };
    const Slot slots[] = {{0, 1000}, {1, 2000}, {2, 3000}, {3, 0},
                          {4, 0},    {5, 5000}, {6, 6000}, {7, 0}};
    for (const Slot &s : slots)
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ(bins(ch, s.frame), s.value ? block(s.value, ch) : Words(kBins, 0))
                << "channel " << ch << " frame " << s.frame;
    EXPECT_EQ(bins(2, 0), block(70000, 0));
    EXPECT_EQ(bins(3, 0), block(70000, 1));
    EXPECT_EQ(tf_state(record(1, 0)).error_flags, 0);

    // Flush finds the threads quiet; a reset takes the records back to the
    // start, so the next run's frames wait for frame 0 again.
    EXPECT_EQ(klv3m_flush_readout_tcp(path, -1), 0) << err();
    EXPECT_EQ(klv3m_reset_readout(path, -1), 0) << err();
    EXPECT_EQ(tf_state(h0).cur_tf_ext, 0);
    EXPECT_EQ(tf_state(h0).error_flags, 0);
    mini(0, fr + "9 value=9000" + shape);
    mini(0, fr + "0 value=100" + shape);
    wait_frames(h0, 1);
    EXPECT_EQ(bins(0, 0), block(100, 0));
    EXPECT_EQ(bins(0, 7), Words(kBins, 0)) << "frame 9 was filed";
    EXPECT_EQ(tf_state(h0).error_flags, 0);
}

TEST_F(MiniReadout, FramesOfMoreChannelsThanPlacedKeepTheStreamInStep) {
    // A card of four channels sends four blocks per frame; only channels 0
    // and 1 have a place, the blocks of 2 and 3 are read and dropped, so the
    // next frame still lands in place and no other memory is written.
    Klv3Sys[Klv3Sys[path].sub_path[0]].num_chan = 4;
    start(Klv3mRd_SendHistFrames);
    mini(0, "frame 2 0 chans=4 words=16 value=10");
    mini(0, "frame 2 1 chans=4 words=16 value=20");
    wait_frames(record(0, 0), 2);
    EXPECT_EQ(bins(0, 1), block(20, 0));
    EXPECT_EQ(bins(1, 1), block(20, 1));
    EXPECT_EQ(tf_state(record(0, 0)).error_flags, 0);
    for (int ch : {2, 3}) EXPECT_EQ(hist[ch], Words(kBins * kFrames, 0)) << "card 1 written";
}

TEST_F(MiniReadout, AStreamClosedByTheCardEndsItsThreadWithTheSocketFlag) {
    ASSERT_EQ(klv3m_scalar_mkmod(path, "klv3_scalers", 4), 0) << err();
    start(Klv3mRd_SendHistFrames | Klv3mRd_SendScalars);
    mini(0, "close 2");
    mini(1, "close 3");
    EXPECT_TRUE(
        eventually([&] { return tf_state(record(0, 0)).error_flags == Klv3ErrFlag_SocketError; }));
    EXPECT_TRUE(eventually(
        [&] { return tf_state(record(1, 15)).error_flags == Klv3ErrFlag_SocketErrorScalars; }));
    // Both threads ended on their own and are quiet; a restart connects
    // again and the stream works.
    EXPECT_EQ(klv3m_flush_readout_tcp(path, -1), 0);
    EXPECT_EQ(klv3m_restart_readout_tcp(path, 0), 0) << err();
    EXPECT_EQ(tf_state(record(0, 0)).error_flags, 0);
    mini(0, "frame 2 0 chans=2 words=16 value=40");
    wait_frames(record(0, 0), 1);
    EXPECT_EQ(bins(1, 0), block(40, 1));
}

// A stream port past 16 bits is refused, not cut to another port (here
// the card's own stream port, 65536 lower).
TEST_F(MiniReadout, AStreamPortPast16BitsIsRefusedNotCut) {
    ASSERT_EQ(klv3m_config_readout_tcp(path, 0, kAddrs[0], kBase + 65536), 0) << err();
    Klv3Sys[path].readout_mode = Klv3mRd_SendHistFrames;
    EXPECT_EQ(klv3m_restart_readout_tcp(path, 0), -1);
    EXPECT_EQ(err(), "klv3m_active_readout_connect: port " + std::to_string(kBase + 65538) +
                         " is out of range 1 to 65535 (path=" + std::to_string(path) + ", card=0)");
}

// A card that takes no stream connection (here a listener whose queue is
// full, so the connection's opening is dropped) is given up within the card
// time-out, not after the system's minutes of connect retries.
TEST_F(MiniReadout, AStreamTheCardDoesNotAcceptIsGivenUpWithinTheCardTimeOut) {
    constexpr int kFullBase = kBase + 100; // the histogram frames come on base + 2
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kFullBase + 2);
    ASSERT_EQ(::inet_aton(kAddrs[0], &at.sin_addr), 1);
    ko::unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    // Fill its queue: connections that are never accepted, until one is
    // not taken at all.
    std::vector<ko::unique_fd> queued;
    bool full = false;
    while (!full && queued.size() < 8) {
        ko::unique_fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ASSERT_TRUE(c);
        ::connect(c.get(), reinterpret_cast<const sockaddr *>(&at), sizeof at);
        pollfd p{c.get(), POLLOUT, 0};
        full = ::poll(&p, 1, 300) == 0;
        queued.push_back(std::move(c));
    }
    ASSERT_TRUE(full) << "the listener's queue took every connection";

    ::setenv("KO_CARD_TIMEOUT", "1", 1);
    ASSERT_EQ(klv3m_config_readout_tcp(path, 0, kAddrs[0], kFullBase), 0) << err();
    Klv3Sys[path].readout_mode = Klv3mRd_SendHistFrames;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = klv3m_restart_readout_tcp(path, 0);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::unsetenv("KO_CARD_TIMEOUT");
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err().find("klv3m_active_readout_connect: Can't connect to server path="),
              std::string::npos)
        << err();
    EXPECT_LT(took, 10.0) << "the connection was waited for past the card time-out";
}

TEST_F(MiniReadout, ScalerFramesFillTheScalerModule) {
    ASSERT_EQ(klv3m_scalar_mkmod(path, "klv3_scalers", 4), 0) << err();
    EXPECT_EQ(Klv3Sys[path].scaler_num_tf, 4u);
    start(Klv3mRd_SendScalars);
    mini(0, "frame 3 0 chans=2 value=100");
    mini(0, "frame 3 1 chans=2 value=200 overrun");
    mini(1, "frame 3 0 chans=2 value=300");
    wait_frames(record(0, 15), 2);
    wait_frames(record(1, 15), 1);
    EXPECT_EQ(tf_state(record(0, 15)).error_flags, Klv3ErrFlag_ScalarOverRun);

    // Scaler s of card channel k (system channel 2*card + k) in frame f is
    // value + 8k + s; index 8 reads scaler 0 again.
    Words got(2 * 4 * 3);
    ASSERT_EQ(klv3m_scaler_read_mod(path, got.data(), 6, 0, 0, 3, 4, 2), 0) << err();
    const std::uint32_t v[2][4] = {{100, 108, 300, 308}, {200, 208, 0, 0}};
    Words want;
    for (int f = 0; f < 2; ++f)
        for (int c = 0; c < 4; ++c)
            for (int s : {6, 7, 0})
                want.push_back(v[f][c] ? v[f][c] + static_cast<std::uint32_t>(s) : 0);
    EXPECT_EQ(got, want);

    // Clear one channel of frame 0, then everything.
    ASSERT_EQ(klv3m_scaler_mod_clear(path, 2, 0, 1, 1), 0) << err();
    Words one(8);
    ASSERT_EQ(klv3m_scaler_read_mod(path, one.data(), 0, 2, 0, 8, 1, 1), 0);
    EXPECT_EQ(one, Words(8, 0));
    ASSERT_EQ(klv3m_scaler_read_mod(path, one.data(), 0, 3, 0, 8, 1, 1), 0);
    EXPECT_EQ(one[1], 309u);
    ASSERT_EQ(klv3m_scaler_mod_clear(path, 0, 0, 4, 4), 0) << err();
    Words all(8 * 4 * 4, 1);
    ASSERT_EQ(klv3m_scaler_read_mod(path, all.data(), 0, 0, 0, 8, 4, 4), 0);
    EXPECT_EQ(all, Words(all.size(), 0));

    // Ranges, negative origins and counts included.
    struct Bad {
        int first_scaler, first_chan, first_t, n_scalers, n_chan, dt;
        const char *text;
    };
    const Bad bad[] = {
        {0, 0, 0, 10, 1, 1, "invalid scaler range first=0, num=10 out of range 0..8"},
        {-1, 0, 0, 2, 1, 1, "invalid scaler range first=-1"},
        {0, 3, 0, 1, 2, 1, "invalid channel range first=3, num=2 out of range 0..3"},
        {0, 0, -2, 1, 1, 1, "invalid time frame range first=-2"},
        {0, 0, 3, 1, 1, 2, "invalid time frame range first=3, num=2 out of range 0..3"},
        {0, 0, 0, 1, -1, 1, "invalid channel range first=0, num=-1"},
    };
    for (const Bad &b : bad) {
        EXPECT_EQ(klv3m_scaler_read_mod(path, all.data(), b.first_scaler, b.first_chan, b.first_t,
                                        b.n_scalers, b.n_chan, b.dt),
                  -6);
        EXPECT_NE(err().find(b.text), std::string::npos) << err();
    }
    EXPECT_EQ(klv3m_scaler_mod_clear(path, -1, 0, 4, 1), -6);
    EXPECT_EQ(klv3m_scaler_mod_clear(path, 0, 0, 4, 5), -6);
    EXPECT_NE(err().find("invalid time frame range first=0, num=5 out of range 0..3"),
              std::string::npos)
        << err();
}

TEST_F(MiniReadout, EventListBlocksAreHistogrammed) {
    start(Klv3mRd_SendHistList);
    Histogram &h0 = record(0, 0);
    // Channel 0, frame 0: energies 3, 4, 5; channel 1, frame 2: energy 7
    // twice; a channel beyond the card's channels is not histogrammed; an
    // end-of-frame header's events are counted only.
    mini(0, "block chan=0 tf=0 energy=3 events=3");
    mini(0, "block chan=1 tf=2 energy=7 events=1");
    mini(0, "block chan=1 tf=2 energy=7 events=1");
    mini(0, "block chan=5 tf=2 energy=1 events=4");
    mini(0, "block chan=0 tf=1 eof energy=9 events=2");
    mini(0, "block chan=0 tf=3 energy=2 events=1");
    // A last event in frame 4: once the record is there, every earlier
    // block has been filed.
    mini(0, "block chan=0 tf=4 energy=1 events=1");
    ASSERT_TRUE(eventually([&] { return tf_state(h0).cur_tf_ext == 4; }));
    EXPECT_EQ(bins(0, 3)[2], 1u);
    Words f0 = bins(0, 0);
    EXPECT_EQ(f0[3] + f0[4] + f0[5], 3u);
    EXPECT_EQ(f0[3] * f0[4] * f0[5], 1u);
    EXPECT_EQ(bins(1, 2)[7], 2u);
    std::uint64_t total = 0;
    for (int ch = 0; ch < 4; ++ch)
        for (int f = 0; f < 4; ++f)
            for (std::uint32_t x : bins(ch, f)) total += x;
    EXPECT_EQ(total, 6u);
    EXPECT_EQ(h0.eof_count, 2u);
}

// Forged blocks whose time frame lies beyond the buffer (2^51, or the
// largest with the end-of-frame flag, whose next frame leaves 64 bits) are
// counted as dropped and skipped; the blocks after them are histogrammed.
TEST_F(MiniReadout, EventListBlocksOfFramesBeyondTheBufferAreDropped) {
    start(Klv3mRd_SendHistList);
    Histogram &h0 = record(0, 0);
    mini(0, "block chan=0 tf=0x8000000000000 energy=3 events=2");
    mini(0, "block chan=0 tf=0x7FFFFFFFFFFFFFFF eof energy=3 events=1");
    mini(0, "block chan=0 tf=8 energy=3 events=1");
    mini(0, "block chan=0 tf=1 energy=5 events=1");
    ASSERT_TRUE(eventually([&] { return tf_state(h0).cur_tf_ext == 1 && bins(0, 1)[5] == 1u; }));
    std::uint64_t total = 0;
    for (int ch = 0; ch < 4; ++ch)
        for (int f = 0; f < kFrames; ++f)
            for (std::uint32_t x : bins(ch, f)) total += x;
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(std::atomic_ref<int>(h0.dropped_frames).load(), 3);
}

TEST_F(MiniReadout, ListModeFilesTakeWholeBlocksOfTheirChannel) {
    // Channels 0 and 1 of card 0 each have a list file; a block is written
    // whole to its channel's file, and a block out of step ends list mode.
    ko_test::TempDir dir;
    int fds[2];
    for (int k = 0; k < 2; ++k) {
        fds[k] = ::open((dir / ("list" + std::to_string(k))).c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fds[k], 0);
        record(0, k).list_mode_fd = fds[k];
    }
    start(Klv3mRd_SendHistList);
    Histogram &h0 = record(0, 0);
    mini(0, "block chan=0 tf=0 energy=1 events=2");
    mini(0, "block chan=1 tf=0 energy=2 events=1");
    mini(0, "block chan=0 tf=1 energy=3 events=1");
    mini(0, "block chan=0 tf=2 energy=4 events=1 bad");
    mini(0, "block chan=1 tf=3 energy=5 events=1");
    // Channel 1's second event is the last one sent.
    ASSERT_TRUE(eventually(
        [&] { return std::atomic_ref<std::uint32_t>(record(0, 1).event_count).load() == 2u; }));
    EXPECT_EQ(h0.list_mode_fd, -1) << "list mode still on after a block out of step";
    for (int k = 0; k < 2; ++k) ::close(fds[k]);
    record(0, 1).list_mode_fd = -1;
    const std::string lists[2] = {ko_test::read_file(dir / "list0"),
                                  ko_test::read_file(dir / "list1")};
    ASSERT_EQ(lists[0].size(), 2u * 8192);
    ASSERT_EQ(lists[1].size(), 8192u);
    auto word = [](const std::string &b, std::size_t i) {
        std::uint16_t w;
        std::memcpy(&w, b.data() + 2 * i, 2);
        return w;
    };
    // Each block as sent: the time stamp word first, the channel word
    // ninth, then the events.
    struct Want {
        int list, block;
        std::uint16_t channel_word, first_event;
    };
    const Want want[] = {{0, 0, 0x9000, 1}, {0, 1, 0x9000, 3}, {1, 0, 0x9100, 2}};
    for (const Want &w : want) {
        const std::size_t at = static_cast<std::size_t>(w.block) * 4096;
        EXPECT_EQ(word(lists[w.list], at) >> 12, 10);
        EXPECT_EQ(word(lists[w.list], at + 8), w.channel_word);
        EXPECT_EQ(word(lists[w.list], at + 11), w.first_event);
    }
    // Histogramming goes on whatever the list files do.
    EXPECT_EQ(bins(1, 3)[5], 1u);
    EXPECT_EQ(bins(0, 2)[4], 1u);
}

TEST_F(MiniReadout, EventsOfSubFramesLandInTheirSubFrame) {
    // Four sub-frames of time stamps 0-9, 10-19, 20-29 and 30 on (the last
    // takes every later stamp): frame t, sub-frame s starts at (4t + s) x 16.
    Histogram &h0 = record(0, 0);
    h0.num_sub_frames = 4;
    h0.ts_divide = 10;
    h0.nbins_aux1 = 4;
    start(Klv3mRd_SendHistList);
    mini(0, "block chan=0 tf=0 ts=25 energy=3 events=1");
    mini(0, "block chan=0 tf=0 ts=99 energy=4 events=1");
    mini(0, "block chan=0 tf=1 ts=5 energy=6 events=1");
    mini(0, "block chan=0 tf=1 ts=12 energy=7 events=2");
    ASSERT_TRUE(
        eventually([&] { return std::atomic_ref<std::uint32_t>(h0.event_count).load() == 5u; }));
    Words want(kBins * kFrames, 0);
    want[(0 * 4 + 2) * 16 + 3] = 1;
    want[(0 * 4 + 3) * 16 + 4] = 1;
    want[(1 * 4 + 0) * 16 + 6] = 1;
    want[(1 * 4 + 1) * 16 + 7] = 1;
    want[(1 * 4 + 1) * 16 + 8] = 1;
    EXPECT_EQ(hist[0], want);
}

TEST_F(MiniReadout, CircularFramesWrapAndCountUnacknowledgedOverruns) {
    // Four slots: frame 6 lands in slot 2, whose frame 2 was not
    // acknowledged (frames 0 and 1 were).
    Klv3Sys[path].scaler_num_tf = 4;
    ASSERT_EQ(klv3_features_unpack(path, -1), 0) << err(); // 64-bit frames
    ASSERT_EQ(klv3_set_run_flags(path, 0x108), 0) << err();
    ASSERT_EQ(klv3_config_tf_status(path, 4), 0) << err();
    for (int ch = 0; ch < 4; ++ch)
        ASSERT_EQ(klv3_set_data_buffer(path, ch, hist[ch].data(), kBins * 4), 0);
    start(Klv3mRd_SendHistFrames);
    Histogram &h0 = record(0, 0);
    const std::string shape = " chans=2 words=" + std::to_string(kBins);
    for (int f = 0; f < 4; ++f)
        mini(0, "frame 2 " + std::to_string(f) + shape + " value=" + std::to_string(100 * f));
    wait_frames(h0, 4);
    ASSERT_EQ(klv3_histogram_circ_ack(path, 0, 0, 2, 2), 0) << err();
    for (int f = 4; f < 7; ++f)
        mini(0, "frame 2 " + std::to_string(f) + shape + " value=" + std::to_string(100 * f) +
                    " markers=" + std::to_string(f % 4));
    wait_frames(h0, 7);
    const TfState st = tf_state(h0);
    EXPECT_EQ(st.num_circ_overrun, 1);
    EXPECT_EQ(st.first_circ_overrun, 6);
    EXPECT_EQ(st.error_flags, 0);
    const std::uint32_t in_slot[4] = {400, 500, 600, 300};
    for (int s = 0; s < 4; ++s) EXPECT_EQ(bins(1, s), block(in_slot[s], 1)) << "slot " << s;
    std::vector<Klv3TFStatus> status(4);
    // The card's frames are recorded in the column of its first channel.
    ASSERT_EQ(klv3_histogram_get_tf_status_block(path, 0, 3, 4, status.data()), 0) << err();
    const int used[4] = {1, 1, 1, 2}; // frames 3, 4, 5, 6
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(status[i].time_frame, 3 + i);
        EXPECT_EQ(status[i].state, used[i]) << "frame " << 3 + i;
        EXPECT_EQ(status[i].markers, i == 0 ? 0 : (3 + i) % 4);
    }
    std::int64_t first = 0;
    EXPECT_EQ(klv3_histogram_get_circ_overrun(path, -1, &first), 1);
    EXPECT_EQ(first, 6);
}

TEST_F(MiniReadout, ReceiveBuffersAreSavedFromTheCurrentWordOn) {
    // Only card 0 has a receive buffer: one file, starting at the current
    // word and wrapping.
    ko_test::TempDir dir;
    std::vector<std::uint16_t> rx(4096);
    for (std::size_t i = 0; i < rx.size(); ++i) rx[i] = static_cast<std::uint16_t>(i);
    KLV3Path &card0 = Klv3Sys[Klv3Sys[path].sub_path[0]];
    card0.klv3m_rx_buffer = rx.data();
    card0.klv3m_current_rx_buffer = 100;
    const std::string root = (dir / "rx").string();
    const int rc = klv3m_save_rx_buffers(path, root.c_str());
    const std::string missing = (dir / "no" / "rx").string();
    const int rc_missing = klv3m_save_rx_buffers(path, missing.c_str());
    const std::string text = err();
    card0.klv3m_rx_buffer = nullptr;
    ASSERT_EQ(rc, 0) << text;
    const std::string saved = ko_test::read_file(dir / "rx_c0");
    ASSERT_EQ(saved.size(), 8192u);
    std::vector<std::uint16_t> got(4096);
    std::memcpy(got.data(), saved.data(), saved.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], static_cast<std::uint16_t>((i + 100) % 4096)) << i;
    EXPECT_FALSE(std::filesystem::exists(dir / "rx_c1"));
    EXPECT_EQ(rc_missing, -1);
    EXPECT_EQ(text.rfind("klv3m_save_rx_buffers: Cannot open file " + missing + "_c0, errno ", 0),
              0u)
        << text;
}

TEST_F(MiniReadout, ClosingTheSystemStopsTheStreamsAndClosesThem) {
    ASSERT_EQ(klv3m_scalar_mkmod(path, "klv3_scalers", 4), 0) << err();
    start(Klv3mRd_SendHistFrames | Klv3mRd_SendScalars);
    for (int c = 0; c < 2; ++c)
        ASSERT_TRUE(eventually([&] {
            return sim->ok("mini " + std::string(kNames[c]) + " status").find("connected 0 1 1") !=
                   std::string::npos;
        }));
    ASSERT_EQ(klv3_close(path, Klv3UnlinkAll), 0) << err();
    for (int c = 0; c < 2; ++c) {
        EXPECT_TRUE(eventually([&] {
            return sim->ok("mini " + std::string(kNames[c]) + " status").find("connected 0 0 0") !=
                   std::string::npos;
        })) << kNames[c];
        const KLV3Path &leaf = Klv3Sys[Klv3Sys[path].sub_path[c]];
        EXPECT_FALSE(leaf.thread_created[0]);
        EXPECT_FALSE(leaf.thread_created[15]);
    }
}

} // namespace
