// 10G link set-up: the UDP packet template in the RDMA registers of a
// card's 10G block, the farm look-up table, host port, packet size and
// frame counter, on both protocol generations through the RDMA operations.

#include "klv3/transport/kelvane3_error.h"
#include "klv3/transport/kelvane3_fem_bus.h"
#include "klv3/transport/kelvane3_fields.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

using klv3::set_error;

int to_bytes(const char *text, std::uint8_t *bytes, int n) {
    if (!text) return -1;
    const char *p = text;
    for (int i = 0; i < n; ++i) {
        if (*p < '0' || *p > '9') return -1; // end of text, or no number here
        unsigned v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<unsigned>(*p - '0');
            if (v > 255) return -1; // a byte the text cannot hold: never another byte
            ++p;
        }
        bytes[i] = static_cast<std::uint8_t>(v);
        if (i + 1 < n) {
            if (*p == '\0') return -1;
            ++p; // the separator
        }
    }
    return 0;
}

// The interface of a loopback address that no interface holds: the kernel
// delivers the whole of 127.0.0.0/8 on the loopback interface, aliases or
// not, so a host address there (cards simulated on this machine) is its.
static std::string loopback_interface(const ifaddrs *list, const char *ipName) {
    in_addr a{};
    if (::inet_pton(AF_INET, ipName, &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) return {};
    for (const ifaddrs *i = list; i; i = i->ifa_next)
        if (i->ifa_flags & IFF_LOOPBACK) return i->ifa_name;
    return {};
}

std::unique_ptr<std::uint8_t[]> getMacAddressFromIP(const char *ipName) {
    if (!ipName) return nullptr;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) {
        std::fprintf(stderr, "getifaddrs returns error\n");
        return nullptr;
    }
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    std::string name;
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char host[NI_MAXHOST];
        if (::getnameinfo(a->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                          NI_NUMERICHOST) != 0)
            return nullptr;
        if (std::strcmp(host, ipName) == 0) name = a->ifa_name; // the last match wins
    }
    if (name.empty()) name = loopback_interface(list, ipName);
    if (name.empty()) return nullptr;
    auto mac = std::make_unique<std::uint8_t[]>(6); // zeroed
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || name != a->ifa_name) continue;
        const auto *ll = reinterpret_cast<const sockaddr_ll *>(a->ifa_addr);
        if (ll->sll_halen >= 6) std::memcpy(mac.get(), ll->sll_addr, 6);
        break;
    }
    return mac;
}

namespace {

using klv3::card::Word;
namespace fld = klv3::fields;

// The word of four address bytes, b0 in the low byte.
Word bytes4(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
    const std::uint8_t b[4] = {b0, b1, b2, b3};
    Word w;
    for (int i = 0; i < 4; ++i) w = klv3::card::set_in(w, fld::kFemByte[i], b[i]);
    return w;
}

// A port (port_fits passed) with its two bytes swapped.
std::uint32_t swap16(int port) {
    const std::uint32_t p = klv3::fields::place(klv3::fields::kUdpPort, port);
    // not a field: the two bytes of a port the table placed
    return std::uint32_t{static_cast<std::uint8_t>(p)} << 8 | p >> 8;
}

int write_reg(FemHandle *h, std::uint32_t reg, Word value) {
    return kelvane3FemRDMAWrite(h, reg, 1, &value);
}

// A UDP port as the card's 16-bit fields hold it: 0..65535 (0 where no
// port was set up); otherwise the error text of `fn`, so that no port is
// cut to another one.
bool port_fits(const char *fn, int port) {
    if (port >= 0 && port <= 65535) return true;
    set_error("%s: port %d is out of range 0 to 65535", fn, port);
    return false;
}

} // namespace

int kelvane3FemConfigUDP(FemHandle *handle, const char *fpgaMACaddress, const char *fpgaIPaddress,
                         int fpgaPort, const char *hostIPaddress, int hostPort) {
    if (!port_fits("kelvane3FemConfigUDP", fpgaPort) ||
        !port_fits("kelvane3FemConfigUDP", hostPort))
        return -1;
    auto host_mac = getMacAddressFromIP(hostIPaddress);
    if (!host_mac) {
        set_error("Unable to get MAC address from Host IPaddress=%s",
                  hostIPaddress ? hostIPaddress : "(null)");
        return -1;
    }
    std::uint8_t m[6], f[4], hip[4];
    const char *bad = nullptr;
    if (to_bytes(fpgaMACaddress, m, 6) != 0)
        bad = fpgaMACaddress;
    else if (to_bytes(fpgaIPaddress, f, 4) != 0)
        bad = fpgaIPaddress;
    else if (to_bytes(hostIPaddress, hip, 4) != 0)
        bad = hostIPaddress;
    if (bad || !fpgaMACaddress || !fpgaIPaddress) {
        set_error("kelvane3FemConfigUDP: Cannot read the address text \"%s\"", bad ? bad : "");
        return -1;
    }
    const std::uint8_t *p = host_mac.get();
    const std::uint32_t fp = klv3::fields::place(klv3::fields::kUdpPort, fpgaPort);
    using klv3::card::place_word;
    using klv3::card::set_in;
    const struct {
        std::uint32_t reg;
        Word value;
    } regs[] = {
        {0, bytes4(m[0], m[1], m[2], m[3])},
        {1, bytes4(m[4], m[5], p[0], p[1])},
        {2, bytes4(p[2], p[3], p[4], p[5])},
        {4, set_in(place_word(fld::kFemIpIdent, IP_IDENT_COUNT), fld::kFemIpLength,
                   IP_PKT_LENGTH_BASE)},
        {6, set_in(set_in(Word::constant(0xDEAD), fld::kFemByte[2], hip[0]), fld::kFemByte[3],
                   hip[1])},
        {7, bytes4(hip[2], hip[3], f[0], f[1])},
        {8, bytes4(f[2], f[3], static_cast<std::uint8_t>(fp >> 8), static_cast<std::uint8_t>(fp))},
        {9, set_in(Word::constant(0x00080000), fld::kFemHostPort, swap16(hostPort))},
        {11, Word::constant(0xB300)},
        {12, place_word(fld::kFemPacketSize, PACKET_SPLIT_SIZE)},
        {13, place_word(fld::kFemIntPktGap, INT_PKT_GAP_VAL)},
        {14, Word::constant(0xAA)},
        {15, place_word(fld::kFemCtlEnable, 1)},
    };
    for (const auto &r : regs)
        if (int rc = write_reg(handle, r.reg, r.value); rc < 0) return rc;
    return 0;
}

int kelvane3FemSetFarmLUT(FemHandle *handle, int index, const char *hostIPaddress, int hostPort) {
    auto host_mac = getMacAddressFromIP(hostIPaddress);
    if (index < 0 || index > 255) {
        set_error("kelvane3FemSetFarmLUT: index %d is out of range 0..255", index);
        return -1;
    }
    if (!port_fits("kelvane3FemSetFarmLUT", hostPort)) return -1;
    if (!host_mac) {
        set_error("Unable to get MAC address from Host IPaddress=%s",
                  hostIPaddress ? hostIPaddress : "(null)");
        return -1;
    }
    std::uint8_t hip[4];
    if (to_bytes(hostIPaddress, hip, 4) != 0) {
        set_error("kelvane3FemSetFarmLUT: Cannot read the address text \"%s\"",
                  hostIPaddress ? hostIPaddress : "");
        return -1;
    }
    const std::uint8_t *p = host_mac.get();
    const std::uint32_t i = static_cast<std::uint32_t>(index);
    if (int rc =
            write_reg(handle, 0x10000 + i, klv3::card::place_word(fld::kFarmHostPort, hostPort));
        rc < 0)
        return rc;
    std::fprintf(stderr, "Setting UDP LUT[%d].HostPort=%d\n", index, hostPort);
    // The address and the MAC's low four bytes with the first byte highest.
    const Word ip = bytes4(hip[3], hip[2], hip[1], hip[0]);
    const Word mac_low = bytes4(p[5], p[4], p[3], p[2]);
    const Word mac_high = bytes4(p[1], p[0], 0, 0);
    if (int rc = write_reg(handle, 0x10100 + i, ip); rc < 0) return rc;
    if (int rc = write_reg(handle, 0x10200 + 2 * i, mac_low); rc < 0) return rc;
    return write_reg(handle, 0x10200 + 2 * i + 1, mac_high);
}

int kelvane3FemSetHostPort(FemHandle *handle, int hostPort) {
    if (!port_fits("kelvane3FemSetHostPort", hostPort)) return -1;
    Word want;
    if (int rc = kelvane3FemRDMAReadWords(handle, 9, 1, &want); rc < 0) return rc;
    if (!fld::pack("kelvane3FemSetHostPort", want, {{fld::kFemHostPort, swap16(hostPort)}}))
        return -1;
    if (int rc = write_reg(handle, 9, want); rc < 0) return rc;
    std::uint32_t back = 0;
    if (int rc = kelvane3FemRDMARead(handle, 9, 1, &back); rc < 0) return rc;
    if (back != want.bits()) {
        set_error("Failed to set FEM host port to %d\n", hostPort);
        return -1;
    }
    return 0;
}

int kelvane3FemSetPacketSize(FemHandle *handle, int sizeInBytes) {
    // The field holds bytes / 8 - 2 (the bytes past a multiple of 8 are
    // dropped): a size outside it is refused in the bytes the caller gave.
    using klv3::fields::kFemPacketSize;
    const long long lo = (kFemPacketSize.lo + 2) * 8, hi = (kFemPacketSize.hi + 2) * 8 + 7;
    if (sizeInBytes < lo || sizeInBytes > hi) {
        set_error("kelvane3FemSetPacketSize: packet size %d bytes is out of range %lld..%lld",
                  sizeInBytes, lo, hi);
        return -1;
    }
    Word v;
    if (int rc = kelvane3FemRDMAReadWords(handle, 12, 1, &v); rc < 0) return rc;
    if (!fld::pack("kelvane3FemSetPacketSize", v, {{kFemPacketSize, sizeInBytes / 8 - 2}}))
        return -1;
    return write_reg(handle, 12, v);
}

int kelvane3FemResetFrameCounter(FemHandle *handle) {
    if (!handle || !handle->m_valid) return -1;
    if (handle->protocol_generation == ProtocolFEM1) {
        Word old;
        if (int rc = kelvane3FemRDMAReadWords(handle, 15, 1, &old); rc < 0) return rc;
        if (int rc = write_reg(handle, 15, klv3::card::set_in(old, fld::kFemCtlFrameReset, 1));
            rc < 0)
            return rc;
        return write_reg(handle, 15, klv3::card::set_in(old, fld::kFemCtlFrameReset, 0));
    }
    if (int rc = kelvane3FemRDMARMW(handle, 15, {},
                                    klv3::card::place_word(fld::kFemCtlFrameReset, 1), nullptr);
        rc < 0)
        return rc;
    return kelvane3FemRDMARMW(handle, 15, fld::kFemCtlFrameReset, Word(), nullptr);
}
