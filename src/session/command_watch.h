#pragma once
// Watches a session's command once it has run for a while, on a thread of
// its own: it sends what the command has printed and not sent yet now and
// then, and it stops a command whose client has gone, as ^C would (sleep,
// wait, long reads and include files test the interrupt counter).  A
// client has gone when its end of the connection is closed or reset,
// whatever it sent before that is still unread (ko::client_gone).
//
// A command that ends within one tick is never looked at, and starting or
// ending one costs the thread that runs it no system call while commands
// follow each other: the watch thread looks at the running command once a
// tick, and sleeps without a tick only after a whole tick with no command.
//
// The watch tells the thread that made it by sending it `wake_signal`,
// whose handler (the program's) counts the interrupt, so that a command
// blocked in a wait wakes up.  The signal is sent again while the command
// runs, in case it came before the command began to wait.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>

class CommandWatch {
  public:
    // How long a command runs before it is watched (between one and two
    // ticks).
    static constexpr std::chrono::milliseconds kTick{50};

    // Made by the thread that runs the commands, which it interrupts.
    explicit CommandWatch(int wake_signal);
    ~CommandWatch();
    CommandWatch(const CommandWatch &) = delete;
    CommandWatch &operator=(const CommandWatch &) = delete;

    // Session cn's command starts on connection fd (after the interrupt
    // counter was reset).
    void begin(int cn, int fd);
    // Its command has ended: from here on the connection belongs to the
    // main loop again (it may close it).  True when its client was seen
    // gone: what it typed ahead is not to be run.  Every interrupt the
    // watch sent has been counted by then, so that the caller may clear
    // the counter for good.
    bool end();

  private:
    void run();
    // Watches the command running now until it ends; called with the lock held.
    void watch(std::unique_lock<std::mutex> &lock);

    const int wake_signal_;
    const pthread_t main_thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int fd_ = -1, cn_ = -1;
    // Counts the starts and ends of commands.
    unsigned generation_ = 0;
    bool stop_ = false;
    // The thread waits for the next command without a tick: begin wakes it.
    bool asleep_ = false;
    bool told_ = false; // the client was seen gone, and the log has the line
    std::thread thread_;
};
