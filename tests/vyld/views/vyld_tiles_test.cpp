// Tiled image windows end to end: vyld under a private X server fills the
// tiles of every grid from the command port and refuses slots it has not.

#include "view2d_pixels.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vyld_test;
using xkit::VyldRun;

// The tiles' drawing areas of a main window: below its menu bar and
// toolbar (whose buttons are input windows), the largest group of `count`
// windows of one size, to a few pixels (the boxes share out what is left
// over); top to bottom and left to right.
std::vector<Area> tiles_of(xkit::XConnection &x, xkit::Window top, std::size_t count) {
    std::vector<Area> found;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    do {
        const auto children = x.child_windows(top);
        int below = 0;
        for (const xkit::ChildWindow &c : children)
            if (c.viewable && c.input_only) below = std::max(below, c.y + c.height);
        std::vector<Area> windows;
        for (const xkit::ChildWindow &c : children)
            if (c.viewable && !c.input_only && c.y >= below)
                windows.push_back({top, c.id, c.x, c.y, c.width, c.height});
        found.clear();
        for (const Area &ref : windows) {
            std::vector<Area> group;
            for (const Area &w : windows)
                if (std::abs(w.width - ref.width) <= 8 && std::abs(w.height - ref.height) <= 8)
                    group.push_back(w);
            if (group.size() == count &&
                (found.empty() || ref.width * ref.height > found[0].width * found[0].height))
                found = group;
        }
        if (!found.empty()) break;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    std::sort(found.begin(), found.end(),
              [](const Area &a, const Area &b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    return found;
}

// How a tile's frame looks: the number of red pixels of its label (the
// current tile's label is bold red), and its frame's left border.
struct FrameLook {
    int red = 0;
    std::vector<Colour> border;
};

FrameLook look_of(const std::vector<Colour> &px, int width, const Area &t) {
    FrameLook f;
    for (int y = std::max(0, t.y - 18); y < t.y; ++y)
        for (int xx = t.x; xx < t.x + t.width; ++xx)
            f.red += px[std::size_t(y * width + xx)] == 0xFF0000;
    for (int y = t.y; y < t.y + t.height; ++y)
        for (int xx = t.x - 4; xx < t.x; ++xx) f.border.push_back(px[std::size_t(y * width + xx)]);
    return f;
}

TEST(VyldTiles, EveryGridFillsInRowOrderThenRefusesFurtherAndInvalidSlots) {
    VyldRun v;
    auto c = v.connect();
    xkit::XConnection x(v.x.display());
    ModuleWriter m(DATA_LONG, 4, 4);
    const std::string opened = c->command("module open " + m.name.q());
    ASSERT_EQ(opened.substr(0, 2), "* ") << opened;
    const std::string inum = std::to_string(std::atoi(opened.c_str() + 2));

    struct Case {
        const char *layout;
        int tiles, rows, cols;
    };
    const Case cases[] = {{"dis6", 6, 2, 3},   {"dis2", 2, 1, 2},   {"dis4", 4, 2, 2},
                          {"dis9", 9, 3, 3},   {"dis16", 16, 4, 4}, {"dis48", 48, 6, 8},
                          {"dis96", 96, 8, 12}};
    int window = -1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.layout);
        int main_win = -1;
        for (int s = 0; s < k.tiles; ++s) {
            const std::string r = c->command("display multi-image " + std::to_string(window) +
                                             " -1 " + inum + " " + k.layout);
            ASSERT_EQ(r.substr(0, 2), "* ") << r;
            const int cwn = std::atoi(r.c_str() + 2);
            ASSERT_GE(cwn, 0) << "tile " << s;
            if (main_win < 0) main_win = cwn >> 16;
            EXPECT_EQ(cwn >> 16, main_win) << "tile " << s;
            window = cwn;
        }
        EXPECT_EQ(c->command("display multi-image " + std::to_string(window) + " -1 " + inum + " " +
                             k.layout),
                  "* -1\n");
        EXPECT_EQ(c->command("display multi-image " + std::to_string(window) + " " +
                             std::to_string(k.tiles) + " " + inum + " " + k.layout),
                  "* -1\n");
        // A given slot is replaced.
        const std::string r = c->command("display multi-image " + std::to_string(window) + " 0 " +
                                         inum + " " + k.layout);
        EXPECT_NE(r, "* -1\n");
        // Every tile shows a view, all of one size, in the layout's grid.
        ASSERT_TRUE(x.wait_for_toplevels("VY: 2D Images", 1));
        const auto tiles = tiles_of(x, x.toplevels("VY: 2D Images").at(0), std::size_t(k.tiles));
        ASSERT_EQ(tiles.size(), std::size_t(k.tiles));
        for (int t = 0; t < k.tiles; ++t) {
            EXPECT_EQ(tiles[std::size_t(t)].y, tiles[std::size_t(t / k.cols * k.cols)].y) << t;
            EXPECT_EQ(tiles[std::size_t(t)].x, tiles[std::size_t(t % k.cols)].x) << t;
        }
    }
    ASSERT_TRUE(x.wait_for_toplevels("VY: 2D Images", 1));

    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(v.process().wait(), 1);
    const std::string out = v.process().output();
    EXPECT_NE(out.find("No Free slots, use replace option if required\n"), std::string::npos);
    EXPECT_NE(out.find("Invalid slot number 96\n"), std::string::npos);
    EXPECT_NE(out.find("Invalid slot number 6\n"), std::string::npos);
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << out;
}

TEST(VyldTiles, AClickSelectsAnotherTileOnlyAndASecondClickPans) {
    VyldRun v;
    auto c = v.connect();
    xkit::XConnection x(v.x.display());

    // Tile 1 shows a gradient to zoom and pan on; the others two values.
    const auto gradient = [](int i, int j) -> std::int64_t { return (i * 13 + j * 29) % 400; };
    std::vector<std::unique_ptr<ModuleWriter>> mods;
    std::vector<std::function<std::int64_t(int, int)>> values;
    std::vector<int> inums;
    for (int t = 0; t < 6; ++t) {
        if (t == 1) {
            mods.push_back(std::make_unique<ModuleWriter>(DATA_LONG, 40, 20));
            fill(*mods.back(), 40, 20, gradient);
            values.push_back(gradient);
        } else {
            mods.push_back(std::make_unique<ModuleWriter>(DATA_LONG, 2, 1));
            const auto two = [t](int i, int) -> std::int64_t { return i == 0 ? t + 1 : 7; };
            fill(*mods.back(), 2, 1, two);
            values.push_back(two);
        }
        mods.back()->header()->aspect = 0;
        const std::string r = c->command("module open " + mods.back()->name.q());
        ASSERT_EQ(r.substr(0, 2), "* ") << r;
        inums.push_back(std::atoi(r.c_str() + 2));
    }
    int window = -1;
    for (int t = 0; t < 6; ++t) {
        const std::string r = c->command("display multi-image " + std::to_string(window) + " -1 " +
                                         std::to_string(inums[std::size_t(t)]) + " dis6");
        ASSERT_EQ(r.substr(0, 2), "* ") << r;
        window = std::atoi(r.c_str() + 2);
        ASSERT_GE(window, 0) << "tile " << t;
    }
    // The empty first main window took the tiles.
    ASSERT_TRUE(x.wait_for_toplevels("VY: 2D Images", 1));
    EXPECT_TRUE(x.wait_for_toplevels("Vyld Viewer", 0));
    const xkit::Window top = x.toplevels("VY: 2D Images").at(0);

    // Six drawing areas of one size in two rows of three, filled in row order.
    std::vector<Area> tiles = tiles_of(x, top, 6);
    ASSERT_EQ(tiles.size(), 6u);
    for (int t = 0; t < 6; ++t) {
        EXPECT_EQ(tiles[std::size_t(t)].y, tiles[std::size_t(t / 3 * 3)].y) << "tile " << t;
        EXPECT_EQ(tiles[std::size_t(t)].x, tiles[std::size_t(t % 3)].x) << "tile " << t;
    }
    std::vector<Geometry> geo;
    for (int t = 0; t < 6; ++t) {
        const Area &a = tiles[std::size_t(t)];
        geo.push_back(Geometry{a.width, a.height, t == 1 ? 40 : 2, t == 1 ? 20 : 1, 0});
        geo.back().fit();
    }
    auto shows = [&](int t, const std::string &what) {
        const Geometry &g = geo[std::size_t(t)];
        const auto &value = values[std::size_t(t)];
        const int max = t == 1 ? 399 : 7;
        expect_shows(
            x, tiles[std::size_t(t)], [&](int i, int j) { return g.pixel(i, j, value, max); },
            what + ", tile " + std::to_string(t));
    };
    for (int t = 0; t < 6; ++t) shows(t, "filled");

    // Waits until exactly the tile `current` looks current.
    std::vector<FrameLook> first;
    auto wait_current = [&](int current, const std::string &what) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        std::vector<FrameLook> looks;
        for (;;) {
            int w = 0, h = 0;
            const auto px = x.grab(top, &w, &h);
            looks.clear();
            bool ok = !px.empty();
            for (int t = 0; ok && t < 6; ++t) {
                looks.push_back(look_of(px, w, tiles[std::size_t(t)]));
                ok = (looks.back().red > 0) == (t == current);
            }
            if (ok) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << what << ": tile " << current << " is not the only current one";
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (first.empty()) {
            first = looks;
            return;
        }
        // The current frame looks as the first current one did, the
        // others as they did then.
        for (int t = 0; t < 6; ++t)
            EXPECT_EQ(looks[std::size_t(t)].border, first[std::size_t(t == current ? 0
                                                                      : t == 0     ? 1
                                                                                   : t)]
                                                        .border)
                << what << ", frame of tile " << t;
    };
    wait_current(0, "the first tile");
    EXPECT_NE(first[0].border, first[1].border) << "the current frame looks as the others do";

    auto xdo = [&](std::vector<std::string> args) {
        ASSERT_TRUE(xkit::xdotool(v.x.display(), args));
    };
    auto move = [&](int t, int vx, int vy) {
        const Area &a = tiles[std::size_t(t)];
        xdo({"mousemove", "--window", std::to_string(top), std::to_string(a.x + vx),
             std::to_string(a.y + vy)});
    };
    auto click = [&](int t, int vx, int vy) {
        move(t, vx, vy);
        xdo({"click", "1"});
    };

    // A click on another tile only selects it: nothing pans.
    click(1, tiles[1].width / 4, tiles[1].height / 4);
    wait_current(1, "clicked tile 1");
    shows(1, "selected, not panned");

    // A drag on the current tile zooms it.
    Geometry &g = geo[1];
    const int x1 = 3 * g.x_rep, y1 = 5 * g.y_rep, x2 = x1 + 10 * g.x_rep, y2 = y1 + 5 * g.y_rep;
    move(1, x1, y1);
    xdo({"mousedown", "1"});
    move(1, (x1 + x2) / 2, (y1 + y2) / 2);
    move(1, x2, y2);
    xdo({"mouseup", "1"});
    g.box(x1, y1, x2, y2);
    ASSERT_GT(g.x_rep, g.x_rep_out);
    shows(1, "zoomed");

    // Back to tile 0, then a click on the zoomed tile selects it only,
    // and a second click there re-centres it.
    click(0, tiles[0].width / 2, tiles[0].height / 2);
    wait_current(0, "clicked tile 0");
    const int px = tiles[1].width * 3 / 4, py = tiles[1].height * 3 / 4;
    click(1, px, py);
    wait_current(1, "clicked tile 1 again");
    shows(1, "selected again, still zoomed");
    click(1, px, py);
    g.pan(px, py);
    shows(1, "panned by the second click");
    for (int t : {0, 2, 3, 4, 5}) shows(t, "untouched");

    // A tile whose view was replaced is selected through the new view alone.
    const std::string r = c->command("display multi-image " + std::to_string(window) + " 2 " +
                                     std::to_string(inums[2]) + " dis6");
    ASSERT_EQ(r.substr(0, 2), "* ") << r;
    ASSERT_GE(std::atoi(r.c_str() + 2), 0) << r;
    // Its drawing area is a new window.
    const xkit::Window old_area = tiles[2].id;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while ((tiles = tiles_of(x, top, 6)).size() == 6 && tiles[2].id == old_area &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(tiles.size(), 6u);
    ASSERT_NE(tiles[2].id, old_area);
    shows(2, "replaced");
    // A button the view does not use reaches the tile's frame, which
    // selects the tile.
    move(2, tiles[2].width / 2, tiles[2].height / 2);
    xdo({"click", "8"});
    wait_current(2, "clicked the replaced tile");
    EXPECT_EQ(c->command("echo 'still here'"), "still here\n* 0\n");

    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(v.process().wait(), 1);
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
}

} // namespace
