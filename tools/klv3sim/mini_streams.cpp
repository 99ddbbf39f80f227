// The Mini card's result streams: frames with their 16-byte headers,
// scaler frames and 8192-byte event-list blocks, with faults.

#include "mini_streams.h"
#include "simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>

namespace klv3sim {
namespace {

constexpr const char *kUsage =
    "! usage: mini NAME listen BASE | status | close STREAM | frame STREAM TF [OPTIONS] | "
    "block OPTIONS\n";

// Opens one listening socket per stream on consecutive ports, so base 30000 gives 30001, 30002 and
// 30003. Returns an empty string on success, otherwise the text for the reply.
std::string listen_all(MiniStreams &m, const std::string &address, int base) {
    for (int s = 0; s < 3; ++s) {
        // The old sockets of the stream go first: a repeated listen on the same base could not
        // bind while the earlier listener still held the port.
        m.conn[s].reset();
        m.listen[s].reset();
        // The listener must be non-blocking, because take() accepts until accept4 fails and would
        // hang on an empty queue otherwise.
        ko::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) return std::string("socket: ") + std::strerror(errno);
        // Lets the port be bound again while earlier connections on it linger in TIME_WAIT.
        const int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(base + 1 + s));
        if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
            return "bad address " + address;
        if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            ::listen(fd.get(), 4) != 0)
            return "cannot listen on port " + std::to_string(base + 1 + s) + ": " +
                   std::strerror(errno);
        m.listen[s] = std::move(fd);
    }
    // Set only after the three sockets listen. The other commands take a negative base as "not
    // listening".
    m.base = base;
    return {};
}

// Takes the connections that wait (the newest one of a stream wins).
void take(MiniStreams &m) {
    // The queue is drained, not just its head: with two connections waiting, the second assignment
    // replaces the first. The accepted sockets do not inherit the non-blocking mode on Linux, so
    // later sends on them block.
    for (int s = 0; s < 3; ++s) {
        if (!m.listen[s]) continue;
        for (;;) {
            const int fd = ::accept4(m.listen[s].get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            m.conn[s] = ko::unique_fd(fd);
        }
    }
}

// Drops the connections the host has closed (nothing of a result stream
// is ever sent by the host, so readable means closed).
void forget_closed(MiniStreams &m) {
    for (int s = 0; s < 3; ++s) {
        if (!m.conn[s]) continue;
        // The zero timeout keeps this a pure look at the socket, and a quiet connection is kept.
        pollfd p{m.conn[s].get(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) continue;
        char byte;
        // POLLHUP needs both directions closed, so a host that closed only its sending side is
        // found by the recv that returns 0. MSG_PEEK leaves any byte that did arrive in the queue.
        if ((p.revents & (POLLHUP | POLLERR)) ||
            ::recv(m.conn[s].get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
            m.conn[s].reset();
    }
}

// Waits up to 5 s for a connection of stream s.
bool wait_conn(MiniStreams &m, int s) {
    // Fifty rounds of at most 100 ms make the 5 s. The poll returns early when a connection
    // arrives, and the next round accepts it. The stream must be listening, which the callers
    // ensure by testing base first.
    for (int i = 0; i < 50 && !m.conn[s]; ++i) {
        take(m);
        if (m.conn[s]) break;
        pollfd p{m.listen[s].get(), POLLIN, 0};
        ::poll(&p, 1, 100);
    }
    return static_cast<bool>(m.conn[s]);
}

// Sends the bytes in full or returns an error text. The stream index counts from 0 here, while the
// messages and commands count from 1.
std::string send_all(MiniStreams &m, int s, const std::vector<std::uint8_t> &bytes) {
    if (!wait_conn(m, s)) return "no connection on stream " + std::to_string(s + 1);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of a large frame, so the loop continues from done. MSG_NOSIGNAL
        // turns a connection closed by the host into an EPIPE error instead of a SIGPIPE that
        // would end the simulator.
        const ssize_t n =
            ::send(m.conn[s].get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::string("send: ") + std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// KEY=VALUE options (numbers in C notation) and bare flags (value 1).
std::map<std::string, std::uint64_t> options(const std::vector<std::string> &w, std::size_t from) {
    // A key given twice keeps its last value. stoull throws on a value that does not start with a
    // number, and mini_command answers that with the usage text. Base 0 reads 0x10 as 16 and 010
    // as 8.
    std::map<std::string, std::uint64_t> o;
    for (std::size_t i = from; i < w.size(); ++i) {
        const auto eq = w[i].find('=');
        if (eq == std::string::npos)
            o[w[i]] = 1;
        else
            o[w[i].substr(0, eq)] = std::stoull(w[i].substr(eq + 1), nullptr, 0);
    }
    return o;
}

// An absent option gives def, so unknown keys are never reported, merely not looked up.
std::uint64_t get(const std::map<std::string, std::uint64_t> &o, const char *k, std::uint64_t def) {
    const auto it = o.find(k);
    return it == o.end() ? def : it->second;
}

// Appends the bytes of v in host order without padding. The type of the argument sets the field
// width, so callers cast to the exact size they want on the wire.
template <typename T> void put(std::vector<std::uint8_t> &b, T v) {
    const auto at = b.size();
    b.resize(at + sizeof v);
    std::memcpy(b.data() + at, &v, sizeof v);
}

// "frame STREAM TF": stream 2 (histogram frames) sends chans blocks of
// `words` words, word i of channel c = value + c*65536 + i; stream 3
// (scalers) sends chans*8 words, word = value + c*8 + s.
std::vector<std::uint8_t> frame_bytes(int stream, std::uint64_t tf,
                                      const std::map<std::string, std::uint64_t> &o) {
    // The header is status at byte 0, the 64-bit frame number at byte 4 and the marker word at
    // byte 12. With the defaults, stream 2 then carries 2 x 4096 words, 32784 bytes in all.
    std::vector<std::uint8_t> b;
    put(b, static_cast<std::uint32_t>(get(o, "status", 0x8c000000u)));
    std::uint64_t frame = tf;
    // The descriptor overrun travels in the top bit of the frame number, while the plain overrun
    // is bit 31 of the marker word, above the two marker bits.
    if (get(o, "desc-overrun", 0)) frame |= std::uint64_t{1} << 63;
    put(b, frame);
    std::uint32_t w3 = static_cast<std::uint32_t>(get(o, "markers", 0) & 3u);
    if (get(o, "overrun", 0)) w3 |= 0x80000000u;
    put(b, w3);
    const auto chans = static_cast<std::uint32_t>(get(o, "chans", 2));
    const auto value = static_cast<std::uint32_t>(get(o, "value", 0));
    if (stream == 2) {
        const auto words = static_cast<std::uint32_t>(get(o, "words", 4096));
        for (std::uint32_t c = 0; c < chans; ++c)
            for (std::uint32_t i = 0; i < words; ++i) put(b, value + c * 65536u + i);
    } else {
        for (std::uint32_t c = 0; c < chans; ++c)
            for (std::uint32_t s = 0; s < 8; ++s) put(b, value + c * 8u + s);
    }
    return b;
}

// "block": one event-list block: the header words of a frame (time stamp,
// auxiliary index, time frame, channel with end-of-frame and marker bits),
// `events` events of energies energy, energy+1, ... and filler.  `bad`
// makes word 0 a filler (a block out of step).
std::vector<std::uint8_t> block_bytes(const std::map<std::string, std::uint64_t> &o) {
    std::vector<std::uint16_t> words;
    // Each 16-bit word has its type in the top four bits and 12 bits of data below; higher data
    // bits are cut off here, so callers only shift. A time stamp of 0x12345678 becomes 0xa678,
    // 0xb345 and 0xc012.
    auto word = [&](unsigned type, std::uint64_t d) {
        words.push_back(static_cast<std::uint16_t>((type << 12) | (d & 0xfffu)));
    };
    const std::uint64_t ts = get(o, "ts", 0), aux = get(o, "aux", 0), tf = get(o, "tf", 0);
    const std::uint64_t chan = get(o, "chan", 0);
    word(10, ts);
    word(11, ts >> 12);
    word(12, (ts >> 24) & 0x3f);
    word(2, aux >> 12);
    word(3, (aux >> 24) & 0xf);
    word(4, tf);
    word(5, tf >> 12);
    word(6, tf >> 24);
    // This word collects what is left: time frame bits 60-63, end of frame in bit 4, marker in bit
    // 5 and the channel in bits 8-11. Channel 3 with eof gives 0x9310.
    word(9, ((tf >> 60) & 0xf) | (get(o, "eof", 0) ? 0x10 : 0) | (get(o, "marker", 0) ? 0x20 : 0) |
                ((chan & 0xf) << 8));
    word(7, tf >> 36);
    word(8, tf >> 48);
    const std::uint64_t energy = get(o, "energy", 0);
    // Eleven header words are in place, so at most 4085 events fit and further ones are dropped.
    // Energies wrap at 4096 through the 12-bit mask.
    for (std::uint64_t i = 0; i < get(o, "events", 0) && words.size() < 4096; ++i)
        word(0, energy + i);
    while (words.size() < 4096) word(15, 0);
    // Overwrites the first time stamp word and leaves the length alone, so the block is still 8192
    // bytes.
    if (get(o, "bad", 0)) words[0] = 0xf000;
    std::vector<std::uint8_t> b(8192);
    std::memcpy(b.data(), words.data(), 8192);
    return b;
}

} // namespace

std::string send_histogram_frame(MiniStreams &m, std::uint64_t tf,
                                 const std::vector<std::vector<std::uint32_t>> &channels) {
    // Runs outside mini_command, so it makes the same two preparations: the base test, then
    // take(), which lets a newly made connection replace an older one before the send.
    if (m.base < 0) return "not listening";
    take(m);
    std::vector<std::uint8_t> b;
    put(b, std::uint32_t{0x8c000000u});
    put(b, tf);
    put(b, std::uint32_t{0});
    // The channels follow one another without separators or lengths, so the receiver has to know
    // the words per channel.
    for (const auto &words : channels)
        for (std::uint32_t v : words) put(b, v);
    return send_all(m, 1, b);
}

std::string mini_command(Simulator &sim, const std::vector<std::string> &w) {
    if (w.size() < 3) return kUsage;
    SimCard *c = sim.find(w[1]);
    if (!c) return "! no card " + w[1] + "\n";
    MiniStreams &m = c->mini;
    const std::string head = "mini " + w[1] + " ";
    try {
        // Handled before the base test below, since this is the command that sets the base.
        if (w[2] == "listen" && w.size() == 4) {
            const std::string err = listen_all(m, c->ports.address, std::stoi(w[3], nullptr, 0));
            if (!err.empty()) return "! " + head + err + "\n";
            return "* " + head + "listening " + std::to_string(m.base) + "\n";
        }
        if (m.base < 0) return "! " + head + "not listening\n";
        // Accepting first means that status, close and the sends act on the newest connection.
        take(m);
        if (w[2] == "status") {
            forget_closed(m);
            std::string out = "* " + head + "connected";
            for (int s = 0; s < 3; ++s) out += m.conn[s] ? " 1" : " 0";
            return out + "\n";
        }
        if (w[2] == "close" && w.size() == 4) {
            const int s = std::stoi(w[3]);
            if (s < 1 || s > 3) return kUsage;
            // A connection that was still waiting was accepted just above and is closed as well.
            // Closing a stream without a connection also answers "closed".
            if (m.conn[s - 1]) ::shutdown(m.conn[s - 1].get(), SHUT_RDWR);
            m.conn[s - 1].reset();
            return "* " + head + "closed " + w[3] + "\n";
        }
        if (w[2] == "frame" && w.size() >= 5) {
            const int s = std::stoi(w[3]);
            // Stream 1 carries event-list blocks, so frames go only to 2 and 3.
            if (s != 2 && s != 3) return kUsage;
            const std::string err =
                send_all(m, s - 1, frame_bytes(s, std::stoull(w[4], nullptr, 0), options(w, 5)));
            if (!err.empty()) return "! " + head + err + "\n";
            return "* " + head + "sent frame " + w[4] + "\n";
        }
        if (w[2] == "block") {
            const std::string err = send_all(m, 0, block_bytes(options(w, 3)));
            if (!err.empty()) return "! " + head + err + "\n";
            return "* " + head + "sent block\n";
        }
    } catch (const std::exception &) {
        // Reached when stoi or stoull rejects a number in the command or its options.
        return kUsage;
    }
    return kUsage;
}

} // namespace klv3sim
