// The 2D box mode end to end: vyld under a private X server showing a
// module in a single view whose scale the test knows, the menus driven
// with keys and the view with pointer presses, drags and releases; the
// right button leaves every mode.  Sections taken by clicks, a spot,
// a flood field and a distance measured, and pop-ups of what is missing.

#include "view2d_pixels.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace vyld_test;
using xkit::Window;

constexpr int kN = 16;

struct BoxMode : ::testing::Test {
    xkit::VyldRun v;
    std::unique_ptr<ko_test::TcpClient> c = v.connect();
    xkit::XConnection x{v.x.display()};
    ModuleWriter m{DATA_LONG, kN, kN};
    Area a;
    Geometry g;

    void open(const std::function<std::int64_t(int, int)> &value) {
        m.header()->aspect = 0;
        fill(m, kN, kN, value);
        open_2d(*c, m);
        a = find_view(x, m.name.name);
        ASSERT_NE(a.id, 0u) << v.process().output();
        g = Geometry{a.width, a.height, kN, kN, 0};
        g.fit();
        ASSERT_GT(g.x_rep, 1);
        ASSERT_GT(g.y_rep, 1);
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
    void keys(std::vector<std::string> names) {
        xdo({"windowfocus", "--sync", std::to_string(a.top)});
        const int events = 2 * static_cast<int>(names.size()); // a press and a release a key
        names.insert(names.begin(), {"key", "--delay", "30"});
        xdo(names);
        settle(events);
    }
    // The menu `right` menus right of File: its entry `down` (counted
    // from 0, dividers left out), then that submenu's entry `sub` (-1:
    // the entry itself).
    void menu(int right, int down, int sub) {
        std::vector<std::string> k{"F10"};
        for (int i = 0; i < right; ++i) k.push_back("Right");
        for (int i = 0; i <= down; ++i) k.push_back("Down");
        if (sub >= 0) {
            k.push_back("Right");
            for (int i = 0; i < sub; ++i) k.push_back("Down");
        }
        k.push_back("Return");
        keys(k);
    }
    void click(int i, int j, int button = 1) {
        xdo({"mousemove", "--window", std::to_string(a.id), px(i), py(j), "click",
             std::to_string(button)});
    }
    void drag(int i1, int j1, int i2, int j2) {
        // Above any graph a command popped up.
        xdo({"windowraise", std::to_string(a.top)});
        settle(1);
        xdo({"mousemove", "--window", std::to_string(a.id), px(i1), py(j1), "mousedown", "1"});
        settle(2);
        xdo({"mousemove", "--window", std::to_string(a.id), px(i2), py(j2)});
        settle(1);
        xdo({"mouseup", "1"});
    }
    bool out(const std::string &text) { return v.process().wait_for_output(text); }
    // Closes the message box the measurement opened ("OK" at its bottom left).
    void close_box() {
        ASSERT_TRUE(x.wait_for_toplevels("vyld", 1)) << v.process().output();
        const Window w = x.toplevels("vyld").at(0);
        int fx = 0, fy = 0, fw = 0, fh = 0;
        ASSERT_TRUE(x.geometry(w, fx, fy, fw, fh));
        xdo({"mousemove", "--window", std::to_string(w), "19", std::to_string(fh - 1 - 20), "click",
             "1"});
        ASSERT_TRUE(x.wait_for_toplevels("vyld", 0));
    }
};

TEST_F(BoxMode, SectionsByClicksAppendAfterTheFirst) {
    open([](int i, int j) { return i + 100 * j; });
    menu(3, 0, 2); // Maths > SECTIONS > Popup Vertical: none yet
    ASSERT_TRUE(out("Invalid image\n")) << v.process().output();
    menu(3, 0, 0); // Maths > SECTIONS > New/Replace
    click(7, 3);
    ASSERT_TRUE(out("Box taken (7,3) to (7,3), valid 1\n")) << v.process().output();
    click(2, 5);
    ASSERT_TRUE(out("Box taken (2,5) to (2,5), valid 1\n")) << v.process().output();
    click(9, 9);
    ASSERT_TRUE(out("Box taken (9,9) to (9,9), valid 1\n")) << v.process().output();
    click(4, 4, 3); // the right button ends the run
    ASSERT_TRUE(out(", valid 0\n")) << v.process().output();
    menu(3, 0, 2); // Popup Vertical: three rows, the first replaced the none
    const std::string title = "Section of " + m.name.name + ", XL = 7, XL = 2, XL = 9";
    EXPECT_TRUE(x.wait_for_toplevels(title, 1)) << v.process().output();
    // The view's own mouse is back: a click pans, nothing is taken.  (A
    // menu entry chosen after it prints once the click has been handled:
    // vyld takes its input in order.)
    click(8, 8);
    menu(3, 1, 4); // Maths > INTEGRATE > Show int wrt X: there is none
    ASSERT_TRUE(out("Cannot find child image\n")) << v.process().output();
    EXPECT_EQ(v.process().output().find("Box taken (8,8)"), std::string::npos);
}

TEST_F(BoxMode, SpotOfOneBrightPixel) {
    open([](int i, int j) { return i == 7 && j == 3 ? 100 : 0; });
    menu(4, 0, -1); // Measure > Measure Spot posn, in area
    drag(15, 15, 0, 0);
    ASSERT_TRUE(out("Y RMS width= 0\n")) << v.process().output();
    const std::string o = v.process().output();
    EXPECT_NE(o.find("Result of analyzing region (15,15) to (0,0) of "), std::string::npos) << o;
    EXPECT_NE(o.find("Total      = 100\nMean counts= 0.390625\nX posn     = 7\nY posn     = 3\n"
                     "X RMS width= 0\n"),
              std::string::npos)
        << o;
    close_box();
}

TEST_F(BoxMode, FloodFieldsAndDistances) {
    open([](int i, int j) { return i < 8 ? 100 : 0 * j; });
    menu(4, 3, -1); // Measure > Measure Flood DNL, in area (after a divider)
    drag(0, 0, 7, 15);
    ASSERT_TRUE(out("(max-min)/mean = +/-0%\n")) << v.process().output();
    EXPECT_NE(v.process().output().find("Standard dev   = 0\nStd dev/mean   = 0%\n"),
              std::string::npos);
    close_box();
    menu(4, 3, -1); // an all-zero area: no percentage lines
    drag(8, 0, 15, 15);
    ASSERT_TRUE(out("Standard dev   = 0\n")) << v.process().output();
    close_box();
    menu(4, 6, -1); // Measure > Measure Distance once, from a zero value
    drag(9, 1, 2, 4);
    ASSERT_TRUE(out("Vector     = (-7, 3, 100)\n")) << v.process().output();
    close_box();
    const std::string o = v.process().output();
    EXPECT_NE(o.find("Endpoints  = (9, 1, 0) -> (2, 4, 100)\n"), std::string::npos) << o;
    EXPECT_EQ(o.find("Ratio z2/z1"), std::string::npos) << o;
    EXPECT_EQ(std::count(o.begin(), o.end(), '%'), 2) << o; // only the first flood's lines
    EXPECT_TRUE(xkit::sanitizer_clean(o));
}

TEST_F(BoxMode, IntegrationFormTakesADraggedBox) {
    open([](int i, int j) { return i + 100 * j; });
    auto run_form = [&] {
        menu(3, 1, 0); // Maths > INTEGRATE > X/Y Integeration
        ASSERT_TRUE(x.wait_for_toplevels("Integrate 2D to 1d", 1)) << v.process().output();
        const Window w = x.toplevels("Integrate 2D to 1d").at(0);
        int fx = 0, fy = 0, fw = 0, fh = 0;
        ASSERT_TRUE(x.geometry(w, fx, fy, fw, fh));
        xdo({"windowfocus", "--sync", std::to_string(w)});
        xdo({"mousemove", "--window", std::to_string(w), "19", std::to_string(fh - 1 - 20), "click",
             "1"}); // "  OK  "
        ASSERT_TRUE(x.wait_for_toplevels("Integrate 2D to 1d", 0));
    };
    run_form();
    drag(10, 12, 2, 3); // from lower right to upper left
    ASSERT_TRUE(out("Re-integrating image " + m.name.name + " (2,3) to (10,12) wrt y\n"))
        << v.process().output();
    const std::string title = "Integral wrt YL, of " + m.name.name + " (2,3) to (10, 12)";
    EXPECT_TRUE(x.wait_for_toplevels(title, 1)) << v.process().output();
    // One column wide: refused.
    run_form();
    drag(4, 2, 4, 9);
    ASSERT_TRUE(out("Selected area is too small\n")) << v.process().output();
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output()));
}

TEST_F(BoxMode, SectorIntegrationAboutADraggedCentre) {
    open([](int, int) { return 2; });
    menu(3, 1, 1); // Maths > INTEGRATE > Sector Integration
    ASSERT_TRUE(x.wait_for_toplevels("Sector Integration", 1)) << v.process().output();
    const Window w = x.toplevels("Sector Integration").at(0);
    int fx = 0, fy = 0, fw = 0, fh = 0;
    ASSERT_TRUE(x.geometry(w, fx, fy, fw, fh));
    xdo({"windowfocus", "--sync", std::to_string(w)});
    xdo({"mousemove", "--window", std::to_string(w), "19", std::to_string(fh - 1 - 36), "click",
         "1"}); // "  OK  " on row 1
    ASSERT_TRUE(x.wait_for_toplevels("Sector Integration", 0));
    drag(3, 2, 11, 12); // a diameter: the centre is its midpoint
    ASSERT_TRUE(out("Build mask centre (7, 7) ang 0=> 0\n")) << v.process().output();
    ASSERT_TRUE(out("Re-Sector-integrating image " + m.name.name + "\n"));
    const std::string title = "Sect Integral of " + m.name.name + " centre (7,7)";
    EXPECT_TRUE(x.wait_for_toplevels(title, 1)) << v.process().output();
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output()));
}

TEST_F(BoxMode, CutRectangleAndItsOutline) {
    open([](int, int) { return 0; });
    auto edit_cut = [&](int entry) {
        xdo({"windowfocus", "--sync", std::to_string(a.top)});
        std::vector<std::string> k{"key", "--delay", "30", "F10",  "Right",
                                   "Up",  "Up",      "Up", "Right"}; // Edit > CUT RECTANGLE
        for (int i = 0; i < entry; ++i) k.push_back("Down");
        k.push_back("Return");
        xdo(k);
        settle(2 * static_cast<int>(k.size() - 3)); // a press and a release a key
    };
    menu(3, 1, 4); // Maths > INTEGRATE > Show int wrt X: there is none
    ASSERT_TRUE(out("Cannot find child image\n")) << v.process().output();
    edit_cut(0); // New/Replace
    drag(12, 9, 3, 4);
    edit_cut(4); // Show rectangle: an outline inverted over the black image
    int w = 0, h = 0, white = 0;
    for (int i = 0; i < 100 && white == 0; ++i) {
        const auto px = x.grab(a.id, &w, &h);
        white = static_cast<int>(std::count(px.begin(), px.end(), 0xffffffu));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(white, 2 * (9 * g.x_rep + 5 * g.y_rep) - 8) << v.process().output();
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output()));
}

} // namespace
