// The menus of 2D views end to end: vyld under a private X server shows
// modules made by the test, and the menu bar, the right button's pop-up
// and the manual-scaling form (driven with keys and clicks) rescale the
// views, convert floating images, link views and open layouts of picked
// images; the pixels grabbed from X show each new colour range.

#include "view2d_pixels.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vyld_test;
using xkit::VyldRun;
using xkit::Window;

constexpr int kNx = 20, kNy = 10;

// Integer values 0..1000 over the image.
std::int64_t ramp(int i, int j) {
    return std::int64_t(i + kNx * j) * 1000 / (kNx * kNy - 1);
}

struct Menus2D : ::testing::Test {
    VyldRun v;
    std::unique_ptr<ko_test::TcpClient> c = v.connect();
    xkit::XConnection x{v.x.display()};

    void xdo(std::vector<std::string> args) { ASSERT_TRUE(xkit::xdotool(v.x.display(), args)); }
    void focus(Window w) { xdo({"windowfocus", "--sync", std::to_string(w)}); }
    void keys(std::vector<std::string> names) {
        names.insert(names.begin(), {"key", "--delay", "40"});
        xdo(names);
    }
    // Menu `bar_index` of the focused window's menu bar, its row `row`
    // (from 1, dividers not counted), then row `sub` of that row's
    // sub-menu (0: the row itself is chosen).
    void menu(int bar_index, int row, int sub = 0) {
        // The pointer away from where menus open, so that only keys choose.
        xdo({"mousemove", "1279", "1023"});
        std::vector<std::string> k{"F10"};
        for (int i = 0; i < bar_index; ++i) k.push_back("Right");
        for (int i = 0; i < row; ++i) k.push_back("Down");
        if (sub > 0) {
            k.push_back("Right");
            for (int i = 1; i < sub; ++i) k.push_back("Down");
        }
        k.push_back("Return");
        keys(k);
    }
    // View > CHANGE SCALING > its row.
    void scaling(Window top, int row) {
        focus(top);
        menu(2, 6, row);
    }
    // The form window with this title, drawn.
    Window form(const std::string &title) {
        EXPECT_TRUE(x.wait_for_toplevels(title, 1)) << v.process().output();
        const auto found = x.toplevels(title);
        if (found.empty()) return 0;
        EXPECT_FALSE(x.grab(found[0]).empty());
        return found[0];
    }
    // Clicks the form at layer (lx, ly), counted from its bottom left.
    void click_form(Window w, int lx, int ly) {
        int fx = 0, fy = 0, fw = 0, fh = 0;
        ASSERT_TRUE(x.geometry(w, fx, fy, fw, fh));
        xdo({"mousemove", "--window", std::to_string(w), std::to_string(lx),
             std::to_string(fh - 1 - ly), "click", "1"});
        std::this_thread::sleep_for(50ms);
    }
    void finish() {
        c->send_line("shutdown");
        EXPECT_TRUE(c->wait_closed());
        EXPECT_EQ(v.process().wait(), 1);
        EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
    }
};

TEST_F(Menus2D, ScalingEntriesThePopUpAndTheManualFormSetTheColourRange) {
    ModuleWriter m(DATA_LONG, kNx, kNy);
    m.header()->aspect = 0;
    fill(m, kNx, kNy, ramp);
    open_2d(*c, m);
    const Area a = find_view(x, m.name.name);
    ASSERT_NE(a.id, 0u);
    Geometry g{a.width, a.height, kNx, kNy, 0};
    g.fit();
    auto shows = [&](int max, const std::string &what) {
        expect_shows(
            x, a, [&](int i, int j) { return g.pixel(i, j, ramp, max); }, what);
    };
    shows(1000, "auto-scaled");

    // Rows of CHANGE SCALING: 1 auto, 2 x10, 3 x2, 4 /10, 5 /2.
    struct Step {
        int row;
        int max;
        const char *what;
    };
    const Step steps[] = {{5, 500, "Max / 2.0"},   {2, 5000, "Max * 10.0"},
                          {3, 10000, "Max * 2.0"}, {4, 1000, "Max / 10.0"},
                          {5, 500, "Max / 2.0"},   {1, 1000, "Auto scale"}};
    for (const Step &s : steps) {
        scaling(a.top, s.row);
        shows(s.max, s.what);
    }

    // The right button's pop-up: CHANGE SCALING is its sixth row.
    xdo({"mousemove", "--window", std::to_string(a.top), std::to_string(a.x + a.width / 2),
         std::to_string(a.y + a.height / 2), "click", "3"});
    std::this_thread::sleep_for(200ms);
    keys({"Down", "Down", "Down", "Down", "Down", "Down", "Right", "Down", "Down", "Down", "Down",
          "Return"});
    shows(500, "pop-up Max / 2.0");

    // Manual scaling: the Max typed in hexadecimal.
    const char *title = "Enter Manual Scaling for Integer data";
    auto type_max = [&](Window w, const std::string &text) {
        focus(w);
        click_form(w, 4 + 40 + 100, 4 + 48 + 8); // the Max entry, at its end
        keys(std::vector<std::string>(14, "BackSpace"));
        xdo({"type", "--delay", "40", text});
        click_form(w, 4 + 15, 4 + 16); // "   OK    "
    };
    scaling(a.top, 6);
    Window w = form(title);
    ASSERT_NE(w, 0u);
    type_max(w, "0x200");
    EXPECT_TRUE(x.wait_for_toplevels(title, 0));
    shows(512, "manual 0x200");

    // A Max beyond 32 bits is refused and the form comes back; Cancel
    // keeps the range.
    scaling(a.top, 6);
    w = form(title);
    ASSERT_NE(w, 0u);
    type_max(w, "4294967808");
    ASSERT_TRUE(v.process().wait_for_output("Min and Max must lie within")) << v.process().output();
    w = form(title);
    ASSERT_NE(w, 0u);
    click_form(w, 4 + 14 * 20 + 15, 4 + 16); // " Cancel  "
    EXPECT_TRUE(x.wait_for_toplevels(title, 0));
    shows(512, "after the refused range");

    // Saturation: 512 x 10^6, then one more x10 holds the largest 32-bit
    // value (not a wrapped one), which six times / 10 bring to 2147.
    for (int i = 0; i < 7; ++i) scaling(a.top, 2);
    for (int i = 0; i < 6; ++i) scaling(a.top, 4);
    shows(2147, "saturated x10, then / 10 six times");
    finish();
}

TEST_F(Menus2D, FloatImagesAreShownAsIntegersUntilForcedToTheirOwnConversion) {
    ModuleWriter m(DATA_FLOAT, kNx, kNy);
    m.header()->aspect = 0;
    // Whole numbers 3..100, none between 0 and 1.
    auto value = [](int i, int j) { return 3 + (i + kNx * j) * 97 / (kNx * kNy - 1); };
    for (int j = 0; j < kNy; ++j)
        for (int i = 0; i < kNx; ++i) m.set<float>(unsigned(i), unsigned(j), 0, float(value(i, j)));
    open_2d(*c, m);
    const Area a = find_view(x, m.name.name);
    ASSERT_NE(a.id, 0u);
    Geometry g{a.width, a.height, kNx, kNy, 0};
    g.fit();
    expect_shows(
        x, a, [&](int i, int j) { return g.pixel(i, j, value, 100); }, "guessed integers");
    ASSERT_TRUE(v.process().wait_for_output("Guessing this is an integer image stored as floats"));

    // Force integer as float on (row 7), then Auto scale: 239 / 100 = 2.39
    // per unit from 0, the range 0..239.
    scaling(a.top, 7);
    scaling(a.top, 1);
    const float slope = 239.0f / 100.0f;
    EXPECT_NEAR(slope, 2.39, 1e-6);
    auto converted = [&](int i, int j) {
        return std::int64_t(double(float(value(i, j))) * double(slope));
    };
    expect_shows(
        x, a, [&](int i, int j) { return g.pixel(i, j, converted, 239); }, "float conversion");

    // Max / 2.0 keeps colour 0 at 0 and halves the full-colour value.
    scaling(a.top, 5);
    auto halved = [&](int i, int j) {
        return std::int64_t(double(float(value(i, j))) * (double(slope) / 0.5));
    };
    expect_shows(
        x, a, [&](int i, int j) { return g.pixel(i, j, halved, 239); }, "float Max / 2.0");
    finish();
}

// The manual scaling of a double image takes any finite bounds typed:
// they are kept in double precision, and a range as wide as the doubles
// themselves still spreads over the whole scale.
TEST_F(Menus2D, ManualScalingOfDoublesKeepsBoundsBeyondTheFloatRange) {
    const double dmax = std::numeric_limits<double>::max();
    struct Case {
        const char *what, *min, *max;
        std::array<double, 3> values;
    };
    const Case cases[] = {
        {"within the float range", "-2", "2", {-2, 0, 2}},
        {"beyond the float range", "-1E300", "1E300", {-1e300, 0, 1e300}},
        {"the largest doubles",
         "-1.7976931348623157E308",
         "1.7976931348623157E308",
         {-dmax, 0, dmax}},
    };
    const char *title = "Enter Manual Scaling for Floating point data";
    // Entry row y (3 Max, 4 Min) typed afresh.
    auto type_at = [&](Window w, int y, const std::string &text) {
        click_form(w, 4 + 40 + 100, 4 + 16 * y + 8);
        keys(std::vector<std::string>(30, "BackSpace"));
        // After "--": a leading minus is no option of xdotool's.
        xdo({"type", "--delay", "40", "--", text});
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ModuleWriter m(DATA_DOUBLE, 3, 1);
        for (unsigned i = 0; i < 3; ++i) m.set<double>(i, 0, 0, k.values[i]);
        m.header()->aspect = 0;
        open_2d(*c, m);
        const Area opened = find_view(x, m.name.name);
        ASSERT_NE(opened.id, 0u);
        // The values' own bounds, which map to the ends of the scale and
        // its middle.
        scaling(opened.top, 6);
        const Window w = form(title);
        ASSERT_NE(w, 0u);
        focus(w);
        type_at(w, 4, k.min);
        type_at(w, 3, k.max);
        click_form(w, 4 + 15, 4 + 16); // "   OK    "
        EXPECT_TRUE(x.wait_for_toplevels(title, 0));
        // The palette's labels of the new range may move the view's edge.
        const Area a = find_view(x, m.name.name);
        Geometry g{a.width, a.height, 3, 1, 0};
        g.fit();
        const std::array<Colour, 3> colours{kScale[0], kScale[119], kScale[239]};
        expect_shows(
            x, a,
            [&](int i, int) {
                return i / g.x_rep < 3 ? colours[std::size_t(i / g.x_rep)] : kScale[0];
            },
            k.what);
    }
    finish();
}

// The four tiles of a 2 x 2 layout, top to bottom and left to right.
std::vector<Area> four_tiles(xkit::XConnection &x, Window top) {
    std::vector<Area> found;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    do {
        const auto children = x.child_windows(top);
        int below = 0;
        for (const xkit::ChildWindow &ch : children)
            if (ch.viewable && ch.input_only) below = std::max(below, ch.y + ch.height);
        std::vector<Area> windows;
        for (const xkit::ChildWindow &ch : children)
            if (ch.viewable && !ch.input_only && ch.y >= below && ch.width > 100 &&
                ch.height > 100 && ch.width < 1200)
                windows.push_back({top, ch.id, ch.x, ch.y, ch.width, ch.height});
        found.clear();
        for (const Area &ref : windows) {
            std::vector<Area> group;
            for (const Area &w : windows)
                if (std::abs(w.width - ref.width) <= 8 && std::abs(w.height - ref.height) <= 8)
                    group.push_back(w);
            if (group.size() == 4) found = group;
        }
        if (!found.empty()) break;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    std::sort(found.begin(), found.end(),
              [](const Area &a, const Area &b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    return found;
}

TEST_F(Menus2D, LinksCarryRangeAndZoomToViewsThatCanTakeThem) {
    // Tiles: two integer images of one size, a float image of that size and
    // an integer image of another size.
    ModuleWriter a(DATA_LONG, kNx, kNy), b(DATA_LONG, kNx, kNy), f(DATA_FLOAT, kNx, kNy),
        small(DATA_LONG, 8, 8);
    auto twice = [](int i, int j) { return 2 * ramp(i, j); };
    fill(a, kNx, kNy, ramp);
    fill(b, kNx, kNy, twice);
    for (int j = 0; j < kNy; ++j)
        for (int i = 0; i < kNx; ++i) f.set<float>(unsigned(i), unsigned(j), 0, 0.5f);
    fill(small, 8, 8, [](int i, int) { return i; });
    int window = -1;
    for (ModuleWriter *m : {&a, &b, &f, &small}) {
        m->header()->aspect = 0;
        const std::string r = c->command("module open " + m->name.q());
        ASSERT_EQ(r.substr(0, 2), "* ") << r;
        const std::string t = c->command("display multi-image " + std::to_string(window) + " -1 " +
                                         std::to_string(std::atoi(r.c_str() + 2)) + " dis4");
        ASSERT_EQ(t.substr(0, 2), "* ") << t;
        window = std::atoi(t.c_str() + 2);
        ASSERT_GE(window, 0) << t;
    }
    ASSERT_TRUE(x.wait_for_toplevels("VY: 2D Images", 1));
    const Window top = x.toplevels("VY: 2D Images").at(0);
    const std::vector<Area> tiles = four_tiles(x, top);
    ASSERT_EQ(tiles.size(), 4u);
    Geometry ga{tiles[0].width, tiles[0].height, kNx, kNy, 0};
    ga.fit();
    Geometry gb{tiles[1].width, tiles[1].height, kNx, kNy, 0};
    gb.fit();
    expect_shows(
        x, tiles[1], [&](int i, int j) { return gb.pixel(i, j, twice, 2000); }, "tile 1 alone");

    // View > LINK images (row 9) > Link Both; the first tile is current.
    focus(top);
    menu(2, 9, 1);
    ASSERT_TRUE(v.process().wait_for_output("Cannot link scaling on image " + f.name.name +
                                            " because it not LONG\n"))
        << v.process().output();
    ASSERT_TRUE(v.process().wait_for_output("Cannot link zoom to " + small.name.name +
                                            " because it is a different size\n"))
        << v.process().output();
    // The second tile took the first one's range 0..1000.
    expect_shows(
        x, tiles[1], [&](int i, int j) { return gb.pixel(i, j, twice, 1000); }, "linked range");

    // Max / 2.0 on the first tile reaches the second.
    scaling(top, 5);
    expect_shows(
        x, tiles[0], [&](int i, int j) { return ga.pixel(i, j, ramp, 500); }, "current halved");
    expect_shows(
        x, tiles[1], [&](int i, int j) { return gb.pixel(i, j, twice, 500); }, "linked halved");

    // A drag zooms the first tile and the second follows it.
    const Area &t0 = tiles[0];
    xdo({"mousemove", "--window", std::to_string(top), std::to_string(t0.x + 10),
         std::to_string(t0.y + 10)});
    xdo({"mousedown", "1"});
    xdo({"mousemove", "--window", std::to_string(top), std::to_string(t0.x + t0.width / 2),
         std::to_string(t0.y + t0.height / 2)});
    xdo({"mouseup", "1"});
    ga.box(10, 10, t0.width / 2, t0.height / 2);
    gb.x_rep = ga.x_rep, gb.y_rep = ga.y_rep, gb.img_x = ga.img_x, gb.img_y = ga.img_y;
    expect_shows(
        x, tiles[0], [&](int i, int j) { return ga.pixel(i, j, ramp, 500); }, "zoomed");
    expect_shows(
        x, tiles[1], [&](int i, int j) { return gb.pixel(i, j, twice, 500); }, "linked zoom");

    // Links Off: a new range stays with the first tile.
    focus(top);
    menu(2, 9, 4);
    scaling(top, 1);
    expect_shows(
        x, tiles[0], [&](int i, int j) { return ga.pixel(i, j, ramp, 1000); }, "unlinked auto");
    expect_shows(
        x, tiles[1], [&](int i, int j) { return gb.pixel(i, j, twice, 500); }, "left alone");
    finish();
}

TEST_F(Menus2D, WindowMenuOpensPickedImagesAndRefusesWithoutImages) {
    ASSERT_TRUE(x.wait_for_toplevels("Vyld Viewer", 1));
    const Window first = x.toplevels("Vyld Viewer").at(0);
    // Window > 2D Image displays > "2D Image + Palette, Auto-scale" before
    // any image exists.
    focus(first);
    menu(2, 1, 1);
    ASSERT_TRUE(v.process().wait_for_output("No images exist yet, use some config options\n"))
        << v.process().output();

    ModuleWriter m(DATA_LONG, kNx, kNy);
    m.header()->aspect = 0;
    fill(m, kNx, kNy, ramp);
    const std::string r = c->command("module open " + m.name.q());
    ASSERT_EQ(r.substr(0, 2), "* ") << r;
    focus(first);
    menu(2, 1, 1);
    const Window w = form("Select One Image");
    ASSERT_NE(w, 0u);
    click_form(w, 4 + 15, 4 + 16); // "  OK  ": the first image
    const Area a = find_view(x, m.name.name);
    ASSERT_NE(a.id, 0u);
    Geometry g{a.width, a.height, kNx, kNy, 0};
    g.fit();
    expect_shows(
        x, a, [&](int i, int j) { return g.pixel(i, j, ramp, 1000); }, "picked and shown");

    // "4x 2D Images" (fourth row) with the picker cancelled opens nothing.
    focus(a.top);
    menu(6, 1, 4);
    const Window multi = form("Select multiple Images");
    ASSERT_NE(multi, 0u);
    int fx = 0, fy = 0, fw = 0, fh = 0;
    ASSERT_TRUE(x.geometry(multi, fx, fy, fw, fh));
    x.send_delete(multi);
    EXPECT_TRUE(x.wait_for_toplevels("Select multiple Images", 0));
    EXPECT_TRUE(x.wait_for_toplevels("VY: 2D Images", 0));
    EXPECT_EQ(c->command("echo 'still here'"), "still here\n* 0\n");
    finish();
}

} // namespace
