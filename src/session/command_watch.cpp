// The watch of a session's long command: its held output, and its client
// going away.

#include "session/command_watch.h"

#include "common/gone_watch.h"
#include "session/server.h"

#include <csignal>
#include <cstdio>
#include <utility>

namespace {

// How long one look at the connection waits for the client to go.
constexpr int kPollMillis = 100;
// Between two interrupts sent for two ^C, so that each is counted.
constexpr int kApartMillis = 30;
// How often a telnet client whose command prints nothing is sent a no-op.
constexpr auto kNopEvery = std::chrono::milliseconds(1000);

// What session cn's command has printed goes to its client; with `nop`, a
// telnet no-op follows when nothing else waits for the client.  False when
// the connection failed or the client was dropped.
bool release_held(int cn, bool nop) {
    if (cn < 0 || cn >= SV_MAX_CLIENTS) return true;
    client_descriptor &cd = client[cn];
    std::lock_guard lock(cd.output_mutex);
    if (!cd.valid) return true;
    if (!cd.held.empty()) sv_release_held(cd);
    if (nop && !cd.out_dropped && !cd.has_output()) {
        static constexpr unsigned char kNop[2] = {ko::kTelnetIac, ko::kTelnetNop};
        sv_output(cd, kNop, sizeof kNop, 0);
    }
    return !cd.out_dropped;
}

// Answers `marks` requests of session cn's telnet client for a timing mark
// (IAC WILL TIMING-MARK): the output that follows is shown again.  The
// session's input machine will meet the requests later and knows they
// were answered.
// Called with the watch's lock held (the watch's lock comes before a
// session's output mutex, never after it).
void answer_timing_marks(int cn, int marks) {
    if (cn < 0 || cn >= SV_MAX_CLIENTS) return;
    client_descriptor &cd = client[cn];
    std::lock_guard lock(cd.output_mutex);
    if (!cd.valid) return;
    static constexpr unsigned char kWillMark[3] = {ko::kTelnetIac, ko::kTelnetWill,
                                                   ko::kTelnetTimingMark};
    for (int i = 0; i < marks; ++i) sv_output(cd, kWillMark, sizeof kWillMark, 0);
    cd.marks_answered.fetch_add(marks, std::memory_order_relaxed);
}

} // namespace

CommandWatch::CommandWatch(int wake_signal)
    : wake_signal_(wake_signal), main_thread_(::pthread_self()), thread_([this] { run(); }) {}

CommandWatch::~CommandWatch() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void CommandWatch::begin(int cn, int fd, bool telnet) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        cn_ = cn;
        fd_ = fd;
        telnet_ = telnet;
        told_ = signalled_ = reading_ = false;
        owed_ = marks_ = 0;
        peek_.restart();
        ++generation_;
        wake = asleep_;
    }
    // Only a thread that sleeps without a tick needs telling.
    if (wake) cv_.notify_all();
}

bool CommandWatch::end() {
    bool gone, signalled;
    {
        std::lock_guard lock(mutex_);
        fd_ = -1;
        ++generation_;
        gone = told_;
        signalled = signalled_;
    }
    if (signalled) ko::settle_interrupts();
    return gone;
}

void CommandWatch::release(int fd) {
    std::unique_lock lock(mutex_);
    if (fd_ == fd) {
        fd_ = -1;
        ++generation_;
    }
    cv_.notify_all();
    cv_.wait(lock, [&] { return using_fd_ != fd; });
}

void CommandWatch::begin_read(int fd) {
    std::lock_guard lock(mutex_);
    if (fd == fd_) reading_ = true;
}

void CommandWatch::end_read(int fd, long taken) {
    std::lock_guard lock(mutex_);
    if (fd != fd_) return;
    reading_ = false;
    if (taken > 0) peek_.taken(static_cast<std::size_t>(taken));
}

bool CommandWatch::gone(int cn) {
    std::lock_guard lock(mutex_);
    return fd_ >= 0 && cn == cn_ && told_;
}

void CommandWatch::run() {
    // Interrupts are the main thread's: a ^C sent to the process must not
    // land here, where its handler would race with the main thread's
    // counter.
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

void CommandWatch::watch(std::unique_lock<std::mutex> &lock) {
    const unsigned generation = generation_;
    const int fd = fd_, cn = cn_;
    const bool telnet = telnet_;
    auto last_nop = std::chrono::steady_clock::now();
    for (;;) {
        // While the command reads its input, or input waits that was looked
        // at already, only a failure of the connection is waited for.
        bool quiet = reading_;
        if (!quiet) {
            ko::InterruptScan::Found found;
            quiet = peek_.look(fd, found);
            owed_ += found.interrupts;
            marks_ += found.timing_marks;
        }
        const bool owing = owed_ > 0;
        // A timing mark is answered once the interrupts before it are sent.
        const int marks = owing ? 0 : std::exchange(marks_, 0);
        using_fd_ = fd;
        lock.unlock();
        if (marks > 0) answer_timing_marks(cn, marks);
        const auto now = std::chrono::steady_clock::now();
        const bool nop = telnet && now - last_nop >= kNopEvery;
        if (nop) last_nop = now;
        const bool failed = !release_held(cn, nop);
        bool event = false;
        const bool is_gone = failed || ko::client_gone(fd, owing ? 0 : kPollMillis, event, !quiet);
        lock.lock();
        using_fd_ = -1;
        cv_.notify_all();
        if (stop_ || generation != generation_) return;
        int pause = 0;
        if (is_gone) {
            if (!told_) {
                told_ = true;
                std::printf("%d: The client has gone: its command is interrupted\n", cn);
                std::fflush(stdout);
            }
            signalled_ = true;
            ::pthread_kill(main_thread_, wake_signal_);
            pause = kPollMillis;
        } else if (owed_ > 0) {
            // With the last interrupt taken, the timing marks asked for
            // after it are answered, before the command can print its end:
            // what it printed before goes before the mark (telnet drops
            // it), its reply after it.
            if (--owed_ == 0 && marks_ > 0) {
                // Written without the lock: a slow client must not hold up
                // the thread that runs the command.
                const int marks = std::exchange(marks_, 0);
                using_fd_ = fd;
                lock.unlock();
                answer_timing_marks(cn, marks);
                lock.lock();
                using_fd_ = -1;
                cv_.notify_all();
                if (stop_ || generation != generation_) return;
            }
            signalled_ = true;
            ::pthread_kill(main_thread_, wake_signal_);
            pause = kApartMillis;
        }
        // Otherwise the look waited already, or input came: look at it.
        if (pause > 0)
            cv_.wait_for(lock, std::chrono::milliseconds(pause),
                         [&] { return stop_ || generation != generation_; });
        if (stop_ || generation != generation_) return;
    }
}
