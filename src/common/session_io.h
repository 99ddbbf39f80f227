#pragma once
// What both command servers do with a session's connection, so that no
// client can hold either of them:
//  - SessionInput: every byte the client sends is received as it arrives
//    into a buffer of the session's own (between commands by the server's
//    main loop, while a command runs by the watch of that command, see
//    common/gone_watch.h), up to kSessionInputBound.  The session's readers
//    take from the buffer in order; the bytes the watch has looked at (their
//    ^C counted, their timing marks answered) are known as such.
//  - OutputQueue: what a client's connection cannot take now waits in the
//    session's queue, in order, and leaves as the client takes it; the
//    server never waits for it.  OutputStall is the stall clock of a peer;
//    drop_client_output drops a client by its rules.
//  - ClosingConnection: a session that has ended keeps its connection
//    until the client has all of its output, reading and discarding what
//    the client still sends, so that the close never resets it early.
// Each session's SessionInput has a mutex of its own (the watch thread
// fills it while the command takes from it); an OutputQueue is guarded by
// its owner.

#include "common/interrupts.h"
#include "common/raw_calls.h"
#include "common/stop_question.h"
#include "common/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <linux/sockios.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace ko {

// How long a client (or a data-port listener) may take no output at all
// before it is dropped.
inline constexpr int kSessionStallSeconds = 5;
// Most a client may send ahead of what its session has taken.  Between
// commands more is not received until the session has taken some (the
// client waits); while a command runs, a client that sends more than this
// on top of what waited when the command began is told and dropped (a
// long batch typed ahead fills the buffer between its commands: its next
// command that runs for a while is no reason to drop it).  It holds a long
// batch typed ahead of a command.
inline constexpr std::size_t kSessionInputBound = std::size_t{16} << 20;
// Most output a client may leave untaken: it holds the largest replies
// (a text dump of a large module, a long `system` listing) whole, so that
// a slow reader never holds its own command.  Output that passes it while
// the session's command cannot wait for the client (the command has ended
// or is stopping, or another thread prints) drops the client.
inline constexpr std::size_t kSessionOutputBound = std::size_t{256} << 20;
// The command that prints to its own client waits for the client to take
// some of its output while more than this waits (within the stall clock),
// so that the output of a command that prints without end never reaches
// the bound while its client keeps reading.
inline constexpr std::size_t kSessionOutputWaitAt = kSessionOutputBound - (std::size_t{16} << 20);

// Telnet bytes the session layers know.
inline constexpr unsigned char kTelnetIac = 255, kTelnetDont = 254, kTelnetDo = 253,
                               kTelnetWill = 251, kTelnetSb = 250, kTelnetSe = 240, kTelnetIp = 244,
                               kTelnetNop = 241, kTelnetTimingMark = 6;

// The send buffer of a session's connection (the system doubles it).  What
// a client leaves unread beyond it waits in the session's own output queue,
// under the stall clock, and holds the session's lines back; so a client
// that never reads costs the server no more than this much output made
// for it before its lines wait, and is dropped after the stall time.  Bulk
// data go through the data port.
inline constexpr int kSessionSendBuffer = 64 << 10;

// Sets up a session's connection as it is taken: its send buffer (above),
// and urgent data received in line, where the watch and the session's
// readers meet it: a ^C sent as urgent data (the byte 3 with the urgent
// flag, or telnet's Synch, whose data mark follows IAC IP as the urgent
// byte) is an interrupt like any other, and the data mark stays the telnet
// command it is, not an IAC left to swallow the client's next byte.
inline void prepare_session_connection(int fd) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSessionSendBuffer, sizeof kSessionSendBuffer);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
}

// Finds the interrupts in a session's input: ^C (3) and telnet's IAC IP,
// and telnet's requests for a timing mark (IAC DO TIMING-MARK), which are
// answered once the interrupt before them is taken.  The bytes of telnet
// commands and sub-negotiations (option 3 among them) are no ^C.
class InterruptScan {
  public:
    struct Found {
        int interrupts = 0;
        int timing_marks = 0;
        int telnet_ips = 0; // of the interrupts, those sent as IAC IP
    };
    void feed(const unsigned char *p, std::size_t n, Found &found) {
        for (std::size_t i = 0; i < n; ++i) step(p[i], found);
    }
    // Takes the next byte; true when it is data (no part of a telnet
    // command: the second IAC of a doubled one is the data byte 255).
    bool step(unsigned char c, Found &found) {
        switch (state_) {
        case State::Data:
            if (c == 3) ++found.interrupts;
            if (c != kTelnetIac) return true;
            state_ = State::Iac;
            return false;
        case State::Iac:
            state_ = State::Data;
            if (c == kTelnetIac) return true;
            telnet_ = true;
            if (c == kTelnetIp) {
                ++found.interrupts;
                ++found.telnet_ips;
            } else if (c >= kTelnetWill && c <= kTelnetDont) {
                verb_ = c;
                state_ = State::Option;
            } else if (c == kTelnetSb) {
                state_ = State::Sub;
            }
            return false;
        case State::Option:
            if (verb_ == kTelnetDo && c == kTelnetTimingMark) ++found.timing_marks;
            state_ = State::Data;
            return false;
        case State::Sub:
            if (c == kTelnetIac) state_ = State::SubIac;
            return false;
        case State::SubIac:
            state_ = c == kTelnetSe ? State::Data : State::Sub;
            return false;
        }
        return true;
    }
    void reset() {
        state_ = State::Data;
        telnet_ = false;
    }
    // True once a telnet command came (an IAC that is no doubled data
    // byte): the client speaks telnet.
    bool telnet() const { return telnet_; }

  private:
    enum class State { Data, Iac, Option, Sub, SubIac };
    State state_ = State::Data;
    unsigned char verb_ = 0;
    bool telnet_ = false;
};

// The bytes a session's client sent and the session has not taken yet.
class SessionInput {
  public:
    enum class Fill {
        Some,    // bytes wait in the buffer
        Nothing, // none wait, and the connection has none now
        End,     // none wait, and the client ended its input
        Error,   // none wait, and the connection failed (errno set)
    };

    // Receives what connection fd holds now, without waiting, up to the
    // bound; says what the buffer holds then.
    Fill fill(int fd) {
        std::lock_guard lock(mutex_);
        receive(fd);
        if (head_ < buf_.size()) return Fill::Some;
        if (error_ != 0) {
            errno = error_;
            return Fill::Error;
        }
        return ended_ ? Fill::End : Fill::Nothing;
    }
    // Bytes read from the connection by other means (a terminal, one at a
    // time), or at end of stream (n == 0).
    void append(const void *p, std::size_t n) {
        std::lock_guard lock(mutex_);
        if (n == 0) ended_ = true;
        buf_.append(static_cast<const char *>(p), n);
    }
    // Takes the next byte; `looked`: the watch had looked at it.
    bool take(unsigned char &c, bool &looked) {
        std::lock_guard lock(mutex_);
        if (head_ >= buf_.size()) return false;
        looked = head_ < looked_;
        c = static_cast<unsigned char>(buf_[head_++]);
        if (head_ == buf_.size()) compact();
        return true;
    }
    // The i-th next byte, left in place.
    bool peek(std::size_t i, unsigned char &c, bool &looked) const {
        std::lock_guard lock(mutex_);
        if (head_ + i >= buf_.size()) return false;
        looked = head_ + i < looked_;
        c = static_cast<unsigned char>(buf_[head_ + i]);
        return true;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return buf_.size() - head_;
    }
    bool empty() const { return size() == 0; }
    // A command of the session begins: while it runs, the client may send
    // kSessionInputBound more than waits now.  Its end gives the buffer its
    // bound between commands back (what it holds beyond waits to be taken).
    void begin_command() {
        std::lock_guard lock(mutex_);
        bound_ = buf_.size() - head_ + kSessionInputBound;
    }
    void end_command() {
        std::lock_guard lock(mutex_);
        bound_ = kSessionInputBound;
    }
    // Whether more may be received now: the input has not ended or failed,
    // and the buffer is below its bound.
    bool may_receive() const {
        std::lock_guard lock(mutex_);
        return !ended_ && error_ == 0 && buf_.size() - head_ < bound_;
    }
    // Nothing more will come: the input ended or failed.
    bool finished() const {
        std::lock_guard lock(mutex_);
        return ended_ || error_ != 0;
    }
    // The bound is reached and the connection holds more (what a client
    // sends while its command runs may not pass the bound, see
    // begin_command).
    bool over_bound(int fd) const {
        std::lock_guard lock(mutex_);
        if (buf_.size() - head_ < bound_ || ended_ || error_ != 0) return false;
        unsigned char c = 0;
        return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    // The interrupts and timing marks in the bytes not looked at yet, which
    // are looked at from now on (see ConnectionWatch).
    InterruptScan::Found look() {
        std::lock_guard lock(mutex_);
        InterruptScan::Found found;
        pass_taken(scan_, looked_, head_);
        scan_.feed(reinterpret_cast<const unsigned char *>(buf_.data()) + looked_,
                   buf_.size() - looked_, found);
        looked_ = buf_.size();
        return found;
    }
    // The interrupts (and timing marks) in the bytes received since the
    // last call; they are not looked at by that (a lighter scan of its own,
    // for a session whose output waits between its commands).
    InterruptScan::Found arrived() {
        std::lock_guard lock(mutex_);
        pass_taken(quick_, scanned_, head_);
        InterruptScan::Found found;
        quick_.feed(reinterpret_cast<const unsigned char *>(buf_.data()) + scanned_,
                    buf_.size() - scanned_, found);
        scanned_ = buf_.size();
        return found;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        buf_.clear();
        buf_.shrink_to_fit();
        head_ = looked_ = scanned_ = 0;
        bound_ = kSessionInputBound;
        ended_ = false;
        error_ = 0;
        scan_.reset();
        quick_.reset();
    }

  private:
    // Receives what fd holds now (mutex held).
    void receive(int fd) {
        constexpr std::size_t kChunk = std::size_t{64} << 10;
        while (!ended_ && error_ == 0) {
            const std::size_t held = buf_.size() - head_;
            if (held >= bound_) return;
            if (head_ > 0 && head_ >= held) compact();
            const std::size_t want = std::min(kChunk, bound_ - held);
            const std::size_t old = buf_.size();
            buf_.resize(old + want);
            const ssize_t n = ::recv(fd, buf_.data() + old, want, MSG_DONTWAIT);
            buf_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
            if (n > 0) {
                if (static_cast<std::size_t>(n) < want) return;
                continue;
            }
            if (n == 0) {
                ended_ = true;
            } else if (errno != EINTR) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) error_ = errno;
                return;
            }
        }
    }
    // Gives back the room of the bytes taken.
    // Bytes the session's reader took before a scan reached them are
    // passed through the scan without counting (the reader met what they
    // held): a telnet command the reader took in part (its IAC) goes on
    // being one, so that the IP or DO TIMING-MARK after it is still found.
    void pass_taken(InterruptScan &scan, std::size_t &at, std::size_t to) {
        if (at >= to) return;
        InterruptScan::Found met;
        scan.feed(reinterpret_cast<const unsigned char *>(buf_.data()) + at, to - at, met);
        at = to;
    }
    void compact() {
        const std::size_t by = head_;
        pass_taken(scan_, looked_, by);
        pass_taken(quick_, scanned_, by);
        buf_.erase(0, by);
        head_ = 0;
        looked_ = looked_ > by ? looked_ - by : 0;
        scanned_ = scanned_ > by ? scanned_ - by : 0;
        if (buf_.empty() && buf_.capacity() > (std::size_t{1} << 20)) buf_.shrink_to_fit();
    }

    mutable std::mutex mutex_;
    std::string buf_;
    std::size_t head_ = 0;                   // buf_[head_, end) waits to be taken
    std::size_t looked_ = 0;                 // buf_[head_, looked_) was looked at
    std::size_t scanned_ = 0;                // arrived has seen buf_[.., scanned_)
    std::size_t bound_ = kSessionInputBound; // most bytes waiting (see begin_command)
    bool ended_ = false;
    int error_ = 0;
    InterruptScan scan_, quick_;
};

// What the peer of TCP connection fd has offered to take of its output
// (`edge`: the bytes it acknowledged and the room its receive window offers
// beyond them, counted from the connection's start), and that room alone
// (`window`).  The edge moves on when the peer's reader takes bytes and the
// peer's system offers their room again; the system of a peer whose reader
// takes nothing acknowledges what it buffers until its window is closed,
// and the edge then stays.  False when the system does not tell (no TCP
// connection, or a system before 6.2).
inline bool peer_window(int fd, std::uint64_t &edge, std::uint32_t &window) {
    // The start of the system's struct tcp_info, up to the two fields read
    // here (its layout only ever grows at its end).
    struct TcpInfoStart {
        unsigned char before_bytes_acked[120];
        std::uint64_t bytes_acked;
        unsigned char before_snd_wnd[100];
        std::uint32_t snd_wnd;
    };
    static_assert(offsetof(TcpInfoStart, bytes_acked) == 120);
    static_assert(offsetof(TcpInfoStart, snd_wnd) == 228);
    TcpInfoStart info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < sizeof info)
        return false;
    edge = info.bytes_acked + info.snd_wnd;
    window = info.snd_wnd;
    return true;
}

// The stall clock of one peer's output.  It starts when output first has to
// wait for the peer and stops when the peer has taken all of it, also what
// the kernel held for it.  It runs in periods of kSessionStallSeconds: a
// peer that took nothing in a whole period is stalled (and dropped); one
// that took anything begins the next period, however slowly it reads.
//
// Where the system tells of the peer's window (peer_window), taking is its
// reader taking bytes: the edge of its window moving on.  The peer's system
// filling its receive buffer for a reader that takes nothing moves the edge
// too, until the window is closed; so the first period begins again when
// the window is first seen closed (it is looked at every kFirstLook until
// then), and such a peer is dropped one period after its buffer is full,
// not two.  Elsewhere taking is the connection taking bytes (took).
struct OutputStall {
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kFirstLook{250};
    bool running = false;
    clock::time_point began{};  // output began to wait
    clock::time_point since{};  // the period began
    std::size_t taken = 0;      // in this period
    std::size_t total = 0;      // since output began to wait
    bool edge_known = false;    // the system tells of the peer's window
    bool closed_seen = false;   // the peer's window was seen closed
    std::uint64_t edge = 0;     // the peer's window edge when the period began
    clock::time_point looked{}; // the window was last looked at

    // Output to the peer of connection fd began to wait.
    void start(clock::time_point now, int fd) {
        if (running) return;
        running = true;
        began = since = looked = now;
        taken = total = 0;
        std::uint32_t window = 0;
        edge_known = peer_window(fd, edge, window);
        closed_seen = edge_known && window == 0;
    }
    void took(std::size_t n) {
        if (!running) return;
        taken += n;
        total += n;
    }
    void stop() { running = false; }
    // When the clock is next to be looked at (expired): the end of the
    // period, or the next look at a window not yet seen closed.
    clock::time_point deadline() const {
        const clock::time_point end = since + std::chrono::seconds(kSessionStallSeconds);
        return edge_known && !closed_seen ? std::min(end, looked + kFirstLook) : end;
    }
    // At the end of a period: true when the peer of connection fd took
    // nothing in it, else the next period begins.
    bool expired(clock::time_point now, int fd) {
        // Nothing is looked at before the clock is due: a command whose
        // output waits asks at every print, and the window costs a call.
        if (!running || now < deadline()) return false;
        std::uint64_t at = 0;
        std::uint32_t window = 0;
        const bool told = edge_known && peer_window(fd, at, window);
        looked = now;
        if (told && !closed_seen && window == 0) {
            // What the peer's system took so far may be only its buffer
            // filling: the first period begins again.
            closed_seen = true;
            since = now;
            edge = at;
            taken = 0;
        }
        if (now < since + std::chrono::seconds(kSessionStallSeconds)) return false;
        const bool took_some = told ? at > edge : taken > 0;
        if (told) edge = at;
        if (took_some) {
            since = now;
            taken = 0;
            return false;
        }
        return true;
    }
    bool due(clock::time_point now) const { return running && now >= deadline(); }
    // Seconds since output began to wait.
    long seconds(clock::time_point now) const {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(now - began).count());
    }
};

// One send that never waits: bytes sent, 0 when the connection has no room,
// -1 when it failed (errno set).
inline ssize_t send_now(int fd, const char *p, std::size_t n) {
    for (;;) {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// A peer that has taken everything sent to it, also what the kernel held,
// is not stalled: its clock stops.
inline void settle_stall(OutputStall &stall, int fd) {
    if (!stall.running) return;
    int held = 0;
    if (::ioctl(fd, SIOCOUTQ, &held) == 0 && held == 0) stall.stop();
}

// How long send_block waits for room at a time before it asks again
// whether its command was stopped.
inline constexpr int kSendBlockStopMillis = 100;

// Sends all of p[0, n) to a peer that is to take it now (a data
// connection): waits for room as long as the peer takes some within its
// stall clock (which a little room now and then does not start again);
// a peer that took nothing for the stall time is reset, and the call fails
// with EAGAIN.  A stopped command (ko::stop_requested: ^C, its client
// gone) does not wait for its output: the call fails at once with EINTR,
// the connection left as it is.  False on failure (errno set).
inline bool send_block(int fd, const char *p, std::size_t n, OutputStall &stall) {
    settle_stall(stall, fd);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t sent = send_now(fd, p + done, n - done);
        if (sent < 0) return false;
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            stall.took(static_cast<std::size_t>(sent));
            continue;
        }
        stall.start(OutputStall::clock::now(), fd);
        // Room is waited for in slices, the stop asked before each, until
        // the connection has room or the period is over: only then is it
        // sent to again.  A slice that ends without room (or a signal)
        // sends nothing, so that a little room now and then, too little to
        // make the connection writable, is not taken for the peer's taking
        // and does not start the clock again.
        int r = 0;
        for (;;) {
            if (ko::stop_requested()) {
                errno = EINTR;
                return false;
            }
            const auto left = stall.deadline() - OutputStall::clock::now();
            if (left <= OutputStall::clock::duration::zero()) {
                r = 0;
                break;
            }
            // Rounded up, so that the last slice ends at the deadline, not
            // just before it.
            const auto slice = std::min<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(left).count(), kSendBlockStopMillis);
            pollfd pfd{fd, POLLOUT, 0};
            r = ko::raw::poll(&pfd, 1, static_cast<int>(slice));
            if (r > 0 || (r < 0 && errno != EINTR)) break;
        }
        if (r > 0) continue;
        if (r < 0) return false;
        // The period is over: a peer that took some in it has another.
        if (!stall.expired(OutputStall::clock::now(), fd)) continue;
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::shutdown(fd, SHUT_RDWR);
        errno = EAGAIN;
        return false;
    }
    return true;
}

// The output of one connection that its peer has not taken yet, in pieces
// (so that a large queue costs no copy as it grows or drains), with its
// stall clock.
class OutputQueue {
  public:
    OutputStall stall;

    std::size_t queued() const { return queued_; }
    bool empty() const { return queued_ == 0; }
    // Sends p[0, n) after what waits: what the connection takes now goes,
    // the rest waits (the stall clock starts).  With `gather` (a running
    // command's output, which more output follows) nothing is sent until
    // kGatherBytes have gathered since the last send: a command that prints
    // much sends in blocks, not once a print, and its owner sends the rest
    // (flush) with what follows it, or when it looks at the connection.
    // False when the connection failed (errno set).
    bool write(int fd, const char *p, std::size_t n, bool gather = false) {
        if (queued_ == 0 && !gather) {
            settle_stall(stall, fd);
            const ssize_t sent = send_now(fd, p, n);
            if (sent < 0) return false;
            const auto s = static_cast<std::size_t>(sent);
            if (s == n) return true;
            stall.start(OutputStall::clock::now(), fd);
            append(p + s, n - s);
            return true;
        }
        append(p, n);
        gathered_ += n;
        if (gather && gathered_ < kGatherBytes) return true;
        return flush(fd);
    }
    // Sends what the connection takes now of what waits.  False when the
    // connection failed (errno set).
    bool flush(int fd) {
        gathered_ = 0;
        while (queued_ > 0) {
            const std::string &front = pieces_.front();
            const ssize_t n = send_now(fd, front.data() + head_, front.size() - head_);
            if (n < 0) return false;
            if (n == 0) {
                stall.start(OutputStall::clock::now(), fd);
                return true;
            }
            const auto s = static_cast<std::size_t>(n);
            stall.took(s);
            head_ += s;
            queued_ -= s;
            if (head_ == front.size()) {
                pieces_.pop_front();
                head_ = 0;
            }
        }
        settle_stall(stall, fd);
        return true;
    }
    // Everything that waits is dropped; the clock stops.
    void discard() {
        pieces_.clear();
        head_ = queued_ = gathered_ = 0;
        stall.stop();
    }
    // A telnet client's ^C while its command runs: what waits is dropped,
    // and so is every block of program output the stopped command still
    // relays (see drops_relayed) until end_command().  A program that
    // printed fast leaves much in its pipe and in the relay's hands when
    // it is stopped, which the client asked not to see; the command's own
    // last lines (its error, its result) still go.
    void drop_relayed_output() {
        discard();
        drop_relayed_ = true;
    }
    bool drops_relayed() const { return drop_relayed_; }
    // The session's command has ended: its output goes again.
    void end_command() { drop_relayed_ = false; }
    // All that waits, as one text (for a connection handed on).
    void move_to(OutputQueue &to) {
        to.pieces_ = std::move(pieces_);
        to.head_ = head_;
        to.queued_ = queued_;
        to.gathered_ = 0;
        to.stall = stall;
        pieces_.clear();
        head_ = queued_ = gathered_ = 0;
        drop_relayed_ = false;
        stall.stop();
    }

    // A block of a running command's output (see write).
    static constexpr std::size_t kGatherBytes = std::size_t{64} << 10;

  private:
    static constexpr std::size_t kPiece = std::size_t{64} << 10;
    void append(const char *p, std::size_t n) {
        queued_ += n;
        while (n > 0) {
            if (pieces_.empty() || pieces_.back().size() >= kPiece) {
                // Room for this write only: a short reply costs no block
                // (the piece grows as more is appended, up to kPiece).
                pieces_.emplace_back();
                pieces_.back().reserve(std::min(n, kPiece));
            }
            std::string &back = pieces_.back();
            const std::size_t k = std::min(n, kPiece - back.size());
            back.append(p, k);
            p += k;
            n -= k;
        }
    }
    std::deque<std::string> pieces_;
    std::size_t head_ = 0; // sent of pieces_.front()
    std::size_t queued_ = 0;
    std::size_t gathered_ = 0;  // written with `gather` since the last send
    bool drop_relayed_ = false; // see drop_relayed_output
};

// Resets connection fd: what it holds is discarded, every later send fails
// at once and its reader meets the end.
inline void reset_connection(int fd) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::shutdown(fd, SHUT_RDWR);
}

// Drops the client of session cn (connection fd, -1 when it has none) by
// the rules of its output `out`: it took nothing of it for the stall time,
// or it left more than kSessionOutputBound untaken (`over_bound`).  The log
// says which; what waits is discarded and the connection reset.
inline void drop_client_output(int cn, int fd, OutputQueue &out, bool over_bound) {
    const std::size_t waiting = out.queued();
    const OutputStall stall = out.stall;
    out.discard();
    if (fd >= 0) reset_connection(fd);
    if (over_bound)
        std::printf("%d: Dropped: the client left %zu bytes of output untaken, more than the %zu "
                    "a session may\n",
                    cn, waiting, kSessionOutputBound);
    else
        std::printf("%d: Dropped: the client took no output for %d s (%zu bytes in %ld s before)\n",
                    cn, kSessionStallSeconds, stall.total,
                    stall.seconds(OutputStall::clock::now()));
    std::fflush(stdout);
}

// The connection of a session that has ended, until its client has all of
// the session's output.  What waits goes as the client takes it, under the
// stall clock; then the end of the output follows it (a FIN), and the
// connection is closed once the client has acknowledged all of it, or has
// ended its own input.  Meanwhile whatever the client still sends (lines
// typed after `quit`, a batch that goes on) is read and discarded: a
// connection closed with input unread is reset at once, and a reset that
// comes before the client has acknowledged the output loses what it had
// not yet received.  A client that takes nothing for the stall time, in
// either step, has its connection reset.  The owner watches the connection
// for events() and serves it then, and at due() at the latest.
class ClosingConnection {
  public:
    using clock = OutputStall::clock;
    // How often the acknowledgement of the output's end is looked at (no
    // event tells of it).
    static constexpr std::chrono::milliseconds kAckLook{50};

    explicit ClosingConnection(int fd) : fd_(fd) {}

    int fd() const { return fd_.get(); }
    OutputQueue out;

    // Goes as far as the connection lets it now; false once the connection
    // is closed (or reset: the log says why when its client stalled).
    bool serve(clock::time_point now) {
        const int fd = fd_.get();
        if (fd < 0) return false;
        const Discard input = discard_input(fd);
        if (input == Discard::Failed) return close(false);
        if (!ended_output_) {
            if (!out.flush(fd)) return close(false);
            if (!out.empty()) return out.stall.expired(now, fd) ? close(true) : true;
            // All the output is with the system: its end follows it.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::shutdown(fd, SHUT_WR);
            ended_output_ = true;
            unacked_ = unacknowledged(fd);
        }
        const int held = unacknowledged(fd);
        if (held < unacked_) out.stall.took(static_cast<std::size_t>(unacked_ - held));
        unacked_ = held;
        if (input != Discard::More && (held == 0 || input == Discard::Ended)) {
            fd_.reset();
            return false;
        }
        if (held > 0) out.stall.start(now, fd);
        return out.stall.expired(now, fd) ? close(true) : true;
    }
    // What the owner waits for on the connection: room for the output,
    // then the client's input (to discard it).
    short events() const { return ended_output_ ? POLLIN : POLLOUT; }
    bool output_ended() const { return ended_output_; }
    // When the connection is to be served at the latest, without an event.
    clock::time_point due(clock::time_point now) const {
        clock::time_point at = now + std::chrono::seconds(kSessionStallSeconds);
        if (out.stall.running) at = std::min(at, out.stall.deadline());
        if (ended_output_) at = std::min(at, now + kAckLook);
        return at;
    }

  private:
    enum class Discard { Drained, More, Ended, Failed };
    // Reads and drops what the client sent, at most kDiscardAtOnce a call
    // (the owner comes back while more waits).
    static Discard discard_input(int fd) {
        constexpr std::size_t kDiscardAtOnce = std::size_t{1} << 20;
        char buf[16384];
        for (std::size_t done = 0; done < kDiscardAtOnce;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) return Discard::Ended;
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? Discard::Drained : Discard::Failed;
        }
        return Discard::More;
    }
    // Bytes sent and not acknowledged yet (the end of the output counts
    // one), or 0 when it cannot be known.
    static int unacknowledged(int fd) {
        int held = 0;
        return ::ioctl(fd, SIOCOUTQ, &held) == 0 ? held : 0;
    }
    // Ends the connection with a reset: it failed, or its client `stalled`.
    bool close(bool stalled) {
        if (stalled) {
            std::printf("Dropped a closed session's connection: the client took no output for "
                        "%d s\n",
                        kSessionStallSeconds);
            std::fflush(stdout);
        }
        linger hard{1, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        fd_.reset();
        out.discard();
        return false;
    }

    unique_fd fd_;
    bool ended_output_ = false; // all output was written and its end sent
    int unacked_ = 0;           // of it, not acknowledged at the last look
};

} // namespace ko
