// 32-bit event histogramming: a simulated card sends event datagrams over
// its 10G link to the receive thread of a configured system, in a private
// network namespace (host and card 10G addresses are loopback aliases) with
// a private /dev/shm (the histogram modules have fixed names).

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3sim_harness.h"
#include "ko_test/eventually.h"
#include "netns.h"
#include "private_shm.h"
#include "udp_sim.h"

#include "ko_test/tempdir.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ko_test::eventually;
using ko_test::Klv3Sim;
using ko_test::udp_send;
using ko_test::UdpReport;

const char kHostIP[] = "127.0.0.10"; // the host's 10G address
const char kCardIP[] = "127.0.0.20"; // the card's 10G address
const char kCardMAC[] = "2.0.0.0.0.1";
constexpr int kCardPort = 0x2000;
constexpr int kHostPort = 30300; // scope socket; histograms on the next port

std::string err() {
    return klv3_get_error_message();
}

// A counter of a channel's histogram, read as the thread writes it.
std::uint32_t counter(int leaf, int chan, std::uint32_t index) {
    return std::atomic_ref<std::uint32_t>(Klv3Sys[leaf].histogram[chan].buffer[index])
        .load(std::memory_order_relaxed);
}

std::uint64_t histogram_sum(int leaf, int chan) {
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < Klv3Sys[leaf].histogram[chan].bufsiz; ++i)
        sum += counter(leaf, chan, i);
    return sum;
}

// One card of four channels ("c", first protocol generation) configured as
// a system: 10G block, scope socket, histogram modules of two frames and
// the card's 32-bit event thread, with the card sending to the histogram
// port.
class Histogramming : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS(kHostIP, kCardIP);
        KO_REQUIRE_PRIVATE_SHM();
        sim = std::make_unique<Klv3Sim>();
    }
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
    }
    // w2: the third feature word (0x30: farm-mode firmware).
    int open(std::uint32_t w2 = 0, int flags = 0) {
        auto c = sim->card("c", "gen1", "port2=+1");
        sim->board("c", 0x00001005, 4, 0, 0, w2);
        const auto host = ko_test::fem_host_names({"127.0.0.1"});
        int path = klv3_config_tcp(host.data(), c.port1, 1, -1, 0, KelvaneReal);
        EXPECT_GE(path, 0) << err();
        if (path < 0) return path;
        EXPECT_EQ(klv3_features_unpack(path, -1), 0) << err();
        EXPECT_EQ(klv3_config_udp(path, 0, kCardMAC, kCardIP, kCardPort, kHostIP, kHostPort, 0), 0)
            << err();
        EXPECT_EQ(klv3_histogram_mkmod(path, -1, nullptr, 2, 1), 0) << err();
        EXPECT_EQ(klv3_config_histogram_udp(path, 0, kHostIP, kHostPort, kCardIP, kCardPort, flags),
                  0)
            << err();
        EXPECT_EQ(klv3_set_udp_port(path, 0, kHostPort + 1), 0) << err();
        return path;
    }
    std::uint64_t total(int path) {
        std::uint64_t n = 0;
        for (int c = 0; c < 4; ++c) n += histogram_sum(path, c);
        return n;
    }
    std::unique_ptr<Klv3Sim> sim;
};

TEST_F(Histogramming, EventsLandInTheirBinsAndWordsOutsideTheCardAreIgnored) {
    int path = open();
    ASSERT_GE(path, 0);
    ASSERT_EQ(Klv3Sys[path].histogram[0].bufsiz, 2u * 4096);
    ASSERT_TRUE(Klv3Sys[path].thread_created[0]);
    // channel 0 bin 5 (twice), channel 1 frame 1 bin 0, channel 3 last
    // counter, channel 2 bin 5; then a channel the card lacks, a counter
    // beyond the buffer and a huge address: ignored.
    UdpReport r = udp_send(*sim, "c",
                           "per=3 words=0x5,0x10001000,0x30001FFF,0x20000005,0x5,"
                           "0x40000000,0x10002000,0x0FFFFFFF");
    EXPECT_EQ(r.datagrams, 3u); // 3 + 3 + 2 words, the first two padded
    ASSERT_TRUE(
        eventually([&] { return histogram_sum(path, 3) == 1 && counter(path, 0, 5) == 2; }));
    EXPECT_EQ(counter(path, 1, 4096), 1u);
    EXPECT_EQ(counter(path, 2, 5), 1u);
    EXPECT_EQ(total(path), 5u) << "padding words and foreign words must not count";
    EXPECT_EQ(counter(path, 0, 0), 0u) << "the padding word (0) of a padded datagram counted";
    EXPECT_EQ(klv3_histogram_get_dropped(path, 2), 0);

    // Drawn events over the four channels and both frames, in full-size
    // datagrams (the card's packet size register: 8000 bytes).
    ASSERT_EQ(klv3_set_udp_packet_size(path, 0, 8000), 0) << err();
    r = udp_send(*sim, "c", "events=20000 seed=7 chans=4 bins=8192");
    EXPECT_EQ(r.datagrams, 11u); // 1998 events per datagram
    ASSERT_TRUE(eventually([&] { return total(path) == 5 + r.total(); }));
    for (int c = 0; c < 4; ++c) EXPECT_GT(r.events[static_cast<std::size_t>(c)], 4000u);
    EXPECT_EQ(histogram_sum(path, 2), 1 + r.events[2]);
    EXPECT_EQ(klv3_histogram_get_dropped(path, 0), 0);
    ASSERT_TRUE(eventually([&] { return klv3_histogram_is_any_busy(path) == 0; }));
    EXPECT_EQ(klv3_histogram_is_busy(path, 3), 0);
}

// A thread that meets gap after gap counts every one but prints only a few
// lines a second.
TEST_F(Histogramming, ABurstOfGapsIsCountedExactlyAndPrintedSparingly) {
    int path = open();
    ASSERT_GE(path, 0);
    std::string words = "per=1 words=0x10000007", drops;
    for (int i = 1; i < 400; ++i) words += ",0x10000007";
    for (int i = 0; i < 400; i += 2) drops += std::string(i ? "," : "") + std::to_string(i);
    testing::internal::CaptureStderr();
    udp_send(*sim, "c", words + " drop=" + drops);
    const bool arrived = eventually([&] { return counter(path, 1, 7) == 200; });
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(arrived) << counter(path, 1, 7);
    EXPECT_EQ(klv3_histogram_get_dropped(path, 0), 200);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = printed.find("Dropped framed read ", at)) != std::string::npos;
         ++at)
        ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 20u) << printed;
}

TEST_F(Histogramming, GapsRepeatsAndMalformedDatagramsCountAsDropped) {
    int path = open();
    ASSERT_GE(path, 0);
    // Six datagrams of two events each, channel 1 bin 7; the fault on the
    // third (index 2).
    const std::string words = "per=2 words=" + [] {
        std::string w;
        for (int i = 0; i < 12; ++i) w += std::string(i ? "," : "") + "0x10000007";
        return w;
    }();
    const struct {
        const char *fault;
        int dropped;          // added to the count
        std::uint64_t events; // that arrive
    } cases[] = {
        {"", 0, 12},
        {"drop=2", 1, 10},
        {"dup=2", 1, 14},      // the repeat counts once, its events twice
        {"swap=2", 3, 12},     // ahead, behind, ahead again
        {"oversize=2", 1, 10}, // longer than any frame: cut by the buffer
        {"undersize=2", 1, 10},
        {"odd=2", 1, 10},
        {"drop=0,1,2,3", 4, 4},
    };
    std::uint64_t arrived = 0;
    int dropped = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        UdpReport r = udp_send(*sim, "c", words + " " + c.fault);
        EXPECT_EQ(r.events[1], c.events);
        arrived += c.events;
        dropped += c.dropped;
        ASSERT_TRUE(eventually([&] { return counter(path, 1, 7) == arrived; }))
            << counter(path, 1, 7) << " of " << arrived;
        EXPECT_EQ(klv3_histogram_get_dropped(path, 0), dropped);
    }
    // A frame three ahead of the expectation; then a datagram of exactly
    // the largest size a card sends, which counts in full.
    UdpReport r = udp_send(*sim, "c", words + " frame=3 packet=0");
    dropped += 3;
    arrived += 12;
    ASSERT_TRUE(eventually([&] { return counter(path, 1, 7) == arrived; }));
    EXPECT_EQ(klv3_histogram_get_dropped(path, 3), dropped);
    std::string big = "per=2248 words=0x10000007";
    for (int i = 1; i < 2248; ++i) big += ",0x10000007";
    r = udp_send(*sim, "c", big);
    arrived += 2248;
    ASSERT_TRUE(eventually([&] { return counter(path, 1, 7) == arrived; }));
    EXPECT_EQ(klv3_histogram_get_dropped(path, 3), dropped);
    EXPECT_EQ(total(path), arrived);

    // A new start takes the next packet as the expectation and clears the
    // count.
    std::atomic_ref<char>(Klv3Sys[path].histogram[0].reset_frame).store(1);
    r = udp_send(*sim, "c", words + " frame=100 packet=5");
    arrived += 12;
    ASSERT_TRUE(eventually([&] { return counter(path, 1, 7) == arrived; }));
    EXPECT_EQ(klv3_histogram_get_dropped(path, 0), 0);
}

// An ICMP port-unreachable that names the receive socket's datagrams to the
// card (forged here through a raw socket, as any host on the link could)
// comes back as an error of the socket's next receive: it says nothing of
// the data, and the thread goes on histogramming.
TEST_F(Histogramming, APortUnreachableFromTheLinkDoesNotEndTheThread) {
    int path = open();
    ASSERT_GE(path, 0);
    const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (raw < 0) GTEST_SKIP() << "no raw socket here to forge the ICMP error";
    // ICMP destination unreachable (3), port unreachable (3), quoting a
    // datagram from the host's histogram port to the card.
    std::uint8_t pkt[8 + 20 + 8] = {3, 3};
    std::uint8_t *ip = pkt + 8;
    ip[0] = 0x45;
    ip[3] = 28;
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    ::inet_pton(AF_INET, kHostIP, ip + 12);
    ::inet_pton(AF_INET, kCardIP, ip + 16);
    std::uint8_t *udp = ip + 20;
    udp[0] = (kHostPort + 1) >> 8;
    udp[1] = (kHostPort + 1) & 0xff;
    udp[2] = kCardPort >> 8;
    udp[3] = kCardPort & 0xff;
    udp[5] = 8;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < sizeof pkt; i += 2) sum += (pkt[i] << 8) | pkt[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    pkt[2] = static_cast<std::uint8_t>(~sum >> 8);
    pkt[3] = static_cast<std::uint8_t>(~sum);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, kHostIP, &to.sin_addr);
    ASSERT_EQ(::sendto(raw, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(sizeof pkt));
    ::close(raw);
    // The error reaches the socket; the thread takes it and goes on.
    UdpReport r = udp_send(*sim, "c", "per=3 words=0x5,0x10001000,0x20000005");
    ASSERT_TRUE(eventually([&] { return total(path) == 3; })) << total(path);
    EXPECT_EQ(klv3_histogram_get_dropped(path, 0), 0) << err();
    r = udp_send(*sim, "c", "per=3 words=0x6,0x10001001,0x20000006");
    ASSERT_TRUE(eventually([&] { return total(path) == 6; })) << total(path);
}

// A thread that ended on a receive error says so to whoever reads its
// channel, with the reason.
TEST_F(Histogramming, AThreadEndedOnAnErrorIsReportedByTheDroppedCount) {
    int path = open();
    ASSERT_GE(path, 0);
    klv3::set_error("klv3_histogram:read_and_histogram: read socket error (UDP). errno=5");
    klv3_histogram_keep_thread_error(Klv3Sys[path].histogram[0]);
    EXPECT_EQ(klv3_histogram_get_dropped(path, 2), -1);
    EXPECT_EQ(err(), "klv3_histogram_get_dropped: the receive thread of channel 2 has stopped: "
                     "klv3_histogram:read_and_histogram: read socket error (UDP). errno=5; the "
                     "next 'hist start' (or the same 'kelvane3 config' line) starts it again "
                     "once its modules are whole");
}

// The name in /dev/shm of the module bound to a channel.
std::string shm_file_of(int path, int chan) {
    for (const auto &e : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string n = e.path().filename().string();
        const std::string suffix = "_chan" + std::to_string(chan);
        if (n.rfind("klv3_sys", 0) == 0 && n.size() > suffix.size() &&
            n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            return e.path().string();
    }
    (void)path;
    return {};
}

// Another process truncates a channel's module: before the datagrams come,
// or while the thread counts them.  The thread ends its run with the reason
// (kept for the channel's next reader), the process goes on, and a fresh
// configuration counts again.
TEST_F(Histogramming, AModuleTruncatedUnderTheThreadEndsItsRunNotTheProcess) {
    for (const bool during : {false, true}) {
        SCOPED_TRACE(during ? "truncated while counting" : "truncated before the run");
        if (during) sim->control("clear c");
        int path = open();
        ASSERT_GE(path, 0);
        const std::string file = shm_file_of(path, 2);
        ASSERT_FALSE(file.empty());
        if (during) {
            // Events of channel 2 until the module goes.
            sim->ok("udp c send per=64 events=64000 seed=3 chans=4 bins=8192 pps=500 repeat=100");
            ASSERT_TRUE(eventually([&] { return histogram_sum(path, 2) > 0; }));
        }
        testing::internal::CaptureStderr();
        ASSERT_EQ(::truncate(file.c_str(), 0), 0);
        if (!during) udp_send(*sim, "c", "per=2 words=0x20000005,0x5");
        const bool ended = eventually([&] { return klv3_histogram_get_dropped(path, 0) == -1; });
        const std::string printed = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended);
        EXPECT_NE(err().find("the receive thread of channel 0 has stopped: "
                             "klv3_histogram:read_and_histogram: module '"),
                  std::string::npos)
            << err();
        EXPECT_NE(err().find("truncated"), std::string::npos) << err();
        EXPECT_NE(printed.find("thread on channel 0 terminating: module '"), std::string::npos)
            << printed;
        sim->control("udp c stop");
        klv3_close(path, Klv3UnlinkAll);
    }
    // The modules made again, the run counts.
    sim->control("clear c");
    const int path = open();
    ASSERT_GE(path, 0);
    udp_send(*sim, "c", "per=2 words=0x20000005,0x5");
    ASSERT_TRUE(eventually([&] { return total(path) == 2; })) << total(path);
}

TEST_F(Histogramming, CloseStopsTheWaitingThreadAndClosesTheSockets) {
    int path = open();
    ASSERT_GE(path, 0);
    const int hist_fd = Klv3Sys[path].histogram[0].udpsock.socket;
    ASSERT_GE(hist_fd, 0);
    ASSERT_TRUE(eventually([&] { return klv3_histogram_is_busy(path, 0) == 0; }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(klv3_close(path, Klv3UnlinkNone), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, ko_test::late(std::chrono::seconds(0)));
    EXPECT_FALSE(Klv3Sys[path].thread_created[0]);
    EXPECT_EQ(Klv3Sys[path].histogram[0].udpsock.socket, -1);
    EXPECT_EQ(Klv3Sys[path].udpsock.socket, -1);
    // The ports are free again: a fresh configuration binds them.
    path = open();
    ASSERT_GE(path, 0);
    UdpReport r = udp_send(*sim, "c", "words=0x00000001");
    ASSERT_TRUE(eventually([&] { return counter(path, 0, 1) == 1; }));
}

TEST_F(Histogramming, FarmCardGetsChannelSocketsLookUpEntriesAndNumbers) {
    // Threads of farm cards come with the 64-bit event thread: both forms
    // without them.
    for (int flags :
         {int{Klv3InitUDP_DisHistThreads}, Klv3InitUDP_DisHistThreads | Klv3InitUDP_DisHistLUT}) {
        SCOPED_TRACE(flags);
        sim->control("clear c"); // none yet on the first round
        int path = open(0x30, flags);
        ASSERT_GE(path, 0);
        ASSERT_TRUE(Klv3Sys[path].features.farm_mode);
        const bool lut = !(flags & Klv3InitUDP_DisHistLUT);
        for (int ch = 0; ch < 4; ++ch) {
            const Histogram &h = Klv3Sys[path].histogram[ch];
            EXPECT_EQ(h.udpsock.socket, -1);
            EXPECT_EQ(h.chan_of_card, ch);
            EXPECT_EQ(h.chan_of_system, ch);
            ASSERT_NE(h.pileup_time_lut, nullptr);
            EXPECT_EQ(h.pileup_time_lut[2047], 0xff);
            EXPECT_FALSE(Klv3Sys[path].thread_created[ch]);
            const auto u = static_cast<std::uint32_t>(ch);
            EXPECT_EQ(sim->peek("c", "rdma", 0x10000 + u)[0],
                      lut ? static_cast<std::uint32_t>(kHostPort + 1 + ch) : 0u);
            EXPECT_EQ(sim->peek("c", "rdma", 0x10100 + u)[0], lut ? 0x7F00000Au : 0u);
        }
        // Entry 255 from the link set-up; bit 5 of the control word.
        EXPECT_EQ(sim->peek("c", "rdma", 0x100FF)[0], static_cast<std::uint32_t>(kHostPort));
        EXPECT_EQ(sim->peek("c", "rdma", 15)[0], 0x31u);
        // Busy flags are the channels' own on a farm card.
        std::atomic_ref<char>(Klv3Sys[path].histogram[2].busy).store(1);
        EXPECT_EQ(klv3_histogram_is_busy(path, 2), 1);
        EXPECT_EQ(klv3_histogram_is_busy(path, 0), 0);
        EXPECT_EQ(klv3_histogram_is_any_busy(path), 1);
        std::atomic_ref<char>(Klv3Sys[path].histogram[2].busy).store(0);
        EXPECT_EQ(klv3_histogram_is_any_busy(path), 0);
        klv3_close(path, Klv3UnlinkNone);
    }
}

TEST_F(Histogramming, ListModeFilesOpenPerChannelAndCloseAgain) {
    int path = open(0, Klv3InitUDP_DisHistThreads);
    ASSERT_GE(path, 0);
    ko_test::TempDir dir;
    const std::string root = (dir.path() / "run").string();
    ASSERT_EQ(klv3_histogram_start_list_mode(path, -1, root.c_str()), 0) << err();
    for (int c = 0; c < 4; ++c) {
        const std::string file = root + "_ch0" + std::to_string(c) + ".dat";
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0744u);
        EXPECT_GE(Klv3Sys[path].histogram[c].list_mode_fd, 0);
    }
    // Again on one channel: the first file is closed, a new one truncated.
    const int before = Klv3Sys[path].histogram[1].list_mode_fd;
    ko_test::write_file(root + "_ch01.dat", "old");
    ASSERT_EQ(klv3_histogram_start_list_mode(path, 1, root.c_str()), 0) << err();
    EXPECT_EQ(std::filesystem::file_size(root + "_ch01.dat"), 0u);
    EXPECT_EQ(Klv3Sys[path].histogram[1].list_mode_fd, before) << "the old descriptor leaked";
    EXPECT_EQ(klv3_histogram_stop_list_mode(path, -1), 0) << err();
    for (int c = 0; c < 4; ++c) EXPECT_EQ(Klv3Sys[path].histogram[c].list_mode_fd, -1);
    EXPECT_EQ(klv3_histogram_stop_list_mode(path, 2), 0); // no file: nothing to do

    const std::string long_root(1020, 'r');
    EXPECT_EQ(klv3_histogram_start_list_mode(path, 0, long_root.c_str()), -1);
    EXPECT_EQ(err(), "klv3_histogram_start_list_mode: Root file name is tool long");
    EXPECT_EQ(klv3_histogram_start_list_mode(path, 4, root.c_str()), -6);
    EXPECT_EQ(klv3_histogram_start_list_mode(path, 0, (dir.path() / "no/such/dir").c_str()), -1);
    EXPECT_EQ(err().rfind("klv3_histogram_start_list_mode: Error opening file '", 0), 0u) << err();
}

} // namespace
