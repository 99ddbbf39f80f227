// Generation-2 transport against the board simulator: byte-exact headers of
// every command, splitting and pipelining of large transfers, the draining
// of error replies, and every failure code and text, checked in the
// simulator's byte log.

#include "fem_handle.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fem.h"
#include "klv3sim_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using ko_test::Klv3Sim;
using ko_test::le32_at;
using ko_test::of_kind;
using ko_test::SimCard;
using ko_test::SimLogEntry;
using Bytes = std::vector<std::uint8_t>;

using Handle = ko_test::FemHandlePtr;

std::string err() {
    return klv3_get_error_message();
}

// A failure the card caused by closing its connection, or by refusing a
// new one: the transport's text, then the line that names the card.
std::string closed(const FemHandle *h, const std::string &text) {
    // As this reads h->name, the handle must not be null. The suffix belongs to failures where the
    // card closed the connection; a corrupt header or an error code is reported without it.
    return text + ": " + klv3::fem::no_answer(h->name, "it closed the connection");
}
std::string refused(const FemHandle *h, const std::string &text) {
    return text + ": " + klv3::fem::no_answer(h->name, "its connection was refused");
}

// A 36-byte generation-2 header as the protocol lays it out.
Bytes header(std::uint32_t seq, int command, int bus, int width, std::uint32_t address,
             std::uint32_t num_ops, std::uint32_t w20 = 0, std::uint32_t w24 = 0,
             std::uint32_t w28 = 0, std::uint32_t w32 = 0) {
    // The buffer starts as zeros and put stores a word low byte first, so 0xDEADBEEF becomes EF BE
    // AD DE, the reverse of generation 1. The last four parameters are named after their byte
    // offsets; what a command does not use must be zero on the wire.
    Bytes b(36, 0);
    auto put = [&](std::size_t off, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put(0, 0xDEADBEEF);
    put(4, seq);
    b[8] = static_cast<std::uint8_t>(command);
    b[9] = static_cast<std::uint8_t>(bus);
    b[10] = static_cast<std::uint8_t>(width);
    b[11] = 0;
    put(12, address);
    put(16, num_ops);
    put(20, w20);
    put(24, w24);
    put(28, w28);
    put(32, w32);
    return b;
}

// The raw host memory is appended as it is. It matches the wire, where items go low byte first, on
// a little-endian host.
Bytes concat(Bytes a, const void *p, std::size_t n) {
    const auto *b = static_cast<const std::uint8_t *>(p);
    a.insert(a.end(), b, b + n);
    return a;
}

class Fem2 : public ::testing::Test {
  protected:
    void SetUp() override {
        card = sim.card("c", "gen2");
        h.reset(kelvane3FemInitialise("127.0.0.1", card.port1, card.port2));
        ASSERT_TRUE(h) << err();
        // Reaching the card through its second port is what selects generation 2. Checking it here
        // stops a test at once if the handle speaks the other protocol.
        ASSERT_EQ(h->protocol_generation, ProtocolFEM2);
        ASSERT_TRUE(sim.wait_connections("c", 1));
    }
    void TearDown() override {
        if (HasFailure()) sim.print_diagnostics("c");
    }
    // The limit caps the bytes kept per entry, while len still gives the full length. Tests with
    // large transfers ask for 36 bytes to get the header alone, or for 0 when the kind and order
    // of entries are enough.
    std::vector<SimLogEntry> logged(const std::string &kind, std::uint64_t from,
                                    std::size_t max = SIZE_MAX) {
        return of_kind(sim.log("c", from, max), kind);
    }
    // The value of an item tells its position, so an item that lands in the wrong place or comes
    // from another chunk shows up in a plain comparison.
    std::vector<std::uint32_t> counting(std::size_t n, std::uint32_t first) {
        std::vector<std::uint32_t> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = first + static_cast<std::uint32_t>(i);
        return v;
    }

    // The order of these members matters on destruction: h is closed before sim ends.
    Klv3Sim sim;
    SimCard card;
    Handle h;
};

TEST_F(Fem2, EveryCommandHeaderIsByteExactWithSequenceNumbersAcrossCalls) {
    sim.ok("personality c 9 0x55 0x101 0x202 0x303");
    sim.poke("c", "1", 0x2000, {0xF0F0F0F0});
    sim.poke("c", "p9", 7, {0xA1, 0xA2});
    // There are five items in spite of the name. The first call sends four of them and the second
    // all five, one more than fits into the header.
    const std::uint32_t four[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    const std::uint16_t shorts[2] = {0xBEEF, 0x0102};
    std::uint32_t got[3] = {};
    std::uint32_t rmw = 0;
    std::uint32_t details[3] = {};
    auto from = sim.log_next("c");

    // The nine calls take sequence numbers 1 to 9 in this order, and the expected headers below
    // contain them. A call added or moved here changes the numbers of those that follow.
    ASSERT_EQ(fem2AccessWrite(h.get(), KLV4_BUS_KELVANE, 4, 0xC8005, 4, 1, four), 0) << err();
    ASSERT_EQ(fem2AccessWrite(h.get(), KLV4_BUS_KELVANE, 4, 0x100, 5, 1, four), 0) << err();
    ASSERT_EQ(fem2AccessWrite(h.get(), KLV4_BUS_CHAN_SPI, 2, 0x30, 2, 1, shorts), 0) << err();
    ASSERT_EQ(fem2AccessRead(h.get(), KLV4_BUS_KELVANE, 4, 0x100, 3, 1, got), 0) << err();
    ASSERT_EQ(fem2AccessReadModifyWrite(h.get(), KLV4_BUS_KELVANE, 4, 0x2000, 0x0000FFFF,
                                        0x00010000, &rmw),
              0)
        << err();
    ASSERT_EQ(fem2AccessMemZero(h.get(), 103, 4, 0x40, 10, 1), 0) << err();
    ASSERT_EQ(fem2PersonalityWrite(h.get(), 9, 4, 0x3, 3, four, 3, details), 0x55) << err();
    ASSERT_EQ(fem2PersonalityWrite(h.get(), 9, 4, 0x3, 5, four, 0, nullptr), 0x55) << err();
    ASSERT_EQ(fem2PersonalityRead(h.get(), 9, 4, 7, 2, 1, got, 0xE1, 0xE2, 0xE3), 0) << err();

    // The earlier bus read filled got with 0x11, 0x22 and 0x33; the personality read came last and
    // replaced the first two.
    EXPECT_EQ(got[0], 0xA1u);
    EXPECT_EQ(got[1], 0xA2u);
    // The old word 0xF0F0F0F0 is masked with 0x0000FFFF to 0x0000F0F0, and 0x00010000 is then put
    // in, which gives 0x0001F0F0. The call hands back this new word, not the old one, and the card
    // holds the same.
    EXPECT_EQ(rmw, 0x0001F0F0u);
    EXPECT_EQ(sim.peek("c", "1", 0x2000)[0], 0x0001F0F0u);
    EXPECT_EQ(details[0], 0x101u);
    EXPECT_EQ(details[2], 0x303u);

    auto req = logged("req", from);
    ASSERT_EQ(req.size(), 9u);
    // Four items travel inside the header, five behind it.
    EXPECT_EQ(req[0].bytes,
              header(1, KLV4_CMD_WRITE_EMB, 1, 4, 0xC8005, 4, 0x11, 0x22, 0x33, 0x44));
    // With a separate payload the word at offset 20 is its length in bytes, 5 * 4 = 20. In the
    // embedded form the same word is the first item, so the command byte decides how it is read.
    EXPECT_EQ(req[1].bytes, concat(header(2, KLV4_CMD_WRITE, 1, 4, 0x100, 5, 20), four, 20));
    // Two 16-bit items share one header word, the first in the low half: 0xBEEF and 0x0102 become
    // 0x0102BEEF.
    EXPECT_EQ(req[2].bytes, header(3, KLV4_CMD_WRITE_EMB, 22, 2, 0x30, 2, 0x0102BEEF));
    EXPECT_EQ(req[3].bytes, header(4, KLV4_CMD_READ, 1, 4, 0x100, 3, 12));
    EXPECT_EQ(req[4].bytes, header(5, KLV4_CMD_RMW, 1, 4, 0x2000, 1, 0x0000FFFF, 0x00010000));
    EXPECT_EQ(req[5].bytes, header(6, KLV4_CMD_MEM_ZERO, 103, 4, 0x40, 10));
    EXPECT_EQ(req[6].bytes,
              header(7, KLV4_CMD_PERSONALITY_WRITE_EMB, 9, 4, 0x3, 3, 0x11, 0x22, 0x33));
    EXPECT_EQ(req[7].bytes,
              concat(header(8, KLV4_CMD_PERSONALITY_WRITE, 9, 4, 0x3, 5, 20), four, 20));
    // A read sends the size of the data it expects, 2 * 4 = 8 bytes, and after it the three extra
    // arguments of the call in the last three words.
    EXPECT_EQ(req[8].bytes, header(9, KLV4_CMD_PERSONALITY_READ, 9, 4, 7, 2, 8, 0xE1, 0xE2, 0xE3));

    auto rep = logged("rep", from);
    ASSERT_EQ(rep.size(), 9u);
    std::uint32_t items[3] = {0x11, 0x22, 0x33};
    EXPECT_EQ(rep[3].bytes, concat(header(4, KLV4_CMD_READ, 1, 4, 0x100, 3, 12), items, 12));
    // The reply carries the result 0x55 in the word that held the item count of the request. The
    // three detail words sit in the last three places, and the word before them is zero.
    EXPECT_EQ(rep[6].bytes,
              header(7, KLV4_CMD_PERSONALITY_WRITE_EMB, 9, 4, 0x3, 0x55, 0, 0x101, 0x202, 0x303));
}

TEST_F(Fem2, LargeTransfersSplitAt64KiBAndLandInPlace) {
    auto data = counting(40000, 0x10000000);
    auto from = sim.log_next("c");
    ASSERT_EQ(fem2AccessWrite(h.get(), KLV4_BUS_RDRAM, 4, 0x1000, 40000, 1, data.data()), 0)
        << err();
    auto req = logged("req", from, 36);
    ASSERT_EQ(req.size(), 3u);
    // 65536 bytes hold 16384 longs, so 40000 items go as 16384 + 16384 + 7232. The address grows
    // by items because the step is 1, while the length field counts bytes: 7232 * 4 = 28928 for
    // the last part.
    const std::uint32_t parts[] = {16384, 16384, 7232};
    std::uint32_t a = 0x1000;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(req[i].bytes[8], KLV4_CMD_WRITE);
        EXPECT_EQ(le32_at(req[i].bytes, 12), a);
        EXPECT_EQ(le32_at(req[i].bytes, 16), parts[i]);
        EXPECT_EQ(le32_at(req[i].bytes, 20), parts[i] * 4);
        EXPECT_EQ(req[i].len, 36 + parts[i] * 4);
        a += parts[i];
    }
    EXPECT_EQ(sim.peek("c", "4", 0x1000 + 16384, 1)[0], data[16384]);
    EXPECT_EQ(sim.peek("c", "4", 0x1000 + 39999, 1)[0], data[39999]);

    // 16-bit items: 32768 per transaction.
    from = sim.log_next("c");
    std::vector<std::uint16_t> shorts(40000);
    ASSERT_EQ(fem2AccessRead(h.get(), KLV4_BUS_RDRAM, 2, 0x1000, 40000, 1, shorts.data()), 0)
        << err();
    // The card's words are 0x10000000 + i with i below 40000, so their low 16 bits are i itself
    // and still name the position of each item.
    for (std::size_t i = 0; i < shorts.size(); ++i)
        ASSERT_EQ(shorts[i], static_cast<std::uint16_t>(data[i])) << i;
    req = logged("req", from);
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(le32_at(req[0].bytes, 16), 32768u);
    EXPECT_EQ(le32_at(req[1].bytes, 12), 0x1000u + 32768);
    EXPECT_EQ(le32_at(req[1].bytes, 16), 7232u);

    // Memory zeroing: no payload, the same split.
    from = sim.log_next("c");
    ASSERT_EQ(fem2AccessMemZero(h.get(), KLV4_BUS_RDRAM, 4, 0x1000, 40000, 1), 0) << err();
    req = logged("req", from);
    ASSERT_EQ(req.size(), 3u);
    // After the call h->seq is the number of the last request sent, which is the third one here.
    // That spares the test from counting the requests of the earlier steps.
    EXPECT_EQ(req[2].bytes, header(static_cast<std::uint32_t>(h->seq), KLV4_CMD_MEM_ZERO, 4, 4,
                                   0x1000 + 32768, 7232));
    EXPECT_EQ(sim.peek("c", "4", 0x1000 + 39999, 1)[0], 0u);
    EXPECT_EQ(sim.peek("c", "4", 0x1000 + 40000, 1)[0], 0u);
}

TEST_F(Fem2, RequestsArePipelinedAndRepliesTakenInOrder) {
    // The arguments are bus 4, address 0, 40000 items and the first value 1, which is the sequence
    // counting(40000, 1) produces.
    sim.ok("fill c 4 0 40000 1");
    sim.fault("c", 1, "delay 300");
    auto from = sim.log_next("c");
    std::vector<std::uint32_t> got(40000);
    ASSERT_EQ(fem2AccessRead(h.get(), KLV4_BUS_RDRAM, 4, 0, 40000, 1, got.data()), 0) << err();
    EXPECT_EQ(got, counting(40000, 1));
    // Every request went out while the first reply was held back.
    auto log = sim.log("c", from, 0);
    std::vector<std::string> kinds;
    // The transaction number is made relative to the first entry, so the names start at 1. A host
    // that waited for each reply would give req1, rep1, req2 instead of three requests in a row.
    for (const auto &e : log) kinds.push_back(e.kind + std::to_string(e.txn - log[0].txn + 1));
    EXPECT_EQ(kinds, (std::vector<std::string>{"req1", "req2", "req3", "rep1", "rep2", "rep3"}));
}

TEST_F(Fem2, RegionReadsStrideOverRowsAndLongRowsReadOneByOne) {
    sim.ok("fill c 101 0x5000 300 1000");
    auto from = sim.log_next("c");
    // Three rows of 16 places are prefilled, but a row has 10 items. The 6 places behind each row
    // must keep the pattern, which shows that the buffer stride is used and not the row length.
    std::vector<std::uint32_t> buf(48, 0xEEEEEEEE);
    ASSERT_EQ(fem2AccessReadRoI(h.get(), 101, 4, 0x5000, 10, 3, 100, 16, 1, buf.data()), 0)
        << err();
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(buf[r * 16 + i], i < 10 ? 1000u + r * 100 + i : 0xEEEEEEEEu)
                << "row " << r << " item " << i;
    // The card's address moves by 100 per row and the buffer by 16. Row 2, item 3 is therefore
    // read from 0x5000 + 203, holds 1203 and lands in buf[35].
    auto req = logged("req", from);
    ASSERT_EQ(req.size(), 3u);
    for (int r = 0; r < 3; ++r)
        EXPECT_EQ(req[r].bytes, header(static_cast<std::uint32_t>(h->seq - 2 + r), KLV4_CMD_READ,
                                       101, 4, 0x5000 + 100 * r, 10, 40));

    // A row longer than one transaction: each row is a complete read.
    sim.ok("fill c 101 0 40000 0");
    from = sim.log_next("c");
    std::vector<std::uint32_t> rows(2 * 16400, 0xEEEEEEEE);
    // A row of 16385 items is one more than a transaction holds, so it needs two requests, and two
    // rows need four. The second row starts at 20000 on the card and at 16400 in the buffer, and
    // its last item is read from 20000 + 16384 = 36384.
    ASSERT_EQ(fem2AccessReadRoI(h.get(), 101, 4, 0, 16385, 2, 20000, 16400, 1, rows.data()), 0)
        << err();
    EXPECT_EQ(rows[16384], 16384u);
    EXPECT_EQ(rows[16385], 0xEEEEEEEEu);
    EXPECT_EQ(rows[16400], 20000u);
    EXPECT_EQ(rows[16400 + 16384], 20000u + 16384);
    req = logged("req", from);
    ASSERT_EQ(req.size(), 4u);
    const std::uint32_t addr[] = {0, 16384, 20000, 36384};
    const std::uint32_t num[] = {16384, 1, 16384, 1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(le32_at(req[i].bytes, 12), addr[i]);
        EXPECT_EQ(le32_at(req[i].bytes, 16), num[i]);
    }
    EXPECT_EQ(fem2AccessReadRoI(h.get(), 101, 4, 0, 10, 0, 1, 1, 1, rows.data()), 0);
}

TEST_F(Fem2, PersonalityReadsTakeFrameStatusRecordsAndWritesAreLimitedTo64KiB) {
    sim.ok("pokeb c p12 0 0102030405060708090a0b0c0d0e0f101112131415161718");
    sim.ok("pokeb c p12 1 a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8");
    auto from = sim.log_next("c");
    // Room for two 24-byte records and 4 guard bytes. Byte 23 ends the first record and byte 24
    // starts the second, so the checks below catch a wrong record size as well as a write past the
    // end.
    std::uint8_t rec[2 * 24 + 4];
    std::memset(rec, 0xEE, sizeof rec);
    ASSERT_EQ(fem2PersonalityRead(h.get(), 12, 24, 0, 2, 1, rec, 0x5, 0, 0), 0) << err();
    EXPECT_EQ(rec[0], 0x01);
    EXPECT_EQ(rec[23], 0x18);
    EXPECT_EQ(rec[24], 0xA1);
    EXPECT_EQ(rec[47], 0xB8);
    EXPECT_EQ(rec[48], 0xEE);
    auto req = logged("req", from);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].bytes[10], 24);
    EXPECT_EQ(le32_at(req[0].bytes, 20), 48u);
    EXPECT_EQ(le32_at(req[0].bytes, 24), 5u);

    auto txn = sim.transactions("c");
    EXPECT_EQ(fem2PersonalityRead(h.get(), 12, 3, 0, 2, 1, rec, 0, 0, 0), -1);
    EXPECT_EQ(err(), "fem2PersonalityRead: Width 3 unsupported");
    // Width 24 is accepted by the personality read above but not by a bus read. Both refusals
    // happen before anything is sent, as the transaction count below confirms.
    EXPECT_EQ(fem2AccessRead(h.get(), KLV4_BUS_KELVANE, 24, 0, 2, 1, rec), -1);
    EXPECT_EQ(err(), "fem2AccessRead: Width 24 unsupported");
    // 16385 longs are 65540 bytes, 4 more than one transaction carries. The personality write is
    // refused and not split, and the last call shows that exactly 16384 longs still pass.
    std::vector<std::uint32_t> big(16385, 1);
    EXPECT_EQ(fem2PersonalityWrite(h.get(), 1, 4, 0x1, 16385, big.data(), 0, nullptr), -3);
    EXPECT_EQ(err(), "fem2PersonalityWrite: Cannot send transaction length 65540 bytes");
    EXPECT_EQ(sim.transactions("c"), txn);
    EXPECT_EQ(fem2PersonalityWrite(h.get(), 1, 4, 0x1, 16384, big.data(), 0, nullptr), 0) << err();
}

TEST_F(Fem2, WriteErrorRepliesAreDrainedAndTheConnectionStaysInStep) {
    auto data = counting(40000, 1);
    // Each write goes out as three requests, and the number in a fault tells which of them it
    // strikes. An error code or a wrong count keeps the connection because the other replies are
    // still taken. In the third case the reply cut during that draining decides: -4 is returned in
    // place of -5, and the handle must reconnect.
    const struct {
        std::vector<std::pair<int, std::string>> faults;
        int code;
        const char *text;
        bool reconnects;
    } cases[] = {
        {{{2, "error 7"}}, -5, "fem2AccessWrite: FEM response contained error code=7", false},
        {{{1, "count 3"}},
         -6,
         "fem2AccessWrite: Length mismatch during FEM write transaction: requested = 16384  "
         "responded = 3",
         false},
        {{{1, "error 7"}, {2, "truncate 20"}},
         -4,
         "fem2AccessWrite: responseTransaction2 failed",
         true},
        {{{1, "magic 0x1"}}, -4, "fem2AccessWrite: responseTransaction failed", true},
        {{{3, "close"}}, -4, "fem2AccessWrite: responseTransaction failed", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        for (const auto &[k, f] : c.faults) sim.fault("c", k, f);
        auto from = sim.log_next("c");
        EXPECT_EQ(fem2AccessWrite(h.get(), KLV4_BUS_RDRAM, 4, 0, 40000, 1, data.data()), c.code);
        // The last fault of a case is the one that ends the call, so it decides whether the text
        // also names the card.
        const bool gone =
            c.faults.back().second.rfind("truncate", 0) == 0 || c.faults.back().second == "close";
        EXPECT_EQ(err(), gone ? closed(h.get(), c.text) : c.text);
        // The next call takes its own reply: on the same connection when
        // every reply was taken, on a new one otherwise.
        sim.poke("c", "4", 0x90000, {0xABCD});
        std::uint32_t v = 0;
        EXPECT_EQ(fem2AccessRead(h.get(), KLV4_BUS_RDRAM, 4, 0x90000, 1, 1, &v), 0) << err();
        EXPECT_EQ(v, 0xABCDu);
        EXPECT_EQ(logged("open", from).size(), c.reconnects ? 1u : 0u);
        sim.ok("faults-clear c");
    }

    // A socket that cannot send fails the call without killing the process.
    ::shutdown(h->m_skt.get(), SHUT_WR);
    EXPECT_EQ(fem2AccessWrite(h.get(), KLV4_BUS_RDRAM, 4, 0, 10, 1, data.data()), -3);
    EXPECT_EQ(err(), closed(h.get(), "fem2AccessWrite: sendTransaction failed"));
    EXPECT_EQ(fem2AccessWrite(h.get(), KLV4_BUS_RDRAM, 4, 0, 10, 1, data.data()), 0) << err();
    EXPECT_EQ(fem2AccessWrite(nullptr, KLV4_BUS_RDRAM, 4, 0, 10, 1, data.data()), -2);
    // The text for a missing connection has no 2 in the function name, unlike the other texts of
    // this call.
    EXPECT_EQ(err(), "femAccessWrite: Not connected to the FEM");
}

TEST_F(Fem2, ReadErrorRepliesAreDrainedAndMismatchesNeverLeaveStaleReplies) {
    sim.ok("fill c 4 0 40000 1");
    std::vector<std::uint32_t> got(40000 + 8, 0xEEEEEEEE);
    auto from = sim.log_next("c");
    sim.fault("c", 2, "error 9");
    // The failing reply belongs to the second of three requests, items 16384 to 32767. That
    // stretch must keep its pattern while the parts before and after it are filled, and the code
    // is reported after the third reply was taken.
    EXPECT_EQ(fem2AccessRead(h.get(), KLV4_BUS_RDRAM, 4, 0, 40000, 1, got.data()), -5);
    EXPECT_EQ(err(), "fem2AccessRead: FEM response contained error code=9");
    // The replies around the failed one still land in place.
    EXPECT_EQ(got[16383], 16384u);
    EXPECT_EQ(got[16384], 0xEEEEEEEEu);
    EXPECT_EQ(got[32767], 0xEEEEEEEEu);
    EXPECT_EQ(got[32768], 32769u);
    EXPECT_EQ(got[39999], 40000u);
    EXPECT_EQ(got[40000], 0xEEEEEEEEu);
    std::uint32_t v = 0;
    EXPECT_EQ(fem2AccessRead(h.get(), KLV4_BUS_RDRAM, 4, 5, 1, 1, &v), 0) << err();
    EXPECT_EQ(v, 6u);
    EXPECT_EQ(logged("open", from).size(), 0u);

    // A reply that does not fit the request ends the read with -1 and leaves the rest unread, so
    // the next call must reconnect. Cutting after 30 bytes hits the 36-byte header; cutting after
    // 100 leaves the header whole and 64 bytes of payload.
    const struct {
        const char *fault;
        const char *text;
    } cases[] = {
        {"count 5", "Length mismatch when reading: requested 16384 got 5"},
        {"count 20000", "Length mismatch when reading: requested 16384 got 20000"},
        {"magic 1", "responseTransaction2: Corrupt header magic detected: got 0x1 expected "
                    "0xdeadbeef"},
        {"truncate 30", "responseTransaction2: Reading protocol header response from server "
                        "failed errno=0 "},
        {"truncate 100", "responsePayload2: Reading payload from server failed errno=0, payload="},
    };
    std::uint32_t first = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // Each case fills the card with values 100000 higher than the last, so data from an
        // earlier case or connection cannot match the value checked below.
        sim.ok("fill c 4 0 40000 " + std::to_string(first));
        std::fill(got.begin(), got.end(), 0xEEEEEEEE);
        from = sim.log_next("c");
        sim.fault("c", 1, c.fault);
        EXPECT_EQ(fem2AccessRead(h.get(), KLV4_BUS_RDRAM, 4, 0, 40000, 1, got.data()), -1);
        // The comparison covers the start of the message alone, since some texts go on after the
        // part given in the table.
        EXPECT_EQ(err().substr(0, std::strlen(c.text)), c.text);
        // The item behind the 40000 requested ones is a guard. It matters most for the count of
        // 20000, which claims more items than the request asked for.
        EXPECT_EQ(got[40000], 0xEEEEEEEEu);
        // The next read reconnects and gets its own data.
        EXPECT_EQ(fem2AccessRead(h.get(), KLV4_BUS_RDRAM, 4, 39999, 1, 1, &v), 0) << err();
        EXPECT_EQ(v, first + 39999);
        EXPECT_EQ(logged("open", from).size(), 1u);
        first += 100000;
    }
    EXPECT_EQ(fem2AccessRead(nullptr, KLV4_BUS_RDRAM, 4, 0, 1, 1, &v), -1);
    EXPECT_EQ(err(), "femAccessRead: Not connected to the FEM");
}

TEST_F(Fem2, MemZeroReturnsAtOnceAndSingleTransactionsReportTheirFailures) {
    auto from = sim.log_next("c");
    const auto txn0 = sim.transactions("c");
    sim.fault("c", 1, "error 3");
    // Zeroing does not drain like a write: it returns on the first bad reply while two more are
    // still due. That leaves the handle out of step, and the next call must open a new connection.
    EXPECT_EQ(fem2AccessMemZero(h.get(), KLV4_BUS_RDRAM, 4, 0, 40000, 1), -5);
    EXPECT_EQ(err(), "fem2AccessMemZero: FEM response contained error code=3");
    // The call returned at the first error: the card still takes the other
    // two requests it was sent, and the next fault must not land on them.
    for (int i = 0; i < 1000 && sim.transactions("c") < txn0 + 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above polls for up to 1000 * 5 ms, and this check stops the test if the card has
    // still not taken all three requests. The fault set next would otherwise count from a request
    // of the old call.
    ASSERT_EQ(sim.transactions("c"), txn0 + 3);
    sim.fault("c", 1, "count 1");
    EXPECT_EQ(fem2AccessMemZero(h.get(), KLV4_BUS_RDRAM, 4, 0, 40000, 1), -6);
    EXPECT_EQ(err(), "fem2AccessMemZero: Length mismatch during FEM write transaction: requested "
                     "= 16384  responded = 1");
    std::uint32_t v = 0;
    EXPECT_EQ(fem2AccessRead(h.get(), KLV4_BUS_RDRAM, 4, 0, 1, 1, &v), 0) << err();
    // Replies were left behind both times: each next call reconnected.
    EXPECT_EQ(logged("open", from).size(), 2u);

    sim.fault("c", 1, "error 4");
    EXPECT_EQ(fem2AccessReadModifyWrite(h.get(), KLV4_BUS_KELVANE, 4, 0, 0, 1, &v), -5);
    EXPECT_EQ(err(), "fem2AccessReadModifyWrite: FEM response contained error code=4");
    std::uint32_t words[2] = {1, 2};
    sim.fault("c", 1, "error 2");
    EXPECT_EQ(fem2PersonalityWrite(h.get(), 3, 4, 1, 2, words, 0, nullptr), -5);
    EXPECT_EQ(err(), "fem2PersonalityWrite: FEM response contained error code=2");
    sim.fault("c", 1, "truncate 12");
    // The reply is cut inside its 36-byte header, so the call fails with -4. The next call
    // reconnects and succeeds, which provides a fresh socket for the shutdown that follows.
    EXPECT_EQ(fem2PersonalityWrite(h.get(), 3, 4, 1, 2, words, 0, nullptr), -4);
    EXPECT_EQ(err(), closed(h.get(), "fem2PersonalityWrite: responseTransaction2 failed"));
    EXPECT_EQ(fem2PersonalityWrite(h.get(), 3, 4, 1, 2, words, 0, nullptr), 0) << err();
    ::shutdown(h->m_skt.get(), SHUT_WR);
    EXPECT_EQ(fem2PersonalityWrite(h.get(), 3, 4, 1, 2, words, 0, nullptr), -3);
    EXPECT_EQ(err(), closed(h.get(), "fem2PersonalityWrite: sendTransaction failed"));

    // Out of step and the card refuses: the not-connected codes and texts.
    sim.ok("refuse c on");
    auto txn = sim.transactions("c");
    // The failed send above left the handle out of step, so each call here first tries to
    // reconnect and is refused. Calls that change the card return -2 and reads return -1, and the
    // transaction count shows that nothing was sent.
    EXPECT_EQ(fem2AccessWrite(h.get(), KLV4_BUS_RDRAM, 4, 0, 1, 1, words), -2);
    EXPECT_EQ(err(), refused(h.get(), "femAccessWrite: Not connected to the FEM"));
    EXPECT_EQ(fem2AccessMemZero(h.get(), KLV4_BUS_RDRAM, 4, 0, 1, 1), -2);
    EXPECT_EQ(fem2AccessReadModifyWrite(h.get(), KLV4_BUS_RDRAM, 4, 0, 0, 0, nullptr), -2);
    EXPECT_EQ(fem2PersonalityWrite(h.get(), 3, 4, 1, 2, words, 0, nullptr), -2);
    EXPECT_EQ(fem2AccessRead(h.get(), KLV4_BUS_RDRAM, 4, 0, 1, 1, &v), -1);
    EXPECT_EQ(err(), refused(h.get(), "femAccessRead: Not connected to the FEM"));
    EXPECT_EQ(fem2AccessReadRoI(h.get(), KLV4_BUS_RDRAM, 4, 0, 1, 1, 1, 1, 1, &v), -1);
    EXPECT_EQ(fem2PersonalityRead(h.get(), 3, 4, 0, 1, 1, &v, 0, 0, 0), -1);
    EXPECT_EQ(sim.transactions("c"), txn);
    sim.ok("refuse c off");
    EXPECT_EQ(fem2AccessWrite(h.get(), KLV4_BUS_RDRAM, 4, 0, 1, 1, words), 0) << err();
}

TEST_F(Fem2, SendsThatWouldBlockResumeAndEveryRequestArrivesWhole) {
    // A card that reads slowly through a small receive buffer: the host's
    // non-blocking sends fill up and must resume where they stopped.
    SimCard slow = sim.card("s", "gen2", "rcvbuf=4096");
    Handle hs(kelvane3FemInitialise("127.0.0.1", slow.port1, slow.port2));
    ASSERT_TRUE(hs) << err();
    // A small send buffer on the host side too, so a few kilobytes fill it.
    int small = 8192;
    // The limit is set on the open socket of this handle, before the first transfer. Three
    // requests of 36 + 65536 bytes are far more than the two small buffers hold, so a send cannot
    // finish in one go while the card stalls.
    ASSERT_EQ(::setsockopt(hs->m_skt.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    auto data = counting(3 * 16384, 0x70000000);
    sim.fault("s", 1, "stall 300");
    sim.fault("s", 2, "stall 200");
    ASSERT_EQ(fem2AccessWrite(hs.get(), KLV4_BUS_RDRAM, 4, 0, 3 * 16384, 1, data.data()), 0)
        << err();
    auto req = of_kind(sim.log("s"), "req");
    ASSERT_EQ(req.size(), 3u);
    // The whole request is compared, header and 65536 bytes of payload. A send resumed at the
    // wrong offset would repeat or lose bytes and shift the rest. The handle is new, so its
    // sequence numbers start at 1.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(req[i].bytes, concat(header(i + 1, KLV4_CMD_WRITE, 4, 4, 16384 * i, 16384, 65536),
                                       data.data() + 16384 * i, 65536));
    EXPECT_EQ(sim.peek("s", "4", 3 * 16384 - 1)[0], data.back());
}

TEST_F(Fem2, CallsOfTwoThreadsOnOneHandleNeverMix) {
    sim.ok("fill c 4 0 40000 1");
    sim.ok("fill c 4 100000 40000 100001");
    // Each thread has its own buffer and its own failure counter, so the handle is what they
    // share. Failures are counted here and checked after the threads have ended.
    auto reader = [&](std::uint32_t base, int *failures) {
        std::vector<std::uint32_t> got(40000);
        for (int round = 0; round < 10; ++round) {
            // The two address ranges hold different values: the word at base + i is base + 1 + i.
            // A reply that went to the wrong thread would fail the comparison.
            if (fem2AccessRead(h.get(), KLV4_BUS_RDRAM, 4, base, 40000, 1, got.data()) != 0 ||
                got != counting(40000, base + 1))
                ++*failures;
        }
    };
    int fa = 0, fb = 0;
    {
        // A jthread joins when it is destroyed, so both threads have ended at the closing brace
        // and the counters can be read without a lock.
        std::jthread a(reader, 0u, &fa);
        std::jthread b(reader, 100000u, &fb);
    }
    EXPECT_EQ(fa, 0);
    EXPECT_EQ(fb, 0);
    // Every reply followed its own request: one connection, sequence numbers
    // 1..60 in order.
    auto req = logged("req", 0, 8);
    // Two threads with 10 rounds of 3 requests give 60. The first 8 bytes of an entry are enough,
    // since the sequence number sits at offset 4.
    ASSERT_EQ(req.size(), 60u);
    for (std::size_t i = 0; i < req.size(); ++i) EXPECT_EQ(le32_at(req[i].bytes, 4), i + 1);
    EXPECT_EQ(logged("open", 0, 0).size(), 1u);
}

} // namespace
