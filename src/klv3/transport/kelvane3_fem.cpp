// Board transport: connection handling and the generation-1 protocol.

#include "klv3/transport/kelvane3_fem.h"
#include "klv3/transport/kelvane3_error.h"

#include "common/peer_deadline.h"
#include "common/stop_question.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace {

// Why a wait of this thread's current call gave up (empty: none did).
thread_local std::string give_up;
// Set when the card ended the connection of this thread's current call
// (closed or reset it).
thread_local bool closed_by_card = false;

// An error of a send or receive that means the card's end has gone.
bool connection_gone(int err) {
    // Only these errors mark a connection as closed by the card. ETIMEDOUT and EINTR, which
    // wait_for leaves behind when it gives up, are not among them, so the two kinds of failure
    // stay apart for CallWatch.
    return err == ECONNRESET || err == EPIPE || err == ENOTCONN || err == ECONNREFUSED;
}

// A wait honours its command's stop (ko::stop_requested: never on a
// readout thread, which serves no command) only once it has lasted this
// long: a card that answers does so within milliseconds, and a ^C pressed
// during a long command must not cost a healthy card its connection.
constexpr auto kStopGrace = std::chrono::milliseconds(200);

using Clock = std::chrono::steady_clock;

// The bound of the exchange now running on this thread: taken when its
// request starts to go and shared by every wait until its reply is whole,
// so that a card that dribbles its reply cannot stretch it.
thread_local std::optional<ko::PeerDeadline> exchange;

// Waits until `fd` shows `events` (or an error, which the next call on it
// reports): true; false with errno ETIMEDOUT or EINTR and `give_up` set when
// the wait gives up.  `what` ends "no ... within N s".
bool wait_for(int fd, short events, const char *what, bool in_exchange = true) {
    const auto bound = klv3_card_timeout();
    const auto start = Clock::now();
    // Inside an exchange the wait ends at the shared deadline, however much of it earlier waits
    // have used up. A connection attempt belongs to no exchange and gets a full bound of its own,
    // counted from `start`.
    const ko::PeerDeadline deadline = in_exchange && exchange
                                          ? *exchange
                                          : ko::PeerDeadline(static_cast<int>(bound.count()),
                                                             start + bound);
    // The stop question is asked only after the grace has passed, so a stop that is already
    // pending does not end a wait the card satisfies within 200 ms.
    switch (ko::wait_peer(fd, events, deadline,
                          [start] { return Clock::now() - start >= kStopGrace && ko::stop_requested(); })) {
    case ko::PeerWait::timeout:
        give_up = std::string(what) + " within " + std::to_string(bound.count()) + " s";
        errno = ETIMEDOUT;
        return false;
    case ko::PeerWait::stopped:
        give_up = std::string("stopped waiting for the card (^C, or the client has gone)");
        errno = EINTR;
        return false;
    case ko::PeerWait::ready:
    // An error on the socket also counts as ready: the caller repeats its send or recv, which
    // fails with the real errno and takes the caller's normal error path.
    case ko::PeerWait::error: // the call on fd reports it
    default:
        return true;
    }
}

} // namespace

std::chrono::seconds klv3_card_timeout() {
    const char *text = std::getenv("KO_CARD_TIMEOUT");
    int value = 0;
    if (text) {
        const char *end = text + std::strlen(text);
        const auto [p, ec] = std::from_chars(text, end, value);
        // The whole text must be one number in range: "3" gives 3 s, while "3s" (p stops before
        // end), "0", "-1", "11" and an empty text all leave the default of 10 s.
        if (ec == std::errc() && p == end && value > 0 && value <= KLV3_CARD_TIMEOUT_SECONDS)
            return std::chrono::seconds(value);
    }
    return std::chrono::seconds(KLV3_CARD_TIMEOUT_SECONDS);
}

namespace klv3::fem {

bool connect_fd(int fd, const sockaddr_in &addr) {
    const int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode lets connect return at once, so that wait_for can bound the attempt; a
    // blocking connect would last as long as the system's own limit.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    // An interrupted connect is carried on by the system just like one in progress, so it must be
    // waited for and not called a second time.
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
        // The connection goes on in the background: wait for its outcome.
        if (!wait_for(fd, POLLOUT, "no answer to the connection", false)) {
            // With `give_up` left set, a time-out here would look like a wait that failed inside
            // an exchange.
            give_up.clear(); // a refused connection is all the caller reports
            return false;
        }
        // A writable socket only means that the attempt has ended. SO_ERROR tells how: 0 for a
        // connection, otherwise the error that refused it.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
        rc = 0;
    }
    // The former flags come back only on success. After a failure the descriptor may still be
    // non-blocking and its connect half done, so callers discard it.
    return rc == 0 && ::fcntl(fd, F_SETFL, flags) == 0;
}

std::string no_answer(const std::string &card, const char *how) {
    return card + " does not answer (" + how +
           "): check that the card, or the simulator standing for it, runs";
}

namespace {

ko::unique_fd connect_to(const sockaddr_in &addr) {
    ko::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A failed attempt closes the socket here, so callers need only test whether the result holds
    // a descriptor.
    if (fd && !connect_fd(fd.get(), addr)) fd.reset();
    return fd;
}

} // namespace

std::string card_name(const sockaddr_in &addr) {
    // The "?" stands in the name if the address cannot be turned into text. The port is kept in
    // network order and needs ntohs before printing.
    char host[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
    return std::string("the card at ") + host + ":" + std::to_string(ntohs(addr.sin_port));
}

bool set_nodelay(int fd) {
    int one = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool resync(FemHandle &h) {
    // A handle in step keeps its connection, so this costs nothing on the normal path.
    if (!h.out_of_step) return true;
    if (h.m_skt) ::shutdown(h.m_skt.get(), SHUT_RDWR);
    // The old socket goes before the new attempt, and with it any late reply to an earlier
    // request. If the card then refuses, the handle has no socket but `out_of_step` stays true, so
    // the next call tries again.
    h.m_skt.reset();
    ko::unique_fd fd = connect_to(h.peer);
    if (!fd || !set_nodelay(fd.get())) return false;
    h.m_skt = std::move(fd);
    // The sequence counter belongs to one connection and starts at 0 on each new one.
    // `out_of_step` is cleared last, once the new socket is in place.
    h.seq = 0;
    h.out_of_step = false;
    return true;
}

bool ready(FemHandle &h, const char *not_connected) {
    klv3::clear_transport_reason();
    // Lost is tested before resync because a handle usually gets lost in the middle of an exchange
    // and is then out of step too; resync would reconnect it silently, although only
    // kelvane3FemReconnect may end the lost state.
    if (h.lost) {
        klv3::set_transport_reason(h.lost_text);
        klv3::set_error("%s: %s", not_connected, h.lost_text.c_str());
        return false;
    }
    if (!resync(h)) {
        // The reason has to be set before the error text, since a text picks up the reason that
        // stands at the moment it is set.
        klv3::set_transport_reason(no_answer(h.name, "its connection was refused"));
        klv3::set_error("%s", not_connected);
        return false;
    }
    return true;
}

CallWatch::CallWatch(FemHandle &h) : h_(h) {
    // Both flags belong to the thread, not to the handle. Clearing them here keeps the destructor
    // from blaming this call for a failure of an earlier one, perhaps on another card.
    give_up.clear();
    closed_by_card = false;
}

CallWatch::~CallWatch() {
    // Callers create the watch after their lock_guard, so this runs before the mutex is released
    // and after the return path has set its error text. Dropping the deadline keeps a later wait
    // on this thread from inheriting one that has run out.
    exchange.reset();
    // A wait that gave up takes precedence over a closed connection. The closed case does not mark
    // the handle lost: `out_of_step` is enough to make the next call reconnect by itself.
    if (std::exchange(closed_by_card, false) && give_up.empty()) {
        // The next call connects again, and says so if the card refuses.
        const std::string reason = no_answer(h_.name, "it closed the connection");
        // Setting the reason does not change a text already stored, so the current text is copied
        // and set again to take the reason on.
        const std::string inner = klv3::error_text();
        klv3::set_transport_reason(reason);
        klv3::set_error("%s", inner.c_str());
        return;
    }
    if (give_up.empty()) return;
    const std::string name = h_.name.empty() ? std::string("the card") : h_.name;
    const std::string inner = klv3::error_text();
    klv3::set_transport_reason(give_up + " from " + name);
    // For a card silent for the full 10 s, the caller's text gains ": no reply within 10 s from"
    // and the card's name. That already contains the reason set just before, so it is not added
    // twice.
    klv3::set_error("%s: %s from %s", inner.c_str(), give_up.c_str(), name.c_str());
    // The reply may still come: the stream can no longer be trusted.
    if (h_.m_skt) ::shutdown(h_.m_skt.get(), SHUT_RDWR);
    h_.m_skt.reset();
    // From here on `ready` refuses every call at once with `lost_text`, so a dead card costs one
    // time-out and not one per call.
    h_.lost = true;
    h_.lost_text = "the connection to " + name + " was closed after " + give_up +
                   "; configure the system again (kelvane3 config)";
    give_up.clear();
}

void begin_exchange() {
    // emplace replaces the previous deadline, so the bound covers one request and its reply. A
    // transfer split into three chunks has three exchanges and may take up to three bounds in all.
    exchange.emplace(static_cast<int>(klv3_card_timeout().count()));
}

int recv_exact(int fd, void *buf, std::size_t bytes, std::size_t *got) {
    auto *p = static_cast<std::uint8_t *>(buf);
    std::size_t done = 0;
    // Asking for 0 bytes returns 1 without touching the socket; a recv of length 0 would return 0
    // and look like the end of the stream.
    while (done < bytes) {
        // Each round takes what is there without blocking, and only an empty socket leads to
        // wait_for. This keeps every wait under the deadline, whatever mode the descriptor is in.
        ssize_t n = ::recv(fd, p + done, bytes - done, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_for(fd, POLLIN, done == 0 ? "no reply" : "no rest of the reply")) continue;
            // The EINTR that wait_for sets for a stop must not reach the retry test above, which
            // would resume the wait; falling through to the error branch ends the call.
            n = -1; // errno tells why
        }
        if (n < 0) {
            if (connection_gone(errno)) closed_by_card = true;
            if (got) *got = done;
            return -1;
        }
        if (n == 0) {
            // An orderly close counts as the card's doing even if part of the data has arrived;
            // `got` then tells how much.
            closed_by_card = true;
            if (got) *got = done;
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    if (got) *got = done;
    return 1;
}

} // namespace klv3::fem

using klv3::set_error;
using klv3::fem::recv_exact;

FemHandle *kelvane3FemInitialise(const char *hostname, int fem1_port, int fem2_port) {
    // The unique_ptr frees the handle on every early return; only a complete connection is
    // released to the caller.
    auto h = std::make_unique<FemHandle>();

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (!hostname || ::getaddrinfo(hostname, nullptr, &hints, &res) != 0 || !res) {
        set_error("kelvane3FemInitialise: Can't get gethostbyname");
        return nullptr;
    }
    sockaddr_in addr{};
    // Only the first address found is used. The lookup names no service, so the port is filled in
    // separately before each attempt.
    std::memcpy(&addr, res->ai_addr, sizeof addr);
    ::freeaddrinfo(res);

    // The first port decides generation 1; a refusal there tries the second
    // port on a fresh socket (a socket whose connect failed is unusable).
    ko::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        set_error("kelvane3FemInitialise: Can't create socket");
        return nullptr;
    }
    bool connected = false;
    // A port of 0 or below means "not given" and is skipped. With fem1_port = 0 the socket made
    // above is still unused and serves the second port.
    if (fem1_port > 0) {
        addr.sin_port = htons(static_cast<std::uint16_t>(fem1_port));
        connected = klv3::fem::connect_fd(fd.get(), addr);
        if (connected) {
            h->protocol_generation = ProtocolFEM1;
            h->base_address = 0xA0000000;
            h->max_tx_bytes = 65536;
            h->max_rx_bytes = 1020;
        } else {
            fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!fd) {
                set_error("kelvane3FemInitialise: Can't create socket");
                return nullptr;
            }
        }
    }
    // Each attempt has its own bound, so with the default of 10 s a host that stays silent on both
    // ports can hold the caller for about 20 s.
    if (!connected && fem2_port > 0) {
        addr.sin_port = htons(static_cast<std::uint16_t>(fem2_port));
        connected = klv3::fem::connect_fd(fd.get(), addr);
        if (connected) {
            h->protocol_generation = ProtocolFEM2;
            h->base_address = 0;
            h->max_tx_bytes = 65536;
            h->max_rx_bytes = 65536;
        }
    }
    // This is also the result when neither port was given and no attempt was made.
    if (!connected) {
        set_error("Connection to server refused. Is the server running?");
        return nullptr;
    }
    if (!klv3::fem::set_nodelay(fd.get())) {
        set_error("Cannot Set socket options");
        return nullptr;
    }
    h->m_skt = std::move(fd);
    // `addr` holds the port that accepted, so a later reconnect goes straight there and the
    // generation chosen above stays valid.
    h->peer = addr;
    h->name = klv3::fem::card_name(addr);
    h->m_valid = 1;
    return h.release();
}

bool kelvane3FemLost(FemHandle *handle) {
    if (!handle) return false;
    // A running call holds this mutex for its whole length, so the question may have to wait until
    // that call has ended.
    std::lock_guard lock(handle->mutex);
    return handle->lost;
}

int kelvane3FemReconnect(FemHandle *handle) {
    if (!handle || !handle->m_valid) {
        set_error("kelvane3FemReconnect: Not connected to the FEM");
        return -1;
    }
    std::lock_guard lock(handle->mutex);
    // A handle that is merely out of step also returns 0 here; its next call reconnects through
    // `ready`.
    if (!handle->lost) return 0;
    // The new connection is complete before any field changes. On failure the handle stays lost
    // with its old `lost_text`, and the reconnect can be tried again.
    ko::unique_fd fd = klv3::fem::connect_to(handle->peer);
    if (!fd || !klv3::fem::set_nodelay(fd.get())) {
        klv3::set_transport_reason(
            klv3::fem::no_answer(handle->name, "its connection was refused"));
        set_error("kelvane3FemReconnect: Cannot connect to %s again", handle->name.c_str());
        return -1;
    }
    handle->m_skt = std::move(fd);
    handle->seq = 0;
    handle->out_of_step = false;
    handle->lost = false;
    handle->lost_text.clear();
    return 0;
}

void kelvane3FemClose(FemHandle *handle) {
    // The handle is freed on return, its mutex included, and no lock is taken here. The caller
    // must make sure that no other thread is using the handle or waiting for it.
    std::unique_ptr<FemHandle> h(handle);
    if (!h) return;
    if (h->m_skt) ::shutdown(h->m_skt.get(), SHUT_RDWR);
    h->m_skt.reset();
    h->m_valid = 0;
}

int sendTransaction(int fd, const void *transaction, std::size_t bytes_in, int non_blocking,
                    std::size_t *remaining) {
    const auto *p = static_cast<const std::uint8_t *>(transaction);
    std::size_t done = 0;
    ssize_t last = 0;
    // A request starts the bound of its exchange.
    klv3::fem::begin_exchange();
    // A blocking send waits for room within the card time-out.
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
    while (done < bytes_in) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, where the default SIGPIPE
        // would end the process; connection_gone then recognises it.
        ssize_t n = ::send(fd, p + done, bytes_in - done, flags);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (non_blocking) {
                // The unsent count lets the caller resume at byte bytes_in - *remaining: if 100 of
                // 120 bytes went out, *remaining is 20.
                if (remaining) *remaining = bytes_in - done;
                return FEM_SEND_WOULD_BLOCK;
            }
            // When the wait gives up, n is still -1 and errno now holds ETIMEDOUT or EINTR, so
            // control falls into the failure branch below.
            if (wait_for(fd, POLLOUT, "the card took no request bytes")) continue;
        }
        if (n <= 0) {
            if (n < 0 && connection_gone(errno)) closed_by_card = true;
            set_error("sendTransaction: Sending transaction to server failed %d errno: %d",
                      static_cast<int>(n), errno);
            return -1;
        }
        done += static_cast<std::size_t>(n);
        last = n;
    }
    if (remaining) *remaining = 0;
    // The positive result is the size of the last piece, not the total: 120 bytes sent as 100 and
    // 20 return 20. An empty request returns 1. Callers should test only for a negative value.
    return last > 0 ? static_cast<int>(last) : 1;
}

int responseTransaction(int fd, void *transaction, std::size_t bytes) {
    std::size_t got = 0;
    int rc = recv_exact(fd, transaction, bytes, &got);
    if (rc < 0) {
        set_error("responseTransaction: Reading protocol header response from server failed %d "
                  "errno: ",
                  errno);
        return -1;
    }
    if (rc == 0) {
        set_error("responseTransaction: Reading protocol header response from server detected "
                  "shutdown of connection, rc = %d",
                  0);
        return -1;
    }
    // `bytes` must cover at least a whole ProtocolHeader, because the magic is read from the
    // buffer whatever length was asked for.
    const auto *hdr = static_cast<const ProtocolHeader *>(transaction);
    // A wrong magic means that the stream is not at the start of a reply. The callers here return
    // with `out_of_step` still set, so the next call starts on a new connection.
    if (hdr->magic.get() != MAGIC) {
        set_error("responseTransaction: Corrupt header magic detected: got 0x%x expected 0x%x",
                  hdr->magic.get(), MAGIC);
        return -1;
    }
    return static_cast<int>(bytes);
}

int responsePayload(int fd, void *payload, std::size_t bytes, int width) {
    std::size_t got = 0;
    int rc = recv_exact(fd, payload, bytes, &got);
    // An end of stream is a failure here too, since the header has promised these bytes; it is
    // reported with errno 0.
    if (rc <= 0) {
        set_error("responsePayload: Reading payload from server failed, errno=%d",
                  rc < 0 ? errno : 0);
        return -1;
    }
    auto *p = static_cast<std::uint8_t *>(payload);
    switch (width) {
    case WIDTH_WORD:
        // Items are converted in place, in the caller's own buffer. The memcpy steps avoid any
        // demand on its alignment. The wire bytes 12 34 (hex) become the host value 0x1234.
        for (std::size_t i = 0; i + 2 <= bytes; i += 2) {
            klv3::wire::be16 w;
            std::memcpy(w.bytes, p + i, 2);
            std::uint16_t v = w.get();
            std::memcpy(p + i, &v, 2);
        }
        return static_cast<int>(bytes / 2);
    case WIDTH_LONG:
        for (std::size_t i = 0; i + 4 <= bytes; i += 4) {
            klv3::wire::be32 w;
            std::memcpy(w.bytes, p + i, 4);
            std::uint32_t v = w.get();
            std::memcpy(p + i, &v, 4);
        }
        // The result counts items, not bytes: 12 bytes of 32-bit items return 3.
        return static_cast<int>(bytes / 4);
    case WIDTH_BYTE:
        return static_cast<int>(bytes);
    default:
        set_error("responsePayload: Width %d unsupported decoding payload", width);
        return -1;
    }
}

namespace {

// One generation-1 request: the header and its payload, big-endian.
std::vector<std::uint8_t> encode_fem1(int command, int bus, int width, int state,
                                      std::uint32_t address, std::size_t payload_bytes) {
    // The buffer starts zeroed, and the payload area behind the header is left for the caller to
    // fill.
    std::vector<std::uint8_t> buf(sizeof(ProtocolHeader) + payload_bytes);
    ProtocolHeader hdr{};
    hdr.magic.set(MAGIC);
    hdr.command = static_cast<std::uint8_t>(command);
    hdr.bus_target = static_cast<std::uint8_t>(bus);
    hdr.data_width = static_cast<std::uint8_t>(width);
    hdr.state = static_cast<std::uint8_t>(state);
    hdr.address.set(address);
    // The size field counts the payload without the header: three 32-bit items give 12, in a
    // buffer of 16 + 12 = 28 bytes.
    hdr.payload_sz.set(static_cast<std::uint32_t>(payload_bytes));
    std::memcpy(buf.data(), &hdr, sizeof hdr);
    return buf;
}

// Host-order items into big-endian wire items.
void put_items_be(std::uint8_t *dst, const std::uint8_t *src, std::size_t n, int size) {
    for (std::size_t i = 0; i < n; ++i) {
        // Sizes other than 4 and 2 are copied byte by byte, as single bytes have no order to
        // change. src and dst need no alignment.
        if (size == 4) {
            std::uint32_t v;
            std::memcpy(&v, src + 4 * i, 4);
            klv3::wire::be32 w;
            w.set(v);
            std::memcpy(dst + 4 * i, w.bytes, 4);
        } else if (size == 2) {
            std::uint16_t v;
            std::memcpy(&v, src + 2 * i, 2);
            klv3::wire::be16 w;
            w.set(v);
            std::memcpy(dst + 2 * i, w.bytes, 2);
        } else {
            dst[i] = src[i];
        }
    }
}

// The fixed start of every generation-1 reply. A write reply is complete with it; in a read reply
// the items follow, and payload_sz counts `word` as well as the items.
struct Fem1Reply {
    ProtocolHeader hdr;
    klv3::wire::be32 word; // the item count, or the personality result
};
// The struct is filled straight from the socket, so its size is the number of bytes taken from the
// stream. Padding would shift `word` and swallow bytes of the payload.
static_assert(sizeof(Fem1Reply) == 20);

bool acknowledged(std::uint8_t state) {
    // The positive bit alone is not enough: a state with both bits set counts as refused, and so
    // does one with neither.
    return (state & FEM1_STATE_ACK_BIT) && !(state & FEM1_STATE_NACK_BIT);
}

} // namespace

int femAccessWrite(FemHandle *handle, int bus, int width, std::uint32_t address, int num_writes,
                   int offset_inc_scale, const void *payload) {
    int limit;
    int size = fem1_item_size(width);
    bool direct = bus == BUS_DIRECT;
    // `limit` counts items, while the card's limit is given in 32-bit words. The factors 2 and 4
    // keep the largest chunk at the same number of bytes for every width.
    if (width == WIDTH_LONG)
        limit = direct ? MAX_DIRECT_TX_PAYLOAD_LWORDS : MAX_TX_PAYLOAD_LWORDS;
    else if (width == WIDTH_WORD)
        limit = direct ? 2 * MAX_DIRECT_TX_PAYLOAD_LWORDS : 2 * MAX_TX_PAYLOAD_LWORDS;
    else
        limit = direct ? 4 * MAX_DIRECT_TX_PAYLOAD_LWORDS : 4 * MAX_TX_PAYLOAD_LWORDS;

    klv3::clear_transport_reason(); // a new call to a card
    if (!handle || !handle->m_valid) {
        set_error("femAccessWrite: Not connected to the FEM");
        return -2;
    }
    if (width != WIDTH_BYTE && width != WIDTH_WORD && width != WIDTH_LONG) {
        set_error("femAccessWrite: Width %d unsupported encoding payload", width);
        return -1;
    }
    if (num_writes < 0) {
        set_error("femAccessWrite: Invalid item count %d", num_writes);
        return -1;
    }
    std::lock_guard lock(handle->mutex);
    // Nothing to write succeeds before the connection is looked at, even on a lost handle.
    if (num_writes == 0) return 0;
    // `ready` may replace the socket, so the descriptor must be fetched only after it.
    if (!klv3::fem::ready(*handle, "femAccessWrite: Not connected to the FEM")) return -2;
    klv3::fem::CallWatch watch(*handle);
    const auto *src = static_cast<const std::uint8_t *>(payload);
    int fd = handle->m_skt.get();
    int left = num_writes;
    while (left > 0) {
        int n = std::min(limit, left);
        auto buf = encode_fem1(CMD_ACCESS, bus, width, STATE_WRITE, address,
                               static_cast<std::size_t>(n) * size);
        put_items_be(buf.data() + sizeof(ProtocolHeader), src, n, size);
        // Set before the first byte goes out and cleared only when the reply has been taken, so
        // every early return in between makes the next call reconnect.
        handle->out_of_step = true;
        if (sendTransaction(fd, buf.data(), buf.size(), 0, nullptr) < 0) {
            set_error("femAccessWrite: sendTransaction failed");
            return -3;
        }
        Fem1Reply reply;
        if (responseTransaction(fd, &reply, sizeof reply) < 0) {
            set_error("femAccessWrite: responseTransaction failed");
            return -4;
        }
        // The 20 bytes are the whole reply to a write, so the stream is in step again even if the
        // card refused or miscounted, and the connection is kept. Chunks acknowledged earlier stay
        // written when a later one fails.
        handle->out_of_step = false;
        if (!acknowledged(reply.hdr.state)) {
            set_error("femAccessWrite: FEM response did not acknowledge write transaction to "
                      "address 0x%x",
                      address);
            return -5;
        }
        if (reply.word.get() != static_cast<std::uint32_t>(n)) {
            set_error("femAccessWrite: Length mismatch during FEM write transaction: requested = "
                      "%d  responded = %d",
                      n, static_cast<int>(reply.word.get()));
            return -6;
        }
        src += static_cast<std::size_t>(n) * size;
        // The address moves by items times scale: 10 items with a scale of 4 advance it by 40,
        // while a scale of 0 sends every chunk to the same address. `src` always moves by the
        // bytes sent.
        address += static_cast<std::uint32_t>(n) * static_cast<std::uint32_t>(offset_inc_scale);
        left -= n;
    }
    return 0;
}

int femAccessRead(FemHandle *handle, int bus, int width, std::uint32_t address, int num,
                  int offset_inc_scale, void *payload) {
    int size = fem1_item_size(width);
    int limit = width == WIDTH_LONG   ? MAX_RX_PAYLOAD_LWORDS
                : width == WIDTH_WORD ? 2 * MAX_RX_PAYLOAD_LWORDS
                                      : 4 * MAX_RX_PAYLOAD_LWORDS;
    klv3::clear_transport_reason(); // a new call to a card
    if (!handle || !handle->m_valid) {
        set_error("femAccessRead: Not connected to the FEM");
        return -1;
    }
    if (width != WIDTH_BYTE && width != WIDTH_WORD && width != WIDTH_LONG) {
        set_error("femAccessRead: Width %d unsupported decoding payload", width);
        return -1;
    }
    if (num < 0) {
        set_error("femAccessRead: Invalid item count %d", num);
        return -1;
    }
    std::lock_guard lock(handle->mutex);
    if (num == 0) return 0;
    if (!klv3::fem::ready(*handle, "femAccessRead: Not connected to the FEM")) return -1;
    klv3::fem::CallWatch watch(*handle);
    auto *dst = static_cast<std::uint8_t *>(payload);
    int fd = handle->m_skt.get();
    int left = num;
    while (left > 0) {
        int n = std::min(limit, left);
        // The payload of a read request is a single 32-bit word, the number of items wanted.
        auto buf = encode_fem1(CMD_ACCESS, bus, width, STATE_READ, address, 4);
        klv3::wire::be32 count;
        count.set(static_cast<std::uint32_t>(n));
        std::memcpy(buf.data() + sizeof(ProtocolHeader), count.bytes, 4);
        handle->out_of_step = true;
        if (sendTransaction(fd, buf.data(), buf.size(), 0, nullptr) < 0) return -1;
        Fem1Reply reply;
        if (responseTransaction(fd, &reply, sizeof reply) < 0) return -1;
        // Unlike in a write, `out_of_step` stays set on this return: the card may still be sending
        // items, and reconnecting discards them.
        if (reply.word.get() != static_cast<std::uint32_t>(n)) {
            set_error("Length mismatch when reading: requested %d got %d", n,
                      static_cast<int>(reply.word.get()));
            return -1;
        }
        // The payload must be exactly the n items asked for: anything else
        // would land beyond the caller's chunk or leave it half filled.
        std::uint32_t payload_sz = reply.hdr.payload_sz.get();
        std::size_t expected = static_cast<std::size_t>(n) * size;
        // The 4 is the count word already taken with the reply, so 10 items of 4 bytes need a
        // payload_sz of 44. Testing for less than 4 first keeps the unsigned subtraction from
        // wrapping.
        if (payload_sz < 4 || payload_sz - 4 != expected) {
            set_error("femAccessRead: Reply payload of %u bytes does not hold %d items of %d bytes",
                      payload_sz, n, size);
            return -1;
        }
        if (responsePayload(fd, dst, expected, width) < 0) return -1;
        // Only now has the whole reply left the stream. Each chunk lands directly in the caller's
        // buffer, so a failure further on leaves the earlier chunks there.
        handle->out_of_step = false;
        dst += expected;
        address += static_cast<std::uint32_t>(n) * static_cast<std::uint32_t>(offset_inc_scale);
        left -= n;
    }
    return 0;
}

int femPersonalityWrite(FemHandle *handle, int subCommand, int width, std::uint32_t streamMask,
                        int size, const std::uint32_t *payload) {
    klv3::clear_transport_reason(); // a new call to a card
    if (!handle || !handle->m_valid) {
        set_error("femPersonalityWrite: Not connected to the FEM");
        return -1;
    }
    // A command is sent as one request and never split, so a size over the limit is refused before
    // anything is sent. Size 0 is allowed and sends the header alone.
    if (size < 0 || size > MAX_TX_PAYLOAD_LWORDS) {
        set_error("femPersonalityWrite: Cannot send transaction of %d words (at most %d)", size,
                  MAX_TX_PAYLOAD_LWORDS);
        return -1;
    }
    std::lock_guard lock(handle->mutex);
    if (!klv3::fem::ready(*handle, "femPersonalityWrite: Not connected to the FEM")) return -1;
    klv3::fem::CallWatch watch(*handle);
    int fd = handle->m_skt.get();
    // The command shares the access header: the sub-command travels in the bus field and the
    // stream mask in the address field.
    auto buf = encode_fem1(CMD_PERSONALITY, subCommand, width, STATE_WRITE, streamMask,
                           4 * static_cast<std::size_t>(size));
    put_items_be(buf.data() + sizeof(ProtocolHeader),
                 reinterpret_cast<const std::uint8_t *>(payload), static_cast<std::size_t>(size),
                 4);
    handle->out_of_step = true;
    if (sendTransaction(fd, buf.data(), buf.size(), 0, nullptr) < 0) {
        set_error("femPersonalityWrite: sendTransaction failed");
        return -1;
    }
    Fem1Reply reply;
    if (responseTransaction(fd, &reply, sizeof reply) < 0) {
        set_error("femPersonalityWrite: responseTransaction failed");
        return -1;
    }
    // The fixed reply is complete here, so a command the card refuses still leaves the connection
    // usable.
    handle->out_of_step = false;
    if (!acknowledged(reply.hdr.state)) {
        set_error("femPersonalityWrite: FEM response did not acknowledge write transaction of sub "
                  "command 0x%x to stream mask 0x%x",
                  static_cast<unsigned>(subCommand), streamMask);
        return -1;
    }
    return static_cast<int>(reply.word.get());
}
