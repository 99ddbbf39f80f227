// The stop question answers for the thread that asks: the thread that
// installed it answers the installed question, a thread started for part of
// a command's work answers its starter's stop while it holds it, and any
// other thread is never asked to stop.

#include "common/stop_question.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<bool> g_stop{false};

// What ko::stop_requested answers on a thread of its own that runs `body`
// first (a TakenStop it makes lives for the ask).
template <typename Body> bool asked_on_a_thread(Body body) {
    bool answer = false;
    std::thread([&] { answer = body(); }).join();
    return answer;
}

TEST(StopQuestion, AnswersForTheThreadThatAsks) {
    const ko::StopQuestion replaced = ko::install_stop_question([] { return g_stop.load(); });
    const ko::StopShare command_stop;
    const auto plain = [](const ko::StopShare &) { return ko::stop_requested(); };
    // Each case asks on a thread of its own but the first.
    const struct {
        const char *thread;
        bool (*ask)(const ko::StopShare &);
        bool expected;
    } cases[] = {
        {"the installing thread", plain, true},
        {"a plain thread", plain, false},
        {"a worker holding its starter's stop",
         [](const ko::StopShare &s) {
             const ko::TakenStop taken(s);
             return ko::stop_requested();
         },
         true},
        {"a worker whose taken stop has ended",
         [](const ko::StopShare &s) {
             { const ko::TakenStop taken(s); }
             return ko::stop_requested();
         },
         false},
        {"a worker's own worker",
         [](const ko::StopShare &s) {
             const ko::TakenStop taken(s);
             const ko::StopShare mine;
             return asked_on_a_thread([&] {
                 const ko::TakenStop inner(mine);
                 return ko::stop_requested();
             });
         },
         true},
        {"a worker of a thread that serves no command",
         [](const ko::StopShare &) {
             const ko::StopShare none;
             return asked_on_a_thread([&] {
                 const ko::TakenStop taken(none);
                 return ko::stop_requested();
             });
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.thread);
        for (const bool stop : {false, true}) {
            g_stop = stop;
            const bool answer = &c == &cases[0]
                                    ? c.ask(command_stop)
                                    : asked_on_a_thread([&] { return c.ask(command_stop); });
            EXPECT_EQ(answer, stop && c.expected) << "stop " << stop;
        }
    }
    // With no question installed nothing stops.
    ko::install_stop_question(nullptr);
    EXPECT_FALSE(ko::stop_requested());
    g_stop = false;
    ko::install_stop_question(replaced);
}

} // namespace
