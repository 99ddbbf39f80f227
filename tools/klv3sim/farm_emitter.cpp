/*
 * Turns the options of a farm command into a finished list of datagrams and sends them from the
 * card's address to the look-up entry of each one's channel. farm_control stops the previous job,
 * build fills a FarmJob through Builder, and FarmEmitter::start opens the socket and hands both to
 * a thread in run. That thread paces the sends, holds them back while a gated run is not counting,
 * and logs the host's replies. After the last datagram it stays alive to collect replies until
 * stop is called. One mutex guards the results and replies, another the live counts and each send.
 */
#include "farm_emitter.h"

#include "numbers.h"
#include "simulator.h"
#include "spectrum.h"
#include "udp_emitter.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace klv3sim {

namespace {

constexpr std::uint64_t bit(int n) {
    return std::uint64_t{1} << n;
}

// Appends the word in the host's byte order.
void put64(std::vector<std::uint8_t> &b, std::uint64_t v) {
    const std::size_t at = b.size();
    b.resize(at + 8);
    std::memcpy(b.data() + at, &v, 8);
}

// A word with bit 15 or bit 45 set is still sent as given, but does not count as an event.
bool is_event(std::uint64_t w) {
    return (w & (bit(15) | bit(45))) == 0;
}

// The state the options of "farm NAME send" build datagrams from.
struct Builder {
    // Channel, frame, time, status, ticks, seed and chans hold until changed. The header channel,
    // delete, bad trailer, padding and length apply to one datagram and are cleared by finish.
    int chan = 0;
    int header_chan = -1; // next datagram only
    std::uint64_t frame = 0, time = 0, status = 0;
    bool del = false, bad_trailer = false;
    std::uint64_t ticks = 0;
    std::uint64_t pad = 0;
    long bytes = -1; // next datagram cut or filled to this length
    std::uint64_t seed = 1, chans = 0;

    // From bit 0 up: 24 bits of frame, 32 of time, the delete bit, 2 of status, the end-of-frame
    // bit and 4 of channel. End of frame 5 at time 1 on channel 3 gives 0x3800000001000005.
    std::uint64_t header(bool eof, int c) const {
        return (frame & 0xFFFFFF) | (time & 0xFFFFFFFF) << 24 | std::uint64_t{del} << 56 |
               (status & 3) << 57 | std::uint64_t{eof} << 59 | std::uint64_t(c & 15) << 60;
    }
    // Header, body words, ticks word, padding and trailer.
    FarmDatagram make(bool eof, const std::vector<std::uint64_t> &body, int c) {
        FarmDatagram d;
        d.chan = c;
        // Only the channel written in the header is overridden; d.chan still decides where the
        // datagram goes.
        put64(d.bytes, header(eof, header_chan >= 0 ? header_chan : c));
        for (auto w : body) {
            put64(d.bytes, w);
            if (!eof && is_event(w)) ++d.events;
        }
        put64(d.bytes, ticks);
        std::uint64_t trailer = bad_trailer ? bit(63) : bit(63) | bit(62);
        // The padding includes the word that holds its own length: pad=3 adds two zero words and
        // then a 3, and bit 61 of the trailer tells that it is there.
        if (pad > 0) {
            for (std::uint64_t k = 1; k < pad; ++k) put64(d.bytes, 0);
            put64(d.bytes, pad);
            trailer |= bit(61);
        }
        put64(d.bytes, trailer);
        finish(d);
        return d;
    }
    void finish(FarmDatagram &d) {
        // A datagram cut or filled to a set length is counted as carrying no events, whatever its
        // body held.
        if (bytes >= 0) {
            d.bytes.resize(static_cast<std::size_t>(bytes), 0);
            d.events = 0;
        }
        header_chan = -1;
        del = bad_trailer = false;
        pad = 0;
        bytes = -1;
    }
};

// Reads the options from left to right, so a setting affects only the datagrams named after it.
// Returns an empty string on success, otherwise the reason, and the caller then drops the
// half-built job.
std::string build(SimCard &c, const std::vector<std::string> &w, FarmJob &job) {
    const Link link = link_of(*c.card);
    job.from = link.from;
    // The destinations are read from the look-up table now, so later changes to the table do not
    // reach a job already built.
    for (std::uint32_t ch = 0; ch < 16; ++ch) {
        sockaddr_in &to = job.to[ch];
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(rdma(*c.card, 0x10000 + ch)));
        to.sin_addr.s_addr = htonl(rdma(*c.card, 0x10100 + ch));
    }
    Builder b;
    bool frame_given = false;
    Spectrum source;
    for (std::size_t i = 3; i < w.size(); ++i) {
        const auto eq = w[i].find('=');
        const std::string key = w[i].substr(0, eq);
        std::vector<std::uint64_t> v;
        bool ok = true;
        // Handled before the number parsing below, because its value is a name.
        if (key == "source" && eq != std::string::npos) {
            if (!source.select(w[i].substr(eq + 1)))
                return "unknown source " + w[i].substr(eq + 1) + " (sources: " + Spectrum::names() +
                       ")";
            continue;
        }
        if (eq == std::string::npos) {
            if (key == "eof") {
                job.datagrams.push_back(b.make(true, {}, b.chan));
                // Only an end-of-frame datagram moves the frame on, with wrap at 24 bits; event
                // datagrams before it share its frame number.
                b.frame = (b.frame + 1) & 0xFFFFFF;
            } else if (key == "delete") {
                b.del = true;
            } else if (key == "badtrailer") {
                b.bad_trailer = true;
            } else {
                ok = false;
            }
            if (!ok) return "bad option " + w[i];
            continue;
        }
        if (!number_list(w[i].substr(eq + 1), v)) return "bad option " + w[i];
        const std::uint64_t x = v[0];
        if (key == "events") {
            job.datagrams.push_back(b.make(false, v, b.chan));
        } else if (key == "raw") {
            FarmDatagram d;
            d.chan = b.chan;
            d.header = false;
            for (auto word : v) put64(d.bytes, word);
            b.finish(d);
            job.datagrams.push_back(std::move(d));
        } else if (key == "fill" && v.size() == 2 && v[1] >= 1 && v[1] <= 1090) {
            // x datagrams of v[1] drawn good events (valid energy, marked),
            // over `chans` channels in turn (or the current channel).
            std::mt19937_64 rng(b.seed);
            // With chans=3, four datagrams go to channels 0, 1, 2 and 0. One-shot options such as
            // pad or hdrchan reach only the first of them, since make clears them.
            for (std::uint64_t k = 0; k < x; ++k) {
                const int ch = b.chans ? static_cast<int>(k % b.chans) : b.chan;
                std::vector<std::uint64_t> body(v[1]);
                for (auto &e : body) e = source.draw(rng) | bit(12) | bit(16);
                job.datagrams.push_back(b.make(false, body, ch));
            }
        } else if (v.size() != 1) {
            return "bad option " + w[i];
        } else if (key == "chan" && x < 16) {
            b.chan = static_cast<int>(x);
        } else if (key == "hdrchan" && x < 16) {
            b.header_chan = static_cast<int>(x);
        } else if (key == "frame") {
            b.frame = x & 0xFFFFFF;
            frame_given = true;
        } else if (key == "run" && x <= 1) {
            job.gate = x == 1 ? &c.run : nullptr;
        } else if (key == "time" && x <= 0xFFFFFFFF) {
            b.time = x;
        } else if (key == "status" && x < 4) {
            b.status = x;
        } else if (key == "ticks") {
            b.ticks = x;
        } else if (key == "pad" && x < 1100) {
            b.pad = x;
        } else if (key == "bytes" && x <= 65000) {
            b.bytes = static_cast<long>(x);
        } else if (key == "seed") {
            b.seed = x;
        } else if (key == "chans" && x <= 16) {
            b.chans = x;
        } else if (key == "pps") {
            job.pps = static_cast<double>(x);
        } else if (key == "repeat" && x >= 1) {
            job.repeat = x;
        } else if (key == "cpu" && x < CPU_SETSIZE) {
            job.cpu = static_cast<int>(x);
        } else {
            return "bad option " + w[i];
        }
    }
    if (job.datagrams.empty()) return "no datagrams (events=..., eof, raw=... or fill=D,PER)";
    // Decided after the loop, so frame= switches off the renumbering whether it comes before or
    // after run=1.
    job.run_frames = job.gate && !frame_given;
    return {};
}

// Moves the header frames of a run's job (numbered from 0) to the frame
// the run started at.
void move_frames(FarmJob &job, std::uint32_t first) {
    // Raw datagrams and those too short for a header word are left alone. The sum wraps within the
    // 24 frame bits and leaves the upper fields as they are: frame 0xFFFFFF moved by 2 becomes 1.
    for (FarmDatagram &d : job.datagrams) {
        if (!d.header || d.bytes.size() < 8) continue;
        std::uint64_t h;
        std::memcpy(&h, d.bytes.data(), 8);
        h = (h & ~std::uint64_t{0xFFFFFF}) | ((h + first) & 0xFFFFFF);
        std::memcpy(d.bytes.data(), &h, 8);
    }
}

} // namespace

// Ends the old job before touching shared state, since the joined thread can no longer write to
// the counters. If the socket cannot be opened, the old job's results stay readable.
std::string FarmEmitter::start(FarmJob job) {
    stop();
    std::string err;
    const int fd = open_sender(job.from, true, err);
    if (fd < 0) return err;
    // stop() above has set this flag, so it must be cleared before the new thread starts or the
    // job would end at once.
    stop_ = false;
    running_ = true;
    started_ = true;
    datagrams_ = errors_ = micros_ = 0;
    {
        std::lock_guard lock(mutex_);
        events_.fill(0);
        acks_.clear();
    }
    {
        std::lock_guard lock(send_mutex_);
        sent_.fill(0);
    }
    thread_ = std::thread([this, j = std::move(job), fd]() mutable { run(std::move(j), fd); });
    return {};
}

// Needed even after a job is done, because the thread lives on to take acknowledgements. The
// counters and replies are kept for status and acks until the next start.
void FarmEmitter::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// The datagram and error counts are live, but the events per channel stay zero until the sending
// ends; sent() gives the running figures.
std::string FarmEmitter::status() const {
    std::string s = !started_ ? "idle" : running_ ? "running" : "done";
    s += " datagrams=" + std::to_string(datagrams_.load());
    s += " errors=" + std::to_string(errors_.load());
    s += " us=" + std::to_string(micros_.load());
    std::lock_guard lock(mutex_);
    s += " acks=" + std::to_string(acks_.size());
    for (std::size_t c = 0; c < events_.size(); ++c)
        s += (c ? "," : " events=") + std::to_string(events_[c]);
    return s;
}

std::array<std::uint64_t, 16> FarmEmitter::sent() const {
    std::lock_guard lock(send_mutex_);
    return sent_;
}

std::vector<FarmAck> FarmEmitter::acks() const {
    std::lock_guard lock(mutex_);
    return acks_;
}

// Drains the socket until recvfrom fails, so it relies on a non-blocking socket to return once the
// queue is empty. A reply longer than the buffer is logged by its first 256 bytes.
void FarmEmitter::take_acks(int fd) {
    for (;;) {
        std::uint8_t buf[256];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) return;
        FarmAck a;
        a.from_port = ntohs(from.sin_port);
        a.bytes.assign(buf, buf + n);
        std::lock_guard lock(mutex_);
        acks_.push_back(std::move(a));
    }
}

// Owns the socket and closes it on the way out. The job is its own copy, which lets move_frames
// rewrite the headers in place.
void FarmEmitter::run(FarmJob job, int fd) {
    using Clock = std::chrono::steady_clock;
    pin_to_cpu(job.cpu);
    std::array<std::uint64_t, 16> sent{};
    const auto start = Clock::now();
    // The gap between sends, for example 1,000,000 ns at pps=1000; 0 means no pacing.
    const double period_ns = job.pps > 0 ? 1e9 / job.pps : 0;
    std::uint64_t index = 0;
    bool run_started = false;
    for (std::uint64_t pass = 0; pass < job.repeat && !stop_; ++pass) {
        for (const FarmDatagram &d : job.datagrams) {
            wait_due(start, period_ns, index, stop_);
            // As the 10G link's jobs: a datagram of a run leaves, and is
            // counted, under the lock while the run counts.
            std::unique_lock lock(send_mutex_);
            // The lock is dropped during the wait so that sent() is not held up, and the gate is
            // tested again once the lock is back, as the run may have stopped in between.
            while (job.gate && !job.gate->counting() && !stop_) {
                lock.unlock();
                job.gate->wait(stop_);
                lock.lock();
            }
            if (stop_) break;
            // Done once, just before the first send, because the starting frame is known only when
            // the run counts. Later passes repeat the moved frame numbers.
            if (job.run_frames && !run_started) move_frames(job, job.gate->first_frame());
            run_started = true;
            // Counted before the send, so a datagram that fails still uses up its time slot.
            ++index;
            const sockaddr_in &to = job.to[static_cast<std::size_t>(d.chan)];
            ssize_t n;
            for (;;) {
                n = ::sendto(fd, d.bytes.data(), d.bytes.size(), 0,
                             reinterpret_cast<const sockaddr *>(&to), sizeof to);
                if (n >= 0 || stop_) break;
                // A full queue is waited on for up to 10 ms and then retried. An interrupted call
                // or a refusal is retried at once, and any other error gives up on this datagram
                // only.
                if (errno == EAGAIN || errno == ENOBUFS) {
                    pollfd p{fd, POLLOUT, 0};
                    ::poll(&p, 1, 10);
                } else if (errno != EINTR && errno != ECONNREFUSED) {
                    break;
                }
            }
            if (n < 0) {
                errors_.fetch_add(1);
                continue;
            }
            // Both tallies grow only after a successful send: the local one is published at the
            // end for status, the shared one is read by sent() under the lock held here.
            sent[static_cast<std::size_t>(d.chan)] += d.events;
            sent_[static_cast<std::size_t>(d.chan)] += d.events;
            datagrams_.fetch_add(1);
            lock.unlock();
            take_acks(fd);
        }
    }
    micros_ = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    {
        std::lock_guard lock(mutex_);
        events_ = sent;
    }
    // Cleared after the time and event counts are stored, so a status that reads "done" shows
    // final figures.
    running_ = false;
    // The socket stays the card's: acknowledgements go on arriving.
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        // The 20 ms limit lets the loop notice stop_ when no reply arrives.
        if (::poll(&p, 1, 20) > 0) take_acks(fd);
    }
    ::close(fd);
}

std::string farm_control(Simulator &sim, const std::vector<std::string> &w) {
    const char *usage =
        "! usage: farm NAME send OPTIONS... | farm NAME status | farm NAME acks | farm NAME stop\n";
    if (w.size() < 3) return usage;
    SimCard *c = sim.find(w[1]);
    if (!c) return "! no card " + w[1] + "\n";
    FarmEmitter &f = c->farm;
    if (w[2] == "status") return "* farm " + w[1] + " " + f.status() + "\n";
    if (w[2] == "stop") {
        f.stop();
        return "* farm " + w[1] + " " + f.status() + "\n";
    }
    if (w[2] == "acks") {
        std::string out;
        const auto acks = f.acks();
        for (const FarmAck &a : acks) {
            out += "* ack port=" + std::to_string(a.from_port) +
                   " bytes=" + std::to_string(a.bytes.size()) + " words=";
            // Only whole 4-byte words are printed: a 10-byte reply shows two words, while bytes=
            // still gives 10.
            for (std::size_t k = 0; k + 4 <= a.bytes.size(); k += 4) {
                std::uint32_t v;
                std::memcpy(&v, a.bytes.data() + k, 4);
                char hex[16];
                std::snprintf(hex, sizeof hex, "%s0x%x", k ? "," : "", v);
                out += hex;
            }
            out += "\n";
        }
        return out + "* farm " + w[1] + " acks=" + std::to_string(acks.size()) + "\n";
    }
    if (w[2] != "send") return usage;
    // The old job ends before the options are read, so a rejected command also leaves the card
    // with nothing being sent.
    f.stop();
    FarmJob job;
    std::string err = build(*c, w, job);
    if (err.empty()) {
        // Count and address are taken for the reply before the job is moved away.
        const std::size_t n = job.datagrams.size();
        const std::string from = address_text(job.from);
        err = f.start(std::move(job));
        if (err.empty())
            return "* farm " + w[1] + " sending " + std::to_string(n) + " datagrams from " + from +
                   "\n";
    }
    return "! farm " + w[1] + ": " + err + "\n";
}

} // namespace klv3sim
