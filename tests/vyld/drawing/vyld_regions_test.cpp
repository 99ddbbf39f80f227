// Mouse regions: the table and its stack, and the three buttons dispatched
// from real clicks on a test window.

#include "gtk_in_process.h"
#include "vyld/drawing/regions.h"

namespace {

using namespace std::chrono_literals;

using gtkx::TestArea;

std::vector<std::string> calls;

// A handler that records "<region> <button><d|u>", the region's name in arg.
template <char Button, char Edge> int record(void *arg, void *, GdkEventButton *) {
    calls.push_back(std::string(static_cast<const char *>(arg)) + " " + Button + Edge);
    return 0;
}

int capture_on_press(void *arg, void *arg2, GdkEventButton *e) {
    ms_capture = static_cast<MS_REGION *>(arg2);
    return record<'1', 'd'>(arg, arg2, e);
}

// A region on the area that records every button.
MS_REGION *define(const TestArea &t, int xl, int yl, int xr, int yu, const char *name) {
    const int tag = ms_defreg(xl, yl, xr, yu);
    if (tag < 0) return nullptr;
    MS_REGION *r = (*regions)[static_cast<std::size_t>(tag)];
    r->win_id = t.w;
    r->arg = const_cast<char *>(name);
    r->b1d_func = record<'1', 'd'>;
    r->b1u_func = record<'1', 'u'>;
    r->b2d_func = record<'2', 'd'>;
    r->b2u_func = record<'2', 'u'>;
    r->b3d_func = record<'3', 'd'>;
    r->b3u_func = record<'3', 'u'>;
    return r;
}

struct Regions : ::testing::Test {
    void SetUp() override {
        gtkx::start();
        while (reg_stack >= 0) ms_oldreg();
        ASSERT_EQ(ms_newreg(), 0);
        calls.clear();
    }
    void TearDown() override {
        while (reg_stack >= 0) ms_oldreg();
    }
    // Clicks button b at layer (x, y) and waits for `expected` calls.
    void click(TestArea &t, int x, int y, int b, std::size_t expected) {
        ASSERT_TRUE(t.move_to(x, y));
        ASSERT_TRUE(gtkx::xdo({"click", std::to_string(b)}));
        EXPECT_TRUE(gtkx::pump_until([&] { return calls.size() >= expected; }, 5s));
        gtkx::pump_until([] { return false; }, 100ms); // nothing more arrives
    }
};

TEST_F(Regions, TheTableKeepsNormalisedRectanglesByTag) {
    WIN_ID w;
    w.on_screen = reinterpret_cast<GtkWidget *>(&calls); // only compared
    const int a = ms_defreg(10, 20, 5, 2);
    ASSERT_EQ(a, 0);
    const MS_REGION &r = *(*regions)[0];
    EXPECT_EQ(std::make_tuple(r.xl, r.yl, r.xr, r.yu), std::make_tuple(5, 2, 10, 20));
    (*regions)[0]->win_id = w;
    struct Hit {
        int x, y;
        bool hit;
    };
    for (Hit h : {Hit{5, 2, true}, Hit{10, 20, true}, Hit{7, 9, true}, Hit{4, 2, false},
                  Hit{11, 20, false}, Hit{5, 21, false}, Hit{5, 1, false}})
        EXPECT_EQ(ms_get_reg(h.x, h.y, w) != nullptr, h.hit) << h.x << "," << h.y;
    EXPECT_EQ(ms_get_reg(7, 9, WIN_ID{}), nullptr); // another drawing area

    // From the other end of the table: found by ms_get_reg as well.
    const int top = ms_defrreg(100, 100, 110, 110);
    EXPECT_EQ(top, 1999);
    (*regions)[1999]->win_id = w;
    EXPECT_EQ(ms_get_reg(105, 105, w), (*regions)[1999]);
    EXPECT_EQ(ms_change_reg(1999, 0, 0, -8, -9), 0);
    EXPECT_EQ(ms_get_reg(-4, -4, w), (*regions)[1999]);
    EXPECT_EQ(ms_change_reg(1998, 0, 0, 1, 1), -1);
    EXPECT_EQ(ms_change_reg(2000, 0, 0, 1, 1), -1);

    // Releases: a free tag quietly, a tag outside the table with a message.
    EXPECT_EQ(ms_relreg(1999), 0);
    EXPECT_EQ(ms_relreg(1999), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ms_relreg(2000), 1);
    EXPECT_EQ(ms_relreg(-1), 1);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "ERROR: Tried to release invalid tag 2000 \nERROR: Tried to release invalid tag -1 \n");

    // A full table refuses one more region and keeps the others.
    for (int i = 1; i < 2000; ++i) ASSERT_EQ(ms_defreg(0, 0, 1, 1), i);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ms_defreg(0, 0, 1, 1), -1);
    EXPECT_EQ(ms_defrreg(0, 0, 1, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "No more regions available\nNo more regions available\n");
    EXPECT_EQ(ms_get_reg(7, 9, w), (*regions)[0]);
    EXPECT_EQ(ms_initreg(), 0);
    EXPECT_EQ(ms_get_reg(7, 9, w), nullptr);
}

TEST_F(Regions, TheStackHoldsElevenTablesAndRefusesMore) {
    // The start-up table is the first; ten more can be pushed.
    for (int i = 1; i <= 10; ++i) ASSERT_EQ(ms_newreg(), 0) << i;
    ms_defreg(0, 0, 1, 1);
    ms_table *top = regions;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ms_newreg(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Too many regions stacks requested\n");
    EXPECT_EQ(regions, top);
    EXPECT_NE((*regions)[0], nullptr);
    for (int i = 0; i < 11; ++i) ASSERT_EQ(ms_oldreg(), 0);
    EXPECT_EQ(regions, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ms_oldreg(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Cannot release anny more regions stacks, reached bottom\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ms_defreg(0, 0, 1, 1), -1);
    testing::internal::GetCapturedStderr();
}

TEST_F(Regions, ClicksReachTheLowestTagOfTheCurrentTable) {
    TestArea t(120, 100, ms_interp);
    ASSERT_NE(define(t, 0, 0, 60, 60, "A"), nullptr);
    ASSERT_NE(define(t, 30, 30, 119, 99, "B"), nullptr);

    // The overlap belongs to the lower tag; every button has its pair.
    click(t, 40, 40, 1, 2);
    click(t, 40, 40, 3, 4);
    click(t, 100, 90, 2, 6);
    EXPECT_EQ(calls, (std::vector<std::string>{"A 1d", "A 1u", "A 3d", "A 3u", "B 2d", "B 2u"}));
    EXPECT_EQ(std::make_pair(mouse_dx, mouse_dy), std::make_pair(100, 90));
    EXPECT_EQ(std::make_pair(mouse_ux, mouse_uy), std::make_pair(100, 90));

    // Buttons 4 and 5 reach nothing, nor does a point outside every region.
    calls.clear();
    click(t, 40, 40, 4, 0);
    click(t, 40, 40, 5, 0);
    ms_relreg(1);
    click(t, 100, 90, 1, 0);
    EXPECT_TRUE(calls.empty());
    GdkEventButton wheel{};
    wheel.type = GDK_BUTTON_PRESS;
    wheel.button = 4;
    wheel.x = 10;
    wheel.y = 90;
    EXPECT_EQ(ms_interp(t.w.on_screen, &wheel, nullptr), 0);
    EXPECT_TRUE(calls.empty());

    // A pushed table silences the one below until it is popped.
    ASSERT_EQ(ms_newreg(), 0);
    click(t, 40, 40, 1, 0);
    EXPECT_TRUE(calls.empty());
    define(t, 0, 0, 119, 99, "C");
    click(t, 40, 40, 1, 2);
    ASSERT_EQ(ms_oldreg(), 0);
    click(t, 40, 40, 1, 4);
    EXPECT_EQ(calls, (std::vector<std::string>{"C 1d", "C 1u", "A 1d", "A 1u"}));
}

TEST_F(Regions, ACaptureGetsTheReleaseWhereverItHappens) {
    TestArea t(120, 100, ms_interp);
    MS_REGION *a = define(t, 0, 0, 40, 99, "A");
    a->b1d_func = capture_on_press;
    a->arg2 = a;
    define(t, 60, 0, 119, 99, "B");

    ASSERT_TRUE(t.move_to(20, 50));
    ASSERT_TRUE(gtkx::xdo({"mousedown", "1"}));
    ASSERT_TRUE(gtkx::pump_until([] { return calls.size() == 1; }));
    ASSERT_TRUE(t.move_to(90, 50)); // over B
    ASSERT_TRUE(gtkx::xdo({"mouseup", "1"}));
    ASSERT_TRUE(gtkx::pump_until([] { return calls.size() == 2; }));
    EXPECT_EQ(calls, (std::vector<std::string>{"A 1d", "A 1u"}));
    EXPECT_EQ(ms_capture, nullptr);
    EXPECT_EQ(std::make_pair(mouse_ux, mouse_uy), std::make_pair(90, 50));

    // Once used, the capture is gone: the next release goes to B again.
    calls.clear();
    a->b1d_func = record<'1', 'd'>;
    ASSERT_TRUE(t.move_to(20, 50));
    ASSERT_TRUE(gtkx::xdo({"mousedown", "1"}));
    ASSERT_TRUE(t.move_to(90, 50));
    ASSERT_TRUE(gtkx::xdo({"mouseup", "1"}));
    ASSERT_TRUE(gtkx::pump_until([] { return calls.size() == 2; }));
    EXPECT_EQ(calls, (std::vector<std::string>{"A 1d", "B 1u"}));

    // A captured region that is released is no longer called.
    ms_capture = a;
    ms_relreg(0);
    EXPECT_EQ(ms_capture, nullptr);
}

} // namespace
