// The unified handle table: open and close, region checks, the locked read,
// clear and its notifications, enable and disable, status lines, and the
// release of a lost session's handles.

#include "unified/handles/unified.h"

#include "ko_test/fake_session.h"
#include "ko_test/module_name.h"
#include "ko_test/process.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using ko_test::session_output;

namespace {

// Exercises the handle table through its C functions, with call-backs that note their arguments in
// one shared record and return a result the test chooses. A test opens handles on made-up path
// numbers, calls the table, then compares the record, the return values and the text printed for
// the session. Around every test the table is emptied and the record renewed, so handle numbers
// start at 0 again. Two tests near the end run real threads, to show that a close waits for a
// running read and that reads can go on while the slot is closed and reopened.
constexpr int CN = 3;

// A recording source: every call-back notes its arguments.
struct Calls {
    std::vector<std::array<int, 8>> reads; // path, x, y, t, dx, dy, dt, -
    std::vector<std::array<int, 2>> destroys;
    std::vector<std::array<int, 7>> clears;
    std::vector<int> enables, disables;
    int result = 0; // what read, clear, enable and disable return
};
// Global because the call-backs are plain function pointers with no argument that could lead back
// to the test. reset() replaces it as a whole, which also puts result back to 0.
Calls calls;

int rec_read(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    calls.reads.push_back({path, x, y, t, dx, dy, dt, 0});
    // One byte is written per element, and dt 0, a region without a frame axis, counts as one
    // frame: 3x2 with dt 0 fills 6 bytes. The cast comes first so that the product is formed in
    // size_t, not in int.
    if (to) std::memset(to, 0x5A, static_cast<std::size_t>(dx) * dy * (dt ? dt : 1));
    return calls.result;
}
void rec_destroy(int path, int handle) {
    calls.destroys.push_back({path, handle});
}
int rec_clear(int path, int x, int y, int t, int dx, int dy, int dt) {
    calls.clears.push_back({path, x, y, t, dx, dy, dt});
    return calls.result;
}
int rec_enable(int path) {
    calls.enables.push_back(path);
    return calls.result;
}
int rec_disable(int path) {
    calls.disables.push_back(path);
    return calls.result;
}

// path is any number the test can recognize later: it comes back as the first value of each
// recorded call.
int open_full(int cn, int path, unsigned nx, unsigned ny, unsigned nt, int type = UNIF_BYTE,
              const char *desc = "recorder") {
    return unified_open(cn, path, nx, ny, nt, type, desc, rec_read, rec_destroy, nullptr, nullptr,
                        nullptr, rec_clear, rec_enable, rec_disable);
}
// Read is the one call-back given here, which leads the table to its answers for a missing
// destroy, clear, enable or disable. The description is null as well.
int open_bare(int cn, int path, unsigned nx, unsigned ny, unsigned nt) {
    return unified_open(cn, path, nx, ny, nt, UNIF_LONG, nullptr, rec_read, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

class UnifiedTable : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        // The close comes first because it runs the destroy call-backs, which add to calls;
        // renewing the record before it would leave those entries for the next test. Text is
        // dropped last for the same reason. Tests that register clear call-backs remove them
        // themselves.
        unified_close_all();
        calls = Calls{};
        ko_test::clear_session_output();
    }
    static std::string take(int cn = CN) { return ko_test::take_session_output(cn); }
};

TEST_F(UnifiedTable, OpensLowestFreeSlotAndRefusesTheTwentyFirst) {
    for (int i = 0; i < UNIF_MAX_HANDLES; ++i) EXPECT_EQ(open_full(CN, 100 + i, 4, 4, 0), i);
    EXPECT_EQ(open_full(CN, 999, 4, 4, 0), -1);
    EXPECT_EQ(take(), ""); // the owner reports a full table, not the table
    // Frees slot 5 so that the next open has room: its refusal then comes from the type, not from
    // a full table. The slot must still be free for the open after that.
    EXPECT_EQ(unified_close_and_destroy(CN, 5), 0);
    EXPECT_EQ(open_full(CN, 999, 4, 4, 0, UNIF_NUM_TYPES), -1); // unknown element type
    EXPECT_EQ(open_full(CN, 105, 4, 4, 0), 5);
    calls.destroys.clear();

    EXPECT_EQ(unified_close_and_destroy(CN, 3), 0);
    EXPECT_EQ(calls.destroys, (std::vector<std::array<int, 2>>{{103, 3}}));
    EXPECT_EQ(unif_handle2path(3), -1);
    EXPECT_EQ(open_full(CN, 555, 4, 4, 0), 3);
    EXPECT_EQ(unif_handle2path(3), 555);
}

TEST_F(UnifiedTable, QueriesReportShapeAndTypeOrMinusOneSilently) {
    int h = open_full(CN, 7, 10, 20, 30, UNIF_INT48);
    EXPECT_EQ(unified_get_nx(h), 10);
    EXPECT_EQ(unified_get_ny(h), 20);
    EXPECT_EQ(unified_get_nt(h), 30);
    EXPECT_EQ(unified_get_type(h), UNIF_INT48);
    EXPECT_EQ(unified_get_bsize(h), 6);
    EXPECT_EQ(unif_handle2path(h), 7);
    // A free slot, a negative number, the first number past the 20 slots and the lowest int get
    // the same silent -1.
    for (int bad : {h + 1, -1, 20, INT_MIN}) {
        EXPECT_EQ(unified_get_nx(bad), -1);
        EXPECT_EQ(unified_get_type(bad), -1);
        EXPECT_EQ(unified_get_bsize(bad), -1);
        EXPECT_EQ(unif_handle2path(bad), -1);
    }
    EXPECT_EQ(take(), "");
}

TEST_F(UnifiedTable, ResizeAndSettersCheckTheHandle) {
    int h = open_full(CN, 1, 10, 20, 30);
    EXPECT_EQ(unified_set_nx(CN, h, 11), 0);
    EXPECT_EQ(unified_set_ny(CN, h, 21), 0);
    // A count of 0 is allowed: it means an image without a frame axis, for which the region check
    // does not look at t.
    EXPECT_EQ(unified_set_nt(CN, h, 0), 0);
    EXPECT_EQ(unified_get_nx(h), 11);
    EXPECT_EQ(unified_get_ny(h), 21);
    EXPECT_EQ(unified_get_nt(h), 0);
    EXPECT_EQ(take(), "");

    // 19 lies in the table but is not open, while -2 and 20 lie outside it; the setters refuse
    // both kinds in the same words.
    EXPECT_EQ(unified_set_nx(CN, 19, 1), -1);
    EXPECT_EQ(unified_set_ny(CN, -2, 1), -1);
    EXPECT_EQ(unified_set_nt(CN, 20, 1), -1);
    EXPECT_EQ(unified_set_mmapped(CN, 19, nullptr), -1);
    EXPECT_EQ(unified_set_detfile_details_callback(CN, 19, nullptr), -1);
    EXPECT_EQ(take(), "! unified_set_nx: Invalid handle 19\n"
                      "! unified_set_ny: Invalid handle -2\n"
                      "! unified_set_nt: Invalid handle 20\n"
                      "! Invalid handle 19\n"
                      "! unified_set_detfile_details_callback: Invalid handle 19\n");
    EXPECT_EQ(unif_set_description(19, "x"), -1);

    int token = 0;
    EXPECT_EQ(unified_set_mmapped(CN, h, &token), 0);
    EXPECT_EQ(unif_get_handle(h)->mmapped, &token);
}

TEST_F(UnifiedTable, StatusLineShowsShapeTypeDescriptionOrUnused) {
    int h = open_full(CN, 1, 640, 480, 3, UNIF_FLOAT, "camera");
    int h2 = open_bare(CN, 2, 1, 2, 0);
    unif_display_status(CN, h);
    unif_display_status(CN, h2);
    unif_display_status(CN, 19);
    unif_display_status(CN, 20); // outside the table: nothing
    unif_display_status(CN, -1);
    EXPECT_EQ(take(), "#  0  640 x  480 x    3 float  camera\n"
                      "#  1    1 x    2 x    0 long   \n"
                      "# 19 Unused\n");
    EXPECT_EQ(unif_set_description(h, "renamed"), 0);
    unif_display_status(CN, h);
    EXPECT_EQ(take(), "#  0  640 x  480 x    3 float  renamed\n");
}

struct RegionCase {
    unsigned nt;
    int x, y, t, dx, dy, dt;
    bool ok;
};

// Origin and extent must fit together: with 4 frames, t 3 and dt 1 is the last frame, while t 2
// and dt 3 would end at 5 and is refused. A refusal has to come before the source is called, so
// the record must stay empty then.
TEST_F(UnifiedTable, RegionCheckAcceptsOnlyRegionsInsideTheShape) {
    const RegionCase cases[] = {
        {0, 0, 0, 0, 10, 5, 0, true},       // no frame axis: dt 0 and any t
        {0, 0, 0, 12345, 10, 5, 7, true},   // no frame axis: t not checked
        {4, 0, 0, 3, 10, 5, 1, true},       // last frame
        {4, 9, 4, 0, 1, 1, 4, true},        // last element
        {4, 0, 0, 4, 1, 1, 1, false},       // t == nt
        {4, 0, 0, 2, 1, 1, 3, false},       // t + dt > nt
        {4, 10, 0, 0, 0, 1, 1, false},      // x == nx
        {4, 0, 0, 0, 11, 1, 1, false},      // x + dx > nx
        {4, 0, 2, 0, 1, 4, 1, false},       // y + dy > ny
        {4, -1, 0, 0, 1, 1, 1, false},      // negative origin is a huge one
        {4, 5, 0, 0, INT_MAX, 1, 1, false}, // end beyond 32 bits: no wrap
        {4, 0, 0, 0, -1, 1, 1, false},      // negative extent is a huge one
    };
    for (const RegionCase &c : cases) {
        int h = open_full(CN, 1, 10, 5, c.nt);
        // Enough for the largest accepted case, 10 x 5 x 7 = 350 elements of one byte.
        std::vector<char> buf(1000);
        int r = app_unified_read(CN, h, buf.data(), c.x, c.y, c.t, c.dx, c.dy, c.dt);
        std::string out = take();
        SCOPED_TRACE(::testing::Message() << "nt " << c.nt << " region " << c.x << "," << c.y << ","
                                          << c.t << " " << c.dx << "," << c.dy << "," << c.dt);
        if (c.ok) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(out, "");
            ASSERT_EQ(calls.reads.size(), 1u);
            EXPECT_EQ(calls.reads[0], (std::array<int, 8>{1, c.x, c.y, c.t, c.dx, c.dy, c.dt, 0}));
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(calls.reads.empty());
            char expect[300];
            std::snprintf(expect, sizeof expect,
                          "! This app-read request does not lie within the boundaries of the "
                          "image, read (%d, %d, %d) for (%d, %d, %d)\n"
                          "# The size of the image is 10x5x%u.\n",
                          c.x, c.y, c.t, c.dx, c.dy, c.dt, c.nt);
            EXPECT_EQ(out, expect);
        }
        // Frees slot 0 for the next case. The record is renewed after the close, since the destroy
        // is recorded too, and the next case expects exactly one read in it.
        unified_close_and_destroy(CN, h);
        calls = Calls{};
    }
}

TEST_F(UnifiedTable, RegionCheckRefusesEmptyExtentsAndStaleHandles) {
    int h = open_full(CN, 1, 10, 5, 4);
    char buf[64];
    EXPECT_EQ(app_unified_read(CN, h, buf, 0, 0, 0, 0, 1, 1), -1);
    EXPECT_EQ(app_unified_read(CN, h, buf, 0, 0, 0, 1, 0, 1), -1);
    // dt 0 is refused here because the image has 4 frames; with nt 0 the same value passes.
    EXPECT_EQ(app_unified_read(CN, h, buf, 0, 0, 0, 1, 1, 0), -1);
    EXPECT_EQ(take(), "! dx, dy and dt must all be greater than zero.\n"
                      "! dx, dy and dt must all be greater than zero.\n"
                      "! dx, dy and dt must all be greater than zero.\n");
    for (int bad : {h + 1, -1, 20}) EXPECT_EQ(app_unified_read(CN, bad, buf, 0, 0, 0, 1, 1, 1), -1);
    EXPECT_EQ(take(), "! Device handle is stale (passed 1).\n"
                      "! Device handle is stale (passed -1).\n"
                      "! Device handle is stale (passed 20).\n");
    EXPECT_EQ(unified_check_region(CN, h, "client read", 10, 0, 0, 1, 1, 1), -1);
    EXPECT_EQ(take(), "! This client read request does not lie within the boundaries of the "
                      "image, read (10, 0, 0) for (1, 1, 1)\n"
                      "# The size of the image is 10x5x4.\n");
    EXPECT_TRUE(calls.reads.empty());
}

TEST_F(UnifiedTable, LockedReadPassesTheCallBackResultAndReportsFailure) {
    int h = open_full(CN, 42, 8, 8, 0);
    std::array<unsigned char, 6> buf{};
    EXPECT_EQ(app_unified_read(CN, h, buf.data(), 1, 2, 0, 3, 2, 0), 0);
    EXPECT_EQ(buf[0], 0x5A);
    // The call-back's result comes back unchanged: 7 passes silently, while the -3 further down is
    // returned and also reported.
    calls.result = 7;
    EXPECT_EQ(app_unified_read(CN, h, buf.data(), 0, 0, 0, 1, 1, 1), 7);
    EXPECT_EQ(take(), "");
    calls.result = -3;
    EXPECT_EQ(app_unified_read(CN, h, buf.data(), 0, 0, 0, 1, 1, 1), -3);
    EXPECT_EQ(take(), "! Device read failed.\n");
    EXPECT_EQ(calls.reads.front()[0], 42); // the owner's path comes first
}

int notify_a(int, int, int, int, int, int, int);
int notify_b(int, int, int, int, int, int, int);
std::vector<std::string> notified;
// Writes out all its arguments, so the test can see that a notification carries the handle, 0,
// where the source's own clear gets the path, 9.
int notify_a(int h, int x, int y, int t, int dx, int dy, int dt) {
    notified.push_back("a " + std::to_string(h) + " " + std::to_string(x) + " " +
                       std::to_string(y) + " " + std::to_string(t) + " " + std::to_string(dx) +
                       " " + std::to_string(dy) + " " + std::to_string(dt));
    return -1; // ignored
}
int notify_b(int h, int, int, int, int, int, int) {
    notified.push_back("b " + std::to_string(h));
    return 0;
}

// N gives separate functions with separate addresses, as needed to fill separate entries:
// registering the same function twice takes one.
template <int N> int notify_n(int, int, int, int, int, int, int) {
    notified.push_back(std::string("n").append(std::to_string(N)));
    return 0;
}

TEST_F(UnifiedTable, ClearNotifiesRegisteredCallbacksInSlotOrderOnlyOnSuccess) {
    notified.clear();
    ASSERT_EQ(unified_set_clear_callback(CN, notify_b), 0);
    ASSERT_EQ(unified_set_clear_callback(CN, notify_a), 0);
    // Answers 0 although the function is already registered. The single "b 0" notification and the
    // failing second removal further down show that there is one entry.
    ASSERT_EQ(unified_set_clear_callback(CN, notify_b), 0); // no second entry
    int h = open_full(CN, 9, 10, 5, 4);
    EXPECT_EQ(app_unified_clear(CN, h, 1, 2, 3, 4, 3, 1), 0);
    EXPECT_EQ(calls.clears, (std::vector<std::array<int, 7>>{{9, 1, 2, 3, 4, 3, 1}}));
    EXPECT_EQ(notified, (std::vector<std::string>{"b 0", "a 0 1 2 3 4 3 1"}));

    notified.clear();
    // A negative result from the source ends the clear: it is passed on to the caller, and nobody
    // is notified.
    calls.result = -5;
    EXPECT_EQ(app_unified_clear(CN, h, 0, 0, 0, 1, 1, 1), -5);
    EXPECT_EQ(take(), "! Device clear failed.\n");
    EXPECT_TRUE(notified.empty());

    // Region failures never reach the source.
    calls = Calls{};
    EXPECT_EQ(app_unified_clear(CN, h, 0, 0, 4, 1, 1, 1), -1);
    EXPECT_EQ(take(), "! This app-clear request does not lie within the boundaries of the image, "
                      "read (0, 0, 4) for (1, 1, 1)\n# The size of the image is 10x5x4.\n");
    EXPECT_TRUE(calls.clears.empty());

    int bare = open_bare(CN, 1, 10, 5, 4);
    EXPECT_EQ(app_unified_clear(CN, bare, 0, 0, 0, 1, 1, 1), -1);
    EXPECT_EQ(take(), "! No clear function is defined for handle 1.\n");

    // The test takes its call-backs out again, so that they do not occupy entries or get notified
    // in later tests.
    EXPECT_EQ(unified_remove_clear_callback(CN, notify_b), 0);
    EXPECT_EQ(unified_remove_clear_callback(CN, notify_b), -1);
    EXPECT_EQ(take(), "! ERROR: Cannot find clear callback to remove\n");
    EXPECT_EQ(unified_remove_clear_callback(CN, notify_a), 0);
}

TEST_F(UnifiedTable, AtMostTenClearCallbacks) {
    const std::array<unif_clear_callback_fn, 11> fns{
        notify_n<0>, notify_n<1>, notify_n<2>, notify_n<3>, notify_n<4>, notify_n<5>,
        notify_n<6>, notify_n<7>, notify_n<8>, notify_n<9>, notify_n<10>};
    for (int i = 0; i < 10; ++i) ASSERT_EQ(unified_set_clear_callback(CN, fns[i]), 0);
    EXPECT_EQ(unified_set_clear_callback(CN, fns[10]), -1);
    EXPECT_EQ(take(), "! ERROR: Too many clear call backs registered, cannot register this one\n");
    // A freed slot is reused.
    EXPECT_EQ(unified_remove_clear_callback(CN, fns[4]), 0);
    EXPECT_EQ(unified_set_clear_callback(CN, fns[10]), 0);
    // Function 4 was removed above; the other ten, including the late one in the reused entry,
    // must be found, which leaves none of them registered.
    for (int i = 0; i < 11; ++i) {
        if (i != 4) {
            EXPECT_EQ(unified_remove_clear_callback(CN, fns[i]), 0);
        }
    }
}

// The count leaves out the handle, so 0, 2 and 6 match the 1, 3 and 7 arguments named in the usage
// text.
TEST_F(UnifiedTable, ClearCommandChoosesTheRegionByArgumentCount) {
    int flat = open_full(CN, 5, 100, 1, 0);
    // A full clear takes its extents from the shape, and nt 0 is passed on as dt 0: the source
    // gets (100, 1, 0).
    EXPECT_EQ(unif_clear_command(CN, flat, 0, 0, 0, 0, 0, 0, 0), 0);
    int frames = open_full(CN, 6, 10, 5, 8);
    // With count 2 the first two numbers are the first frame and the number of frames: 3 and 4
    // become (0, 0, 3) for (10, 5, 4), the full plane of those frames.
    EXPECT_EQ(unif_clear_command(CN, frames, 2, 3, 4, 0, 0, 0, 0), 0);
    EXPECT_EQ(unif_clear_command(CN, frames, 6, 1, 2, 3, 4, 3, 5), 0);
    EXPECT_EQ(calls.clears,
              (std::vector<std::array<int, 7>>{
                  {5, 0, 0, 0, 100, 1, 0}, {6, 0, 0, 3, 10, 5, 4}, {6, 1, 2, 3, 4, 3, 5}}));
    EXPECT_EQ(take(), "");

    for (int count : {1, 3, 4, 5}) {
        EXPECT_EQ(unif_clear_command(CN, frames, count, 1, 1, 1, 1, 1, 1), -1);
        EXPECT_EQ(take(), "! unified_clear requires either\n"
                          "! 1 argument  (handle)                         => clear all\n"
                          "! 3 arguments (handle, first, num time frames) => clear time frames\n"
                          "! 7 arguments (handle, x, y, t, dx, dy, dt)    => clear volume\n");
    }
    EXPECT_EQ(unif_clear_command(CN, 19, 0, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(take(), "! Invalid handle passed to unified clear\n"
                      "! No handle 19 is open: open one first ('module open', 'file open', "
                      "'kelvane3 open-mca' ...) and give the number it answers\n");
    EXPECT_EQ(calls.clears.size(), 3u);
}

TEST_F(UnifiedTable, EnableAndDisableCheckHandleShapeAndCallBack) {
    int h = open_full(CN, 12, 3, 3, 0);
    EXPECT_EQ(app_unified_enable(CN, h), 0);
    EXPECT_EQ(app_unified_disable(CN, h), 0);
    EXPECT_EQ(calls.enables, std::vector<int>{12});
    EXPECT_EQ(calls.disables, std::vector<int>{12});
    calls.result = -4;
    EXPECT_EQ(app_unified_enable(CN, h), -4);
    EXPECT_EQ(app_unified_disable(CN, h), -4);
    EXPECT_EQ(take(), "! Device enable failed.\n! Device disable failed.\n");

    // A width of 0 cannot hold one element at the origin, so both calls end at the shape check and
    // the source is not called.
    int narrow = open_full(CN, 13, 0, 3, 2);
    EXPECT_EQ(app_unified_enable(CN, narrow), -1);
    EXPECT_EQ(app_unified_disable(CN, narrow), -1);
    EXPECT_EQ(take(), "! This enable request does not lie within the boundaries of the image, read "
                      "(0, 0, 0) for (1, 1, 1)\n# The size of the image is 0x3x2.\n"
                      "! This disable request does not lie within the boundaries of the image, "
                      "read (0, 0, 0) for (1, 1, 1)\n# The size of the image is 0x3x2.\n");

    // The shape is large enough here, so the missing call-back is what gets reported; 19 fails
    // earlier, at the handle.
    int bare = open_bare(CN, 14, 3, 3, 0);
    EXPECT_EQ(app_unified_enable(CN, bare), -1);
    EXPECT_EQ(app_unified_disable(CN, bare), -1);
    EXPECT_EQ(app_unified_enable(CN, 19), -1);
    EXPECT_EQ(take(), "! No enable function is defined for handle 2.\n"
                      "! No disable function is defined for handle 2.\n"
                      "! Device handle is stale (passed 19).\n");
    EXPECT_EQ(calls.enables.size(), 2u);
}

// unified_close frees the slot without calling destroy. unified_close_and_destroy calls it once
// and leaves the handle invalid, so a second close gives -1 and does not destroy again.
TEST_F(UnifiedTable, CloseVariantsAndDestroy) {
    int a = open_full(CN, 30, 1, 1, 0);
    int b = open_full(CN, 31, 1, 1, 0);
    int c = open_bare(CN, 32, 1, 1, 0);
    unified_close(a); // the owner releases the source itself
    EXPECT_TRUE(calls.destroys.empty());
    EXPECT_EQ(unified_get_nx(a), -1);
    unified_close(a); // ignored
    unified_close(-7);

    EXPECT_EQ(unified_close_and_destroy(CN, b), 0);
    EXPECT_EQ(calls.destroys, (std::vector<std::array<int, 2>>{{31, b}}));
    EXPECT_EQ(unified_close_and_destroy(CN, b), -1);
    EXPECT_EQ(unified_close_and_destroy(CN, c), 0); // no destroy: skipped silently
    EXPECT_EQ(unified_close_and_destroy(CN, c), -1);
    EXPECT_EQ(unified_close_and_destroy(CN, 20), -1);
    EXPECT_EQ(take(), "! Invalid handle 1\n"
                      "! No handle 1 is open: open one first ('module open', 'file open', "
                      "'kelvane3 open-mca' ...) and give the number it answers\n"
                      "! Invalid handle 2\n"
                      "! No handle 2 is open: open one first ('module open', 'file open', "
                      "'kelvane3 open-mca' ...) and give the number it answers\n"
                      "! Invalid handle 20\n"
                      "! No handle 20 is open: open one first ('module open', 'file open', "
                      "'kelvane3 open-mca' ...) and give the number it answers\n");
    EXPECT_EQ(calls.destroys.size(), 1u);
}

TEST_F(UnifiedTable, CloseAllClosesEverySession) {
    open_full(1, 40, 1, 1, 0);
    open_full(2, 41, 1, 1, 0);
    open_bare(3, 42, 1, 1, 0);
    unified_close_all();
    // Destroys run from slot 0 upward, whichever session opened the handle; slot 2 has no destroy
    // call-back and so adds no entry.
    EXPECT_EQ(calls.destroys, (std::vector<std::array<int, 2>>{{40, 0}, {41, 1}}));
    for (int h = 0; h < UNIF_MAX_HANDLES; ++h) EXPECT_EQ(unif_get_handle(h), nullptr);
}

TEST_F(UnifiedTable, LostSessionClosesOnlyItsOwnHandles) {
    open_full(1, 50, 2, 2, 0);
    open_full(2, 51, 2, 2, 0);
    open_full(1, 52, 2, 2, 0);
    open_bare(1, 53, 2, 2, 0);
    // Session 1 owns slots 0, 2 and 3. Slot 3 has no destroy call-back, so two entries appear
    // although three slots are freed.
    unif_connection_lost(1);
    EXPECT_EQ(calls.destroys, (std::vector<std::array<int, 2>>{{50, 0}, {52, 2}}));
    for (int h = 0; h < 5; ++h) unif_display_status(CN, h);
    EXPECT_EQ(take(), "#  0 Unused\n"
                      "#  1    2 x    2 x    0 byte   recorder\n"
                      "#  2 Unused\n"
                      "#  3 Unused\n"
                      "#  4 Unused\n");
    EXPECT_EQ(take(1), "");
}

TEST_F(UnifiedTable, ClosingDropsTheCorrectionModuleLink) {
    const ko_test::ModuleName name;
    mh_data *mod = nullptr;
    mh_com *own = nullptr;
    // The creator holds the first link. Each pass raises the count to two and the close brings it
    // back to one, so a link left behind or dropped twice would show in the two munlink results at
    // the end.
    ASSERT_EQ(_os_datmod(name.c_str(), 4096, nullptr, nullptr, 0, &mod, &own), 0);

    // Two handles hold a correction link each; closing them, by command and
    // by lost session, drops both, leaving only the creator's link.
    for (int lost = 0; lost < 2; ++lost) {
        int h = open_full(CN, 1, 1, 1, 0);
        _unif_open_tbl *rec = unif_get_handle(h);
        const char *namep = name.c_str();
        // Takes a link for the handle and stores the module's header and data address in its
        // record. The fields set below mark the correction as coming from a module, whose link the
        // close has to drop.
        ASSERT_EQ(_os_link(&namep, &rec->corr_head, &rec->corr_img, nullptr, nullptr), 0);
        rec->corr_from_module = 1;
        rec->corr_type = UNIF_CORR_MULT;
        rec->corr_data = rec->corr_img;
        if (lost)
            unif_connection_lost(CN);
        else
            EXPECT_EQ(unified_close_and_destroy(CN, h), 0);
    }
    EXPECT_EQ(munlink(own), 0);  // the creator's link was the last one
    EXPECT_EQ(munlink(own), -1); // nothing is left mapped
    // A reopened slot starts without any correction.
    int h = open_full(CN, 1, 1, 1, 0);
    EXPECT_EQ(unif_get_handle(h)->corr_from_module, 0);
    EXPECT_EQ(unif_get_handle(h)->corr_type, UNIF_CORR_NONE);
    EXPECT_EQ(unif_get_handle(h)->corr_data, nullptr);
}

// Counts the hook's calls, and its address serves as the details pointer that det_hook expects to
// get back.
int det_calls = 0;
void det_hook(int handle, int path, int x, int y, int t, int dx, int dy, int dt, void *det) {
    ++det_calls;
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(path, 77);
    EXPECT_EQ(x + y + t + dx + dy + dt, 21);
    EXPECT_EQ(det, &det_calls);
}

TEST_F(UnifiedTable, DetfileDetailsHookIsCalledOnlyWhenSet) {
    int h = open_full(CN, 77, 10, 10, 10);
    unified_detfile_set_details(h, 1, 2, 3, 4, 5, 6, &det_calls);
    EXPECT_EQ(det_calls, 0);
    ASSERT_EQ(unified_set_detfile_details_callback(CN, h, det_hook), 0);
    unified_detfile_set_details(h, 1, 2, 3, 4, 5, 6, &det_calls);
    // Nothing is open at h + 1, so this call has no effect and the count stays at 1.
    unified_detfile_set_details(h + 1, 1, 2, 3, 4, 5, 6, &det_calls);
    EXPECT_EQ(det_calls, 1);
    // A reopened slot starts without the hook.
    unified_close_and_destroy(CN, h);
    ASSERT_EQ(open_full(CN, 77, 10, 10, 10), h);
    unified_detfile_set_details(h, 1, 2, 3, 4, 5, 6, &det_calls);
    EXPECT_EQ(det_calls, 1);
}

// ---- Close against concurrent readers ----

std::atomic<bool> read_entered{false};
std::atomic<bool> release_read{false};
std::atomic<bool> in_read{false};
std::atomic<bool> destroyed{false};
// Stays true once set, so the test can look at it after both threads have ended.
std::atomic<bool> destroyed_under_reader{false};

int blocking_read(int, void *to, int, int, int, int dx, int dy, int dt) {
    // Set before read_entered: once the test sees that flag, in_read is already true, and a
    // destroy from then until the end of the read is caught by watch_destroy.
    in_read = true;
    read_entered = true;
    while (!release_read) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Written after the wait, so the caller's buffer is in use right up to the end of the read.
    // Elements are UNIF_LONG, 4 bytes each: 16 x 16 x 2 of them make 2048 bytes.
    std::memset(to, 1, static_cast<std::size_t>(dx) * dy * dt * 4);
    in_read = false;
    return 0;
}
void watch_destroy(int, int) {
    if (in_read) destroyed_under_reader = true;
    destroyed = true;
}

TEST_F(UnifiedTable, CloseWaitsForAReadInProgressAndLaterReadsFailStale) {
    const int h = unified_open(CN, 1, 16, 16, 2, UNIF_LONG, nullptr, blocking_read, watch_destroy,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(h, 0);
    std::vector<std::uint32_t> buf(16 * 16 * 2);
    int read_result = 99;
    std::thread reader(
        [&] { read_result = app_unified_read(10, h, buf.data(), 0, 0, 0, 16, 16, 2); });
    while (!read_entered) std::this_thread::yield();

    std::atomic<bool> closed{false};
    std::atomic<int> closer_tid{0};
    std::thread closer([&] {
        // Published before the close, because the thread cannot report anything while it is
        // blocked in there, and wait_sleeping needs the number.
        closer_tid = static_cast<int>(gettid());
        EXPECT_EQ(unified_close_and_destroy(CN, h), 0);
        closed = true;
    });
    while (closer_tid == 0) std::this_thread::yield();
    // While release_read is false the read cannot end, so the closer must be found sleeping. This
    // and the next two checks have to come before the release, after which the close may finish at
    // any moment.
    EXPECT_TRUE(ko_test::wait_sleeping(closer_tid)); // the close waits for the read call-back
    EXPECT_FALSE(closed);
    EXPECT_FALSE(destroyed); // and so does the owner's destroy
    release_read = true;
    // read_result is a plain int; joining the reader makes its value visible here before it is
    // compared.
    reader.join();
    closer.join();
    EXPECT_EQ(read_result, 0);
    // Four bytes of 1 make up one 32-bit element, which shows that the delayed read still filled
    // the buffer.
    EXPECT_EQ(buf[0], 0x01010101u);
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(destroyed_under_reader);

    EXPECT_EQ(app_unified_read(10, h, buf.data(), 0, 0, 0, 1, 1, 1), -1);
    EXPECT_EQ(session_output(10), "! Device handle is stale (passed 0).\n");
}

// Fills the region with 2, four bytes to an element. It touches no shared data, so several workers
// can run it at once.
int counting_read(int, void *to, int, int, int, int dx, int dy, int dt) {
    std::memset(to, 2, static_cast<std::size_t>(dx) * dy * dt * 4);
    return 0;
}

TEST_F(UnifiedTable, WorkersReadWhileTheMainThreadReshapesAndReopens) {
    // Readers on several threads against resizes, closes and reopens of the
    // same slot: every read either succeeds or fails with a message, never
    // touches a freed source (the sanitizers watch), and the table ends sound.
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        // w is copied because the loop goes on changing it while the thread runs; stop is shared
        // by reference and lives until the joins. Each worker has its own session, 20 to 23, and
        // its own buffer.
        workers.emplace_back([&, w] {
            std::vector<std::uint32_t> buf(8 * 8 * 2);
            while (!stop) app_unified_read(20 + w, 0, buf.data(), 0, 0, 0, 8, 8, 2);
        });
    }
    for (int i = 0; i < 300; ++i) {
        // Slot 0 is free at the start of each round, so the handle is 0, the number the workers
        // have built in.
        int h = unified_open(CN, i, 8, 8, 2, UNIF_LONG, nullptr, counting_read, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(h, 0);
        // With one frame, a worker's request for two ends past the shape and is refused; with two
        // it fits again, so readers can meet both answers.
        unified_set_nt(CN, h, 1);
        unified_set_nt(CN, h, 2);
        unified_close_and_destroy(CN, h);
    }
    stop = true;
    for (auto &t : workers) t.join();
    EXPECT_EQ(unif_get_handle(0), nullptr);
}

TEST_F(UnifiedTable, OpenWithoutReadFunctionIsRefused) {
    // This refusal is written to stderr, not to the session's output, hence the capture.
    testing::internal::CaptureStderr();
    EXPECT_EQ(unified_open(CN, 0, 1, 1, 1, UNIF_BYTE, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr),
              -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "unified: unified_open: A read function must be specified.\n");
    EXPECT_EQ(unif_get_handle(0), nullptr);
}

} // namespace
