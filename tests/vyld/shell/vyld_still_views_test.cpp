// Still views under continuous update beside changes a cheap look could
// miss: a frame of a 3D module, a module removed and made again under its
// name with other values, a change made while the view is iconified, and
// a cut rectangle of a large module in a view of its own.  Each is drawn
// within a few passes of the change (a sweep of a still view's bands takes
// at most five).

#include "cut_rectangle.h"
#include "ko_test/eventually.h"
#include "view2d_pixels.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

namespace {

using namespace vyld_test;
using xkit::VyldRun;

// The last pass counted in vyld's output, 0 before the first.
int last_pass(VyldRun &v) {
    const std::string out = v.process().output();
    const std::string label = "Cont. update ";
    const std::size_t at = out.rfind(label);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + label.size());
}

// Waits until `more` passes followed the last one counted now.
bool passes(VyldRun &v, int more) {
    return v.process().wait_for_output("Cont. update " + std::to_string(last_pass(v) + more) + "\n",
                                       60s);
}

constexpr int kPassBound = 15;

struct Still {
    VyldRun v{{"-debug-2d"}};
    std::unique_ptr<ko_test::TcpClient> c = v.connect();
    xkit::XConnection x{v.x.display()};

    // Runs `change` on a view found still, then waits until `shown`: the
    // number of passes that took, or -1 when it never was.
    int passes_to_show(const std::function<void()> &change, const std::function<bool()> &shown) {
        if (!passes(v, 5)) return -1;
        if (shown()) return -2; // shown before the change
        const int before = last_pass(v);
        change();
        if (!ko_test::eventually(shown, 60s)) return -1;
        return last_pass(v) - before;
    }
    void finish() {
        EXPECT_EQ(c->command("display cont-update off"), "* 1\n");
        c->send_line("shutdown");
        EXPECT_TRUE(c->wait_closed());
        EXPECT_EQ(v.process().wait(), 1);
        EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
    }
};

constexpr int kN = 64;

// True when the 2D view shows a non-zero colour at element (i, j).
bool lit(xkit::XConnection &x, const Area &a, const Geometry &g, int i, int j) {
    return x.pixel(a.id, g.view_x(i), g.view_y(j)) > 0;
}

TEST(VyldStillViews, A2DViewOfA3DModuleFrameFollowsAChangeWithinASweep) {
    Still s;
    ModuleWriter m(DATA_LONG, kN, kN, 3);
    m.header3d()->aspect = 0;
    m.set<std::int32_t>(0, 0, 0, 10); // a range to open with
    const std::string reply = s.c->command("module open " + m.name.q() + " display2d");
    ASSERT_EQ(reply.substr(0, 2), "* ") << reply;
    const Area a = find_view(s.x, m.name.name + ":TL=0");
    ASSERT_NE(a.id, 0u);
    Geometry g{a.width, a.height, kN, kN, 0};
    g.fit();
    ASSERT_EQ(s.c->command("display cont-update none"), "* 0\n");
    for (const int at : {8, 40}) {
        SCOPED_TRACE(at);
        const int n = s.passes_to_show(
            [&] {
                for (int j = at; j < at + 8; ++j)
                    for (int i = at; i < at + 8; ++i) m.set<std::int32_t>(i, j, 0, 10);
            },
            [&] { return lit(s.x, a, g, at + 4, at + 4); });
        EXPECT_GE(n, 0);
        EXPECT_LE(n, kPassBound);
    }
    s.finish();
}

TEST(VyldStillViews, A2DViewFollowsItsModuleMadeAgainUnderItsNameAndWhileIconified) {
    Still s;
    std::optional<ModuleWriter> m(std::in_place, DATA_LONG, kN, kN);
    const std::string name = m->name.name;
    m->header()->aspect = 0;
    m->set<std::int32_t>(0, 0, 0, 10);
    ASSERT_EQ(open_2d(*s.c, *m), 0);
    const Area a = find_view(s.x, name);
    ASSERT_NE(a.id, 0u);
    Geometry g{a.width, a.height, kN, kN, 0};
    g.fit();
    ASSERT_EQ(s.c->command("display cont-update none"), "* 0\n");

    // Removed and made again, same shape, a block lit at (20, 20).
    int n = s.passes_to_show(
        [&] {
            m.reset();
            m.emplace(DATA_LONG, kN, kN, 0, std::vector<std::string>{}, name);
            m->header()->aspect = 0;
            m->set<std::int32_t>(0, 0, 0, 10);
            for (int j = 16; j < 24; ++j)
                for (int i = 16; i < 24; ++i) m->set<std::int32_t>(i, j, 0, 10);
        },
        [&] { return lit(s.x, a, g, 20, 20); });
    EXPECT_GE(n, 0) << "made again";
    EXPECT_LE(n, kPassBound) << "made again";

    // Iconified, changed, shown again: the new block is there.
    ASSERT_TRUE(
        xkit::xdotool(s.v.x.display(), {"windowminimize", "--sync", std::to_string(a.top)}));
    ASSERT_TRUE(passes(s.v, 5));
    for (int j = 40; j < 48; ++j)
        for (int i = 40; i < 48; ++i) m->set<std::int32_t>(i, j, 0, 10);
    ASSERT_TRUE(passes(s.v, 10));
    ASSERT_TRUE(xkit::xdotool(s.v.x.display(), {"windowmap", "--sync", std::to_string(a.top)}));
    EXPECT_TRUE(ko_test::eventually([&] { return lit(s.x, a, g, 44, 44); }, 20s))
        << "changed while iconified";
    s.finish();
}

// A cut rectangle of a large module, made with the mouse, in a view of its
// own: a change of the module inside the rectangle is to be drawn in that
// view within a few passes, as in the module's own view.
TEST(VyldStillViews, ACutRectangleOfALargeModuleFollowsAChangeWithinAFewPasses) {
    Still s;
    constexpr int kSide = 2048;
    ModuleWriter m(DATA_LONG, kSide, kSide);
    m.header()->aspect = 0;
    m.set<std::int32_t>(0, 0, 0, 10);
    ASSERT_EQ(open_2d(*s.c, m), 0);
    const Area a = find_view(s.x, m.name.name);
    ASSERT_NE(a.id, 0u);
    const CutRectangle cut = cut_rectangle_by_mouse(s.v, *s.c, s.x, a, "1");
    ASSERT_NE(cut.view.id, 0u);
    const int x1 = cut.x1, y1 = cut.y1, x2 = cut.x2, y2 = cut.y2;
    const Geometry &g = cut.g;
    ASSERT_EQ(s.c->command("display cont-update none"), "* 0\n");
    const int bi = (x1 + x2) / 2, bj = (y1 + y2) / 2;
    const int n = s.passes_to_show(
        [&] {
            for (int j = bj - 32; j < bj + 32; ++j)
                for (int i = bi - 32; i < bi + 32; ++i) m.set<std::int32_t>(i, j, 0, 10);
        },
        [&] { return lit(s.x, cut.view, g, bi - x1, bj - y1); });
    EXPECT_GE(n, 0);
    EXPECT_LE(n, kPassBound);
    s.finish();
}

} // namespace
