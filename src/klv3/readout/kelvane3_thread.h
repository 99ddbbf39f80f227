#pragma once
// The library's receive threads: one per card or per channel, each started
// on a channel record of a card path (thread[chan] and thread_created[chan]
// of that path) and owned by whoever configures or closes the path.
//
// A thread is stopped cooperatively: the owner asks it to stop, which wakes
// it from its wait for data, and joins it.  A thread body therefore waits
// for its socket only through ThreadStop::wait_readable, checks requested()
// between datagrams (a thread that never waits must still stop), and never
// holds a record mutex while it waits.  It returns kThreadStopped when it
// ends because it was asked to, anything else when it ends on its own.

#include "klv3/system/kelvane3.h"

#include <atomic>

namespace klv3 {

// The stop request of one thread slot (card path, channel).
class ThreadStop {
  public:
    ThreadStop() = default;
    ThreadStop(const ThreadStop &) = delete;
    ThreadStop &operator=(const ThreadStop &) = delete;
    ~ThreadStop();

    bool requested() const { return requested_.load(std::memory_order_relaxed); }
    // Waits until `fd` has data to read or a stop is asked for: 1 data (or
    // an error condition on the socket, which the next read reports), 0 stop
    // asked for, -1 when the wait itself fails (errno set).
    int wait_readable(int fd) const;

  private:
    friend int start_channel_thread(int, int, void *(*)(void *));
    friend int stop_channel_thread(int, int);
    // Clears the request and makes the wake-up descriptor (owner's thread,
    // before the thread starts).  False when no descriptor can be made.
    bool arm();
    void request();

    std::atomic<bool> requested_{false};
    int wake_fd_ = -1; // eventfd; written once per stop request
};

// What a thread body returns when it ended on a stop request.
extern void *const kThreadStopped;

// A receive thread writes its modules through their mappings under guards
// (datamod/access.h GuardSet) renewed after this many datagrams or frames,
// and whenever it waits for data.
inline constexpr int kGuardedBatch = 64;

// The stop request of the thread that runs on `record` (a channel record of
// Klv3Sys), or null when the record lies outside the table.
ThreadStop *thread_stop(const Histogram *record);

// Starts body(&Klv3Sys[leaf].histogram[chan]) as the path's thread `chan`
// and sets its thread_created flag.  0, or the error number of the failure
// (the flag then stays clear).  The slot must not hold a running thread.
int start_channel_thread(int leaf, int chan, void *(*body)(void *));

// Stops and joins the path's thread `chan` when one was started, and clears
// its thread_created flag: 0 when it ended on the request (or none was
// running), 1 when it had ended on its own, else the join's error number.
int stop_channel_thread(int leaf, int chan);

// Starts the path's thread `chan` again with the body it was last started
// with, after joining the one that ended on its own.  0, or the error
// number of the failure (EINVAL: no thread was ever started there).
int restart_channel_thread(int leaf, int chan);

// The card path whose socket a thread started on a record of card `card` of
// the open path `path` reads: `path` itself on a single-card path, else the
// card's sub path; -1 with "<fn>: resolved illegal sub path (path=N)" when
// that is no path.
int thread_card_path(const char *fn, int path, int card);

} // namespace klv3
