#pragma once
// Waiting for what another thread or process does: the condition is polled
// until it holds, so a test waits for the event instead of sleeping a fixed
// time and hoping.

#include <chrono>
#include <thread>

namespace ko_test {

// Polls `done` until it holds (true) or `timeout` has passed (false).
template <typename F>
bool eventually(F &&done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace ko_test
