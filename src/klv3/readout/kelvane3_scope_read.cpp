// Scope data read: the cards' scope buffers over the 10G link (frames of
// UDP datagrams, reassembled with resends of what was lost) or, on the
// Kelvane3 Mini, through the board transport, into the path's scope module.

#include "klv3/readout/kelvane3_scope_read.h"

#include "klv3/scope/kelvane3_scope_frames.h"

#include "common/peer_deadline.h"
#include "common/stop_question.h"
#include "datamod/access.h"
#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/scope/kelvane3_scope_raw.h"
#include "klv3/transport/kelvane3_fem.h"
#include "klv3/transport/kelvane3_fem_bus.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <vector>

using klv3::path_ok;
using klv3::print;
using klv3::set_error;

namespace {

using namespace klv3::scope;
using SteadyClock = std::chrono::steady_clock;

constexpr int kTxStream = 6;    // the card's memory-to-10G DMA stream
constexpr int kPassSeconds = 3; // a pass waits this long for each 100 datagrams placed
constexpr int kDatagramsPerArm = 100;
constexpr int kSideBufferBytes = 9000; // reads never ask for more than the socket's dataSize
// The resends give up when no whole frame has come for this long, and for
// this much more for each frame still missing (a card asked for one frame
// at a time needs that long for each).
constexpr auto kResendBound = std::chrono::seconds(5);
constexpr auto kResendBoundPerFrame = std::chrono::milliseconds(10);
// Resend passes in a row that bring no new whole frame are spaced by this
// much more each time, up to the most.
constexpr auto kBarrenPause = std::chrono::milliseconds(10);
constexpr auto kBarrenPauseMax = std::chrono::milliseconds(200);
// Once datagrams flow, a pass ends when none has come for this many of the
// card's datagram intervals (its inter-packet gap), and never sooner than
// the floor: a sender held up by its host's scheduler must not end a pass.
constexpr std::int64_t kIdleIntervals = 2000;
constexpr auto kIdleFloor = std::chrono::milliseconds(50);
// Once a datagram of the pass's last frame has come, the card has sent what
// it was asked for: a much shorter pause ends the pass (a datagram lost at
// the very end costs this, not the pause above).
constexpr std::int64_t kTailIntervals = 100;
constexpr auto kTailFloor = std::chrono::milliseconds(10);
// A resend the card has not begun yet (nothing of it has come while the one
// before it is in) is given this long to start.
constexpr auto kStartFloor = std::chrono::milliseconds(100);
// The inter-packet gap counts cycles of 6.4 ns; the card's default gap.
constexpr std::int64_t kGapCyclePicoseconds = 6400;
constexpr std::uint32_t kDefaultGap = 650;
// Longest wait between looks at the command's stop.
constexpr auto kStopSlice = std::chrono::milliseconds(50);

// How long a pass waits once datagrams have stopped coming, for a card
// whose inter-packet gap is `gap` cycles: `intervals` datagram intervals,
// at least `floor`.
SteadyClock::duration idle_gap(std::uint32_t gap, std::int64_t intervals,
                               SteadyClock::duration floor) {
    const auto paced =
        std::chrono::nanoseconds(intervals * (gap & 0xFFFF) * kGapCyclePicoseconds / 1000);
    return std::min<SteadyClock::duration>(std::max<SteadyClock::duration>(paced, floor),
                                           std::chrono::seconds(kPassSeconds));
}

// Waits until datagrams are there (or the deadline passes: -1, errno
// ETIMEDOUT; or the command is to stop: -1, errno ECANCELED) and takes up
// to n of them into `m`; each one's msg_len is its full length, which may
// exceed the room given (the rest is lost).  With `wait_first` (the socket
// was found empty last time) it waits before trying.
int receive_datagrams(int fd, mmsghdr *m, int n, SteadyClock::time_point deadline,
                      bool wait_first) {
    const ko::PeerDeadline bound(kPassSeconds, deadline);
    const std::function<bool()> stop = [] { return ko::stop_requested(); };
    for (;;) {
        if (!wait_first) {
            const int got =
                ::recvmmsg(fd, m, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_TRUNC, nullptr);
            if (got > 0) return got;
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        }
        wait_first = false;
        // What has come when the deadline passes is still taken.
        switch (ko::wait_peer(fd, POLLIN, bound, stop)) {
        case ko::PeerWait::ready:
            continue;
        case ko::PeerWait::timeout:
            errno = ETIMEDOUT;
            return -1;
        case ko::PeerWait::stopped:
            errno = ECANCELED;
            return -1;
        case ko::PeerWait::error:
        default:
            return -1;
        }
    }
}

// The frames of `block_bytes` each that a socket's receive buffer holds.
std::int64_t frames_held(int fd, std::int64_t block_bytes) {
    int room = 0;
    socklen_t len = sizeof room;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, &len) != 0 || room <= 0) return 0;
    // The kernel counts twice the data it holds, for its book-keeping.
    return std::max<std::int64_t>(1, room / 2 / std::max<std::int64_t>(1, block_bytes));
}

// Readies the card's link for the pass: resets its frame counter and drops
// what is left of an earlier transfer on the socket.
int prepare_pass(int path, int card, int fd, std::vector<std::uint8_t> &side) {
    if (int rc = klv3_reset_10g_frame_counter(path, card); rc != 0) return rc;
    // What is left of an earlier transfer is not ours: as much as the
    // socket's buffer held (a card that goes on sending meanwhile is the
    // pass's to sort out).
    for (std::int64_t left = frames_held(fd, 1);
         left > 0 && ::recv(fd, side.data(), side.size(), MSG_DONTWAIT) >= 0; --left) {
    }
    return 0;
}

// How one pass ended.
struct PassEnd {
    int completed = 0;      // frames completed in the pass, or a negative code
    bool cut = false;       // it ended waiting, with frames of the pass missing
    bool stopped = false;   // the command was stopped
    bool any = false;       // datagrams placed data
    bool heard = false;     // datagrams came (whether they placed data or not)
    std::int64_t group = 0; // the frames a resend asked for at a time
};

// What one receive pass is to do: the transfer `s6` into `d`, the frames
// `r` of it (the whole transfer, or runs resent), with the received-frames
// bitmap `flags`.  `gap`: the card's inter-packet gap.  With `pauses` the
// pass ends on a pause of the card (what a pause cuts off is resent);
// without, only on the time-out.  A resend asks for at most `max_group`
// frames at a time (0: as many as the socket's buffer holds).
struct PassSetup {
    int path, card;
    const DMAStream &s6;
    const Dest &d;
    const PassRange &r;
    std::uint32_t *flags;
    std::uint32_t gap;
    bool pauses;
    std::int64_t max_group;
};

// The receive loop of one pass, in steps: ask the card for the transfer
// (or for the resend, in groups no larger than the socket holds), take the
// datagrams as they come into the assembly, and end on the card's pauses
// or the time-out.
class PassReceiver {
  public:
    PassReceiver(const PassSetup &s, int fd, int debug, bool farm, std::size_t data_size,
                 std::vector<std::uint8_t> &side)
        : s_(s), fd_(fd), debug_(debug), a_(s.s6, s.d, s.r, data_size, farm, debug, s.flags, side),
          batch_(a_, data_size), idle_(idle_gap(s.gap, kIdleIntervals, kIdleFloor)),
          tail_(idle_gap(s.gap, kTailIntervals, kTailFloor)), group_frames_(s.r.nframes) {}

    // Asks the card for the transfer or the first group of the resend.
    int start() {
        if (s_.r.whole) {
            print("Starting DMA for size %u\n", static_cast<unsigned>(s_.r.byte_count));
            const KLV3_DMA_MsgStart start{0, 0, 0};
            return klv3_dma_start(s_.path, s_.card, kTxStream, &start);
        }
        plan_groups();
        return ask_group();
    }

    // Takes datagrams until the pass has every frame, ends waiting or is
    // stopped (the transfer of a large buffer as much as the resends); 0,
    // or the code of a failed resend request.
    int receive() {
        arm();
        while (a_.wants_more() && !out_.stopped) {
            // Datagrams that place nothing (repeats, strays) never hold a
            // pass beyond its time-out or the command's stop.
            if (SteadyClock::now() >= deadline_) {
                timed_out_ = true;
                break;
            }
            if (ko::stop_requested()) {
                out_.stopped = true;
                break;
            }
            if (next_ < pieces_.size() && a_.last_seen() + 1 >= asked_) {
                if (int rc = ask_group(); rc != 0) return rc;
                continue;
            }
            if (take(pause_end(), drained_)) continue;
            // A pause in a group that lost its end: on to the next group.
            if (!out_.stopped && next_ < pieces_.size() && seen_ > 0 &&
                SteadyClock::now() < deadline_) {
                if (int rc = ask_group(); rc != 0) return rc;
                continue;
            }
            timed_out_ = !out_.stopped;
            break;
        }
        return 0;
    }

    // How the pass ended, with its summary at the path's debug level.
    PassEnd end() {
        out_.cut = timed_out_ || out_.stopped;
        const auto bytes_so_far = static_cast<unsigned>(a_.bytes_so_far());
        const auto byte_count = static_cast<unsigned>(s_.r.byte_count);
        if (debug_ >= 2)
            print("Received %u of %u bytes with %d errors, in %d packets in %d frames, lost %d "
                  "packets and %d frames\n",
                  bytes_so_far, byte_count, a_.errors(), static_cast<int>(grams_), a_.completed(),
                  0, 0);
        else if (debug_ == 1)
            print("Received %u of %u bytes with %d errors in %d frames\n", bytes_so_far, byte_count,
                  a_.errors(), a_.completed());
        out_.completed = a_.completed();
        out_.any = a_.progress() > 0;
        out_.group = group_frames_;
        return out_;
    }

  private:
    // The runs of the resend cut into pieces of no more frames than a group
    // may have, and the frames of the pass where each piece begins.
    void plan_groups() {
        if (const std::int64_t held = frames_held(fd_, s_.s6.max_block_bytes); held > 0)
            group_frames_ = held;
        if (s_.max_group > 0) group_frames_ = std::min(group_frames_, s_.max_group);
        for (const FrameRun &run : s_.r.runs)
            for (std::int64_t f = run.first; f < run.first + run.count; f += group_frames_)
                pieces_.push_back({f, std::min(group_frames_, run.first + run.count - f)});
        for (std::int64_t at = 0; const FrameRun &p : pieces_) {
            starts_.push_back(at);
            at += p.count;
        }
    }

    // Asks for the next group of pieces: the card sends a group at its own
    // pace, so the next is asked for once the last frame of the group has
    // shown (or datagrams have paused).
    int ask_group() {
        std::int64_t frames = 0;
        while (next_ < pieces_.size() &&
               (frames == 0 || frames + pieces_[next_].count <= group_frames_)) {
            const FrameRun &run = pieces_[next_];
            if (debug_) {
                const std::int64_t block = s_.s6.max_block_bytes;
                const std::int64_t end =
                    std::min<std::int64_t>(s_.s6.transfer_size, (run.first + run.count) * block);
                print("Trying to resend frames %d for %d => %u bytes\n",
                      static_cast<int>(run.first), static_cast<int>(run.count),
                      static_cast<unsigned>(end - run.first * block));
            }
            if (int rc = klv3_dma_resend(s_.path, s_.card, kTxStream, static_cast<int>(run.first),
                                         static_cast<int>(run.count));
                rc != 0)
                return rc;
            frames += run.count;
            asked_ += run.count;
            ++next_;
            // What the card has sent meanwhile leaves the socket's buffer
            // free for the rest.
            if (next_ < pieces_.size())
                while (a_.wants_more() && SteadyClock::now() < deadline_ &&
                       take(SteadyClock::time_point{}, false, true) && !drained_) {
                }
        }
        last_progress_ = SteadyClock::now();
        return 0;
    }

    // The time-out is re-armed by progress only: datagrams that place
    // nothing (junk, repeats) do not keep a pass going.
    void arm() {
        if (const std::int64_t placed = a_.progress();
            placed % kDatagramsPerArm == 0 && armed_at_ != placed) {
            deadline_ = SteadyClock::now() + std::chrono::seconds(kPassSeconds);
            armed_at_ = placed;
        }
    }

    // When the wait for the next datagrams ends: the time-out, or a pause
    // of the card once datagrams have come.
    SteadyClock::time_point pause_end() const {
        if (seen_ == 0 || !s_.pauses) return deadline_;
        // A sender slower than its gap (a loaded host) has its pauses
        // measured against the pace seen in this pass.
        const auto pace = seen_ > 1 ? (last_progress_ - first_progress_) / (seen_ - 1)
                                    : SteadyClock::duration::zero();
        const bool not_begun = a_.last_seen() < a_.current() &&
                               std::binary_search(starts_.begin(), starts_.end(), a_.current());
        auto pause = a_.end_seen() ? std::max(tail_, kTailIntervals / 2 * pace)
                                   : std::max(idle_, kIdleIntervals / 10 * pace);
        if (not_begun && !a_.end_seen())
            pause = std::max<SteadyClock::duration>(pause, kStartFloor);
        return std::min(deadline_, last_progress_ + pause);
    }

    // Takes what has come (waiting until `until` for it when `wait_first`
    // or nothing is there); false on a failed read, a time-out or the
    // command's stop.
    bool take(SteadyClock::time_point until, bool wait_first, bool quiet = false) {
        bool direct = true;
        const int n = batch_.arm(direct);
        const int got = receive_datagrams(fd_, batch_.messages(), n, until, wait_first);
        if (got < 0) {
            const int e = errno;
            out_.stopped = e == ECANCELED;
            if (debug_ >= 2 && !quiet) {
                print(direct ? "Read returns error %d, errno=%d\n"
                             : "Read into side_buffer returns error %d, errno=%d\n",
                      got, e);
                print("%s: %s\n",
                      direct ? "Read socket error (UDP)."
                             : "Read socket error into side buf (UDP).",
                      std::strerror(e));
            }
            return false;
        }
        drained_ = got < n;
        out_.heard = out_.heard || got > 0;
        grams_ += batch_.take(got, [this] { arm(); });
        if (a_.progress() != seen_) {
            if (seen_ == 0) first_progress_ = SteadyClock::now();
            seen_ = a_.progress();
            last_progress_ = SteadyClock::now();
        }
        return true;
    }

    const PassSetup &s_;
    const int fd_, debug_;
    PassAssembly a_;
    Batch batch_;
    const SteadyClock::duration idle_, tail_;
    PassEnd out_;
    std::int64_t grams_ = 0, armed_at_ = -1, seen_ = 0;
    SteadyClock::time_point deadline_{}, last_progress_{}, first_progress_{};
    bool drained_ = false, timed_out_ = false;
    std::vector<FrameRun> pieces_;     // the resend's runs, cut to the group size
    std::vector<std::int64_t> starts_; // the frame of the pass where each piece begins
    std::size_t next_ = 0;             // the next piece to ask for
    std::int64_t asked_ = 0;           // frames of the pass asked for
    std::int64_t group_frames_;        // frames asked for at a time
};

// One receive pass (see PassSetup).
PassEnd receive_pass(const PassSetup &s) {
    const char *fn = "klv3_read_data_10g_receive";
    PassEnd out;
    const int leaf = klv3::card_leaf(fn, "invalid path", s.path, s.card);
    if (leaf < 0) {
        out.completed = leaf;
        return out;
    }
    KLV3Path &l = Klv3Sys[leaf];
    const KLV3Path &top = Klv3Sys[s.path];
    const int fd = l.udpsock.socket;
    if (fd < 0) {
        set_error("%s: card %d has no scope socket", fn, s.card);
        out.completed = -1;
        return out;
    }
    const std::size_t data_size =
        l.udpsock.dataSize > 0 ? static_cast<std::size_t>(l.udpsock.dataSize) : kSideBufferBytes;
    std::vector<std::uint8_t> side(std::max<std::size_t>(data_size, kSideBufferBytes));
    if (int rc = prepare_pass(s.path, s.card, fd, side); rc != 0) {
        out.completed = rc;
        return out;
    }
    const auto began = SteadyClock::now();
    PassReceiver pass(s, fd, path_debug(top), top.features.farm_mode != 0, data_size, side);
    int rc = pass.start();
    if (rc == 0) rc = pass.receive();
    if (rc != 0) {
        out.completed = rc;
        return out;
    }
    l.udpsock.elapsedTime = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - began).count());
    return pass.end();
}

// "3, 7-9, 12" (cut short after a few hundred characters).
std::string missing_frames(const std::vector<std::uint32_t> &flags, std::int64_t n) {
    std::string out;
    for (std::int64_t f = 0; f < n; ++f) {
        if (bit(flags.data(), f)) continue;
        std::int64_t last = f;
        while (last + 1 < n && !bit(flags.data(), last + 1)) ++last;
        if (out.size() > 400) return out.append(", ...");
        if (!out.empty()) out += ", ";
        out += std::to_string(f);
        if (last > f) {
            out += '-';
            out += std::to_string(last);
        }
        f = last;
    }
    return out;
}

bool newer_generation(int path) {
    return Klv3Sys[path].features.generation != KelvaneGen3;
}

// Stops and resets the card's data path ahead of a transfer.
int reset_data_path(int path, int card) {
    const bool k3 = !newer_generation(path);
    namespace fld = klv3::fields;
    namespace card_ = klv3::card;
    auto rmw = k3 ? card_::rmw_glob_word : card_::rmw_glob4_word;
    auto write = k3 ? card_::write_glob_word : card_::write_glob4_word;
    const int data_path = k3 ? 8 : 12;
    // Timing A disarmed; the data path in transfer mode (8), reset, then run.
    if (int rc = rmw(path, card, 2, fld::kTimeARun, {}, nullptr); rc != 0) return rc;
    const auto mode = [](int reset) {
        return card_::set_in(card_::place_word(fld::kDataPathReset, reset), fld::kDataPathMode, 8);
    };
    if (int rc = write(path, card, data_path, mode(3)); rc != 0) return rc;
    if (int rc = klv3_dma_reset(path, card, 0xFE); rc != 0) return rc;
    return write(path, card, data_path, mode(0));
}

// One transfer of a card's buffer and what its passes share.
struct Transfer {
    int path, card, stream;
    KLV3_DMA_MsgBuildDesc desc;
    DMAStream s6;
    Dest d;
    std::uint32_t gap = kDefaultGap;  // the card's pacing, which tells how long a pause ends a pass
    std::vector<std::uint32_t> flags; // the frames received whole
};

// Readies the card to send the transfer: its data path stopped and reset,
// its destination port the scope socket, the descriptor of its transmit
// engine built; the transfer's frames from the status block.
int build_transfer(Transfer &t, int leaf) {
    const char *fn = "klv3_read_data_10g";
    const int path = t.path, card = t.card;
    if (int rc = reset_data_path(path, card); rc != 0) return rc;
    if (!Klv3Sys[path].features.farm_mode) {
        if (int rc = klv3_set_udp_port(path, card, Klv3Sys[leaf].udpsock.hostPort); rc != 0) {
            set_error("klv3_read_data_10g: Cannot set Port on fem");
            return rc;
        }
    }
    if (int rc = klv3_dma_build_desc(path, card, kTxStream, &t.desc); rc != 0) return rc;
    KLV3_DMA_StatusBlock sb{};
    if (int rc = klv3_get_dma_status_block(path, card, &sb); rc != 0) {
        set_error("klv3_read_data_10g: klv3_get_dma_status_block returns %d", rc);
        return rc;
    }
    t.s6 = sb.stream_def[kTxStream];
    print("From status block got num_frames=%d, transfer size=%u, max_block_bytes=%u=%08X\n",
          t.s6.num_frames, t.s6.transfer_size, t.s6.max_block_bytes, t.s6.max_block_bytes);
    if (!transfer_ok(fn, t.s6)) return -1;
    const std::int64_t total = t.s6.transfer_size;
    if (t.d.capacity >= 0 && total > t.d.capacity) {
        set_error("%s: the transfer of %lld bytes from card %d, DMA buffer %d does not fit the "
                  "%lld bytes of its place",
                  fn, static_cast<long long>(total), card, t.stream,
                  static_cast<long long>(t.d.capacity));
        return -1;
    }
    return 0;
}

// -1 with the text of a read stopped with frames missing.
int stopped_read(const Transfer &t) {
    set_error("klv3_read_data_10g: stopped (^C, or the client has gone) with frames missing "
              "of %d: %s",
              t.s6.num_frames, missing_frames(t.flags, t.s6.num_frames).c_str());
    return -1;
}

// Waits `d` unless the command is stopped first (false).
bool wait_unless_stopped(SteadyClock::duration d) {
    const auto until = SteadyClock::now() + d;
    for (;;) {
        if (ko::stop_requested()) return false;
        const auto left = until - SteadyClock::now();
        if (left <= SteadyClock::duration::zero()) return true;
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(left, kStopSlice));
    }
}

// Asks the card again for the frames still missing, pass after pass, until
// every frame is whole; the frames of the transfer, or negative.  A pass
// that brings no new whole frame makes the next ask for less at a time
// (half the frames of a group, down to one) after a pause that grows while
// passes stay barren.  Only the command's stop, or no whole frame for a
// bound that grows with the frames missing, ends the read short.
int resend_missing(Transfer &t, PassEnd pass) {
    const char *fn = "klv3_read_data_10g";
    const std::int64_t nframes = t.s6.num_frames;
    auto last_whole = SteadyClock::now(), last_heard = last_whole;
    std::int64_t group = 0; // as the socket holds
    int barren = 0;
    for (;;) {
        const std::vector<FrameRun> runs = missing_runs(t.flags.data(), nframes);
        if (runs.empty()) return t.s6.num_frames;
        if (ko::stop_requested()) return stopped_read(t);
        std::int64_t missing = 0;
        for (const FrameRun &run : runs) missing += run.count;
        // A card that sends nothing is given up after the plain bound; one
        // that still sends, after a bound that grows with the frames missing.
        const SteadyClock::duration bound = kResendBound + missing * kResendBoundPerFrame;
        const auto now = SteadyClock::now();
        const bool silent = now - last_heard > kResendBound;
        if (silent || now - last_whole > bound) {
            set_error("klv3_read_data_10g: card %d %s for %.1f s; %lld frame%s missing of %d: %s",
                      t.card, silent ? "sent nothing" : "resent no whole frame",
                      std::chrono::duration<double>(silent ? kResendBound : bound).count(),
                      static_cast<long long>(missing), missing == 1 ? "" : "s", t.s6.num_frames,
                      missing_frames(t.flags, nframes).c_str());
            return -1;
        }
        if (barren > 1 &&
            !wait_unless_stopped(std::min(kBarrenPause * (barren - 1), kBarrenPauseMax)))
            return stopped_read(t);
        // A pass that ended waiting may have left the card sending: its
        // engine is stopped and its transfer built again, so that nothing
        // of it mixes with the resend.
        if (pass.cut) {
            if (int rc = klv3_dma_reset(t.path, t.card, 1u << kTxStream); rc != 0) return rc;
            if (int rc = klv3_dma_build_desc(t.path, t.card, kTxStream, &t.desc); rc != 0)
                return rc;
        }
        for (const FrameRun &run : runs)
            print("Retrying frames %d to %d\n", static_cast<int>(run.first),
                  static_cast<int>(run.first + run.count - 1));
        PassRange r{};
        if (!pass_runs(fn, t.s6, runs, r)) return -1;
        pass = receive_pass({t.path, t.card, t.s6, t.d, r, t.flags.data(), t.gap, true, group});
        if (pass.completed < 0) return pass.completed;
        if (pass.stopped && !missing_runs(t.flags.data(), nframes).empty()) return stopped_read(t);
        if (pass.heard) last_heard = SteadyClock::now();
        if (pass.completed > 0) {
            last_whole = SteadyClock::now();
            barren = 0;
            // Groups grow back once frames come whole again.
            if (group > 0) group *= 2;
        } else {
            ++barren;
            group = std::max<std::int64_t>(1, pass.group / 2);
        }
    }
}

// klv3_read_data_10g into a destination of known room.
int read_data_10g(int path, int card, int stream, std::uint32_t offset_bytes,
                  std::uint32_t size_bytes, Dest d, int enb_retry) {
    const char *fn = "klv3_read_data_10g";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const int leaf = klv3::card_leaf(fn, "invalid path", path, card);
    if (leaf < 0) return leaf;
    Transfer t{path, card, stream, {stream, offset_bytes, size_bytes, 0}, {}, d, kDefaultGap, {}};
    if (int rc = build_transfer(t, leaf); rc != 0) return rc;
    const std::int64_t total = t.s6.transfer_size;
    // Module pages are made before anything lands in them, and a module
    // cut short meanwhile is a refusal, not a fault.
    std::optional<ko::datamod::MappingGuard> guard;
    if (d.mod) {
        std::string why = ko::datamod::reserve_span(d.mod, d.mod_offset, total);
        if (why.empty()) {
            guard.emplace(d.mod, d.mod_offset, total);
            why = guard->refusal();
        }
        if (!why.empty()) {
            set_error("%s: %s", fn, why.c_str());
            return -1;
        }
    }
    if (klv3_read_rdma_reg(path, card, 13, 1, &t.gap) != 0) t.gap = kDefaultGap;
    t.flags.assign((static_cast<std::size_t>(t.s6.num_frames) + 31) / 32, 0);
    PassRange whole{};
    if (!pass_range(fn, t.s6, 0, 0, whole)) return -1;
    // Without resends, a pause must not cut the transfer short.
    const PassEnd pass =
        receive_pass({path, card, t.s6, t.d, whole, t.flags.data(), t.gap, enb_retry != 0, 0});
    int result = pass.completed;
    if (result < 0) {
        const std::string inner = klv3::error_text();
        set_error("klv3_read_data_10g: klv3_read_data_10g_receive returns %d: %s", result,
                  inner.c_str());
    } else if (pass.stopped && result < t.s6.num_frames) {
        result = stopped_read(t);
    } else if (result == 0 && !(enb_retry && pass.cut && pass.any)) {
        set_error("klv3_read_data_10g: No frames received => lockout ?");
        result = -1;
    } else if (enb_retry && result < t.s6.num_frames) {
        result = resend_missing(t, pass);
    }
    if (guard) {
        const std::string why = guard->finish();
        if (!why.empty() && result >= 0) {
            set_error("%s: %s", fn, why.c_str());
            result = -1;
        }
    }
    return result;
}

// Where a card's buffer goes in the module: the byte offset of `stream`'s
// sample 0 and the bytes up to the next buffer's stream (next_stream >= 0)
// or to the end of the card's samples.  False with the text.
bool buffer_place(KLV3ScopeModule *mod, int card, int stream, int next_stream, std::int64_t &offset,
                  std::int64_t &room) {
    const char *fn = "klv3_read_scope_data_card";
    std::uint16_t *at = klv3_scope_mod_get_ptr(mod, card, stream);
    if (!at) return false;
    offset = reinterpret_cast<std::uint8_t *>(at) - reinterpret_cast<std::uint8_t *>(mod);
    std::int64_t end;
    if (next_stream >= 0) {
        std::uint16_t *next = klv3_scope_mod_get_ptr(mod, card, next_stream);
        if (!next) return false;
        end = reinterpret_cast<std::uint8_t *>(next) - reinterpret_cast<std::uint8_t *>(mod);
    } else {
        klv4_scope_module_head h{};
        const std::int64_t have = std::min<std::int64_t>(ko::datamod::module_room(mod), sizeof h);
        if (!klv3::scope::fetch(mod, 0, &h, have, fn)) return false;
        const klv3::scope::Layout *l = klv3::scope::find_layout(h.layout);
        if (!l) {
            set_error("%s: Module layout=%d is unknown", fn, h.layout);
            return false;
        }
        const std::int64_t unit = l->half_total_unit ? h.total_lwords_per_card / 2 : h.num_t;
        end =
            klv3::scope::header_size(h.layout) + 2 * std::int64_t{l->card_mul} * (card + 1) * unit;
    }
    end = std::min(end, ko::datamod::module_room(mod));
    room = std::max<std::int64_t>(0, end - offset);
    return true;
}

// Binds the calling thread to the card's CPU set while it reads; the
// caller's own thread gets its former set back afterwards.
class CpuBinding {
  public:
    CpuBinding(const cpu_set_t &set, bool restore) {
        if (CPU_COUNT(&set) == 0) return;
        if (restore)
            restore_ = pthread_getaffinity_np(pthread_self(), sizeof before_, &before_) == 0;
        if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) restore_ = false;
    }
    ~CpuBinding() {
        if (restore_) pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
    }
    CpuBinding(const CpuBinding &) = delete;
    CpuBinding &operator=(const CpuBinding &) = delete;

  private:
    cpu_set_t before_{};
    bool restore_ = false;
};

// The Kelvane3 Mini's buffers through the transport.
int read_mini(int path, int card, KLV3ScopeModule *mod) {
    const char *fn = "klv3_read_scope_data_card";
    std::uint32_t control = 0;
    if (int rc = klv4_read_glob_reg(path, card, 4, 1, &control); rc != 0) {
        const std::string inner = klv3::error_text();
        set_error("%s: Error Reading scope control register %s", fn, inner.c_str());
        return rc;
    }
    KLV3_DMA_StatusBlock sb{};
    if (int rc = klv3_get_dma_status_block(path, card, &sb); rc != 0) {
        const std::string inner = klv3::error_text();
        set_error("%s: Error Reading Status Block %s", fn, inner.c_str());
        return rc;
    }
    const int mode = static_cast<int>((control >> 4) & 7);
    const std::int64_t data_size = sb.stream_def[2].data_size;
    const int ndma = Klv3Sys[path].features.num_scope_dma;
    int nbuf = ndma, step = 1;
    std::int64_t bytes = data_size;
    switch (mode) {
    case 0:
    case 2:
        nbuf = 1;
        bytes = 2 * data_size;
        break;
    case 1:
        step = 1;
        break;
    case 3:
        step = 2;
        break;
    case 4:
        step = 3;
        break;
    default:
        set_error("%s: scope stream mode %d (control word 0x%08x) of card %d names no buffer "
                  "mapping",
                  fn, mode, control, card);
        return -1;
    }
    if (path_debug(Klv3Sys[path]))
        print("Reading %d bytes from each of %d scope DMA data buffers\n", static_cast<int>(bytes),
              nbuf);
    // Every buffer must fit its place before anything is read.
    std::vector<std::int64_t> offsets(static_cast<std::size_t>(nbuf));
    for (int i = 0; i < nbuf; ++i) {
        std::int64_t room = 0;
        if (!buffer_place(mod, card, step * i, i + 1 < nbuf ? step * (i + 1) : -1,
                          offsets[static_cast<std::size_t>(i)], room))
            return -1;
        if (bytes > room) {
            set_error("%s: %lld bytes of DMA buffer %d do not fit the %lld bytes of module stream "
                      "%d of card %d",
                      fn, static_cast<long long>(bytes), i + 2, static_cast<long long>(room),
                      step * i, card);
            return -1;
        }
    }
    constexpr std::int64_t kChunkWords = 1 << 14;
    std::vector<std::uint32_t> words(kChunkWords);
    for (int i = 0; i < nbuf; ++i) {
        const std::int64_t at = offsets[static_cast<std::size_t>(i)];
        const std::int64_t total_words = bytes / 4;
        for (std::int64_t w = 0; w < total_words; w += kChunkWords) {
            // A large buffer is many transactions: the command's stop is
            // asked before each.
            if (ko::stop_requested()) {
                set_error("%s: stopped (^C, or the client has gone) with %lld of %lld bytes of "
                          "DMA buffer %d of card %d read",
                          fn, static_cast<long long>(4 * w), static_cast<long long>(bytes), i + 2,
                          card);
                return -1;
            }
            const std::int64_t n = std::min(kChunkWords, total_words - w);
            int rc = klv3m_read_dma_buff(path, card, i + 2, static_cast<std::uint32_t>(w),
                                         static_cast<int>(n), words.data());
            if (rc != 0) {
                const std::string inner = klv3::error_text();
                set_error("%s: Error Reading dma buffer %d , i=%d, stream1=%d scope_mod=%p, "
                          "ptr=%p: %s",
                          fn, i + 2, i, step, static_cast<void *>(mod),
                          static_cast<void *>(reinterpret_cast<char *>(mod) + at), inner.c_str());
                return rc;
            }
            if (const std::string why =
                    ko::datamod::write_span(mod, at + 4 * w, words.data(), 4 * n);
                !why.empty()) {
                set_error("%s: %s", fn, why.c_str());
                return -1;
            }
        }
    }
    return 0;
}

// One card's read; `own_thread`: the thread exists for this card alone.
int read_card(const Klv3ReadScopeArgs &a, bool own_thread) {
    const char *fn = "klv3_read_scope_data";
    const int path = a.path, card = a.card;
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    KLV3Path &top = Klv3Sys[path];
    KLV3ScopeModule *mod = top.scope_mod;
    if (!mod) {
        set_error("klv3_read_scope_data: data buffer has not been defined");
        return -1;
    }
    if (card < 0 || card >= top.num_cards || card >= KLV3_MAX_CARDS) {
        set_error("klv3_read_scope_data: illegal card specified (%d)", card);
        return -3;
    }
    const int leaf = top.type == 1 ? top.sub_path[card] : path;
    if (!klv3::path_in_range(leaf)) {
        set_error("klv3_read_scope_data_card: resolved illegal sub path (path=%d)", path);
        return -4;
    }
    CpuBinding binding(Klv3Sys[leaf].scope_cpu_set, !own_thread);
    if (top.features.generation == KelvaneGen3Mini) return read_mini(path, card, mod);

    const bool k3 = !newer_generation(path);
    auto rmw = k3 ? klv3::card::rmw_glob_word : klv3::card::rmw_glob4_word;
    namespace fld = klv3::fields;
    if (int rc = rmw(path, card, 4, fld::kScopeContSwap,
                     klv3::card::place_word(fld::kScopeContSwap, a.swap ? 1 : 0), nullptr);
        rc != 0)
        return rc;
    const int nbuf = top.features.num_scope_dma;
    std::uint16_t *first = klv3_scope_mod_get_ptr(mod, card, 0);
    print(".... Reading scope mode data for path=%d, card=%d, to pointer %p\n", path, card,
          static_cast<void *>(first));
    int result = 0;
    for (int i = 0; i < nbuf; ++i) {
        Dest d;
        if (!buffer_place(mod, card, 3 * i, i + 1 < nbuf ? 3 * (i + 1) : -1, d.mod_offset,
                          d.capacity))
            return -1;
        d.mod = mod;
        d.base = reinterpret_cast<std::uint8_t *>(mod) + d.mod_offset;
        result = read_data_10g(path, card, i + 2, 0, 0, d, a.enb_retry);
        if (result <= 0) break;
    }
    return result;
}

} // namespace

// ---------------------------------------------------------------------------

std::intptr_t klv3_read_scope_data_card(Klv3ReadScopeArgs *args) {
    if (!args) {
        set_error("klv3_read_scope_data_card: no arguments");
        return -1;
    }
    return read_card(*args, false);
}

int klv3_read_scope_data_int(int path, int card, int swap, int enb_retry) {
    if (!path_ok(path)) {
        set_error("klv3_read_scope_data: invalid path %d", path);
        return -2;
    }
    const KLV3Path &top = Klv3Sys[path];
    if (!top.scope_mod) {
        set_error("klv3_read_scope_data: data buffer has not been defined");
        return -1;
    }
    if (card != -1) return read_card({path, card, swap, enb_retry}, false);
    const int ncards = std::min(top.num_cards, KLV3_MAX_CARDS);
    if (ncards <= 0) return 0;
    if (ncards == 1 || (top.disable_multi_thread & 1)) {
        int sum = 0;
        for (int c = 0; c < ncards; ++c) {
            const int rc = read_card({path, c, swap, enb_retry}, false);
            if (rc < 0) return rc;
            sum += rc;
        }
        return sum;
    }
    std::vector<std::thread> threads;
    std::vector<int> results(static_cast<std::size_t>(ncards), 0);
    bool started = true;
    // Each card's thread stops when the caller's command is stopped.
    const ko::StopShare stop;
    for (int c = 0; c < ncards && started; ++c) {
        try {
            threads.emplace_back([&results, path, c, swap, enb_retry, &stop] {
                const ko::TakenStop taken(stop);
                results[static_cast<std::size_t>(c)] = read_card({path, c, swap, enb_retry}, true);
            });
        } catch (const std::system_error &) {
            started = false;
        }
    }
    for (std::thread &t : threads) t.join();
    if (!started) {
        set_error("klv3_read_scope_data: Error creating scope data read thread for path=%d, "
                  "card=%d",
                  path, static_cast<int>(threads.size()));
        return -1;
    }
    int sum = 0, failed = 0;
    for (int rc : results) {
        if (rc < 0)
            failed = rc;
        else
            sum += rc;
    }
    return failed < 0 ? failed : sum;
}

int klv3_read_scope_data(int path, int card) {
    const bool swap = path_ok(path) && Klv3Sys[path].features.generation == KelvaneGen3;
    return klv3_read_scope_data_int(path, card, swap ? 1 : 0, 1);
}

int klv3_read_scope_data_debug(int path, int card, int enb_retry) {
    const bool swap = path_ok(path) && Klv3Sys[path].features.generation == KelvaneGen3;
    return klv3_read_scope_data_int(path, card, swap ? 1 : 0, enb_retry);
}

int klv3_read_data_10g(int path, int card, int stream, std::uint32_t offset_bytes,
                       std::uint32_t size_bytes, void *buff, int enb_retry) {
    if (!buff) {
        set_error("klv3_read_data_10g: no destination");
        return -1;
    }
    Dest d;
    d.base = static_cast<std::uint8_t *>(buff);
    return read_data_10g(path, card, stream, offset_bytes, size_bytes, d, enb_retry);
}

int klv3_read_data_10g_receive(int path, int card, const KLV3_DMA_StatusBlock *statusBlock,
                               void *buff_base, int first_frame, int num_frames,
                               std::uint32_t *frame_flags) {
    const char *fn = "klv3_read_data_10g_receive";
    if (!statusBlock || !buff_base || !frame_flags) {
        set_error("%s: no status block, destination or frame flags", fn);
        return -1;
    }
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const DMAStream &s6 = statusBlock->stream_def[kTxStream];
    if (!transfer_ok(fn, s6)) return -1;
    PassRange r{};
    if (!pass_range(fn, s6, first_frame, num_frames, r)) return -1;
    std::uint32_t gap = kDefaultGap;
    if (klv3_read_rdma_reg(path, card, 13, 1, &gap) != 0) gap = kDefaultGap;
    Dest d;
    d.base = static_cast<std::uint8_t *>(buff_base);
    const PassEnd pass = receive_pass({path, card, s6, d, r, frame_flags, gap, false, 0});
    if (pass.stopped && pass.completed >= 0) {
        set_error("%s: stopped (^C, or the client has gone)", fn);
        return -1;
    }
    return pass.completed;
}

int klv3_create_data_module(int path, const char *name, int layout) {
    if (!path_ok(path)) {
        set_error("klv3_create_data_module: Invalid Path");
        return -2;
    }
    if (!name || !*name) {
        set_error("klv3_create_data_module: Invalid module name");
        return -1;
    }
    KLV3Path &p = Klv3Sys[path];
    const int words = layout == 1 ? 0x14000000 : p.total_lwords_per_card;
    mh_com *head = nullptr;
    KLV3ScopeModule *mod = klv3_scope_mod_create(name, p.num_cards, words, &head, layout);
    // The path's former link (of this module or another) is given back.
    if (p.scope_head) munlink(p.scope_head);
    p.scope_head = head;
    p.scope_mod = mod;
    if (!mod) return -1;
    std::int32_t have = 0;
    if (!klv3::scope::fetch(mod, offsetof(klv3_scope_module_head, layout), &have, sizeof have,
                            "klv3_create_data_module"))
        return -1;
    if (have < 8) return 0;
    for (int c = 0; c < std::min(p.num_cards, KLV3_MAX_CARDS); ++c) {
        const int leaf = p.type == 1 ? p.sub_path[c] : path;
        const std::int32_t n = klv3::path_in_range(leaf) ? Klv3Sys[leaf].num_chan : 0;
        const std::int64_t at = offsetof(klv4_scope_module_head, card) +
                                std::int64_t{c} * sizeof(klv4_scope_card) +
                                offsetof(klv4_scope_card, num_chan);
        if (const std::string why = ko::datamod::write_span(mod, at, &n, sizeof n); !why.empty()) {
            set_error("klv3_create_data_module: %s", why.c_str());
            return -1;
        }
    }
    return 0;
}

KLV3ScopeModule *klv3_scope_get_module(int path) {
    if (!path_ok(path)) {
        set_error("klv3_scope_get_module: Invalid Path");
        return nullptr;
    }
    return Klv3Sys[path].scope_mod;
}
