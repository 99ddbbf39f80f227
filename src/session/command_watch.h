#pragma once
// Watches a session's command once it has run for a while, on a thread of
// its own: it sends what the command has printed and not sent yet now and
// then; it interrupts the command for each ^C its client sends (the byte 3,
// or telnet's IAC IP), as ^C at the server's terminal would (sleep, wait,
// long reads and include files test the interrupt counter), and answers
// telnet's request for a timing mark once the interrupt is taken; and it
// stops a command whose client has gone (its connection failed, see
// common/gone_watch.h; a client that only ended its input has not gone).
// The client's input is only looked at: what it typed ahead stays for the
// session.  A telnet client is sent a no-op now and then, so that one that
// went away while its command prints nothing is found within seconds.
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

#include "common/gone_watch.h"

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
    // counter was reset); `telnet`: its client speaks telnet.
    void begin(int cn, int fd, bool telnet);
    // Its command has ended: from here on the connection belongs to the
    // main loop again (it may close it).  True when its client was seen
    // gone: what it typed ahead is not to be run.  Every interrupt the
    // watch sent has been counted by then, so that the caller may clear
    // the counter for good.
    bool end();
    // Connection fd is about to be closed (its number may be taken by the
    // next connection): the watch lets go of it, and this returns once the
    // watch thread no longer uses it.  Not to be called with the session's
    // output mutex held: the watch may be sending the command's output.
    void release(int fd);
    // The command reads from connection fd itself (between the two calls
    // the watch does not look at its input); `taken`: the bytes it took.
    void begin_read(int fd);
    void end_read(int fd, long taken);
    // True when session cn's command runs and its client was seen gone.
    bool gone(int cn);

  private:
    void run();
    // Watches the command running now until it ends; called with the lock held.
    void watch(std::unique_lock<std::mutex> &lock);

    const int wake_signal_;
    const pthread_t main_thread_;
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
    bool told_ = false;      // the client was seen gone, and the log has the line
    bool signalled_ = false; // an interrupt was sent to this command
    bool reading_ = false;   // the command reads its connection
    int owed_ = 0;           // ^C seen and not sent yet
    int marks_ = 0;          // timing marks asked for and not answered yet
    ko::PeekedInput peek_;
    std::thread thread_;
};
