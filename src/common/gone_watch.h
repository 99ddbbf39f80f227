#pragma once
// Watches the connection of the session whose command runs, on a thread of
// its own (ConnectionWatch, one for each command server), so that the
// command stops at its next stop check as ^C at the server's terminal
// would stop it (sleep, wait, long reads and include files ask whether
// their command should stop):
//  - when the client sends ^C: the byte 3, or telnet's IAC IP (each one
//    counts one interrupt, as one ^C at the terminal does; those sent in
//    one go are counted together, see common/interrupts.h); telnet's
//    request for a timing mark is answered before the interrupt is
//    counted, so that the command's reply follows the mark;
//  - when the client has gone: its connection failed (a write to it failed,
//    or the connection reports an error or a hang-up, as after a reset).
//    The end of the client's input alone (a half-close) is no leave: the
//    client reads its replies, and the lines it sent before run.
// Every byte the client sends is received as it comes into the session's
// own input (common/session_io.h), however much it typed ahead, so that a
// ^C behind any amount of it is seen at once: the lines it typed ahead stay
// there for the session, in order, and the session's readers learn which
// of their bytes the watch has counted, so that each ^C and each timing
// mark counts once, whoever meets it first.  A client that sends more than
// the input's bound while its command runs is dropped (as one gone).  A
// telnet client is sent a no-op now and then, so that one that went away
// while its command prints nothing is found within seconds.  Any other
// client that ended its input while its command runs (it closed, or only
// shut its sending side) is sent one urgent byte (see probe_ended_input):
// an end that closed answers it with a reset, also while the command
// prints nothing.
//
// A command that ends within one tick is never looked at, and starting or
// ending one costs the thread that runs it no system call while commands
// follow each other: the watch thread looks at the running command once a
// tick, and sleeps without a tick only after a whole tick with no command.
//
// The watch counts the interrupts itself and wakes the thread that made it
// by sending it `wake_signal` (whose handler does nothing), so that a
// command blocked in a wait wakes up.  While an interrupt stands (counted
// and not taken back) or the client has gone, the signal is sent again
// every kRewakeEvery as long as the command runs, in case it came before
// the command began to wait: a command that notes a first ^C and goes on
// waits on, as it only counts the interrupts, not the signals.  The watch
// never waits for a session's output: a client that reads slowly, or a
// command that prints much, never delays a ^C.

#include "common/interrupts.h"
#include "common/raw_calls.h"
#include "common/session_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ko {

// True when the connection fd has failed (an error, a reset, or both ends
// shut): its client has gone.  Waits up to `millis` for it, or for input
// when `input` is set; `event`: the wait ended early.  A client that only
// ended its input (POLLRDHUP) has not gone.
inline bool client_gone(int fd, int millis, bool &event, bool input = false) {
    pollfd p{fd, static_cast<short>(input ? POLLIN : 0), 0};
    event = ko::raw::poll(&p, 1, millis) > 0;
    if (!event) return false;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The same, without waiting.
inline bool connection_failed(int fd) {
    bool event = false;
    return client_gone(fd, 0, event);
}

// Ends a session's connection once its output has all been written.
inline void close_gracefully(int fd) {
    // What the kernel still holds of the last output goes first.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Input that no one will read now is taken first: a connection closed
    // with input unread is reset, and its client may lose the end of its
    // output.
    char buf[4096];
    for (int i = 0; i < 64 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
    }
    ::shutdown(fd, SHUT_RDWR);
}

// A session's connection is probed while it is quiet, so that a client
// whose end went away while its command prints nothing is still found
// gone: an end that has gone answers a probe with a reset (a client that
// closed answers only once its own end's linger has run out, about a
// minute), and an end that answers nothing at all fails after the probes.
inline constexpr int kKeepAliveIdleSeconds = 20;
inline constexpr int kKeepAliveIntervalSeconds = 10;
inline constexpr int kKeepAliveProbes = 3;
inline void keep_alive(int fd) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds,
                 sizeof kKeepAliveIdleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds,
                 sizeof kKeepAliveIntervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
}

// Whether the client of connection fd has ended its input (it closed, or
// shut its sending side only): what it sent before may still wait.
inline bool input_ended(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ko::raw::poll(&p, 1, 0) > 0 && (p.revents & POLLRDHUP) != 0;
}

// Asks the end of connection fd, whose input has ended, whether it is
// still there: one urgent byte, which an end that closed answers with a
// reset (the connection then fails).  A reader that did not ask for urgent
// data never sees the byte (it is not in the stream it reads), so a client
// that only shut its sending side and reads its replies gets them as they
// were.  A second urgent byte would put the first one in that stream when
// it was not read past yet: a connection is asked once.
inline void probe_ended_input(int fd) {
    static constexpr unsigned char kProbe = 0;
    (void)::send(fd, &kProbe, 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The socket of connection fd, told from a later connection given the same
// number; 0 when it cannot be known.
inline ino_t connection_id(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The settle of the interrupts a watch sent: it signals the thread that
// runs the commands while holding its lock; once that thread has ended the
// command under the same lock, a signal sent before is pending on it and
// is taken on the way back from any system call.  This is that call: after
// it, the interrupt counter may be cleared without a late signal of the
// ended command counting again.
inline void settle_interrupts() {
    sigset_t pending;
    ::sigpending(&pending);
}

// Whether a client's ^C (`found` holds interrupts) drops the output it has
// not taken: a telnet client's does, as the byte 3 (editor-mode telnet
// sends it so) or as IAC IP, and an IAC IP is telnet's own also from a
// client that negotiated nothing before it (line-mode telnet's first ^C).
// The client shows nothing of that output until its timing mark anyway.
// One rule while a command runs and between commands (see ConnectionWatch).
inline bool drops_untaken_output(bool telnet, const InterruptScan::Found &found) {
    return (telnet || found.telnet_ips > 0) && found.interrupts > 0;
}

// The watch of the running command's connection, of both command servers.
// Hooks give what differs between them; their defaults do nothing.
class ConnectionWatch {
  public:
    class Hooks {
      public:
        virtual ~Hooks() = default;
        // Called on each look at session cn's connection (the watch's lock
        // let go): sends what the command printed and holds; with `nop`, a
        // telnet no-op when nothing else waits for the client.  Never waits
        // for the session's output (a thread that prints holds it: it sends
        // itself).  False when the connection failed.
        virtual bool serve(int /*cn*/, bool /*nop*/) { return true; }
        // Answers `marks` requests of session cn's telnet client for a
        // timing mark (IAC WILL TIMING-MARK); with `discard` (the telnet
        // client sent ^C or IAC IP), the output not sent yet is discarded first, and
        // so is what the stopped command still relays
        // (OutputQueue::drop_relayed_output): the client discards everything up to
        // the mark anyway.  Never waits
        // for the session's output: what cannot be done now is done by the
        // next output to the session, ahead of it.  Called with the watch's
        // lock held.
        virtual void answer_timing_marks(int /*cn*/, int /*marks*/, bool /*discard*/) {}
    };

    // How long a command runs before it is watched (between one and two
    // ticks).
    static constexpr std::chrono::milliseconds kTick{50};

    // Made by the thread that runs the commands, which it interrupts:
    // `count` is its interrupt count.  `hooks` outlives the watch.
    ConnectionWatch(int wake_signal, Hooks &hooks, std::atomic<int> &count)
        : wake_signal_(wake_signal), main_thread_(::pthread_self()), hooks_(hooks), count_(count),
          thread_([this] { run(); }) {}
    ~ConnectionWatch() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    ConnectionWatch(const ConnectionWatch &) = delete;
    ConnectionWatch &operator=(const ConnectionWatch &) = delete;

    // Session cn's command starts on connection fd (after the interrupt
    // counter was reset); `telnet`: its client speaks telnet; `input`: the
    // session's input, which the watch fills as bytes arrive (it outlives
    // the command); `ahead`: the interrupts and timing marks in what the
    // session received before the command began and had not been looked at
    // (SessionInput::look), counted as if the watch had found them on its
    // first look (a command that ends within a tick has them not).  Called
    // by the thread that runs the command.
    void begin(int cn, int fd, bool telnet, SessionInput &input, InterruptScan::Found ahead = {}) {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            cn_ = cn;
            fd_ = fd;
            telnet_ = telnet;
            told_ = signalled_ = overflow_ = false;
            gone_now_.store(false);
            input_ = &input;
            input.begin_command();
            ++generation_;
            wake = asleep_;
            ahead_ = ahead;
        }
        // Only a thread that sleeps without a tick needs telling.
        if (wake) cv_.notify_all();
    }
    // Its command has ended: from here on the connection and its input
    // belong to the main loop again (it may close it).  True when its
    // client was seen gone (or sent more than the input's bound: then
    // `overflow` is set): what it typed ahead is not to be run.  Every
    // interrupt the watch counted has been counted by then, so that the
    // caller may clear the counter for good.
    bool end(bool *overflow = nullptr) {
        bool gone, signalled;
        {
            std::lock_guard lock(mutex_);
            fd_ = -1;
            if (input_) input_->end_command();
            input_ = nullptr;
            ++generation_;
            gone = told_;
            if (overflow) *overflow = overflow_;
            gone_now_.store(false);
            signalled = signalled_;
            // Timing marks asked for with the command's line, when it ended
            // before the watch looked: their interrupts are not counted.
            if (!gone && ahead_.timing_marks > 0)
                hooks_.answer_timing_marks(cn_, ahead_.timing_marks, false);
            ahead_ = {};
        }
        if (signalled) settle_interrupts();
        return gone;
    }
    // Connection fd is about to be closed (its number may be taken by the
    // next connection): the watch lets go of it, and this returns once the
    // watch thread no longer uses it.  Shut it down first, so that a wait
    // of the watch on it ends at once.
    void release(int fd) {
        std::unique_lock lock(mutex_);
        if (fd_ == fd) {
            fd_ = -1;
            input_ = nullptr;
            ++generation_;
        }
        cv_.notify_all();
        cv_.wait(lock, [&] { return using_fd_ != fd; });
    }
    // Session cn's client sent bytes between its commands while output
    // waits for it (`telnet`: it speaks telnet), received into `input`: a
    // ^C among them is taken as a command's watch takes one
    // (drops_untaken_output): the output waiting is dropped and the timing
    // marks asked for are answered, through the hooks.  True when it was:
    // the caller then gives the prompt, which comes at once.  The bytes are
    // looked at by that (`look` returns what the session received and had
    // not looked at, SessionInput::look and what else it holds), so that
    // the session's input machine answers their marks no more; otherwise
    // they are left to it.  Called by the thread that runs the commands.
    template <class Look>
    bool take_between_commands(int cn, bool telnet, SessionInput &input, Look look) {
        if (!drops_untaken_output(telnet, input.arrived())) return false;
        const InterruptScan::Found found = look();
        std::lock_guard lock(mutex_);
        hooks_.answer_timing_marks(cn, found.timing_marks, true);
        return true;
    }
    // A byte the session's reader took as looked at (SessionInput::take)
    // may hold an interrupt this watch is counting at that moment: a look
    // and the count of what it found are one step under the watch's lock,
    // so once this returns the count is in.  A reader that meets a looked
    // ^C asks this before it asks whether an interrupt stands.  What the
    // session received with the command's line (begin's `ahead`) is looked
    // at before the command runs but counted on the watch's first look: a
    // reader that meets it first has it counted here.  Called by the
    // thread that runs the command.
    void settle_look() {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) take(std::exchange(ahead_, {}));
    }
    // True when session cn's command runs and its client was seen gone.
    bool gone(int cn) {
        std::lock_guard lock(mutex_);
        return fd_ >= 0 && cn == cn_ && told_;
    }
    // True when the command watched now has a client seen gone; takes no
    // lock (asked by every stop check, also with a session's output held).
    bool gone() const { return gone_now_.load(); }

  private:
    // How long one look at the connection waits for the client to go.
    static constexpr int kPollMillis = 100;
    // How often the wake signal is sent again while an interrupt stands.
    static constexpr std::chrono::milliseconds kRewakeEvery{100};
    // How often a telnet client whose command prints nothing is sent a no-op.
    static constexpr std::chrono::milliseconds kNopEvery{1000};

    // Sends the probe of an ended input to session cn's connection fd,
    // unless that connection had it already (see probe_ended_input).
    // Called with the lock let go, by the watch thread only.
    void probe_once(int cn, int fd) {
        const ino_t id = connection_id(fd);
        if (id == 0) return;
        ino_t &last = probed_[cn];
        if (last == id) return;
        last = id;
        probe_ended_input(fd);
    }

    // Takes what a look found (the lock held): the timing marks are
    // answered first (with the output not taken discarded at a telnet
    // client's ^C, see drops_untaken_output), then every interrupt is
    // counted at once, so that the command's reply to them follows the
    // marks and a mask never takes one back before the next is counted.
    void take(const InterruptScan::Found &found) {
        const bool discard = drops_untaken_output(telnet_, found);
        if (found.timing_marks > 0 || discard)
            hooks_.answer_timing_marks(cn_, found.timing_marks, discard);
        if (found.interrupts <= 0) return;
        count_interrupts(count_, found.interrupts);
        wake();
    }

    // Wakes the thread that runs the command (the lock held).
    void wake() {
        signalled_ = true;
        woken_at_ = std::chrono::steady_clock::now();
        ::pthread_kill(main_thread_, wake_signal_);
    }

    void run() {
        // Interrupts are the main thread's: a ^C sent to the process must
        // not land here.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(mutex_);
        for (;;) {
            // One tick.
            const unsigned before = generation_;
            const bool was_running = fd_ >= 0;
            cv_.wait_for(lock, kTick, [this] { return stop_; });
            if (stop_) return;
            if (generation_ != before) continue;
            if (was_running) {
                // The same command ran for the whole tick.
                watch(lock);
                if (stop_) return;
            } else {
                // A whole tick without a command: sleep until the next one.
                asleep_ = true;
                cv_.wait(lock, [this] { return stop_ || fd_ >= 0; });
                asleep_ = false;
                if (stop_) return;
            }
        }
    }

    // Watches the command running now until it ends; called with the lock held.
    void watch(std::unique_lock<std::mutex> &lock) {
        const unsigned generation = generation_;
        const int fd = fd_, cn = cn_;
        const bool telnet = telnet_;
        auto last_nop = std::chrono::steady_clock::now();
        bool probed = false;
        SessionInput &input = *input_;
        take(std::exchange(ahead_, {}));
        for (;;) {
            // What came is received (the session's readers take it from
            // there) and looked at.  Once the input has ended or failed,
            // or holds its bound, only a failure of the connection is
            // waited for.
            const SessionInput::Fill got = input.fill(fd);
            take(input.look());
            const bool overflow = input.over_bound(fd);
            const bool quiet = got == SessionInput::Fill::End || got == SessionInput::Fill::Error ||
                               !input.may_receive();
            using_fd_ = fd;
            lock.unlock();
            const auto now = std::chrono::steady_clock::now();
            const bool nop = telnet && now - last_nop >= kNopEvery;
            if (nop) last_nop = now;
            // A client that is no telnet one and ended its input is asked
            // once whether it closed.
            if (!telnet && !probed && input_ended(fd)) {
                probed = true;
                probe_once(cn, fd);
            }
            const bool failed = !hooks_.serve(cn, nop);
            bool event = false;
            const bool is_gone = failed || overflow || client_gone(fd, kPollMillis, event, !quiet);
            lock.lock();
            using_fd_ = -1;
            cv_.notify_all();
            if (stop_ || generation != generation_) return;
            if (is_gone) {
                if (!told_) {
                    told_ = true;
                    overflow_ = overflow;
                    gone_now_.store(true);
                    if (overflow)
                        std::printf("%d: Dropped: the client sent more than %zu bytes while its "
                                    "command ran\n",
                                    cn, kSessionInputBound);
                    else
                        std::printf("%d: The client has gone: its command is interrupted\n", cn);
                    std::fflush(stdout);
                }
                // The command stops whatever masks ^C (see the mask rules)
                // or counts it (a command that ends at the second ^C): an
                // interrupt more each time, as long as it runs.
                count_.fetch_add(1);
                wake();
                cv_.wait_for(lock, std::chrono::milliseconds(kPollMillis),
                             [&] { return stop_ || generation != generation_; });
            } else if (count_.load() > 0 &&
                       std::chrono::steady_clock::now() - woken_at_ >= kRewakeEvery) {
                // An interrupt stands (the watch's, or one from the server's
                // terminal): the command may have begun its wait after the
                // last signal.
                wake();
            }
            // Otherwise the look waited already, or input came: look at it.
            if (stop_ || generation != generation_) return;
        }
    }

    const int wake_signal_;
    const pthread_t main_thread_;
    Hooks &hooks_;
    std::atomic<int> &count_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int fd_ = -1, cn_ = -1;
    int using_fd_ = -1; // the connection the thread uses, the lock let go
    // Counts the starts and ends of commands.
    unsigned generation_ = 0;
    bool stop_ = false;
    // The thread waits for the next command without a tick: begin wakes it.
    bool asleep_ = false;
    bool telnet_ = false;
    bool told_ = false;                 // the client was seen gone, and the log has the line
    bool signalled_ = false;            // a wake signal was sent to this command
    bool overflow_ = false;             // the client sent more than the input's bound
    std::atomic<bool> gone_now_{false}; // told_ of the command running now
    InterruptScan::Found ahead_;        // counted on the first look
    SessionInput *input_ = nullptr;     // the input of the command's session
    // When the last wake signal was sent.
    std::chrono::steady_clock::time_point woken_at_{};
    // The connection of each session whose ended input was probed (one
    // entry a session; the watch thread's alone).
    std::unordered_map<int, ino_t> probed_;
    std::thread thread_;
};

// The handler of a watch's wake signal: it only ends the wait it lands in
// (installed without SA_RESTART).
inline void wake_handler(int) {}
inline void install_wake_signal(int sig) {
    struct sigaction sa {};
    sa.sa_handler = wake_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(sig, &sa, nullptr);
}

} // namespace ko
