/*
 * Plays the card's side of a host upload: datagrams come in on a UDP socket, are acknowledged, and
 * their data are written into a DMA buffer. command() must see a descriptor build before a start,
 * which opens the socket and clears the frame list. on_readable() then feeds take(), which records
 * each frame's health in frames_ and advances pos_ through store(). check() reads that list, and a
 * resend cuts it back and rewinds pos_. Control commands queue faults that take() applies to
 * matching datagrams.
 */
#include "playback.h"

#include "card.h"
#include "dma_status.h"
#include "numbers.h"
#include "simulator.h"
#include "udp_emitter.h"

#include "klv3/transport/kelvane3_fem_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace klv3sim {

namespace {

constexpr std::uint32_t kStream = 7;
constexpr std::uint32_t kMask = 1u << kStream;
// Header word 0x80000000 is packet 0 opening a frame, and 0x40000003 is packet 3 closing one. Bits
// 28 and 29 are ignored.
constexpr std::uint32_t kStartBit = 1u << 31, kEndBit = 1u << 30, kPacketMask = 0x0FFFFFFF;

// memcpy because the bytes in a datagram need not be aligned for a 32-bit read.
std::uint32_t le32(const std::uint8_t *p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

} // namespace

void PlaybackReceiver::close() {
    // frames_ and pos_ stay as they are, so a check or a status still answers for the upload after
    // the socket is gone.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Acknowledges held back still leave once the stream is started again
    // (a late answer to an earlier upload, as the host may meet it).
}

std::optional<std::uint32_t> PlaybackReceiver::command(Card &card, std::uint32_t sub,
                                                       std::uint32_t mask,
                                                       std::span<const std::uint32_t> words) {
    // A reset may name several streams, so bit 7 among others is enough; the commands below need a
    // mask of exactly 0x80. Clearing built_ makes the next start fail until a new descriptor is
    // built.
    if (sub == 1) {
        if (mask & kMask) {
            close();
            built_ = false;
        }
        return std::nullopt;
    }
    if (mask != kMask) return std::nullopt;
    switch (sub) {
    // Only the first three words are used. A running receiver is closed, but the frame list
    // survives until the start.
    case 3: { // {destination buffer, byte offset, bytes, block bytes}
        if (words.size() < 3) return 1;
        close();
        buffer_ = words[0];
        offset_ = words[1];
        size_ = words[2];
        built_ = true;
        return 0;
    }
    // Starting again without a new build is allowed and begins the same descriptor afresh. Result
    // 2 means nothing was built, 4 that the socket failed, with the reason kept for the status
    // line.
    case 4: {
        if (!built_) return 2;
        close();
        frames_.clear();
        pos_ = offset_;
        check_base_ = 0;
        std::string err;
        fd_ = open_sender(link_of(card).from, true, err);
        if (fd_ < 0) {
            error_ = err;
            return 4;
        }
        return 0;
    }
    case 9: { // resend {first, count}
        if (words.size() < 2) return 3;
        ++resends_;
        log_.push_back("resend " + std::to_string(words[0]) + " " + std::to_string(words[1]));
        // After a check from frame 2, a resend of {1, n} means frame 3: pos_ returns to its start,
        // and frame 3 and those after it are forgotten. A value equal to the list size drops
        // nothing and leaves pos_ alone. The 64-bit sum cannot wrap, and the count is only logged.
        const std::uint64_t first = std::uint64_t{check_base_} + words[0];
        if (first > frames_.size()) return 3;
        if (first < frames_.size()) pos_ = frames_[first].start;
        frames_.resize(first);
        return 0;
    }
    default:
        return std::nullopt;
    }
}

std::uint32_t PlaybackReceiver::check(std::span<const std::uint32_t> words) {
    const std::uint32_t first = words.empty() ? 0 : words[0];
    const std::uint32_t want = words.size() > 1 ? words[1] : 0;
    check_base_ = first;
    std::uint32_t whole = 0;
    // Counts whole frames up to the first that is not: good, good, broken, good gives 2, which is
    // also the number a resend needs to begin at the broken one. A want of 0 sets no limit, and a
    // first past the list gives 0.
    for (std::size_t f = first; f < frames_.size(); ++f) {
        if (want != 0 && whole == want) break;
        if (!frames_[f].ok || !frames_[f].ended) break;
        ++whole;
    }
    return whole;
}

void PlaybackReceiver::on_readable(Card &card) {
    std::vector<std::uint8_t> buf(9100);
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // Reads until the queue is empty; MSG_DONTWAIT makes the last call fail instead of
        // blocking. A datagram over 9100 bytes would be cut.
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) return;
        take(card, buf.data(), static_cast<std::size_t>(n), from);
        if (fd_ < 0) return;
    }
}

void PlaybackReceiver::take(Card &card, const std::uint8_t *d, std::size_t n,
                            const sockaddr_in &from) {
    ++datagrams_;
    // Without a full header there is nothing to acknowledge, so the datagram is only counted and
    // logged.
    if (n < 8) {
        log_.push_back("short " + std::to_string(n));
        return;
    }
    const std::uint32_t frame = le32(d), word = le32(d + 4);
    const std::uint32_t packet = word & kPacketMask;
    log_.push_back(std::to_string(frame) + " " + hex32(word) + " " + std::to_string(n - 8));

    std::optional<Fault> fault;
    for (auto it = faults_.begin(); it != faults_.end(); ++it)
        if (it->frame == frame && it->packet == packet) {
            fault = *it;
            // A fault works once. The host's repeat of the same packet therefore gets through,
            // unless a second fault was queued for the same pair.
            faults_.erase(it);
            break;
        }
    using F = Fault;
    if (fault && fault->kind == F::Drop) return; // never taken

    const int copies = fault && fault->kind == F::Dup ? 2 : 1;
    // A duplicate runs the whole path twice, so it is acknowledged and stored twice. In mid-frame
    // the second copy no longer matches next_packet and spoils the frame.
    for (int copy = 0; copy < copies; ++copy) {
        // The acknowledge first, as the card does, then the data.
        std::uint32_t w0 = frame, w1 = word;
        if (packet != 0) {
            // Fewer than eight data bytes are padded with zeros.
            std::uint8_t first[8] = {};
            std::memcpy(first, d + 8, std::min<std::size_t>(8, n - 8));
            w0 = le32(first);
            w1 = le32(first + 4);
        }
        if (fault && fault->kind == F::AckCorrupt) w1 ^= 0xFFFFFFFFu;
        const bool farm = (rdma(card, 15) & 0x20) != 0;
        if (!(fault && fault->kind == F::AckDrop))
            ack(w0, w1, from, farm, fault && fault->kind == F::AckDelay ? fault->ms : 0);

        // A frame that opens with any packet but 0 is broken from the start.
        if (word & kStartBit) frames_.push_back(Frame{pos_, 0, packet == 0, false});
        // Data before any start bit get a broken placeholder frame, so that the code below has a
        // frame to work on.
        if (frames_.empty()) frames_.push_back(Frame{pos_, 0, false, false});
        Frame &f = frames_.back();
        // Packets 0, 1, 3 fail at 3, where 2 was due. next_packet moves on regardless, but ok
        // never returns to true.
        if (f.ended || packet != f.next_packet) f.ok = false;
        f.next_packet = packet + 1;
        if (word & kEndBit) f.ended = true;
        if (fault && fault->kind == F::Lose) {
            f.ok = false; // taken and acknowledged, but lost on the way to memory
            continue;
        }
        store(card, d + 8, n - 8);
    }
}

void PlaybackReceiver::store(Card &card, const std::uint8_t *d, std::size_t n) {
    // Data past the descriptor are cut and the frame marked broken. With offset 256 and size 64,
    // 32 bytes arriving at 304 store 16. An empty datagram at the end does no harm.
    const std::uint64_t end = offset_ + size_;
    if (pos_ >= end) {
        if (n && !frames_.empty()) frames_.back().ok = false;
        return;
    }
    if (pos_ + n > end) {
        n = static_cast<std::size_t>(end - pos_);
        frames_.back().ok = false;
    }
    card.write_buffer(Card::kDmaBufferSpace + buffer_, pos_, d, n);
    pos_ += n;
}

void PlaybackReceiver::ack(std::uint32_t w0, std::uint32_t w1, const sockaddr_in &to, bool farm,
                           int delay_ms) {
    std::vector<std::uint8_t> b(farm ? 8 : 16, 0);
    std::memcpy(b.data() + (farm ? 0 : 8), &w0, 4);
    std::memcpy(b.data() + (farm ? 4 : 12), &w1, 4);
    // The held copy keeps its own bytes and address, since the caller's are gone when it falls
    // due.
    if (delay_ms > 0) {
        held_.push_back({std::move(b), to,
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms)});
        return;
    }
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

std::optional<std::chrono::steady_clock::time_point> PlaybackReceiver::next_due() const {
    // held_ is in order of arrival, not of due time, as delays differ, so the whole list is
    // searched.
    std::optional<std::chrono::steady_clock::time_point> t;
    for (const Held &h : held_)
        if (!t || h.at < *t) t = h.at;
    return t;
}

void PlaybackReceiver::send_due() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->at > now) {
            ++it;
            continue;
        }
        // An acknowledge that falls due while the socket is closed is erased unsent.
        if (fd_ >= 0)
            ::sendto(fd_, it->bytes.data(), it->bytes.size(), 0,
                     reinterpret_cast<const sockaddr *>(&it->to), sizeof it->to);
        it = held_.erase(it);
    }
}

std::string PlaybackReceiver::control(const std::string &name, const std::vector<std::string> &w) {
    const std::string usage = "! usage: playback NAME log | log-clear | status | fault KIND FRAME "
                              "PACKET [MS] | faults-clear\n";
    if (w.size() < 3) return usage;
    const std::string &what = w[2];
    if (what == "log") {
        std::string out;
        for (const auto &l : log_) out += "* " + l + "\n";
        return out + "* end " + std::to_string(log_.size()) + "\n";
    }
    if (what == "log-clear") {
        log_.clear();
        return "* ok\n";
    }
    if (what == "faults-clear") {
        faults_.clear();
        return "* ok\n";
    }
    if (what == "status") {
        std::uint32_t whole = 0;
        // Counts whole frames anywhere in the list, unlike check(), which stops at the first
        // broken one.
        for (const Frame &f : frames_) whole += f.ok && f.ended ? 1 : 0;
        std::string out = "* playback " + name + (fd_ >= 0 ? " receiving" : " idle");
        out += " buffer=" + std::to_string(buffer_) + " offset=" + std::to_string(offset_) +
               " bytes=" + std::to_string(size_) + " at=" + std::to_string(pos_) +
               " frames=" + std::to_string(frames_.size()) + " whole=" + std::to_string(whole) +
               " datagrams=" + std::to_string(datagrams_) + " resends=" + std::to_string(resends_) +
               " held=" + std::to_string(held_.size());
        if (!error_.empty()) out += " error=" + error_;
        return out + "\n";
    }
    if (what != "fault" || w.size() < 6) return usage;
    static const std::pair<const char *, Fault::Kind> kinds[] = {
        {"ack-drop", Fault::AckDrop},
        {"ack-corrupt", Fault::AckCorrupt},
        {"ack-delay", Fault::AckDelay},
        {"drop", Fault::Drop},
        {"dup", Fault::Dup},
        {"lose", Fault::Lose},
    };
    const auto *k = std::find_if(std::begin(kinds), std::end(kinds),
                                 [&](const auto &e) { return w[3] == e.first; });
    Fault f{Fault::Drop};
    if (k == std::end(kinds) || !number(w[4], f.frame) || !number(w[5], f.packet)) return usage;
    f.kind = k->second;
    // Only ack-delay takes the MS word, and it must have it; the other kinds refuse an extra word.
    if (f.kind == Fault::AckDelay && (w.size() != 7 || !number(w[6], f.ms))) return usage;
    if (f.kind != Fault::AckDelay && w.size() != 6) return usage;
    faults_.push_back(f);
    return "* ok\n";
}

std::string playback_control(Simulator &sim, const std::vector<std::string> &w) {
    if (w.size() < 2) return "! usage: playback NAME ...\n";
    SimCard *c = sim.find(w[1]);
    if (!c) return "! no card " + w[1] + "\n";
    return c->card->playback().control(w[1], w);
}

} // namespace klv3sim
