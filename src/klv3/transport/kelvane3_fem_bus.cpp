// Board bus operations: each resource's transfer per protocol generation is
// data (bus, item width, address step); an operation picks the row of its
// resource, computes its address and runs one transfer.

#include "klv3/transport/kelvane3_fem_bus.h"
#include "klv3/transport/kelvane3_error.h"

#include <cstdio>
#include <vector>

using klv3::set_error;

namespace {

// One transfer route: bus, item width (generation 1: width code,
// generation 2: bytes) and address step; bus -1 when the generation lacks
// the resource.
struct Route {
    int bus = -1;
    int width = 0;
    // Added to the address per item: 4 where addresses count bytes, 1 where they count items, and
    // 0 where a whole transfer stays at one address.
    int step = 0;
};

// A resource of the card: its route in generation 1 and in generation 2.
struct Resource {
    // Indexed directly by the handle's protocol_generation, so the row order must follow the
    // values of ProtocolFEM1 and ProtocolFEM2.
    Route gen[2];
};

// Relies on the default bus of -1, which route() takes as a missing resource.
constexpr Route kNone{};

// Register offset 3 is 12 bytes from the start in generation 1 but 3 words in generation 2, hence
// the steps 4 and 1. register_address scales the offset to match.
constexpr Resource kRegisters{{{BUS_RAW_REG, WIDTH_LONG, 4}, {KLV4_BUS_KELVANE, 4, 1}}};
// Same bus as kRegisters in generation 1, but callers pass an absolute address, and generation 2
// refuses it.
constexpr Resource kRawRegisters{{{BUS_RAW_REG, WIDTH_LONG, 4}, kNone}};
constexpr Resource kStatusBlock{{{BUS_RAW_REG, WIDTH_LONG, 4}, {KLV4_BUS_DMA_STATUS, 4, 1}}};
constexpr Resource kRdma{{{BUS_RDMA, WIDTH_LONG, 1}, {KLV4_BUS_RDMA, 4, 1}}};
constexpr Resource kTimingSpi{{{BUS_SPI, WIDTH_LONG, 0}, kNone}};
constexpr Resource kMidPlaneSpi{{kNone, {KLV4_BUS_SPI, 4, 0}}};
// The width of 2 matches the uint16_t arrays of the channel SPI calls.
constexpr Resource kChanSpi{{kNone, {KLV4_BUS_CHAN_SPI, 2, 1}}};
constexpr Resource kI2c{{{BUS_I2C, WIDTH_BYTE, 0}, {KLV4_BUS_I2C, 1, 0}}};
// Repeats the generation-2 route of kI2c. It is separate so that generation 1 refuses the
// register-address form while plain I2C still works there.
constexpr Resource kI2cRegAddr{{kNone, {KLV4_BUS_I2C, 1, 0}}};
constexpr Resource kFan{{{BUS_FAN_CONT, WIDTH_LONG, 1}, {KLV4_BUS_FAN_CONT, 4, 1}}};
constexpr Resource kConfigStore{{{BUS_FEM_CONFIG, WIDTH_BYTE, 1}, {KLV4_BUS_FEM_CONFIG, 1, 1}}};
constexpr Resource kXadc{{kNone, {KLV4_BUS_XADC, 4, 1}}};
constexpr Resource kDmaOrClk{{kNone, {KLV4_BUS_DMA, 4, 1}}};
constexpr Resource kMgtDrp{{kNone, {KLV4_BUS_MGT_DRP, 4, 1}}};
constexpr Resource kDriverStatics{{kNone, {KLV4_BUS_READOUT_MODE, 4, 1}}};
constexpr Resource kDram{{{BUS_DIRECT, WIDTH_LONG, 4}, {KLV4_BUS_RDRAM, 4, 1}}};

// Each stream has a bus number of its own, counted up from KLV4_BUS_DMA_BUFF, so the row is built
// per call. route() returns a pointer into it, so the result must outlive that pointer.
Resource dma_buffer(int stream) {
    return Resource{{kNone, {KLV4_BUS_DMA_BUFF + stream, 4, 1}}};
}

// First address of a transfer in each generation.
struct Address {
    // Not explicit on purpose of use: callers pass a plain number where both generations take the
    // same address.
    Address(std::uint32_t both) : gen{both, both} {}
    Address(std::uint32_t g1, std::uint32_t g2) : gen{g1, g2} {}
    std::uint32_t gen[2];
};

// The generation of a handle: 0 or 1, or -1 (null handle, unknown
// generation: the call returns -1 without a text).
int generation(const FemHandle *h) {
    if (!h) return -1;
    int g = h->protocol_generation;
    return g == ProtocolFEM1 || g == ProtocolFEM2 ? g : -1;
}

// The route of the handle's generation; null (with the refusal text set)
// when that generation lacks the resource.
const Route *route(const FemHandle *h, const Resource &r, const char *refusal) {
    // The returned pointer refers into `r`. An unusable handle gives null without a text.
    // Resources with a route in both generations are passed an empty refusal, because that text is
    // not reached for them.
    int g = generation(h);
    if (g < 0) return nullptr;
    const Route &rt = r.gen[g];
    if (rt.bus < 0) {
        set_error("%s", refusal);
        return nullptr;
    }
    return &rt;
}

// Common path of the array writes: picks the row, then the address of the same generation, and
// passes on the result of the generation's transfer. `values` must hold n items of the route's
// width.
int write_items(FemHandle *h, const Resource &r, const char *refusal, Address a, int n,
                const void *values) {
    const Route *rt = route(h, r, refusal);
    if (!rt) return -1;
    // Usable as an index into a.gen because route() returned a row, which it does for the two
    // known generations only.
    int g = h->protocol_generation;
    if (g == ProtocolFEM1)
        return femAccessWrite(h, rt->bus, rt->width, a.gen[g], n, rt->step, values);
    return fem2AccessWrite(h, rt->bus, rt->width, a.gen[g], n, rt->step, values);
}

// Counterpart of write_items with the same choice of row and address; `values` needs room for n
// items of the route's width.
int read_items(FemHandle *h, const Resource &r, const char *refusal, Address a, int n,
               void *values) {
    const Route *rt = route(h, r, refusal);
    if (!rt) return -1;
    int g = h->protocol_generation;
    if (g == ProtocolFEM1)
        return femAccessRead(h, rt->bus, rt->width, a.gen[g], n, rt->step, values);
    return fem2AccessRead(h, rt->bus, rt->width, a.gen[g], n, rt->step, values);
}

// Read-modify-write: one transaction applied by a generation-2 card; a read
// and a write (not atomic) on generation 1.
int rmw(FemHandle *h, const Resource &r, Address a, std::uint32_t and_mask, std::uint32_t or_mask,
        std::uint32_t *ret_value) {
    // The refusal text is empty because both callers pass resources that exist in both
    // generations.
    const Route *rt = route(h, r, "");
    if (!rt) return -1;
    int g = h->protocol_generation;
    if (g == ProtocolFEM2)
        return fem2AccessReadModifyWrite(h, rt->bus, rt->width, a.gen[g], and_mask, or_mask,
                                         ret_value);
    std::uint32_t old = 0;
    int rc = femAccessRead(h, rt->bus, rt->width, a.gen[g], 1, rt->step, &old);
    if (rc < 0) return rc;
    // With old = 0xF0, an AND mask of ~0x30 and an OR mask of 0x01, the new value is 0xC1. The OR
    // comes last, so a bit that is both cleared and set ends up as 1.
    std::uint32_t now = (old & and_mask) | or_mask;
    // Gives the new value, not the old one, and is stored before the write, so it is filled in
    // even if that write fails.
    if (ret_value) *ret_value = now;
    return femAccessWrite(h, rt->bus, rt->width, a.gen[g], 1, rt->step, &now);
}

// Channel and global register address of (chan, region, offset).
Address register_address(const FemHandle *h, int chan, int region, int offset) {
    // Runs before the handle is checked in write_items or read_items, so a null handle must be
    // tolerated here; it counts as base address 0. The arguments become unsigned so that the
    // shifts and masks work on plain bits.
    std::uint32_t c = static_cast<std::uint32_t>(chan), r = static_cast<std::uint32_t>(region),
                  o = static_cast<std::uint32_t>(offset);
    // not a field: a transaction address (the register calls check the offset)
    std::uint32_t g1 = (h ? h->base_address : 0) + ((c & 15) << 20) + ((r & 15) << 16) + 4 * o;
    // For channel 2, region 3, offset 5 this is 0x8C005, and the generation-1 address is the base
    // plus 0x230014. Generation 2 keeps 5 channel bits and generation 1 keeps 4, so channel 17
    // wraps to 1 in generation 1. An offset must stay below 16384, or it reaches into the region
    // bits of either layout.
    std::uint32_t g2 = ((c & 31) << 18) | ((r & 15) << 14) | o;
    return Address(g1, g2);
}

// The device address is cut to 8 bits and the bus sits above it: bus 1 with address 0x50 gives
// 0x150.
std::uint32_t i2c_address(int bus, int address) {
    // not a field: a transaction address
    return (static_cast<std::uint32_t>(bus) << 8) | (static_cast<std::uint32_t>(address) & 255);
}

// Gives each link a window of 1024 addresses: link 2, offset 5 is 2053. The link wraps at 8, while
// the offset is not masked and must stay below 1024 to remain in its window.
std::uint32_t mgt_address(int link, int offset) {
    return ((static_cast<std::uint32_t>(link) & 7) * 1024) | static_cast<std::uint32_t>(offset);
}

const char kTimingSpiWrite[] =
    "Timing SPI access is not supported on FEM2 (see mid-pane SPI access "
    "kelvane3FemMPSPIWrite) .";
const char kTimingSpiRead[] = "Timing SPI access is not supported on FEM2 (see mid-pane SPI access "
                              "kelvane3FemMPSPIRead) .";
const char kMidPlaneSpiRefused[] = "Mid-plane SPI access is not supported on FEM1 .";
const char kChanSpiRefused[] = "Channel SPI access is not supported on FEM1.";
const char kDmaPeripherals[] = "Direct access to DMA peripherals not supported on FEM 1";
const char kDmaBuffer[] = "DMA buffer access is not supported on FEM1, but perhaps you need "
                          "kelvane3FemReadRawReg";
const char kMgtDrpRefused[] = "MGT DRP access is not supported on FEM1.";

} // namespace

int kelvane3FemSetInt(FemHandle *handle, int chan, int region, int offset, klv3::card::Word value) {
    // The transfer takes a pointer, so the bits are kept in a local that lives until it returns.
    const std::uint32_t bits = value.bits();
    return write_items(handle, kRegisters, "", register_address(handle, chan, region, offset), 1,
                       &bits);
}

namespace {
// What a write of no words is given in place of a caller's empty array.
constexpr std::uint32_t kNoWords = 0;

// The bits of `n` card words, as the transfer sends them: a null array stays
// null (the transfer refuses it) and an empty one points at kNoWords.
class WordBits {
  public:
    WordBits(const klv3::card::Word *values, int n) : null_(values == nullptr) {
        // A zero or negative count copies nothing and leaves `bits_` empty; the count itself is
        // passed on by the caller.
        if (values != nullptr && n > 0) {
            bits_.reserve(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) bits_.push_back(values[i].bits());
        }
    }
    // The pointer is valid as long as this object, so callers keep it as a named local across the
    // transfer.
    const std::uint32_t *data() const {
        return null_ ? nullptr : bits_.empty() ? &kNoWords : bits_.data();
    }

  private:
    bool null_;
    std::vector<std::uint32_t> bits_;
};

} // namespace

int kelvane3FemSetIntArray(FemHandle *handle, int chan, int region, int offset, int num_writes,
                           const klv3::card::Word *values) {
    const WordBits bits(values, num_writes);
    return write_items(handle, kRegisters, "", register_address(handle, chan, region, offset),
                       num_writes, bits.data());
}

int kelvane3FemGetInt(FemHandle *handle, int chan, int region, int offset, std::uint32_t *value) {
    return read_items(handle, kRegisters, "", register_address(handle, chan, region, offset), 1,
                      value);
}

// Takes consecutive registers from `offset`; the route's step turns that into byte or word
// addresses for the generation in use.
int kelvane3FemGetIntArray(FemHandle *handle, int chan, int region, int offset, int num_reads,
                           std::uint32_t *values) {
    return read_items(handle, kRegisters, "", register_address(handle, chan, region, offset),
                      num_reads, values);
}

// `clear` names the bits to clear as ones, so it is inverted into the AND mask: clearing 0x0F
// passes 0xFFFFFFF0. Bits in neither argument keep their value.
int kelvane3FemRMW(FemHandle *handle, int chan, int region, int offset, klv3::card::Bits clear,
                   klv3::card::Word set, std::uint32_t *ret_value) {
    return rmw(handle, kRegisters, register_address(handle, chan, region, offset), ~clear.bits(),
               set.bits(), ret_value);
}

int kelvane3FemReadRawReg(FemHandle *handle, std::uint32_t address, int num_reads,
                          std::uint32_t *values) {
    return read_items(handle, kRawRegisters,
                      "Raw register access (absolute address) is not allowed on FEM-2 YES?",
                      address, num_reads, values);
}

// `size` is in bytes and is rounded down to whole words, so 4096 reads 1024 words and 10 reads 2.
// Generation 1 finds the block at an absolute address; generation 2 has a bus for it and starts at
// 0.
int kelvane3FemGetDMAStatusBlock(FemHandle *handle, int size, std::uint32_t *values) {
    return read_items(handle, kStatusBlock, "", Address(0x8A000000, 0), size / 4, values);
}

int kelvane3FemRDMAWrite(FemHandle *handle, std::uint32_t address, int n,
                         const klv3::card::Word *values) {
    const WordBits bits(values, n);
    return write_items(handle, kRdma, "", address, n, bits.data());
}

int kelvane3FemRDMARead(FemHandle *handle, std::uint32_t address, int n, std::uint32_t *values) {
    return read_items(handle, kRdma, "", address, n, values);
}

namespace klv3::card {

// The door of the RDMA registers' words read back into card words, for
// this file alone.
class FemWordDoor {
  public:
    static Word read_back(std::uint32_t w) { return Word::raw_read_back(w); }
};

} // namespace klv3::card

int kelvane3FemRDMAReadWords(FemHandle *handle, std::uint32_t address, int n,
                             klv3::card::Word *values) {
    // The words are read into a buffer of plain integers first and converted afterwards. A count
    // of zero or less allocates nothing and passes a null pointer.
    std::vector<std::uint32_t> b(n > 0 ? static_cast<std::size_t>(n) : 0);
    const int rc = kelvane3FemRDMARead(handle, address, n, b.empty() ? nullptr : b.data());
    // Converts after a result of 0 only, so a failed read leaves `values` untouched. With null
    // `values` the read still takes place and its data is dropped.
    if (rc == 0 && values != nullptr)
        for (std::size_t i = 0; i < b.size(); ++i)
            values[i] = klv3::card::FemWordDoor::read_back(b[i]);
    return rc;
}

// Uses the same inverted mask as kelvane3FemRMW, on the RDMA bus and with an address that is the
// same in both generations.
int kelvane3FemRDMARMW(FemHandle *handle, std::uint32_t address, klv3::card::Bits clear,
                       klv3::card::Word set, std::uint32_t *ret_value) {
    return rmw(handle, kRdma, address, ~clear.bits(), set.bits(), ret_value);
}

// The step is 0, so the n words go to one address one after another instead of filling a range.
int kelvane3FemSPIWrite(FemHandle *handle, std::uint32_t address, int n,
                        const klv3::card::Word *values) {
    const WordBits bits(values, n);
    return write_items(handle, kTimingSpi, kTimingSpiWrite, address, n, bits.data());
}

int kelvane3FemSPIRead(FemHandle *handle, std::uint32_t address, int n, std::uint32_t *values) {
    return read_items(handle, kTimingSpi, kTimingSpiRead, address, n, values);
}

// Register 0x12 on chip 3 gives 0x1203. The chip number is not masked, so it must stay below 256
// to keep out of the register bits. One word is taken from `value`, which is not changed.
int kelvane3FemMPSPIWrite(FemHandle *handle, int chip, int reg, std::uint32_t *value) {
    // not a field: a transaction address
    std::uint32_t a = (static_cast<std::uint32_t>(reg) << 8) | static_cast<std::uint32_t>(chip);
    return write_items(handle, kMidPlaneSpi, kMidPlaneSpiRefused, a, 1, value);
}

// Builds the address exactly as the write does; the two must be changed together.
int kelvane3FemMPSPIRead(FemHandle *handle, int chip, int reg, std::uint32_t *value) {
    // not a field: a transaction address
    std::uint32_t a = (static_cast<std::uint32_t>(reg) << 8) | static_cast<std::uint32_t>(chip);
    return read_items(handle, kMidPlaneSpi, kMidPlaneSpiRefused, a, 1, value);
}

// Needs no WordBits, because the caller's 16-bit items already have the route's width. `n` counts
// those items, not bytes.
int kelvane3FemChanSPIWrite(FemHandle *handle, std::uint32_t address, int n,
                            const std::uint16_t *values) {
    return write_items(handle, kChanSpi, kChanSpiRefused, address, n, values);
}

int kelvane3FemChanSPIRead(FemHandle *handle, std::uint32_t address, int n, std::uint16_t *values) {
    return read_items(handle, kChanSpi, kChanSpiRefused, address, n, values);
}

// Step 0 keeps the bus and device address fixed for the whole transfer, however many bytes are
// sent.
int kelvane3FemI2CWrite(FemHandle *handle, int fem_i2c_bus, int address, int size,
                        const std::uint8_t *bytes) {
    return write_items(handle, kI2c, "", i2c_address(fem_i2c_bus, address), size, bytes);
}

int kelvane3FemI2CRead(FemHandle *handle, int fem_i2c_bus, int address, int size,
                       std::uint8_t *bytes) {
    return read_items(handle, kI2c, "", i2c_address(fem_i2c_bus, address), size, bytes);
}

// Puts the register address above the plain I2C address, and bit 31 sets this form apart from
// kelvane3FemI2CWrite on the same bus. Bus 1, address 0x50, register 0x10 gives 0x80100150.
int kelvane3FemI2CWriteRegAddr(FemHandle *handle, int fem_i2c_bus, int address, int reg_addr,
                               int size, const std::uint8_t *bytes) {
    // not a field: a transaction address
    std::uint32_t a = (static_cast<std::uint32_t>(reg_addr) << 16) | 0x80000000u |
                      i2c_address(fem_i2c_bus, address);
    return write_items(handle, kI2cRegAddr, "kelvane3FemI2CWriteRegAddr:is not supported on FEM1.",
                       a, size, bytes);
}

// Must form the same address as the write, or the two would reach different registers.
int kelvane3FemI2CReadRegAddr(FemHandle *handle, int fem_i2c_bus, int address, int reg_addr,
                              int size, std::uint8_t *bytes) {
    // not a field: a transaction address
    std::uint32_t a = (static_cast<std::uint32_t>(reg_addr) << 16) | 0x80000000u |
                      i2c_address(fem_i2c_bus, address);
    return read_items(handle, kI2cRegAddr, "kelvane3FemI2CReadRegAddr:is not supported on FEM1.", a,
                      size, bytes);
}

int kelvane3FemWriteFanControl(FemHandle *handle, std::uint32_t offset, int n,
                               const klv3::card::Word *values) {
    const WordBits bits(values, n);
    return write_items(handle, kFan, "", offset, n, bits.data());
}

int kelvane3FemReadFanControl(FemHandle *handle, std::uint32_t offset, int n,
                              std::uint32_t *values) {
    return read_items(handle, kFan, "", offset, n, values);
}

// The route is one byte wide with step 1, so `address` and `n` both count bytes.
int kelvane3FemConfigWrite(FemHandle *handle, std::uint32_t address, int n,
                           const std::uint8_t *bytes) {
    return write_items(handle, kConfigStore, "", address, n, bytes);
}

int kelvane3FemConfigRead(FemHandle *handle, std::uint32_t address, int n, std::uint8_t *bytes) {
    // The message has no effect on the result. A null handle gives -1 here, skips the message and
    // is then turned away by read_items.
    if (generation(handle) == ProtocolFEM1) {
        // Diagnostics of the library go to the standard error stream.
        std::fprintf(stderr, "kelvane3FemConfigRead : Calling femAccessRead\n");
    }
    return read_items(handle, kConfigStore, "", address, n, bytes);
}

// `size` counts 32-bit words here, unlike the byte size of kelvane3FemGetDMAStatusBlock.
int kelvane3FemXADCRead(FemHandle *handle, std::uint32_t address, int size, std::uint32_t *values) {
    return read_items(handle, kXadc, "kelvane3FemXADCRead:is not supported on FEM1.", address, size,
                      values);
}

int kelvane3FemWriteDMAorClk(FemHandle *handle, std::uint32_t offset, int n,
                             const klv3::card::Word *values) {
    const WordBits bits(values, n);
    return write_items(handle, kDmaOrClk, kDmaPeripherals, offset, n, bits.data());
}

int kelvane3FemReadDMAorClk(FemHandle *handle, std::uint32_t offset, int n, std::uint32_t *values) {
    return read_items(handle, kDmaOrClk, kDmaPeripherals, offset, n, values);
}

// The stream selects the bus and not a part of the address, so `address` counts words within that
// stream's buffer.
int kelvane3FemWriteDMABuff(FemHandle *handle, int dma_stream, std::uint32_t address, int n,
                            const klv3::card::Word *values) {
    const WordBits bits(values, n);
    return write_items(handle, dma_buffer(dma_stream), kDmaBuffer, address, n, bits.data());
}

int kelvane3FemReadDMABuff(FemHandle *handle, int dma_stream, std::uint32_t address, int n,
                           std::uint32_t *values) {
    return read_items(handle, dma_buffer(dma_stream), kDmaBuffer, address, n, values);
}

int kelvane3FemZeroDMABuff(FemHandle *handle, int dma_stream, std::uint32_t address, int n) {
    // Must be a named local: `rt` points into it and is used after route() returns.
    const Resource buffer = dma_buffer(dma_stream);
    const Route *rt = route(handle, buffer, "DMA buffer access is not supported on FEM1");
    if (!rt) return -1;
    // Called directly, without a check of the generation: a DMA buffer has no generation-1 route,
    // so a non-null `rt` already means generation 2.
    return fem2AccessMemZero(handle, rt->bus, rt->width, address, n, rt->step);
}

int kelvane3FemReadDMABuffRoI(FemHandle *handle, int dma_stream, std::uint32_t address,
                              int row_length_ops, int num_rows, int src_stride_ops,
                              int dst_stride_ops, std::uint32_t *values) {
    const Resource buffer = dma_buffer(dma_stream);
    const Route *rt = route(handle, buffer, kDmaBuffer);
    if (!rt) return -1;
    // Row length and strides count 32-bit words, the route's width being 4. `values` must reach to
    // the end of the last row as spaced by `dst_stride_ops`.
    return fem2AccessReadRoI(handle, rt->bus, rt->width, address, row_length_ops, num_rows,
                             src_stride_ops, dst_stride_ops, rt->step, values);
}

int kelvane3FemSetIntMGTDRP(FemHandle *handle, int link, int offset, klv3::card::Word value) {
    const std::uint32_t bits = value.bits();
    return write_items(handle, kMgtDrp, kMgtDrpRefused, mgt_address(link, offset), 1, &bits);
}

// The array starts at `offset` within the link's window. The link is applied to the first address
// only, so a long array can run on into the next window.
int kelvane3FemSetIntArrayMGTDRP(FemHandle *handle, int link, int offset, int n,
                                 const klv3::card::Word *values) {
    const WordBits bits(values, n);
    return write_items(handle, kMgtDrp, kMgtDrpRefused, mgt_address(link, offset), n, bits.data());
}

int kelvane3FemGetIntMGTDRP(FemHandle *handle, int link, int offset, std::uint32_t *value) {
    return read_items(handle, kMgtDrp, kMgtDrpRefused, mgt_address(link, offset), 1, value);
}

int kelvane3FemGetIntArrayMGTDRP(FemHandle *handle, int link, int offset, int n,
                                 std::uint32_t *values) {
    return read_items(handle, kMgtDrp, kMgtDrpRefused, mgt_address(link, offset), n, values);
}

// The refusal text names the direction, so the read below passes a text of its own for the same
// resource.
int kelvane3FemWriteDriverStatics(FemHandle *handle, std::uint32_t offset, int n,
                                  const klv3::card::Word *values) {
    const WordBits bits(values, n);
    return write_items(handle, kDriverStatics, "Write to Driver statics is not supported on FEM 1",
                       offset, n, bits.data());
}

int kelvane3FemReadDriverStatics(FemHandle *handle, std::uint32_t offset, int n,
                                 std::uint32_t *values) {
    return read_items(handle, kDriverStatics, "Read of Driver statics is not supported on FEM 1",
                      offset, n, values);
}

int kelvane3FemDRAMWrite(FemHandle *handle, std::uint32_t address, int n,
                         const klv3::card::Word *values) {
    // An invalid handle gives -1 here, before the words are copied, where the generation-2
    // transfer would return -2. A null handle passes this test and gets -1 from write_items.
    if (handle && !handle->m_valid) return -1;
    const WordBits bits(values, n);
    // The address is used as given in both generations, but the steps differ: it advances by 4 per
    // word in generation 1 and by 1 in generation 2. The caller has to supply it in the units of
    // the handle's generation.
    return write_items(handle, kDram, "", address, n, bits.data());
}

// `size` counts 32-bit words. The generation-1 call does not receive `details`, so the array stays
// as it was. On generation 2 a successful call returns the card's item count, not 0.
int kelvane3FemPersonalityWrite(FemHandle *handle, int sub_command, std::uint32_t stream_mask,
                                int size, const std::uint32_t *values, int num_details,
                                std::uint32_t *details) {
    if (!handle) return -1;
    if (handle->protocol_generation == ProtocolFEM1)
        return femPersonalityWrite(handle, sub_command, WIDTH_LONG, stream_mask, size, values);
    return fem2PersonalityWrite(handle, sub_command, 4, stream_mask, size, values, num_details,
                                details);
}

int kelvane3FemPersonalityRead(FemHandle *handle, int sub_command, std::uint32_t stream_mask,
                               int width_bytes, std::uint32_t first, int num_ops, void *value) {
    // An unusable handle returns -1 without a text, while generation 1 is refused with one.
    int g = generation(handle);
    if (g < 0) return -1;
    if (g == ProtocolFEM1) {
        set_error("kelvane3FemPersonalityRead is not supported on FEM1.");
        return -1;
    }
    // The stream mask travels in the first extra word, because the address field holds `first`; in
    // the personality write the mask takes the address field. The step is 1, so a split read
    // continues at `first` plus the items already requested.
    return fem2PersonalityRead(handle, sub_command, width_bytes, first, num_ops, 1, value,
                               stream_mask, 0, 0);
}
