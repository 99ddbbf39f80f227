// Generation-1 transport against the board simulator: connection and
// generation, byte-exact requests and replies, per-width splitting, and every
// failure code and text, checked in the simulator's byte log.

#include "fem_handle.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fem.h"
#include "klv3sim_harness.h"

#include <gtest/gtest.h>

#include <memory>
#include <sys/socket.h>
#include <vector>

namespace {

using ko_test::be32_at;
using ko_test::Klv3Sim;
using ko_test::of_kind;
using ko_test::SimCard;
using Bytes = std::vector<std::uint8_t>;

using Handle = ko_test::FemHandlePtr;

// The texts are compared straight after the call that fails, before another library call can run.
// Where err() is streamed behind an assertion, it is evaluated when that assertion fails, so a
// passing line does not fetch the text.
std::string err() {
    return klv3_get_error_message();
}

// A failure the card caused by closing its connection, or by refusing a
// new one: the transport's text, then the line that names the card.
std::string closed(const FemHandle *h, const std::string &text) {
    // The card's name is read through the handle, so h must not be null here. The tests that pass
    // a null handle compare the bare text instead.
    return text + ": " + klv3::fem::no_answer(h->name, "it closed the connection");
}
std::string refused(const FemHandle *h, const std::string &text) {
    return text + ": " + klv3::fem::no_answer(h->name, "its connection was refused");
}

// GoogleTest builds a new fixture object for each test, so a test starts with its own simulator,
// one generation-1 card named "c" and one open connection. Faults, memory and log entries of one
// test do not reach the next.
class Fem1 : public ::testing::Test {
  protected:
    void SetUp() override {
        card = sim.card("c", "gen1");
        h.reset(kelvane3FemInitialise("127.0.0.1", card.port1, card.port2));
        ASSERT_TRUE(h) << err();
        // A TCP connect can return before the other side has accepted it. Waiting here puts the
        // first connection into the simulator's books before a test takes a log position, so that
        // a later count of "open" entries sees reconnections and not this one.
        ASSERT_TRUE(sim.wait_connections("c", 1));
    }
    void TearDown() override {
        if (HasFailure()) sim.print_diagnostics("c");
    }
    // Requests (or replies) logged since `from`.
    std::vector<ko_test::SimLogEntry> logged(const std::string &kind, std::uint64_t from) {
        // The position comes from log_next, taken just before the calls under test. Entries of the
        // setup and of earlier steps then stay out of the result, and index 0 is the first request
        // of the step.
        return of_kind(sim.log("c", from), kind);
    }

    // Members are destroyed in reverse order, so the handle goes first and the simulator last.
    // Keep h below sim, or the handle would outlive the simulator it is connected to.
    Klv3Sim sim;
    SimCard card;
    Handle h;
};

TEST_F(Fem1, GenerationFollowsThePortThatAccepts) {
    EXPECT_EQ(h->protocol_generation, ProtocolFEM1);
    EXPECT_EQ(h->base_address, 0xA0000000u);
    // These two limits drive the splitting tests below: 1020 bytes of reply data are 255 longs,
    // 510 words or 1020 bytes, and 65536 bytes of write data are 16384 longs.
    EXPECT_EQ(h->max_rx_bytes, 1020);
    EXPECT_EQ(h->max_tx_bytes, 65536);

    // A generation-2 card refuses the first port: the second is tried on a
    // fresh socket and the handle speaks generation 2.
    SimCard g2 = sim.card("g2", "gen2");
    Handle h2(kelvane3FemInitialise("127.0.0.1", g2.port1, g2.port2));
    ASSERT_TRUE(h2) << err();
    EXPECT_EQ(h2->protocol_generation, ProtocolFEM2);
    EXPECT_EQ(h2->base_address, 0u);
    EXPECT_EQ(h2->max_rx_bytes, 65536);
    EXPECT_TRUE(sim.wait_connections("g2", 1));

    // Without the second port nothing accepts; a generation-1 card is never
    // reached through its second port.
    EXPECT_EQ(kelvane3FemInitialise("127.0.0.1", g2.port1, 0), nullptr);
    EXPECT_EQ(err(), "Connection to server refused. Is the server running?");
    EXPECT_EQ(kelvane3FemInitialise("127.0.0.1", 0, card.port2), nullptr);
    EXPECT_EQ(err(), "Connection to server refused. Is the server running?");
    sim.ok("refuse c on");
    EXPECT_EQ(kelvane3FemInitialise("127.0.0.1", card.port1, card.port2), nullptr);
    EXPECT_EQ(kelvane3FemInitialise("", card.port1, card.port2), nullptr);
    EXPECT_EQ(err(), "kelvane3FemInitialise: Can't get gethostbyname");
}

TEST_F(Fem1, RequestsAndRepliesAreBigEndianByteForByte) {
    // The four calls that follow give log entries 0 to 3 in call order, and the expectations use
    // those indexes. A call added between them shifts the indexes.
    auto from = sim.log_next("c");
    // The bytes of these values differ from one another, so a swapped byte order or a swapped pair
    // of items shows up in the log comparison.
    std::uint32_t longs[2] = {0x11223344, 0xAABBCCDD};
    ASSERT_EQ(femAccessWrite(h.get(), BUS_RAW_REG, WIDTH_LONG, 0xA0320014, 2, 4, longs), 0)
        << err();
    std::uint16_t words[2] = {0x1234, 0xABCD};
    ASSERT_EQ(femAccessWrite(h.get(), BUS_FAN_CONT, WIDTH_WORD, 0x10, 2, 1, words), 0) << err();
    std::uint8_t bytes[3] = {0x01, 0x02, 0x03};
    ASSERT_EQ(femAccessWrite(h.get(), BUS_I2C, WIDTH_BYTE, 0x248, 3, 0, bytes), 0) << err();
    std::uint32_t back[2] = {};
    ASSERT_EQ(femAccessRead(h.get(), BUS_RAW_REG, WIDTH_LONG, 0xA0320014, 2, 4, back), 0) << err();
    EXPECT_EQ(back[0], longs[0]);
    EXPECT_EQ(back[1], longs[1]);

    auto req = logged("req", from);
    auto rep = logged("rep", from);
    ASSERT_EQ(req.size(), 4u);
    ASSERT_EQ(rep.size(), 4u);
    // After the four magic bytes and a 1 come bus 3, width code 3 and 2 for a write, then the
    // address and the payload size, here 2 longs of 4 bytes = 8. The width code is not the item
    // size: a long has code 3 but 4 bytes.
    EXPECT_EQ(req[0].bytes,
              (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 1,    3,    3,    2,    0xA0, 0x32, 0x00, 0x14,
                     0,    0,    0,    8,    0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD}));
    // A write reply repeats the request's header with 0x22 in place of 2 and a payload size of 4.
    // The payload is the number of items taken, here 2, which the transport compares with its
    // request.
    EXPECT_EQ(rep[0].bytes, (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 1, 3, 3, 0x22, 0xA0, 0x32,
                                   0x00, 0x14, 0,    0,    0, 4, 0, 0,    0,    2}));
    EXPECT_EQ(req[1].bytes, (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 1, 7, 2,    2,    0,    0,
                                   0,    0x10, 0,    0,    0, 4, 0x12, 0x34, 0xAB, 0xCD}));
    // Three bytes of data give a request of 16 + 3 = 19 bytes: the payload is not padded to a
    // whole word.
    EXPECT_EQ(req[2].bytes,
              (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 1, 2, 0, 0, 0x02, 0x48, 0, 0, 0, 3, 1, 2, 3}));
    // A read carries its count as one big-endian word.
    EXPECT_EQ(req[3].bytes, (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 1, 3, 3, 1, 0xA0, 0x32,
                                   0x00, 0x14, 0,    0,    0, 4, 0, 0, 0,    2}));
    // The read reply has 0x21 where the request had 1. Its payload size counts the item count as
    // well as the data: 4 + 2 * 4 = 12 bytes.
    EXPECT_EQ(rep[3].bytes,
              (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 1, 3,    3,    0x21, 0xA0, 0x32, 0x00, 0x14, 0,   0, 0,
                     12,   0,    0,    0,    2, 0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD}));
    EXPECT_EQ(sim.peek("c", "7", 0x10, 2), (std::vector<std::uint32_t>{0x1234, 0xABCD}));
    // Step 0: every byte went to the one device address.
    EXPECT_EQ(sim.peek("c", "2", 0x248), (std::vector<std::uint32_t>{3}));
}

// One write and the requests it must become: num items, step added to the address per item, and
// parts with the item count of each request in order. The parts add up to num.
struct Split {
    int bus, width, num, step;
    std::vector<int> parts;
};

TEST_F(Fem1, WritesSplitAtThePerWidthLimitsTheDirectBusToo) {
    // Each num lies above the limit for its bus and width, so a second request is needed. Most
    // buses take 65536 bytes per request, which is 16384 longs or 32768 words. The direct bus
    // takes 1024 bytes: 256 longs, 512 words or 1024 bytes, so 300 longs go as 256 + 44.
    const Split cases[] = {
        {BUS_RAW_REG, WIDTH_LONG, 16385, 4, {16384, 1}},
        {BUS_DIRECT, WIDTH_LONG, 300, 4, {256, 44}},
        {BUS_DIRECT, WIDTH_WORD, 600, 4, {512, 88}},
        {BUS_DIRECT, WIDTH_BYTE, 1030, 4, {1024, 6}},
        {BUS_RDMA, WIDTH_WORD, 32769, 1, {32768, 1}},
        {BUS_FEM_CONFIG, WIDTH_BYTE, 65537, 1, {65536, 1}},
    };
    std::uint32_t address = 0x100;
    for (const auto &c : cases) {
        SCOPED_TRACE("bus " + std::to_string(c.bus) + " width " + std::to_string(c.width));
        int size = fem1_item_size(c.width);
        Bytes data(static_cast<std::size_t>(c.num) * size);
        // Stepping by 7 modulo 256 gives neighbouring bytes different values and repeats after 256
        // bytes.
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(i * 7 + 1);
        auto from = sim.log_next("c");
        ASSERT_EQ(femAccessWrite(h.get(), c.bus, c.width, address, c.num, c.step, data.data()), 0)
            << err();
        auto req = logged("req", from);
        ASSERT_EQ(req.size(), c.parts.size());
        // This follows the address the next request must start at. It moves by items times step
        // and not by bytes sent: 256 longs with step 4 lead from 0x100 to 0x500.
        std::uint32_t a = address;
        for (std::size_t i = 0; i < req.size(); ++i) {
            EXPECT_EQ(be32_at(req[i].bytes, 8), a);
            EXPECT_EQ(be32_at(req[i].bytes, 12), static_cast<std::uint32_t>(c.parts[i] * size));
            EXPECT_EQ(req[i].len, 16u + c.parts[i] * size);
            a += static_cast<std::uint32_t>(c.parts[i] * c.step);
        }
        // The last item landed at its own address.
        std::uint32_t last = 0;
        // The item is put together low byte first, as a little-endian host holds it in data. For
        // the 600 words the last two bytes are 0xC3 and 0xCA, so the card must hold 0xCAC3.
        for (int k = 0; k < size; ++k)
            last |= std::uint32_t{data[data.size() - size + k]} << (8 * k);
        EXPECT_EQ(sim.peek("c", std::to_string(c.bus),
                           address + static_cast<std::uint32_t>((c.num - 1) * c.step))[0],
                  last);
    }
}

TEST_F(Fem1, ReadsSplitAt1020BytesAndConvertByWidth) {
    std::vector<std::uint32_t> values(1021);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0x01020304u * (i + 1);
    sim.poke("c", "3", 0xA0000000, {values.begin(), values.begin() + 256});
    sim.poke("c", "4", 0, values);

    auto from = sim.log_next("c");
    std::vector<std::uint32_t> longs(256);
    ASSERT_EQ(femAccessRead(h.get(), BUS_RAW_REG, WIDTH_LONG, 0xA0000000, 256, 4, longs.data()), 0)
        << err();
    EXPECT_EQ(longs, std::vector<std::uint32_t>(values.begin(), values.begin() + 256));
    std::vector<std::uint16_t> words(511);
    ASSERT_EQ(femAccessRead(h.get(), BUS_RDMA, WIDTH_WORD, 0, 511, 1, words.data()), 0) << err();
    std::vector<std::uint8_t> bytes(1021);
    ASSERT_EQ(femAccessRead(h.get(), BUS_RDMA, WIDTH_BYTE, 0, 1021, 1, bytes.data()), 0) << err();
    // A narrow read takes the low part of the card's 32-bit word: values[0] is 0x01020304 and must
    // arrive as 0x0304 in a word and as 0x04 in a byte.
    for (std::size_t i = 0; i < words.size(); ++i)
        ASSERT_EQ(words[i], static_cast<std::uint16_t>(values[i])) << i;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(values[i])) << i;

    auto req = logged("req", from);
    ASSERT_EQ(req.size(), 6u);
    // Each of the three reads asks for one item more than a reply can carry, so a full request is
    // followed by a request for one item. The second address moves by items times step: 255 * 4
    // for the longs, 510 and 1020 for the others with step 1.
    const std::uint32_t counts[] = {255, 1, 510, 1, 1020, 1};
    const std::uint32_t addresses[] = {0xA0000000, 0xA0000000 + 255 * 4, 0, 510, 0, 1020};
    for (std::size_t i = 0; i < req.size(); ++i) {
        // A read request is 20 bytes long whatever its width: 16 of header and one word with the
        // item count. That is why the payload size is 4 for bytes and words too.
        EXPECT_EQ(req[i].len, 20u);
        EXPECT_EQ(be32_at(req[i].bytes, 8), addresses[i]);
        EXPECT_EQ(be32_at(req[i].bytes, 12), 4u);
        EXPECT_EQ(be32_at(req[i].bytes, 16), counts[i]);
    }
}

TEST_F(Fem1, PersonalityWriteReturnsTheResultWordAndRefusesOversizedPayloads) {
    sim.ok("personality c 5 0x1234");
    auto from = sim.log_next("c");
    std::uint32_t words[3] = {1, 2, 0xA0B0C0D0};
    // On success the return value is the result word the card was told to give, so success is not
    // 0 here as it is for femAccessWrite. Failures return -1 and are told apart by their text.
    EXPECT_EQ(femPersonalityWrite(h.get(), 5, WIDTH_LONG, 0x3, 3, words), 0x1234) << err();
    auto req = logged("req", from);
    ASSERT_EQ(req.size(), 1u);
    // The word after the type bytes is the stream mask 0x3, in the place where the other requests
    // carry an address. The sub command 5 stands in the place of the bus.
    EXPECT_EQ(req[0].bytes,
              (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 4, 5, 3, 2, 0, 0, 0,    3,    0,    0,
                     0,    12,   0,    0,    0, 1, 0, 0, 0, 2, 0xA0, 0xB0, 0xC0, 0xD0}));

    // More than one transaction can carry is refused before anything is sent.
    std::vector<std::uint32_t> big(16385, 7);
    auto txn = sim.transactions("c");
    EXPECT_EQ(femPersonalityWrite(h.get(), 5, WIDTH_LONG, 0x3, 16385, big.data()), -1);
    EXPECT_EQ(err(), "femPersonalityWrite: Cannot send transaction of 16385 words (at most 16384)");
    EXPECT_EQ(sim.transactions("c"), txn);
    EXPECT_EQ(femPersonalityWrite(h.get(), 5, WIDTH_LONG, 0x3, 16384, big.data()), 0x1234) << err();

    // The number counts requests from now on, so 1 strikes the next one. A fault is set directly
    // before the call it is meant for, and the call after that runs normally.
    sim.fault("c", 1, "nack");
    EXPECT_EQ(femPersonalityWrite(h.get(), 5, WIDTH_LONG, 0x3, 3, words), -1);
    EXPECT_EQ(err(), "femPersonalityWrite: FEM response did not acknowledge write transaction of "
                     "sub command 0x5 to stream mask 0x3");
    sim.fault("c", 1, "truncate 10");
    EXPECT_EQ(femPersonalityWrite(h.get(), 5, WIDTH_LONG, 0x3, 3, words), -1);
    EXPECT_EQ(err(), closed(h.get(), "femPersonalityWrite: responseTransaction failed"));
    // This call finds the handle out of step and reconnects. It must succeed before the shutdown
    // that follows, which has to act on the socket of the new connection.
    EXPECT_EQ(femPersonalityWrite(h.get(), 5, WIDTH_LONG, 0x3, 3, words), 0x1234) << err();
    ::shutdown(h->m_skt.get(), SHUT_WR);
    EXPECT_EQ(femPersonalityWrite(h.get(), 5, WIDTH_LONG, 0x3, 3, words), -1);
    EXPECT_EQ(err(), closed(h.get(), "femPersonalityWrite: sendTransaction failed"));
    EXPECT_EQ(femPersonalityWrite(nullptr, 5, WIDTH_LONG, 0x3, 3, words), -1);
    EXPECT_EQ(err(), "femPersonalityWrite: Not connected to the FEM");
}

// One fault and what a write must make of it. The text is the transport's own part; for faults
// where the card closes the connection the test adds the line that names the card.
struct FailCase {
    const char *fault;
    int code;
    const char *text;
    bool reconnects; // the failure left replies behind
    bool stored;     // the card carried the write out
};

TEST_F(Fem1, WriteFailuresGiveTheirCodesAndTexts) {
    // Code -5 means the card did not acknowledge, -6 that it took a different number of items, and
    // -4 that no usable reply came. The case "state 0x22" sets the byte a good reply has anyway,
    // so it must succeed.
    const FailCase cases[] = {
        {"nack", -5,
         "femAccessWrite: FEM response did not acknowledge write transaction to address 0x40",
         false, false},
        {"state 2", -5,
         "femAccessWrite: FEM response did not acknowledge write transaction to address 0x40",
         false, false},
        {"state 0x22", 0, "", false, true},
        {"count 1", -6,
         "femAccessWrite: Length mismatch during FEM write transaction: requested = 2  responded "
         "= 1",
         false, true},
        {"magic 0x12345678", -4, "femAccessWrite: responseTransaction failed", true, true},
        {"truncate 10", -4, "femAccessWrite: responseTransaction failed", true, true},
        {"close", -4, "femAccessWrite: responseTransaction failed", true, true},
    };
    std::uint32_t value = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        sim.ok("clear c");
        auto from = sim.log_next("c");
        sim.fault("c", 1, c.fault);
        // The values rise by 100 from case to case, and the memory is cleared before each, so a
        // word left by an earlier case cannot pass for the one expected now.
        std::uint32_t data[2] = {value, value + 1};
        EXPECT_EQ(femAccessWrite(h.get(), BUS_RDMA, WIDTH_LONG, 0x40, 2, 1, data), c.code);
        if (c.code != 0) {
            const bool gone =
                std::string(c.fault) == "truncate 10" || std::string(c.fault) == "close";
            EXPECT_EQ(err(), gone ? closed(h.get(), c.text) : c.text);
        }
        // A failure code does not tell that the card is unchanged: with a wrong count, a wrong
        // magic or a cut reply the words were stored before the reply went wrong. The refused
        // writes leave 0.
        EXPECT_EQ(sim.peek("c", "4", 0x40)[0], c.stored ? value : 0u);
        // The next call works, on a new connection only when replies may
        // have been left behind.
        std::uint32_t next[2] = {value + 10, value + 11};
        EXPECT_EQ(femAccessWrite(h.get(), BUS_RDMA, WIDTH_LONG, 0x40, 2, 1, next), 0) << err();
        EXPECT_EQ(sim.peek("c", "4", 0x40, 2),
                  (std::vector<std::uint32_t>{value + 10, value + 11}));
        EXPECT_EQ(logged("open", from).size(), c.reconnects ? 1u : 0u);
        value += 100;
    }

    // A socket that cannot send fails the call without killing the process.
    ::shutdown(h->m_skt.get(), SHUT_WR);
    std::uint32_t data[1] = {5};
    EXPECT_EQ(femAccessWrite(h.get(), BUS_RDMA, WIDTH_LONG, 0x40, 1, 1, data), -3);
    EXPECT_EQ(err(), closed(h.get(), "femAccessWrite: sendTransaction failed"));
    EXPECT_EQ(femAccessWrite(h.get(), BUS_RDMA, WIDTH_LONG, 0x40, 1, 1, data), 0) << err();
    EXPECT_EQ(femAccessWrite(nullptr, BUS_RDMA, WIDTH_LONG, 0x40, 1, 1, data), -2);
    EXPECT_EQ(err(), "femAccessWrite: Not connected to the FEM");
    // Zero items send nothing.
    auto txn = sim.transactions("c");
    EXPECT_EQ(femAccessWrite(h.get(), BUS_RDMA, WIDTH_LONG, 0x40, 0, 1, data), 0);
    EXPECT_EQ(sim.transactions("c"), txn);
}

TEST_F(Fem1, ReadFailuresStayInsideTheChunkAndNeverTakeAStaleReply) {
    // A good reply for 3 longs has a payload of 4 + 3 * 4 = 16 bytes, so sizes 20, 8 and 2 must be
    // refused. Cutting after 24 bytes leaves the 16-byte header whole and fails in the payload,
    // while cutting after 8 fails inside the header.
    const struct {
        const char *fault;
        const char *text;
    } cases[] = {
        {"count 2", "Length mismatch when reading: requested 3 got 2"},
        {"payload-sz 20",
         "femAccessRead: Reply payload of 20 bytes does not hold 3 items of 4 bytes"},
        {"payload-sz 8",
         "femAccessRead: Reply payload of 8 bytes does not hold 3 items of 4 bytes"},
        {"payload-sz 2",
         "femAccessRead: Reply payload of 2 bytes does not hold 3 items of 4 bytes"},
        {"truncate 24", "responsePayload: Reading payload from server failed, errno=0"},
        {"magic 1",
         "responseTransaction: Corrupt header magic detected: got 0x1 expected 0xdeadbeef"},
        {"truncate 8", "responseTransaction: Reading protocol header response from server detected "
                       "shutdown of connection, rc = 0"},
    };
    std::uint32_t base = 0x1000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        sim.poke("c", "4", 0x80, {base + 1, base + 2, base + 3});
        sim.fault("c", 1, c.fault);
        // The 4 longs behind the 3 requested ones are guards. They must keep their pattern
        // whatever size the reply claims; the first 3 are not checked after a failure.
        std::vector<std::uint32_t> buf(3 + 4, 0xCAFEF00D);
        EXPECT_EQ(femAccessRead(h.get(), BUS_RDMA, WIDTH_LONG, 0x80, 3, 1, buf.data()), -1);
        const bool gone = std::string(c.fault).rfind("truncate", 0) == 0;
        EXPECT_EQ(err(), gone ? closed(h.get(), c.text) : c.text);
        for (std::size_t i = 3; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xCAFEF00Du) << i;
        // The next read answers with the card's current words, not with the
        // rest of the failed reply.
        sim.poke("c", "4", 0x80, {base + 11, base + 12, base + 13});
        ASSERT_EQ(femAccessRead(h.get(), BUS_RDMA, WIDTH_LONG, 0x80, 3, 1, buf.data()), 0) << err();
        EXPECT_EQ(buf[0], base + 11);
        EXPECT_EQ(buf[2], base + 13);
        base += 0x1000;
    }
    // The null buffer goes with a null handle: the call must report the missing handle before it
    // touches the buffer.
    EXPECT_EQ(femAccessRead(nullptr, BUS_RDMA, WIDTH_LONG, 0x80, 3, 1, nullptr), -1);
    EXPECT_EQ(err(), "femAccessRead: Not connected to the FEM");
}

TEST_F(Fem1, AHandleOutOfStepReconnectsOrReportsNotConnected) {
    std::uint32_t buf[3];
    sim.fault("c", 1, "count 2");
    // A read with a wrong count leaves the handle out of step, unlike a write with a wrong count,
    // which keeps its connection. The next call must therefore reconnect, and that is what the
    // refusal set next prevents.
    ASSERT_EQ(femAccessRead(h.get(), BUS_RDMA, WIDTH_LONG, 0, 3, 1, buf), -1);
    sim.ok("refuse c on");
    auto txn = sim.transactions("c");
    // Without a connection a write returns -2, while a read and a personality write return -1. The
    // unchanged transaction count below shows that none of the three reached the card.
    EXPECT_EQ(femAccessWrite(h.get(), BUS_RDMA, WIDTH_LONG, 0, 1, 1, buf), -2);
    EXPECT_EQ(err(), refused(h.get(), "femAccessWrite: Not connected to the FEM"));
    EXPECT_EQ(femAccessRead(h.get(), BUS_RDMA, WIDTH_LONG, 0, 1, 1, buf), -1);
    EXPECT_EQ(err(), refused(h.get(), "femAccessRead: Not connected to the FEM"));
    EXPECT_EQ(femPersonalityWrite(h.get(), 1, WIDTH_LONG, 0, 1, buf), -1);
    EXPECT_EQ(err(), refused(h.get(), "femPersonalityWrite: Not connected to the FEM"));
    EXPECT_EQ(sim.transactions("c"), txn);

    sim.ok("refuse c off");
    auto from = sim.log_next("c");
    buf[0] = 77;
    EXPECT_EQ(femAccessWrite(h.get(), BUS_RDMA, WIDTH_LONG, 0, 1, 1, buf), 0) << err();
    // The write went out on a new connection.
    auto opened = logged("open", from);
    auto req = logged("req", from);
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(req.size(), 1u);
    // Matching the connection number and the order in the log shows that the request used the new
    // connection and was not sent before it was open.
    EXPECT_EQ(req[0].conn, opened[0].conn);
    EXPECT_LT(opened[0].index, req[0].index);
    EXPECT_EQ(sim.peek("c", "4", 0)[0], 77u);
}

} // namespace
