// Markers of a 2D view end to end: vyld under a private X server showing
// a module, the Markers menu driven with keys and the view with the
// pointer; a dragged rectangle drawn white over the image, the nearest
// marker deleted by a click, and "Move" with nothing left to move.

#include "view2d_pixels.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace vyld_test;

constexpr int kN = 16;

struct Markers : ::testing::Test {
    xkit::VyldRun v;
    std::unique_ptr<ko_test::TcpClient> c = v.connect();
    xkit::XConnection x{v.x.display()};
    ModuleWriter m{DATA_LONG, kN, kN};
    Area a;
    Geometry g;

    void SetUp() override {
        m.header()->aspect = 0;
        fill(m, kN, kN, [](int, int) { return 0; });
        open_2d(*c, m);
        a = find_view(x, m.name.name);
        ASSERT_NE(a.id, 0u) << v.process().output();
        g = Geometry{a.width, a.height, kN, kN, 0};
        g.fit();
    }
    std::string px(int i) const { return std::to_string(i * g.x_rep + g.x_rep / 2); }
    std::string py(int j) const { return std::to_string(j * g.y_rep + g.y_rep / 2); }
    void xdo(std::vector<std::string> args) { ASSERT_TRUE(xkit::xdotool(v.x.display(), args)); }
    // vyld has taken the X events sent before this: each round trip
    // through its session needs a pass of its main loop, and each pass
    // handles one X event that came before the line (at the same priority).
    void settle(int events) {
        for (int i = 0; i <= events; ++i) ASSERT_EQ(c->command("1"), "* 1\n");
    }
    // Edit > Markers > the entry `down` rows below "Add Rect".
    void markers_menu(int down) {
        xdo({"windowfocus", "--sync", std::to_string(a.top)});
        std::vector<std::string> k{"key", "--delay", "30", "F10", "Right", "Up", "Up", "Right"};
        for (int i = 0; i < down; ++i) k.push_back("Down");
        k.push_back("Return");
        xdo(k);
        settle(2 * static_cast<int>(k.size() - 3)); // a press and a release a key
    }
    void drag(int i1, int j1, int i2, int j2) {
        const std::string w = std::to_string(a.id);
        xdo({"mousemove", "--window", w, px(i1), py(j1), "mousedown", "1"});
        settle(2);
        xdo({"mousemove", "--window", w, px((i1 + i2) / 2), py((j1 + j2) / 2)});
        settle(1);
        xdo({"mousemove", "--window", w, px(i2), py(j2)});
        settle(1);
        xdo({"mouseup", "1"});
    }
    // View pixels that are white.
    int white() {
        int w = 0, h = 0;
        const auto p = x.grab(a.id, &w, &h);
        return static_cast<int>(std::count(p.begin(), p.end(), 0xffffffu));
    }
};

TEST_F(Markers, DrawnDeletedAndNothingLeftToMove) {
    ASSERT_EQ(white(), 0);
    markers_menu(0); // Add Rect
    drag(2, 3, 10, 12);
    int drawn = 0;
    for (int i = 0; i < 100 && (drawn = white()) == 0; ++i) std::this_thread::sleep_for(50ms);
    // The outline of 8 x 9 image pixels' centres, in white.
    EXPECT_GT(drawn, 2 * (8 * g.x_rep + 9 * g.y_rep) - 8);
    // Delete: the pointer moves near it, a click deletes it.
    markers_menu(8);
    xdo({"mousemove", "--window", std::to_string(a.id), px(5), py(5)});
    settle(1);
    xdo({"mousemove", "--window", std::to_string(a.id), px(6), py(6), "click", "1"});
    for (int i = 0; i < 100 && white() != 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(white(), 0);
    markers_menu(4); // Move
    ASSERT_TRUE(v.process().wait_for_output("No markers to move\n")) << v.process().output();
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output()));
}

} // namespace
