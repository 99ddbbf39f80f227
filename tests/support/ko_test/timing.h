#pragma once
// What a test may assume about time.  The tests run on loaded machines (CI
// pins them to two cores while other builds run: a load of 30), where a
// step the code does at once can be held up for seconds and a sleep can
// last far longer than asked.  So:
//
//  - a wait the code bounds by T lasts at least T (less the clock's
//    granularity) and at most late(T): an upper bound asserted on it is
//    late(T), never T plus a few hundred milliseconds;
//  - something the code does at once (a stop, a refusal) is asserted to
//    end within late(0), or within a bound that shows the fault (a wait
//    for a peer that never answers is asserted to end well before the
//    peer's own bound, given that bound is at least kLate longer);
//  - where the fault is a second wait (two bounds, not one), either the
//    bound is at least kTellTwo, so that two of them pass late(T), or the
//    waits are counted (error lines, connections, messages), not timed;
//  - no assertion counts how much work fits in a span of time (passes,
//    redraws per second): the test waits for the events it needs, with a
//    generous deadline (eventually.h, wait_for_output);
//  - no test sleeps and then acts on what it hopes has happened meanwhile:
//    it waits for that state.

#include <chrono>

namespace ko_test {

// The most a step may be held up on a loaded two-core machine.
inline constexpr std::chrono::milliseconds kLate{5000};

// The upper bound to assert on a wait the code bounds by `bound`.
template <typename Rep, typename Period>
constexpr std::chrono::milliseconds late(std::chrono::duration<Rep, Period> bound) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(bound) + kLate;
}
// The same in seconds, for tests that measure in seconds.
constexpr double late_seconds(double bound) { return bound + kLate.count() / 1000.0; }

// The shortest bound of which two waits outlast late(bound): a test that
// shows "one bound, not two" by time uses at least this.
inline constexpr std::chrono::seconds kTellTwo{6};
static_assert(2 * kTellTwo > kTellTwo + kLate);

// The deadline of a wait for an event (a reply, a prompt, a program that
// starts): reached only when the event never comes, so it leaves a
// machine loaded far beyond kLate its time (a whole suite run beside other
// builds at a load of 50 has taken over 60 s to start a Python peer).
inline constexpr std::chrono::seconds kPatience{120};

// Seconds since `start`, for comparing with the bounds above.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace ko_test
