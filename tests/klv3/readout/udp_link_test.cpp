// The host side of the 10G link: socket set-up, the card's 10G block under
// every combination of the set-up switches, buffer sizes, port, packet
// size, gap, frame counter and farm entries, seen in the simulator.  In a
// private network namespace: the host's 10G address is a loopback alias.

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3sim_harness.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using ko_test::Klv3Sim;

// The expected register values below are worked out from these addresses and ports, so a change
// here means changing them too.
const char kHostIP[] = "127.0.0.10";
const char kCardIP[] = "127.0.0.20";
const char kCardMAC[] = "2.0.0.0.0.1";
// The two bytes differ, so a port written in the wrong byte order shows up in the registers.
constexpr int kCardPort = 0x1234;
constexpr int kHostPort = 30200;

std::string err() {
    return klv3_get_error_message();
}

// Address and port of the socket's own end, or of the end it is connected to when peer is set;
// "none" when the system call fails, as for a closed or unconnected socket.
std::string local_of(int fd, bool peer = false) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len)
              : ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len)) != 0)
        return "none";
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// The count includes the descriptor that the directory iterator itself holds, so it is meaningful
// only compared with another count taken the same way.
int open_fds() {
    int n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// What a receive buffer request becomes: doubled, within the system's cap
// unless this process may pass it.
bool may_pass_rmem_max() {
    // Finds out by trying SO_RCVBUFFORCE on a throwaway socket, since the right to use it depends
    // on the privileges of the process.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4096;
    const bool ok =
        fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// The size getsockopt should report, as Linux doubles the value asked for. A request of 50000
// gives 100000 under a cap at least that large. The limit of INT_MAX / 2 keeps the doubled value
// within int: a request of 2147483647 gives at most 2147483646.
int granted(long requested) {
    long cap = LONG_MAX;
    if (!may_pass_rmem_max()) std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
    return static_cast<int>(2 * std::min({requested, cap, long{INT_MAX / 2}}));
}

// Holds one simulator per test and opens paths to a card in it. The library's table of paths is
// global, so it has to be emptied between tests.
class UdpLink : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS(kHostIP, kCardIP);
        sim = std::make_unique<Klv3Sim>();
    }
    // Also reaches paths left open by a test that stopped at a failed ASSERT. It runs before the
    // sim member is destroyed, so the simulator still exists while the paths close.
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
    }
    // A one-card system "c" of four channels; w2 0x30: farm-mode firmware.
    int open(const std::string &persona, std::uint32_t rev, std::uint32_t w2) {
        auto c = sim->card("c", persona, "port2=+1");
        sim->board("c", rev, 4, 0, 0, w2);
        const auto host = ko_test::fem_host_names({"127.0.0.1"});
        int path = klv3_config_tcp(host.data(), c.port1, 1, -1, 0, KelvaneReal);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function
        // that returns a value. Callers therefore have to check the returned path themselves.
        EXPECT_GE(path, 0) << err();
        if (path >= 0) {
            EXPECT_EQ(klv3_features_unpack(path, -1), 0) << err();
        }
        return path;
    }
    std::uint32_t rdma(std::uint32_t reg) { return sim->peek("c", "rdma", reg)[0]; }
    std::unique_ptr<Klv3Sim> sim;
};

// Runs sixteen set-ups: two card generations, with and without farm-mode firmware, each under four
// flag values. The path stays open across the four flag values and is closed before the next card
// is created.
TEST_F(UdpLink, TenGigBlockAndScopeSocketUnderEverySwitchCombination) {
    const struct {
        const char *persona;
        std::uint32_t rev;
    } cards[] = {{"gen1", 0x00001005}, {"gen2", 0x00031000}};
    for (const auto &card : cards) {
        for (std::uint32_t w2 : {0x00u, 0x30u}) {
            int path = open(card.persona, card.rev, w2);
            ASSERT_GE(path, 0);
            const bool farm = w2 != 0;
            for (int flags : {0, int{Klv3InitUDP_DisUDPRegs}, int{Klv3InitUDP_DisScopeSocket},
                              Klv3InitUDP_DisUDPRegs | Klv3InitUDP_DisScopeSocket}) {
                SCOPED_TRACE(testing::Message() << card.persona << " farm " << farm << " flags 0x"
                                                << std::hex << flags);
                // Clears what the previous round wrote, so that a 0 read below means this round
                // left the register alone.
                sim->ok("clear c");
                ASSERT_EQ(klv3_config_udp(path, 0, kCardMAC, kCardIP, kCardPort, kHostIP, kHostPort,
                                          flags),
                          0)
                    << err();
                const bool regs = !(flags & Klv3InitUDP_DisUDPRegs);
                // The template: host and card addresses and ports.
                EXPECT_EQ(rdma(6), regs ? 0x007FDEADu : 0u);
                EXPECT_EQ(rdma(7), regs ? 0x007F0A00u : 0u);
                // The high half is the card port 0x1234 with its bytes swapped, the low half the
                // end of the card address, .0.20.
                EXPECT_EQ(rdma(8), regs ? 0x34121400u : 0u);
                // Host port 30200 is 0x75F8, which appears as 0xF875 in the low half.
                EXPECT_EQ(rdma(9), regs ? 0x0008F875u : 0u);
                EXPECT_EQ(rdma(15), regs ? (farm ? 0x31u : 0x11u) : 0u);
                EXPECT_EQ(rdma(13), regs ? 650u : 0u);
                // The farm entry at index 0xFF is filled only on farm firmware and only when
                // register set-up is not disabled. Unlike the template it holds port and address
                // in plain order: 0x7F00000A is 127.0.0.10.
                EXPECT_EQ(rdma(0x100FF), regs && farm ? std::uint32_t{kHostPort} : 0u);
                EXPECT_EQ(rdma(0x101FF), regs && farm ? 0x7F00000Au : 0u);
                const int fd = Klv3Sys[path].udpsock.socket;
                if (flags & Klv3InitUDP_DisScopeSocket) {
                    EXPECT_EQ(fd, -1);
                } else {
                    ASSERT_GE(fd, 0);
                    EXPECT_EQ(local_of(fd), "127.0.0.10:30200");
                    // 4660 is kCardPort, 0x1234, in decimal.
                    EXPECT_EQ(local_of(fd, true), "127.0.0.20:4660");
                    EXPECT_EQ(Klv3Sys[path].udpsock.packetSize, 9000);
                }
                // Frees the host port; the next round binds the same address and port again.
                EXPECT_EQ(klv3_udp_close(path, -1), 0);
                EXPECT_EQ(Klv3Sys[path].udpsock.socket, -1);
            }
            klv3_close(path, Klv3UnlinkNone);
        }
    }
}

TEST_F(UdpLink, SocketInitResolvesNamesAndClosesItsSocketOnFailure) {
    UDPconnection u{};
    ASSERT_EQ(klv3_udp_init(&u, "localhost", kHostPort, kCardIP, kCardPort), 0) << err();
    EXPECT_EQ(local_of(u.socket), "127.0.0.1:30200");
    EXPECT_EQ(u.recvBuf >= 9000, true);
    EXPECT_EQ(u.timeout, 30);
    ::close(u.socket);
    // "0..." is not a dotted address: it is looked up as a name (any
    // address; connecting picks the loopback source).
    ASSERT_EQ(klv3_udp_init(&u, "0.0.0.0", kHostPort, kCardIP, kCardPort), 0) << err();
    EXPECT_EQ(local_of(u.socket), "127.0.0.1:30200");
    ::close(u.socket);

    // Keeps kHostPort on kHostIP taken until the end of the test, which makes the first case below
    // fail at its bind.
    UDPconnection busy{};
    ASSERT_EQ(klv3_udp_init(&busy, kHostIP, kHostPort, kCardIP, kCardPort), 0) << err();
    // On Linux errno 98 is EADDRINUSE and 13 is EACCES, the latter returned for connecting to the
    // broadcast address without SO_BROADCAST.
    const struct {
        const char *host, *card;
        std::string text;
    } cases[] = {
        {kHostIP, kCardIP, "Binding client udp socket (errno 98)"},
        {"no-such-host.invalid", kCardIP, "Unable to resolve server name no-such-host.invalid!"},
        {"127.0.0.10", "255.255.255.255", "Error connecting udp socket (errno 13)"},
        {"127.0.0.10", "", "Unable to resolve server name !"},
    };
    // Taken while the busy socket is open, so that socket is part of the baseline and a larger
    // count afterwards means a leaked one.
    const int fds = open_fds();
    for (const auto &c : cases) {
        // The bind case needs the port that is taken; the others use a free one so that they get
        // past the bind to their own failure.
        const int port = std::string(c.text).rfind("Binding", 0) == 0 ? kHostPort : kHostPort + 7;
        EXPECT_EQ(klv3_udp_init(&u, c.host, port, c.card, kCardPort), -1);
        EXPECT_EQ(err(), c.text);
        EXPECT_EQ(u.socket, -1);
        EXPECT_EQ(open_fds(), fds) << "the socket of a failed set-up stays open";
    }
    // A port past 16 bits is refused, not cut to another (or to 0, any).
    for (const auto &[host_port, card_port] : {std::pair{65536, kCardPort},
                                               {kHostPort + 65536, kCardPort},
                                               {0, kCardPort},
                                               {kHostPort + 8, 65536 + kCardPort},
                                               {kHostPort + 8, -1}}) {
        // The message names the port at fault. Host port 30208 is valid and marks the cases where
        // the card port is the bad one: 65536 + 4660 is reported as 70196.
        const std::string bad = std::to_string(host_port == kHostPort + 8 ? card_port : host_port);
        EXPECT_EQ(klv3_udp_init(&u, kHostIP, host_port, kCardIP, card_port), -1);
        EXPECT_EQ(err(), "UDP port " + bad + " is out of range 1 to 65535");
        EXPECT_EQ(u.socket, -1);
        EXPECT_EQ(open_fds(), fds) << "the socket of a failed set-up stays open";
    }
    ::close(busy.socket);
}

TEST_F(UdpLink, BufferSizesPortPacketSizeGapAndFrameCounter) {
    int path = open("gen2", 0x00031000, 0x00); // a Kelvane4 card, not in farm mode
    ASSERT_GE(path, 0);
    ASSERT_EQ(klv3_config_udp(path, 0, kCardMAC, kCardIP, kCardPort, kHostIP, kHostPort, 0), 0)
        << err();
    // The histogram socket is opened by hand, on the next port, because the scope socket already
    // holds kHostPort.
    ASSERT_EQ(klv3_udp_init(&Klv3Sys[path].histogram[0].udpsock, kHostIP, kHostPort + 1, kCardIP,
                            kCardPort),
              0)
        << err();
    // Sizes of -1 ask for the defaults, which on this card are 128000000 for the histogram and
    // 2147483647 for the scope socket.
    ASSERT_EQ(klv3_set_udp_buffer_size(path, -1, -1, -1), 0) << err();
    int hist[16] = {}, scope = 0;
    // On success the return value is the number of histogram sockets whose sizes were stored, here
    // one.
    EXPECT_EQ(klv3_get_udp_buffer_size(path, 0, hist, &scope), 1);
    EXPECT_EQ(hist[0], granted(128000000));
    EXPECT_EQ(scope, granted(2147483647));
    ASSERT_EQ(klv3_set_udp_buffer_size(path, 0, 100000, 50000), 0) << err();
    EXPECT_EQ(klv3_get_udp_buffer_size(path, 0, hist, &scope), 1);
    EXPECT_EQ(hist[0], granted(100000));
    EXPECT_EQ(scope, granted(50000));

    ASSERT_EQ(klv3_set_udp_port(path, 0, 30201), 0) << err();
    // 30201 is 0x75F9, so just the byte 0xF8 of the earlier value becomes 0xF9.
    EXPECT_EQ(rdma(9), 0x0008F975u);
    ASSERT_EQ(klv3_set_udp_packet_size(path, 0, 8000), 0) << err();
    // The register does not hold bytes: for 8000 the expected value is 8000 / 8 - 2 = 998.
    EXPECT_EQ(rdma(12) & 0xFFFF, 998u);
    EXPECT_EQ(klv3_set_udp_packet_size(path, 0, 8), -1);
    EXPECT_EQ(err(), "klv3_set_udp_packet_size: kelvane3FemSetPacketSize() returned -1");
    ASSERT_EQ(klv3_udp_set_inter_packet_gap(path, -1, 77), 0) << err();
    EXPECT_EQ(rdma(13), 77u);
    // Puts a known value in register 15, so the check after the reset can tell that the pulse left
    // it as it was.
    sim->poke("c", "rdma", 15, {0x11});
    ASSERT_EQ(klv3_reset_10g_frame_counter(path, 0), 0) << err();
    EXPECT_EQ(rdma(15), 0x11u);
    const auto log = ko_test::of_kind(sim->log("c"), "req");
    ASSERT_GE(log.size(), 2u);
    // The pulse is the request before the last one, and its word at byte 24 has bit 31 alone set.
    // The size check above keeps this index valid.
    EXPECT_EQ(ko_test::le32_at(log[log.size() - 2].bytes, 24), 0x80000000u) << "the pulse";

    // Path and card checks, with each call's own texts.
    const struct {
        // The calls run in order while the table is being built, and the loop then compares their
        // codes: -2 for a bad path, -3 for a bad card.
        int got, rc;
        const char *text;
    } refused[] = {
        {klv3_set_udp_port(34, 0, 1), -2, "klv3_set_udp_port: Invalid Path 34"},
        {klv3_set_udp_port(path, 1, 1), -3, "klv3_set_udp_port: illegal card specified (1)"},
        {klv3_set_udp_packet_size(-1, 0, 8000), -2, "klv3_set_udp_packet_size: invalid path -1"},
        {klv3_reset_10g_frame_counter(path, -1), -3,
         "klv3_reset_10g_frame_counter: illegal card specified (-1)"},
        {klv3_udp_set_inter_packet_gap(33, 0, 1), -2,
         "klv3_udp_set_inter_packet_gap: invalid path 33"},
        {klv3_udp_close(40, -1), -2, "klv3_udp_close: invalid path 40"},
        {klv3_config_udp(path, 3, kCardMAC, kCardIP, 1, kHostIP, 2, 0), -3,
         "klv3_config_udp: illegal card specified (3)"},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(r.got, r.rc) << r.text;
    }
    // This card was opened without farm-mode firmware, so it has no per-channel entries to set.
    EXPECT_EQ(klv3_config_udp_chan(path, 0, 0, nullptr, kHostIP, 30300), -1);
    EXPECT_EQ(err(), "klv3_config_udp_chan: Only supported on KElvane3 or 4 with farm_mode "
                     "firmware, not generation 3");
    // A host address that is not on this machine: the transport's text.
    EXPECT_EQ(klv3_config_udp(path, 0, kCardMAC, kCardIP, 1, "10.0.0.66", 2, 0), -1);
    EXPECT_EQ(err(), "klv3_config_udp: kelvane3FemConfigUDP : 'Unable to get MAC address from "
                     "Host IPaddress=10.0.0.66' returned -1");
}

TEST_F(UdpLink, FarmEntriesOfChannelsAndBuffersOfEveryChannelSocket) {
    int path = open("gen1", 0x00001005, 0x30);
    ASSERT_GE(path, 0);
    // Three of the board's four channels are in use, which leaves one spare for the unused-channel
    // case below.
    ASSERT_EQ(klv3_set_num_chan(path, 3), 0) << err();
    // The next call passes no host address, so it has to take this stored one; register 0x10102
    // shows that it did.
    std::snprintf(Klv3Sys[path].host10GIPaddr, sizeof Klv3Sys[path].host10GIPaddr, "%s", kHostIP);
    ASSERT_EQ(klv3_config_udp_chan(path, 2, Klv3ChanTypeNormal, nullptr, nullptr, 30302), 0)
        << err();
    // Channel n has its port at 0x10000 + n and its address at 0x10100 + n.
    EXPECT_EQ(rdma(0x10002), 30302u);
    EXPECT_EQ(rdma(0x10102), 0x7F00000Au);
    // The spare channel after the three in use is entry 3.
    ASSERT_EQ(klv3_config_udp_chan(path, 0, Klv3ChanTypeUnused, nullptr, kHostIP, 30303), 0)
        << err();
    EXPECT_EQ(rdma(0x10003), 30303u);
    // Unused channel 1 would be entry 3 + 1 = 4, past the board's four channels, and is refused.
    EXPECT_EQ(klv3_config_udp_chan(path, 1, Klv3ChanTypeUnused, nullptr, kHostIP, 1), -6);

    // Every channel socket of a farm card takes the histogram size.
    ASSERT_EQ(klv3_config_udp(path, 0, kCardMAC, kCardIP, kCardPort, kHostIP, kHostPort, 0), 0);
    // One socket per channel of the board on ports 30201 to 30204, the spare channel included,
    // since the scope socket holds 30200.
    for (int ch = 0; ch < 4; ++ch)
        ASSERT_EQ(klv3_udp_init(&Klv3Sys[path].histogram[ch].udpsock, kHostIP, kHostPort + 1 + ch,
                                kCardIP, kCardPort),
                  0)
            << err();
    ASSERT_EQ(klv3_set_udp_buffer_size(path, 0, 60000, -1), 0) << err();
    int hist[16] = {}, scope = 0;
    // All four sockets are counted, although three channels are in use.
    EXPECT_EQ(klv3_get_udp_buffer_size(path, 0, hist, &scope), 4);
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(hist[ch], granted(60000)) << ch;
    EXPECT_EQ(scope, granted(524288000));
    ::close(Klv3Sys[path].histogram[3].udpsock.socket);
    // With the descriptor gone the fourth size cannot be read, and the whole call fails instead of
    // returning a count of three. Resetting the field also keeps the stale number from being used
    // again.
    Klv3Sys[path].histogram[3].udpsock.socket = -1;
    EXPECT_EQ(klv3_get_udp_buffer_size(path, 0, hist, &scope), -1);
    EXPECT_EQ(err(), "klv3_get_udp_buffer_size: Error getting UDP socket RCVBUF size");
}

} // namespace
