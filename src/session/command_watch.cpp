// The watch of a session's long command: its held output, and its client
// going away.

#include "session/command_watch.h"

#include "common/gone_watch.h"
#include "session/server.h"

#include <csignal>
#include <cstdio>

namespace {

// How long one look at the connection waits for the client to go.
constexpr int kPollMillis = 100;

// What session cn's command has printed goes to its client.
void release_held(int cn) {
    if (cn < 0 || cn >= SV_MAX_CLIENTS) return;
    client_descriptor &cd = client[cn];
    std::lock_guard lock(cd.output_mutex);
    if (cd.valid && !cd.held.empty()) sv_release_held(cd);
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

void CommandWatch::begin(int cn, int fd) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        cn_ = cn;
        fd_ = fd;
        told_ = false;
        ++generation_;
        wake = asleep_;
    }
    // Only a thread that sleeps without a tick needs telling.
    if (wake) cv_.notify_all();
}

bool CommandWatch::end() {
    bool gone;
    {
        std::lock_guard lock(mutex_);
        fd_ = -1;
        ++generation_;
        gone = told_;
    }
    // The watch signals only a command whose client it saw gone.
    if (gone) ko::settle_interrupts();
    return gone;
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
    for (;;) {
        lock.unlock();
        release_held(cn);
        bool event = false;
        const bool is_gone = ko::client_gone(fd, kPollMillis, event);
        lock.lock();
        if (stop_ || generation != generation_) return;
        if (is_gone) {
            if (!told_) {
                told_ = true;
                std::printf("%d: The client has gone: its command is interrupted\n", cn);
                std::fflush(stdout);
            }
            ::pthread_kill(main_thread_, wake_signal_);
        }
        // The look waited already unless something happened on the
        // connection: then pause before the next one.
        if (event)
            cv_.wait_for(lock, std::chrono::milliseconds(kPollMillis),
                         [&] { return stop_ || generation != generation_; });
        if (stop_ || generation != generation_) return;
    }
}
