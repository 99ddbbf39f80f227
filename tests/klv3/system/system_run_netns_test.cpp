// Whole systems opened through klv3_config against one board simulator:
// Kelvane3 (32-bit events), Kelvane4 (farm mode) and Kelvane3 Mini systems
// of one and several cards, every card at the addresses derived from an
// explicit 127.0.0.x base address.  Each is found in place (connections,
// 10G links, modules, memory layout, streams), run end to end and closed;
// failures after the path exists leave nothing behind.  A private network
// namespace holds the addresses and ports, a private /dev/shm the modules.

#include "klv3/control/kelvane3_format.h"
#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/readout/kelvane3_hist_hgt64.h"
#include "klv3/setup/kelvane3_sysconfig.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"
#include "ko_test/eventually.h"
#include "netns.h"
#include "private_shm.h"
#include "udp_sim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ko_test::Klv3Sim;
using Words = std::vector<std::uint32_t>;
using ko_test::eventually;

// The system's base texts: cards at .101, .102, ..., host 10G addresses
// at .164 + 4k, card 10G addresses one above.  The MAC's fifth field is
// 16: as a hexadecimal text it would reach the card as 0x16.
const char kBase[] = "127.0.0.100";
const char kMac[] = "2.0.0.0.16.0";
constexpr int kPort = 30123;

std::string err() {
    return klv3_get_error_message();
}

std::string addr(int last) {
    return "127.0.0." + std::to_string(last);
}

bool exists(const std::string &name) {
    struct stat st {};
    return ::stat(("/dev/shm/" + name).c_str(), &st) == 0;
}

// The counters that are not zero, as "index=value" (for failure messages).
std::string nonzero(const Words &w) {
    std::string s;
    for (std::size_t i = 0; i < w.size(); ++i)
        if (w[i]) s.append(" ").append(std::to_string(i)).append("=").append(std::to_string(w[i]));
    return s;
}

int valid_paths() {
    int n = 0;
    for (int p = 0; p < KLV3_NUM_PATHS; ++p) n += Klv3Sys[p].valid != 0;
    return n;
}

// Whether a UDP port of this address is free (nothing of a closed system
// keeps it).
bool udp_free(const std::string &address, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// A card as the simulator placed it and as the library must find it.
struct Placed {
    std::string name, control, host10g, fem10g;
};

class SystemRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // Control addresses .101-.106, host and card 10G addresses from .164.
        std::vector<std::string> aliases;
        for (int d = 101; d <= 106; ++d) aliases.push_back(addr(d));
        for (int d = 164; d < 164 + 4 * 6; ++d) aliases.push_back(addr(d));
        const std::string why = ko_test::enter_private_netns(aliases);
        if (!why.empty())
            GTEST_SKIP() << "needs a private network namespace (unshare -n as root): " << why;
        KO_REQUIRE_PRIVATE_SHM();
        ::unsetenv("KLV3READOUT");
        ::unsetenv("KLV3PROGRESS");
        sim = std::make_unique<Klv3Sim>();
    }
    void TearDown() override {
        if (!sim) return;
        for (const Placed &c : cards) {
            sim->control("udp " + c.name + " stop");
            sim->control("farm " + c.name + " stop");
        }
        for (int p = 0; p < KLV3_NUM_PATHS; ++p)
            if (Klv3Sys[p].valid && Klv3Sys[p].type == 1) klv3_close(p, Klv3UnlinkAll);
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkAll);
        ::unsetenv("KLV3READOUT");
    }

    // Places the cards of a system with the simulator's own derivation and
    // gives each its firmware identity.
    void place(const std::string &prefix, const std::string &gen, int n, int index,
               std::uint32_t rev, int slots, std::uint32_t w2, bool mini = false) {
        std::istringstream lines(sim->ok("system " + prefix + " " + gen + " " + kBase + " " +
                                         std::to_string(n) + " index=" + std::to_string(index) +
                                         " port=" + std::to_string(kPort) + (mini ? " mini" : "")));
        cards.clear();
        for (std::string line; std::getline(lines, line);) {
            // "* card NAME GEN ADDR P1 P2 host10g=H fem10g=F"
            std::istringstream w(line);
            std::string star, card, gen_, p1, p2, h, f;
            Placed c;
            w >> star >> card >> c.name >> gen_ >> c.control >> p1 >> p2 >> h >> f;
            c.host10g = h.substr(h.find('=') + 1);
            c.fem10g = f.substr(f.find('=') + 1);
            cards.push_back(c);
            sim->board(c.name, rev, slots, 0, 0, w2);
            // The hardware scalers' frames the firmware lays out.
            if (gen == "gen1") sim->ok("dma-status " + c.name + " stream 4 0 0 0 0 16");
        }
        ASSERT_EQ(cards.size(), static_cast<std::size_t>(n));
    }
    KLV3Path &leaf(int path, int card) {
        return Klv3Sys[path].type == 1 ? Klv3Sys[Klv3Sys[path].sub_path[card]] : Klv3Sys[path];
    }
    // Every card has its address texts, one connection and its 10G block
    // programmed with the card's MAC (decimal fields) and the host port.
    void expect_in_place(int path, int index) {
        for (std::size_t i = 0; i < cards.size(); ++i) {
            SCOPED_TRACE(cards[i].name);
            const KLV3Path &l = leaf(path, static_cast<int>(i));
            const int k = index + static_cast<int>(i);
            EXPECT_EQ(cards[i].control, addr(101 + k));
            EXPECT_EQ(l.host10GIPaddr, cards[i].host10g);
            EXPECT_EQ(l.fem10GIPaddr, cards[i].fem10g);
            EXPECT_EQ(l.femMACaddr, "2.0.0.0.16." + std::to_string(2 * k));
            EXPECT_EQ(l.startingCard, index);
            EXPECT_EQ(sim->connections(cards[i].name), 1);
        }
    }
    void expect_links(int path) {
        for (std::size_t i = 0; i < cards.size(); ++i) {
            SCOPED_TRACE(cards[i].name);
            const int k = Klv3Sys[path].startingCard + static_cast<int>(i);
            const Words mac = sim->peek(cards[i].name, "rdma", 0, 2);
            EXPECT_EQ(mac[0], 0x00000002u);
            EXPECT_EQ(mac[1] & 0xFFFF, 0x10u | static_cast<std::uint32_t>(2 * k) << 8);
            // The scope socket holds the data port of the host 10G address.
            EXPECT_FALSE(udp_free(cards[i].host10g, kPort + 1));
        }
    }
    void expect_closed() {
        for (const Placed &c : cards) {
            EXPECT_TRUE(sim->wait_connections(c.name, 0)) << c.name;
            EXPECT_TRUE(udp_free(c.host10g, kPort + 1)) << c.host10g;
            EXPECT_TRUE(udp_free(c.host10g, kPort + 2)) << c.host10g;
        }
        EXPECT_EQ(valid_paths(), 0);
    }
    std::uint32_t timing_a(const Placed &c, bool newer) {
        return sim->regpeek(c.name, newer ? 31 : 15, 15, 2)[0];
    }

    std::unique_ptr<Klv3Sim> sim;
    std::vector<Placed> cards;
};

// Kelvane3 cards of four channels sending 32-bit events, with hardware
// scalers.
TEST_F(SystemRun, Kelvane3SystemsRunEndToEnd) {
    for (int n : {1, 3}) {
        SCOPED_TRACE(n);
        const int index = n == 1 ? 0 : 2;
        place("k", "gen1", n, index, 0x00001005, 4, 0);
        const int path = klv3_config(n, 2, kBase, kPort, kMac, -1, 1, nullptr, 0, index);
        ASSERT_GE(path, 0) << err();
        expect_in_place(path, index);
        expect_links(path);
        const KLV3Path &p = Klv3Sys[path];
        ASSERT_EQ(klv3_get_num_chan(path), 4 * n);
        // Modules: every channel's histogram (two digits beyond ten
        // channels) and the scope module; the layout each card reported.
        for (int c = 0; c < 4 * n; ++c) {
            char name[64];
            std::snprintf(name, sizeof name, n > 2 ? "klv3_sys%d_chan%02d" : "klv3_sys%d_chan%d",
                          index, c);
            EXPECT_TRUE(exists(name)) << name;
        }
        EXPECT_TRUE(exists("klv3_scope" + std::to_string(index)));
        EXPECT_EQ(p.total_lwords_per_card, 0x4000 / 4 * 2);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(leaf(path, i).total_lwords_per_card, 0x2000);
            const std::string log = sim->ok("dma " + cards[i].name + " log");
            EXPECT_NE(log.find(" 2 0x0\n"), std::string::npos) << log; // the layout
        }
        EXPECT_EQ(p.sync_mode, 1);

        // A run: events of every card, held until the start, counted once.
        ASSERT_EQ(klv3_histogram_clear(path, -1, -1, -1, -1), 0) << err();
        for (int i = 0; i < n; ++i) {
            // Card i: channel 0 bin 10 + i twice, channel 3 frame 1 bin 7 once.
            const std::string w =
                "0x" + std::to_string(10 + i) + ",0x" + std::to_string(10 + i) + ",0x30001007";
            sim->ok("udp " + cards[i].name + " send per=2 run=1 words=" + w);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        for (const Placed &c : cards) EXPECT_EQ(ko_test::udp_status(*sim, c.name).datagrams, 0u);
        ASSERT_EQ(klv3_histogram_start(path, -1), 0) << err();
        for (const Placed &c : cards) {
            EXPECT_EQ(timing_a(c, false) & 0xB0000000u, 0xB0000000u) << c.name;
            ASSERT_TRUE(
                eventually([&] { return ko_test::udp_status(*sim, c.name).state == "done"; }));
        }
        Words all(static_cast<std::size_t>(2 * 4 * n * 4096));
        auto at = [&](int frame, int chan, int bin) {
            return static_cast<std::size_t>((frame * 4 * n + chan) * 4096 + bin);
        };
        Words expected(all.size(), 0);
        for (int i = 0; i < n; ++i) {
            expected[at(0, 4 * i, 0x10 + i)] = 2;
            expected[at(1, 4 * i + 3, 7)] = 1;
        }
        ASSERT_TRUE(eventually([&] {
            return klv3_histogram_read4d(path, all.data(), 0, 0, 0, 0, 4096, 1, 4 * n, 2) == 0 &&
                   all == expected;
        })) << err()
            << "\n got" << nonzero(all) << "\n expected" << nonzero(expected);
        ASSERT_EQ(klv3_histogram_stop(path, -1), 0) << err();
        for (const Placed &c : cards) EXPECT_EQ(timing_a(c, false) & 0xB0000000u, 0u) << c.name;

        ASSERT_EQ(klv3_close(path, Klv3UnlinkCreated), 0);
        expect_closed();
        EXPECT_FALSE(exists("klv3_sys" + std::to_string(index) + "_chan0"));
        EXPECT_FALSE(exists("klv3_scope" + std::to_string(index)));
    }
}

// A second identical request finds its path and only initialises again;
// each unlink mode keeps or removes the names; klv3_shm_unlink removes all.
TEST_F(SystemRun, RepeatedRequestsAndUnlinkModes) {
    place("k", "gen1", 2, 0, 0x00001005, 4, 0);
    const auto open = [&] { return klv3_config(2, 2, kBase, kPort, kMac, -1, 1, "scope_k", 0, 0); };
    const int path = open();
    ASSERT_GE(path, 0) << err();
    const std::uint64_t mark[2] = {sim->log_next("k0"), sim->log_next("k1")};
    EXPECT_EQ(open(), path) << err();
    for (int i = 0; i < 2; ++i) {
        const auto since = sim->log(cards[i].name, mark[i]);
        EXPECT_TRUE(ko_test::of_kind(since, "open").empty());
        EXPECT_FALSE(ko_test::of_kind(since, "req").empty()) << "registers initialised again";
    }
    EXPECT_EQ(valid_paths(), 3);
    // Without initialisation the same request is the same path too.
    EXPECT_EQ(klv3_config_init(2, 2, kBase, kPort, kMac, -1, 1, "scope_k", 0, 0, Klv3Init_None,
                               Klv3mRd_Auto, KelvaneReal),
              path);

    const struct {
        int mode;
        bool kept;
    } modes[] = {{Klv3UnlinkNone, true}, {Klv3UnlinkCreated, false}, {Klv3UnlinkAll, false}};
    for (const auto &m : modes) {
        SCOPED_TRACE(m.mode);
        const int p = open();
        ASSERT_GE(p, 0) << err();
        ASSERT_EQ(klv3_close(p, m.mode), 0);
        expect_closed();
        for (const char *name : {"klv3_sys0_chan0", "klv3_sys0_chan7", "scope_k"})
            EXPECT_EQ(exists(name), m.kept) << name;
        // The next system creates its modules afresh.
        klv3_shm_unlink(0);
        ::shm_unlink("/scope_k");
    }
    ASSERT_GE(open(), 0) << err();
    ASSERT_EQ(klv3_close(path, Klv3UnlinkNone), 0);
    EXPECT_TRUE(exists("klv3_sys0_chan7"));
    EXPECT_EQ(klv3_shm_unlink(0), 0);
    EXPECT_FALSE(exists("klv3_sys0_chan0"));
    EXPECT_FALSE(exists("klv3_sys0_chan7"));
    ::shm_unlink("/scope_k");
}

// Kelvane4 cards in farm mode (software scalers, 64-bit events per
// channel): events flow only while the run bits are set, frames count from
// each card's fixed time frame, and an all-channel, all-frame clear hands
// the software scalers their whole range.
TEST_F(SystemRun, Kelvane4FarmSystemRunsEndToEnd) {
    place("f", "gen2", 2, 0, 0x00031005, 4, 0x5010);
    const int path = klv3_config(2, 4, kBase, kPort, kMac, -1, 0, nullptr, 0, 0);
    ASSERT_GE(path, 0) << err();
    expect_in_place(path, 0);
    expect_links(path);
    KLV3Path &p = Klv3Sys[path];
    ASSERT_EQ(p.features.generation, KelvaneGen4);
    ASSERT_TRUE(p.features.farm_mode);
    ASSERT_TRUE(p.features.soft_scalers);
    ASSERT_EQ(klv3_get_num_chan(path), 8);
    EXPECT_TRUE(exists("klv3_scalers0"));
    EXPECT_TRUE(exists("klv3_tf_status0"));
    // Each channel's look-up entry names its receive port on the card's
    // host 10G address.
    for (int i = 0; i < 2; ++i) {
        in_addr a{};
        ::inet_pton(AF_INET, cards[i].host10g.c_str(), &a);
        for (int ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(sim->peek(cards[i].name, "rdma", 0x10100 + ch)[0], ntohl(a.s_addr));
            EXPECT_FALSE(udp_free(cards[i].host10g, static_cast<int>(sim->peek(
                                                        cards[i].name, "rdma", 0x10000 + ch)[0])));
        }
    }
    ASSERT_EQ(klv3_set_run_flags(path, Klv3Run_Histogram), 0) << err();
    ASSERT_EQ(klv3_histogram_clear(path, -1, -1, -1, -1), 0) << err();
    // Card 1 starts its frames at 2.
    sim->regpoke("f1", 31, 15, 3, {2});
    constexpr std::uint64_t kGood = 1u << 12 | 1u << 16;
    auto ev = [](int energy) {
        std::ostringstream o;
        o << "0x" << std::hex << (energy | kGood);
        return o.str();
    };
    // Per card: channel 1 energy 100 twice in its first frame; channel 2
    // energy 7 once in the next.
    const std::string job =
        "run=1 chan=1 events=" + ev(100) + "," + ev(100) + " eof chan=2 events=" + ev(7) + " eof";
    for (const Placed &c : cards) sim->ok("farm " + c.name + " send " + job);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (const Placed &c : cards)
        EXPECT_NE(sim->ok("farm " + c.name + " status").find("datagrams=0 "), std::string::npos);

    ASSERT_EQ(klv3_histogram_start(path, -1), 0) << err();
    for (const Placed &c : cards) EXPECT_EQ(timing_a(c, true) & 0xB0000040u, 0xB0000040u) << c.name;
    const int F = 4096;
    Words all(static_cast<std::size_t>(4 * 8 * F));
    Words expected(all.size(), 0);
    auto at = [&](int frame, int chan, int bin) {
        return static_cast<std::size_t>((frame * 8 + chan) * F + bin);
    };
    for (int i = 0; i < 2; ++i) {
        const int first = i == 0 ? 0 : 2;
        expected[at(first, 4 * i + 1, 100)] = 2;
        expected[at(first + 1, 4 * i + 2, 7)] = 1;
    }
    ASSERT_TRUE(eventually([&] {
        return klv3_histogram_read4d(path, all.data(), 0, 0, 0, 0, F, 1, 8, 4) == 0 &&
               all == expected;
    })) << err()
        << "\n got" << nonzero(all) << "\n expected" << nonzero(expected);
    ASSERT_EQ(klv3_histogram_stop(path, -1), 0) << err();
    for (const Placed &c : cards) EXPECT_EQ(timing_a(c, true) & 0xB0000000u, 0u);
    // Stopped: a new job waits.
    sim->ok("farm f0 send " + job);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_NE(sim->ok("farm f0 status").find("datagrams=0 "), std::string::npos);
    sim->ok("farm f0 stop");

    // The software scalers counted the run; a clear of everything zeroes
    // them with the histograms.
    const MOD_IMAGE3D *sc = p.scalers_mod;
    ASSERT_NE(sc, nullptr);
    const auto *words = reinterpret_cast<const std::uint32_t *>(
        reinterpret_cast<const std::byte *>(sc) + sc->data_offset);
    const std::size_t n = std::size_t{sc->num_x} * sc->num_y * sc->num_t;
    auto sum = [&] {
        std::uint64_t s = 0;
        for (std::size_t k = 0; k < n; ++k)
            s += std::atomic_ref<const std::uint32_t>(words[k]).load(std::memory_order_relaxed);
        return s;
    };
    EXPECT_NE(sum(), 0u);
    ASSERT_EQ(klv3_histogram_clear(path, -1, -1, -1, -1), 0) << err();
    EXPECT_EQ(sum(), 0u);
    ASSERT_EQ(klv3_histogram_read4d(path, all.data(), 0, 0, 0, 0, F, 1, 8, 4), 0) << err();
    EXPECT_EQ(all, Words(all.size(), 0));

    ASSERT_EQ(klv3_close(path, Klv3UnlinkAll), 0);
    expect_closed();
    EXPECT_FALSE(exists("klv3_scalers0"));
}

// Kelvane3 Mini systems: the readout mode from the request or from
// KLV3READOUT, sent to every card, and each card's streams connected.
TEST_F(SystemRun, MiniSystemsInListAndFramesModes) {
    const struct {
        int ncards;
        Klv3mReadoutMode requested;
        const char *env;
        int mode;
        const char *connected; // event list, frames, scalers
    } cases[] = {
        {1, static_cast<Klv3mReadoutMode>(3), nullptr, 3, "0 1 1"},
        {2, Klv3mRd_Auto, "list", 5, "1 0 1"},
        {2, static_cast<Klv3mReadoutMode>(3), nullptr, 3, "0 1 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        place("m", "gen2", c.ncards, 1, 0x00021005, 2, 0, true);
        if (c.env) ::setenv("KLV3READOUT", c.env, 1);
        const int path = klv3_config_init(c.ncards, 2, kBase, kPort, kMac, -1, 0, nullptr, 0, 1,
                                          Klv3Init_Normal, c.requested, KelvaneReal);
        ::unsetenv("KLV3READOUT");
        ASSERT_GE(path, 0) << err();
        expect_in_place(path, 1);
        EXPECT_EQ(Klv3Sys[path].readout_mode, c.mode);
        EXPECT_EQ(klv3_get_num_chan(path), 2 * c.ncards);
        for (const Placed &card : cards) {
            EXPECT_EQ(sim->peek(card.name, "statics", 0)[0], static_cast<std::uint32_t>(c.mode));
            EXPECT_EQ(sim->ok("mini " + card.name + " status"),
                      "* mini " + card.name + " connected " + c.connected + "\n");
        }
        EXPECT_TRUE(exists("klv3_sys1_chan0"));
        EXPECT_TRUE(exists("klv3_scalers1"));
        if (c.mode == 3) {
            // Each card's histogram frame reaches its channels' histograms.
            for (int i = 0; i < c.ncards; ++i)
                sim->ok("mini " + cards[static_cast<std::size_t>(i)].name +
                        " frame 2 0 chans=2 words=4096 value=" + std::to_string(1000 * (i + 1)));
            Words got(static_cast<std::size_t>(2 * c.ncards * 2));
            Words want;
            for (int ch = 0; ch < 2 * c.ncards; ++ch)
                for (std::uint32_t e = 0; e < 2; ++e)
                    want.push_back(static_cast<std::uint32_t>(1000 * (ch / 2 + 1)) +
                                   65536u * static_cast<std::uint32_t>(ch % 2) + 7 + e);
            EXPECT_TRUE(eventually([&] {
                return klv3_histogram_read4d(path, got.data(), 7, 0, 0, 0, 2, 1, 2 * c.ncards, 1) ==
                           0 &&
                       got == want;
            })) << err();
        }
        // The same request in another readout mode is refused.
        EXPECT_EQ(klv3_config_init(c.ncards, 2, kBase, kPort, kMac, -1, 0, nullptr, 0, 1,
                                   Klv3Init_Normal, Klv3mRd_Passive, KelvaneReal),
                  -1);
        EXPECT_EQ(err(), "klv3_config: Cannot change readoutmode of Kelvane3mini. previous=" +
                             std::to_string(c.requested) +
                             ", requested=256 Please restart application (kelvane3.server)");
        ASSERT_EQ(klv3_close(path, Klv3UnlinkAll), 0);
        expect_closed();
        EXPECT_FALSE(exists("klv3_scalers1"));
    }
}

// A failure after the path exists closes it: no path, connection, socket
// or module stays, and the identical request made again succeeds.  A
// failing initialisation of a path already open keeps it.
TEST_F(SystemRun, FailuresAfterThePathExistLeaveNothingBehind) {
    place("k", "gen1", 2, 0, 0x00001005, 4, 0);
    const auto open = [&] { return klv3_config(2, 2, kBase, kPort, kMac, -1, 1, nullptr, 0, 0); };
    int blocker = -1;
    const struct {
        const char *what;
        std::function<void()> fault, mend;
        const char *text;
    } steps[] = {
        {"memory layout refused by card 1", [&] { sim->ok("personality k1 2 5"); },
         [&] { sim->ok("personality k1 2 0"); },
         "klv3_do_config: klv3_dma_config_memory: Error writing stream_mask 0x0: return code 5 : "
         "returns 5"},
        {"host port of card 1 taken",
         [&] {
             blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
             sockaddr_in sa{};
             sa.sin_family = AF_INET;
             sa.sin_port = htons(kPort + 2);
             ::inet_pton(AF_INET, cards[1].host10g.c_str(), &sa.sin_addr);
             ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
         },
         [&] { ::close(blocker); }, "klv3_config: klv3_config_histogram_udp"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        s.fault();
        EXPECT_EQ(open(), -1);
        EXPECT_EQ(err().rfind(s.text, 0), 0u) << err();
        for (const Placed &c : cards) EXPECT_TRUE(sim->wait_connections(c.name, 0)) << c.name;
        EXPECT_EQ(valid_paths(), 0);
        EXPECT_TRUE(udp_free(cards[0].host10g, kPort + 1));
        EXPECT_TRUE(udp_free(cards[0].host10g, kPort + 2));
        EXPECT_FALSE(exists("klv3_sys0_chan0"));
        EXPECT_FALSE(exists("klv3_scope0"));
        s.mend();
        const int path = open();
        ASSERT_GE(path, 0) << err();
        ASSERT_EQ(klv3_close(path, Klv3UnlinkCreated), 0);
        expect_closed();
    }

    // Initialisation of an open path: the failure is returned, the path
    // stays open and remembered (another readout mode meets the remembered
    // request).
    const int path = open();
    ASSERT_GE(path, 0) << err();
    // Card 0 goes away: its connection closes and it takes no new one.
    sim->ok("refuse k0 on");
    sim->ok("kick k0");
    EXPECT_LT(open(), 0);
    EXPECT_EQ(err().rfind("klv3_config: ", 0), 0u) << err();
    EXPECT_TRUE(Klv3Sys[path].valid);
    EXPECT_EQ(klv3_config_init(2, 2, kBase, kPort, kMac, -1, 1, nullptr, 0, 0, Klv3Init_Normal,
                               Klv3mRd_Passive, KelvaneReal),
              -1);
    EXPECT_EQ(err(), "klv3_config: Cannot change readoutmode of Kelvane3mini. previous=0, "
                     "requested=256 Please restart application (kelvane3.server)");
    ASSERT_EQ(klv3_close(path, Klv3UnlinkCreated), 0);
    expect_closed();
}

// Texts longer than a remembered field are refused before anything is
// connected.
TEST_F(SystemRun, OverlongTextsAreRefusedUntouched) {
    place("k", "gen1", 1, 0, 0x00001005, 4, 0);
    const std::string ip = "127.000.000.0100"; // 16 characters: accepted
    const std::string long_ip = ip + "0", long_mac = std::string(kMac) + ".0000000";
    const std::string long_name(101, 'm');
    const struct {
        const char *ip, *mac, *name, *text;
    } cases[] = {
        {long_ip.c_str(), kMac, nullptr,
         "klv3_config: base IP address '127.000.000.01000' is longer than 16 characters"},
        {kBase, long_mac.c_str(), nullptr,
         "klv3_config: base MAC address '2.0.0.0.16.0.0000000' is longer than 18 characters"},
        {kBase, kMac, long_name.c_str(), nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(klv3_config(1, 2, c.ip, kPort, c.mac, -1, 1, c.name, 0, 0), -1);
        if (c.text)
            EXPECT_EQ(err(), c.text);
        else
            EXPECT_EQ(err(),
                      "klv3_config: module name '" + long_name + "' is longer than 100 characters");
    }
    EXPECT_TRUE(ko_test::of_kind(sim->log("k0"), "open").empty());
    EXPECT_EQ(valid_paths(), 0);
    // A field at its limit is kept whole.
    const int path = klv3_config(1, 2, ip.c_str(), kPort, kMac, -1, 0, nullptr, 0, 0);
    ASSERT_GE(path, 0) << err();
    EXPECT_EQ(klv3_config(1, 2, ip.c_str(), kPort, kMac, -1, 0, nullptr, 0, 0), path);
}

} // namespace
