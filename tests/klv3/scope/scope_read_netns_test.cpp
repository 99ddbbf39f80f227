// Scope data read: simulated cards send their scope buffers through their
// 10G transmit engine (DMA stream 6) to the scope sockets of a configured
// system, which reassembles them into the scope module, asking for what was
// lost again; Kelvane3 Mini buffers come through the transport.  Cards on
// their own loopback addresses in a private network namespace, the module
// in a private /dev/shm.

#include "common/stop_question.h"
#include "fixed_ports.h"
#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/scope/kelvane3_scope_raw.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_fem.h"
#include "klv3sim_harness.h"
#include "ko_test/eventually.h"
#include "ko_test/tempdir.h"
#include "ko_test/timing.h"
#include "netns.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ko_test::Klv3Sim;

const char kHostIP[] = "127.0.0.10";
const std::vector<std::string> kCtl = {"127.0.0.2", "127.0.0.3"};    // card transports
const std::vector<std::string> kTenG = {"127.0.0.20", "127.0.0.21"}; // cards' 10G addresses
const char *const kNames[] = {"c0", "c1"};
const char kMAC[] = "2.0.0.0.0.1";
constexpr int kCardPort = 0x2000;
constexpr int kHostPort = 30300; // card i's scope socket: kHostPort + i
constexpr std::uint32_t kKelvane3 = 0x00001005, kKelvane4 = 0x00031000, kMini = 0x00021001;
constexpr std::uint32_t kFarm = 0x30; // third feature word of farm-mode firmware

std::string err() {
    return klv3_get_error_message();
}

// The simulator's sample n of buffer b on the card of pattern number k.
std::uint16_t pattern(int k, int b, std::uint64_t n) {
    const std::uint64_t m = n / 2;
    if (n % 2 == 0) return static_cast<std::uint16_t>(m & 0xFFFF);
    return static_cast<std::uint16_t>(k << 12 | b << 8 | ((m >> 16) & 0xFF));
}

// The first sample (if any) of `count` at `at` that is not buffer b of
// card k, as text; empty when all match.
std::string mismatch(const std::uint16_t *at, int k, int b, std::uint64_t count) {
    for (std::uint64_t n = 0; n < count; ++n)
        if (at[n] != pattern(k, b, n))
            return "sample " + std::to_string(n) + " is " + std::to_string(at[n]) + ", not " +
                   std::to_string(pattern(k, b, n));
    return {};
}

class ScopeRead : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.2", "127.0.0.3", kHostIP, "127.0.0.20", "127.0.0.21");
        KO_REQUIRE_PRIVATE_SHM();
        sim = std::make_unique<Klv3Sim>();
    }
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p)
            if (Klv3Sys[p].valid) klv3_close(p, Klv3UnlinkAll);
    }

    // A system of `ncards` cards of the revision's generation, each with
    // `words` 32-bit words of scope buffers (split over its buffers),
    // frames of 4096 bytes in datagrams of 1024 bytes, and its scope
    // module in `layout`.
    int open(int ncards, std::uint32_t rev, int words, int layout, std::uint32_t w2 = 0) {
        const bool gen1 = ((rev >> 16) & 0xff) == 0;
        std::vector<std::string> hosts(kCtl.begin(), kCtl.begin() + ncards);
        for (int i = 0; i < ncards; ++i) {
            sim->card(kNames[i], gen1 ? "gen1" : "gen2",
                      ko_test::at_fixed_ports(kCtl[static_cast<std::size_t>(i)]));
            sim->board(kNames[i], rev, 4, 0, 0, w2);
        }
        const auto names = ko_test::fem_host_names(hosts);
        int path = klv3_config_tcp(names.data(), ko_test::kFixedPort1, ncards, -1, 0, KelvaneReal);
        EXPECT_GE(path, 0) << err();
        if (path < 0) return path;
        EXPECT_EQ(klv3_features_unpack(path, -1), 0) << err();
        const int nbuf = Klv3Sys[path].features.num_scope_dma;
        for (int i = 0; i < ncards; ++i) {
            EXPECT_EQ(klv3_config_udp(path, i, kMAC, kTenG[static_cast<std::size_t>(i)].c_str(),
                                      kCardPort, kHostIP, kHostPort + i, 0),
                      0)
                << err();
            EXPECT_EQ(klv3_set_udp_packet_size(path, i, 1024), 0) << err();
            // Room for a whole transfer however late the reader runs.
            const int leaf = Klv3Sys[path].type == 1 ? Klv3Sys[path].sub_path[i] : path;
            EXPECT_EQ(klv3_udp_set_1_buf_size(&Klv3Sys[leaf].udpsock, 4 << 20), 0) << err();
            const std::string s6 = std::string("stream6 ") + kNames[i];
            sim->ok(s6 + " pattern " + std::to_string(i));
            sim->ok(s6 + " block 4096");
            for (int b = 0; b < nbuf; ++b)
                sim->ok(s6 + " buffer " + std::to_string(b + 2) + " " +
                        std::to_string(4 * words / nbuf));
        }
        Klv3Sys[path].total_lwords_per_card = words;
        EXPECT_EQ(klv3_create_data_module(path, "scope", layout), 0) << err();
        return path;
    }
    // Samples of buffer i of a card in the module.
    std::uint16_t *samples(int path, int card, int buffer) {
        return klv3_scope_mod_get_ptr(klv3_scope_get_module(path), card, 3 * buffer);
    }
    std::string resends(int card) {
        const std::string line = sim->ok(std::string("stream6 ") + kNames[card] + " resends");
        const std::string head = std::string("* stream6 ") + kNames[card] + " resends";
        std::string rest = line.substr(head.size());
        while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
        return rest.empty() ? rest : rest.substr(1);
    }
    // The frames a list of resend requests ("first+count ...") covers.  A
    // pass that a loaded host holds up past its pause asks again for what
    // is still missing, so tests compare the frames asked for, not the
    // number of requests.
    static std::set<long> frames_asked(const std::string &requests) {
        std::set<long> frames;
        std::istringstream in(requests);
        std::string run;
        while (in >> run) {
            const auto plus = run.find('+');
            const long first = std::stol(run.substr(0, plus));
            const long count = plus == std::string::npos ? 1 : std::stol(run.substr(plus + 1));
            for (long f = first; f < first + count; ++f) frames.insert(f);
        }
        return frames;
    }
    std::string status(int card) {
        return sim->ok(std::string("stream6 ") + kNames[card] + " status");
    }
    // The transfers a card was asked to start.
    std::string starts(int card) {
        const std::string s = status(card);
        const auto at = s.find("starts=");
        return s.substr(at, s.find(' ', at) - at);
    }

    std::unique_ptr<Klv3Sim> sim;
};

// Two Kelvane3 cards of two buffers of 16 frames each, read in parallel
// threads; card 0's first transfer meets one fault at a time.  Every card's
// module samples must be its buffers byte for byte, exactly the broken
// frames resent.
TEST_F(ScopeRead, BuffersArriveByteForByteThroughLossAndBrokenFrames) {
    constexpr int kWords = 2 * 16 * 1024; // 2 buffers, 16 frames of 4096 bytes
    int path = open(2, kKelvane3, kWords, 0);
    ASSERT_GE(path, 0);
    struct Case {
        const char *what;
        std::vector<std::string> faults; // "fault ..." arguments on card 0
        std::string resent;              // card 0's resend requests: "first+count ..."
    } cases[] = {
        {"no fault", {}, ""},
        {"a datagram lost mid-frame", {"drop 5 1"}, "5+1"},
        {"a frame's last datagram lost", {"drop 5 3"}, "5+1"},
        {"the transfer's last datagram lost (the pass ends on a pause)", {"drop 15 3"}, "15+1"},
        {"start bit missing", {"nostart 3"}, "3+1"},
        {"end bit missing", {"noend 7"}, "7+1"},
        {"frame number beyond the transfer", {"frame 2 1 5000000"}, "2+1"},
        {"frame number of a later frame", {"frame 2 1 4"}, "2+1"},
        {"extra data in a frame", {"extra 4 2"}, "4+1"},
        {"datagram shorter than its trailer", {"short 6 0"}, "6+1"},
        {"duplicate datagram", {"dup 3 1"}, ""},
        {"duplicate of a frame's last datagram", {"dup 3 3"}, ""},
        {"two datagrams swapped", {"swap 3 1"}, "3+1"},
        {"two frames apart", {"drop 1 0", "drop 9 2"}, "1+1 9+1"},
        {"two frames in a row", {"drop 4 0", "nostart 5"}, "4+2"},
    };
    // The frames card `card` was asked to resend since its requests were
    // `before`.
    const auto asked_since = [&](int card, const std::string &before) {
        const std::string after = resends(card);
        const std::size_t skip = before.size() + (before.empty() || after == before ? 0 : 1);
        return frames_asked(after.substr(std::min(skip, after.size())));
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::set<long> want = frames_asked(c.resent);
        // A pause of the simulator's process (a loaded machine) ends a pass
        // early, and what it cut off is resent as well: a read that asked
        // for more than the broken frames is tried again, a few times.
        for (int attempt = 1;; ++attempt) {
            for (int card = 0; card < 2; ++card)
                for (int b = 0; b < 2; ++b) std::memset(samples(path, card, b), 0xA5, 4 * 4096 * 4);
            const std::string before0 = resends(0), before1 = resends(1);
            for (const auto &f : c.faults) sim->ok("stream6 c0 fault " + f);
            EXPECT_EQ(klv3_read_scope_data(path, -1), 2 * 16) << err();
            for (int card = 0; card < 2; ++card)
                for (int b = 0; b < 2; ++b)
                    EXPECT_EQ(mismatch(samples(path, card, b), card, b + 2, kWords), "")
                        << "card " << card << ", buffer " << b;
            const std::set<long> asked0 = asked_since(0, before0), asked1 = asked_since(1, before1);
            const bool broken_asked =
                std::includes(asked0.begin(), asked0.end(), want.begin(), want.end());
            if ((asked0 == want && asked1.empty()) || !broken_asked || attempt == 3) {
                EXPECT_EQ(asked0, want) << resends(0);
                EXPECT_TRUE(asked1.empty()) << "card 1 has nothing to resend: " << resends(1);
                break;
            }
        }
    }
}

// Samples set over a card's pattern (pokes and a loaded file, runs that
// overlap and touch, across datagram and frame edges) arrive in either byte
// order, and from an odd byte of the buffer on.
TEST_F(ScopeRead, PokedAndLoadedSamplesArriveOverThePattern) {
    constexpr int kWords = 2 * 16 * 1024;
    int path = open(1, kKelvane3, kWords, 0);
    ASSERT_GE(path, 0);
    ko_test::TempDir dir;
    const std::string file = (dir / "run.bin").string();
    // Samples 2046..2049 (a frame edge at 2048) from the file.
    ko_test::write_file(file, std::string("\x01\xA0\x02\xA0\x03\xA0\x04\xA0", 8));
    sim->ok("stream6 c0 poke 2 510 11 12 13 14"); // a datagram edge at sample 512
    sim->ok("stream6 c0 load 2 2046 " + file);
    sim->ok("stream6 c0 poke 2 2047 0xBEEF");   // inside the loaded run
    sim->ok("stream6 c0 poke 2 2050 0xC0DE 7"); // touching its end
    std::vector<std::uint16_t> want(kWords);
    for (std::uint64_t n = 0; n < want.size(); ++n) want[n] = pattern(0, 2, n);
    const std::pair<int, std::vector<std::uint16_t>> set[] = {
        {510, {11, 12, 13, 14}}, {2046, {0xA001, 0xBEEF, 0xA003, 0xA004, 0xC0DE, 7}}};
    for (const auto &[at, values] : set) std::copy(values.begin(), values.end(), want.begin() + at);

    for (int swap : {0, 1}) {
        SCOPED_TRACE(swap ? "swapped to host order" : "as the card keeps them");
        std::memset(samples(path, 0, 0), 0, 2 * want.size());
        ASSERT_EQ(klv3_read_scope_data_int(path, 0, swap, 1), 16) << err();
        const std::uint16_t *got = samples(path, 0, 0);
        std::string bad;
        for (std::size_t n = 0; n < want.size() && bad.empty(); ++n) {
            const std::uint16_t w =
                swap ? want[n] : static_cast<std::uint16_t>(want[n] << 8 | want[n] >> 8);
            if (got[n] != w) bad = "sample " + std::to_string(n) + " is " + std::to_string(got[n]);
        }
        EXPECT_EQ(bad, "");
    }
    // From byte 1019 of the buffer (host order, as the last read left it).
    constexpr std::uint32_t kFrom = 1019, kBytes = 2 * 4096 + 5;
    std::vector<std::uint8_t> buf(kBytes, 0);
    ASSERT_EQ(klv3_read_data_10g(path, 0, 2, kFrom, kBytes, buf.data(), 1), 3) << err();
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(want.data());
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), bytes + kFrom));
}

// What arrives when frames stay lost: the positive count without retries,
// the whole buffer when a frame is lost again on many resends, the failure
// naming the frames when the card never resends or a frame is broken on
// every pass (after a bound, not after a count of passes), and the
// lock-out when nothing comes.
TEST_F(ScopeRead, LostFramesAreCountedOrFailTheReadWithTheirNumbers) {
    constexpr int kWords = 2 * 16 * 1024;
    int path = open(1, kKelvane3, kWords, 0);
    ASSERT_GE(path, 0);
    sim->ok("stream6 c0 fault drop 5 1");
    EXPECT_EQ(klv3_read_scope_data_debug(path, -1, 0), 16) << "buffer 3 arrives whole";
    EXPECT_EQ(resends(0), "");
    // The resends asked for since `before` (a list of "first+count").
    const auto resent_since = [&](const std::string &before) {
        const std::string after = resends(0);
        return after.substr(std::min(after.size(), before.size() + (before.empty() ? 0 : 1)));
    };

    // Lost on the transfer and its first five resends: passes that bring
    // nothing do not end the read while the card answers.
    for (int i = 0; i < 6; ++i) sim->ok("stream6 c0 fault drop 5 1");
    std::string before = resends(0);
    EXPECT_EQ(klv3_read_scope_data(path, 0), 16) << err();
    EXPECT_EQ(mismatch(samples(path, 0, 0), 0, 2, kWords), "");
    const std::string again = resent_since(before);
    EXPECT_EQ(frames_asked(again), std::set<long>{5}) << again;
    EXPECT_GE(std::count(again.begin(), again.end(), '+'), 6) << again;

    sim->ok("stream6 c0 fault noresend");
    sim->ok("stream6 c0 fault drop 5 1");
    sim->ok("stream6 c0 fault drop 6 0");
    sim->ok("stream6 c0 fault nostart 11");
    before = resends(0);
    EXPECT_LT(klv3_read_scope_data(path, 0), 0);
    EXPECT_EQ(err().rfind("klv3_read_data_10g: card 0 sent nothing for ", 0), 0u) << err();
    EXPECT_NE(err().find("; 3 frames missing of 16: 5-6, 11"), std::string::npos) << err();
    // Each pass asks for every missing run, and only for them.
    const std::string asked = resent_since(before);
    EXPECT_EQ(frames_asked(asked), (std::set<long>{5, 6, 11})) << asked;
    EXPECT_EQ(asked.rfind("5+2 11+1 5+2 11+1", 0), 0u) << asked;

    sim->ok("stream6 c0 faults-clear");
    sim->ok("stream6 c0 fault extra 15 0 always");
    EXPECT_LT(klv3_read_scope_data(path, 0), 0);
    EXPECT_EQ(err().rfind("klv3_read_data_10g: card 0 resent no whole frame for ", 0), 0u) << err();
    EXPECT_NE(err().find("; 1 frame missing of 16: 15"), std::string::npos) << err();

    sim->ok("stream6 c0 faults-clear");
    sim->ok("stream6 c0 fault silent");
    EXPECT_EQ(klv3_read_scope_data(path, 0), -1);
    EXPECT_EQ(err(), "klv3_read_data_10g: No frames received => lockout ?");
}

// Junk that keeps arriving at the scope port from the card's address (forged
// here through a raw socket) places nothing: it does not keep the pass
// going, and a silent card's read ends with its failure as without it.
TEST_F(ScopeRead, JunkDatagramsDoNotKeepAReadGoing) {
    int path = open(1, kKelvane3, 2 * 16 * 1024, 0);
    ASSERT_GE(path, 0);
    const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (raw < 0) GTEST_SKIP() << "no raw socket here to forge the datagrams";
    // IPv4 header (the kernel fills in its length and checksum), UDP header
    // without checksum, 64 bytes of junk.
    std::uint8_t pkt[20 + 8 + 64] = {0x45};
    pkt[8] = 64;
    pkt[9] = IPPROTO_UDP;
    ::inet_pton(AF_INET, kTenG[0].c_str(), pkt + 12);
    ::inet_pton(AF_INET, kHostIP, pkt + 16);
    pkt[20] = kCardPort >> 8;
    pkt[21] = kCardPort & 0xff;
    pkt[22] = kHostPort >> 8;
    pkt[23] = kHostPort & 0xff;
    pkt[25] = 8 + 64;
    std::memset(pkt + 28, 0xA5, 64);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, kHostIP, &to.sin_addr);
    std::atomic<bool> stop{false};
    std::atomic<bool> ran_out{false};
    std::atomic<int> sent{0};
    // Bursts of 100, so that each turn the sender gets (however seldom a
    // loaded machine gives it one) is enough to renew a time-out that any
    // 100 datagrams would renew.
    std::thread junk([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop) {
            if (std::chrono::steady_clock::now() >= until) {
                ran_out = true;
                break;
            }
            for (int k = 0; k < 100; ++k)
                if (::sendto(raw, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr *>(&to),
                             sizeof to) > 0)
                    ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    sim->ok("stream6 c0 fault silent");
    // Junk flows before the read begins ...
    EXPECT_TRUE(ko_test::eventually([&] { return sent.load() >= 100; }));
    const int before = sent.load();
    const auto start = std::chrono::steady_clock::now();
    const int rc = klv3_read_scope_data(path, 0);
    const auto took = std::chrono::steady_clock::now() - start;
    const int during = sent.load() - before;
    stop = true;
    junk.join();
    ::close(raw);
    // ... and still flowed when it ended: it came through the whole read.
    EXPECT_FALSE(ran_out.load());
    EXPECT_GT(during, 0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err(), "klv3_read_data_10g: No frames received => lockout ?");
    EXPECT_LT(took, std::chrono::seconds(45));
}

// Datagrams of card 0 that claim other frames, carry too much or too
// little, or a transfer larger than the card's place: card 1's samples stay
// as they were.
TEST_F(ScopeRead, BrokenDatagramsNeverReachTheNextCard) {
    constexpr int kWords = 2 * 16 * 1024;
    int path = open(2, kKelvane3, kWords, 0);
    ASSERT_GE(path, 0);
    std::uint16_t *card1 = samples(path, 1, 0);
    std::vector<std::uint16_t> sentinel(2 * kWords, 0x5A5A);
    std::memcpy(card1, sentinel.data(), 4 * kWords);
    for (const char *f : {"frame 0 1 4294967295", "extra 15 3", "short 15 2", "frame 13 0 15",
                          "extra 14 0", "dup 15 3", "frame 9 2 16"})
        sim->ok(std::string("stream6 c0 fault ") + f);
    EXPECT_EQ(klv3_read_scope_data(path, 0), 16) << err();
    EXPECT_EQ(mismatch(samples(path, 0, 0), 0, 2, kWords), "");
    EXPECT_EQ(mismatch(samples(path, 0, 1), 0, 3, kWords), "");
    EXPECT_EQ(std::memcmp(card1, sentinel.data(), 4 * kWords), 0);

    // A buffer larger than its place in the module is refused before the
    // card sends anything.
    const std::string started = starts(0);
    sim->ok("stream6 c0 buffer 2 " + std::to_string(2 * kWords + 4));
    EXPECT_EQ(klv3_read_scope_data(path, 0), -1);
    EXPECT_NE(err().find("does not fit"), std::string::npos) << err();
    EXPECT_EQ(starts(0), started);
    EXPECT_EQ(std::memcmp(card1, sentinel.data(), 4 * kWords), 0);
}

// The CPUs a thread of this process may run on, as the kernel lists them,
// for every thread.
std::vector<std::string> thread_cpu_lists() {
    std::vector<std::string> out;
    DIR *d = ::opendir("/proc/self/task");
    if (!d) return out;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Cpus_allowed_list:", 0) == 0)
                out.push_back(line.substr(line.find_first_not_of(" \t", 18)));
    }
    ::closedir(d);
    return out;
}

// Parallel threads read every card even when one fails, each on its card's
// CPUs; in card order on the caller's thread the first failure ends the
// read.  The caller's own CPUs are left as they were.
TEST_F(ScopeRead, ThreadsReadEveryCardOnItsCpusAndInOrderStopAtTheFirstFailure) {
    constexpr int kWords = 2 * 4 * 1024;
    int path = open(2, kKelvane3, kWords, 0);
    ASSERT_GE(path, 0);
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    int cpu = -1;
    for (int c = CPU_SETSIZE - 1; c >= 0 && cpu < 0; --c)
        if (CPU_ISSET(c, &mine)) cpu = c;
    ASSERT_GE(cpu, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    const int leaf1 = Klv3Sys[path].sub_path[1];
    Klv3Sys[leaf1].scope_cpu_set = one;

    // Card 1 on its own, on the caller's thread.
    EXPECT_EQ(klv3_read_scope_data(path, 1), 4) << err();
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &mine)) << "the caller's CPUs changed";

    // Card 1 sends nothing: its thread waits out its pass on its CPU while
    // card 0's thread reads everything.
    sim->ok("stream6 c1 fault silent");
    std::memset(samples(path, 0, 0), 0, 4 * kWords);
    auto reading =
        std::async(std::launch::async, [path] { return klv3_read_scope_data(path, -1); });
    const std::string wanted = std::to_string(cpu);
    bool seen = CPU_COUNT(&mine) == 1; // nothing to tell apart on one CPU
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!seen && std::chrono::steady_clock::now() < give_up) {
        for (const auto &l : thread_cpu_lists()) seen = seen || l == wanted;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(seen) << "no thread ran on CPU " << cpu;
    EXPECT_EQ(reading.get(), -1);
    EXPECT_EQ(err(), "klv3_read_data_10g: No frames received => lockout ?");
    EXPECT_EQ(mismatch(samples(path, 0, 0), 0, 2, kWords), "");
    EXPECT_EQ(mismatch(samples(path, 0, 1), 0, 3, kWords), "");
    EXPECT_EQ(starts(0), "starts=2");
    EXPECT_EQ(starts(1), "starts=3");

    // In card order, card 0's failure ends the read.
    sim->ok("stream6 c1 faults-clear");
    sim->ok("stream6 c0 fault silent");
    Klv3Sys[path].disable_multi_thread = 1;
    EXPECT_EQ(klv3_read_scope_data(path, -1), -1);
    EXPECT_EQ(starts(1), "starts=3") << "card 1 read after card 0 failed";
}

// The receive buffer a socket gets when nobody sizes it.
int system_default_rcvbuf() {
    std::ifstream in("/proc/sys/net/core/rmem_default");
    int v = 0;
    in >> v;
    return v;
}

// Samples read back right through loss on a socket of the system's default
// size: a card sends unpaced (gap 0) or at the configured gap, some of
// every transmission is lost, resends included, or the transfer's last
// datagram.  The last datagram costs a short pause, not the pass's 3 s.
TEST_F(ScopeRead, BuffersArriveWholeOnTheDefaultSocketThroughLossOfEveryTransmission) {
    constexpr int kWords = 2 * 256 * 1024; // 2 buffers of 256 frames, 4 datagrams each
    int path = open(1, kKelvane3, kWords, 0);
    ASSERT_GE(path, 0);
    const int dflt = system_default_rcvbuf();
    ASSERT_GT(dflt, 0);
    const struct {
        const char *what;
        int gap;
        std::vector<std::string> faults;
        bool room; // a socket that holds the whole transfer: nothing lost but the faults
        const char *resent;
    } cases[] = {
        {"no loss, paced", 650, {}, false, nullptr},
        {"no loss, unpaced", 0, {}, false, nullptr},
        // Sent unpaced, so that the simulator's sender is seldom held up
        // long enough to end a pass early.
        {"the transfer's last datagram", 0, {"droplast"}, true, "255+1"},
        {"the transfer's last datagram, default socket", 650, {"droplast always"}, false, nullptr},
        {"1% of every transmission", 650, {"lose 10000"}, false, nullptr},
        {"5% of every transmission, unpaced, and the last datagram",
         0,
         {"lose 50000", "droplast always"},
         false,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(klv3_udp_set_inter_packet_gap(path, 0, c.gap), 0) << err();
        // The size asked is doubled by the kernel for its book-keeping.
        ASSERT_EQ(klv3_udp_set_1_buf_size(&Klv3Sys[path].udpsock, c.room ? 8 << 20 : dflt / 2), 0)
            << err();
        if (!c.room) {
            int now = 0;
            socklen_t len = sizeof now;
            ASSERT_EQ(::getsockopt(Klv3Sys[path].udpsock.socket, SOL_SOCKET, SO_RCVBUF, &now, &len),
                      0);
            ASSERT_EQ(now, dflt);
        }
        // A pause of the simulator's process (a loaded machine) ends a pass
        // early, and what it cut off is resent as well: a read that asked
        // for more than the broken frames is tried again, a few times.
        for (int attempt = 1;; ++attempt) {
            sim->ok("stream6 c0 faults-clear");
            for (const auto &f : c.faults) sim->ok("stream6 c0 fault " + f);
            for (int b = 0; b < 2; ++b) std::memset(samples(path, 0, b), 0xA5, 2 * kWords);
            const std::string before = resends(0);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(klv3_read_scope_data(path, 0), 256) << err();
            const auto took = std::chrono::steady_clock::now() - start;
            for (int b = 0; b < 2; ++b)
                EXPECT_EQ(mismatch(samples(path, 0, b), 0, b + 2, kWords), "") << "buffer " << b;
            if (c.resent) {
                const std::string after = resends(0);
                const std::size_t skip =
                    before.size() + (before.empty() || after == before ? 0 : 1);
                const std::set<long> asked =
                    frames_asked(after.substr(std::min(skip, after.size())));
                const std::set<long> want = frames_asked(c.resent);
                if (asked != want && attempt < 3 &&
                    std::includes(asked.begin(), asked.end(), want.begin(), want.end()))
                    continue;
                EXPECT_EQ(asked, want) << after;
            }
            if (c.room) {
                EXPECT_LT(took, std::chrono::milliseconds(2500)) << "waited out a pass time-out";
            }
            break;
        }
    }
}

// Reads on a socket of 425,984 bytes (the size a server not run as root
// gets under the system's usual limit) of buffers sent as the configured
// card sends them (datagrams of 8000 bytes, frames of 64 KiB, at the
// configured gap): the socket cannot hold what the card sends at its pace,
// so frames are lost on every transmission, resends included, on top of
// the faults.  While the card answers, no read gives up however many
// passes bring nothing new, and every read is the card's data.
TEST_F(ScopeRead, ReadsOnASmallSocketNeverGiveUpWhileTheCardAnswers) {
    constexpr int kWords = 2 * 2 * 1024 * 1024; // 2 buffers of 8 MiB, 128 frames each
    int path = open(1, kKelvane3, kWords, 0);
    ASSERT_GE(path, 0);
    ASSERT_EQ(klv3_set_udp_packet_size(path, 0, 8000), 0) << err();
    sim->ok("stream6 c0 block 65536");
    ASSERT_EQ(klv3_udp_set_inter_packet_gap(path, 0, 650), 0) << err();
    ASSERT_EQ(klv3_udp_set_1_buf_size(&Klv3Sys[path].udpsock, 212992), 0) << err();
    int size = 0;
    socklen_t len = sizeof size;
    ASSERT_EQ(::getsockopt(Klv3Sys[path].udpsock.socket, SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
    ASSERT_EQ(size, 425984);
    const struct {
        const char *what;
        std::vector<std::string> faults;
        int reads;
    } cases[] = {
        {"no loss", {}, 3},
        {"1% of every transmission", {"lose 10000"}, 3},
        {"the last datagram of every transfer", {"droplast always"}, 3},
        // Most resends of a frame lose it again: many passes in a row
        // bring no whole frame.
        {"10% of every transmission", {"lose 100000"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim->ok("stream6 c0 faults-clear");
        for (const auto &f : c.faults) sim->ok("stream6 c0 fault " + f);
        for (int read = 0; read < c.reads; ++read) {
            for (int b = 0; b < 2; ++b) std::memset(samples(path, 0, b), 0xA5, 2 * kWords);
            ASSERT_EQ(klv3_read_scope_data(path, 0), 128) << "read " << read << ": " << err();
            for (int b = 0; b < 2; ++b)
                ASSERT_EQ(mismatch(samples(path, 0, b), 0, b + 2, kWords), "")
                    << "read " << read << ", buffer " << b;
        }
    }
}

// The command's stop ends a read that keeps asking for frames the card
// never sends, on the caller's thread and in the cards' threads, with the
// missing frames named; a read after it (stop cleared) is whole.
std::atomic<bool> g_stop{false};

// Whether a list of frames such as "2, 5-7, 9" names `frame`.
bool names_frame(const std::string &list, int frame) {
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        int first = 0, last = 0;
        const int got = std::sscanf(item.c_str(), "%d-%d", &first, &last);
        if (got == 1) last = first;
        if (got >= 1 && first <= frame && frame <= last) return true;
    }
    return false;
}

TEST_F(ScopeRead, AReadStopsWhenItsCommandIsStopped) {
    constexpr int kWords = 2 * 16 * 1024;
    int path = open(2, kKelvane3, kWords, 0);
    ASSERT_GE(path, 0);
    const ko::StopQuestion replaced = ko::install_stop_question([] { return g_stop.load(); });
    for (int card : {0, -1}) {
        SCOPED_TRACE(card);
        g_stop = false;
        sim->ok("stream6 c0 faults-clear");
        sim->ok("stream6 c0 fault noresend");
        sim->ok("stream6 c0 fault drop 5 1");
        const auto start = std::chrono::steady_clock::now();
        std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            g_stop = true;
        });
        const int rc = klv3_read_scope_data(path, card);
        const auto took = std::chrono::steady_clock::now() - start;
        stopper.join();
        EXPECT_EQ(rc, -1);
        // Frame 5 among those named missing (more when a slow sender made
        // the first pass end on a pause, or a loaded machine stopped the
        // read before the card's frames came).
        const std::string head = "klv3_read_data_10g: stopped (^C, or the client has gone) with "
                                 "frames missing of 16: ";
        ASSERT_EQ(err().rfind(head, 0), 0u) << err();
        EXPECT_TRUE(names_frame(err().substr(head.size()), 5)) << err();
        // Stopped, not given up (passes that bring nothing go on for 5 s
        // first): the text above tells them apart where time on a loaded
        // machine may not.
        EXPECT_LT(took, ko_test::late(std::chrono::milliseconds(400)));
    }
    g_stop = false;
    sim->ok("stream6 c0 faults-clear");
    EXPECT_EQ(klv3_read_scope_data(path, -1), 32) << err();
    EXPECT_EQ(mismatch(samples(path, 0, 0), 0, 2, kWords), "");
    ko::install_stop_question(replaced);
}

// A stop during the first transfer of a large buffer ends it there, with
// no resend asked for: on one card once its first datagrams have landed,
// and in every card's thread when the read starts stopped.  A read after
// it (stop cleared) is whole.
const std::uint16_t *g_landed = nullptr; // card 0's first buffer, when watched

TEST_F(ScopeRead, TheFirstTransferStopsWhenItsCommandIsStopped) {
    constexpr int kFrames = 256, kWords = 2 * kFrames * 1024; // 2 buffers of 1 MiB
    int path = open(2, kKelvane3, kWords, 0);
    ASSERT_GE(path, 0);
    const std::string stopped = "klv3_read_data_10g: stopped (^C, or the client has gone) with "
                                "frames missing of 256: ";
    g_stop = false;
    // Stopped once sample 1 of the buffer (pattern 0x0200) is in place.
    g_landed = samples(path, 0, 0);
    ASSERT_NE(g_landed, nullptr);
    const ko::StopQuestion replaced =
        ko::install_stop_question([] { return g_stop.load() || (g_landed && g_landed[1] != 0); });
    EXPECT_EQ(klv3_read_scope_data(path, 0), -1);
    EXPECT_EQ(err().rfind(stopped, 0), 0u) << err();
    EXPECT_NE(err().find("255"), std::string::npos) << err();
    EXPECT_EQ(g_landed[1], 0x0200);
    g_landed = nullptr;

    g_stop = true;
    EXPECT_EQ(klv3_read_scope_data(path, -1), -1);
    EXPECT_EQ(err(), stopped + "0-255");
    for (int card : {0, 1}) EXPECT_EQ(resends(card), "") << card;

    g_stop = false;
    EXPECT_EQ(klv3_read_scope_data(path, -1), 2 * kFrames) << err();
    for (int card : {0, 1})
        for (int b = 0; b < 2; ++b)
            EXPECT_EQ(mismatch(samples(path, card, b), card, b + 2, kWords), "")
                << card << " " << b;
    ko::install_stop_question(replaced);
}

// Switches CAP_NET_ADMIN off in the calling thread's effective set while
// it lives (as a server not run as root has it).
class WithoutNetAdmin {
  public:
    WithoutNetAdmin() {
        head_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &head_, data_) != 0) return;
        saved_ = true;
        __user_cap_data_struct off[2] = {data_[0], data_[1]};
        off[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
        ::syscall(SYS_capset, &head_, off);
    }
    ~WithoutNetAdmin() {
        if (saved_) ::syscall(SYS_capset, &head_, data_);
    }

  private:
    __user_cap_header_struct head_{};
    __user_cap_data_struct data_[2]{};
    bool saved_ = false;
};

// Sockets sized as the configuration does, beyond the system's limit: each
// socket says so once, however often it is sized; the buffer command still
// sets the sizes.
TEST_F(ScopeRead, SocketsHeldByTheSystemLimitSayItOncePerSocket) {
    int path = open(2, kKelvane4, 16 * 1024, 18);
    ASSERT_GE(path, 0);
    std::ifstream in("/proc/sys/net/core/rmem_max");
    int limit = 0;
    in >> limit;
    if (limit <= 0 || limit >= 1073741823) GTEST_SKIP() << "no system limit below the default";
    // The histogram socket of channel 0 of each card (no farm firmware).
    for (int card : {0, 1}) {
        const int leaf = Klv3Sys[path].sub_path[card];
        ASSERT_EQ(klv3_udp_init(&Klv3Sys[leaf].histogram[0].udpsock, kHostIP, kHostPort + 10 + card,
                                kTenG[static_cast<std::size_t>(card)].c_str(), kCardPort),
                  0)
            << err();
    }
    WithoutNetAdmin held;
    testing::internal::CaptureStderr();
    EXPECT_EQ(klv3_size_udp_buffers(path), 0) << err();
    EXPECT_EQ(klv3_size_udp_buffers(path), 0) << err();
    EXPECT_EQ(klv3_set_udp_buffer_size(path, -1, -1, -1), 0) << err();
    const std::string said = testing::internal::GetCapturedStderr();
    std::string want;
    for (int card : {0, 1})
        for (const auto &[port, asked] :
             {std::pair<const char *, const char *>{"histogram", "128000000"},
              {"scope", "2147483647"}})
            want += "# UDP receive buffer of card " + std::to_string(card) + " " + port +
                    " port is " + std::to_string(limit) + " bytes, less than the " + asked +
                    " asked: the system limit net.core.rmem_max caps it\n";
    EXPECT_EQ(said, want);
    int size = 0;
    ASSERT_EQ(klv3_get_udp_buffer_size(path, 1, nullptr, &size), 1) << err();
    EXPECT_EQ(size, 2 * limit);
    EXPECT_EQ(klv3_set_udp_buffer_size(path, 1, -1, 100000), 0) << err();
    ASSERT_EQ(klv3_get_udp_buffer_size(path, 1, nullptr, &size), 1) << err();
    EXPECT_EQ(size, 200000);
}

// Kelvane4 cards with farm-mode firmware: one buffer per card, datagrams to
// the farm's catch-all entry, the last one padded with its pad-unit count.
TEST_F(ScopeRead, FarmModeCardsSendPaddedDatagramsToTheirFarmEntry) {
    constexpr int kWords = 16 * 1024; // one buffer of 16 frames
    int path = open(2, kKelvane4, kWords, 18, kFarm);
    ASSERT_GE(path, 0);
    ASSERT_TRUE(Klv3Sys[path].features.farm_mode);
    // The last datagram holds 1020 bytes of data: padded.
    for (int i = 0; i < 2; ++i)
        sim->ok(std::string("stream6 ") + kNames[i] + " buffer 2 " +
                std::to_string(4 * kWords - 4));
    sim->ok("stream6 c1 fault drop 15 3");
    EXPECT_EQ(klv3_read_scope_data(path, -1), 2 * 16) << err();
    for (int card = 0; card < 2; ++card)
        EXPECT_EQ(mismatch(samples(path, card, 0), card, 2, 2 * kWords - 2), "") << card;
    EXPECT_EQ(frames_asked(resends(1)), frames_asked("15+1")) << resends(1);
}

// A Kelvane3 Mini reads its buffers through the transport, each stream
// mode into its module streams; modes 5 to 7 name no mapping.
TEST_F(ScopeRead, MiniBuffersGoToTheModuleStreamsOfEachStreamMode) {
    constexpr int kWords = 600; // per card
    int path = open(1, kMini, kWords, 12);
    ASSERT_GE(path, 0);
    KLV3ScopeModule *mod = klv3_scope_get_module(path);
    // buffer i holds words 0x10000 * (i + 1) + n
    for (int b = 0; b < 2; ++b)
        sim->control("fill c0 dmabuf" + std::to_string(b + 2) + " 0 600 " +
                     std::to_string(0x10000 * (b + 1)) + " 1");
    struct Case {
        int mode, layout;
        std::vector<int> streams; // module stream of each buffer
        int bytes;                // per buffer, from data_size 400
    } cases[] = {
        {0, 8, {0}, 800},     {1, 9, {0, 1}, 400},  {2, 10, {0}, 800},
        {3, 11, {0, 2}, 400}, {4, 12, {0, 3}, 400},
    };
    sim->ok("dma-status c0 stream 2 0 0 0 0 0 0 400");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        sim->regpoke("c0", 31, 15, 4, {static_cast<std::uint32_t>(c.mode) << 4});
        std::memcpy(reinterpret_cast<char *>(mod) + 8, &c.layout, 4);
        ASSERT_EQ(klv3_scope_calc_num_t(mod), 0);
        std::memset(klv3_scope_mod_get_ptr(mod, 0, 0), 0, 4 * kWords);
        ASSERT_EQ(klv3_read_scope_data(path, 0), 0) << err();
        for (std::size_t i = 0; i < c.streams.size(); ++i) {
            std::vector<std::uint32_t> want(static_cast<std::size_t>(c.bytes / 4));
            for (std::size_t n = 0; n < want.size(); ++n)
                want[n] = static_cast<std::uint32_t>(0x10000 * (i + 1) + n);
            EXPECT_EQ(std::memcmp(klv3_scope_mod_get_ptr(mod, 0, c.streams[i]), want.data(),
                                  static_cast<std::size_t>(c.bytes)),
                      0)
                << "buffer " << i;
        }
    }
    for (int mode = 5; mode < 8; ++mode) {
        sim->regpoke("c0", 31, 15, 4, {static_cast<std::uint32_t>(mode) << 4});
        EXPECT_EQ(klv3_read_scope_data(path, 0), -1);
        EXPECT_NE(err().find("scope stream mode " + std::to_string(mode)), std::string::npos)
            << err();
    }
}

// A Mini's buffer comes in many transactions, each prompt: the command's
// stop ends the read between two of them, what follows left unread; a
// read after it (stop cleared) is whole.
const std::uint32_t *g_first_word = nullptr; // of the module stream, when watched

TEST_F(ScopeRead, AMiniReadStopsBetweenItsTransactions) {
    // Stream mode 0: one buffer of twice the data size, six transactions.
    constexpr int kWords = 6 * 16384;
    int path = open(1, kMini, kWords, 8);
    ASSERT_GE(path, 0);
    sim->control("fill c0 dmabuf2 0 " + std::to_string(kWords) + " 1 1");
    sim->ok("dma-status c0 stream 2 0 0 0 0 0 0 " + std::to_string(2 * kWords));
    sim->regpoke("c0", 31, 15, 4, {0});
    auto *const words = reinterpret_cast<std::uint32_t *>(
        klv3_scope_mod_get_ptr(klv3_scope_get_module(path), 0, 0));
    ASSERT_NE(words, nullptr);
    std::memset(words, 0, 4 * kWords);
    // Stopped once the first transaction's words are in place.
    g_first_word = words;
    const ko::StopQuestion replaced =
        ko::install_stop_question([] { return g_first_word && *g_first_word != 0; });
    EXPECT_EQ(klv3_read_scope_data(path, 0), -1);
    EXPECT_NE(err().find("stopped"), std::string::npos) << err();
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[kWords - 1], 0u) << "the last transaction's words are not read";
    g_first_word = nullptr;

    EXPECT_EQ(klv3_read_scope_data(path, 0), 0) << err();
    EXPECT_EQ(words[kWords - 1], static_cast<std::uint32_t>(kWords));
    ko::install_stop_question(replaced);
}

} // namespace
