// Board bus operations on both protocol generations: every resource reached
// through its operation lands on the bus, width, address and step of its
// generation (seen in the simulator's byte log, steps through the second
// transaction of a split transfer); resources a generation lacks are refused
// with their texts and nothing sent.

#include "fem_handle.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fem_bus.h"
#include "klv3sim_harness.h"
#include "test_word.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace {

using ko_test::test_word;

using ko_test::be32_at;
using ko_test::Klv3Sim;
using ko_test::le32_at;
using ko_test::of_kind;
using ko_test::SimLogEntry;

using Handle = ko_test::FemHandlePtr;
using klv3::card::Bits;
using klv3::card::Word;

// `n` whole words of a test's buffer as card words.
std::vector<Word> card_words(const void *b, int n) {
    // The cast relies on `b` really pointing at `n` 32-bit words. Callers pass
    // `card_words(...).data()` straight into an operation, which works because the temporary
    // vector lives until the end of that full expression; keeping the pointer any longer would
    // leave it dangling.
    const auto *w = static_cast<const std::uint32_t *>(b);
    std::vector<Word> out;
    for (int i = 0; i < n; ++i) out.push_back(test_word(w[i]));
    return out;
}

// Returning a std::string makes EXPECT_EQ compare characters rather than pointers when the
// expected text is a `const char *`.
std::string err() {
    return klv3_get_error_message();
}

// What a request must carry: bus, width (generation 1: code; generation 2:
// bytes), first address and address step.
struct Wire {
    // `step` is counted in the address units of the bus, per item: 4 where generation 1 addresses
    // bytes, 1 where an address names one item, and 0 for ports such as SPI and I2C, where all
    // items go through the same address.
    int bus;
    int width;
    std::uint32_t address;
    std::uint32_t step;
};
// Either the wire form or the refusal text of one generation.
struct Expect {
    // An empty `wire` is what marks a refusal. The tests branch on it and look at `refusal` only
    // then, so `on` can leave the text null.
    std::optional<Wire> wire;
    const char *refusal = nullptr;
};
Expect on(int bus, int width, std::uint32_t address, std::uint32_t step) {
    return Expect{Wire{bus, width, address, step}, nullptr};
}
Expect refused(const char *text) {
    return Expect{std::nullopt, text};
}

// Decoded request header of either generation.
struct Req {
    // `count` is in items for both generations, so one expected number serves whatever form the
    // header uses.
    int command, bus, width;
    std::uint32_t address, count;
};
// The two headers place the same fields at different offsets and in opposite byte orders:
// generation 1 is big-endian with the command at byte 4, generation 2 little-endian with the
// command at byte 8.
Req decode(int gen, const SimLogEntry &e) {
    // A generation-1 write has no item count, so it is derived from the payload length at offset
    // 12: two longs give 8 bytes, divided by an item size of 4, so 2. A read states its count in
    // the word at offset 16, which in a write is already the first data word.
    if (gen == 1) // count: write payload items, or a read's count word
        return Req{e.bytes[4], e.bytes[5], e.bytes[6], be32_at(e.bytes, 8),
                   e.bytes[7] == STATE_READ ? be32_at(e.bytes, 16)
                                            : be32_at(e.bytes, 12) / fem1_item_size(e.bytes[6])};
    return Req{e.bytes[8], e.bytes[9], e.bytes[10], le32_at(e.bytes, 12), le32_at(e.bytes, 16)};
}

// Both cards live in one simulator and are opened before each test, so a test can run the same
// call on either generation and compare the logs. State poked into a card lasts for one test,
// since the fixture is rebuilt each time.
class FemBus : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed ASSERT here is fatal in SetUp, and GoogleTest then skips the test body, so the
        // tests may use `h[1]` and `h[2]` without checking them.
        for (int g = 1; g <= 2; ++g) {
            auto c = sim.card(name(g), g == 1 ? "gen1" : "gen2");
            h[g].reset(kelvane3FemInitialise("127.0.0.1", c.port1, c.port2));
            ASSERT_TRUE(h[g]) << err();
        }
    }
    static std::string name(int g) { return g == 1 ? "g1" : "g2"; }
    // `from` is a log position taken with `sim.log_next` before the call under test, which keeps
    // earlier traffic out of the result. Entries of other kinds are filtered out, so the vector's
    // size is the number of requests sent.
    std::vector<SimLogEntry> requests(int g, std::uint64_t from) {
        return of_kind(sim.log(name(g), from, 40), "req");
    }
    // Items of one read transaction.
    static std::uint32_t read_limit(int g, int width) {
        // Generation 2 fits 65536 bytes in a transaction: 16384 longs, 32768 16-bit items or 65536
        // bytes. Generation 1 fits 1020 bytes, which is 255 longs, 510 words or 1020 single bytes.
        // `width` is in bytes for generation 2 but a width code for generation 1.
        if (g == 2) return 65536 / width;
        return width == WIDTH_LONG ? 255 : width == WIDTH_WORD ? 510 : 1020;
    }

    // Declared before the handles on purpose of order: members are destroyed in reverse, so the
    // handles are released while the simulator they talk to still exists.
    Klv3Sim sim;
    // Indexed directly by generation number, so `h[0]` stays empty.
    Handle h[3];
};

// One row of the read table. `call` receives the item count and a buffer; rows marked `single`
// ignore the count, as their operation has no such argument, and so cannot show a step.
struct ReadOp {
    const char *name;
    std::function<int(FemHandle *, int, void *)> call;
    bool single; // one item only
    Expect gen1, gen2;
};

// Each row runs on both generations. An accepted read asks for one item more than a transaction
// holds, so that it splits and the second request reveals the address step; a refused one must
// fail with its exact text and leave the transaction counter alone.
TEST_F(FemBus, ReadsReachEveryBusOfBothGenerations) {
    const ReadOp ops[] = {
        {"GetIntArray",
         [](FemHandle *f, int n, void *b) {
             // Generation 1 forms a byte address: 3 << 20, 2 << 16 and 5 * 4 added to 0xA0000000
             // give 0xA0320014. Generation 2 forms a word address: 3 << 18, 2 << 14 and 5 give
             // 0xC8005.
             return kelvane3FemGetIntArray(f, 3, 2, 5, n, static_cast<std::uint32_t *>(b));
         },
         false, on(BUS_RAW_REG, WIDTH_LONG, 0xA0320014, 4), on(KLV4_BUS_KELVANE, 4, 0xC8005, 1)},
        {"GetIntArray chan 17",
         [](FemHandle *f, int n, void *b) {
             // 17 does not fit the four-bit field of generation 1, where it appears as 1
             // (0xA0120014). Generation 2 has room for it: 17 << 18 is 0x440000, giving 0x448005.
             return kelvane3FemGetIntArray(f, 17, 2, 5, n, static_cast<std::uint32_t *>(b));
         },
         false, on(BUS_RAW_REG, WIDTH_LONG, 0xA0120014, 4), on(KLV4_BUS_KELVANE, 4, 0x448005, 1)},
        {"GetInt",
         [](FemHandle *f, int, void *b) {
             // 15 fills the whole four-bit second field on both layouts: 0xF0000 on generation 1,
             // and 15 << 14 = 0x3C000 on generation 2.
             return kelvane3FemGetInt(f, 0, 15, 2, static_cast<std::uint32_t *>(b));
         },
         true, on(BUS_RAW_REG, WIDTH_LONG, 0xA00F0008, 4), on(KLV4_BUS_KELVANE, 4, 0x3C002, 1)},
        {"ReadRawReg",
         [](FemHandle *f, int n, void *b) {
             // The absolute address goes out unchanged. Refusal texts are compared character for
             // character, spacing and punctuation included, so rewording one in the library breaks
             // its row here.
             return kelvane3FemReadRawReg(f, 0x80000010, n, static_cast<std::uint32_t *>(b));
         },
         false, on(BUS_RAW_REG, WIDTH_LONG, 0x80000010, 4),
         refused("Raw register access (absolute address) is not allowed on FEM-2 YES?")},
        {"GetDMAStatusBlock",
         [](FemHandle *f, int n, void *b) {
             // This operation takes its size in bytes, hence `4 * n` for `n` longs.
             return kelvane3FemGetDMAStatusBlock(f, 4 * n, static_cast<std::uint32_t *>(b));
         },
         false, on(BUS_RAW_REG, WIDTH_LONG, 0x8A000000, 4), on(KLV4_BUS_DMA_STATUS, 4, 0, 1)},
        {"RDMARead",
         [](FemHandle *f, int n, void *b) {
             return kelvane3FemRDMARead(f, 0x10, n, static_cast<std::uint32_t *>(b));
         },
         false, on(BUS_RDMA, WIDTH_LONG, 0x10, 1), on(KLV4_BUS_RDMA, 4, 0x10, 1)},
        {"SPIRead",
         [](FemHandle *f, int n, void *b) {
             // Step 0: the second request of the split read must carry address 7 again.
             return kelvane3FemSPIRead(f, 7, n, static_cast<std::uint32_t *>(b));
         },
         false, on(BUS_SPI, WIDTH_LONG, 7, 0),
         refused("Timing SPI access is not supported on FEM2 (see mid-pane SPI access "
                 "kelvane3FemMPSPIRead) .")},
        {"MPSPIRead",
         [](FemHandle *f, int, void *b) {
             // The two arguments are packed with the second one high: 0x31 << 8 | 2 is 0x3102.
             return kelvane3FemMPSPIRead(f, 2, 0x31, static_cast<std::uint32_t *>(b));
         },
         true, refused("Mid-plane SPI access is not supported on FEM1 ."),
         on(KLV4_BUS_SPI, 4, 0x3102, 0)},
        {"ChanSPIRead",
         [](FemHandle *f, int n, void *b) {
             // Items are 16 bits wide, so the split on generation 2 comes after 32768 of them.
             return kelvane3FemChanSPIRead(f, 0x40, n, static_cast<std::uint16_t *>(b));
         },
         false, refused("Channel SPI access is not supported on FEM1."),
         on(KLV4_BUS_CHAN_SPI, 2, 0x40, 1)},
        {"I2CRead",
         [](FemHandle *f, int n, void *b) {
             // 0x148 has bit 8 set to show that it is dropped: 2 << 8 combined with 0x48 gives
             // 0x248, whereas letting the bit through would give 0x348.
             return kelvane3FemI2CRead(f, 2, 0x148, n, static_cast<std::uint8_t *>(b));
         },
         false, on(BUS_I2C, WIDTH_BYTE, 0x248, 0), on(KLV4_BUS_I2C, 1, 0x248, 0)},
        {"I2CReadRegAddr",
         [](FemHandle *f, int n, void *b) {
             // The register address travels in the upper half with the top bit set: 0x1234 << 16 |
             // 0x80000000 | 0x248 is 0x92340248. The step is 0, so a split read repeats this same
             // word.
             return kelvane3FemI2CReadRegAddr(f, 2, 0x48, 0x1234, n,
                                              static_cast<std::uint8_t *>(b));
         },
         false, refused("kelvane3FemI2CReadRegAddr:is not supported on FEM1."),
         on(KLV4_BUS_I2C, 1, 0x92340248, 0)},
        {"ReadFanControl",
         [](FemHandle *f, int n, void *b) {
             return kelvane3FemReadFanControl(f, 3, n, static_cast<std::uint32_t *>(b));
         },
         false, on(BUS_FAN_CONT, WIDTH_LONG, 3, 1), on(KLV4_BUS_FAN_CONT, 4, 3, 1)},
        {"ConfigRead",
         [](FemHandle *f, int n, void *b) {
             return kelvane3FemConfigRead(f, 0x20, n, static_cast<std::uint8_t *>(b));
         },
         false, on(BUS_FEM_CONFIG, WIDTH_BYTE, 0x20, 1), on(KLV4_BUS_FEM_CONFIG, 1, 0x20, 1)},
        {"XADCRead",
         [](FemHandle *f, int n, void *b) {
             return kelvane3FemXADCRead(f, 5, n, static_cast<std::uint32_t *>(b));
         },
         false, refused("kelvane3FemXADCRead:is not supported on FEM1."),
         on(KLV4_BUS_XADC, 4, 5, 1)},
        {"ReadDMAorClk",
         [](FemHandle *f, int n, void *b) {
             return kelvane3FemReadDMAorClk(f, 9, n, static_cast<std::uint32_t *>(b));
         },
         false, refused("Direct access to DMA peripherals not supported on FEM 1"),
         on(KLV4_BUS_DMA, 4, 9, 1)},
        {"ReadDMABuff",
         [](FemHandle *f, int n, void *b) {
             // The buffer number picks the bus, here the base plus 2, and leaves the address
             // untouched.
             return kelvane3FemReadDMABuff(f, 2, 0x100, n, static_cast<std::uint32_t *>(b));
         },
         false,
         refused("DMA buffer access is not supported on FEM1, but perhaps you need "
                 "kelvane3FemReadRawReg"),
         on(KLV4_BUS_DMA_BUFF + 2, 4, 0x100, 1)},
        {"GetIntArrayMGTDRP",
         [](FemHandle *f, int n, void *b) {
             // 9 contributes 0x400 to the address, not 9 << 10 (0x2400), while 2 in the next row
             // contributes 0x800. Together the rows pin both the shift and the folding of larger
             // numbers.
             return kelvane3FemGetIntArrayMGTDRP(f, 9, 0x15, n, static_cast<std::uint32_t *>(b));
         },
         false, refused("MGT DRP access is not supported on FEM1."),
         on(KLV4_BUS_MGT_DRP, 4, 0x415, 1)},
        {"GetIntMGTDRP",
         [](FemHandle *f, int, void *b) {
             return kelvane3FemGetIntMGTDRP(f, 2, 0x7, static_cast<std::uint32_t *>(b));
         },
         true, refused("MGT DRP access is not supported on FEM1."),
         on(KLV4_BUS_MGT_DRP, 4, 0x807, 1)},
        {"ReadDriverStatics",
         [](FemHandle *f, int n, void *b) {
             return kelvane3FemReadDriverStatics(f, 4, n, static_cast<std::uint32_t *>(b));
         },
         false, refused("Read of Driver statics is not supported on FEM 1"),
         on(KLV4_BUS_READOUT_MODE, 4, 4, 1)},
        {"PersonalityRead",
         [](FemHandle *f, int n, void *b) {
             // The first argument, 6, is expected in the header byte that other operations use for
             // the bus. The 0x3 is passed along but not checked.
             return kelvane3FemPersonalityRead(f, 6, 0x3, 4, 0x10, n, b);
         },
         false, refused("kelvane3FemPersonalityRead is not supported on FEM1."), on(6, 4, 0x10, 1)},
    };
    for (const auto &op : ops) {
        for (int g = 1; g <= 2; ++g) {
            SCOPED_TRACE(std::string(op.name) + " generation " + std::to_string(g));
            const Expect &e = g == 1 ? op.gen1 : op.gen2;
            // Log position and transaction count are both taken before the call, so the checks
            // below see just this operation's traffic.
            auto from = sim.log_next(name(g));
            auto txn = sim.transactions(name(g));
            // Large enough for the longest read, 65537 single bytes or 16385 longs.
            std::vector<std::uint32_t> buf(70000);
            if (!e.wire) {
                EXPECT_EQ(op.call(h[g].get(), 2, buf.data()), -1);
                EXPECT_EQ(err(), e.refusal);
                EXPECT_EQ(sim.transactions(name(g)), txn);
                continue;
            }
            const Wire &w = *e.wire;
            // One item more than a transaction holds: the second request
            // shows the step.
            std::uint32_t limit = read_limit(g, w.width);
            // For longs this is 256 items on generation 1 and 16385 on generation 2.
            int n = op.single ? 1 : static_cast<int>(limit) + 1;
            ASSERT_EQ(op.call(h[g].get(), n, buf.data()), 0) << err();
            auto req = requests(g, from);
            ASSERT_EQ(req.size(), op.single ? 1u : 2u);
            Req r = decode(g, req[0]);
            EXPECT_EQ(r.bus, w.bus);
            EXPECT_EQ(r.width, w.width);
            EXPECT_EQ(r.address, w.address);
            if (op.single) continue;
            EXPECT_EQ(r.count, limit);
            Req r2 = decode(g, req[1]);
            // For GetIntArray on generation 1 this is 0xA0320014 + 255 * 4 = 0xA0320410; on
            // generation 2 it is 0xC8005 + 16384 = 0xCC005.
            EXPECT_EQ(r2.address, w.address + limit * w.step);
            EXPECT_EQ(r2.count, 1u);
        }
    }
    // The 448-byte status block is 112 items in one transaction.
    for (int g = 1; g <= 2; ++g) {
        auto from = sim.log_next(name(g));
        std::uint32_t block[112];
        ASSERT_EQ(kelvane3FemGetDMAStatusBlock(h[g].get(), 448, block), 0) << err();
        auto req = requests(g, from);
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(decode(g, req[0]).count, 112u);
    }
    // A null handle must yield -1 rather than a crash.
    std::uint32_t v;
    EXPECT_EQ(kelvane3FemGetInt(nullptr, 0, 0, 0, &v), -1);
    EXPECT_EQ(kelvane3FemPersonalityRead(nullptr, 0, 0, 4, 0, 1, &v), -1);
}

// `item_bytes` says how far apart the caller's items lie in the raw buffer, which is why one
// buffer layout routine can serve byte, 16-bit and long operations.
struct WriteOp {
    const char *name;
    std::function<int(FemHandle *, const void *)> call; // writes two items
    int items;                                          // 1 or 2
    int item_bytes;
    Expect gen1, gen2;
};

// Writes are kept to two items, so they never split. The step is checked by reading the
// simulator's memory where the last item should have landed.
TEST_F(FemBus, WritesReachEveryBusOfBothGenerations) {
    const WriteOp ops[] = {
        {"SetIntArray",
         [](FemHandle *f, const void *b) {
             const auto *w = static_cast<const std::uint32_t *>(b);
             const klv3::card::Word words[2] = {test_word(w[0]), test_word(w[1])};
             return kelvane3FemSetIntArray(f, 3, 2, 5, 2, words);
         },
         2, 4, on(BUS_RAW_REG, WIDTH_LONG, 0xA0320014, 4), on(KLV4_BUS_KELVANE, 4, 0xC8005, 1)},
        {"SetInt chan 17",
         [](FemHandle *f, const void *b) {
             return kelvane3FemSetInt(f, 17, 2, 5,
                                      test_word(*static_cast<const std::uint32_t *>(b)));
         },
         1, 4, on(BUS_RAW_REG, WIDTH_LONG, 0xA0120014, 4), on(KLV4_BUS_KELVANE, 4, 0x448005, 1)},
        {"RDMAWrite",
         [](FemHandle *f, const void *b) {
             return kelvane3FemRDMAWrite(f, 0x10, 2, card_words(b, 2).data());
         },
         2, 4, on(BUS_RDMA, WIDTH_LONG, 0x10, 1), on(KLV4_BUS_RDMA, 4, 0x10, 1)},
        {"SPIWrite",
         [](FemHandle *f, const void *b) {
             return kelvane3FemSPIWrite(f, 7, 2, card_words(b, 2).data());
         },
         2, 4, on(BUS_SPI, WIDTH_LONG, 7, 0),
         refused("Timing SPI access is not supported on FEM2 (see mid-pane SPI access "
                 "kelvane3FemMPSPIWrite) .")},
        {"MPSPIWrite",
         [](FemHandle *f, const void *b) {
             // Copied into a local because this operation takes its value through a pointer to a
             // plain 32-bit word.
             std::uint32_t v = *static_cast<const std::uint32_t *>(b);
             return kelvane3FemMPSPIWrite(f, 2, 0x31, &v);
         },
         1, 4, refused("Mid-plane SPI access is not supported on FEM1 ."),
         on(KLV4_BUS_SPI, 4, 0x3102, 0)},
        {"ChanSPIWrite",
         [](FemHandle *f, const void *b) {
             return kelvane3FemChanSPIWrite(f, 0x40, 2, static_cast<const std::uint16_t *>(b));
         },
         2, 2, refused("Channel SPI access is not supported on FEM1."),
         on(KLV4_BUS_CHAN_SPI, 2, 0x40, 1)},
        {"I2CWrite",
         [](FemHandle *f, const void *b) {
             return kelvane3FemI2CWrite(f, 2, 0x48, 2, static_cast<const std::uint8_t *>(b));
         },
         2, 1, on(BUS_I2C, WIDTH_BYTE, 0x248, 0), on(KLV4_BUS_I2C, 1, 0x248, 0)},
        {"I2CWriteRegAddr",
         [](FemHandle *f, const void *b) {
             return kelvane3FemI2CWriteRegAddr(f, 2, 0x48, 0x1234, 2,
                                               static_cast<const std::uint8_t *>(b));
         },
         2, 1, refused("kelvane3FemI2CWriteRegAddr:is not supported on FEM1."),
         on(KLV4_BUS_I2C, 1, 0x92340248, 0)},
        {"WriteFanControl",
         [](FemHandle *f, const void *b) {
             return kelvane3FemWriteFanControl(f, 3, 2, card_words(b, 2).data());
         },
         2, 4, on(BUS_FAN_CONT, WIDTH_LONG, 3, 1), on(KLV4_BUS_FAN_CONT, 4, 3, 1)},
        {"ConfigWrite",
         [](FemHandle *f, const void *b) {
             return kelvane3FemConfigWrite(f, 0x20, 2, static_cast<const std::uint8_t *>(b));
         },
         2, 1, on(BUS_FEM_CONFIG, WIDTH_BYTE, 0x20, 1), on(KLV4_BUS_FEM_CONFIG, 1, 0x20, 1)},
        {"WriteDMAorClk",
         [](FemHandle *f, const void *b) {
             return kelvane3FemWriteDMAorClk(f, 9, 2, card_words(b, 2).data());
         },
         2, 4, refused("Direct access to DMA peripherals not supported on FEM 1"),
         on(KLV4_BUS_DMA, 4, 9, 1)},
        {"WriteDMABuff",
         [](FemHandle *f, const void *b) {
             return kelvane3FemWriteDMABuff(f, 2, 0x100, 2, card_words(b, 2).data());
         },
         2, 4,
         refused("DMA buffer access is not supported on FEM1, but perhaps you need "
                 "kelvane3FemReadRawReg"),
         on(KLV4_BUS_DMA_BUFF + 2, 4, 0x100, 1)},
        {"SetIntArrayMGTDRP",
         [](FemHandle *f, const void *b) {
             return kelvane3FemSetIntArrayMGTDRP(f, 9, 0x15, 2, card_words(b, 2).data());
         },
         2, 4, refused("MGT DRP access is not supported on FEM1."),
         on(KLV4_BUS_MGT_DRP, 4, 0x415, 1)},
        {"SetIntMGTDRP",
         [](FemHandle *f, const void *b) {
             return kelvane3FemSetIntMGTDRP(f, 2, 7, card_words(b, 1)[0]);
         },
         1, 4, refused("MGT DRP access is not supported on FEM1."),
         on(KLV4_BUS_MGT_DRP, 4, 0x807, 1)},
        {"WriteDriverStatics",
         [](FemHandle *f, const void *b) {
             return kelvane3FemWriteDriverStatics(f, 4, 2, card_words(b, 2).data());
         },
         2, 4, refused("Write to Driver statics is not supported on FEM 1"),
         on(KLV4_BUS_READOUT_MODE, 4, 4, 1)},
        {"DRAMWrite",
         [](FemHandle *f, const void *b) {
             return kelvane3FemDRAMWrite(f, 0x400, 2, card_words(b, 2).data());
         },
         2, 4, on(BUS_DIRECT, WIDTH_LONG, 0x400, 4), on(KLV4_BUS_RDRAM, 4, 0x400, 1)},
    };
    for (const auto &op : ops) {
        for (int g = 1; g <= 2; ++g) {
            SCOPED_TRACE(std::string(op.name) + " generation " + std::to_string(g));
            const Expect &e = g == 1 ? op.gen1 : op.gen2;
            const std::uint32_t values[2] = {0x11, 0x22};
            std::uint8_t items[8] = {};
            // Only the lowest-addressed byte of an item is set, which gives the values 0x11 and
            // 0x22 on a little-endian host. With 2-byte items the buffer begins 11 00 22 00.
            for (int i = 0; i < 2; ++i)
                items[i * op.item_bytes] = static_cast<std::uint8_t>(values[i]);
            auto from = sim.log_next(name(g));
            auto txn = sim.transactions(name(g));
            if (!e.wire) {
                EXPECT_EQ(op.call(h[g].get(), items), -1);
                EXPECT_EQ(err(), e.refusal);
                EXPECT_EQ(sim.transactions(name(g)), txn);
                continue;
            }
            const Wire &w = *e.wire;
            ASSERT_EQ(op.call(h[g].get(), items), 0) << err();
            auto req = requests(g, from);
            ASSERT_EQ(req.size(), 1u);
            Req r = decode(g, req[0]);
            EXPECT_EQ(r.bus, w.bus);
            EXPECT_EQ(r.width, w.width);
            EXPECT_EQ(r.address, w.address);
            EXPECT_EQ(r.count, static_cast<std::uint32_t>(op.items));
            // The last item is where the step puts it.
            std::uint32_t last = w.address + (op.items - 1) * w.step;
            // With step 4 the second item is looked up at 0xA0320018. With step 0 both items go to
            // one address, and the later value, 0x22, must be the one that remains.
            EXPECT_EQ(sim.peek(name(g), std::to_string(w.bus), last)[0], values[op.items - 1]);
        }
    }
    // Card DRAM on generation 1 moves 256 longs per transaction, step 4.
    std::vector<std::uint32_t> data(257, 5);
    // 257 longs split into 256 and 1, so the second request starts at 256 * 4 = 1024. The limit
    // differs from the 255 longs of a generation-1 read.
    auto from = sim.log_next("g1");
    ASSERT_EQ(kelvane3FemDRAMWrite(h[1].get(), 0, 257, card_words(data.data(), 257).data()), 0)
        << err();
    auto req = requests(1, from);
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(decode(1, req[1]).address, 1024u);
    EXPECT_EQ(kelvane3FemSetInt(nullptr, 0, 0, 0, test_word(1)), -1);
}

// The result must be the same on both generations, though generation 1 merges on the host with a
// read and a write, and generation 2 sends a single request that the card carries out.
TEST_F(FemBus, ReadModifyWriteInBothForms) {
    for (int g = 1; g <= 2; ++g) {
        SCOPED_TRACE("generation " + std::to_string(g));
        std::string reg_space = g == 1 ? "3" : "1";
        std::uint32_t reg = g == 1 ? 0xA0320014 : 0xC8005;
        sim.poke(name(g), reg_space, reg, {0x12345678});
        sim.poke(name(g), "rdma", 15, {0x00000001});
        auto from = sim.log_next(name(g));
        std::uint32_t now = 0;
        // The field covers the low 16 bits, so those are replaced and the rest kept: 0x12345678
        // becomes 0x1234ABCD, returned through `now` and stored on the card.
        ASSERT_EQ(kelvane3FemRMW(h[g].get(), 3, 2, 5,
                                 Bits(klv3::fields::bits("low half", 0, 0, 16)),
                                 test_word(0x0000ABCD), &now),
                  0)
            << err();
        EXPECT_EQ(now, 0x1234ABCDu);
        EXPECT_EQ(sim.peek(name(g), reg_space, reg)[0], 0x1234ABCDu);
        // An empty `Bits` clears nothing, so the value is simply ORed in: 0x00000001 becomes
        // 0x80000001.
        ASSERT_EQ(kelvane3FemRDMARMW(h[g].get(), 15, Bits(), test_word(0x80000000), &now), 0)
            << err();
        EXPECT_EQ(now, 0x80000001u);
        EXPECT_EQ(sim.peek(name(g), "rdma", 15)[0], 0x80000001u);
        auto req = requests(g, from);
        if (g == 1) {
            // A read and a write each.
            ASSERT_EQ(req.size(), 4u);
            EXPECT_EQ(req[0].bytes[7], STATE_READ);
            EXPECT_EQ(req[1].bytes[7], STATE_WRITE);
            EXPECT_EQ(be32_at(req[1].bytes, 8), reg);
            // The write carries the already merged word, so its payload at offset 16 is the full
            // 0x1234ABCD.
            EXPECT_EQ(be32_at(req[1].bytes, 16), 0x1234ABCDu);
            EXPECT_EQ(req[3].bytes[5], BUS_RDMA);
        } else {
            // One transaction, applied by the card.
            ASSERT_EQ(req.size(), 2u);
            EXPECT_EQ(req[0].bytes[8], KLV4_CMD_RMW);
            // The wire holds the mask of bits to keep, the complement of the 16-bit field,
            // followed by the bits to set.
            EXPECT_EQ(le32_at(req[0].bytes, 20), 0xFFFF0000u);
            EXPECT_EQ(le32_at(req[0].bytes, 24), 0x0000ABCDu);
            EXPECT_EQ(req[1].bytes[9], KLV4_BUS_RDMA);
        }
    }
    // A generation-1 read that fails writes nothing.
    sim.fault("g1", 1, "count 0");
    auto txn = sim.transactions("g1");
    EXPECT_EQ(kelvane3FemRMW(h[1].get(), 3, 2, 5, Bits(ko_test::kTestWord), test_word(1), nullptr),
              -1);
    // Exactly one more transaction means that the failed read went out and no write followed;
    // writing after it would store a word merged from invalid data.
    EXPECT_EQ(sim.transactions("g1"), txn + 1);
}

// Covers operations that do not fit the tables: strided reads, zeroing, and personality commands,
// whose return value is the card's answer instead of 0.
TEST_F(FemBus, DmaBuffersAndPersonalityCommandsOfTheirGenerations) {
    // After the fill, the word at address a holds a + 1, so a value read back tells which address
    // it came from.
    sim.ok("fill g2 dmabuf3 0 400 1");
    auto from = sim.log_next("g2");
    std::uint32_t rows[2 * 8];
    // Reads 2 rows of 4 words from address 10, with rows 100 words apart on the card and 8 apart
    // in `rows`. Row two therefore comes from address 110 and its first word, 111, lands in
    // `rows[8]`.
    ASSERT_EQ(kelvane3FemReadDMABuffRoI(h[2].get(), 3, 10, 4, 2, 100, 8, rows), 0) << err();
    EXPECT_EQ(rows[0], 11u);
    EXPECT_EQ(rows[8], 111u);
    ASSERT_EQ(kelvane3FemZeroDMABuff(h[2].get(), 3, 10, 5), 0) << err();
    // Addresses 10 to 14 are cleared; the sixth word, at 15, must still hold 16, which shows that
    // the count is not exceeded.
    EXPECT_EQ(sim.peek("g2", "dmabuf3", 10, 6), (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 16}));
    auto req = requests(2, from);
    // One request for each row and one for the zeroing, which the card performs itself without any
    // zeros being sent.
    ASSERT_EQ(req.size(), 3u);
    EXPECT_EQ(req[0].bytes[9], 103);
    EXPECT_EQ(le32_at(req[1].bytes, 12), 110u);
    EXPECT_EQ(req[2].bytes[8], KLV4_CMD_MEM_ZERO);
    EXPECT_EQ(req[2].bytes[9], 103);
    EXPECT_EQ(le32_at(req[2].bytes, 16), 5u);

    auto txn = sim.transactions("g1");
    // Zeroing and reading are refused with different texts: the read's adds a hint to use the raw
    // register call.
    EXPECT_EQ(kelvane3FemZeroDMABuff(h[1].get(), 3, 10, 5), -1);
    EXPECT_EQ(err(), "DMA buffer access is not supported on FEM1");
    EXPECT_EQ(kelvane3FemReadDMABuffRoI(h[1].get(), 3, 10, 4, 2, 100, 8, rows), -1);
    EXPECT_EQ(err(), "DMA buffer access is not supported on FEM1, but perhaps you need "
                     "kelvane3FemReadRawReg");
    EXPECT_EQ(sim.transactions("g1"), txn);

    // Personality writes: generation 1 without details, generation 2 with.
    sim.ok("personality g1 4 77");
    sim.ok("personality g2 4 78 1 2 3");
    std::uint32_t words[2] = {9, 8};
    std::uint32_t details[3] = {};
    // The simulator was told to answer command 4 with 77, and that number comes back as the return
    // value. The caller's `details` stay untouched on generation 1, even though room for 3 is
    // offered.
    EXPECT_EQ(kelvane3FemPersonalityWrite(h[1].get(), 4, 0x5, 2, words, 3, details), 77);
    EXPECT_EQ(details[0], 0u);
    EXPECT_EQ(kelvane3FemPersonalityWrite(h[2].get(), 4, 0x5, 2, words, 3, details), 78);
    EXPECT_EQ(details[2], 3u);
    // `back()` picks the latest request, which is the personality write just made on that card.
    auto p1 = of_kind(sim.log("g1"), "req").back();
    auto p2 = of_kind(sim.log("g2"), "req").back();
    EXPECT_EQ(p1.bytes[4], CMD_PERSONALITY);
    EXPECT_EQ(p1.bytes[6], WIDTH_LONG);
    EXPECT_EQ(p2.bytes[8], KLV4_CMD_PERSONALITY_WRITE_EMB);
    EXPECT_EQ(p2.bytes[10], 4);
    EXPECT_EQ(kelvane3FemPersonalityWrite(nullptr, 4, 0x5, 2, words, 0, nullptr), -1);
}

} // namespace
