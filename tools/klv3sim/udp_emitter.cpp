/*
 * Turns a send request into a list of finished datagrams and sends them from a thread at a set
 * pace. udp_control() stops the old job, then build_job() reads the addresses from the card's
 * registers, parses the options, draws events, cuts the words into datagrams and applies the
 * faults. UdpEmitter::start() opens the socket and hands it with the job to run(), which renumbers
 * trailers for later passes and waits on the run gate if the job has one. The thread shares its
 * counts with status() and sent() through atomics and events_mutex_, and stop_ ends it early.
 */
#include "udp_emitter.h"

#include "numbers.h"
#include "simulator.h"
#include "spectrum.h"

#include "klv3/transport/kelvane3_fem_protocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace klv3sim {

std::uint32_t rdma(const Card &card, std::uint32_t reg) {
    const std::uint32_t space =
        card.persona() == Persona::Gen1 ? std::uint32_t{BUS_RDMA} : std::uint32_t{KLV4_BUS_RDMA};
    return card.load_word(space, reg);
}

Link link_of(const Card &card) {
    const std::uint32_t r6 = rdma(card, 6), r7 = rdma(card, 7), r8 = rdma(card, 8),
                        r9 = rdma(card, 9), r12 = rdma(card, 12);
    Link l;
    // The registers hold the address in 16-bit halves, low byte first: r6 = 0xB2A10000 and r7 =
    // 0x0000D4C3 give the host bytes A1 B2 C3 D4. The card's address follows in the same way from
    // the upper half of r7 and the lower half of r8.
    const std::uint8_t host[4] = {
        static_cast<std::uint8_t>(r6 >> 16), static_cast<std::uint8_t>(r6 >> 24),
        static_cast<std::uint8_t>(r7), static_cast<std::uint8_t>(r7 >> 8)};
    const std::uint8_t fem[4] = {static_cast<std::uint8_t>(r7 >> 16),
                                 static_cast<std::uint8_t>(r7 >> 24), static_cast<std::uint8_t>(r8),
                                 static_cast<std::uint8_t>(r8 >> 8)};
    l.to.sin_family = l.from.sin_family = AF_INET;
    std::memcpy(&l.to.sin_addr, host, 4);
    std::memcpy(&l.from.sin_addr, fem, 4);
    // Ports: RDMA 9 holds the host port with its bytes swapped, RDMA 8 the
    // card's port high byte first.
    const std::uint16_t host_port =
        static_cast<std::uint16_t>(((r9 & 0xFF) << 8) | ((r9 >> 8) & 0xFF));
    // r8 = 0x34120000 gives port 0x1234, as does r9 = 0x3412 for the host.
    const std::uint16_t fem_port =
        static_cast<std::uint16_t>(((r8 >> 16) & 0xFF) << 8 | (r8 >> 24));
    l.to.sin_port = htons(host_port);
    l.from.sin_port = htons(fem_port);
    // The register counts 64-bit words and the sum includes the 8-byte trailer: 1022 gives 1024 *
    // 8 = 8192 bytes.
    l.datagram_bytes = ((r12 & 0xFFFF) + 2) * 8;
    return l;
}

namespace {

constexpr std::uint32_t kPaddedBit = 1u << 29;
constexpr std::uint32_t kLastPacketBit = 1u << 30;
// Packet numbers have 28 bits and wrap to 0 after 0x0FFFFFFF; the bits above them carry the flags.
constexpr std::uint32_t kPacketMask = 0x0FFFFFFF;
constexpr std::size_t kOversize = 9008; // beyond the largest frame a host takes

// Copies the host's own byte order, so the output is little-endian on a little-endian host.
void put32(std::vector<std::uint8_t> &b, std::uint32_t v) {
    std::uint8_t le[4];
    std::memcpy(le, &v, 4);
    b.insert(b.end(), le, le + 4);
}

// What "udp NAME send ..." asks for, before the datagrams are made.
struct JobRequest {
    std::vector<std::uint32_t> words;
    std::uint64_t events = 0, seed = 1, chans = 1, bins = 4096, per = 1, ppf = 0;
    std::uint32_t frame = 0, packet = 0;
    // Fault kind to the datagram indices it hits, counted from 0 in numbering order within one
    // pass; every pass repeats them.
    std::map<std::string, std::set<std::uint64_t>> faults;
    bool drawn = false, frame_given = false, sourced = false;
    Spectrum source;
};

// Takes one "key=value" option of the request (those that set the pace,
// passes, gate and CPU go into the job); an error text, or empty.
std::string take_option(SimCard &c, const std::string &word, JobRequest &r, UdpJob &job) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) return "bad option " + word;
    const std::string key = word.substr(0, eq), val = word.substr(eq + 1);
    if (key == "source") {
        if (!r.source.select(val))
            return "unknown source " + val + " (sources: " + Spectrum::names() + ")";
        r.sourced = true;
        return {};
    }
    std::vector<std::uint64_t> list;
    std::uint64_t v = 0;
    bool ok = number_list(val, list);
    // list[0] is read only after a successful parse, which relies on number_list() giving at least
    // one value then.
    if (ok) v = list[0];
    if (key == "words") {
        for (auto x : list) ok = ok && x <= 0xFFFFFFFFu;
        for (auto x : list) r.words.push_back(static_cast<std::uint32_t>(x));
    } else if (key == "drop" || key == "dup" || key == "swap" || key == "oversize" ||
               key == "undersize" || key == "odd") {
        // Stored before ok is looked at: a bad list still ends in the error below, and build_job()
        // then gives up the whole request.
        r.faults[key].insert(list.begin(), list.end());
    } else if (ok && list.size() == 1) {
        // chans stops at 16 and bins at 2^28 because an event word has 4 channel bits above 28
        // address bits. An out-of-range value is stored too, but the error return discards the
        // request.
        if (key == "events")
            r.events = v, r.drawn = true;
        else if (key == "seed")
            r.seed = v;
        else if (key == "chans")
            ok = v >= 1 && v <= 16, r.chans = v;
        else if (key == "bins")
            ok = v >= 1 && v <= kPacketMask + 1, r.bins = v;
        else if (key == "per")
            ok = v >= 1 && v <= 1 << 16, r.per = v;
        else if (key == "ppf")
            r.ppf = v;
        else if (key == "frame")
            r.frame = static_cast<std::uint32_t>(v), r.frame_given = true;
        else if (key == "packet")
            r.packet = static_cast<std::uint32_t>(v & kPacketMask);
        else if (key == "pps")
            job.pps = static_cast<double>(v);
        else if (key == "repeat")
            ok = v >= 1, job.repeat = v;
        else if (key == "run")
            ok = v <= 1, job.gate = v == 1 ? &c.run : nullptr;
        else if (key == "cpu")
            ok = v < CPU_SETSIZE, job.cpu = static_cast<int>(v);
        else
            ok = false;
    } else {
        ok = false;
    }
    return ok ? std::string() : "bad option " + word;
}

// Adds the drawn events (events=N) to the request's words: a random channel
// and an address from the source's spectrum or uniform over the bins.
std::string draw_events(JobRequest &r) {
    if (!r.drawn) return {};
    if (r.events > (1u << 26)) return "too many events (at most 67108864 per pass)";
    std::mt19937_64 rng(r.seed);
    std::uniform_int_distribution<std::uint64_t> chan(0, r.chans - 1), addr(0, r.bins - 1);
    for (std::uint64_t e = 0; e < r.events; ++e) {
        // The channel is drawn before the address from the same generator; changing this order
        // would change the events a given seed produces.
        const std::uint64_t ch = chan(rng);
        const std::uint64_t a = r.sourced ? r.source.draw(rng) % r.bins : addr(rng);
        // Channel 3 with address 5 becomes 0x30000005. The address is below bins, at most 2^28, so
        // it cannot reach the channel bits.
        r.words.push_back(static_cast<std::uint32_t>(ch << 28 | a));
    }
    return {};
}

// The datagrams in numbering order, `per` words each; each takes the next
// packet number, and every ppf-th ends its frame.  Leaves the request's
// frame and packet at the numbers after the last.
std::vector<Datagram> make_datagrams(JobRequest &r) {
    std::vector<Datagram> grams;
    std::uint64_t in_frame = 0;
    const std::vector<std::uint32_t> &words = r.words;
    // Five words with per=2 and ppf=2, numbered from frame 0 and packet 0, make three datagrams:
    // frame 0 packet 0, frame 0 packet 1 with the last-packet bit (0x40000001), and frame 1 packet
    // 0 with one padding word (0x20000000). The request is left at frame 1, packet 1.
    for (std::size_t at = 0; at < words.size(); at += r.per) {
        const std::size_t n = std::min<std::size_t>(r.per, words.size() - at);
        Datagram d;
        std::uint32_t flags = 0;
        for (std::size_t k = 0; k < n; ++k) {
            put32(d.bytes, words[at + k]);
            // Counted here, before any padding is added, so a padding word is not taken for an
            // event of channel 0.
            ++d.events[words[at + k] >> 28];
        }
        if (n % 2) { // frames are whole 64-bit words: the last word is padding
            put32(d.bytes, 0);
            flags |= kPaddedBit;
        }
        const bool last = r.ppf > 0 && ++in_frame == r.ppf;
        if (last) flags |= kLastPacketBit;
        // run() overwrites the eight trailer bytes at this offset when it renumbers the datagram.
        d.trailer_at = static_cast<long>(d.bytes.size());
        d.frame = r.frame;
        d.packet_word = (r.packet & kPacketMask) | flags;
        put32(d.bytes, d.frame);
        put32(d.bytes, d.packet_word);
        if (last) {
            ++r.frame;
            r.packet = 0;
            in_frame = 0;
        } else {
            r.packet = (r.packet + 1) & kPacketMask;
        }
        grams.push_back(std::move(d));
    }
    return grams;
}

// Puts the faults asked for on the datagrams (by index in numbering order)
// and hands them to the job in the order they leave.
void add_with_faults(JobRequest &r, std::vector<Datagram> &grams, UdpJob &job) {
    auto has = [&](const char *kind, std::size_t i) { return r.faults[kind].count(i) != 0; };
    for (std::size_t i = 0; i < grams.size(); ++i) {
        Datagram &d = grams[i];
        if (has("oversize", i)) {
            // The trailer is copied to the new end, so the datagram is 9008 bytes long whatever
            // its size before and still ends in its numbers.
            std::vector<std::uint8_t> tail(d.bytes.end() - 8, d.bytes.end());
            d.bytes.resize(kOversize - 8, 0);
            d.bytes.insert(d.bytes.end(), tail.begin(), tail.end());
        } else if (has("undersize", i)) {
            d.bytes.resize(4);
        } else if (has("odd", i)) {
            d.bytes.push_back(0);
            d.bytes.push_back(0);
        } else {
            continue;
        }
        d.events.fill(0); // a host drops it whole
        // run() then leaves the bytes alone, so later passes repeat the numbers the datagram was
        // built with.
        d.trailer_at = -1;
    }
    // Swaps run in rising order and build on each other: swap=0,1 turns a b c into b a c and then
    // b c a.
    for (std::size_t i = 0; i + 1 < grams.size(); ++i)
        if (has("swap", i)) std::swap(grams[i], grams[i + 1]);
    // Swaps moved datagrams; drops and duplicates go by the numbering index.
    std::vector<std::size_t> order(grams.size());
    // order takes the same swaps as grams, so order[i] stays the numbering index of the datagram
    // now at place i.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (std::size_t i = 0; i + 1 < grams.size(); ++i)
        if (has("swap", i)) std::swap(order[i], order[i + 1]);
    for (std::size_t i = 0; i < grams.size(); ++i) {
        const std::size_t num = order[i];
        // A drop wins over a dup of the same index. The dropped datagram keeps its number, so the
        // host sees a gap.
        if (has("drop", num)) continue;
        job.datagrams.push_back(grams[i]);
        if (has("dup", num)) job.datagrams.push_back(grams[i]);
    }
}

// Builds the job of "udp NAME send ..." on the card.
std::string build_job(SimCard &c, const std::vector<std::string> &w, UdpJob &job) {
    const Link link = link_of(*c.card);
    job.from = link.from;
    job.to = link.to;
    JobRequest r;
    // Trailer words are taken off: 8192 bytes give 2046 event words per datagram, and the smallest
    // link size, 16 bytes, gives 2. A per= option replaces this value.
    r.per = link.datagram_bytes >= 16 ? link.datagram_bytes / 4 - 2 : 1;
    r.frame = c.udp.next_frame;
    r.packet = c.udp.next_packet;
    for (std::size_t i = 3; i < w.size(); ++i)
        if (std::string why = take_option(c, w[i], r, job); !why.empty()) return why;
    // Drawn only after all options are read, since seed, chans, bins and source may come in any
    // order; the drawn words follow those given by words=.
    if (std::string why = draw_events(r); !why.empty()) return why;
    if (r.words.empty()) return "no event words (words=... or events=N)";
    // A run's frames count from the card's fixed time frame: numbered from
    // 0 here, moved there when the run starts.
    job.run_frames = job.gate && !r.frame_given;
    if (job.run_frames) r.frame = 0;

    std::vector<Datagram> grams = make_datagrams(r);
    // Each pass must continue the numbering of the one before. Six datagrams with ppf=3 give a
    // frame step of 2; without ppf the same six give a packet step of 6 and the frame number
    // stays.
    if (job.repeat > 1) {
        if (r.ppf > 0 && grams.size() % r.ppf != 0)
            return "repeat needs whole frames per pass (datagrams a multiple of ppf)";
        if (r.ppf > 0)
            job.frame_step = static_cast<std::uint32_t>(grams.size() / r.ppf);
        else
            job.packet_step = static_cast<std::uint32_t>(grams.size());
    }
    // The numbers after the last pass.
    const std::uint64_t later = job.repeat - 1;
    // r.frame already stands after the first pass. From frame 10 with a step of 2 and repeat=3 it
    // is 12 here, and the next job starts at 12 + 2 * 2 = 16. A job numbered from the run's time
    // frame leaves next_frame as it was.
    if (!job.run_frames)
        c.udp.next_frame = r.frame + static_cast<std::uint32_t>(later * job.frame_step);
    c.udp.next_packet =
        (r.packet + static_cast<std::uint32_t>(later * job.packet_step)) & kPacketMask;
    add_with_faults(r, grams, job);
    return {};
}

} // namespace

std::string address_text(const sockaddr_in &a) {
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

int open_sender(const sockaddr_in &from, bool nonblocking, std::string &err) {
    const int fd =
        ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        err = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Lets this socket bind an address and port that another sending socket still holds; on Linux
    // both sockets must have set the option.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Asks for 4 MiB; the kernel may grant less, and the result is not checked.
    int sndbuf = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0) {
        // The text is made before close(), which may change errno.
        err = "cannot send from " + address_text(from) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

void pin_to_cpu(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // The result is ignored: if the CPU does not exist on this host, the thread runs unpinned.
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void wait_due(std::chrono::steady_clock::time_point start, double period_ns, std::uint64_t index,
              const std::atomic<bool> &stop) {
    using Clock = std::chrono::steady_clock;
    if (!(period_ns > 0)) return;
    // Due times count from the start, not from the previous datagram, so one late send does not
    // shift the rest: at 1000 ns, index 5000 is due 5 ms after start.
    const auto due =
        start + std::chrono::nanoseconds(static_cast<std::int64_t>(period_ns * double(index)));
    // Sleeps to about 200 us before the due time and spins for the rest, because a sleep may
    // overrun: with 1 ms left it sleeps 800 us. A stop is noticed only between sleeps.
    for (auto now = Clock::now(); now < due && !stop; now = Clock::now())
        if (due - now > std::chrono::microseconds(300))
            std::this_thread::sleep_for(due - now - std::chrono::microseconds(200));
}

std::string UdpEmitter::start(UdpJob job) {
    // The old thread must be joined first, since assigning to a std::thread that is still joinable
    // ends the program.
    stop();
    std::string err;
    const int fd = open_sender(job.from, false, err);
    if (fd < 0) return err;
    // stop() left the flag set; it must be cleared before the thread exists, or run() would quit
    // at once. Likewise running_ is set here, so that status() does not say "done" before the
    // thread gets going.
    stop_ = false;
    running_ = true;
    started_ = true;
    datagrams_ = 0;
    errors_ = 0;
    micros_ = 0;
    {
        std::lock_guard lock(events_mutex_);
        events_.fill(0);
    }
    // From here run() owns the socket and closes it. The lambda is mutable so that the job can be
    // moved out of it instead of copied.
    thread_ = std::thread([this, j = std::move(job), fd]() mutable { run(std::move(j), fd); });
    return {};
}

void UdpEmitter::stop() {
    // The flag stays set until the next start(). Calling this again, or with no job started, does
    // nothing more, as the thread is then not joinable.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

std::string UdpEmitter::status() const {
    std::string s = !started_ ? "idle" : running_ ? "running" : "done";
    auto field = [&s](const char *name, std::uint64_t v) {
        s += name;
        s += std::to_string(v);
    };
    field(" datagrams=", datagrams_.load());
    field(" errors=", errors_.load());
    field(" frame=", next_frame);
    field(" packet=", next_packet);
    field(" us=", micros_.load());
    // Guards events_ only; the atomics above were read earlier, so during a job the event counts
    // may be ahead of datagrams=.
    std::lock_guard lock(events_mutex_);
    for (std::size_t c = 0; c < events_.size(); ++c) field(c ? "," : " events=", events_[c]);
    return s;
}

void UdpEmitter::run(UdpJob job, int fd) {
    using Clock = std::chrono::steady_clock;
    pin_to_cpu(job.cpu);
    const auto start = Clock::now();
    const double period_ns = job.pps > 0 ? 1e9 / job.pps : 0;
    std::uint64_t index = 0;
    std::uint32_t first_frame = 0; // where the run put the job's frame 0
    bool run_started = false;
    for (std::uint64_t pass = 0; pass < job.repeat && !stop_; ++pass) {
        for (Datagram &d : job.datagrams) {
            if (stop_) break;
            wait_due(start, period_ns, index, stop_);
            // A datagram of a run leaves, and is counted, under the lock
            // while the run counts: once a stop has been seen and the lock
            // taken (sent()), nothing more leaves until the next start.
            std::unique_lock lock(events_mutex_);
            // The lock is let go while waiting, so status() and sent() are not held up. The gate
            // is asked again once the lock is back, because the run may have stopped in between.
            while (job.gate && !job.gate->counting() && !stop_) {
                lock.unlock();
                job.gate->wait(stop_);
                lock.lock();
            }
            if (stop_) break;
            // Read once, at the job's first datagram: if the run stops and starts again, the job
            // goes on with the same base frame and destination.
            if (job.gate && !run_started) {
                if (job.run_frames) first_frame = job.gate->first_frame();
                job.to = job.gate->destination();
            }
            run_started = true;
            // Counted before the send, so a datagram that fails still uses up its place in the
            // pacing.
            ++index;
            // On the first pass of other jobs the trailer built by make_datagrams() is already
            // right. d.frame and d.packet_word are never changed, so each pass computes its
            // numbers from the first-pass values.
            if (d.trailer_at >= 0 && (pass > 0 || job.run_frames)) {
                const std::uint32_t frame =
                    first_frame + d.frame + static_cast<std::uint32_t>(pass * job.frame_step);
                const std::uint32_t packet = ((d.packet_word & kPacketMask) +
                                              static_cast<std::uint32_t>(pass * job.packet_step)) &
                                             kPacketMask;
                // Keeps the flags and replaces the number: 0x20000003 with a packet step of 4
                // becomes 0x2000000B on pass 2, counting passes from 0.
                const std::uint32_t word = (d.packet_word & ~kPacketMask) | packet;
                std::memcpy(d.bytes.data() + d.trailer_at, &frame, 4);
                std::memcpy(d.bytes.data() + d.trailer_at + 4, &word, 4);
            }
            ssize_t n;
            // Interrupted calls and full buffers are retried until the datagram goes or a stop is
            // asked for; other errors are counted once and the datagram is skipped.
            do {
                n = ::sendto(fd, d.bytes.data(), d.bytes.size(), 0,
                             reinterpret_cast<const sockaddr *>(&job.to), sizeof job.to);
            } while (n < 0 && (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) && !stop_);
            if (n < 0) {
                errors_.fetch_add(1);
                continue;
            }
            // Only datagrams the socket took are counted: a duplicate adds its events twice, a
            // resized one adds none.
            for (std::size_t c = 0; c < 16; ++c) events_[c] += d.events[c];
            datagrams_.fetch_add(1);
        }
    }
    // Measured from the start of the thread, so time spent waiting for the gate is included.
    micros_ = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    ::close(fd);
    // Cleared last, so a status() that reads "done" also shows the final time.
    running_ = false;
}

std::array<std::uint64_t, 16> UdpEmitter::sent() const {
    std::lock_guard lock(events_mutex_);
    return events_;
}

std::string udp_control(Simulator &sim, const std::vector<std::string> &w) {
    const char *usage = "! usage: udp NAME send OPTIONS... | udp NAME status | udp NAME stop\n";
    if (w.size() < 3) return usage;
    SimCard *c = sim.find(w[1]);
    if (!c) return "! no card " + w[1] + "\n";
    if (w[2] == "status") return "* udp " + w[1] + " " + c->udp.status() + "\n";
    if (w[2] == "stop") {
        c->udp.stop();
        return "* udp " + w[1] + " " + c->udp.status() + "\n";
    }
    if (w[2] != "send") return usage;
    c->udp.stop(); // the numbers of a stopped job's unsent datagrams stay used
    UdpJob job;
    std::string err = build_job(*c, w, job);
    if (err.empty()) {
        // Taken before the job is moved into start(). With run=1 the destination may still change,
        // as run() asks the gate for it at the first datagram.
        const std::string from = address_text(job.from), to = address_text(job.to);
        const std::size_t n = job.datagrams.size();
        err = c->udp.start(std::move(job));
        if (err.empty())
            return "* udp " + w[1] + " sending " + std::to_string(n) + " datagrams from " + from +
                   " to " + to + "\n";
    }
    return "! udp " + w[1] + ": " + err + "\n";
}

} // namespace klv3sim
