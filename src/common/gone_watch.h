#pragma once
// Watches the connection of the session whose command runs, on a thread of
// its own, so that a command whose client has gone stops at its next
// interrupt check as ^C would stop it (sleep, wait, long reads and include
// files test the interrupt counter).  A client has gone when its end of the
// connection is closed or reset, whatever it sent before and has not been
// read yet: lines typed ahead (or a ^C) never keep its command running.
//
// The watch tells the thread that made it by sending it `wake_signal`,
// whose handler (the program's) counts the interrupt, so that a command
// blocked in a wait wakes up.  The signal is sent again while the command
// runs, in case it came before the command began to wait.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <thread>

namespace ko {

// True when the client of connection fd has gone: its end is closed or
// reset (or the connection failed), whether or not input it sent is still
// waiting to be read.  Waits up to `millis` for it; `event`: the wait ended
// early.
//
// Only the end of the connection is asked for, so that unread input alone
// never ends the wait: a client that typed ahead is looked at again and
// again until it goes.
inline bool client_gone(int fd, int millis, bool &event) {
    pollfd p{fd, POLLRDHUP, 0};
    event = ::poll(&p, 1, millis) > 0;
    if (!event) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The watch signals the thread that runs the commands while holding its
// lock; once that thread has ended the command under the same lock, a
// signal sent before is pending on it and is taken on the way back from
// any system call.  This is that call: after it, the interrupt counter may
// be cleared without a late signal of the ended command counting again.
inline void settle_interrupts() {
    sigset_t pending;
    ::sigpending(&pending);
}

class GoneWatch {
  public:
    // Made by the thread that runs the commands, which it interrupts.
    explicit GoneWatch(int wake_signal)
        : wake_signal_(wake_signal), main_thread_(::pthread_self()), thread_([this] { run(); }) {}
    ~GoneWatch() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    GoneWatch(const GoneWatch &) = delete;
    GoneWatch &operator=(const GoneWatch &) = delete;

    // Session cn's command starts (after the interrupt counter was reset).
    void arm(int cn, int fd) {
        {
            std::lock_guard lock(mutex_);
            cn_ = cn;
            fd_ = fd;
            told_ = false;
            ++generation_;
        }
        cv_.notify_all();
    }
    // Its command has ended: from here on the connection belongs to the
    // main loop again (it may close it).  True when its client was seen
    // gone: what it typed ahead is not to be run.  Every interrupt the
    // watch sent has been counted by then (settle_interrupts).
    bool disarm() {
        bool gone;
        {
            std::lock_guard lock(mutex_);
            fd_ = -1;
            ++generation_;
            gone = told_;
        }
        // The watch signals only a command whose client it saw gone.
        if (gone) settle_interrupts();
        return gone;
    }

  private:
    void run() {
        // Interrupts are the main thread's: a ^C sent to the process must
        // not land here, where its handler would race with the main
        // thread's counter.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || fd_ >= 0; });
            if (stop_) return;
            const int fd = fd_, cn = cn_;
            const unsigned generation = generation_;
            lock.unlock();
            bool event = false;
            const bool is_gone = client_gone(fd, kPollMillis, event);
            lock.lock();
            if (generation != generation_) continue;
            if (is_gone) {
                if (!told_) {
                    told_ = true;
                    std::printf("%d: The client has gone: its command is interrupted\n", cn);
                    std::fflush(stdout);
                }
                ::pthread_kill(main_thread_, wake_signal_);
            }
            // Look again after a pause (poll waited already unless the
            // connection had input for the command or has gone).
            cv_.wait_for(lock, std::chrono::milliseconds(kPollMillis),
                         [&] { return stop_ || generation != generation_; });
        }
    }

    static constexpr int kPollMillis = 200;
    const int wake_signal_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int fd_ = -1, cn_ = -1;
    unsigned generation_ = 0;
    bool stop_ = false;
    bool told_ = false; // the client was seen gone, and the log has the line
    pthread_t main_thread_;
    std::thread thread_;
};

} // namespace ko
