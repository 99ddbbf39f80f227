#pragma once
// What the card workers of one capture share: the operator's playback line,
// run exactly once per pass by whichever worker arrives last, before any
// worker starts its card for that pass; and the run start of the cards,
// one at a time (the start also resets the path's progress record).
//
// A worker that ends early (failure, ^C) leaves the gate, so the others
// never wait for it.

#include <condition_variable>
#include <functional>
#include <mutex>

namespace ko::calib {

class PassGate {
  public:
    // `workers` workers take part; `before` runs the line of a pass (false
    // after its error line).
    PassGate(int workers, std::function<bool(int pass)> before)
        : live_(workers), before_(std::move(before)) {}
    PassGate(const PassGate &) = delete;
    PassGate &operator=(const PassGate &) = delete;

    // Waits for every live worker to arrive before pass `pass`; the last
    // to arrive runs the line.  Whether it ran.
    bool before_pass(int pass) {
        std::unique_lock lock(mutex_);
        pass_ = pass;
        if (++arrived_ >= live_) return complete();
        const unsigned long round = round_;
        changed_.wait(lock, [&] { return round_ != round; });
        return ok_;
    }
    // A worker that takes no further part.
    void leave() {
        std::lock_guard lock(mutex_);
        --live_;
        if (arrived_ > 0 && arrived_ >= live_) complete();
    }
    // Runs f (a card's run start) while no other worker starts.
    template <class F> auto serialised(F &&f) {
        std::lock_guard lock(start_mutex_);
        return f();
    }

  private:
    // With mutex_ held.
    bool complete() {
        ok_ = before_ ? before_(pass_) : true;
        arrived_ = 0;
        ++round_;
        changed_.notify_all();
        return ok_;
    }

    std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    int live_;
    int arrived_ = 0;
    int pass_ = 0;
    bool ok_ = true;
    unsigned long round_ = 0;
    std::function<bool(int)> before_;
    std::mutex start_mutex_; // one run start at a time
};

// Leaves the gate when the worker ends, however it ends.
class GateMember {
  public:
    explicit GateMember(PassGate *g) : g_(g) {}
    ~GateMember() {
        if (g_) g_->leave();
    }
    GateMember(const GateMember &) = delete;
    GateMember &operator=(const GateMember &) = delete;

  private:
    PassGate *g_;
};

} // namespace ko::calib
