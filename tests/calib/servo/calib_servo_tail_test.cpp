// The servo-tail measurement's case counts and the event-flag mask, on
// small examples.

#include "calib/servo/servo_tail.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(ServoTailCases, SearchKindAndCount) {
    using ko::calib::MeasureServoTail;
    const auto with = [](auto f) {
        MeasureServoTail m;
        f(m);
        return ko::calib::servo_tail_cases(m);
    };
    const struct {
        ko::calib::ServoCases c;
        ko::calib::SearchFor search;
        int count;
    } cases[] = {
        {with([](MeasureServoTail &) {}), ko::calib::SearchEvent, 1},
        {with([](MeasureServoTail &m) { m.eg_cases = true; }), ko::calib::SearchEvent, 4},
        {with([](MeasureServoTail &m) { m.height_div = 100; }), ko::calib::SearchEvent, 8},
        {with([](MeasureServoTail &m) { m.reset = true; }), ko::calib::SearchReset, 1},
        {with([](MeasureServoTail &m) { m.servo_otd = true; }), ko::calib::SearchServoOTD, 2},
        {with([](MeasureServoTail &m) { m.glob_reset = true; }), ko::calib::SearchGlobalReset, 2},
        {with([](MeasureServoTail &m) {
             m.other_chan = 5;
             m.max_event = 1000;
         }),
         ko::calib::SearchOtherEvent, 4},
        {with([](MeasureServoTail &m) {
             m.other_chan = 5;
             m.max_event = 1000;
             m.other_tdiff = 4;
         }),
         ko::calib::SearchOtherEvent, 12},
        {with([](MeasureServoTail &m) { m.other_near4 = true; }), ko::calib::SearchOtherNear4, 8},
        {with([](MeasureServoTail &m) { m.other_near8 = true; }), ko::calib::SearchOtherNear8, 16},
        {with([](MeasureServoTail &m) {
             m.event_or_reset = true;
             m.accum_d = true;
         }),
         ko::calib::SearchEvent, 2},
        // A later search replaces an earlier one; async keeps one case.
        {with([](MeasureServoTail &m) {
             m.other_chan = 1;
             m.async = 100;
         }),
         ko::calib::SearchAsync, 1},
        // max-event splits only the other-channel searches.
        {with([](MeasureServoTail &m) {
             m.height_div = 10;
             m.max_event = 1000;
         }),
         ko::calib::SearchEvent, 8},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].c.search, cases[i].search) << i;
        EXPECT_EQ(cases[i].c.count, cases[i].count) << i;
    }
}

// Marks over relative samples [from, to) of a stream of 1 - (extra + pre)
// .. post - 1 around the trigger.
struct Marks {
    int pre, post, extra;
    std::vector<std::uint16_t> d;
    Marks(int p, int q, int e)
        : pre(p), post(q), extra(e), d(static_cast<std::size_t>(e + p + q)) {}
    void set(int from, int to) {
        for (int r = from; r < to; ++r) d[static_cast<std::size_t>(r + extra + pre)] = 1;
    }
    std::vector<int> flags(int discard) const {
        std::vector<int> f(static_cast<std::size_t>(pre + post), 1);
        kelvane3_flag_events(d.data() + extra + pre, f.data(), pre, post, extra, 1, 10, 35, 1,
                             discard);
        return f;
    }
};

TEST(ServoTailFlags, OtherEventsClearedTheTriggersOwnKept) {
    Marks m(50, 300, 25);
    m.set(0, 20);    // the trigger's own event
    m.set(100, 130); // a second one: cleared from 90 to 130 + 25
    m.set(-40, -30); // an earlier one: cleared from -50 (the window) to -30 + 25
    auto f = m.flags(0);
    for (int r = -50; r < 300; ++r) {
        const bool cleared = (r >= 90 && r < 155) || (r >= -50 && r < -5);
        EXPECT_EQ(f[static_cast<std::size_t>(r + 50)], cleared ? 0 : 1) << r;
    }
    // Discarded, the own event goes too: from -10 to 45.
    f = m.flags(1);
    EXPECT_EQ(f[50 - 10], 0);
    EXPECT_EQ(f[50 + 44], 0);
    EXPECT_EQ(f[50 + 45], 1);
    // An event still on at the window's end is cleared to the end.
    Marks late(50, 300, 25);
    late.set(280, 300);
    f = late.flags(0);
    EXPECT_EQ(f[50 + 269], 1);
    EXPECT_EQ(f[50 + 270], 0);
    EXPECT_EQ(f[50 + 299], 0);
}

} // namespace
