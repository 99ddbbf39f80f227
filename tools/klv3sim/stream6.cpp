/*
 * Plays stream 6 of a card: a range of a buffer is cut into frames and sent as UDP datagrams, with
 * faults worked in on request. command() takes the definition first, then starts and resends. For
 * each of those, send() copies what it needs into a Plan and hands it to one background thread,
 * which takes up queued resends after the transmission under way. No buffer contents are stored:
 * the bytes are computed as they are sent, from a pattern with written sample runs laid over it.
 * control() takes the text commands that set sizes, samples and faults for later transmissions.
 */
#include "stream6.h"

#include "card.h"
#include "dma_status.h"
#include "numbers.h"
#include "simulator.h"
#include "udp_emitter.h"

#include "klv3/transport/kelvane3_fem_protocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>

namespace klv3sim {

// Everything the sending thread needs, copied out of the card when a
// transmission is asked for: the thread never touches the card.
struct Stream6::Plan {
    sockaddr_in from{}, to{};
    std::size_t packet_bytes = 0; // data bytes per datagram
    bool farm = false;
    bool big_endian = false; // samples leave high byte first
    int card_no = 0, buffer = 0;
    // All in bytes: the transfer starts at addr in the buffer, is size long and is cut into frames
    // of block, the last of which may be shorter.
    std::uint64_t addr = 0, size = 0, block = 0;
    std::uint64_t first = 0, count = 0;      // frames of the transfer to send
    std::uint32_t number = 0;                // the frame number of the first one
    // Shared, not copied: set_samples() puts a new set in place of the old one and leaves the one
    // held here as it was.
    std::shared_ptr<const SampleRuns> pokes; // null: none
    // Sorted by frame, because run() walks them once alongside the frames.
    std::vector<Fault> faults;               // by frame
    std::int64_t gap_ns = 0;
    std::uint64_t lose_ppm = 0; // datagrams lost at random, per million
    std::uint64_t lose_seed = 0;
    bool drop_last = false; // the transmission's last datagram is lost
};

namespace {

constexpr std::uint32_t kStream = 6;
// Flags in the top bits of a datagram's last word; the low 28 bits hold the packet's number within
// its frame.
constexpr std::uint32_t kStartBit = 1u << 31, kEndBit = 1u << 30, kPaddedBit = 1u << 29;

// Decided by bits 16 to 23 of the board revision being zero. send() reads the byte order from a
// register for these boards and sends low byte first for the others.
bool kelvane3(const Card &card) {
    return ((card.board().revision >> 16) & 0xff) == 0;
}

// Samples go in pairs that share the pair number m. The even one holds the low 16 bits of m, the
// odd one the card, the buffer and bits 16 to 23 of m. With card 3 and buffer 2, samples 4 and 5
// (m = 2) are 0x0002 and 0x3200; sample 131073 (m = 65536) is 0x3201.
std::uint16_t pattern(int card_no, int buffer, std::uint64_t n) {
    const std::uint64_t m = n / 2;
    if (n % 2 == 0) return static_cast<std::uint16_t>(m & 0xFFFF);
    return static_cast<std::uint16_t>((card_no & 15) << 12 | (buffer & 15) << 8 |
                                      ((m >> 16) & 0xFF));
}

// The byte at offset o of the buffer's sample v (sample o / 2) as the card
// sends it.
std::uint8_t sample_byte(const Stream6::Plan &p, std::uint64_t o, std::uint16_t v) {
    // Big-endian puts the high byte at even offsets, little-endian at odd ones; one comparison
    // covers both.
    const bool high_first = (o % 2 == 0) == p.big_endian;
    return static_cast<std::uint8_t>(high_first ? v >> 8 : v);
}

// Bytes [at, at + n) of the buffer as the card sends them: the pattern,
// whole sample pairs at a time, then the poked and loaded runs over it.
void buffer_bytes(const Stream6::Plan &p, std::uint64_t at, std::size_t n, std::uint8_t *out) {
    // Single bytes until the offset is a multiple of 4, where a sample pair begins. Datagrams can
    // start anywhere, even in the middle of a sample, since the transfer's address is not rounded.
    std::size_t i = 0;
    for (; i < n && (at + i) % 4 != 0; ++i)
        out[i] = sample_byte(p, at + i, pattern(p.card_no, p.buffer, (at + i) / 2));
    const std::uint32_t high =
        static_cast<std::uint32_t>((p.card_no & 15) << 12 | (p.buffer & 15) << 8);
    // Swaps the two bytes of a 16-bit value for big-endian output. v must not exceed 0xFFFF, or
    // the bits above would spill into the other sample of the pair.
    auto wire = [&](std::uint32_t v) {
        return p.big_endian ? static_cast<std::uint32_t>(((v & 0xFF) << 8) | (v >> 8)) : v;
    };
    for (; i + 4 <= n; i += 4) {
        const std::uint64_t m = (at + i) / 4;
        const std::uint32_t even = wire(static_cast<std::uint32_t>(m & 0xFFFF));
        const std::uint32_t odd = wire(high | static_cast<std::uint32_t>((m >> 16) & 0xFF));
        const std::uint32_t pair = even | odd << 16; // the first sample's bytes first
        std::memcpy(out + i, &pair, 4);
    }
    for (; i < n; ++i) out[i] = sample_byte(p, at + i, pattern(p.card_no, p.buffer, (at + i) / 2));
    if (!p.pokes || p.pokes->empty() || n == 0) return;
    // The end is rounded up so that a half sample counts: bytes 3 to 6 (at = 3, n = 4) touch
    // samples 1 to 3, giving first = 1 and end = 4. The byte check in the inner loop then leaves
    // out bytes 2 and 7.
    const std::uint64_t first = at / 2, end = (at + n + 1) / 2; // samples touched
    // The run wanted first may begin before this range and reach into it, so the search steps back
    // by one. One step is enough because set_samples() keeps the runs from overlapping; a run that
    // ends too early gives an empty loop.
    auto it = p.pokes->upper_bound(first);
    if (it != p.pokes->begin()) --it;
    for (; it != p.pokes->end() && it->first < end; ++it) {
        const std::uint64_t r0 = it->first, r1 = r0 + it->second.size();
        for (std::uint64_t s = std::max(r0, first); s < std::min(r1, end); ++s)
            for (std::uint64_t o = 2 * s; o < 2 * s + 2; ++o)
                if (o >= at && o < at + n) out[o - at] = sample_byte(p, o, it->second[s - r0]);
    }
}

// Appends the word in the host's byte order, which is low byte first on a little-endian host. The
// samples' byte order has no effect here.
void put32(std::vector<std::uint8_t> &b, std::uint32_t v) {
    std::uint8_t le[4];
    std::memcpy(le, &v, 4);
    b.insert(b.end(), le, le + 4);
}

// With any_packet the packet number is ignored, as for the start and end faults, which are given
// by frame alone. Of several matches the first in the list wins.
const Stream6::Fault *find_fault(std::span<const Stream6::Fault> faults, Stream6::Fault::Kind k,
                                 std::uint64_t frame, std::uint64_t packet, bool any_packet) {
    for (const auto &f : faults)
        if (f.kind == k && f.frame == frame && (any_packet || f.packet == packet)) return &f;
    return nullptr;
}

} // namespace

// Puts words together by arithmetic, so the host's byte order does not matter: bytes 12 34 56 78
// (hex) give 0x12345678 if big_endian, else 0x78563412. One to three bytes left over at the end
// are ignored.
std::vector<std::uint32_t> payload_words(std::span<const std::uint8_t> bytes, bool big_endian) {
    std::vector<std::uint32_t> w(bytes.size() / 4);
    for (std::size_t i = 0; i < w.size(); ++i) {
        const std::uint8_t *b = bytes.data() + 4 * i;
        w[i] = big_endian ? std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                                std::uint32_t{b[2]} << 8 | b[3]
                          : std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 |
                                std::uint32_t{b[1]} << 8 | b[0];
    }
    return w;
}

// Ends the transmission and discards the queued resends. Must not be called on the sending thread,
// which would then join itself.
void Stream6::stop() {
    stop_ = true;
    // Joined before the mutex is taken: the thread locks it on its way out, so holding it here
    // would deadlock. run() closes the socket it was given; those still in the queue are closed
    // below.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(queue_mutex_);
    for (auto &q : queue_) ::close(q.second);
    queue_.clear();
    sending_ = false;
    stop_ = false;
}

// Bit 31 of a 4-byte store to address 15 of the RDMA space sets the frame counter back to 0, so
// the next transmission numbers its frames from 0. Plans already made keep their numbers.
void Stream6::on_store(const Card &card, std::uint32_t space, std::uint32_t address,
                       const std::uint8_t *item, int width) {
    const std::uint32_t rdma_space =
        card.persona() == Persona::Gen1 ? std::uint32_t{BUS_RDMA} : std::uint32_t{KLV4_BUS_RDMA};
    if (space != rdma_space || address != 15 || width != 4) return;
    std::uint32_t v;
    std::memcpy(&v, item, 4);
    if (v & 0x80000000u) counter_ = 0;
}

// Returns no value for what is not answered here, and otherwise a status: 0 done, 1 too few words,
// 2 no definition yet, 3 a bad resend range.
std::optional<std::uint32_t> Stream6::command(Card &card, std::uint32_t sub, std::uint32_t mask,
                                              std::span<const std::uint32_t> words) {
    if (sub == 1) { // reset of streams
        // A reset acts whenever stream 6 is among the streams in the mask, and still returns no
        // value. The definition is forgotten, so a start needs a new one.
        if (mask & (1u << kStream)) {
            stop();
            built_ = false;
        }
        return std::nullopt;
    }
    if (mask != (1u << kStream) || (sub != 3 && sub != 4 && sub != 9)) return std::nullopt;
    if (sub == 3) {
        if (words.size() < 4) return 1;
        // The old transmission ends before its definition is replaced.
        stop();
        source_ = static_cast<int>(words[0]);
        addr_ = words[1];
        const std::uint64_t have = load_stream_def(card, source_).data_size;
        // A size of 0 means the rest of the source buffer from addr_ on, and nothing if addr_ lies
        // at or past its end. A block of 0 means the default set by control().
        size_ = words[2] != 0 ? words[2] : (have > addr_ ? have - addr_ : 0);
        block_ = words[3] != 0 ? words[3] : default_block_;
        // Rounded up, so a short last frame counts: 10000 bytes in blocks of 4096 make 3 frames,
        // the last of 1808 bytes.
        frames_ = (size_ + block_ - 1) / block_;
        built_ = true;
        DMAStream d{};
        d.state = 1;
        d.is_tx = 1;
        d.num_desc = static_cast<std::uint32_t>(frames_);
        d.data_start = static_cast<std::uint32_t>(addr_);
        d.data_size = static_cast<std::uint32_t>(size_);
        d.max_block_bytes = static_cast<std::uint32_t>(block_);
        d.defined_desc = static_cast<std::int32_t>(frames_);
        d.transfer_start = static_cast<std::uint32_t>(addr_);
        d.transfer_size = static_cast<std::uint32_t>(size_);
        d.num_frames = static_cast<std::int32_t>(frames_);
        d.frame_rule = FrameByBytes;
        store_stream_def(card, kStream, d);
        return 0;
    }
    if (!built_) return 2; // nothing to send
    if (sub == 4) {
        ++starts_;
        send(card, 0, frames_, false);
        return 0;
    }
    // Added in 64 bits so that the sum cannot wrap past the check. With 3 frames, first 1 and
    // count 2 is accepted, first 2 and count 2 is refused.
    if (words.size() < 2 || words[1] == 0 || std::uint64_t{words[0]} + words[1] > frames_) return 3;
    // Counted and logged before no_resend_ is looked at, so an ignored request still shows in the
    // status and is answered with 0.
    ++resends_;
    resend_log_.emplace_back(words[0], words[1]);
    if (!no_resend_) send(card, words[0], words[1], true);
    return 0;
}

// A start cuts off whatever is being sent; a resend waits its turn behind it.
void Stream6::send(Card &card, std::uint64_t first, std::uint64_t count, bool resend) {
    if (!resend) stop();
    // Numbers are taken when the transmission is asked for, and resent frames get new ones: after
    // a start of 3 frames numbered 0 to 2, a resend of frame 1 goes out as number 3.
    const std::uint32_t number = counter_;
    counter_ += static_cast<std::uint32_t>(count);
    auto plan = std::make_shared<Plan>();
    const Link link = link_of(card);
    plan->from = link.from;
    plan->to = link.to;
    plan->farm = (rdma(card, 15) & 0x20) != 0;
    // In farm mode the destination comes from entry 255 of the port and address tables, not from
    // the link.
    if (plan->farm) {
        const std::uint32_t port = rdma(card, 0x10000 + 255), ip = rdma(card, 0x10100 + 255);
        plan->to.sin_port = htons(static_cast<std::uint16_t>(port));
        plan->to.sin_addr.s_addr = htonl(ip);
    }
    // At least 8, which also keeps run() from dividing by zero.
    plan->packet_bytes = std::max<std::size_t>(link.datagram_bytes, 8);
    const bool k3 = kelvane3(card);
    const auto [space, address] = card.register_address(k3 ? 15 : 31, 15, 4);
    plan->big_endian = k3 && (card.load_word(space, address) & 2) == 0;
    plan->card_no = pattern_card_;
    plan->buffer = source_;
    plan->addr = addr_;
    plan->size = size_;
    plan->block = block_;
    plan->first = first;
    plan->count = count;
    plan->number = number;
    if (auto it = pokes_.find(source_); it != pokes_.end()) plan->pokes = it->second;
    // Faults of the frames sent go with it; those meant once are used up,
    // one of a kind at a time (the same fault given n times hits the first
    // n transmissions of its frame).
    const auto same = [](const Fault &a, const Fault &b) {
        return a.kind == b.kind && a.frame == b.frame && a.packet == b.packet &&
               a.value == b.value && a.always == b.always;
    };
    for (auto it = faults_.begin(); it != faults_.end();) {
        const bool taken = std::any_of(plan->faults.begin(), plan->faults.end(),
                                       [&](const Fault &f) { return same(f, *it); });
        if (!taken && it->frame >= first && it->frame < first + count) {
            plan->faults.push_back(*it);
            if (!it->always) {
                it = faults_.erase(it);
                continue;
            }
        }
        ++it;
    }
    // Stable, so that faults of one frame stay in the order given and find_fault() picks the
    // earliest.
    std::stable_sort(plan->faults.begin(), plan->faults.end(),
                     [](const Fault &a, const Fault &b) { return a.frame < b.frame; });
    // The register counts steps of 6.4 ns: 100 gives 640 ns. Multiplying before dividing keeps the
    // fraction until the end, so 5 gives 32 and not 30.
    plan->gap_ns = static_cast<std::int64_t>(rdma(card, 13) & 0xFFFF) * 64 / 10;
    plan->lose_ppm = lose_ppm_;
    plan->lose_seed = lose_seeds_();
    // A negative drop_last_ applies to every start, a positive one is counted down. Resends
    // neither lose their last datagram this way nor use up the count.
    if (!resend && drop_last_ != 0) {
        plan->drop_last = true;
        if (drop_last_ > 0) --drop_last_;
    }
    // Comes after the counter and the one-time faults have been dealt with, so a silent
    // transmission uses them up as a sent one does.
    if (silent_) return;

    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Queued resends hold sockets bound to the same source address as the one in use, which the
    // bind needs this option for.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int sndbuf = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&plan->from), sizeof plan->from) != 0) {
        ::close(fd);
        return;
    }
    {
        // The thread clears sending_ under this same mutex once it finds the queue empty. So
        // either it still sees the plan added here, or sending_ is already false and a new thread
        // is started; no resend is left lying in the queue.
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (resend && sending_) {
            queue_.emplace_back(plan, fd);
            return;
        }
    }
    // It must be joined even so: assigning to a std::thread that is still joinable ends the
    // program.
    stop(); // the thread that has finished
    sending_ = true;
    running_ = true;
    thread_ = std::thread([this, plan, fd] {
        std::shared_ptr<const Plan> p = plan;
        int f = fd;
        for (;;) {
            run(p, f);
            std::lock_guard<std::mutex> lock(queue_mutex_);
            if (stop_ || queue_.empty()) {
                sending_ = false;
                running_ = false;
                return;
            }
            std::tie(p, f) = queue_.front();
            queue_.pop_front();
        }
    });
}

void Stream6::run(std::shared_ptr<const Plan> plan, int fd) {
    using Clock = std::chrono::steady_clock;
    const Plan &p = *plan;
    auto due = Clock::now();
    auto transmit = [&](const std::vector<std::uint8_t> &d) {
        if (p.gap_ns > 0) {
            // A gap after each datagram, as the link keeps it: a sender
            // that was held up does not make up for it with a burst.
            auto now = Clock::now();
            while (now < due && !stop_) now = Clock::now();
            due = now + std::chrono::nanoseconds(p.gap_ns);
        }
        ssize_t n;
        // Passing shortages and interrupted calls are tried again until stop_ is set. On other
        // errors the datagram is given up and not counted.
        do {
            n = ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&p.to),
                         sizeof p.to);
        } while (n < 0 && (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) && !stop_);
        if (n >= 0) datagrams_.fetch_add(1);
    };
    std::vector<std::uint8_t> held; // a datagram sent after the next one
    std::vector<std::uint8_t> d;
    // Room for the data and what may follow it: 8 extra bytes, 8 of padding and 8 of trailer.
    d.reserve(p.packet_bytes + 32);
    std::mt19937_64 lose(p.lose_seed);
    auto fault_at = p.faults.begin();
    for (std::uint64_t i = 0; i < p.count && !stop_; ++i) {
        const std::uint64_t frame = p.first + i;
        // The faults of this frame.
        while (fault_at != p.faults.end() && fault_at->frame < frame) ++fault_at;
        auto fault_end = fault_at;
        while (fault_end != p.faults.end() && fault_end->frame == frame) ++fault_end;
        const std::span<const Fault> faults(fault_at, fault_end);
        // Cannot pass p.size, since command() admits only frames below frames_. In a 10000-byte
        // transfer with blocks of 4096, frame 2 starts at 8192 and has 1808 bytes; with 1000 data
        // bytes per datagram it takes two, of 1000 and 808.
        const std::uint64_t frame_at = frame * p.block;
        const std::uint64_t frame_bytes = std::min(p.block, p.size - frame_at);
        const std::uint64_t packets =
            std::max<std::uint64_t>(1, (frame_bytes + p.packet_bytes - 1) / p.packet_bytes);
        for (std::uint64_t k = 0; k < packets && !stop_; ++k) {
            using F = Fault;
            const std::uint64_t at = k * p.packet_bytes;
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(p.packet_bytes, frame_bytes - at));
            d.resize(n);
            buffer_bytes(p, p.addr + frame_at + at, n, d.data());
            if (find_fault(faults, F::Extra, frame, k, false)) d.insert(d.end(), 8, 0xEE);
            // A frame that fits in one datagram carries both the start and the end bit.
            std::uint32_t word = static_cast<std::uint32_t>(k) & 0x0FFFFFFF;
            if (k == 0 && !find_fault(faults, F::NoStart, frame, k, true)) word |= kStartBit;
            if (k + 1 == packets && !find_fault(faults, F::NoEnd, frame, k, true)) word |= kEndBit;
            // The padding is one whole 8-byte unit whatever the remainder: 10 data bytes become
            // 18, and the flag tells that the unit is there.
            if (d.size() % 8 != 0) {
                word |= kPaddedBit;
                std::uint8_t unit[8] = {};
                if (p.farm) unit[0] = 1; // one pad unit
                d.insert(d.end(), unit, unit + 8);
            }
            // Counts on from the plan's number by position in this transmission, not by the
            // frame's index in the transfer. The number and the flag word form the trailer, behind
            // any padding.
            std::uint32_t number = p.number + static_cast<std::uint32_t>(i);
            if (const F *f = find_fault(faults, F::Renumber, frame, k, false)) number = f->value;
            put32(d, number);
            put32(d, word);
            // Cuts off the trailer as well, so nothing in the datagram tells its frame or packet.
            if (find_fault(faults, F::Short, frame, k, false)) d.resize(4);
            if (find_fault(faults, F::Drop, frame, k, false)) continue;
            // A rate of 250000 loses about one datagram in four, 1000000 loses them all.
            if (p.lose_ppm > 0 && lose() % 1000000 < p.lose_ppm) continue;
            if (p.drop_last && i + 1 == p.count && k + 1 == packets) continue;
            const int copies = find_fault(faults, F::Dup, frame, k, false) ? 2 : 1;
            // Kept back until another datagram has gone out: a swap on packet 1 of three gives the
            // order 0, 2, 1. Datagrams lost in between do not release it.
            if (find_fault(faults, F::Swap, frame, k, false)) {
                held = d;
                continue;
            }
            for (int c = 0; c < copies; ++c) transmit(d);
            if (!held.empty()) {
                transmit(held);
                held.clear();
            }
        }
    }
    // If nothing was sent after the held datagram, it goes out last, in its usual place.
    if (!held.empty() && !stop_) transmit(held);
    ::close(fd);
}

std::string Stream6::control(Card &card, const std::string &name,
                             const std::vector<std::string> &w) {
    const std::string usage =
        "! usage: stream6 NAME buffer B BYTES | pattern K | block BYTES | poke B SAMPLE V... | "
        "load B SAMPLE FILE | fault KIND [FRAME [PACKET [N]]] [always] | fault lose PPM | "
        "fault droplast [always] | faults-clear | status | resends\n";
    // Handled before the loop below, which would refuse the file name as a bad number.
    if (w.size() >= 3 && w[2] == "load") {
        std::uint64_t b = 0, at = 0;
        if (w.size() != 6 || !number(w[3], b) || !number(w[4], at) || b > 24) return usage;
        return load(b, at, w[5]);
    }
    if (w.size() < 3) return usage;
    const std::string &what = w[2];
    std::vector<std::uint64_t> v;
    bool always = false;
    for (std::size_t i = 3; i < w.size(); ++i) {
        if (what == "fault" && i >= 4 && w[i] == "always") {
            always = true;
            continue;
        }
        if (what == "fault" && i == 3) continue;
        std::uint64_t x;
        if (!number(w[i], x)) return "! bad number " + w[i] + "\n";
        v.push_back(x);
    }
    const std::string done = "* stream6 " + name + " ok\n";
    if (what == "buffer") {
        if (v.size() != 2 || v[0] < 2 || v[0] > 24 || v[1] > 0xFFFFFFFFu) return usage;
        // Changes only the size in the buffer's stored definition, which a later stream definition
        // with size 0 reads.
        DMAStream d = load_stream_def(card, static_cast<int>(v[0]));
        d.data_size = static_cast<std::uint32_t>(v[1]);
        store_stream_def(card, static_cast<int>(v[0]), d);
        return done;
    }
    if (what == "pattern") {
        if (v.size() != 1 || v[0] > 15) return usage;
        pattern_card_ = static_cast<int>(v[0]);
        return done;
    }
    if (what == "block") {
        // The lower limit also keeps the frame count in command() from dividing by zero.
        if (v.size() != 1 || v[0] < 8 || v[0] > 0x10000000) return usage;
        default_block_ = static_cast<std::uint32_t>(v[0]);
        return done;
    }
    if (what == "poke") {
        if (v.size() < 3 || v[0] > 24) return usage;
        std::vector<std::uint16_t> values;
        for (std::size_t i = 2; i < v.size(); ++i) {
            if (v[i] > 0xFFFF) return "! a sample takes 16 bits\n";
            values.push_back(static_cast<std::uint16_t>(v[i]));
        }
        set_samples(static_cast<int>(v[0]), v[1], values);
        return done;
    }
    if (what == "faults-clear") {
        // Affects later transmissions; one under way keeps the faults copied into its plan.
        faults_.clear();
        no_resend_ = silent_ = false;
        lose_ppm_ = 0;
        drop_last_ = 0;
        return done;
    }
    if (what == "status") {
        std::string out = "* stream6 ";
        out.append(name).append(running_ ? " sending" : " idle");
        const std::pair<const char *, std::uint64_t> fields[] = {
            {" starts=", starts_},
            {" resends=", resends_},
            {" datagrams=", datagrams_.load()},
            {" frames=", built_ ? frames_ : 0},
            {" counter=", counter_},
        };
        for (const auto &[key, value] : fields) out.append(key).append(std::to_string(value));
        return out.append("\n");
    }
    if (what == "resends") {
        std::string out = "* stream6 ";
        out.append(name).append(" resends");
        for (auto [f, n] : resend_log_)
            out.append(" ").append(std::to_string(f)).append("+").append(std::to_string(n));
        return out.append("\n");
    }
    if (what != "fault" || w.size() < 4) return usage;
    const std::string &kind = w[3];
    // Both stay on until faults-clear.
    if (kind == "noresend" || kind == "silent") {
        (kind == "noresend" ? no_resend_ : silent_) = true;
        return done;
    }
    if (kind == "lose") {
        if (v.size() != 1 || v[0] > 1000000) return usage;
        lose_ppm_ = v[0];
        return done;
    }
    if (kind == "droplast") {
        if (!v.empty()) return usage;
        // Given twice, it hits the next two starts. A plain droplast after an always one replaces
        // -1 with 1.
        drop_last_ = always ? -1 : std::max(drop_last_, 0) + 1;
        return done;
    }
    // Each kind with the number of values it needs: the frame's index in the transfer, then the
    // packet, then the new number. So "fault frame 2 0 7" sends packet 0 of frame 2 under number
    // 7.
    static const std::map<std::string, std::pair<Fault::Kind, std::size_t>> kinds = {
        {"drop", {Fault::Drop, 2}},   {"nostart", {Fault::NoStart, 1}},
        {"noend", {Fault::NoEnd, 1}}, {"frame", {Fault::Renumber, 3}},
        {"extra", {Fault::Extra, 2}}, {"short", {Fault::Short, 2}},
        {"dup", {Fault::Dup, 2}},     {"swap", {Fault::Swap, 2}},
    };
    auto k = kinds.find(kind);
    if (k == kinds.end() || v.size() != k->second.second) return usage;
    Fault f{k->second.first};
    f.frame = v[0];
    if (v.size() > 1) f.packet = v[1];
    if (v.size() > 2) f.value = static_cast<std::uint32_t>(v[2]);
    f.always = always;
    faults_.push_back(f);
    return done;
}

std::string Stream6::load(std::uint64_t buffer, std::uint64_t at, const std::string &file) {
    // Little-endian 16-bit words, as many as a large scope buffer holds.
    constexpr std::uintmax_t kMostBytes = std::uintmax_t{32} << 20;
    std::ifstream in(file, std::ios::binary);
    if (!in) return "! cannot read " + file + "\n";
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() % 2 != 0 || bytes.size() > kMostBytes)
        return "! " + file + " does not hold up to 16 Mi 16-bit words\n";
    const std::size_t n = bytes.size() / 2;
    std::vector<std::uint16_t> values(n);
    // The casts to unsigned matter: a plain char of 0x80 or above may be negative, and its sign
    // bits would spoil the other byte.
    for (std::size_t i = 0; i < n; ++i)
        values[i] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                               static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
    set_samples(static_cast<int>(buffer), at, values);
    return "* loaded " + std::to_string(n) + "\n";
}

// Writes samples over the buffer's runs and keeps them sorted, with no two overlapping or
// touching. With runs at 10 to 13 and 20 to 21, six values at 14 join all into one run from 10 to
// 21.
void Stream6::set_samples(int b, std::uint64_t at, const std::vector<std::uint16_t> &values) {
    if (values.empty()) return;
    // A new set of runs: a transmission under way keeps the one it took.
    auto runs = std::make_shared<SampleRuns>();
    if (auto it = pokes_.find(b); it != pokes_.end() && it->second) *runs = *it->second;
    const std::uint64_t lo = at, hi = at + values.size();
    // The runs that overlap or touch [lo, hi) become one with it.
    auto first = runs->upper_bound(lo);
    if (first != runs->begin()) {
        auto prev = std::prev(first);
        // A run that ends exactly at lo is taken in too, as is one below that starts exactly at
        // hi.
        if (prev->first + prev->second.size() >= lo) first = prev;
    }
    auto last = first;
    std::uint64_t from = lo, to = hi;
    for (; last != runs->end() && last->first <= hi; ++last) {
        from = std::min(from, last->first);
        to = std::max<std::uint64_t>(to, last->first + last->second.size());
    }
    // The runs taken in and the new values together cover every sample from from to to. The new
    // values are copied last, so they win where they overlap.
    std::vector<std::uint16_t> merged(to - from);
    for (auto it = first; it != last; ++it)
        std::copy(it->second.begin(), it->second.end(), merged.begin() + (it->first - from));
    std::copy(values.begin(), values.end(), merged.begin() + (lo - from));
    runs->erase(first, last);
    runs->emplace(from, std::move(merged));
    pokes_[b] = std::move(runs);
}

std::string stream6_control(Simulator &sim, const std::vector<std::string> &w) {
    if (w.size() < 2) return "! usage: stream6 NAME ...\n";
    SimCard *c = sim.find(w[1]);
    if (!c) return "! no card " + w[1] + "\n";
    return c->card->stream6().control(*c->card, w[1], w);
}

} // namespace klv3sim
