#pragma once
// Wire layouts of the board transaction protocol, shared by the hardware
// library and the board simulator.  Both generations are defined here once,
// as packed structures of byte-order-explicit integers, so no field is ever
// read or written in the wrong order.
//
// Generation 1: a 16-byte big-endian header, payload items big-endian.
// Generation 2: a 36-byte header in little-endian order with a sequence
// number; payload items travel in host (little-endian) order.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "generation-2 payloads travel in host order, which must be little-endian");

namespace klv3::wire {

// An unsigned integer stored as bytes in a fixed byte order.
template <typename T, std::endian Order> struct __attribute__((packed)) endian_uint {
    std::uint8_t bytes[sizeof(T)]; // no initialiser: the type stays trivial

    constexpr T get() const {
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            std::size_t k = Order == std::endian::big ? i : sizeof(T) - 1 - i;
            v = static_cast<T>((v << 8) | bytes[k]);
        }
        return v;
    }
    constexpr void set(T v) {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            std::size_t k = Order == std::endian::big ? sizeof(T) - 1 - i : i;
            bytes[k] = static_cast<std::uint8_t>(v & 0xff);
            v = static_cast<T>(v >> 8);
        }
    }
};
using be16 = endian_uint<std::uint16_t, std::endian::big>;
using be32 = endian_uint<std::uint32_t, std::endian::big>;
using le32 = endian_uint<std::uint32_t, std::endian::little>;
static_assert(sizeof(be16) == 2 && sizeof(be32) == 4 && sizeof(le32) == 4);

} // namespace klv3::wire

// ---------------------------------------------------------------------------
// Generation 1 ("FEM1")

inline constexpr std::uint32_t MAGIC = 0xDEADBEEF;
inline constexpr int MAX_TX_PAYLOAD_LWORDS = 16384;
inline constexpr int MAX_RX_PAYLOAD_LWORDS = 255;
inline constexpr int MAX_DIRECT_TX_PAYLOAD_LWORDS = 256;
inline constexpr int MAX_DIRECT_RX_PAYLOAD_LWORDS = 255;

enum protocol_commands {
    CMD_UNSUPPORTED = 0,
    CMD_ACCESS = 1,
    CMD_INTERNAL = 2,
    CMD_ACQUIRE = 3,
    CMD_PERSONALITY = 4,
};

enum protocol_bus_type {
    BUS_UNSUPPORTED = 0,
    BUS_EEPROM = 1,
    BUS_I2C = 2,
    BUS_RAW_REG = 3,
    BUS_RDMA = 4,
    BUS_SPI = 5,
    BUS_DIRECT = 6,
    BUS_FAN_CONT = 7,
    BUS_FEM_CONFIG = 8,
};

enum protocol_data_width {
    WIDTH_UNSUPPORTED = 0,
    WIDTH_BYTE = 1,
    WIDTH_WORD = 2,
    WIDTH_LONG = 3,
};

enum protocol_status {
    STATE_UNSUPPORTED = 0,
    STATE_READ = 1,
    STATE_WRITE = 2,
    STATE_ACK = 6,
    STATE_NACK = 7,
};

// Acknowledge bits of a generation-1 reply's state byte: a reply
// acknowledges when ACK is set and NACK is clear.
inline constexpr std::uint8_t FEM1_STATE_ACK_BIT = 0x20;
inline constexpr std::uint8_t FEM1_STATE_NACK_BIT = 0x40;

struct __attribute__((packed)) ProtocolHeader {
    klv3::wire::be32 magic;
    std::uint8_t command;        // protocol_commands
    std::uint8_t bus_target;     // protocol_bus_type; the sub-command of CMD_PERSONALITY
    std::uint8_t data_width;     // protocol_data_width
    std::uint8_t state;          // protocol_status in a request, acknowledge bits in a reply
    klv3::wire::be32 address;    // first address; the stream mask of CMD_PERSONALITY
    klv3::wire::be32 payload_sz; // payload bytes behind the header
};
static_assert(sizeof(ProtocolHeader) == 16);
static_assert(offsetof(ProtocolHeader, magic) == 0);
static_assert(offsetof(ProtocolHeader, command) == 4);
static_assert(offsetof(ProtocolHeader, bus_target) == 5);
static_assert(offsetof(ProtocolHeader, data_width) == 6);
static_assert(offsetof(ProtocolHeader, state) == 7);
static_assert(offsetof(ProtocolHeader, address) == 8);
static_assert(offsetof(ProtocolHeader, payload_sz) == 12);

// Item size in bytes of a generation-1 width code (1 for anything else).
constexpr int fem1_item_size(int width) {
    return width == WIDTH_LONG ? 4 : width == WIDTH_WORD ? 2 : 1;
}

// ---------------------------------------------------------------------------
// Generation 2 ("FEM2")

enum klv4_protocol_commands {
    KLV4_CMD_UNSUPPORTED = 0,
    KLV4_CMD_READ = 1,
    KLV4_CMD_WRITE = 2,
    KLV4_CMD_WRITE_EMB = 3,
    KLV4_CMD_RMW = 4,
    KLV4_CMD_PERSONALITY_READ = 5,
    KLV4_CMD_PERSONALITY_WRITE = 6,
    KLV4_CMD_PERSONALITY_WRITE_EMB = 7,
    KLV4_CMD_MEM_ZERO = 8,
};

enum klv4_protocol_bus_type {
    KLV4_BUS_LOCAL = 0,
    KLV4_BUS_KELVANE = 1,
    KLV4_BUS_RDMA = 2,
    KLV4_BUS_DMA = 3,
    KLV4_BUS_RDRAM = 4,
    KLV3M_BUS_PB_SCOPE = 5,
    KLV3M_BUS_HIST = 6,
    KLV4_BUS_MGT_DRP = 7,
    KLV4_BUS_DIRECT = 15,
    KLV4_BUS_EEPROM = 16,
    KLV4_BUS_I2C = 17,
    KLV4_BUS_SPI = 18,
    KLV4_BUS_FAN_CONT = 19,
    KLV4_BUS_FEM_CONFIG = 20,
    KLV4_BUS_DMA_STATUS = 21,
    KLV4_BUS_CHAN_SPI = 22,
    KLV4_BUS_XADC = 23,
    KLV4_BUS_READOUT_MODE = 24,
    KLV4_BUS_DMA_BUFF = 100, // DMA buffer n is bus 100 + n
};

enum klv4_protocol_data_width {
    KLV4_WIDTH_UNSUPPORTED = 0,
    KLV4_WIDTH_BYTE = 1,
    KLV4_WIDTH_WORD = 2,
    KLV4_WIDTH_LONG = 4,
};

// Width of the frame status records that personality reads also move.
inline constexpr int KLV4_WIDTH_FRAME_STATUS = 24;

// Largest transfer of one generation-2 transaction, in bytes.
inline constexpr int KLV4_MAX_TRANSFER_BYTES = 65536;
// Largest number of bytes a write or personality write carries inside the
// header (from offset KLV4_EMB_OFFSET on).
inline constexpr int KLV4_EMB_MAX_ITEMS = 4;
inline constexpr std::size_t KLV4_EMB_OFFSET = 20;
inline constexpr std::size_t KLV4_EMB_BYTES = 16;

struct __attribute__((packed)) Klv4ProtocolHeader {
    klv3::wire::le32 magic;
    klv3::wire::le32 sequence;
    std::uint8_t command;    // klv4_protocol_commands
    std::uint8_t bus_target; // klv4_protocol_bus_type; the sub-command of personality commands
    std::uint8_t data_width; // bytes per item
    std::uint8_t state;      // 0 in a request; a reply's error code (0 = done)
    klv3::wire::le32 address;
    klv3::wire::le32 num_ops;    // items; the result word of RMW and personality writes
    klv3::wire::le32 payload_sz; // first embedded word of _EMB commands, AND mask of RMW
    klv3::wire::le32 extra1;     // OR mask of RMW; first detail word of a reply
    klv3::wire::le32 extra2;
    klv3::wire::le32 extra3;
};
static_assert(sizeof(Klv4ProtocolHeader) == 36);
static_assert(offsetof(Klv4ProtocolHeader, magic) == 0);
static_assert(offsetof(Klv4ProtocolHeader, sequence) == 4);
static_assert(offsetof(Klv4ProtocolHeader, command) == 8);
static_assert(offsetof(Klv4ProtocolHeader, bus_target) == 9);
static_assert(offsetof(Klv4ProtocolHeader, data_width) == 10);
static_assert(offsetof(Klv4ProtocolHeader, state) == 11);
static_assert(offsetof(Klv4ProtocolHeader, address) == 12);
static_assert(offsetof(Klv4ProtocolHeader, num_ops) == 16);
static_assert(offsetof(Klv4ProtocolHeader, payload_sz) == 20);
static_assert(offsetof(Klv4ProtocolHeader, extra1) == 24);
static_assert(offsetof(Klv4ProtocolHeader, extra2) == 28);
static_assert(offsetof(Klv4ProtocolHeader, extra3) == 32);
static_assert(KLV4_EMB_OFFSET + KLV4_EMB_BYTES == sizeof(Klv4ProtocolHeader));

// True for the commands whose request carries payload_sz bytes behind the header.
constexpr bool klv4_request_has_payload(int command) {
    return command == KLV4_CMD_WRITE || command == KLV4_CMD_PERSONALITY_WRITE;
}
