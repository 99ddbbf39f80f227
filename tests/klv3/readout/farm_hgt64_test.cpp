// Farm-mode cards: a simulated card sends 64-bit event datagrams to the
// receive thread of each channel, in a private network namespace (the 10G
// addresses are loopback aliases) with a private /dev/shm (the library's
// modules have fixed names).  The software scaler module is made here the
// way the library lays it out.

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/readout/kelvane3_hist_hgt64.h"
#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/readout/kelvane3_net_opt.h"
#include "klv3/readout/kelvane3_tf_status.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/system/kelvane3_mod.h"
#include "klv3/system/kelvane3_mod_raw.h"
#include "klv3sim_harness.h"
#include "ko_test/eventually.h"
#include "netns.h"
#include "private_shm.h"

#include "datamod/access.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ko_test::eventually;
using ko_test::Klv3Sim;
namespace ss = klv3::soft_scaler;

const char kHostIP[] = "127.0.0.10";
const char kCardIP[] = "127.0.0.20";
const char kCardMAC[] = "2.0.0.0.0.1";
constexpr int kCardPort = 0x2000;
constexpr int kHostPort = 30300; // scope socket; channel ch on kHostPort + 1 + ch
constexpr int kFrames = 16;

std::string err() {
    return klv3_get_error_message();
}

std::uint32_t rd(const std::uint32_t &c) {
    return std::atomic_ref<const std::uint32_t>(c).load(std::memory_order_relaxed);
}

// Holds one of a record's mutexes, as the library's own callers do.
class Locked {
  public:
    explicit Locked(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~Locked() { pthread_mutex_unlock(&m_); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

  private:
    pthread_mutex_t &m_;
};

constexpr std::uint64_t bit(int n) {
    return std::uint64_t{1} << n;
}
constexpr std::uint64_t kValid = bit(12), kMark = bit(16);

std::string hex(std::uint64_t v) {
    std::ostringstream o;
    o << "0x" << std::hex << v;
    return o.str();
}

std::string words(std::initializer_list<std::uint64_t> ws) {
    std::string s;
    for (auto w : ws) s.append(s.empty() ? "" : ",").append(hex(w));
    return s;
}

// One card of four channels with farm-mode firmware (output format 1; W2
// bits 12-15 choose the end-of-frame acknowledge: 0x5000 mode 2).
class Farm : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS(kHostIP, kCardIP);
        KO_REQUIRE_PRIVATE_SHM();
        sim = std::make_unique<Klv3Sim>();
    }
    void TearDown() override {
        if (sim) sim->control("farm c stop");
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
        scalers_head = nullptr;
    }
    int open(std::uint32_t w2 = 0x5010, int sub_frames = 1, int run_flags = 12,
             bool starts = true) {
        sub_frames_ = sub_frames;
        auto c = sim->card("c", "gen1", "port2=+1");
        sim->board("c", 0x00001005, 4, 0, 0, w2);
        const auto host = ko_test::fem_host_names({"127.0.0.1"});
        path = klv3_config_tcp(host.data(), c.port1, 1, -1, 0, KelvaneReal);
        EXPECT_GE(path, 0) << err();
        if (path < 0) return path;
        KLV3Path &p = Klv3Sys[path];
        EXPECT_EQ(klv3_features_unpack(path, -1), 0) << err();
        EXPECT_EQ(klv3_config_udp(path, 0, kCardMAC, kCardIP, kCardPort, kHostIP, kHostPort, 0), 0)
            << err();
        EXPECT_EQ(klv3_histogram_mkmod(path, -1, nullptr, kFrames, 1), 0) << err();
        EXPECT_EQ(klv3_calib_histogram_mkmod(path, -1, nullptr, kFrames), 0) << err();
        // The software scaler module as its set-up makes it.
        p.scaler_num_tf = kFrames;
        p.total_scaler_num_tf = kFrames * static_cast<std::uint32_t>(sub_frames);
        p.scaler_num_sub_frames = sub_frames;
        p.run_flags = run_flags;
        p.scalers_mod = klv3_mkmod3d(("klv3_scalers" + std::to_string(p.startingCard)).c_str(),
                                     ss::kWords, p.num_chan, kFrames * sub_frames, "Scaler",
                                     "Channel", "TimeFrame", nullptr, DATA_LONG, &scalers_head);
        EXPECT_NE(p.scalers_mod, nullptr) << err();
        p.scalers_mod_head = scalers_head;
        EXPECT_EQ(ko::datamod::reserve_span(p.scalers_mod, p.scalers_mod->data_offset,
                                            std::int64_t{4} * ss::kWords * p.num_chan * kFrames *
                                                sub_frames),
                  "");
        EXPECT_EQ(klv3_config_tf_status(path, 0), 0) << err();
        const int rc =
            klv3_config_histogram_udp(path, 0, kHostIP, kHostPort, kCardIP, kCardPort, 0);
        if (starts) {
            EXPECT_EQ(rc, 0) << err();
        }
        if (rc != 0) return rc;
        for (int ch = 0; ch < 4; ++ch) {
            EXPECT_TRUE(p.thread_created[ch]);
            set(ch, [](Histogram &h) {
                h.nbits_eng = 12;
                h.nbins_eng = 4096;
            });
        }
        return path;
    }
    // Changes a channel's record as the library's setters do: under its lock.
    template <typename F> void set(int ch, F change) {
        Histogram &h = Klv3Sys[path].histogram[ch];
        Locked lock(h.mutex);
        change(h);
    }
    Histogram &rec(int ch) { return Klv3Sys[path].histogram[ch]; }
    std::uint32_t bin(int ch, std::uint64_t index) {
        EXPECT_LT(index, rec(ch).bufsiz);
        return rd(rec(ch).buffer[index]);
    }
    std::uint32_t calib(int ch, std::uint64_t index) {
        EXPECT_LT(index, rec(ch).calib_bufsiz);
        return rd(rec(ch).calib_buffer[index]);
    }
    std::uint32_t scaler(int ch, int slot, int word) {
        auto *e = static_cast<std::uint32_t *>(
            klv3_mod_get_ptr(Klv3Sys[path].scalers_mod, word, ch, slot));
        EXPECT_NE(e, nullptr) << err();
        return e ? rd(*e) : 0;
    }
    std::uint32_t status(int ch, int slot, int row) {
        auto *e = static_cast<std::uint32_t *>(
            klv3_mod_get_ptr(Klv3Sys[path].tf_status_mod, slot, row, ch));
        EXPECT_NE(e, nullptr) << err();
        return e ? rd(*e) : 0;
    }
    std::uint64_t histogram_sum(int ch) {
        std::uint64_t n = 0;
        for (std::uint32_t i = 0; i < rec(ch).bufsiz; ++i) n += rd(rec(ch).buffer[i]);
        return n;
    }
    // Sends a job and waits until the card has sent it.
    std::string send(const std::string &options) {
        sim->ok("farm c send " + options);
        std::string s;
        EXPECT_TRUE(eventually([&] {
            s = sim->ok("farm c status");
            return s.find(" done ") != std::string::npos;
        }));
        EXPECT_NE(s.find(" errors=0 "), std::string::npos) << s;
        return s;
    }
    // Waits until channel ch has taken the datagrams sent to it: a marker
    // datagram of one plain event on frame kFrames - 1 counts last.
    void drain(int ch) {
        const int slot = (kFrames - 1) * sub_frames_;
        const std::uint32_t before = scaler(ch, slot, ss::kAllEvents);
        send("chan=" + std::to_string(ch) + " frame=" + std::to_string(kFrames - 1) +
             " events=0x1");
        ASSERT_TRUE(eventually([&] { return scaler(ch, slot, ss::kAllEvents) > before; }));
    }

    std::unique_ptr<Klv3Sim> sim;
    int path = -1;
    int sub_frames_ = 1;
    mh_com *scalers_head = nullptr;
};

TEST_F(Farm, EventsLandInTheirBinsAndScalerWords) {
    ASSERT_GE(open(), 0);
    ASSERT_NE(rec(0).calib_buffer, nullptr);
    // A region table on channel 1: energy i -> bin i / 2; windows 100..199
    // and 150..160.
    std::vector<std::uint16_t> roi(4096);
    for (int i = 0; i < 4096; ++i)
        roi[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i / 2);
    set(1, [&](Histogram &h) {
        h.roi_lut = static_cast<std::uint16_t *>(std::malloc(2 * 4096));
        std::memcpy(h.roi_lut, roi.data(), 2 * 4096);
        h.window[0] = {100, 199};
        h.window[1] = {150, 160};
        h.good_thres = 120;
        h.pileup_time_lut[100 / 2] = 20; // energy 100: at most width 20
    });
    // Channel 2: aux1 of 2 bits from bits 52-63, aux2 of 3 bits from the
    // 16-bit aux value (mode 0), pile-up rejection, charge-shared events
    // marked (C = 1: aux1 loses its top bit to the mark).
    set(2, [](Histogram &h) {
        h.nbits_eng = 10;
        h.nbins_eng = 1024;
        h.nbits_aux1 = 2;
        h.nbins_aux1 = 4;
        h.nbits_aux2 = 3;
        h.nbins_aux2 = 8;
        h.format_reg = 0x80000000u | (1u << 1);
    });
    // Channel 3: charge-shared events deleted (C = 2), aux1 mode 7 (the
    // pile-up flag as aux1), aux2 mode 1 (the 8-bit width); energy 8 may be
    // at most 1 wide.
    set(3, [](Histogram &h) {
        h.pileup_time_lut[8 / 2] = 1;
        h.nbits_eng = 10;
        h.nbins_eng = 1024;
        h.nbits_aux1 = 1;
        h.nbins_aux1 = 2;
        h.aux1_mode = 7;
        h.nbits_aux2 = 8;
        h.nbins_aux2 = 256;
        h.aux2_mode = 1;
        h.format_reg = 2u << 1;
    });
    const int T2 = 15; // bits of a frame's bin on channel 2
    send("chan=0 frame=1 ticks=0x0000000700001000 events=" +
         words({kValid | kMark | 100,                      // bin 100
                kMark | 77,                                // energy not valid: bin 4095
                kValid | 200,                              // unmarked: all and no bin
                kValid | kMark | bit(14) | 5,              // counted only
                bit(15) | 12,                              // a reset
                bit(45),                                   // its continuation
                kValid | kMark | bit(13) | bit(14) | 4000, // calibration, top range: 416
                kValid | kMark | bit(13) | 300,            // calibration: 812
                kMark | bit(13) | 300,                     // calibration, not valid: 1023
                kValid | bit(13) | 300}));                 // unmarked calibration: none
    send("chan=1 frame=2 events=" +
         words({kValid | kMark | 150,                 // bin 75, both windows
                kValid | kMark | 110,                 // bin 55, window 0, not good
                kValid | kMark | (21ull << 33) | 100, // wider than the table: pile-up
                kValid | kMark | 300}));              // bin 150, no window
    send("chan=2 frame=1 events=" +
         words({kValid | kMark | 5 | (3ull << 52) | (0xA000ull << 17), // aux1 1 (masked), aux2 5
                kValid | kMark | 6 | bit(49),                          // charge-shared mark
                kValid | kMark | bit(40) | 7}));                       // pile-up: rejected
    send("chan=3 frame=0 events=" +
         words({kValid | kMark | 8 | (3ull << 33), // too wide: aux1 = pile-up, aux2 = width
                kValid | kMark | 9 | bit(49)}));   // charge-shared: deleted
    for (int ch = 0; ch < 4; ++ch) drain(ch);

    EXPECT_EQ(bin(0, 4096 + 100), 1u);
    EXPECT_EQ(bin(0, 4096 + 4095), 1u);
    EXPECT_EQ(histogram_sum(0), 2u);
    EXPECT_EQ(calib(0, 1024 + 416), 1u);
    EXPECT_EQ(calib(0, 1024 + 812), 1u);
    EXPECT_EQ(calib(0, 1024 + 1023), 1u);
    const struct {
        int ch, slot, word;
        std::uint32_t want;
    } words_expected[] = {
        {0, 1, ss::kLiveTicks, 0x1000}, {0, 1, ss::kResetTicks, 7}, {0, 1, ss::kResets, 1},
        {0, 1, ss::kAllEvents, 8},      {0, 1, ss::kMarked, 6},     {0, 1, ss::kGood, 3},
        {0, 1, ss::kGoodMarked, 2},     {0, 1, ss::kInWindow0, 0},  {1, 2, ss::kAllEvents, 4},
        {1, 2, ss::kPileUp, 1},         {1, 2, ss::kGood, 2},       {1, 2, ss::kInWindow0, 3},
        {1, 2, ss::kInWindow1, 1},      {2, 1, ss::kAllEvents, 3},  {2, 1, ss::kPileUp, 1},
        {3, 0, ss::kAllEvents, 2},      {3, 0, ss::kPileUp, 1},     {3, 0, ss::kMarked, 2},
    };
    for (const auto &w : words_expected) {
        SCOPED_TRACE("channel " + std::to_string(w.ch) + " word " + std::to_string(w.word));
        EXPECT_EQ(scaler(w.ch, w.slot, w.word), w.want);
    }
    EXPECT_EQ(bin(1, 2 * 4096 + 75), 1u);
    EXPECT_EQ(bin(1, 2 * 4096 + 55), 1u);
    EXPECT_EQ(bin(1, 2 * 4096 + 150), 1u);
    EXPECT_EQ(bin(1, 2 * 4096 + 50), 1u) << "pile-up counts without rejection";
    EXPECT_EQ(histogram_sum(1), 4u);
    // Channel 2: e | aux1 << 10 | aux2 << 12; the charge-shared bit is
    // bit 11 (top of aux1).
    EXPECT_EQ(bin(2, (1ull << T2) | 5 | 1 << 10 | 5 << 12), 1u);
    EXPECT_EQ(bin(2, (1ull << T2) | 6 | 1 << 11), 1u);
    EXPECT_EQ(histogram_sum(2), 2u);
    EXPECT_EQ(bin(3, 8 | 1 << 10 | 3 << 11), 1u);
    EXPECT_EQ(histogram_sum(3), 1u);
}

TEST_F(Farm, EndOfFrameIsAcknowledgedAndFramesMove) {
    ASSERT_GE(open(), 0);
    ko_test::TempDir dir;
    const std::string root = (dir.path() / "lm").string();
    ASSERT_EQ(klv3_histogram_start_list_mode(path, 0, root.c_str()), 0) << err();
    struct Call {
        int chan, frame;
        std::int64_t ext;
        bool data;
    };
    static std::mutex calls_mutex;
    static std::vector<Call> calls;
    calls.clear();
    auto cb = [](int, int chan, int frame, std::int64_t ext, std::uint32_t *data, void *) {
        std::lock_guard lock(calls_mutex);
        calls.push_back({chan, frame, ext, data != nullptr});
    };
    ASSERT_EQ(klv3_histogram_set_new_frame_callback(path, 0, cb, nullptr, 1), 0);
    // Frame 5: data, end of frame (time 0x1234), frame 6 data.
    send("chan=0 frame=5 time=0x99 ticks=10 events=" + hex(kValid | kMark | 1) +
         " time=0x1234 eof status=2 events=" + hex(kValid | kMark | 2));
    ASSERT_TRUE(eventually([&] { return bin(0, 6 * 4096 + 2) == 1; }));
    EXPECT_EQ(bin(0, 5 * 4096 + 1), 1u);
    {
        Locked lock(rec(0).tf_mutex);
        EXPECT_EQ(rec(0).cur_tf, 6);
        EXPECT_EQ(rec(0).cur_tf_ext, 6);
    }
    // The acknowledge: 24 bytes from the channel's port.
    ASSERT_TRUE(
        eventually([&] { return sim->ok("farm c status").find(" acks=1 ") != std::string::npos; }));
    const std::string acks = sim->ok("farm c acks");
    EXPECT_NE(acks.find("* ack port=" + std::to_string(kHostPort + 1) +
                        " bytes=24 words=0x0,0xc0000000,0x5,0x0,0x0,0x0"),
              std::string::npos)
        << acks;
    // Channel 0 writes the frame time of the marker into word 8 (mode 2),
    // and the frame status row of frame 6.
    EXPECT_EQ(scaler(0, 5, ss::kFrameTime), 0x1234u);
    EXPECT_EQ(status(0, 6, klv3::tf_status::kStatus), 2u);
    {
        std::lock_guard lock(calls_mutex);
        ASSERT_GE(calls.size(), 2u);
        // Frame 0 ended when frame 5 began; frame 5 at its marker.
        EXPECT_EQ(calls[0].frame, 0);
        EXPECT_EQ(calls[1].frame, 5);
        EXPECT_EQ(calls[1].ext, 5);
        EXPECT_TRUE(calls[1].data);
    }
    ASSERT_EQ(klv3_histogram_set_new_frame_callback(path, 0, nullptr, nullptr, 1), 0);

    // The list-mode file: one record per datagram (count, then the words
    // without padding and trailer).
    ASSERT_EQ(klv3_histogram_stop_list_mode(path, 0), 0);
    std::ifstream in(root + "_ch00.dat", std::ios::binary);
    std::vector<std::uint64_t> file;
    std::uint64_t v;
    while (in.read(reinterpret_cast<char *>(&v), 8)) file.push_back(v);
    const std::uint64_t h5 = 5 | 0x99ull << 24;
    const std::vector<std::uint64_t> want = {3,
                                             h5,
                                             kValid | kMark | 1,
                                             10, // data
                                             2,
                                             5 | 0x1234ull << 24 | bit(59),
                                             10, // end of frame
                                             3,
                                             6 | 0x1234ull << 24 | 2ull << 57,
                                             kValid | kMark | 2,
                                             10};
    EXPECT_EQ(file, want);
}

TEST_F(Farm, ListModeToASlowFifoWaitsForItsReader) {
    ASSERT_GE(open(), 0);
    ko_test::TempDir dir;
    const std::string root = (dir.path() / "lm").string();
    const std::string fifo = root + "_ch00.dat";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // A pipe that holds one record: the second meets it full.
    ASSERT_GE(::fcntl(reader, F_SETPIPE_SZ, 4096), 4096);
    ASSERT_EQ(klv3_histogram_start_list_mode(path, 0, root.c_str()), 0) << err();
    constexpr int kDatagrams = 8;
    send("chan=0 frame=5 fill=" + std::to_string(kDatagrams) + ",400");
    // The reader takes what comes, late: every record arrives whole, and
    // list mode goes on.
    std::vector<std::uint64_t> words;
    int records = 0;
    std::size_t at = 0;
    EXPECT_TRUE(eventually([&] {
        std::uint64_t buf[512];
        const ssize_t n = ::read(reader, buf, sizeof buf);
        if (n > 0) {
            EXPECT_EQ(n % 8, 0);
            words.insert(words.end(), buf, buf + n / 8);
        }
        while (at < words.size() && at + 1 + words[at] <= words.size()) {
            at += 1 + words[at];
            ++records;
        }
        return records >= kDatagrams;
    })) << records << " records";
    EXPECT_EQ(records, kDatagrams);
    {
        Locked lock(rec(0).mutex);
        EXPECT_GE(rec(0).list_mode_fd, 0) << "list mode was dropped";
    }
    // A reader that takes nothing more: list mode ends on the channel after
    // the stall bound, its file closed (the reader then sees the end), and
    // the histogram goes on counting.
    const std::uint64_t before = histogram_sum(0);
    send("chan=0 frame=5 fill=" + std::to_string(kDatagrams) + ",400");
    EXPECT_TRUE(eventually([&] {
        Locked lock(rec(0).mutex);
        return rec(0).list_mode_fd < 0;
    }));
    EXPECT_TRUE(eventually([&] {
        std::uint64_t buf[512];
        return ::read(reader, buf, sizeof buf) == 0;
    })) << "the list-mode file was left open";
    EXPECT_TRUE(eventually([&] { return histogram_sum(0) > before; }));
    EXPECT_EQ(klv3_histogram_stop_list_mode(path, 0), 0) << err();
    ::close(reader);
}

TEST_F(Farm, BadDatagramsAreDroppedAndCounted) {
    ASSERT_GE(open(), 0);
    const std::string ev = hex(kValid | kMark | 3);
    const struct {
        const char *what;
        std::string options;
        int dropped;
        std::uint32_t counted; // events of the datagram that count
    } cases[] = {
        {"well formed", "events=" + ev, 0, 1},
        {"shorter than header and trailer", "raw=" + hex(3ull << 62), 1, 0},
        {"truncated (over 8800 bytes)", "bytes=9000 events=" + ev, 1, 0},
        {"pad count beyond the words", "raw=0x0," + ev + ",0x0,0x40," + hex(7ull << 61), 1, 0},
        {"pad count above 16", "pad=17 events=" + ev, 1, 0},
        {"padded", "pad=2 events=" + ev + "," + ev, 0, 2},
        {"bad trailer bits: used", "badtrailer events=" + ev, 0, 1},
        {"wrong channel: used", "hdrchan=3 events=" + ev, 0, 1},
    };
    int dropped = 0;
    std::uint32_t counted = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        send("chan=1 frame=2 " + c.options);
        dropped += c.dropped;
        counted += c.counted;
        drain(1);
        EXPECT_EQ(klv3_histogram_get_dropped(path, 1), dropped);
        EXPECT_EQ(bin(1, 2 * 4096 + 3), counted);
    }
    EXPECT_EQ(klv3_histogram_get_dropped(path, 0), 0);
    EXPECT_TRUE(Klv3Sys[path].thread_created[1]);
}

// Another process cuts channel 1's module short: that channel's thread
// ends its run with the reason, the process goes on, and the other
// channels' threads count as before.
TEST_F(Farm, AChannelModuleCutShortEndsThatChannelsRunOnly) {
    ASSERT_GE(open(), 0);
    std::string file;
    for (const auto &e : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string n = e.path().filename().string();
        if (n.starts_with("klv3_sys") && n.ends_with("_chan1") &&
            n.find("calib") == std::string::npos)
            file = e.path().string();
    }
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(::truncate(file.c_str(), 0), 0);
    sim->ok("farm c send chan=1 frame=2 events=" + hex(kValid | kMark | 3));
    ASSERT_TRUE(eventually([&] { return klv3_histogram_get_dropped(path, 1) == -1; }));
    EXPECT_NE(err().find("the receive thread of channel 1 has stopped: "), std::string::npos)
        << err();
    EXPECT_NE(err().find("truncated"), std::string::npos) << err();
    const std::uint64_t before = histogram_sum(2);
    send("chan=2 frame=2 events=" + hex(kValid | kMark | 3));
    drain(2);
    EXPECT_GT(histogram_sum(2), before);
    EXPECT_EQ(klv3_histogram_get_dropped(path, 2), 0);
    // The card's threads start again (channel 1 ended on its error).
    EXPECT_EQ(klv3_config_histogram_threads(path, 0), 0) << err();
    EXPECT_TRUE(Klv3Sys[path].thread_created[1]);
    EXPECT_EQ(klv3_histogram_get_dropped(path, 2), 0);
}

TEST_F(Farm, CircularBufferZeroesSlotsCountsOverrunsAndWraps) {
    ASSERT_GE(open(0x5010, 1, 12 | 0x100), 0);
    set(0, [](Histogram &h) { // frames of 16384 counters: 4 slots
        h.nbits_aux1 = 2;
        h.nbins_aux1 = 4;
    });
    const std::uint64_t F = 4 * 4096;
    auto fill = [&](int slot) {
        std::atomic_ref<std::uint32_t>(rec(0).buffer[slot * F + 100]).store(7);
    };
    for (int s = 0; s < 4; ++s) fill(s);
    auto data = [&](std::uint64_t frame, int energy) {
        send("chan=0 frame=" + std::to_string(frame) + " events=" + hex(kValid | kMark | energy));
    };
    auto overruns = [&] {
        Locked lock(rec(0).tf_mutex);
        return std::pair{rec(0).first_circ_overrun, rec(0).num_circ_overrun};
    };
    {
        Locked lock(rec(0).tf_mutex);
        rec(0).first_circ_overrun = -1;
    }
    data(1, 10); // from slot 0: slot 1 zeroed
    ASSERT_TRUE(eventually([&] { return bin(0, F + 10) == 1; }));
    EXPECT_EQ(bin(0, F + 100), 0u);
    EXPECT_EQ(bin(0, 100), 7u);
    EXPECT_EQ(bin(0, 2 * F + 100), 7u);
    data(3, 11); // slots 2 and 3
    ASSERT_TRUE(eventually([&] { return bin(0, 3 * F + 11) == 1; }));
    EXPECT_EQ(bin(0, 2 * F + 100), 0u);
    EXPECT_EQ(bin(0, 100), 7u);
    EXPECT_EQ(overruns().second, 0);
    data(5, 12); // frame 5 is slot 1 again: slots 0 and 1, and slot 1 was never read
    ASSERT_TRUE(eventually([&] { return bin(0, F + 12) == 1; }));
    EXPECT_EQ(bin(0, 100), 0u);
    EXPECT_EQ(bin(0, F + 10), 0u);
    EXPECT_EQ(scaler(0, 1, ss::kAllEvents), 1u) << "the slot's scaler entry starts again";
    EXPECT_EQ(overruns(), (std::pair<std::int64_t, std::int64_t>{5, 1}));
    {
        Locked lock(rec(0).tfstat_mutex);
        EXPECT_EQ(status(0, 1, klv3::tf_status::kStarts), 2u);
        EXPECT_EQ(status(0, 1, klv3::tf_status::kExtLow), 5u);
    }
    // The card's 24-bit frame counter wraps: the extension counts on.
    data(0xFFFFFE, 13);
    data(0x000001, 14);
    ASSERT_TRUE(eventually([&] { return bin(0, F + 14) == 1; }));
    data(0x7FFFFF, 15);
    data(0x000000, 16);
    ASSERT_TRUE(eventually([&] { return bin(0, 16) == 1; }));
    {
        Locked lock(rec(0).tf_mutex);
        EXPECT_EQ(rec(0).tf_top, 1);
        EXPECT_EQ(rec(0).cur_tf_ext, std::int64_t{1} << 24);
    }
    Locked lock(rec(0).tfstat_mutex);
    EXPECT_EQ(status(0, 1, klv3::tf_status::kExtLow), 0x1000001u);
    EXPECT_EQ(status(0, 1, klv3::tf_status::kExtHigh), 0u);
}

TEST_F(Farm, SubFramesSplitEventsAndResetTicks) {
    ASSERT_GE(open(0x5010, 4), 0);
    set(0, [](Histogram &h) {
        h.num_sub_frames = 4;
        h.ts_divide = 100;
    });
    auto at = [](std::uint64_t t) { // a time stamp in an event word
        return (t & 0xFFFF) << 17 | ((t >> 16) & 3) << 46 | (t >> 18) << 52;
    };
    send("chan=0 frame=1 ticks=0x0000000500001000 events=" +
         words({kValid | kMark | 1 | at(50), kValid | kMark | 2 | at(250),
                kValid | kMark | 3 | at(1000), // beyond the last sub-frame: the last
                bit(15) | 80 | at(350),        // a reset of 80 ticks from 350
                bit(45) | at(10)}));           // a continuation: 1024 ticks from 10
    drain(0);
    EXPECT_EQ(bin(0, (4 + 0) * 4096 + 1), 1u);
    EXPECT_EQ(bin(0, (4 + 2) * 4096 + 2), 1u);
    EXPECT_EQ(bin(0, (4 + 3) * 4096 + 3), 1u);
    const struct {
        int slot, word;
        std::uint32_t want;
    } expected[] = {
        {4, ss::kAllEvents, 1}, {6, ss::kAllEvents, 1}, {7, ss::kAllEvents, 1},
        {7, ss::kResets, 1},    {4, ss::kResets, 0},    {5, ss::kFrameTime, 0x1000},
        {6, ss::kFrameTime, 5}, {4, ss::kFrameTime, 0},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE("slot " + std::to_string(e.slot) + " word " + std::to_string(e.word));
        EXPECT_EQ(scaler(0, e.slot, e.word), e.want);
    }
    // The continuation's 1024 ticks run round the frame's sub-frames.
    std::uint64_t reset_ticks = 0;
    for (int j = 0; j < 4; ++j) reset_ticks += scaler(0, 4 + j, ss::kResetTicks);
    EXPECT_EQ(reset_ticks, 80u + 1024) << "every tick of a reset goes to one sub-frame";
}

TEST_F(Farm, ResetSplitsAtTheSubFrameEnd) {
    ASSERT_GE(open(0x5010, 4), 0);
    set(0, [](Histogram &h) {
        h.num_sub_frames = 4;
        h.ts_divide = 100;
    });
    // 80 ticks from 350: 50 to sub-frame 3, 30 to sub-frame 0 of the frame.
    send("chan=0 frame=2 events=" + hex(bit(15) | 80 | std::uint64_t{350} << 17));
    drain(0);
    EXPECT_EQ(scaler(0, 8 + 3, ss::kResetTicks), 50u);
    EXPECT_EQ(scaler(0, 8 + 0, ss::kResetTicks), 30u);
    EXPECT_EQ(scaler(0, 8 + 3, ss::kResets), 1u);
}

TEST_F(Farm, ThreadsRestartAndTakeTheirCpuSets) {
    ASSERT_GE(open(), 0);
    const KLV3Path &p = Klv3Sys[path];
    ASSERT_NE(p.tf_status_mod, nullptr);
    EXPECT_EQ(p.tf_status_mod->num_x, static_cast<std::uint32_t>(kFrames));
    EXPECT_EQ(p.tf_status_mod->num_y, 4u);
    EXPECT_EQ(p.tf_status_mod->num_t, 4u);
    EXPECT_STREQ(vy_get_label(p.tf_status_mod, 3), "Markers");
    EXPECT_EQ(klv3_config_tf_status(path, 99), 0); // present: kept
    auto affinity = [&](int ch) {
        cpu_set_t s;
        CPU_ZERO(&s);
        EXPECT_EQ(pthread_getaffinity_np(p.thread[ch], sizeof s, &s), 0);
        return s;
    };
    const cpu_set_t before = affinity(2);
    cpu_set_t one, empty;
    CPU_ZERO(&one);
    CPU_ZERO(&empty);
    CPU_SET(0, &one);
    EXPECT_EQ(klv3_hist_cpu_set(path, 2, &empty), 0) << err();
    const cpu_set_t after = affinity(2);
    EXPECT_TRUE(CPU_EQUAL(&before, &after) != 0) << "an empty set is never applied";
    EXPECT_EQ(klv3_hist_cpu_set(path, -1, &one), 0) << err();
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_TRUE(CPU_EQUAL(&p.histogram[ch].cpu_set, &one) != 0);
        cpu_set_t now = affinity(ch);
        EXPECT_TRUE(CPU_EQUAL(&now, &one) != 0) << ch;
    }
    // A restart gives new threads the default; the update applies the
    // stored sets again, and the new threads count.
    ASSERT_EQ(klv3_config_histogram_threads(path, 0), 0) << err();
    for (int ch = 0; ch < 4; ++ch) EXPECT_TRUE(p.thread_created[ch]);
    EXPECT_EQ(klv3_hist_cpu_set_update(path, -1), 0) << err();
    cpu_set_t now = affinity(3);
    EXPECT_TRUE(CPU_EQUAL(&now, &one) != 0);
    send("chan=3 frame=1 events=" + hex(kValid | kMark | 9));
    ASSERT_TRUE(eventually([&] { return bin(3, 4096 + 9) == 1; }));

    EXPECT_EQ(klv3_scope_cpu_set(path, 0, &one), 0) << err();
    EXPECT_TRUE(CPU_EQUAL(&p.scope_cpu_set, &one) != 0);
    // Refusals come before the table is touched.
    const struct {
        int rc, want;
    } refusals[] = {
        {klv3_scope_cpu_set(path, 1, &one), -3},      {klv3_scope_cpu_set(-1, 0, &one), -2},
        {klv3_scope_cpu_set(path + 1, 0, &one), -2},  {klv3_hist_cpu_set(-3, 0, &one), -2},
        {klv3_hist_cpu_set(34, 0, &one), -2},         {klv3_hist_cpu_set_update(-1, 0), -2},
        {klv3_hist_cpu_set_update(path + 1, 0), -2},  {klv3_hist_cpu_set(path, 4, &one), -6},
        {klv3_config_histogram_threads(path, 1), -3},
    };
    for (const auto &r : refusals) EXPECT_EQ(r.rc, r.want);
}

// Without a layout-1 scope module there are no streams for their samples.
TEST_F(Farm, ScopeDifferenceCardsWithoutTheirModuleAreRefusedClearly) {
    EXPECT_EQ(open(0x80, 1, 12, false), -1);
    EXPECT_NE(err().find("output format 8"), std::string::npos) << err();
    for (int ch = 0; ch < 4; ++ch) EXPECT_FALSE(Klv3Sys[path].thread_created[ch]);
}

} // namespace
