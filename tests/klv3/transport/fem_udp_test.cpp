// 10G link and farm look-up set-up on both generations.  The host MAC
// look-up needs the host address on an interface, or inside 127.0.0.0/8
// (the loopback interface's): those tests run in a private network
// namespace with one address as a loopback alias (whose link-layer address
// is all zero).

#include "fem_handle.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fem_bus.h"
#include "klv3sim_harness.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

using ko_test::be32_at;
using ko_test::Klv3Sim;
using ko_test::le32_at;
using ko_test::of_kind;

using Handle = ko_test::FemHandlePtr;

// The bytes of this address reappear in the expected register words below: 0x7F000005 in the farm
// table, and split over registers 6 and 7 by the link set-up. Changing it means changing those
// numbers too.
const char kHostIP[] = "127.0.0.5";     // a loopback alias in the namespace
const char kLoopbackIP[] = "127.0.0.6"; // on no interface, but routed to lo
const char kNobodysIP[] = "10.0.0.6";   // on no interface

std::string err() {
    return klv3_get_error_message();
}

// One register access as the card saw it.
struct Access {
    int command; // generation 1: state (1 read, 2 write); generation 2: command
    std::uint32_t reg;
    std::uint32_t value;      // written value; RMW: the AND mask
    std::uint32_t value2 = 0; // RMW: the OR mask
    // Compares all four fields, so an expected read is listed with 0 as its value: accesses() does
    // not record what a read returned.
    bool operator==(const Access &) const = default;
};

// Runs the same calls against one simulated card of each generation. Tests index by generation
// number, 1 or 2, and compare the requests each card logged.
class FemUdp : public ::testing::Test {
  protected:
    // Called by each test rather than from SetUp, so that a test needing the private namespace can
    // check for it before any simulator or connection exists.
    void start() {
        sim = std::make_unique<Klv3Sim>();
        for (int g = 1; g <= 2; ++g) {
            auto c = sim->card(name(g), g == 1 ? "gen1" : "gen2");
            h[g].reset(kelvane3FemInitialise("127.0.0.1", c.port1, c.port2));
            ASSERT_TRUE(h[g]) << err();
        }
    }
    static std::string name(int g) { return g == 1 ? "g1" : "g2"; }
    // Turns the requests logged since position `from` into Access records. Take `from` with
    // log_next() just before the call under test, or the requests of earlier steps are included.
    std::vector<Access> accesses(int g, std::uint64_t from) {
        std::vector<Access> out;
        for (const auto &e : of_kind(sim->log(name(g), from), "req")) {
            if (g == 1) {
                // Generation 1 requests are read big-endian: state in byte 7, register at byte 8,
                // data at byte 16. The data word is decoded for writes alone, and a read gets 0.
                bool wr = e.bytes[7] == STATE_WRITE;
                EXPECT_EQ(e.bytes[5], BUS_RDMA);
                out.push_back(
                    Access{e.bytes[7], be32_at(e.bytes, 8), wr ? be32_at(e.bytes, 16) : 0});
            } else {
                EXPECT_EQ(e.bytes[9], KLV4_BUS_RDMA);
                // Generation 2 requests are little-endian: command in byte 8, register at 12,
                // first data word at 20. The word at 24 is decoded for an RMW alone, where it is
                // the OR mask.
                bool rd = e.bytes[8] == KLV4_CMD_READ;
                out.push_back(Access{e.bytes[8], le32_at(e.bytes, 12),
                                     rd ? 0 : le32_at(e.bytes, 20),
                                     e.bytes[8] == KLV4_CMD_RMW ? le32_at(e.bytes, 24) : 0});
            }
        }
        return out;
    }
    static int write_cmd(int g) { return g == 1 ? int{STATE_WRITE} : int{KLV4_CMD_WRITE_EMB}; }
    static int read_cmd(int g) { return g == 1 ? int{STATE_READ} : int{KLV4_CMD_READ}; }

    std::unique_ptr<Klv3Sim> sim;
    // Slot 0 stays empty so that the generation number is the index. Declared after sim, the
    // handles are destroyed first, while the simulator still exists.
    Handle h[3];
};

// One parser serves both address kinds: the last argument says how many numbers to read, 4 for an
// IP address and 6 for a MAC. The numbers are decimal, so 17 gives the byte 0x11.
TEST(FemUdpText, DottedTextsGiveTheirBytesAndStopAtTheEnd) {
    std::uint8_t b[6] = {};
    EXPECT_EQ(to_bytes("127.1.2.3", b, 4), 0);
    EXPECT_EQ(b[0], 127);
    EXPECT_EQ(b[3], 3);
    EXPECT_EQ(to_bytes("2.0.0.0.17.255", b, 6), 0);
    EXPECT_EQ(b[4], 17);
    EXPECT_EQ(b[5], 255);
    EXPECT_EQ(to_bytes("1.2.3.4.5", b, 4), 0); // the rest is not read
    // A number no byte holds is refused, never cut to another byte.
    for (const char *bad : {"127.1.2", "127.1.2.", "", "a.b.c.d", "1a.2.3.4", "1..2.3", "256.0.0.1",
                            "1.2.3.99999999999999999999"})
        EXPECT_EQ(to_bytes(bad, b, 4), -1) << bad;
    EXPECT_EQ(to_bytes(nullptr, b, 4), -1);
}

TEST_F(FemUdp, SetUpFailsBeforeAnyWriteOnAnUnknownHostOrABadText) {
    KO_REQUIRE_PRIVATE_NETNS(kHostIP);
    start();
    EXPECT_EQ(getMacAddressFromIP(kNobodysIP), nullptr);
    auto mac = getMacAddressFromIP(kHostIP);
    ASSERT_NE(mac, nullptr);
    // An all-zero address is a valid answer here, so failure has to be told by the null pointer
    // and not by the bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(mac.get(), mac.get() + 6), std::vector<std::uint8_t>(6, 0));
    // A loopback address without an alias is the loopback interface's.
    mac = getMacAddressFromIP(kLoopbackIP);
    ASSERT_NE(mac, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(mac.get(), mac.get() + 6), std::vector<std::uint8_t>(6, 0));
    for (const char *none : {"10.0.0.6", "128.0.0.6", "126.255.255.255", "127.0.0", "lo"})
        EXPECT_EQ(getMacAddressFromIP(none), nullptr) << none;

    // Each case spoils one argument and keeps the others good, so the error text shows which check
    // refused it.
    const struct {
        const char *mac, *fpga_ip, *host_ip;
        const char *text;
    } cases[] = {
        {"2.0.0.0.0.1", "127.1.2.3", kNobodysIP,
         "Unable to get MAC address from Host IPaddress=10.0.0.6"},
        {"2.0.0", "127.1.2.3", kHostIP,
         "kelvane3FemConfigUDP: Cannot read the address text \"2.0.0\""},
        {"02:1a:00:00:00:01", "127.1.2.3", kHostIP,
         "kelvane3FemConfigUDP: Cannot read the address text \"02:1a:00:00:00:01\""},
        {"2.0.0.0.0.1", "127.1.2", kHostIP,
         "kelvane3FemConfigUDP: Cannot read the address text \"127.1.2\""},
    };
    for (int g = 1; g <= 2; ++g) {
        // Taken before the refused calls and compared after the last one: an equal count shows
        // that no refusal sent the card anything, not even a read.
        auto txn = sim->transactions(name(g));
        for (const auto &c : cases) {
            SCOPED_TRACE(c.text);
            EXPECT_EQ(kelvane3FemConfigUDP(h[g].get(), c.mac, c.fpga_ip, 1, c.host_ip, 2), -1);
            EXPECT_EQ(err(), c.text);
        }
        EXPECT_EQ(kelvane3FemSetFarmLUT(h[g].get(), 3, kNobodysIP, 2), -1);
        EXPECT_EQ(err(), "Unable to get MAC address from Host IPaddress=10.0.0.6");
        // The nearest values outside the table's 0..255.
        for (int index : {-1, 256}) {
            EXPECT_EQ(kelvane3FemSetFarmLUT(h[g].get(), index, kHostIP, 2), -1);
            EXPECT_EQ(err(), "kelvane3FemSetFarmLUT: index " + std::to_string(index) +
                                 " is out of range 0..255");
        }
        // A port the card's 16-bit fields cannot hold is refused, not cut.
        EXPECT_EQ(kelvane3FemConfigUDP(h[g].get(), "2.0.0.0.0.1", "127.1.2.3", 70000, kHostIP, 2),
                  -1);
        EXPECT_EQ(err(), "kelvane3FemConfigUDP: port 70000 is out of range 0 to 65535");
        EXPECT_EQ(kelvane3FemConfigUDP(h[g].get(), "2.0.0.0.0.1", "127.1.2.3", 1, kHostIP, 65536),
                  -1);
        EXPECT_EQ(err(), "kelvane3FemConfigUDP: port 65536 is out of range 0 to 65535");
        // 95536 is 65536 + 30000: cut to 16 bits it would pass for the ordinary port 30000, so the
        // refusal must come before any narrowing.
        EXPECT_EQ(kelvane3FemSetFarmLUT(h[g].get(), 3, kHostIP, 95536), -1);
        EXPECT_EQ(err(), "kelvane3FemSetFarmLUT: port 95536 is out of range 0 to 65535");
        EXPECT_EQ(kelvane3FemSetHostPort(h[g].get(), 65536), -1);
        EXPECT_EQ(err(), "kelvane3FemSetHostPort: port 65536 is out of range 0 to 65535");
        EXPECT_EQ(kelvane3FemSetHostPort(h[g].get(), -5), -1);
        EXPECT_EQ(err(), "kelvane3FemSetHostPort: port -5 is out of range 0 to 65535");
        EXPECT_EQ(sim->transactions(name(g)), txn);
    }
}

TEST_F(FemUdp, ConfigUdpWritesTheThirteenRegistersInOrder) {
    KO_REQUIRE_PRIVATE_NETNS(kHostIP);
    start();
    for (int g = 1; g <= 2; ++g) {
        SCOPED_TRACE("generation " + std::to_string(g));
        auto from = sim->log_next(name(g));
        ASSERT_EQ(
            kelvane3FemConfigUDP(h[g].get(), "2.0.0.0.17.34", "127.1.2.3", 0x1234, kHostIP, 30124),
            0)
            << err();
        const std::pair<std::uint32_t, std::uint32_t> expected[] = {
            {0, 0x00000002}, {1, 0x00002211}, {2, 0},          {4, 0xDB00001C}, {6, 0x007FDEAD},
            {7, 0x017F0500}, {8, 0x34120302}, {9, 0x0008AC75}, {11, 0xB300},    {12, 998},
            {13, 10},        {14, 0xAA},      {15, 1},
        };
        std::vector<Access> want;
        for (auto [reg, value] : expected) want.push_back(Access{write_cmd(g), reg, value});
        EXPECT_EQ(accesses(g, from), want);
        EXPECT_EQ(sim->peek(name(g), "rdma", 8)[0], 0x34120302u);
    }
}

TEST_F(FemUdp, FarmEntriesZeroTo255) {
    KO_REQUIRE_PRIVATE_NETNS(kHostIP);
    start();
    for (int g = 1; g <= 2; ++g) {
        SCOPED_TRACE("generation " + std::to_string(g));
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(kelvane3FemSetFarmLUT(h[g].get(), i, kHostIP, 30000 + i), 0) << err();
        // Read after all 256 entries are written, so it also shows that no later entry landed on
        // entry 0's port.
        EXPECT_EQ(sim->peek(name(g), "rdma", 0x10000)[0], 30000u);
        EXPECT_EQ(sim->peek(name(g), "rdma", 0x10100 + 17)[0], 0x7F000005u);
        // Entry 255 once more, as the card sees it.
        auto from = sim->log_next(name(g));
        ASSERT_EQ(kelvane3FemSetFarmLUT(h[g].get(), 255, kHostIP, 30124), 0) << err();
        // Entry i has its port at 0x10000 + i, its IP at 0x10100 + i and its MAC in two words from
        // 0x10200 + 2i: for 255 that is 0x103FE and 0x103FF. Unlike the link registers, port and
        // IP are stored here without swapping bytes.
        EXPECT_EQ(accesses(g, from), (std::vector<Access>{{write_cmd(g), 0x100FF, 30124},
                                                          {write_cmd(g), 0x101FF, 0x7F000005},
                                                          {write_cmd(g), 0x103FE, 0},
                                                          {write_cmd(g), 0x103FF, 0}}));
    }
}

TEST_F(FemUdp, HostPortPacketSizeAndFrameCounterOnBothGenerations) {
    start(); // no host MAC needed
    for (int g = 1; g <= 2; ++g) {
        SCOPED_TRACE("generation " + std::to_string(g));
        const int w = write_cmd(g), r = read_cmd(g);
        // A non-zero upper half shows that setting the port keeps it: the call reads the register,
        // replaces the low 16 bits with the swapped port, and reads it back.
        sim->poke(name(g), "rdma", 9, {0x12340000});
        auto from = sim->log_next(name(g));
        ASSERT_EQ(kelvane3FemSetHostPort(h[g].get(), 30124), 0) << err();
        EXPECT_EQ(accesses(g, from),
                  (std::vector<Access>{{r, 9, 0}, {w, 9, 0x1234AC75}, {r, 9, 0}}));
        // A read-back that differs.
        sim->fault(name(g), 3, g == 1 ? "set 20 00000000" : "set 36 00000000");
        // The fault hits the third exchange, which is the read-back in the read, write, read
        // sequence checked above. The write itself goes through, yet the call must still fail.
        EXPECT_EQ(kelvane3FemSetHostPort(h[g].get(), 30125), -1);
        EXPECT_EQ(err(), "Failed to set FEM host port to 30125");

        sim->poke(name(g), "rdma", 12, {0xABCD0000});
        ASSERT_EQ(kelvane3FemSetPacketSize(h[g].get(), 8000), 0) << err();
        // The low half holds (size - 16) / 8: 8000 gives 998, or 0x3E6, and 8192 gives 1022, or
        // 0x3FE. The upper half 0xABCD must survive each change.
        EXPECT_EQ(sim->peek(name(g), "rdma", 12)[0], 0xABCD03E6u);
        ASSERT_EQ(kelvane3FemSetPacketSize(h[g].get(), 8192), 0) << err();
        EXPECT_EQ(sim->peek(name(g), "rdma", 12)[0], 0xABCD03FEu);
        // The field's top, then its bottom.
        ASSERT_EQ(kelvane3FemSetPacketSize(h[g].get(), 524303), 0) << err();
        // (524303 - 16) / 8 rounds down to 65535, the most 16 bits hold. One byte more would give
        // 65536 and spill into the upper half.
        EXPECT_EQ(sim->peek(name(g), "rdma", 12)[0], 0xABCDFFFFu);
        ASSERT_EQ(kelvane3FemSetPacketSize(h[g].get(), 16), 0) << err();
        EXPECT_EQ(sim->peek(name(g), "rdma", 12)[0], 0xABCD0000u);
        auto txn = sim->transactions(name(g));
        for (int size : {15, 8, -8, 524304}) {
            EXPECT_EQ(kelvane3FemSetPacketSize(h[g].get(), size), -1);
            EXPECT_EQ(err(), "kelvane3FemSetPacketSize: packet size " + std::to_string(size) +
                                 " bytes is out of range 16..524303");
        }
        EXPECT_EQ(sim->transactions(name(g)), txn);
        // Still the value left by size 16, so the refused sizes changed nothing.
        EXPECT_EQ(sim->peek(name(g), "rdma", 12)[0], 0xABCD0000u);

        sim->poke(name(g), "rdma", 15, {1});
        from = sim->log_next(name(g));
        ASSERT_EQ(kelvane3FemResetFrameCounter(h[g].get()), 0) << err();
        // The reset raises bit 31 and lowers it again, so the register ends at the 1 it started
        // with. Generation 1 reads once and writes both values from that. Generation 2 lets the
        // card do it in two RMWs: OR with 0x80000000, then AND with 0x7FFFFFFF.
        EXPECT_EQ(sim->peek(name(g), "rdma", 15)[0], 1u);
        if (g == 1)
            EXPECT_EQ(accesses(g, from),
                      (std::vector<Access>{{r, 15, 0}, {w, 15, 0x80000001}, {w, 15, 0x00000001}}));
        else
            EXPECT_EQ(accesses(g, from),
                      (std::vector<Access>{{KLV4_CMD_RMW, 15, 0xFFFFFFFF, 0x80000000},
                                           {KLV4_CMD_RMW, 15, 0x7FFFFFFF, 0}}));
    }
    // A null handle is answered with -1 and must not be dereferenced.
    EXPECT_EQ(kelvane3FemResetFrameCounter(nullptr), -1);
}

} // namespace
