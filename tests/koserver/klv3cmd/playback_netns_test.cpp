// The `kelvane3 playback` commands through a real session against simulated
// cards configured with `kelvane3 config` (cards at 127.0.0.1 and up on the
// fixed ports, their 10G links on loopback aliases, in a private network
// namespace and /dev/shm): files loaded into one card's or every card's
// playback memory, the memory each card received read back, playback
// switched on and off, and every refusal answered before anything is
// uploaded.

#include "fixed_ports.h"
#include "klv3sim_harness.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"
#include "netns.h"
#include "private_shm.h"

#include "common/unique_fd.h"
#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "files/detfile.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_raw.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using Samples = std::vector<std::uint16_t>;

constexpr std::uint32_t kKelvane3 = 0x00001003, kKelvane4 = 0x00031003, kMini = 0x00021003;
const char *const kNames[] = {"c0", "c1"};
const char *const kAddrs[] = {"127.0.0.1", "127.0.0.2"};

struct Card {
    const char *persona;
    std::uint32_t revision;
    std::uint32_t w0 = 0; // bits 0-1 = 2: firmware of 12 playback streams
    std::uint32_t w2 = 0;
};

class PlaybackCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // The host's 10G addresses of cards 0 and 1.
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.2", "127.0.0.64", "127.0.0.68");
        KO_REQUIRE_PRIVATE_SHM();
        sim = std::make_unique<ko_test::Klv3Sim>();
    }
    void TearDown() override {
        c.reset();
        server.reset();
    }

    // Cards with playback memories of `bytes`, a fresh server and the
    // system configured with its data links.
    // `link`: the keywords that set up the cards' data links.
    void start(const std::vector<Card> &cards, std::uint32_t bytes,
               const std::string &link = "no-create baseMAC '2.0.0.0.16.0'",
               std::uint32_t scope_bytes = 0) {
        c.reset();
        server.reset();
        for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
            std::filesystem::remove(e.path());
        for (std::size_t i = 0; i < cards.size(); ++i) {
            const std::string n = kNames[i];
            sim->card(n, cards[i].persona, ko_test::at_fixed_ports(kAddrs[i]));
            sim->ok("clear " + n);
            sim->board(n, cards[i].revision, 4, cards[i].w0, 0, cards[i].w2);
            sim->ok("dma " + n + " size 1 " + std::to_string(bytes));
            if (scope_bytes) sim->ok("dma " + n + " size 2 " + std::to_string(scope_bytes));
            if (std::string(cards[i].persona) == "gen1") {
                sim->ok("dma-status " + n + " stream 4 0 0 0 0 16");
                sim->ok("clk-lock " + n + " 1");
            }
        }
        server = std::make_unique<ko_test::ServerProcess>(KLV3CMD_SERVER_PATH);
        c = server->connect();
        ASSERT_EQ(cmd("klv3-test ack-wait 300000"), "* 0\n");
        std::string r = cmd("kelvane3 config " + std::to_string(cards.size()) +
                            " 2 0 baseIP '127.0.0.0' " + link);
        // A Mini left to the library's readout choice notes it first.
        if (r.starts_with("# Kelvane3 Mini readout: ")) r.erase(0, r.find('\n') + 1);
        ASSERT_EQ(r, "* 0\n") << r << server->process().output();
        // The Mini's layouts of its result streams leave the playback
        // stream out in the simulator: its size is set once more.
        for (std::size_t i = 0; i < cards.size(); ++i) {
            sim->ok(std::string("dma-status ") + kNames[i] + " stream 1 0 0 0 0 0 0 " +
                    std::to_string(bytes));
            sim->ok(std::string("playback ") + kNames[i] + " log-clear");
        }
    }
    std::string cmd(const std::string &line) { return c->command(line); }
    // The 16-bit words card `i` received.
    Samples memory(int i, std::uint32_t bytes) {
        Samples out;
        for (auto x : sim->peek(kNames[i], "dmabuf1", 0, static_cast<int>(bytes / 4))) {
            out.push_back(static_cast<std::uint16_t>(x));
            out.push_back(static_cast<std::uint16_t>(x >> 16));
        }
        return out;
    }
    static Samples column(const Samples &img, int ns, int s) {
        Samples out;
        for (std::size_t i = std::size_t(s); i < img.size(); i += std::size_t(ns))
            out.push_back(img[i]);
        return out;
    }
    // Datagrams card `i` took since the last call.
    int uploads(int i) {
        std::istringstream in(sim->ok(std::string("playback ") + kNames[i] + " log"));
        int n = 0;
        for (std::string l; std::getline(in, l);)
            if (l.rfind("* ", 0) == 0 && l.rfind("* end", 0) != 0) ++n;
        sim->ok(std::string("playback ") + kNames[i] + " log-clear");
        return n;
    }
    // The run-flag words the library was asked to set since the last call.
    std::string run_flags() {
        std::string out;
        const std::string text = server->process().output();
        const std::string key = "Trying to set run_flags=";
        for (auto at = text.find(key, seen_); at != std::string::npos; at = text.find(key, at + 1))
            out += text.substr(at + key.size(), 8) + " ";
        seen_ = text.size();
        return out;
    }
    std::uint32_t reg4(int i) { return sim->regpeek(kNames[i], 31, 15, 4)[0]; }
    std::string k3_file(const std::string &name, const std::vector<Samples> &streams) {
        const auto p = dir / name;
        std::ofstream out(p, std::ios::binary);
        for (const auto &s : streams)
            out.write(reinterpret_cast<const char *>(s.data()), std::streamsize(2 * s.size()));
        return p.string();
    }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
    ko_test::TempDir dir;
    std::size_t seen_ = 0;
};

Samples ramp(std::size_t n, long first) {
    Samples s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint16_t>(first + long(i));
    return s;
}

// Two Kelvane4 cards of 16-stream firmware: 8 streams in use unless asked
// for 16; k3 sources into both cards; refusals upload nothing.
TEST_F(PlaybackCommands, K3FilesIntoEveryCardAndTheRefusals) {
    constexpr std::uint32_t kBytes = 500 * 8 * 2;
    start({{"gen2", kKelvane4}, {"gen2", kKelvane4}}, kBytes);
    const std::string f = k3_file("scope.dat", {ramp(500, 1000), ramp(500, 2000), ramp(500, 3000)});
    const std::string g = k3_file("more.dat", {ramp(500, 9000)});
    run_flags();
    EXPECT_EQ(cmd("kelvane3 playback load-k3 0 -1 '" + f + "' 0 1 streams 3"), "* 0\n");
    for (int i = 0; i < 2; ++i) {
        const Samples img = memory(i, kBytes);
        EXPECT_EQ(column(img, 8, 0), ramp(500, 1000)) << "card " << i;
        EXPECT_EQ(column(img, 8, 1), ramp(500, 2000)) << "card " << i;
        for (int s = 2; s < 8; ++s) EXPECT_EQ(column(img, 8, s), Samples(500, 0)) << s;
        EXPECT_EQ(reg4(i) & 0x100, 0u);
    }
    EXPECT_EQ(run_flags(), "0000000D ") << "playback beside scalers and histograms";
    EXPECT_EQ(cmd("kelvane3 playback disable 0"), "* 0\n");
    EXPECT_EQ(cmd("kelvane3 playback enable 0"), "* 0\n");
    EXPECT_EQ(run_flags(), "0000000C 0000000D ");

    // A second file by keyword, its own stream count.
    EXPECT_EQ(cmd("kelvane3 playback load-k3 0 1 '" + f + "' 100 2 file1 '" + g +
                  "' streams1 1 streams 3"),
              "* 0\n");
    EXPECT_EQ(column(memory(1, kBytes), 8, 0), ramp(500, 9000));
    EXPECT_EQ(column(memory(1, kBytes), 8, 1), ramp(500, 3000));
    uploads(0);
    uploads(1);

    const struct {
        const char *line;
        std::string reply;
    } refused[] = {
        {"load-k3 0 0 'x' 0 file2 'y'",
         "! ERROR at file 2, please specify file1...fil9 without gaps\n* -1\n"},
        {"load-k3 0 0 'x' 105 file1 'y' streams1 4",
         "! ERROR: src=0, requested stream 105 => file_src=5 does not fit in 4 streams of file "
         "1\n* -1\n"},
        {"load-k3 0 0 'x' 300",
         "! ERROR: Stream 0 requests file stream 300 which does not fit in 1 files. Expected "
         "0..99\n* -1\n"},
        {"load-k3 0 0 'x' 0 1 2 3 4 5 6 7 8",
         "! ERROR: Requested data for 9 playback streams but curent hardware and settings gives "
         "only 8. Do you need enb2chan (kelvane3Mini) or enb16chan (Kelvane4)\n* -1\n"},
        {"load-k3 0 0 'x' 0 enb2chan",
         "! ERROR: Cannot force 2 channel on  Kelvane4, use default 8 channels\n* -1\n"},
        {"load-detfile 0 0 'x' 0 0 enb2chan",
         "! ERROR: Cannot force 2 channel on  Kelvane4, use default 8 channels\n* -1\n"},
        {"load-detfile 0 0 'x' 0 200",
         "! ERROR: Stream 0 requests file stream 200 which does not fit in 1 files. Expected "
         "0..99\n* -1\n"},
        {"load-k3 0 0 '/nonexistent' 0 streams 1",
         "! ERROR: klv3_playback_load_k3_multi returns err 'klv3_playback_load_k3:  Can't "
         "determine the size of file num=0, name='/nonexistent''\n* -1\n"},
        {"load-k3 0 0 'x' 0 streams -1",
         "! ERROR: klv3_playback_load_k3_multi returns err 'klv3_playback_load_k3: File "
         "streams[0] must be >0, not -1'\n* -1\n"},
        // The det-file loader's own text, nothing appended.
        {"load-detfile 0 0 '/nonexistent' 0 0",
         "! ERROR: klv3_playback_load_detfile_multi returns err "
         "'klv3_playback_load_detfile_multi: Can't open file '/nonexistent''\n* -1\n"},
        {"load-detfile 0 0 '/dev/zero' 0 0",
         "! ERROR: klv3_playback_load_detfile_multi returns err "
         "'klv3_playback_load_detfile_multi: Can't open file '/dev/zero''\n* -1\n"},
        {"load-k3 5 0 'x' 0",
         "! ERROR: Cannot determine number of playback streams : klv3_get_playback_nstreams: "
         "invalid path 5\n* -1\n"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(cmd(std::string("kelvane3 playback ") + r.line), r.reply);
    }
    EXPECT_EQ(uploads(0) + uploads(1), 0) << "nothing uploaded";

    // Sixteen streams: with enb16chan, and by load-k2 from five names (its
    // ramp test reads none of them).
    EXPECT_EQ(cmd("kelvane3 playback load-k2 0 0 'a' 'b' 'c' 'd' 'e' test"),
              "# Determined num_streams=16, enb16chan=1\n* 0\n");
    Samples img = memory(0, kBytes);
    EXPECT_EQ((Samples{img[16 * 3 + 0], img[16 * 3 + 15], img[16 * 249 + 7]}),
              (Samples{3, 93, 249 * 15}));
    EXPECT_EQ(reg4(0) & 0x100, 0x100u);
    EXPECT_EQ(cmd("kelvane3 playback load-k2 0 0 'a' 'b' 'c' 'd' test"),
              "# Determined num_streams=16, enb16chan=0\n* 0\n");
    EXPECT_EQ(memory(0, kBytes)[8 * 3 + 7], 45);
    EXPECT_EQ(reg4(0) & 0x100, 0u);
    EXPECT_EQ(
        cmd("kelvane3 playback load-k3 0 0 '" + f + "' 0 1 2 3 4 5 6 7 8 streams 3 enb16chan"),
        "! ERROR: src=3, requested stream 3 => file_src=3 does not fit in 3 streams of file "
        "0\n* -1\n");
}

// A det file of two frames: with card -1 and card within the file -1 each
// card takes its own frame; the eight sources of an 8-stream path.
TEST_F(PlaybackCommands, DetFramesPerCard) {
    constexpr int kW = 100, kH = 8;
    constexpr std::uint32_t kBytes = kW * 8 * 2;
    start({{"gen2", kKelvane4}, {"gen2", kKelvane4}}, kBytes);
    const std::string p = (dir / "rec.det").string();
    {
        det_ptr d(det_open(p.c_str(), "w"));
        d->width = kW;
        d->height = kH;
        d->num_t = 2;
        d->data_type = INTEL_UINT16;
        ASSERT_EQ(det_write_header(d.get()), 0);
        std::vector<std::uint16_t> v;
        for (int t = 0; t < 2; ++t)
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x)
                    v.push_back(static_cast<std::uint16_t>(10000 * (t + 1) + 1000 * y + x));
        ASSERT_EQ(det_write3d(d.get(), 0, 0, 0, kW, kH, 2, v.data(), INTEL_UINT16), 0);
    }
    EXPECT_EQ(cmd("kelvane3 playback load-detfile 0 -1 '" + p + "' -1 7 6 5 4 3 2 1 0"), "* 0\n");
    for (int i = 0; i < 2; ++i) {
        const Samples img = memory(i, kBytes);
        for (int s = 0; s < 8; ++s) {
            EXPECT_EQ(column(img, 8, s)[0], 10000 * (i + 1) + 1000 * (7 - s)) << i << " " << s;
            EXPECT_EQ(column(img, 8, s)[99], 10000 * (i + 1) + 1000 * (7 - s) + 99)
                << i << " " << s;
        }
    }
}

// The Kelvane3 Mini (one stream, or two with enb2chan, written through its
// DMA buffer), a Kelvane3 card (no 16 streams) and 12-stream firmware.
TEST_F(PlaybackCommands, StreamCountsByGeneration) {
    constexpr std::uint32_t kBytes = 64;
    // Output format 3 (time stamps); no data link: the Mini's playback goes
    // through its transport.
    start({{"gen2", kMini, 0, 0x30}}, kBytes, "no-create no-udp");
    const std::string f = k3_file("two.dat", {ramp(16, 100), ramp(16, 200)});
    EXPECT_EQ(cmd("kelvane3 playback load-k3 0 0 '" + f + "' 0 1 2 3 4 5 6 7 8"),
              "! ERROR: Requested data for 9 playback streams but curent hardware and settings "
              "gives only 1. Do you need enb2chan (kelvane3Mini) or enb16chan (Kelvane4)\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 playback load-k3 0 0 '" + f + "' 0 enb16chan"),
              "! ERROR: Cannot have 16 Channel on Kelvane3 Mini\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 playback load-k3 0 0 '" + f + "' 1 0 enb2chan streams 2"), "* 0\n");
    const Samples img = memory(0, kBytes);
    EXPECT_EQ(column(img, 2, 0), ramp(16, 200));
    EXPECT_EQ(column(img, 2, 1), ramp(16, 100));
    EXPECT_EQ(reg4(0) & 0x100, 0x100u) << "two streams on the Mini";
    EXPECT_EQ(uploads(0), 0) << "nothing over the network";

    start({{"gen1", kKelvane3}}, kBytes);
    EXPECT_EQ(cmd("kelvane3 playback load-k3 0 0 '" + f + "' 0 enb16chan"),
              "! ERROR: Cannot have 16 Channel on Kelvane3\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 playback load-k3 0 0 '" + f + "' 0 1 streams 2"), "* 0\n");
    EXPECT_EQ(memory(0, kBytes)[1], 100) << "stream 0 in the second word of the row";

    start({{"gen2", kKelvane4, 2}}, 12 * 2 * 8);
    EXPECT_EQ(cmd("kelvane3 playback load-k2 0 0 'a' 'b' 'c' 'd' 'e' 'f' 'g' test"),
              "! ERROR: Firmware has 12 streams, but specified 7 files => 14 streams\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 playback load-k2 0 0 'a' 'b' 'c' 'd' 'e' 'f' test"),
              "# Determined num_streams=12, enb16chan=0\n* 0\n");
    EXPECT_EQ(memory(0, 12 * 2 * 8)[12 * 2 + 11], 46);
}

// The server's own test patterns: the detector signal (with and without
// long resets), digital ramps and the 32-bit counter.
TEST_F(PlaybackCommands, GenerateTestPatternsOnTwoStreams) {
    constexpr std::uint32_t kRows = 65400, kBytes = kRows * 4;
    start({{"gen1", kKelvane3}}, kBytes);
    ASSERT_EQ(cmd("kelvane3 playback generate 0 0 long-reset 100"),
              "# Generated 1, 1 Resets\n* 0\n");
    Samples img = memory(0, kBytes);
    auto s1 = [&](std::size_t t) { return img[2 * t]; };     // stream 1 first in each row
    auto s0 = [&](std::size_t t) { return img[2 * t + 1]; }; // then stream 0
    EXPECT_EQ((Samples{s1(0), s0(0), s1(61999)}), (Samples{1001, 201, 63000}));
    EXPECT_EQ(s1(62000), 0xFFFF);
    EXPECT_EQ(s1(62001), static_cast<std::uint16_t>(63001 - 3155.1));
    EXPECT_EQ(s1(62019), 3054);
    EXPECT_EQ(s1(62020), 0x0000);
    EXPECT_EQ((Samples{s1(62021), s1(62124), s1(62125)}), (Samples{4, 4, 5}));
    EXPECT_EQ(s0(65329), 65530);
    EXPECT_EQ(s0(65330), 0xFFFF);

    // A memory that ends inside stream 1's reset ends it there.
    sim->ok("dma-status c0 stream 1 0 0 0 0 0 0 " + std::to_string(62010 * 4));
    ASSERT_EQ(cmd("kelvane3 playback generate 0 0 long-reset 100"),
              "# Generated 0, 0 Resets\n* 0\n");
    img = memory(0, 62010 * 4);
    EXPECT_EQ(s1(62008), static_cast<std::uint16_t>(63001 - 8 * 3155.1));
    EXPECT_EQ(s1(62009), 0x0000);

    // inc-reset alone: resets end at 0, each one a unit lower than the last.
    sim->ok("dma-status c0 stream 1 0 0 0 0 0 0 " + std::to_string(62100 * 4));
    ASSERT_EQ(cmd("kelvane3 playback generate 0 0 inc-reset"), "# Generated 0, 1 Resets\n* 0\n");
    img = memory(0, 62100 * 4);
    // The level restarts at -1 after the reset: 4 from row 62021 to 62025.
    EXPECT_EQ((Samples{s1(62000), s1(62019), s1(62020), s1(62021), s1(62025), s1(62026)}),
              (Samples{0xFFFF, static_cast<std::uint16_t>(63001 - 19 * 3150.1), 0, 4, 4, 5}));

    // The noisy default on 100 rows: each stream near its level.
    sim->ok("dma-status c0 stream 1 0 0 0 0 0 0 400");
    ASSERT_EQ(cmd("kelvane3 playback generate 0 0"), "# Generated 0, 0 Resets\n* 0\n");
    img = memory(0, 400);
    for (std::size_t t = 0; t < 100; ++t) {
        EXPECT_NEAR(s1(t), 1000.0, 7 * 6) << t;
        EXPECT_NEAR(s0(t), 200.0, 5 * 6) << t;
    }
    EXPECT_NE(s1(0), s1(1)) << "noise";

    sim->ok("dma-status c0 stream 1 0 0 0 0 0 0 16");
    ASSERT_EQ(cmd("kelvane3 playback generate 0 0 simple32"), "# Generated 0, 0 Resets\n* 0\n");
    EXPECT_EQ(sim->peek("c0", "dmabuf1", 0, 4), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(run_flags().find("0000000D") != std::string::npos, true);
}

// Eight or sixteen streams on a Kelvane4, twelve-stream firmware refusing
// sixteen, and the Mini's single stream over rows of two.
TEST_F(PlaybackCommands, GenerateOnEightSixteenAndOneStream) {
    constexpr std::uint32_t kRows = 30001, kBytes = kRows * 16;
    start({{"gen2", kKelvane4}}, kBytes);
    ASSERT_EQ(cmd("kelvane3 playback generate 0 0 ramp"),
              "# RMW on scope control and FFFFFEFF, or 00000000\n# Generated 0, 0 Resets\n* 0\n");
    Samples img = memory(0, kBytes);
    EXPECT_EQ(Samples(img.begin() + 24, img.begin() + 32), (Samples{3, 6, 9, 12, 15, 18, 21, 24}));
    EXPECT_EQ(img[8 * 30000 + 7], 43392);

    sim->ok("dma-status c0 stream 1 0 0 0 0 0 0 3200");
    ASSERT_EQ(cmd("kelvane3 playback generate 0 0"),
              "# RMW on scope control and FFFFFEFF, or 00000000\n# Generated 0, 0 Resets\n* 0\n");
    img = memory(0, 3200);
    for (std::size_t t : {0u, 1u, 199u}) {
        EXPECT_NEAR(img[8 * t], 1000.0, 42) << "stream 1 in column 0 of row " << t;
        EXPECT_NEAR(img[8 * t + 1], 200.0, 30) << "stream 0 in column 1 of row " << t;
        EXPECT_EQ(Samples(img.begin() + long(8 * t + 2), img.begin() + long(8 * t + 8)),
                  Samples(6, 0));
    }
    ASSERT_EQ(cmd("kelvane3 playback generate 0 0 ramp enb16chan"),
              "# RMW on scope control and FFFFFFFF, or 00000100\n# Generated 0, 0 Resets\n* 0\n");
    EXPECT_EQ(memory(0, 3200)[16 * 2 + 15], 32);
    EXPECT_EQ(reg4(0) & 0x100, 0x100u);

    start({{"gen2", kKelvane4, 2}}, 192);
    EXPECT_EQ(cmd("kelvane3 playback generate 0 0 ramp enb16chan"),
              "! ERROR: Requeted 16 streams, but firmware supports only 12\n* -1\n");
    EXPECT_EQ(uploads(0), 0);

    start({{"gen2", kMini, 0, 0x30}}, 64, "no-create no-udp");
    ASSERT_EQ(cmd("kelvane3 playback generate 0 0 ramp"), "# Generated 0, 0 Resets\n* 0\n");
    img = memory(0, 64);
    EXPECT_EQ(Samples(img.begin(), img.begin() + 16), ramp(16, 0));
    EXPECT_EQ(Samples(img.begin() + 16, img.end()), Samples(16, 0)) << "the second half stays 0";

    // A memory that holds no row is refused, and nothing is loaded.
    const struct {
        std::uint32_t bytes;
        const char *command, *reply;
    } no_row[] = {
        {0, "kelvane3 playback generate 0 0",
         "! ERROR: The playback memory of 0 bytes holds no row of 2 streams\n* -1\n"},
        {2, "kelvane3 playback generate 0 0 ramp",
         "! ERROR: The playback memory of 2 bytes holds no row of 2 streams\n* -1\n"},
        {0, "kelvane3 playback generate-high-rate 0 0 20",
         "! ERROR: The playback memory of 0 bytes holds no row of 1 streams\n* -1\n"},
    };
    for (const auto &k : no_row) {
        SCOPED_TRACE(k.command);
        const int before = uploads(0);
        sim->ok("dma-status c0 stream 1 0 0 0 0 0 0 " + std::to_string(k.bytes));
        EXPECT_EQ(cmd(k.command), k.reply);
        EXPECT_EQ(uploads(0), before);
    }
}

// An event-shape module of 8 rows of 201 doubles: row 5 a step of
// `height` from sample 25 (its height the last value), kept linked.
struct ShapeModule {
    mh_com *head = nullptr;
    ShapeModule(const std::string &name, double height) {
        auto r = ko::datamod::make_module(
            ko::datamod::make_request(name.c_str(), 201, 8, "Sample", "Row", DATA_DOUBLE), &head);
        EXPECT_EQ(r.status, ko::datamod::MakeStatus::created) << name;
        for (int i = 25; i < 201; ++i) *static_cast<double *>(vy_get_ptr(r.mod, i, 5, 0)) = height;
    }
    ~ShapeModule() {
        if (head) _os_unlink(head);
    }
};

TEST_F(PlaybackCommands, GenerateFromEventShapes) {
    constexpr std::uint32_t kRows = 1024, kBytes = kRows * 16;
    start({{"gen2", kKelvane4}}, kBytes);
    ShapeModule shape("gen_shape", 100.0), p0("pulse_00", 100.0), p1("pulse_01", 200.0);
    ASSERT_EQ(cmd("kelvane3 playback generate-module 0 0 'gen_shape'"),
              "iscale=0, scale[0]=1.375, scale[1]=1\n# Generated 0, 0 Resets\n* 0\n");
    Samples img = memory(0, kBytes);
    for (int s : {0, 7}) {
        const Samples c = column(img, 8, s);
        EXPECT_EQ((Samples{c[24], c[25], c[50], c[69], c[94], c[392], c[404], c[511], c[537]}),
                  (Samples{100, 237, 337, 437, 547, 0xFFFF, 0x0000, 100, 237}))
            << "stream " << s << ": events at rows 0, 25, 44, 69 of each chunk";
    }
    EXPECT_EQ(reg4(0) & 0x100, 0u);
    uploads(0);

    const struct {
        const char *args;
        const char *reply;
    } refused[] = {
        {"'gen_shape' cal simple", "! ERROR: Please specify at most one pattern type\n* -1\n"},
        {"'gen_shape' unused", "! ERROR: pattern unused (ScanRate) is not available\n* -1\n"},
        {"'gen_shape' diff-streams 9",
         "! ERROR: Requested 9 differetn streams but hardware only supports 8\n* -1\n"},
        {"'gen_shape' calc-fine 20 calc-width 30",
         "! ERROR: Total number of fine x width variations = 20 x 30 must be < 512\n* -1\n"},
        {"'gen_shape' hgt-sep 4 hs-num-hgt 10 hs-vary-2nd 0.1",
         "! ERROR: With num_t=1024, base_separation=512,num_sep=4, num_hgt=10 => "
         "num_perm_vary_2nd=0. Suggest reduce num_sep or num_hgt\n* -1\n"},
        {"'gen_shape' hgt-sep 0", "! ERROR: hgt-sep must be 1 or more, not 0\n* -1\n"},
        {"'nope'", "! Cannot link to data module nope\n* -1\n"},
    };
    for (const auto &r : refused)
        EXPECT_EQ(cmd(std::string("kelvane3 playback generate-module 0 0 ") + r.args), r.reply)
            << r.args;
    EXPECT_EQ(uploads(0), 0) << "nothing uploaded";

    // One module per stream: pulse_00 into stream 0, pulse_01 into 1.
    ASSERT_EQ(cmd("kelvane3 playback generate-module 0 0 'pulse_' diff-streams 2"),
              "iscale=0, scale[0]=1.375, scale[1]=1\niscale=0, scale[0]=1.375, scale[1]=1\n"
              "# Generated 0, 0 Resets\n* 0\n");
    img = memory(0, kBytes);
    EXPECT_EQ(column(img, 8, 0)[25], 237);
    EXPECT_EQ(column(img, 8, 1)[25], 375);
    EXPECT_EQ(column(img, 8, 2), Samples(kRows, 0));

    // Trains of growing spacing and idealised events end at the baseline.
    ASSERT_EQ(cmd("kelvane3 playback generate-module-rate 0 0 'gen_shape'"),
              "# Generated 0, 0 Resets\n* 0\n");
    img = memory(0, kBytes);
    EXPECT_EQ(column(img, 8, 3)[0], 100);
    EXPECT_EQ(column(img, 8, 3)[kRows - 1], 100);
    const std::string hr = cmd("kelvane3 playback generate-high-rate 0 0 8");
    EXPECT_EQ(hr.rfind("# WARNING: period 8 < 12 will over run the FIFO in the energy "
                       "calculation block\n# Generated ",
                       0),
              0u)
        << hr;
    EXPECT_NE(hr.find(" resets \n* 0\n"), std::string::npos) << hr;
    img = memory(0, kBytes);
    const Samples c = column(img, 8, 5);
    EXPECT_EQ(c[0], 100);
    EXPECT_GT(c[1], 100 + 33);
    for (int t = 3; t < 8; ++t) EXPECT_NEAR(c[std::size_t(t)], c[3], 10) << "flat to the period";
    EXPECT_GT(c[9], c[8]) << "the next event rises";
    EXPECT_EQ(c[kRows - 1], 100);
}

TEST_F(PlaybackCommands, AnalyseNeedsAScopeModule) {
    start({{"gen2", kKelvane4}}, 64);
    EXPECT_EQ(cmd("kelvane3 playback analyse-gen-mod 0 'res'"),
              "! ERROR: Path 0 has no scope data module to analyse\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 playback analyse-gen-mod 0 'res' num-sep 0"),
              "! ERROR: num-sep (0) and num-hgt (100) must be 1 or more\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 playback analyse-gen-mod 0 '" + std::string(110, 'r') + "'"),
              "! ERROR: Root module name " + std::string(110, 'r') +
                  " is too long for its suffixes (120 characters)\n* -1\n");
}

// A scope recording of 2 heights x 2 separations: chunk p of channel 0
// holds p OTD rises (the first on the chunk's first sample) and one CFD
// rise; the averages, the chunk counts and the resolving separations.
TEST_F(PlaybackCommands, AnalyseCountsRisesPerChunk) {
    start({{"gen2", kKelvane4}}, 64, "no-udp", 0x20000);
    mh_com *head = nullptr;
    mh_data *m = nullptr;
    const char *name = "klv3_scope0";
    ASSERT_GE(_os_link(&name, &head, &m, nullptr, nullptr), 0);
    auto *mod = reinterpret_cast<KLV3ScopeModule *>(m);
    std::int32_t num_t = 0;
    std::memcpy(&num_t, reinterpret_cast<const char *>(m) + offsetof(klv3_scope_module_head, num_t),
                4);
    int bit = 0;
    std::uint16_t *dig = nullptr;
    const auto kind =
        klv3_scope_stream_details(mod, 0, 0, nullptr, &bit, &dig, nullptr, nullptr, nullptr);
    const int inc = klv3_scope_mod_get_inc(mod);
    if (kind == Klv3ScopeStream_Error || !dig || num_t < 4 * 512) {
        munlink(head);
        GTEST_SKIP() << "the scope module of this configuration has no marks to fill (num_t "
                     << num_t << ")";
    }
    const int chunks = num_t / 512;
    for (int p = 0; p < chunks; ++p) {
        std::uint16_t *at = dig + std::size_t(p) * 512 * std::size_t(inc);
        for (int i = 0; i < 512; ++i)
            at[std::size_t(i) * std::size_t(inc)] &= static_cast<std::uint16_t>(~(11u << bit));
        for (int r = 0; r < p % 4; ++r)
            at[std::size_t(10 * r) * std::size_t(inc)] |= static_cast<std::uint16_t>(1u << bit);
        at[100 * std::size_t(inc)] |= static_cast<std::uint16_t>(2u << bit);
    }
    const std::string r = cmd("kelvane3 playback analyse-gen-mod 0 'an' num-sep 2 num-hgt 2");
    ASSERT_EQ(r.substr(r.size() - 4), "* 0\n") << r;
    EXPECT_EQ(r.rfind("# Card=0, Chan of card=0 => Chan=0\n", 0), 0u) << r;
    const char *names[] = {"an_num", "an_otd", "an_cfd", "an_sep_summary"};
    mh_com *heads[4] = {};
    void *mods[4] = {};
    for (int i = 0; i < 4; ++i) {
        mh_data *d = nullptr;
        ASSERT_GE(_os_link(&names[i], &heads[i], &d, nullptr, nullptr), 0) << names[i];
        mods[i] = d;
    }
    // Chunk p: separation p mod 2, height (p / 2) mod 2; p mod 4 OTD rises.
    for (int hgt = 0; hgt < 2; ++hgt)
        for (int sep = 0; sep < 2; ++sep) {
            int n = 0;
            double otd = 0;
            for (int p = 0; p < chunks; ++p)
                if (p % 2 == sep && (p / 2) % 2 == hgt) {
                    ++n;
                    otd += p % 4;
                }
            EXPECT_EQ(*static_cast<std::int32_t *>(vy_get_ptr(mods[0], hgt, sep, 0)), n);
            EXPECT_DOUBLE_EQ(*static_cast<double *>(vy_get_ptr(mods[1], hgt, sep, 0)), otd / n);
            EXPECT_DOUBLE_EQ(*static_cast<double *>(vy_get_ptr(mods[2], hgt, sep, 0)), 1.0);
        }
    // Height 0: OTD averages 0 then 1 never reach 1.5: 2 + 10; height 1:
    // 2 then 3: from the start, 0.
    EXPECT_DOUBLE_EQ(*static_cast<double *>(vy_get_ptr(mods[3], 0, 0, 0)), 12.0);
    EXPECT_DOUBLE_EQ(*static_cast<double *>(vy_get_ptr(mods[3], 1, 0, 0)), 0.0);
    for (auto *h : heads) munlink(h);
    munlink(head);
}

} // namespace

namespace {

// An upload the card never confirms whole fails after its resend passes;
// datagrams waiting on the scope socket from an earlier exchange (empty
// ones among them) are all drained before an upload, so none is taken for
// an acknowledge.
TEST_F(PlaybackCommands, UnconfirmedUploadsFailAndStaleDatagramsOfAnyLengthAreDrained) {
    start({{"gen1", kKelvane3}}, 400);
    sim->ok("check-desc c0 7 0");
    const std::string reply = cmd("kelvane3 playback generate 0 0");
    EXPECT_NE(reply.find("card 0 holds 0 of 1 frames of the upload complete after 5 resend "
                         "passes"),
              std::string::npos)
        << reply;
    EXPECT_EQ(reply.rfind("! ", 0), 0u) << reply;
    EXPECT_EQ(reply.substr(reply.find("\n* ") + 1, 3), "* -") << reply;
    EXPECT_EQ(uploads(0), 6 + 5) << "six uploads of one datagram, five resend requests";

    sim->ok("check-desc c0 7 1");
    // Empty and stale datagrams from the card's 10G address and data port
    // to the host's scope socket, more than the upload's retries.
    ko::unique_fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(s);
    const int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_port = to.sin_port = htons(30124);
    ::inet_pton(AF_INET, "127.0.0.65", &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.64", &to.sin_addr);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr *>(&from), sizeof from), 0)
        << std::strerror(errno);
    const std::vector<std::uint8_t> stale(24, 0xEE);
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(::sendto(s.get(), stale.data(), 0, 0, reinterpret_cast<const sockaddr *>(&to),
                           sizeof to),
                  0);
        ASSERT_EQ(::sendto(s.get(), stale.data(), stale.size(), 0,
                           reinterpret_cast<const sockaddr *>(&to), sizeof to),
                  24);
    }
    EXPECT_EQ(cmd("kelvane3 playback generate 0 0"), "# Generated 0, 0 Resets\n* 0\n");
}

} // namespace
