// Set-up of the 10G UDP link of each card: the scope socket, the 10G block
// registers, receive-buffer sizes, farm look-up entries and close.

#include "klv3/readout/kelvane3_udp.h"

#include "klv3/transport/kelvane3_fem_bus.h"
#include "klv3/transport/kelvane3_fields.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using klv3::path_ok;
using klv3::print;
using klv3::set_error;

using klv3::card_leaf;

namespace {

// The address of a text: dotted when its leading number is positive, else a
// host name (the first IPv4 address).
bool resolve_address(const char *text, in_addr &out) {
    // The leading number picks the parser: a dotted text starting with 10 goes to inet_aton, and
    // so does a name such as 10gnode, which inet_aton refuses without a host look-up. A text that
    // starts with a letter or with 0 gives 0 and goes to getaddrinfo.
    if (text == nullptr) return false;
    if (std::strtol(text, nullptr, 10) > 0) return ::inet_aton(text, &out) != 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *list = nullptr;
    if (::getaddrinfo(text, nullptr, &hints, &list) != 0 || list == nullptr) return false;
    // The AF_INET hint limits the list to IPv4 entries, which makes the cast to sockaddr_in valid.
    // The address is copied out before the list is freed.
    out = reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr;
    ::freeaddrinfo(list);
    return true;
}

void close_fd(int &fd) {
    // Resetting the caller's variable to -1 makes a second close do nothing, instead of closing a
    // descriptor number the system has since given to something else.
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Sets the one-bit field `bit` of its RDMA register by a read and a write,
// with the caller's texts.
int rdma_set_bit(const char *fn, FemHandle *h, const klv3::fields::Field &bit) {
    const auto reg = static_cast<std::uint32_t>(bit.word);
    klv3::card::Word v;
    // The register is read first so that its other bits are written back as they were. The two
    // steps are not atomic: another writer of the same register in between would lose its change.
    int rc = kelvane3FemRDMAReadWords(h, reg, 1, &v);
    if (rc != 0) {
        // The inner text is copied before set_error puts the new message in its place.
        std::string inner = klv3::error_text();
        set_error("%s: Error reading RDMA Reg %u: %s rc=%d", fn, reg, inner.c_str(), rc);
        return rc;
    }
    const klv3::card::Word w = klv3::card::set_in(v, bit, 1);
    rc = kelvane3FemRDMAWrite(h, reg, 1, &w);
    if (rc != 0) {
        std::string inner = klv3::error_text();
        set_error("%s: Error writing RDMA Reg %u: %s rc=%d", fn, reg, inner.c_str(), rc);
    }
    return rc;
}

std::once_flag handler_once;

void install_alarm_handler() {
    // Signal dispositions belong to the whole process, so the handler is installed once however
    // many cards are configured.
    std::call_once(handler_once, [] {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = klv3_udp_alarm_handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // interrupted calls are not restarted
        ::sigaction(SIGALRM, &sa, nullptr);
        ::sigaction(SIGRTMAX - 1, &sa, nullptr);
    });
}

// Calls `op` for one card, or for every card of the path (card < 0),
// returning the last card's result (0 for a path without cards).
template <typename Op> int each_card(int path, int card, Op op) {
    if (card >= 0) return op(card);
    int rc = 0;
    // The bound on KLV3_MAX_CARDS keeps the index within the card table whatever num_cards holds.
    for (int k = 0; k < Klv3Sys[path].num_cards && k < KLV3_MAX_CARDS; ++k) rc = op(k);
    return rc;
}

} // namespace

// Empty on purpose: its presence replaces SIGALRM's default action, which would end the process,
// and lets the signal break a blocking call with EINTR.
void klv3_udp_alarm_handler(int) {}

int klv3_udp_init(UDPconnection *u, const char *hostIPaddress, int hostPort,
                  const char *femIPaddress, int femPort) {
    if (u == nullptr) {
        set_error("klv3_udp_init: no socket record");
        return -1;
    }
    // Set before the first check, so that a failed set-up leaves a record that reads as closed.
    // The caller must have closed an earlier socket already, as its number is lost here.
    u->socket = -1;
    // A channel's port lies above the base port: past 16 bits it would be
    // cut to another port (0: any port the system picks).
    for (const int port : {hostPort, femPort}) {
        if (port < 1 || port > 65535) {
            set_error("UDP port %d is out of range 1 to 65535", port);
            return -1;
        }
    }
    u->hostPort = hostPort;
    u->femPort = femPort;
    u->tos = 0;
    // Stays -1 until the size is read from the system; note_cap passes over a record with a
    // negative size.
    u->recvBuf = -1;
    u->packetSize = 9000;
    u->dataSize = 9000;
    u->timeout = 30;
    // A fresh socket may give its notice about a capped buffer again.
    u->capNoted = 0;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_error("Error creating client udp socket");
        return -1;
    }
    // A failure after this point closes the socket again.
    auto fail = [&](int) {
        // Closes the local descriptor; the record still holds -1 at this point, so no closed
        // number is left in it. The argument is ignored and just lets callers write one return
        // line.
        close_fd(fd);
        return -1;
    };
    int size = 0;
    socklen_t len = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) {
        set_error("Error getting UDP socket RCVBUF size");
        return fail(0);
    }
    // A buffer below one packet of 9000 bytes could not hold a full datagram.
    if (size < u->packetSize) {
        set_error("Error UDP socket RCVBUF size 0x%x is too small", static_cast<unsigned>(size));
        return fail(0);
    }
    u->recvBuf = size;
    if (u->tos > 0 && ::setsockopt(fd, IPPROTO_IP, IP_TOS, &u->tos, sizeof u->tos) != 0) {
        set_error("Error setting TOS bits.");
        return fail(0);
    }
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(static_cast<std::uint16_t>(hostPort));
    if (!resolve_address(hostIPaddress, host.sin_addr)) {
        set_error("Unable to resolve server name %s!", hostIPaddress ? hostIPaddress : "(null)");
        return fail(0);
    }
    // Binding fixes the local address and port the card sends to. It fails when another socket
    // already holds them, and the error number is put in the text before the close can change
    // errno.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&host), sizeof host) != 0) {
        set_error("Binding client udp socket (errno %d)", errno);
        return fail(0);
    }
    sockaddr_in fem{};
    fem.sin_family = AF_INET;
    fem.sin_port = htons(static_cast<std::uint16_t>(femPort));
    if (!resolve_address(femIPaddress, fem.sin_addr)) {
        set_error("Unable to resolve server name %s!", femIPaddress ? femIPaddress : "(null)");
        return fail(0);
    }
    // Connecting a UDP socket sends nothing. It fixes the peer, so the kernel drops datagrams from
    // other addresses or ports, and later sends need no destination.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&fem), sizeof fem) != 0) {
        set_error("Error connecting udp socket (errno %d)", errno);
        return fail(0);
    }
    // The record receives the descriptor as the last step, once the socket is bound and connected.
    u->socket = fd;
    return 0;
}

int klv3_config_udp(int path, int card, const char *femMACaddress, const char *femIPaddress,
                    int femPort, const char *hostIPaddress, int hostPort, int flags) {
    const char *fn = "klv3_config_udp";
    // Settings such as farm mode and debug are taken from the open path, while the card handle and
    // the socket belong to the card's own path, which may be a different entry of the table.
    const int leaf = card_leaf(fn, "Invalid Path", path, card);
    if (leaf < 0) return leaf;
    const KLV3Path &top = Klv3Sys[path];
    KLV3Path &l = Klv3Sys[leaf];
    FemHandle *h = l.femHandle;
    // Addresses and ports go into the card first; the link bit and packet gap follow after the
    // socket is set up, so a socket failure returns before the link bit is written.
    if (!(flags & Klv3InitUDP_DisUDPRegs)) {
        int rc =
            kelvane3FemConfigUDP(h, femMACaddress, femIPaddress, femPort, hostIPaddress, hostPort);
        if (rc != 0) {
            std::string inner = klv3::error_text();
            set_error("klv3_config_udp: kelvane3FemConfigUDP : '%s' returned %d", inner.c_str(),
                      rc);
            return rc;
        }
        if (top.features.farm_mode) {
            // Entry 255 catches what no channel entry names; its result is
            // not needed (nor its text, should it fail).
            std::string before = klv3::error_text();
            if (kelvane3FemSetFarmLUT(h, 255, hostIPaddress, hostPort) != 0)
                set_error("%s", before.c_str());
            // Farm mode is switched on after entry 255 has been written, so the look-up table has
            // its fallback by then.
            if (int rc5 = rdma_set_bit(fn, h, klv3::fields::kFemCtlFarm); rc5 != 0) return rc5;
        }
    }
    if (flags & Klv3InitUDP_DisScopeSocket) {
        // A socket left from an earlier configuration is closed too, so the flag leaves the card
        // without a scope socket.
        close_fd(l.udpsock.socket);
    } else {
        install_alarm_handler();
        if (top.debug)
            print("klv3_config_udp: host %s port %d fem %s port %d\n",
                  hostIPaddress ? hostIPaddress : "(null)", hostPort,
                  femIPaddress ? femIPaddress : "(null)", femPort);
        close_fd(l.udpsock.socket); // a card configured again gets a fresh socket
        int rc = klv3_udp_init(&l.udpsock, hostIPaddress, hostPort, femIPaddress, femPort);
        if (rc != 0) {
            std::string inner = klv3::error_text();
            set_error("klv3_config_udp: klv3_udp_init: %s on port %d", inner.c_str(), hostPort);
            return rc;
        }
    }
    // With this flag the call touches no card register: the steps above were skipped and the ones
    // below are too.
    if (flags & Klv3InitUDP_DisUDPRegs) return 0;
    if (int rc = rdma_set_bit(fn, h, klv3::fields::kFemCtlLink); rc != 0) return rc;
    // Starts each configured card at a gap of 650. klv3_udp_set_inter_packet_gap writes the same
    // register, so a gap chosen earlier is replaced when the card is configured again.
    const klv3::card::Word gap = klv3::card::place_word(klv3::fields::kFemIntPktGap, 650);
    if (int rc = kelvane3FemRDMAWrite(h, 13, 1, &gap); rc != 0) {
        std::string inner = klv3::error_text();
        set_error("klv3_config_udp: Error writing inter-packet gap, RDMA Reg 13: %s rc=%d",
                  inner.c_str(), rc);
        return rc;
    }
    return 0;
}

int klv3_set_udp_port(int path, int card, int hostPort) {
    const int leaf = card_leaf("klv3_set_udp_port", "Invalid Path", path, card);
    if (leaf < 0) return leaf;
    // The port is changed on the card's side alone; the host socket stays bound to the port it was
    // opened with.
    int rc = kelvane3FemSetHostPort(Klv3Sys[leaf].femHandle, hostPort);
    if (rc != 0) set_error("klv3_set_udp_port: kelvane3FemSetHostPort returned %d", rc);
    return rc;
}

int klv3_set_udp_packet_size(int path, int card, int sizeInBytes) {
    const int leaf = card_leaf("klv3_set_udp_packet_size", "invalid path", path, card);
    if (leaf < 0) return leaf;
    int rc = kelvane3FemSetPacketSize(Klv3Sys[leaf].femHandle, sizeInBytes);
    if (rc != 0) set_error("klv3_set_udp_packet_size: kelvane3FemSetPacketSize() returned %d", rc);
    return rc;
}

int klv3_reset_10g_frame_counter(int path, int card) {
    const int leaf = card_leaf("klv3_reset_10g_frame_counter", "invalid path", path, card);
    if (leaf < 0) return leaf;
    int rc = kelvane3FemResetFrameCounter(Klv3Sys[leaf].femHandle);
    if (rc != 0)
        set_error("klv3_reset_10g_frame_counter: kelvane3FemResetFrameCounter() returned %d", rc);
    return rc;
}

int klv3_udp_set_inter_packet_gap(int path, int card, int gap) {
    const char *fn = "klv3_udp_set_inter_packet_gap";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    if (Klv3Sys[path].features.generation == KelvaneGen3Mini) {
        set_error("%s: not supported on Kelvane3Mini", fn);
        return -1;
    }
    klv3::card::Word v;
    // The value is packed once, before the loop, so a gap that does not pass is refused before a
    // card is written.
    if (!klv3::fields::pack(fn, v, {{klv3::fields::kFemIntPktGap, gap}})) return -1;
    // A negative card number applies the gap to each card of the path, and a failing card does not
    // stop the ones after it.
    return each_card(path, card, [&](int k) {
        const int leaf = card_leaf(fn, "invalid path", path, k);
        if (leaf < 0) return leaf;
        int rc = kelvane3FemRDMAWrite(Klv3Sys[leaf].femHandle, 13, 1, &v);
        if (rc != 0) {
            std::string inner = klv3::error_text();
            set_error("%s: Error writing RDMA Reg 13: %s rc=%d", fn, inner.c_str(), rc);
        }
        return rc;
    });
}

int klv3_udp_set_1_buf_size(UDPconnection *u, int size) {
    // A process allowed to pass the system's limit gets the size it asks
    // for; any other gets the size within the limit.
    if (u == nullptr ||
        (::setsockopt(u->socket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0 &&
         ::setsockopt(u->socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)) {
        set_error("klv3_udp_set_1_buf_size: Error setting UDP socket RCVBUF size");
        return -1;
    }
    // The size is read back because the kernel may store something other than what was asked. If
    // that read fails the call still succeeds and recvBuf keeps its former value.
    int now = 0;
    socklen_t len = sizeof now;
    if (::getsockopt(u->socket, SOL_SOCKET, SO_RCVBUF, &now, &len) == 0) u->recvBuf = now;
    return 0;
}

namespace {

// The histogram sockets a buffer size applies to: every channel of a farm
// card, channel 0 otherwise.
int hist_socket_count(const KLV3Path &top, const KLV3Path &leaf) {
    // The count is taken from the open path's farm mode and the card path's channel number, and is
    // capped so that it cannot run past the channel records.
    if (!top.features.farm_mode) return 1;
    return std::min(leaf.max_num_chan, KLV3_CHANS_PER_PATH);
}

} // namespace

namespace {

// The sizes `set-udp-buffers` gives when asked for its defaults.
constexpr int kHistBufferBytes = 128000000;
int default_scope_bytes(const KLV3Path &top) {
    // The larger value is the greatest a 32-bit int can hold, so it asks for as much as the system
    // will give.
    return top.features.generation == KelvaneGen3 ? 524288000 : 2147483647;
}

// Says once per socket that the system's limit holds its buffer below the
// size asked (the kernel keeps twice the size asked, for its own
// book-keeping, within its limit).
void note_cap(UDPconnection &u, int asked, int card, const char *port, int chan) {
    // Asked for 128000000 with 425984 reported, half is 212992 and the notice is printed. The cap
    // at INT_MAX / 2 serves the largest request: the reported int cannot exceed INT_MAX, so its
    // half could never reach 2147483647 and the notice would appear even at the kernel's maximum.
    if (u.capNoted || u.recvBuf < 0 || u.recvBuf / 2 >= std::min(asked, INT_MAX / 2)) return;
    u.capNoted = 1;
    const std::string which = chan < 0
                                  ? std::string(port)
                                  : std::string(port) + " (channel " + std::to_string(chan) + ")";
    print("# UDP receive buffer of card %d %s port is %d bytes, less than the %d asked: the "
          "system limit net.core.rmem_max caps it\n",
          card, which.c_str(), u.recvBuf / 2, asked);
}

// Sets the receive buffers of card k's histogram and scope sockets; with
// `open_only` sockets that are not open are passed over.
int size_card_sockets(const KLV3Path &top, KLV3Path &l, int k, int hist_size, int scope_size,
                      bool open_only) {
    const int n = hist_socket_count(top, l);
    for (int ch = 0; ch < n; ++ch) {
        UDPconnection &u = l.histogram[ch].udpsock;
        // Without open_only a closed socket is passed on, and setting its size fails with an
        // error.
        if (open_only && u.socket < 0) continue;
        int rc = klv3_udp_set_1_buf_size(&u, hist_size);
        // Sockets sized before the failure keep their new size; the scope socket is not reached.
        if (rc != 0) {
            set_error("klv3_set_udp_buffer_size: klv3_udp_set_1_buf_size to histogram port "
                      "chan %d size %d returned %d",
                      ch, hist_size, rc);
            return rc;
        }
        // The channel is named when there are several histogram sockets; -1 leaves it out of the
        // notice.
        note_cap(u, hist_size, k, "histogram", n > 1 ? ch : -1);
    }
    if (open_only && l.udpsock.socket < 0) return 0;
    int rc = klv3_udp_set_1_buf_size(&l.udpsock, scope_size);
    if (rc != 0)
        set_error("klv3_set_udp_buffer_size: klv3_udp_set_1_buf_size to scope mode port "
                  "returned %d, size = %d",
                  rc, scope_size);
    else
        note_cap(l.udpsock, scope_size, k, "scope", -1);
    return rc;
}

} // namespace

int klv3_set_udp_buffer_size(int path, int card, int hist_size, int scope_size) {
    const char *fn = "klv3_set_udp_buffer_size";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &top = Klv3Sys[path];
    if (top.features.generation == KelvaneGen3Mini) {
        set_error("klv3_set_udp_buffer_size: Not supported or required on Kelvane3 mini");
        return -1;
    }
    // A negative size asks for the default, each of the two on its own; 0 is passed to the system
    // as it is.
    if (hist_size < 0) hist_size = kHistBufferBytes;
    if (scope_size < 0) scope_size = default_scope_bytes(top);
    // Closed sockets are not passed over here, unlike in klv3_size_udp_buffers, so a caller who
    // names sizes hears of a socket that could not take them.
    return each_card(path, card, [&](int k) {
        const int leaf = card_leaf(fn, "invalid path", path, k);
        if (leaf < 0) return leaf;
        return size_card_sockets(top, Klv3Sys[leaf], k, hist_size, scope_size, false);
    });
}

int klv3_size_udp_buffers(int path) {
    const char *fn = "klv3_size_udp_buffers";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &top = Klv3Sys[path];
    // Counts as success, where klv3_set_udp_buffer_size gives an error, so this can be called on a
    // path without asking for its generation first.
    if (top.features.generation == KelvaneGen3Mini) return 0;
    for (int k = 0; k < top.num_cards && k < KLV3_MAX_CARDS; ++k) {
        const int leaf = card_leaf(fn, "invalid path", path, k);
        if (leaf < 0) return leaf;
        const int rc = size_card_sockets(top, Klv3Sys[leaf], k, kHistBufferBytes,
                                         default_scope_bytes(top), true);
        // Stops at the first failing card, where each_card would go on and return the last card's
        // result.
        if (rc != 0) return rc;
    }
    return 0;
}

int klv3_get_udp_buffer_size(int path, int card, int *hist_sizes, int *scope_size) {
    const char *fn = "klv3_get_udp_buffer_size";
    const int leaf = card_leaf(fn, "invalid path", path, card);
    if (leaf < 0) return leaf;
    const KLV3Path &top = Klv3Sys[path];
    if (top.features.generation == KelvaneGen3Mini) {
        set_error("klv3_get_udp_buffer_size: Not supported or required on Kelvane3 mini");
        return -1;
    }
    const KLV3Path &l = Klv3Sys[leaf];
    auto read = [](int fd, int *out) {
        int v = 0;
        socklen_t len = sizeof v;
        // Reports the kernel's own figure, which on Linux is twice the usable size asked for;
        // note_cap halves it before comparing.
        if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len) != 0) {
            set_error("klv3_get_udp_buffer_size: Error getting UDP socket RCVBUF size");
            return false;
        }
        // Either output may be null: the socket is still queried, so a closed one is reported even
        // when its size is not wanted.
        if (out) *out = v;
        return true;
    };
    const int n = hist_socket_count(top, l);
    // A non-null hist_sizes needs room for one entry per histogram socket: the farm card's channel
    // count, at most KLV3_CHANS_PER_PATH, or 1 without farm mode. Entries before a failing socket
    // are already filled in.
    for (int ch = 0; ch < n; ++ch)
        if (!read(l.histogram[ch].udpsock.socket, hist_sizes ? hist_sizes + ch : nullptr))
            return -1;
    if (!read(l.udpsock.socket, scope_size)) return -1;
    // Tells the caller how many entries of hist_sizes were written.
    return n;
}

int klv3_config_udp_chan(int path, int chan, int chan_type, const std::uint8_t *,
                         const char *hostIPaddress, int hostPort) {
    if (!path_ok(path)) {
        set_error("klv3_config_udp_chan: Invalid Path %d", path);
        return -2;
    }
    const KLV3Path &top = Klv3Sys[path];
    if (!top.features.farm_mode || top.features.generation == KelvaneGen3Mini) {
        set_error("klv3_config_udp_chan: Only supported on KElvane3 or 4 with farm_mode firmware, "
                  "not generation %d",
                  static_cast<int>(top.features.generation));
        return -1;
    }
    int leaf = 0, chan_of_card = 0;
    // Finds the card that carries the channel and the channel's number on that card; the look-up
    // table below is indexed by the latter, not by the path-wide number.
    int rc =
        klv3_resolve_path_chan_card_special(path, chan, chan_type, &leaf, &chan_of_card, nullptr);
    if (rc < 0) return rc;
    KLV3Path &l = Klv3Sys[leaf];
    // Without a host address the entry falls back to the one recorded for this card, so a channel
    // can be moved to another port alone.
    const char *host = hostIPaddress ? hostIPaddress : l.host10GIPaddr;
    rc = kelvane3FemSetFarmLUT(l.femHandle, chan_of_card, host, hostPort);
    if (rc != 0) {
        std::string inner = klv3::error_text();
        set_error("klv3_config_udp_chan: kelvane3FemSetFarmLUT : '%s' returned %d", inner.c_str(),
                  rc);
    }
    return rc;
}

int klv3_udp_close(int path, int card) {
    const char *fn = "klv3_udp_close";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    return each_card(path, card, [&](int k) {
        const int leaf = card_leaf(fn, "invalid path", path, k);
        if (leaf < 0) return leaf;
        // Closes the scope socket and leaves the channels' histogram sockets as they are. A card
        // without an open socket counts as success, so closing twice does no harm.
        close_fd(Klv3Sys[leaf].udpsock.socket);
        return 0;
    });
}
