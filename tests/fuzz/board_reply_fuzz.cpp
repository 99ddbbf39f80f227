// libFuzzer harness: replies of a card to board transactions, generations 1
// and 2.  The first byte picks the generation (bit 0) and how many calls run
// back to back (bits 1-2); each call takes one more byte that picks the
// call and its item count.  The remaining bytes are what the card sends:
// they wait, complete, on one end of a local stream pair whose other end is
// the handle's socket, so several replies in a row are taken the way
// pipelined replies are.  A call that fails leaves the handle out of step
// and ends the input (the next call would reconnect).
#include "klv3/transport/kelvane3_fem.h"
#include "klv3/transport/kelvane3_fem_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Generation-2 reads of more than 65536 bytes go out as several requests
// in flight at once; `big` asks for two or three of them.
constexpr int BIG_READ = 40000;

int call(FemHandle &h, std::uint8_t pick) {
    const int num = (pick >> 3) % 16 + 1;
    const int big = pick & 0x80 ? BIG_READ : 16384 + 100;
    static std::vector<std::uint32_t> buf(BIG_READ);
    std::uint32_t result = 0;
    if (h.protocol_generation == ProtocolFEM1) {
        switch (pick & 3) {
        case 0:
            return femAccessRead(&h, BUS_RAW_REG, WIDTH_LONG, 0xA0000000, num, 4, buf.data());
        case 1:
            return femAccessRead(&h, BUS_I2C, WIDTH_BYTE, 0x10, num, 1, buf.data());
        case 2:
            return femAccessWrite(&h, BUS_RAW_REG, WIDTH_WORD, 0xA0000010, num, 2, buf.data());
        default:
            return femPersonalityWrite(&h, 1, WIDTH_LONG, 0, num, buf.data());
        }
    }
    switch (pick & 7) {
    case 0:
        return fem2AccessRead(&h, KLV4_BUS_KELVANE, 4, 0, pick & 0x40 ? big : num, 4, buf.data());
    case 1:
        return fem2AccessRead(&h, KLV4_BUS_I2C, 1, 0x10, num, 1, buf.data());
    case 2:
        return fem2AccessWrite(&h, KLV4_BUS_KELVANE, 2, 0x20, num, 2, buf.data());
    case 3:
        return fem2AccessReadModifyWrite(&h, KLV4_BUS_KELVANE, 4, 0x40, 0xff, 1, &result);
    case 4:
        return fem2AccessMemZero(&h, KLV4_BUS_RDMA, 4, 0x100, num, 4);
    case 5:
        return fem2AccessReadRoI(&h, KLV4_BUS_RDRAM, 4, 0, 2, num % 4 + 1, 4, 2, 4, buf.data());
    case 6:
        return fem2PersonalityWrite(&h, 2, 4, 1, num, buf.data(), 3, buf.data() + 32);
    default:
        return fem2PersonalityRead(&h, 3, 4, 0, pick & 0x40 ? big : num, 4, buf.data(), 1, 2, 3);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const bool gen2 = data[0] & 1;
    const std::size_t calls = ((data[0] >> 1) & 3) + 1;
    if (size < 1 + calls) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    const std::uint8_t *reply = data + 1 + calls;
    const std::size_t reply_size = size - 1 - calls;
    if (reply_size && write(sv[1], reply, reply_size) != static_cast<ssize_t>(reply_size))
        std::abort();
    shutdown(sv[1], SHUT_WR);

    FemHandle h;
    h.m_skt.reset(sv[0]);
    h.m_valid = 1;
    h.protocol_generation = gen2 ? ProtocolFEM2 : ProtocolFEM1;
    h.max_tx_bytes = 65536;
    h.max_rx_bytes = gen2 ? 65536 : 1020;
    h.base_address = gen2 ? 0 : 0xA0000000;
    for (std::size_t i = 0; i < calls && !h.out_of_step; ++i) call(h, data[1 + i]);
    close(sv[1]);
    return 0;
}
