/*
 * Serves simulated cards over TCP, together with a line-based text control port, from a single
 * poll loop. Control bytes go through read_control to execute, which runs a command against the
 * cards in cards_ and queues a text answer. Card bytes go through read_card to pump, which cuts
 * them into requests, lets Card::take answer each, and queues the replies that flush sends when
 * their time has come. Code that ends a connection marks it dead, and run removes it at the end of
 * the round, so references held by that round's handlers stay valid. Commands and card traffic
 * share the cards without locks because everything runs in turn.
 */
#include "simulator.h"

#include "diffs_emitter.h"
#include "dma_status.h"
#include "klv3/transport/kelvane3_fem_protocol.h"
#include "numbers.h"
#include "preset.h"
#include "system.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>

namespace klv3sim {

namespace {

// Longest unfinished control line kept in memory, 1048576 bytes; read_control ends the connection
// beyond it.
constexpr std::size_t kMaxControlLine = 1 << 20;

// The state byte of a generation-1 reply that does not acknowledge.
constexpr std::uint32_t kGen1Nack = STATE_WRITE | FEM1_STATE_ACK_BIT | FEM1_STATE_NACK_BIT;

// A socket bound to address:port (port 0: any free port), not yet listening.
ko::unique_fd bind_socket(const std::string &address, int &port, int rcvbuf, std::string &err) {
    // Non-blocking, because the poll loop must not wait on one socket while others have work;
    // close-on-exec keeps the descriptor out of child processes.
    ko::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        err = "cannot create socket: " + std::string(std::strerror(errno));
        return {};
    }
    // Lets a port be bound again while old connections on it still linger in TIME_WAIT, as happens
    // when a card is redefined or the simulator restarts.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen so that the TCP window offered during the handshake already follows the
    // small buffer; 0 leaves the system default.
    if (rcvbuf > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        err = "bad IPv4 address " + address;
        return {};
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        err = "cannot bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return {};
    }
    // With port 0 the kernel has picked the number, so it is read back into the caller's variable.
    // From then on the port is known and can be bound again by number.
    socklen_t len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

// Accepts 0 to 0x7fffffff, so a parsed value is not negative. The callers that use -1 as a marker
// for "the port after port1" can therefore not get it from a typed number.
bool parse_int(const std::string &s, int &v) {
    std::uint32_t x;
    if (!number(s, x) || x > 0x7fffffff) return false;
    v = static_cast<int>(x);
    return true;
}

// Two digits make one byte, so an odd length fails. An empty string succeeds with no bytes, which
// is why callers that need data also test for empty; on failure out may hold the bytes converted
// so far.
bool parse_hex(const std::string &s, std::vector<std::uint8_t> &out) {
    if (s.size() % 2) return false;
    out.clear();
    for (std::size_t i = 0; i < s.size(); i += 2) {
        std::uint8_t b;
        auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
        // The end pointer is compared because from_chars stops quietly at a bad second digit: "4g"
        // converts the 4 without an error but ends one character early.
        if (ec != std::errc() || p != s.data() + i + 2) return false;
        out.push_back(b);
    }
    return true;
}

// A memory space: a bus number, "p<sub>" for the personality space, or the
// name of a card resource, which each generation puts on its own bus.
bool parse_space(const std::string &s, Persona persona, std::uint32_t &space) {
    // Pairs of bus numbers for a name, first for generation 1, then for generation 2. On
    // generation 1, reg and status share one bus, so there the address alone tells them apart.
    static const struct {
        const char *name;
        int gen1, gen2; // -1: the generation lacks it
    } names[] = {
        {"reg", BUS_RAW_REG, KLV4_BUS_KELVANE},
        {"status", BUS_RAW_REG, KLV4_BUS_DMA_STATUS},
        {"rdma", BUS_RDMA, KLV4_BUS_RDMA},
        {"spi", BUS_SPI, KLV4_BUS_SPI},
        {"chanspi", -1, KLV4_BUS_CHAN_SPI},
        {"i2c", BUS_I2C, KLV4_BUS_I2C},
        {"fan", BUS_FAN_CONT, KLV4_BUS_FAN_CONT},
        {"config", BUS_FEM_CONFIG, KLV4_BUS_FEM_CONFIG},
        {"xadc", -1, KLV4_BUS_XADC},
        {"dma", -1, KLV4_BUS_DMA},
        {"mgt", -1, KLV4_BUS_MGT_DRP},
        {"statics", -1, KLV4_BUS_READOUT_MODE},
        {"dram", BUS_DIRECT, KLV4_BUS_RDRAM},
    };
    // The digit after the p is required so that a name beginning with p would still reach the
    // table. For example p12 gives kPersonalitySpace + 12.
    if (s.size() > 1 && (s[0] == 'p' || s[0] == 'P') && s[1] >= '0' && s[1] <= '9') {
        std::uint32_t sub;
        if (!number(s.substr(1), sub) || sub > 255) return false;
        space = Card::kPersonalitySpace + sub;
        return true;
    }
    // A first-generation card's DMA buffers have no bus of their own: the
    // control reaches them where the newer generations put them.
    if (s.rfind("dmabuf", 0) == 0) {
        std::uint32_t n;
        // The buffers occupy consecutive bus numbers, so dmabuf3 is KLV4_BUS_DMA_BUFF + 3; the
        // last index accepted is 155.
        if (!number(s.substr(6), n) || n > 155) return false;
        space = KLV4_BUS_DMA_BUFF + n;
        return true;
    }
    for (const auto &n : names) {
        if (s != n.name) continue;
        int bus = persona == Persona::Gen1 ? n.gen1 : n.gen2;
        if (bus < 0) return false;
        space = static_cast<std::uint32_t>(bus);
        return true;
    }
    // A plain number has to stay below the personality range, so that range is reached through the
    // p form and a bus number cannot land in it by accident.
    return number(s, space) && space < Card::kPersonalitySpace;
}

// Writes at most max bytes as lower-case hex. The dash for no bytes keeps the field present, so a
// log line has the same number of words whether or not it carries data.
std::string hex(const std::vector<std::uint8_t> &b, std::size_t max) {
    static const char digits[] = "0123456789abcdef";
    std::size_t n = std::min(max, b.size());
    if (n == 0) return "-";
    std::string s(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        s[2 * i] = digits[b[i] >> 4];
        s[2 * i + 1] = digits[b[i] & 15];
    }
    return s;
}

// Splits at white space without any quoting, so an argument cannot contain a blank. A blank line
// gives an empty list.
std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

// Turns a due time into a poll timeout. The cast rounds down, so one is added to avoid waking
// early and spinning: 2.4 ms left becomes 3. The cap of 60000 merely causes an extra round for a
// later due time.
int ms_until(Clock::time_point t, Clock::time_point now) {
    if (t <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 60000));
}

// Answer of the help command. The leading # separates these lines from results, which begin with
// *, and from errors, which begin with an exclamation mark.
const char kHelp[] =
    "# preset kelvane3|kelvane4|mini [base=A] [cards=N] [rate=R] [port=P]  a ready system\n"
    "# source NAME                        a card's event source and the events it sent\n"
    "# card NAME gen1|gen2 [addr=A] [port1=N] [port2=N|+1] [rcvbuf=N]  define or change a card\n"
    "#   (port2=+1: the port after port1; a free pair when port1 is 0)\n"
    "# cards                              list the cards\n"
    "# poke NAME SPACE ADDR V...          store 32-bit items; SPACE: a bus number, p<sub>\n"
    "#   (personality reads) or reg, status, rdma, spi, chanspi, i2c, fan, config, xadc,\n"
    "#   dma, dmabuf<n>, mgt, statics, dram (on the bus of the card's generation)\n"
    "# fill NAME SPACE ADDR N FIRST [INC] store N 32-bit items FIRST, FIRST+INC, ...\n"
    "# peek NAME SPACE ADDR [N]           read 32-bit items\n"
    "# regpoke NAME CHAN REGION OFFSET V...  store register words (the card's generation)\n"
    "# regpeek NAME CHAN REGION OFFSET [N]   read register words\n"
    "# board NAME [REV SLOTS [W0 W1 W2]]  revision word, channel slots that answer the probe\n"
    "#   and feature words (globals 37-39), all read-only to the host\n"
    "# pokeb NAME SPACE ADDR HEX          store one item of up to 24 bytes\n"
    "# peekb NAME SPACE ADDR WIDTH        read one item as bytes\n"
    "# clear NAME                         forget the card's memory\n"
    "# personality NAME SUB RESULT [D1 [D2 [D3]]]  answer of personality writes\n"
    "# fault NAME K KIND [ARG]            fault on the K-th next transaction: nack, error C,\n"
    "#   state V, count V, magic V, payload-sz V, set OFF HEX, truncate N, close, drop,\n"
    "#   delay MS, stall MS, dribble MS (the reply a byte every MS),\n"
    "#   mute (no reply from then on, until faults-clear)\n"
    "# faults-clear NAME                  forget the pending faults\n"
    "# refuse NAME on|off                 refuse or accept new connections\n"
    "# kick NAME                          close the card's connections\n"
    "# txn NAME                           transactions taken so far\n"
    "# conns NAME                         open connections\n"
    "# log NAME [FROM [MAX]]              byte log: INDEX CONN KIND TXN LEN HEX\n"
    "# log-clear NAME                     forget the byte log\n"
    "# udp NAME send|status|stop [OPTIONS] the card's 10G data link (see the README)\n"
    "# farm NAME send|status|acks|stop [OPTIONS] 64-bit event datagrams (see the README)\n"
    "# diffs NAME send|status|stop [OPTIONS] scope-difference datagrams (see the README)\n"
    "# dma NAME log|log-clear|size|complete ... the card's DMA processor (see the README)\n"
    "# stream6 NAME buffer|pattern|block|poke|load|fault|faults-clear|status|resends ... DMA "
    "stream 6 "
    "(see the README)\n"
    "# playback NAME log|log-clear|status|fault KIND FRAME PACKET [MS]|faults-clear  receive\n"
    "#   DMA stream 7, the playback upload (see the README)\n"
    "# quit                               end the simulator\n"
    "# dma-status NAME status FIRST V... | stream S V... | layout V   fill the DMA status block\n"
    "# fem-temp NAME LOCAL REMOTE         the FEM temperature sensor's two readings (degrees)\n"
    "# mdio NAME on|off|busy N|never|set PORT DEV ADDR V|get PORT DEV ADDR|log|log-clear\n"
    "#                                    the 10G PHY behind the MDIO master\n"
    "# lm82 NAME REG V                    an LM82 register of the FEM sensor (2 3 5 7 0x42 0xfe)\n"
    "# i2c NAME on|off                    the I2C device models (LM75, LMK61E2, fan controller)\n"
    "# i2c-temp NAME BUS DEV DEGREES      an LM75 sensor's temperature (models switched on)\n"
    "# i2c-lm75 NAME BUS DEV              an LM75 sensor's pointer and registers\n"
    "# i2c-lmk NAME BUS DEV regs|eeprom [FIRST [N]]  an LMK61E2's registers or EEPROM image\n"
    "# i2c-log NAME / i2c-log-clear NAME  host writes to I2C devices, in order\n"
    "# check-desc NAME STREAM GOOD [COMPLETED [LAST [STATUS [DESC_STATUS [DESC_FRAME]]]]]\n"
    "#   the answer of descriptor checks of a DMA stream\n"
    "# scaler-frame NAME START CHANS FRAME NUMBER TIME [W...]  a frame of scaler memory\n"
    "# ipxr NAME on|off                   the time frame generator steps time status A\n"
    "# mini NAME listen BASE|status|close S|frame S TF [OPT]|block [OPT]  Mini result streams\n"
    "# system PREFIX gen1|gen2 BASE NCARDS [index=K] [port=P] [mini]  the cards of a system\n"
    "# mini-card NAME bounds|bram-clear|tf-status|tf-clear|readout|status ...  Mini card "
    "behaviour\n";

} // namespace

// Opens the control port or throws, so a constructed Simulator has a listening one. With port 0,
// control_port_ ends up holding the number that the kernel chose.
Simulator::Simulator(const std::string &control_address, int control_port) {
    std::string err;
    control_port_ = control_port;
    control_listen_ = bind_socket(control_address, control_port_, 0, err);
    if (!control_listen_ || ::listen(control_listen_.get(), 16) != 0)
        throw std::runtime_error("control port: " + err);
}

// Returns null for an unknown name. The pointer belongs to cards_ and stays the same when the card
// is redefined, since define_card reuses the entry.
SimCard *Simulator::find(const std::string &name) {
    auto it = cards_.find(name);
    return it == cards_.end() ? nullptr : it->second.get();
}

// The text shared by the answers of card, cards and refuse, with the actual port numbers even
// where 0 was asked for.
std::string Simulator::describe(const SimCard &c) const {
    return "card " + c.card->name() + " " + persona_name(c.card->persona()) + " " +
           c.ports.address + " " + std::to_string(c.ports.port1) + " " +
           std::to_string(c.ports.port2) + (c.ports.refusing ? " refusing" : "");
}

// Binds both ports of a card from the settings in c.ports and returns an empty string on success.
// Both sockets are held even though one listens: the other keeps its port reserved, and a
// connection to it is refused.
std::string Simulator::open_ports(SimCard &c) {
    std::string err;
    CardPorts &p = c.ports;
    // The old sockets go first; otherwise a card redefined with the same ports would be competing
    // with itself for them.
    p.sock1.reset();
    p.sock2.reset();
    if (p.pair) {
        // Consecutive ports (as a host finds a card: the second port follows
        // the first); a free pair is searched when the first is not given.
        const int wanted = p.port1;
        // With a given port1 the first failure of the second port ends the search. With port1 0
        // each round starts from 0 again and takes another free port: if 40000 is free but 40001
        // is taken, the pair is given up and a new port1 is drawn, up to 100 times.
        for (int attempt = 0; attempt < 100 && !p.sock2; ++attempt) {
            p.port1 = wanted;
            p.sock1 = bind_socket(p.address, p.port1, p.rcvbuf, err);
            if (!p.sock1) return err;
            p.port2 = p.port1 + 1;
            // When the kernel hands out 65535 there is no following port, so that draw of the
            // search is passed over.
            if (p.port2 < 65536) p.sock2 = bind_socket(p.address, p.port2, p.rcvbuf, err);
            if (!p.sock2 && wanted != 0) return err;
        }
        if (!p.sock2) return err;
    } else {
        p.sock1 = bind_socket(p.address, p.port1, p.rcvbuf, err);
        if (!p.sock1) return err;
        p.sock2 = bind_socket(p.address, p.port2, p.rcvbuf, err);
        if (!p.sock2) return err;
    }
    if (!p.refusing) {
        // The generation decides which port a host connects to: the first for generation 1, the
        // second otherwise. run and set_refusing make the same choice and must be changed together
        // with this one.
        int fd = c.card->persona() == Persona::Gen1 ? p.sock1.get() : p.sock2.get();
        if (::listen(fd, 16) != 0) return std::string("listen: ") + std::strerror(errno);
    }
    return {};
}

// Switches the card's service port between listening and merely bound. Connections that are
// already open are left alone; kick closes those.
std::string Simulator::set_refusing(SimCard &c, bool refusing) {
    CardPorts &p = c.ports;
    if (p.refusing == refusing) return {};
    p.refusing = refusing;
    bool gen1 = c.card->persona() == Persona::Gen1;
    ko::unique_fd &sock = gen1 ? p.sock1 : p.sock2;
    // A reference to the stored number, which open_ports has replaced by the real one, so the
    // socket is bound again to the port that hosts already know.
    int &port = gen1 ? p.port1 : p.port2;
    if (!refusing) {
        if (::listen(sock.get(), 16) != 0) return std::string("listen: ") + std::strerror(errno);
        return {};
    }
    // A socket stops listening only by closing; a bound socket that does not
    // listen keeps the port refusing.
    sock.reset();
    std::string err;
    sock = bind_socket(p.address, port, p.rcvbuf, err);
    return sock ? std::string() : err;
}

// Creates the card or applies new settings to the one of that name. A negative port2 asks for a
// consecutive pair. An existing entry keeps its Card object, and with it the connection to
// pointers held elsewhere, while its sockets are opened anew.
std::string Simulator::define_card(const std::string &name, Persona persona,
                                   const std::string &address, int port1, int port2, int rcvbuf) {
    auto &slot = cards_[name];
    if (!slot) {
        slot = std::make_unique<SimCard>();
        slot->card = std::make_unique<Card>(name, persona);
    } else {
        // Open connections belong to the old settings, so they end before the persona and ports
        // change under them.
        close_card_conns(*slot, "shut");
    }
    slot->card->set_persona(persona);
    slot->ports.address = address;
    slot->ports.port1 = port1;
    // The pair wish is stored apart from the number, because open_ports overwrites port2 with the
    // real port and a later redefinition still has to know that a pair was wanted.
    slot->ports.pair = port2 < 0;
    slot->ports.port2 = port2 < 0 ? 0 : port2;
    slot->ports.rcvbuf = rcvbuf;
    return open_ports(*slot);
}

// Ends a connection and logs why: "close" when the peer ended it or sending failed, "shut" when
// the simulator did. The entry stays in conns_ until run sweeps it, because a handler or a loop
// may still be holding a reference.
void Simulator::close_conn(CardConn &conn, const char *kind) {
    // Several paths can end the same connection within one round; this keeps the end from being
    // logged twice.
    if (conn.dead) return;
    // Replies held back (delay) that the connection's end leaves unsent: a
    // late answer that can never reach a later request.
    for (const Outgoing &o : conn.out)
        if (!o.released) conn.card->card->log(conn.id, "late", o.txn, o.bytes);
    conn.card->card->log(conn.id, kind, 0, {});
    ::shutdown(conn.fd.get(), SHUT_RDWR);
    conn.fd.reset();
    conn.dead = true;
}

// Marks instead of erasing, so it can be called from a command while run is in the middle of its
// handlers.
void Simulator::close_card_conns(SimCard &c, const char *kind) {
    for (auto &conn : conns_)
        if (conn.card == &c) close_conn(conn, kind);
}

void Simulator::accept_control() {
    int fd = ::accept4(control_listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The peer may have gone between poll and accept; there is nothing to do then but wait for the
    // next event.
    if (fd < 0) return;
    controls_.push_back(ControlConn{ko::unique_fd(fd), {}, {}, false, false});
}

void Simulator::accept_card(SimCard &c, int listen_fd) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (c.ports.rcvbuf > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &c.ports.rcvbuf, sizeof c.ports.rcvbuf);
    // The connection number comes from the card, so the log of each card counts its own
    // connections.
    CardConn conn{ko::unique_fd(fd), &c, c.card->next_conn_id(), {}, {}, {}, false};
    c.card->log(conn.id, "open", 0, {});
    conns_.push_back(std::move(conn));
}

// Empties the socket into conn.in and then lets pump work on it. Requests may arrive in pieces or
// several at once, so nothing is interpreted here.
void Simulator::read_card(CardConn &conn) {
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::recv(conn.fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            // The end of a draining connection was logged as "shut" when flush closed the sending
            // side, so it is dropped here without another record.
            if (conn.draining) {
                conn.fd.reset();
                conn.dead = true;
                return;
            }
            pump(conn); // complete requests before the end still count
            close_conn(conn, "close");
            return;
        }
        // Input after a cut reply is read and thrown away. Leaving it unread would make the later
        // close send a reset, which could destroy the reply bytes still on their way to the host.
        if (conn.draining) continue;
        conn.in.insert(conn.in.end(), buf, buf + n);
        // A read that does not fill the buffer has very likely emptied the socket; if not, poll
        // reports it again.
        if (static_cast<std::size_t>(n) < sizeof buf) break;
    }
    pump(conn);
}

// Takes complete requests off conn.in one by one, has the card answer them, and queues the
// replies. It also runs from the main loop without new input, to resume after a stall and to send
// replies that have become due.
void Simulator::pump(CardConn &conn) {
    Card &card = *conn.card->card;
    while (!conn.dead && !conn.draining && Clock::now() >= conn.paused_until) {
        long size = card.request_size(conn.in);
        // The request is not complete yet; its first bytes stay in conn.in until more arrive.
        if (size == 0) break;
        // A negative size means that the bytes cannot begin a request. The stream has no point at
        // which to pick up again, so the whole buffer is logged and the connection ends.
        if (size < 0) {
            card.log(conn.id, "junk", 0, conn.in);
            conn.in.clear();
            close_conn(conn, "shut");
            return;
        }
        std::vector<std::uint8_t> req(conn.in.begin(), conn.in.begin() + size);
        // Removed before the card acts on it, so the request cannot be taken a second time if this
        // function runs again.
        conn.in.erase(conn.in.begin(), conn.in.begin() + size);
        Answer a = card.take(conn.id, req);
        // The run state follows each request before the next one is read, so a later request in
        // the same buffer already meets its effects.
        conn.card->run.update(card);
        follow_run(*this, *conn.card);
        auto now = Clock::now();
        if (!a.drop) {
            Outgoing o;
            o.bytes = std::move(a.reply);
            // Read right after take, before another request can move the count, so the reply's log
            // record carries the matching transaction number.
            o.txn = card.transactions();
            if (a.truncate) {
                // The minimum keeps resize from padding a reply that is shorter than the limit.
                // The connection is closed after it either way, so a limit of 0 closes without
                // sending a byte.
                o.bytes.resize(std::min(*a.truncate, o.bytes.size()));
                o.close_after = true;
            }
            // Replies leave strictly in order: a held reply holds those behind it.
            o.at = now + std::chrono::milliseconds(a.delay_ms);
            o.dribble_ms = a.dribble_ms;
            // Example: a reply held 500 ms is queued at 0 and an undelayed one at 10 ms; the
            // second gets max(10, 500) and leaves at 500, after the first.
            if (!conn.out.empty()) o.at = std::max(o.at, conn.out.back().at);
            conn.out.push_back(std::move(o));
        }
        // A stall holds the requests behind this one, not its own reply, which is already queued.
        // The loop condition sees the new time and stops.
        if (a.stall_ms > 0) conn.paused_until = now + std::chrono::milliseconds(a.stall_ms);
    }
    flush(conn);
}

// Sends from the head of the queue until a reply is not due, the socket is full, or the queue is
// empty. The position in a half-sent reply is kept in o.sent, so a later call goes on from there.
void Simulator::flush(CardConn &conn) {
    auto now = Clock::now();
    while (!conn.dead && !conn.draining && !conn.out.empty()) {
        Outgoing &o = conn.out.front();
        if (!o.released) {
            if (o.at > now) return;
            // Marks that the hold time is over, so the reply is logged once, when it starts to
            // leave, and close_conn does not count it as late.
            o.released = true;
            conn.card->card->log(conn.id, "rep", o.txn, o.bytes);
        }
        while (o.sent < o.bytes.size()) {
            // For a dribbled reply, o.at is reused after the first byte as the time of the next
            // one. With 10 ms and 32 bytes, the first leaves at once and the last at least 310 ms
            // later.
            if (o.dribble_ms > 0 && o.sent > 0 && o.at > now) return;
            const std::size_t chunk = o.dribble_ms > 0 ? 1 : o.bytes.size() - o.sent;
            ssize_t n =
                ::send(conn.fd.get(), o.bytes.data() + o.sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            // The socket buffer is full; run asks for POLLOUT as long as the reply is queued and
            // calls again.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                close_conn(conn, "close");
                return;
            }
            o.sent += static_cast<std::size_t>(n);
            if (o.dribble_ms > 0) o.at = now + std::chrono::milliseconds(o.dribble_ms);
        }
        // Only the sending side is closed, so the host receives the cut reply followed by an
        // orderly end of stream. Replies and requests still waiting are discarded, and draining
        // stops pump and flush from handling more.
        if (o.close_after) {
            conn.card->card->log(conn.id, "shut", 0, {});
            ::shutdown(conn.fd.get(), SHUT_WR);
            conn.out.clear();
            conn.in.clear();
            conn.draining = true;
            return;
        }
        conn.out.pop_front();
    }
}

// Collects text, runs each complete line in order and sends the answers. A line may be spread over
// several reads, so the rest without a newline stays in cc.in.
void Simulator::read_control(ControlConn &cc) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(cc.fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            cc.dead = true;
            return;
        }
        cc.in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t pos;
    while ((pos = cc.in.find('\n')) != std::string::npos) {
        std::string line = cc.in.substr(0, pos);
        cc.in.erase(0, pos + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        cc.out += execute(line);
        // The prompt ends each answer, including an empty one, so a client can read up to it
        // without knowing how many lines a command returns.
        cc.out += "> ";
        // Lines received together with quit are still answered; the connection closes when the
        // output has gone.
        if (quit_) cc.close_after_output = true;
    }
    // Checked after the complete lines are removed, so it limits a single unfinished line and not
    // a long batch of commands.
    if (cc.in.size() > kMaxControlLine) {
        cc.out += "! line too long\n";
        cc.close_after_output = true;
        cc.in.clear();
    }
    write_control(cc);
}

// Sends what the socket takes and keeps the rest for the next POLLOUT. It is called straight after
// the commands too, so a short answer need not wait for another round.
void Simulator::write_control(ControlConn &cc) {
    while (!cc.out.empty()) {
        ssize_t n = ::send(cc.fd.get(), cc.out.data(), cc.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            cc.dead = true;
            return;
        }
        cc.out.erase(0, static_cast<std::size_t>(n));
    }
    // Reached when the output is empty, so the last answer, such as the one to quit, is handed to
    // the socket before the connection goes.
    if (cc.close_after_output) cc.dead = true;
}

// Serves everything until quit, and then goes on while a live control connection still has output
// to send. Poll entries and handlers are rebuilt each round because any command may have changed
// the sockets.
void Simulator::run() {
    while (!quit_ || std::any_of(controls_.begin(), controls_.end(),
                                 [](const ControlConn &c) { return !c.out.empty() && !c.dead; })) {
        std::vector<pollfd> pfds;
        std::vector<std::function<void(short)>> handlers;
        auto now = Clock::now();
        // Negative means wait without limit; wake_at replaces it by the nearest due time.
        int timeout = -1;
        auto wake_at = [&](Clock::time_point t) {
            int ms = ms_until(t, now);
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        };
        // Keeps pfds and handlers in step: the handler at index i belongs to the descriptor at
        // index i.
        auto add = [&](int fd, short events, std::function<void(short)> h) {
            pfds.push_back(pollfd{fd, events, 0});
            handlers.push_back(std::move(h));
        };

        // Must come first, with the control connections right behind it, because controls_end
        // below relies on this order. After quit there is no such entry.
        if (!quit_) add(control_listen_.get(), POLLIN, [this](short) { accept_control(); });
        for (auto &cc : controls_) {
            short ev = POLLIN;
            if (!cc.out.empty()) ev |= POLLOUT;
            // Hang-ups and errors go to the reader as well, since recv is what discovers the end
            // and marks the connection dead.
            add(cc.fd.get(), ev, [this, &cc](short re) {
                if (re & (POLLIN | POLLHUP | POLLERR)) read_control(cc);
                if (!cc.dead && (re & POLLOUT)) write_control(cc);
            });
        }
        for (auto &[name, c] : cards_) {
            // The socket of a refusing card is bound but does not listen, so there is nothing to
            // accept.
            if (c->ports.refusing) continue;
            SimCard *card = c.get();
            int fd = card->card->persona() == Persona::Gen1 ? card->ports.sock1.get()
                                                            : card->ports.sock2.get();
            add(fd, POLLIN, [this, card, fd](short) { accept_card(*card, fd); });
        }
        for (auto &[name, c] : cards_) {
            PlaybackReceiver &pb = c->card->playback();
            if (pb.fd() < 0) continue;
            // Playback has timed work of its own, so its next due time shortens the wait, and
            // send_due carries it out at the end of the round.
            if (auto due = pb.next_due()) wake_at(*due);
            Card *card = c->card.get();
            add(pb.fd(), POLLIN, [card](short) { card->playback().on_readable(*card); });
        }
        for (auto &conn : conns_) {
            short ev = 0;
            // During a stall the input is not asked for, so the host's bytes stay in the kernel
            // and fill its receive buffer, as with a card that has stopped reading.
            if (conn.paused_until > now)
                wake_at(conn.paused_until);
            else
                ev |= POLLIN;
            if (!conn.out.empty()) {
                const Outgoing &o = conn.out.front();
                // Asks for writability when the head may be sent now, or when it has begun to
                // leave and the socket was full. Otherwise a held reply or the next dribbled byte
                // needs a timer, as asking for POLLOUT would wake the loop at once, over and over.
                if (o.at <= now || (o.released && o.dribble_ms == 0))
                    ev |= POLLOUT;
                else
                    wake_at(conn.out.front().at);
            }
            add(conn.fd.get(), ev, [this, &conn](short re) {
                // Something earlier in the round may have closed this connection, and its
                // descriptor is then gone.
                if (conn.dead) return;
                if (re & (POLLIN | POLLHUP | POLLERR)) read_card(conn);
                if (!conn.dead && (re & POLLOUT)) flush(conn);
            });
        }

        int n = ::poll(pfds.data(), pfds.size(), timeout);
        // A signal is no failure: the handlers are skipped because n is negative, and the timed
        // work below still runs.
        if (n < 0 && errno != EINTR) throw std::runtime_error("poll failed");
        // Control commands may change cards and their sockets: when one ran,
        // the card events wait for the next round.
        std::size_t controls_end = 1 + controls_.size();
        // Without the listening entry the control connections start at index 0. With two of them
        // the limit is 3 before quit and 2 after it; it is fixed here, before a handler can accept
        // another connection.
        if (quit_) controls_end = controls_.size();
        bool control_ran = false;
        for (std::size_t i = 0; i < pfds.size() && n > 0; ++i) {
            // Skipping loses no event: poll reports the same readiness again in the next round,
            // with handlers built from the new sockets.
            if (i >= controls_end && control_ran) break;
            if (pfds[i].revents == 0) continue;
            handlers[i](pfds[i].revents);
            if (i < controls_end) control_ran = true;
        }
        // Requests held back by a stall that has ended, replies whose hold
        // time has passed.
        for (auto &conn : conns_)
            if (!conn.dead && conn.paused_until <= Clock::now()) pump(conn);
        for (auto &[name, c] : cards_) c->card->playback().send_due();
        // The one place where connections leave the lists, after the handlers and loops that refer
        // to them are done.
        conns_.remove_if([](const CardConn &c) { return c.dead; });
        controls_.remove_if([](const ControlConn &c) { return c.dead; });
    }
}

// Runs one control line and returns the full answer text without the prompt. Commands with their
// own parsing are handed on with the whole word list; the rest share the card lookup further down.
std::string Simulator::execute(const std::string &line) {
    auto w = words(line);
    if (w.empty()) return {};
    const std::string &cmd = w[0];
    if (cmd == "help") return kHelp;
    if (cmd == "quit") {
        quit_ = true;
        return "* bye\n";
    }
    if (cmd == "card") return cmd_card(w);
    if (cmd == "cards") {
        std::string out;
        for (auto &[name, c] : cards_) out += "* " + describe(*c) + "\n";
        return out;
    }
    if (cmd == "log") return cmd_log(w);
    if (cmd == "fault") return cmd_fault(w);
    if (cmd == "dma-status") return dma_status_command(*this, w);
    if (cmd == "fem-temp") return fem_temp_command(*this, w);
    if (cmd == "i2c" || cmd.rfind("i2c-", 0) == 0 || cmd == "lm82") return i2c_command(*this, w);
    if (cmd.rfind("clk-", 0) == 0) return clock_command(*this, w);
    if (cmd == "udp") return udp_control(*this, w);
    if (cmd == "dma") return processor_command(*this, w);
    if (cmd == "mdio") return mdio_command(*this, w);
    if (cmd == "mini") return mini_command(*this, w);
    if (cmd == "check-desc" || cmd == "scaler-frame" || cmd == "ipxr")
        return scaler_command(*this, w);
    if (cmd == "farm") return farm_control(*this, w);
    if (cmd == "diffs") return diffs_control(*this, w);
    if (cmd == "stream6") return stream6_control(*this, w);
    if (cmd == "playback") return playback_control(*this, w);
    if (cmd == "system") return system_command(*this, w);
    if (cmd == "preset") return preset_command(*this, w);
    if (cmd == "source") return source_command(*this, w);
    if (cmd == "mini-card") return mini_persona_command(*this, w);
    // Checked before the name is looked up, so a mistyped command is reported as unknown and not
    // as a missing card. A new command in execute_words has to be entered here too.
    static const char *const card_commands[] = {
        "poke",   "peek", "pokeb", "peekb", "fill",      "clear", "personality", "faults-clear",
        "refuse", "kick", "txn",   "conns", "log-clear", "board", "regpeek",     "regpoke"};
    if (std::find_if(std::begin(card_commands), std::end(card_commands),
                     [&](const char *c) { return cmd == c; }) == std::end(card_commands))
        return "! unknown command " + cmd + " (try help)\n";
    if (w.size() < 2) return "! " + cmd + ": needs a card name\n";
    SimCard *c = find(w[1]);
    if (!c) return "! no card " + w[1] + "\n";
    Card &card = *c->card;

    if (cmd == "board") return cmd_board(card, w);
    if (cmd == "regpeek" || cmd == "regpoke") {
        // The same as peek and poke at the register's bus address.
        int chan, region, offset;
        if (w.size() < 5 || !parse_int(w[2], chan) || !parse_int(w[3], region) ||
            !parse_int(w[4], offset))
            return "! usage: " + cmd + " NAME CHAN REGION OFFSET ...\n";
        // The card turns channel, region and offset into a bus and an address for its generation,
        // so the same command works for both.
        auto [space, addr] = card.register_address(chan, region, offset);
        // Builds the plain command as words: substr(3) turns regpoke into poke and regpeek into
        // peek, and what followed the offset is passed on as values or count.
        std::vector<std::string> v{cmd.substr(3), w[1], std::to_string(space),
                                   std::to_string(addr)};
        v.insert(v.end(), w.begin() + 5, w.end());
        return execute_words(v);
    }
    return execute_words(w);
}

// Two words show the board, four or seven set it first; the answer is the state after that.
std::string Simulator::cmd_board(Card &card, const std::vector<std::string> &w) {
    if (w.size() != 2 && w.size() != 4 && w.size() != 7)
        return "! usage: board NAME [REV SLOTS [W0 W1 W2]]\n";
    if (w.size() > 2) {
        // Filled completely before set_board, so a bad value leaves the card's board as it was.
        // Without W0 to W2 the feature words keep the defaults of Board.
        Board b;
        b.present = true;
        if (!number(w[2], b.revision) || !parse_int(w[3], b.slots) || b.slots > 16)
            return "! usage: board NAME [REV SLOTS [W0 W1 W2]]\n";
        for (std::size_t i = 4; i < w.size(); ++i)
            if (!number(w[i], b.w[i - 4])) return "! bad value " + w[i] + "\n";
        card.set_board(b);
    }
    const Board &b = card.board();
    char buf[96];
    std::snprintf(buf, sizeof buf, "* board %s 0x%08x %d 0x%08x 0x%08x 0x%08x\n",
                  card.name().c_str(), b.revision, b.slots, b.w[0], b.w[1], b.w[2]);
    return buf;
}

// Carries out the commands that work on one card. The caller has to make sure that w[1] names an
// existing card, since the lookup result is used directly; execute does so.
std::string Simulator::execute_words(const std::vector<std::string> &w) {
    const std::string &cmd = w[0];
    SimCard *c = find(w[1]);
    Card &card = *c->card;

    if (cmd == "poke" || cmd == "peek" || cmd == "pokeb" || cmd == "peekb" || cmd == "fill") {
        std::uint32_t space, addr;
        if (w.size() < 4 || !parse_space(w[2], card.persona(), space) || !number(w[3], addr))
            return "! usage: " + cmd + " NAME SPACE ADDR ...\n";
        // Distance between neighbouring items in this space, as the card defines it. With a step
        // of 4, items go to A, A+4, A+8; with a step of 1, to A, A+1, A+2.
        std::uint32_t step = static_cast<std::uint32_t>(card.step(space));
        if (cmd == "poke") {
            for (std::size_t i = 4; i < w.size(); ++i) {
                std::uint32_t v;
                // Values are stored as they are parsed, so those before a bad one are already in
                // the card's memory.
                if (!number(w[i], v)) return "! bad value " + w[i] + "\n";
                std::uint8_t item[4];
                std::memcpy(item, &v, 4);
                card.store(space, addr + static_cast<std::uint32_t>(i - 4) * step, item, 4);
            }
            return "* ok\n";
        }
        if (cmd == "fill") {
            std::uint32_t n, first, inc = 1;
            // The limit of 1 << 24, or 16777216 items, keeps a mistyped count from filling the
            // host's memory.
            if (w.size() < 6 || w.size() > 7 || !number(w[4], n) || n > (1u << 24) ||
                !number(w[5], first) || (w.size() == 7 && !number(w[6], inc)))
                return "! usage: fill NAME SPACE ADDR N FIRST [INC]\n";
            for (std::uint32_t i = 0; i < n; ++i) {
                // Unsigned arithmetic wraps, so a sequence can also run down: FIRST 5 with INC 2
                // gives 5, 7, 9, and with INC 0xffffffff gives 5, 4, 3.
                std::uint32_t v = first + i * inc;
                std::uint8_t item[4];
                std::memcpy(item, &v, 4);
                card.store(space, addr + i * step, item, 4);
            }
            return "* ok\n";
        }
        if (cmd == "peek") {
            std::uint32_t n = 1;
            // Smaller than the limit of fill because each item becomes 11 characters of answer,
            // about 11.5 million at the full 1 << 20.
            if (w.size() > 4 && (!number(w[4], n) || n > (1u << 20))) return "! bad count\n";
            std::string out = "*";
            char buf[16];
            for (std::uint32_t i = 0; i < n; ++i) {
                std::uint8_t item[4];
                card.load(space, addr + i * step, item, 4);
                std::uint32_t v;
                std::memcpy(&v, item, 4);
                std::snprintf(buf, sizeof buf, " 0x%08x", v);
                out += buf;
            }
            return out + "\n";
        }
        if (cmd == "pokeb") {
            std::vector<std::uint8_t> b;
            if (w.size() != 5 || !parse_hex(w[4], b) || b.empty() || b.size() > 24)
                return "! usage: pokeb NAME SPACE ADDR HEX (1 to 24 bytes)\n";
            // One item at one address whatever its length, unlike poke, which spreads its values
            // by the step of the space.
            card.store(space, addr, b.data(), static_cast<int>(b.size()));
            return "* ok\n";
        }
        std::uint32_t width;
        if (w.size() != 5 || !number(w[4], width) || width < 1 || width > 24)
            return "! usage: peekb NAME SPACE ADDR WIDTH (1 to 24)\n";
        std::vector<std::uint8_t> b(width);
        card.load(space, addr, b.data(), static_cast<int>(width));
        return "* " + hex(b, b.size()) + "\n";
    }
    if (cmd == "clear") {
        card.clear_memory();
        return "* ok\n";
    }
    if (cmd == "personality") {
        std::uint32_t sub;
        PersonalityResult r;
        // The range of 255 matches the p<sub> form of parse_space. At most seven words are
        // allowed, which keeps the index into details between 0 and 2.
        if (w.size() < 4 || w.size() > 7 || !number(w[2], sub) || sub > 255 ||
            !number(w[3], r.result))
            return "! usage: personality NAME SUB RESULT [D1 [D2 [D3]]]\n";
        for (std::size_t i = 4; i < w.size(); ++i)
            if (!number(w[i], r.details[i - 4])) return "! bad value " + w[i] + "\n";
        card.set_personality(sub, r);
        return "* ok\n";
    }
    if (cmd == "faults-clear") {
        card.clear_faults();
        return "* ok\n";
    }
    if (cmd == "refuse") {
        if (w.size() != 3 || (w[2] != "on" && w[2] != "off"))
            return "! usage: refuse NAME on|off\n";
        std::string err = set_refusing(*c, w[2] == "on");
        return err.empty() ? "* " + describe(*c) + "\n" : "! " + err + "\n";
    }
    if (cmd == "kick") {
        close_card_conns(*c, "shut");
        return "* ok\n";
    }
    if (cmd == "txn") return "* " + std::to_string(card.transactions()) + "\n";
    if (cmd == "conns") {
        // Closed connections stay in the list until the end of the round, so they are left out;
        // conns sent right after kick then answers 0. Draining ones still count.
        long n = std::count_if(conns_.begin(), conns_.end(),
                               [&](const CardConn &k) { return k.card == c && !k.dead; });
        return "* " + std::to_string(n) + "\n";
    }
    if (cmd == "log-clear") {
        card.clear_log();
        return "* ok\n";
    }
    return "! unknown command " + cmd + " (try help)\n";
}

// Starts from the settings of an existing card, so options that are not given keep their values,
// including a port number the kernel chose earlier. Nothing is applied until all options have been
// read.
std::string Simulator::cmd_card(const std::vector<std::string> &w) {
    if (w.size() < 3 || (w[2] != "gen1" && w[2] != "gen2"))
        return "! usage: card NAME gen1|gen2 [addr=A] [port1=N] [port2=N] [rcvbuf=N]\n";
    SimCard *old = find(w[1]);
    std::string address = old ? old->ports.address : "127.0.0.1";
    int port1 = old ? old->ports.port1 : 0;
    // A card defined as a pair goes back to -1, so a new port1 moves its second port along with
    // it.
    int port2 = old ? (old->ports.pair ? -1 : old->ports.port2) : 0;
    int rcvbuf = old ? old->ports.rcvbuf : 0;
    for (std::size_t i = 3; i < w.size(); ++i) {
        auto eq = w[i].find('=');
        if (eq == std::string::npos) return "! bad option " + w[i] + "\n";
        std::string key = w[i].substr(0, eq), val = w[i].substr(eq + 1);
        bool ok = true;
        // Port numbers are limited to 65535 here because bind_socket narrows them to 16 bits. The
        // +1 form has to be tested before the plain port2.
        if (key == "addr")
            address = val;
        else if (key == "port1")
            ok = parse_int(val, port1) && port1 < 65536;
        else if (key == "port2" && val == "+1")
            port2 = -1;
        else if (key == "port2")
            ok = parse_int(val, port2) && port2 < 65536;
        else if (key == "rcvbuf")
            ok = parse_int(val, rcvbuf);
        else
            ok = false;
        if (!ok) return "! bad option " + w[i] + "\n";
    }
    std::string err = define_card(w[1], w[2] == "gen1" ? Persona::Gen1 : Persona::Gen2, address,
                                  port1, port2, rcvbuf);
    if (!err.empty()) return "! " + err + "\n";
    return "* " + describe(*find(w[1])) + "\n";
}

// Lists log entries from index FROM on, with at most MAX bytes of each as hex.
std::string Simulator::cmd_log(const std::vector<std::string> &w) {
    if (w.size() < 2 || w.size() > 4) return "! usage: log NAME [FROM [MAX]]\n";
    SimCard *c = find(w[1]);
    if (!c) return "! no card " + w[1] + "\n";
    std::uint64_t from = 0, max = ~std::uint64_t{0};
    if (w.size() > 2 && !number(w[2], from)) return "! bad index " + w[2] + "\n";
    if (w.size() > 3 && !number(w[3], max)) return "! bad byte count " + w[3] + "\n";
    std::string out;
    for (const LogEntry &e : c->card->log_entries()) {
        if (e.index < from) continue;
        // The length is that of the whole entry even when MAX shortens the hex, so a reader can
        // tell that bytes were left out.
        out += std::to_string(e.index) + " " + std::to_string(e.conn) + " " + e.kind + " " +
               std::to_string(e.txn) + " " + std::to_string(e.bytes.size()) + " " +
               hex(e.bytes, static_cast<std::size_t>(std::min<std::uint64_t>(max, SIZE_MAX))) +
               "\n";
    }
    // The closing line gives the index to pass as FROM next time, so a client can follow the log
    // without gaps or repeats.
    return out + "* next " + std::to_string(c->card->next_log_index()) + "\n";
}

// Translates the command into a Fault and attaches it to one future transaction. The card acts on
// it when that request comes, and pump carries out what concerns timing and closing.
std::string Simulator::cmd_fault(const std::vector<std::string> &w) {
    if (w.size() < 4) return "! usage: fault NAME K KIND [ARG]\n";
    SimCard *c = find(w[1]);
    if (!c) return "! no card " + w[1] + "\n";
    std::uint64_t k;
    if (!number(w[2], k) || k < 1) return "! bad transaction " + w[2] + "\n";
    const std::string &kind = w[3];
    bool gen1 = c->card->persona() == Persona::Gen1;
    Fault f{Fault::Drop, 0, {}};
    // For kinds with one number: fails unless exactly one argument follows, so extra words are
    // refused too.
    auto arg = [&](std::uint32_t &v) { return w.size() == 5 && number(w[4], v); };
    bool ok = true;
    if (kind == "nack") {
        f.kind = Fault::State;
        // A refusal looks different in each generation: a combination of state bits in the first,
        // the plain state value 1 in the other.
        f.value = gen1 ? kGen1Nack : 1;
        ok = w.size() == 4;
    } else if (kind == "error" || kind == "state") {
        f.kind = Fault::State;
        // The state is a single byte in the reply, hence the limit.
        ok = arg(f.value) && f.value < 256;
    } else if (kind == "count") {
        f.kind = Fault::Count;
        ok = arg(f.value);
    } else if (kind == "magic") {
        f.kind = Fault::Magic;
        ok = arg(f.value);
    } else if (kind == "payload-sz") {
        f.kind = Fault::PayloadSz;
        ok = arg(f.value);
    } else if (kind == "set") {
        f.kind = Fault::SetBytes;
        ok = w.size() == 6 && number(w[4], f.value) && f.value < 65536 &&
             parse_hex(w[5], f.bytes) && !f.bytes.empty();
    } else if (kind == "truncate") {
        f.kind = Fault::Truncate;
        ok = arg(f.value);
    } else if (kind == "close") {
        // The same as truncate with the value left at 0: no byte of the reply is sent before the
        // connection closes.
        f.kind = Fault::Truncate;
        ok = w.size() == 4;
    } else if (kind == "drop") {
        f.kind = Fault::Drop;
        ok = w.size() == 4;
    } else if (kind == "delay") {
        f.kind = Fault::Delay;
        // Milliseconds, so at most ten minutes; stall and dribble have the same upper limit.
        ok = arg(f.value) && f.value <= 600000;
    } else if (kind == "stall") {
        f.kind = Fault::Stall;
        ok = arg(f.value) && f.value <= 600000;
    } else if (kind == "dribble") {
        f.kind = Fault::Dribble;
        // Zero is refused because flush takes a dribble time of 0 to mean an ordinary reply sent
        // in one piece.
        ok = arg(f.value) && f.value > 0 && f.value <= 600000;
    } else if (kind == "mute") {
        f.kind = Fault::Mute;
        ok = w.size() == 4;
    } else {
        return "! unknown fault " + kind + "\n";
    }
    if (!ok) return "! bad arguments of fault " + kind + "\n";
    // K counts from the transactions taken so far: after 10 of them, K = 1 hits number 11. The
    // answer shows this absolute number, which can be matched with the TXN column of the log.
    std::uint64_t txn = c->card->transactions() + k;
    c->card->add_fault(txn, f);
    return "* fault " + w[1] + " " + std::to_string(txn) + " " + kind + "\n";
}

} // namespace klv3sim
