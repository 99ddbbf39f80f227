#pragma once
// The reassembly of a card's scope transfer from its UDP datagrams (see
// kelvane3_scope_read.h for the datagram layout): the destination, the
// frames one receive pass asks for, and the assembly of one pass's
// datagrams into frames.  The scope read's receive loop reads datagrams
// from the card's socket and hands each one to a PassAssembly.

#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_dma_protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <vector>

namespace klv3::scope {

inline constexpr std::uint32_t kStartBit = 1u << 31, kEndBit = 1u << 30, kPaddedBit = 1u << 29;
inline constexpr std::uint32_t kPacketMask = 0x0FFFFFFF;
inline constexpr std::size_t kTrailer = 8;

// The destination of a transfer.
struct Dest {
    std::uint8_t *base = nullptr; // byte 0 of the transfer
    std::int64_t capacity = -1;   // bytes it may take; -1: the transfer's size
    void *mod = nullptr;          // the scope module when the destination lies in it
    std::int64_t mod_offset = 0;  // of `base` in the module
};

// Bit f of a received-frames bitmap.
inline bool bit(const std::uint32_t *flags, std::int64_t f) {
    return (flags[f / 32] >> (f % 32)) & 1u;
}
inline void set_bit(std::uint32_t *flags, std::int64_t f) {
    flags[f / 32] |= 1u << (f % 32);
}
inline std::uint32_t le32(const std::uint8_t *p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// Stream 6 of a status block must describe frames that tile the transfer;
// false with "<fn>: the card's status block describes ..." when it does not.
bool transfer_ok(const char *fn, const DMAStream &s);

// Frames first .. first + count - 1 of a transfer.
struct FrameRun {
    std::int64_t first;
    std::int64_t count;
};

// The frames one pass asks for and the bytes they cover.  The card numbers
// the frames of a pass 0, 1, ... in the order it sends them: the frames of
// its runs one after another.
struct PassRange {
    bool whole;              // the whole transfer, started afresh
    std::int64_t base_frame; // the pass's frame 0 in the transfer
    std::int64_t nframes;    // frames of the pass
    std::int64_t end;        // the byte after the pass's last frame
    std::int64_t byte_count; // bytes of the pass
    std::vector<FrameRun> runs;       // the runs asked for (none for the whole transfer)
    std::vector<std::int64_t> frames; // several runs: the transfer's frame of each pass frame

    // The transfer's frame of pass frame k.
    std::int64_t frame_of(std::int64_t k) const {
        return frames.empty() ? base_frame + k : frames[static_cast<std::size_t>(k)];
    }
};

// The frames `first_frame`, `num_frames` (0, 0: the whole transfer) of the
// transfer `s6`; false with the text when they lie outside it.
bool pass_range(const char *fn, const DMAStream &s6, int first_frame, int num_frames, PassRange &r);

// A resend of the runs `runs` (in increasing order, apart) of the transfer
// `s6`; false with the text when one lies outside it.
bool pass_runs(const char *fn, const DMAStream &s6, const std::vector<FrameRun> &runs,
               PassRange &r);

// The runs of frames whose bit is clear among the `nframes` frames.
std::vector<FrameRun> missing_runs(const std::uint32_t *flags, std::int64_t nframes);

// What a datagram's trailer says: its frame and packet, the start and end
// of frame bits, and the bytes of data before its padding and trailer.
struct Trailer {
    std::uint32_t frame;
    std::uint32_t packet;
    bool sof;
    bool eof;
    std::size_t len;   // of the whole datagram
    std::int64_t data; // bytes of data
};

// The assembly of one pass's datagrams into frames of the destination: the
// frames are taken in order, each from its first packet to its last; a
// frame that goes wrong is given up (its remaining datagrams dropped) and
// left for a resend.
class PassAssembly {
  public:
    PassAssembly(const DMAStream &s6, const Dest &d, const PassRange &r, std::size_t data_size,
                 bool farm, int debug, std::uint32_t *flags, std::vector<std::uint8_t> &side)
        : block_(s6.max_block_bytes), total_(s6.transfer_size), d_(d), r_(r), data_size_(data_size),
          farm_(farm), debug_(debug), flags_(flags), side_(side) {}

    // Whether frames of the pass are still to come.
    bool wants_more() const { return cur_ < r_.nframes; }

    // Where the next datagram is read: straight into the destination while
    // the largest datagram cannot reach past this pass's frames or into a
    // frame that is complete (the current one included: a resend may name
    // frames the caller has whole), else the side buffer.
    std::uint8_t *next_place() {
        const std::int64_t abs_cur = r_.frame_of(cur_);
        const std::int64_t at = frame_at(abs_cur) + have_;
        bool direct = !discard_ && at + static_cast<std::int64_t>(data_size_) <= r_.end;
        for (std::int64_t f = abs_cur; direct && f * block_ < at + std::int64_t(data_size_); ++f)
            direct = !bit(flags_, f);
        return direct ? d_.base + at : side_.data();
    }

    // Where the next datagrams land when they come in order, each holding
    // the data of a full datagram (or the rest of its frame): up to n
    // places, the data of datagram k at out[k].head (null where that
    // place may not be written: a complete frame, past the pass).  None
    // until a full datagram has shown its size, or while a frame is given
    // up.
    struct Slot {
        std::uint8_t *head;
        std::size_t head_len;
    };
    int plan(Slot *out, int n) const {
        if (payload_ <= 0 || discard_) return 0;
        std::int64_t pf = cur_, pos = have_;
        int k = 0;
        for (; k < n && pf < r_.nframes; ++k) {
            const std::int64_t f = r_.frame_of(pf);
            const std::int64_t room = frame_bytes(f);
            const std::int64_t len = std::min(payload_, room - pos);
            const std::int64_t at = frame_at(f) + pos;
            const bool free = !bit(flags_, f) && at + len <= r_.end;
            out[k] = free ? Slot{d_.base + at, static_cast<std::size_t>(len)} : Slot{nullptr, 0};
            pos += len;
            if (pos >= room) {
                ++pf;
                pos = 0;
            }
        }
        return k;
    }

    // Called before data are moved inside the destination (so that
    // datagrams read ahead into its places can be saved first).
    void before_moves(std::function<void()> f) { before_move_ = std::move(f); }

    // Whether a place of next_place() lies in the destination.
    bool direct(const std::uint8_t *into) const { return into != side_.data(); }

    // Takes the datagram of `len` bytes read at `into` (from next_place()).
    void take(std::uint8_t *into, std::size_t len) {
        Trailer t{};
        if (!read_trailer(into + len, len, t)) return;
        place(into, t);
    }

    // Takes the datagram of `len` bytes read into a place of plan(): its
    // first head_len bytes at `head`, the rest at `tail`.  Data that do not
    // lie whole at `head` are gathered in `scratch` (data_size bytes).
    void take_split(std::uint8_t *head, std::size_t head_len, const std::uint8_t *tail,
                    std::size_t len, std::uint8_t *scratch) {
        Trailer t{};
        if (len > data_size_ || len < kTrailer) {
            read_trailer(nullptr, len, t); // refused by its size
            return;
        }
        const std::size_t from = len > 16 ? len - 16 : 0; // the trailer and pad word
        std::uint8_t last[16] = {};
        for (std::size_t i = from; i < len; ++i)
            last[i - from] = i < head_len ? head[i] : tail[i - head_len];
        if (!read_trailer(last + (len - from), len, t)) return;
        std::uint8_t *into = head;
        if (t.data > static_cast<std::int64_t>(head_len)) {
            std::memcpy(scratch, head, head_len);
            std::memcpy(scratch + head_len, tail, len - head_len);
            into = scratch;
        }
        place(into, t);
    }

  private:
    void place(std::uint8_t *into, const Trailer &t) {
        if (t.frame >= r_.nframes) {
            complaint("Frame %u of a datagram is beyond the %lld frames of the transfer\n", t.frame,
                      static_cast<long long>(r_.nframes));
            return;
        }
        last_seen_ = std::max<std::int64_t>(last_seen_, t.frame);
        const std::int64_t abs = r_.frame_of(t.frame);
        if (bit(flags_, abs) || t.frame < cur_) {
            if (debug_ >= 2)
                print("Datagram of frame %u, packet %u is late or repeated\n", t.frame, t.packet);
            return;
        }
        if (!in_sequence(t)) return;
        append(into, t, abs);
    }

  public:
    int errors() const { return errors_; }
    int completed() const { return completed_; }
    // Datagrams that took the transfer further than it had been (a datagram
    // repeated, refused or starting a frame again is none).
    std::int64_t progress() const { return progress_; }
    std::int64_t bytes_so_far() const { return bytes_so_far_; }
    // Whether a datagram of the pass's last frame has come: the card has
    // sent (nearly) all it was asked for.
    bool end_seen() const { return last_seen_ + 1 >= r_.nframes; }
    // The frame of the pass being assembled.
    std::int64_t current() const { return cur_; }
    // The latest frame of the pass a datagram named (-1: none yet).
    std::int64_t last_seen() const { return last_seen_; }

  private:
    std::int64_t frame_at(std::int64_t abs) const { return abs * block_; }
    std::int64_t frame_bytes(std::int64_t abs) const {
        return std::min(block_, total_ - abs * block_);
    }

    void next_frame() {
        ++cur_;
        pkt_ = 0;
        have_ = 0;
        discard_ = false;
    }
    void give_up_frame(bool end_of_frame) {
        if (end_of_frame)
            next_frame();
        else
            discard_ = true;
    }
    template <typename... Args> void complaint(const char *fmt, Args... args) {
        ++errors_;
        if (debug_ >= 2) print(fmt, args...);
    }

    // The trailer of the datagram of `len` bytes ending at `end` and the
    // size of its data; false (counted as an error) when the datagram
    // cannot hold what it says.
    bool read_trailer(const std::uint8_t *end, std::size_t len, Trailer &t) {
        if (len > data_size_) {
            complaint("Datagram of %zu bytes is larger than the %zu bytes read\n", len, data_size_);
            return false;
        }
        if (len < kTrailer) {
            complaint("Datagram of %zu bytes is shorter than its trailer\n", len);
            return false;
        }
        const std::uint32_t word = le32(end - 4);
        t.frame = le32(end - 8);
        t.packet = word & kPacketMask;
        t.sof = word & kStartBit;
        t.eof = word & kEndBit;
        t.len = len;
        std::int64_t pad = 0;
        if (word & kPaddedBit) {
            if (len < kTrailer + 8) {
                complaint("Padded datagram of %zu bytes is shorter than its pad and trailer\n",
                          len);
                return false;
            }
            if (farm_) {
                std::int32_t pw;
                std::memcpy(&pw, end - 16, 4); // little-endian on the wire and here
                pad = pw;
                if (pad < 0) {
                    print("Negative pad words = %d ???\n", pw);
                    ++errors_;
                    pad = 0;
                } else if (8 * pad + 8 > static_cast<std::int64_t>(len)) {
                    print("pad_words=%d consumes enire packet=%zu bytes\n", pw, len);
                    ++errors_;
                    pad = 0;
                }
            } else {
                pad = 1;
            }
        }
        t.data = static_cast<std::int64_t>(len) - 8 - 8 * pad;
        return true;
    }

    // Whether the datagram is the packet the frame being assembled expects
    // next; a frame start moves the assembly to its frame, a datagram out
    // of order gives the frame up.
    bool in_sequence(const Trailer &t) {
        if (t.sof && t.packet == 0) {
            // A frame starts: a later frame gives up the frames before it,
            // the current one starts again (its first datagram may have
            // been a stray).
            if (t.frame > cur_ || have_ > 0 || discard_)
                complaint("Frame %lld given up at the start of frame %u\n",
                          static_cast<long long>(cur_), t.frame);
            cur_ = t.frame;
            pkt_ = 0;
            have_ = 0;
            discard_ = false;
        } else if (t.frame > cur_) {
            complaint("Unexpected frame/packet at byte %lld, expected frame=%lld, packet=%u, "
                      "received =%u, %u, previous %u, %u\n",
                      static_cast<long long>(bytes_so_far_), static_cast<long long>(cur_), pkt_,
                      t.frame, t.packet, prev_frame_, prev_packet_);
            prev_frame_ = t.frame;
            prev_packet_ = t.packet;
            return false;
        }
        if (discard_) {
            give_up_frame(t.eof);
            return false;
        }
        if (t.packet != pkt_) {
            if (t.packet > pkt_) {
                complaint("Unexpected frame/packet at byte %lld, expected frame=%lld, packet=%u, "
                          "received =%u, %u, previous %u, %u\n",
                          static_cast<long long>(bytes_so_far_), static_cast<long long>(cur_), pkt_,
                          t.frame, t.packet, prev_frame_, prev_packet_);
                give_up_frame(t.eof);
            }
            prev_frame_ = t.frame;
            prev_packet_ = t.packet;
            return false;
        }
        prev_frame_ = t.frame;
        prev_packet_ = t.packet;
        if (pkt_ == 0 && !t.sof) {
            complaint("First packet of expected_frame %lld does not have start of frame bit set, "
                      "byte_read = %zu\n",
                      static_cast<long long>(cur_), t.len);
            give_up_frame(t.eof);
            return false;
        }
        if (pkt_ != 0 && t.sof) {
            complaint("Unexpected start of frame at byte %lld, frame=%u, packet=%u, expected %lld, "
                      "%u\n",
                      static_cast<long long>(bytes_so_far_), t.frame, t.packet,
                      static_cast<long long>(cur_), pkt_);
            give_up_frame(t.eof);
            return false;
        }
        return true;
    }

    // Adds the datagram's data to its frame (frame `abs` of the transfer);
    // a frame that reaches its size with the end of frame bit is complete.
    void append(const std::uint8_t *into, const Trailer &t, std::int64_t abs) {
        const std::int64_t want = frame_bytes(abs);
        if (debug_ >= 3 && bytes_so_far_ <= 99999)
            print("Received frame %u, packet %u, bytes_so_far before=%lld, after=%lld of %lld\n",
                  t.frame, t.packet, static_cast<long long>(bytes_so_far_),
                  static_cast<long long>(bytes_so_far_ + t.data),
                  static_cast<long long>(r_.byte_count));
        if (have_ + t.data > want) {
            complaint("Datagram of frame %u, packet %u takes the frame to %lld of its %lld bytes\n",
                      t.frame, t.packet, static_cast<long long>(have_ + t.data),
                      static_cast<long long>(want));
            give_up_frame(t.eof);
            return;
        }
        std::uint8_t *dst = d_.base + frame_at(abs) + have_;
        if (t.data > 0 && into != dst) {
            if (before_move_) before_move_();
            std::memmove(dst, into, static_cast<std::size_t>(t.data));
        }
        if (!t.eof && t.data > 0) payload_ = t.data;
        have_ += t.data;
        bytes_so_far_ += t.data;
        pkt_ = t.packet + 1;
        if (frame_at(abs) + have_ > furthest_) {
            furthest_ = frame_at(abs) + have_;
            ++progress_;
        }
        if (have_ == want) {
            if (t.eof) {
                set_bit(flags_, abs);
                ++completed_;
                if (debug_ >= 2)
                    print("Finished frame %u of %lld, %lld out of %lld bytes\n", t.frame,
                          static_cast<long long>(r_.nframes), static_cast<long long>(bytes_so_far_),
                          static_cast<long long>(r_.byte_count));
                next_frame();
            } else {
                complaint("Missing End of Frame at byte %lld, frame=%u, packet=%u\n",
                          static_cast<long long>(bytes_so_far_), t.frame, t.packet);
                discard_ = true;
            }
        } else if (t.eof) {
            complaint("Unexpected End of Frame at byte %lld, frame=%u, packet=%u, "
                      "bytes_this_frame=%lld, expected_bytes_this_frame=%lld\n",
                      static_cast<long long>(bytes_so_far_), t.frame, t.packet,
                      static_cast<long long>(have_), static_cast<long long>(want));
            next_frame();
        }
    }

    const std::int64_t block_, total_;
    const Dest &d_;
    const PassRange &r_;
    const std::size_t data_size_;
    const bool farm_;
    const int debug_;
    std::uint32_t *flags_;
    std::vector<std::uint8_t> &side_;

    std::int64_t cur_ = 0;  // the frame being assembled (in the pass)
    std::uint32_t pkt_ = 0; // the packet it expects
    std::int64_t have_ = 0; // its bytes so far
    bool discard_ = false;  // it is broken: its datagrams are dropped
    int errors_ = 0, completed_ = 0;
    std::int64_t bytes_so_far_ = 0;
    std::int64_t furthest_ = 0, progress_ = 0;
    std::uint32_t prev_frame_ = 0, prev_packet_ = 0;
    std::int64_t payload_ = 0; // data of a full datagram, once seen
    std::int64_t last_seen_ = -1; // the latest frame of the pass a datagram named
    std::function<void()> before_move_;
};

// The datagrams one receive takes at most.
inline constexpr int kBatch = 16;

// The datagrams of one receive (recvmmsg) for a PassAssembly, each read
// straight into the place its data have when the datagrams come in order:
// its data part into the destination and the rest (trailer, padding, or
// whatever does not fit) into a tail buffer.  Before the assembly moves
// data inside the destination, the datagrams not taken yet are saved to
// scratch buffers, so what lands in a place meant for another datagram is
// never lost.  While no full datagram has shown its size the receive takes
// one datagram where next_place() says.
class Batch {
  public:
    Batch(PassAssembly &a, std::size_t data_size)
        : a_(a), size_(data_size), tails_(kBatch * data_size), scratch_(kBatch * data_size) {
        a_.before_moves([this] { save_rest(); });
    }
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;
    ~Batch() { a_.before_moves(nullptr); }

    // Readies the messages of the next receive; their count.  `direct`:
    // the datagrams go to the destination (not only the side buffer).
    int arm(bool &direct) {
        PassAssembly::Slot slots[kBatch];
        const int n = a_.plan(slots, kBatch);
        direct = true;
        if (n == 0) {
            std::uint8_t *into = a_.next_place();
            direct = a_.direct(into);
            slot_[0] = {nullptr, 0};
            iov_[0] = {into, size_};
            ready(0, 1);
            return 1;
        }
        for (int k = 0; k < n; ++k) {
            slot_[k] = slots[k].head ? slots[k] : PassAssembly::Slot{nullptr, 0};
            iovec *v = iov_ + 2 * k;
            int parts = 0;
            if (slot_[k].head) v[parts++] = {slot_[k].head, slot_[k].head_len};
            v[parts++] = {tail(k), size_ - slot_[k].head_len};
            ready(k, parts);
        }
        return n;
    }
    mmsghdr *messages() { return msg_; }

    // Hands the `got` datagrams received (msg_len: each one's full length)
    // to the assembly while it wants more, calling after_each() after each;
    // the datagrams taken.
    template <typename F> int take(int got, F &&after_each) {
        got_ = got;
        int k = 0;
        for (; k < got && a_.wants_more(); ++k) {
            next_ = k + 1;
            const std::size_t len = msg_[k].msg_len;
            if (saved_[k])
                a_.take(scratch(k), len);
            else if (msg_[k].msg_hdr.msg_iovlen == 1 && !slot_[k].head)
                a_.take(static_cast<std::uint8_t *>(iov_[2 * k].iov_base), len);
            else
                a_.take_split(slot_[k].head, slot_[k].head_len, tail(k), len, scratch(k));
            after_each();
        }
        got_ = next_ = 0;
        return k;
    }

  private:
    void ready(int k, int parts) {
        msg_[k] = {};
        msg_[k].msg_hdr.msg_iov = iov_ + 2 * k;
        msg_[k].msg_hdr.msg_iovlen = static_cast<std::size_t>(parts);
        saved_[k] = false;
    }
    // The datagrams not taken yet leave their places for their scratch
    // buffers.
    void save_rest() {
        for (int k = next_; k < got_; ++k) {
            if (saved_[k] || !slot_[k].head) continue;
            const std::size_t len = std::min<std::size_t>(msg_[k].msg_len, size_);
            const std::size_t head = std::min(len, slot_[k].head_len);
            std::memcpy(scratch(k), slot_[k].head, head);
            std::memcpy(scratch(k) + head, tail(k), len - head);
            saved_[k] = true;
        }
    }
    std::uint8_t *tail(int k) { return tails_.data() + static_cast<std::size_t>(k) * size_; }
    std::uint8_t *scratch(int k) { return scratch_.data() + static_cast<std::size_t>(k) * size_; }

    PassAssembly &a_;
    std::size_t size_;
    std::vector<std::uint8_t> tails_, scratch_;
    PassAssembly::Slot slot_[kBatch]{};
    iovec iov_[2 * kBatch]{};
    mmsghdr msg_[kBatch]{};
    bool saved_[kBatch]{};
    int got_ = 0, next_ = 0;
};

} // namespace klv3::scope
