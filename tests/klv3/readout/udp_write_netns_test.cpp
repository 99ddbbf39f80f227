// Upload into a card's DMA buffer over the 10G link: the packet layout of
// an upload, and uploads to simulated cards that acknowledge every packet,
// with acknowledges lost, wrong or late, packets lost or doubled, and a
// frame the card lost after acknowledging it.  The cards' transports and
// 10G addresses sit on loopback aliases in a private network namespace.

#include "fixed_ports.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/readout/kelvane3_udp_write.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3sim_harness.h"
#include "ko_test/eventually.h"
#include "ko_test/timing.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using ko_test::Klv3Sim;

const char kHostIP[] = "127.0.0.10";
const char kCardIP[] = "127.0.0.2";
const char kTenG[] = "127.0.0.20";
const char kMAC[] = "2.0.0.0.0.1";
constexpr int kDataPort = 0x2000;
constexpr int kHostPort = 30300;
constexpr std::uint32_t kKelvane3 = 0x00001005, kKelvane4 = 0x00031000;
constexpr std::uint32_t kFarm = 0x30; // third feature word of farm-mode firmware

std::string err() {
    return klv3_get_error_message();
}

std::string layout(std::size_t nbytes) {
    std::ostringstream out;
    for (const auto &p : klv3::upload_packets(nbytes))
        out << p.frame << ":" << std::hex << p.word << std::dec << ":" << p.bytes << " ";
    return out.str();
}

TEST(UploadPackets, FramesOf128PacketsAndALastPacketAbove16Bytes) {
    EXPECT_EQ(layout(8000), "0:c0000000:8000 ");
    EXPECT_EQ(layout(20), "0:c0000000:20 ");
    EXPECT_EQ(layout(16012), "0:80000000:8000 0:1:7984 0:40000002:28 ");
    EXPECT_EQ(layout(16016), "0:80000000:8000 0:1:8000 0:40000002:16 ");
    EXPECT_EQ(layout(0), "");

    const auto full = klv3::upload_packets(1024000);
    ASSERT_EQ(full.size(), 128u);
    for (const auto &p : full) EXPECT_EQ(p.bytes, 8000u);
    EXPECT_EQ(full[0].word, 0x80000000u);
    EXPECT_EQ(full[127].word, 0x4000007Fu);

    const auto cut = klv3::upload_packets(1024004);
    ASSERT_EQ(cut.size(), 129u);
    EXPECT_EQ(cut[127].word, 0x4000007Fu);
    EXPECT_EQ(cut[127].bytes, 7984u);
    EXPECT_EQ(cut[128].frame, 1u);
    EXPECT_EQ(cut[128].word, 0xC0000000u);
    EXPECT_EQ(cut[128].bytes, 20u);
    EXPECT_EQ(cut[128].offset, 1023984u);
}

class Upload : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS(kCardIP, kHostIP, kTenG);
        sim = std::make_unique<Klv3Sim>();
        // The simulator answers from a busy host, not from hardware.
        klv3::set_upload_ack_wait(std::chrono::milliseconds(300));
    }
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p)
            if (Klv3Sys[p].valid) klv3_close(p, Klv3UnlinkNone);
    }

    int open(std::uint32_t rev, std::uint32_t w2 = 0) {
        const bool gen1 = ((rev >> 16) & 0xff) == 0;
        sim->card("c0", gen1 ? "gen1" : "gen2", ko_test::at_fixed_ports(kCardIP));
        sim->board("c0", rev, 4, 0, 0, w2);
        const int path = ko_test::open_at_fixed_ports(ko_test::fem_host_names({kCardIP}), 1);
        if (path < 0) return path;
        EXPECT_EQ(klv3_config_udp(path, 0, kMAC, kTenG, kDataPort, kHostIP, kHostPort, 0), 0)
            << err();
        return path;
    }
    // The datagrams the card took: "FRAME WORD BYTES" (and "resend F N").
    std::vector<std::string> received() {
        std::istringstream in(sim->ok("playback c0 log"));
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            if (l.rfind("* ", 0) == 0 && l.rfind("* end", 0) != 0) out.push_back(l.substr(2));
        sim->ok("playback c0 log-clear");
        return out;
    }
    // Processor commands: "SUB MASK PAYLOAD...".
    std::vector<std::string> commands() {
        std::istringstream in(sim->ok("dma c0 log"));
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("* end", 0) == 0 || l.rfind("* ", 0) != 0) continue;
            const std::string rest = l.substr(2);
            out.push_back(rest.substr(rest.find(' ') + 1));
        }
        sim->ok("dma c0 log-clear");
        return out;
    }
    // Uploads the host started: its resets of DMA streams 1 to 7.
    int resets() {
        int n = 0;
        for (const auto &l : commands())
            if (l.rfind("1 0xfe", 0) == 0) ++n;
        return n;
    }
    std::unique_ptr<Klv3Sim> sim;
};

// Bytes 0, 1, 2, ... of a buffer of exactly n bytes (an over-read past it
// is caught by the address sanitizer).
std::vector<std::uint8_t> ramp(std::size_t n, unsigned seed = 0) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 8));
    return b;
}

// The words the card holds for bytes [0, n) of `b`, a partial last word
// filled with zero.
std::vector<std::uint32_t> words_of(const std::vector<std::uint8_t> &b, std::size_t from_word,
                                    std::size_t count) {
    std::vector<std::uint8_t> padded(b);
    padded.resize((b.size() + 3) / 4 * 4, 0);
    std::vector<std::uint32_t> w(count);
    std::memcpy(w.data(), padded.data() + 4 * from_word, 4 * count);
    return w;
}

TEST_F(Upload, EachGenerationTakesEveryPacketAfterADataPathReset) {
    const struct {
        const char *what;
        std::uint32_t rev, w2;
    } cases[] = {
        {"Kelvane3", kKelvane3, 0},
        {"Kelvane4", kKelvane4, 0},
        {"Kelvane4, farm-mode firmware (acknowledge at the start)", kKelvane4, kFarm},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int path = open(c.rev, c.w2);
        ASSERT_GE(path, 0);
        const bool gen1 = c.rev == kKelvane3;
        // A run counting, a data path running: the upload stops both.
        sim->regpoke("c0", gen1 ? 15 : 31, 15, 2, {0x80000000u | 0x30000000u});
        commands();
        received();
        const auto data = ramp(16010); // not whole words
        ASSERT_EQ(klv3_write_data_10g(path, 0, reinterpret_cast<const std::uint32_t *>(data.data()),
                                      1, 0, 16010, 1),
                  16010)
            << err() << sim->control("playback c0 status");
        EXPECT_EQ(received(), (std::vector<std::string>{"0 0x80000000 8000", "0 0x00000001 7984",
                                                        "0 0x40000002 26"}));
        EXPECT_EQ(commands(),
                  (std::vector<std::string>{"1 0xfe", "3 0x80 0x1 0x0 0x3e8a 0x0",
                                            "4 0x80 0x0 0x0 0x0", "13 0x80 0x0 0x1 0x0"}));
        EXPECT_EQ(sim->peek("c0", "dmabuf1", 0, 4003), words_of(data, 0, 4003));
        EXPECT_EQ(sim->regpeek("c0", gen1 ? 15 : 31, 15, gen1 ? 8 : 12)[0], 6u)
            << "the data path is left reset";
        EXPECT_EQ(sim->regpeek("c0", gen1 ? 15 : 31, 15, 2)[0], 0x30000000u)
            << "only the run bit of timing register A is cleared";
        klv3_close(path, Klv3UnlinkNone);
    }
}

// One fault on a packet of a three-packet upload: the attempts until the
// upload succeeds or the failure with its text.
TEST_F(Upload, LostWrongOrLateAcknowledgesRetryFromTheDataPathReset) {
    const int path = open(kKelvane4);
    ASSERT_GE(path, 0);
    const struct {
        const char *fault;
        int no_retry;
        int result;      // 16012 on success
        int attempts;    // data-path resets
        const char *err; // the text of a failure
    } cases[] = {
        {"ack-drop 0 1", 0, 16012, 2, ""},
        {"ack-drop 0 1", 1, -1, 1,
         "failed to get an acknowledge packet for packet 1 in frame 0: read returned -1"},
        {"ack-corrupt 0 0", 1, -1, 1,
         "mismatch in acknowledge packet 0 in frame 0: frame & packet nos do not match: sent "
         "data[0](0x0) & data[1](0x80000000) : received rx[2](0x0) & rx[3](0x7fffffff)"},
        {"ack-corrupt 0 2", 0, 16012, 2, ""},
        {"ack-delay 0 1 350", 1, -1, 1,
         "failed to get an acknowledge packet for packet 1 in frame 0: read returned -1"},
        {"drop 0 2", 0, 16012, 2, ""},
        {"dup 0 1", 0, 16012, 2, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fault) + (c.no_retry ? ", no retry" : ""));
        sim->ok("dma c0 log-clear");
        const auto data = ramp(16012, static_cast<unsigned>(c.attempts * 3 + c.no_retry));
        sim->ok(std::string("playback c0 fault ") + c.fault);
        const int rc = klv3_write_data_10g(
            path, 0, reinterpret_cast<const std::uint32_t *>(data.data()), 1, 0, 16012, c.no_retry);
        EXPECT_EQ(rc, c.result) << err();
        if (rc < 0) {
            EXPECT_EQ(err(), c.err);
        }
        EXPECT_EQ(resets(), c.attempts);
        if (rc > 0) {
            EXPECT_EQ(sim->peek("c0", "dmabuf1", 0, 4003), words_of(data, 0, 4003));
        }
        sim->ok("playback c0 faults-clear");
        // An acknowledge that came late, or twice, waits on the socket: the
        // next upload drains it first.  (A late one is on the socket once
        // the card has sent it.)
        EXPECT_TRUE(ko_test::eventually(
            [&] { return sim->ok("playback c0 status").find(" held=0") != std::string::npos; },
            ko_test::late(std::chrono::seconds(1))));
    }
}

// A frame the card acknowledged but lost: the check finds it missing and
// the host sends again from the first byte that frame carried.  Frame 0 of
// an upload of 1,024,004 bytes is cut to 1,023,984 bytes at its last packet,
// so the missing frame 1 starts 16 bytes before a whole frame's length.
TEST_F(Upload, FramesReportedMissingAreResentFromTheirFirstByte) {
    const int path = open(kKelvane4);
    ASSERT_GE(path, 0);
    const std::size_t n = 1024004;
    const auto data = ramp(n, 5);
    received();
    sim->ok("playback c0 fault lose 1 0");
    ASSERT_EQ(klv3_write_data_10g(path, 0, reinterpret_cast<const std::uint32_t *>(data.data()), 1,
                                  0, static_cast<std::uint32_t>(n), 1),
              20)
        << err();
    const auto log = received();
    ASSERT_EQ(log.size(), 129u + 1 + 1);
    EXPECT_EQ(log[126], "0 0x0000007e 8000");
    EXPECT_EQ(log[127], "0 0x4000007f 7984");
    EXPECT_EQ(log[128], "1 0xc0000000 20");
    EXPECT_EQ(log[129], "resend 1 1");
    EXPECT_EQ(log[130], "0 0xc0000000 20");
    const auto cmds = commands();
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(cmds[cmds.size() - 3], "13 0x80 0x0 0x2 0x0");
    EXPECT_EQ(cmds[cmds.size() - 2], "9 0x80 0x1 0x1 0x0");
    EXPECT_EQ(cmds[cmds.size() - 1], "13 0x80 0x1 0x1 0x0");
    EXPECT_EQ(sim->peek("c0", "dmabuf1", 255990, 11), words_of(data, 255990, 11));
    EXPECT_EQ(sim->peek("c0", "dmabuf1", 0, 8), words_of(data, 0, 8));
}

// The Kelvane3 Mini takes playback data into its DMA buffer in one write,
// not over the 10G link: every whole word as it is, the bytes of a partial
// last word in a word filled with zero, and nothing past it.
TEST_F(Upload, TheMiniTakesPlaybackDataInItsBufferAWordCutShortFilledWithZero) {
    constexpr std::uint32_t kMini = 0x00021001;
    sim->card("c0", "gen2", ko_test::at_fixed_ports(kCardIP));
    sim->board("c0", kMini, 4);
    const int path = ko_test::open_at_fixed_ports(ko_test::fem_host_names({kCardIP}), 1);
    ASSERT_GE(path, 0);
    for (const std::size_t n : {std::size_t{24}, std::size_t{23}, std::size_t{1}}) {
        SCOPED_TRACE(n);
        sim->poke("c0", "dmabuf1", 0, std::vector<std::uint32_t>(8, 0xFFFFFFFF));
        const auto data = ramp(n, static_cast<unsigned>(n));
        ASSERT_EQ(klv3_write_playback_data(path, 0,
                                           reinterpret_cast<const std::uint32_t *>(data.data()),
                                           static_cast<std::uint32_t>(n), 1),
                  0)
            << err();
        const std::size_t words = (n + 3) / 4;
        std::vector<std::uint32_t> want = words_of(data, 0, words);
        want.resize(8, 0xFFFFFFFF);
        EXPECT_EQ(sim->peek("c0", "dmabuf1", 0, 8), want);
    }
    EXPECT_EQ(received(), std::vector<std::string>{}) << "nothing on the network";
}

TEST_F(Upload, ACardWithoutAScopeSocketIsRefused) {
    sim->card("c0", "gen2", ko_test::at_fixed_ports(kCardIP));
    sim->board("c0", kKelvane4, 4);
    const int path = ko_test::open_at_fixed_ports(ko_test::fem_host_names({kCardIP}), 1);
    ASSERT_GE(path, 0);
    const std::uint32_t w[2] = {1, 2};
    EXPECT_EQ(klv3_write_data_10g(path, 0, w, 1, 0, 8, 1), -1);
    EXPECT_EQ(klv3_write_data_10g(path, 1, w, 1, 0, 8, 1), -3);
    EXPECT_EQ(err(), "klv3_write_data_10g: illegal card specified (1)");
    EXPECT_EQ(klv3_write_playback_data(40, 0, w, 8, 1), -2);
    EXPECT_EQ(err(), "klv3_write_playback_data: invalid path 40");
}

} // namespace
