// 2D image windows end to end: the real program under a private X server
// shows data modules that the test writes, and the test reads the view's
// pixels back from the X server, clicks and drags on it with xdotool and
// talks to vyld over TCP.

#include "view2d_pixels.h"
#include "xkit/vyld_run.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace vyld_test;
using xkit::VyldRun;

TEST(Vyld2DView, FitsReplicatesAndSumsImagesInTheirAutomaticColours) {
    VyldRun v;
    auto c = v.connect();
    xkit::XConnection x(v.x.display());
    struct Case {
        const char *what;
        int nx, ny;
        double aspect;
        std::function<std::int64_t(int, int)> value;
        int max;
    };
    const Case cases[] = {
        {"100x50 stretched", 100, 50, 0, [](int i, int j) { return i * 10 + j; }, 1039},
        {"100x50 in aspect 1.0", 100, 50, 1.0, [](int i, int j) { return std::max(0, 2000 - i * 20 - j); },
         2000},
        {"1000x1000 summed", 1000, 1000, 0, [](int i, int j) { return (i / 7 + j / 5) % 300; },
         299},
    };
    for (const Case &k : cases) {
        ModuleWriter m(DATA_LONG, unsigned(k.nx), unsigned(k.ny));
        m.header()->aspect = k.aspect;
        fill(m, k.nx, k.ny, k.value);
        open_2d(*c, m);
        const Area a = find_view(x, m.name.name);
        Geometry g{a.width, a.height, k.nx, k.ny, k.aspect};
        g.fit();
        if (k.nx == 1000) {
            EXPECT_LT(g.x_rep, -1) << "the view is smaller than the image";
        }
        expect_shows(
            x, a, [&](int i, int j) { return g.pixel(i, j, k.value, k.max); }, k.what);
        // The palette strip beside the view: entry 0 at the bottom, 239 at the top.
        const Area strip = find_strip(x, a);
        ASSERT_GT(strip.id, 0u) << k.what;
        expect_shows(
            x, strip,
            [&](int, int j) {
                return kScale[std::size_t((strip.height - 1 - j) * 239 / (strip.height - 1))];
            },
            std::string(k.what) + ", palette strip");
    }

    // Colours by automatic scaling: integers 0, 500, 1000 are entries 0,
    // 119 and 238; floats 0.5, 0.75, 1.0 are entries 0, 119 and 239.
    ModuleWriter ints(DATA_LONG, 3, 1), floats(DATA_FLOAT, 3, 1);
    for (unsigned i = 0; i < 3; ++i) {
        ints.set<std::int32_t>(i, 0, 0, std::int32_t(i * 500));
        floats.set<float>(i, 0, 0, 0.5f + 0.25f * float(i));
    }
    const std::pair<ModuleWriter *, std::array<Colour, 3>> samples[] = {
        {&ints, {0x000000, 0xFF3900, 0xF2FFFF}}, {&floats, {0x000000, 0xFF3900, 0xFFFFFF}}};
    for (const auto &[m, colours] : samples) {
        const std::array<Colour, 3> &want = colours;
        m->header()->aspect = 0;
        open_2d(*c, *m);
        const Area a = find_view(x, m->name.name);
        const int third = a.width / 3;
        expect_shows(
            x, a, [&](int i, int) { return i < 3 * third ? want[std::size_t(i / third)] : 0; },
            m->name.name);
    }

    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(v.process().wait(), 1);
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
}

TEST(Vyld2DView, DragZoomsClickCentresMiddleClickZoomsOutAndUpdatesShowNewValues) {
    VyldRun v;
    auto c = v.connect();
    xkit::XConnection x(v.x.display());
    ModuleWriter m(DATA_LONG, 100, 50);
    m.header()->aspect = 0;
    int base = 0;
    const auto value = [&](int i, int j) -> std::int64_t { return (base + i * 7 + j * 3) % 500; };
    fill(m, 100, 50, value);
    const int inum = open_2d(*c, m);
    const Area a = find_view(x, m.name.name);
    Geometry g{a.width, a.height, 100, 50, 0};
    g.fit();
    ASSERT_GE(g.x_rep, 2);
    ASSERT_GE(g.y_rep, 2);
    const int max = 499;
    auto shows = [&](const std::string &what) {
        expect_shows(
            x, a, [&](int i, int j) { return g.pixel(i, j, value, max); }, what);
    };
    shows("fitted");
    const std::string top = std::to_string(a.top);
    auto at = [&](int vx, int vy) {
        return std::vector<std::string>{"mousemove", "--window", top, std::to_string(a.x + vx),
                                        std::to_string(a.y + vy)};
    };
    auto xdo = [&](std::vector<std::string> args) {
        ASSERT_TRUE(xkit::xdotool(v.x.display(), args));
    };

    // A drag of more than 7 pixels zooms to the dragged box.
    const int x1 = 3 * g.x_rep, y1 = 5 * g.y_rep, x2 = x1 + 30 * g.x_rep, y2 = y1 + 15 * g.y_rep;
    xdo(at(x1, y1));
    xdo({"mousedown", "1"});
    xdo(at((x1 + x2) / 2, (y1 + y2) / 2));
    xdo(at(x2, y2));
    xdo({"mouseup", "1"});
    g.box(x1, y1, x2, y2);
    ASSERT_GT(g.x_rep, g.x_rep_out);
    shows("zoomed to the dragged box");

    // A click (7 pixels are still a click) re-centres on the point.
    xdo(at(a.width / 4, a.height / 4));
    xdo({"mousedown", "1"});
    xdo(at(a.width / 4 + 7, a.height / 4 + 7));
    xdo({"mouseup", "1"});
    g.pan(a.width / 4, a.height / 4);
    shows("re-centred");

    // Middle clicks halve the magnification, back to the fitted view.
    int clicks = 0;
    while (g.x_rep != g.x_rep_out || g.img_x != 0 || g.img_y != 0) {
        ASSERT_LT(++clicks, 10);
        xdo(at(a.width / 2, a.height / 2));
        xdo({"click", "2"});
        g.zoom(0.5, a.width / 2, a.height / 2);
        shows("zoomed out " + std::to_string(clicks));
    }

    // Another program rewrites the module: an update shows the new values.
    base = 250;
    fill(m, 100, 50, value);
    EXPECT_EQ(c->command("display update-image " + std::to_string(inum)), "* 1\n");
    shows("updated");

    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(v.process().wait(), 1);
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
}

TEST(Vyld2DView, AnInterruptEndsWithItsCommandAndLaterRedrawsPaintEveryRow) {
    // With the command log, which shows when a command starts.
    VyldRun v{{"-vlog"}};
    auto c = v.connect();
    xkit::XConnection x(v.x.display());
    ModuleWriter m(DATA_LONG, 100, 50);
    m.header()->aspect = 0;
    int base = 0;
    const auto value = [&](int i, int j) -> std::int64_t { return (base + i * 7 + j * 3) % 500; };
    fill(m, 100, 50, value);
    // The view is opened by a client that leaves before its reply.
    {
        ko_test::TcpClient leaver(v.port());
        leaver.read_until("> ");
        leaver.send_line("module open " + m.name.q() + " display2d");
    }
    const Area a = find_view(x, m.name.name);
    Geometry g{a.width, a.height, 100, 50, 0};
    g.fit();
    const std::string top = std::to_string(a.top);
    // A middle click on the fitted view redraws it as it is (zoomed out
    // no further), reading the module afresh.
    auto redraw_shows = [&](const std::string &what) {
        base += 100;
        fill(m, 100, 50, value);
        ASSERT_TRUE(xkit::xdotool(v.x.display(),
                                  {"mousemove", "--window", top, std::to_string(a.x + a.width / 2),
                                   std::to_string(a.y + a.height / 2)}));
        ASSERT_TRUE(xkit::xdotool(v.x.display(), {"click", "2"}));
        expect_shows(
            x, a, [&](int i, int j) { return g.pixel(i, j, value, 499); }, what);
    };
    redraw_shows("after the opener left");

    // A command stopped because its client left: its interrupt is not the
    // redraw's.
    {
        ko_test::TcpClient leaver(v.port());
        leaver.read_until("> ");
        leaver.send_line("sleep 30");
        ASSERT_TRUE(v.process().wait_for_output(": sleep 30\n")) << v.process().output();
        leaver.send_line("system 'touch " + (v.dir / "typed-ahead-ran").string() + "'");
        // Gone: the connection is reset (a plain close is only an end of
        // input, after which the typed-ahead line would run).
        leaver.reset();
    }
    EXPECT_TRUE(v.process().wait_for_output("The client has gone: its command is interrupted", 5s));
    EXPECT_EQ(c->command("echo 'served'", 5s), "served\n* 0\n");
    redraw_shows("after a sleeping client left");
    EXPECT_FALSE(std::filesystem::exists(v.dir / "typed-ahead-ran"));

    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(v.process().wait(), 1);
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
}

TEST(Vyld2DView, BadRequestsAreRefusedAndClosedViewsLeaveTheTable) {
    VyldRun v;
    auto c = v.connect();
    xkit::XConnection x(v.x.display());
    ModuleWriter one(DATA_LONG, 4, 4), two(DATA_LONG, 4, 4);
    const int i1 = open_2d(*c, one);
    const int i2 = open_2d(*c, two);
    const Area a1 = find_view(x, one.name.name), a2 = find_view(x, two.name.name);
    // The same image again reuses its window and view entry.
    const std::string cwn = c->command("display image -1 " + std::to_string(i2));
    ASSERT_EQ(cwn.substr(0, 2), "* ");
    const int window = std::atoi(cwn.c_str() + 2);
    ko_test::expect_replies(
        *c, {
                {"display image -1 2400", "* -1\n"},
                {"display image -1 -1", "* -1\n"},
                {"display image -1 77", "* -1\n"},
                {"display update-window 119", "! Invalid Combined window num main win=0, window "
                                              "num=119\n* -1\n"},
                {"display update-image " + std::to_string(i1), "* 1\n"},
                {"display autoscale-window " + std::to_string(window), "* 0\n"},
            });
    // A main window that does not exist: the image is shown all the same,
    // so the line informs and the result is the view's.
    const std::string elsewhere = c->command("display image 2147483647 " + std::to_string(i2));
    const std::string note = "# Invalid main window specified, creating a new one\n* ";
    ASSERT_EQ(elsewhere.substr(0, note.size()), note) << elsewhere;
    EXPECT_GE(std::atoi(elsewhere.c_str() + note.size()), 0) << elsewhere;

    // A module reshaped under its view so that its header says more than it
    // holds, or that is no longer a 2D module, is refused with an error line
    // to the command's session that names what is missing (no message box
    // waits for a click), and the command fails.  vyld goes on either way.
    const std::string gone = "! Image is " + one.name.name + " no longer available: module '" +
                             one.name.name + "' holds 424 bytes but its header needs ";
    one.header()->num_y = 100000;
    EXPECT_EQ(c->command("display update-image " + std::to_string(i1)), gone + "1600360\n* -1\n");
    one.header()->num_y = 4;
    const int disp_type = one.header()->disp_type;
    one.header()->disp_type = 0x10003;
    const std::string refused = c->command("display update-image " + std::to_string(i1), 10s);
    EXPECT_EQ(refused, gone + "464\n* -1\n");
    EXPECT_FALSE(x.wait_for_toplevels("vyld", 1, 1s));
    one.header()->disp_type = disp_type;
    EXPECT_EQ(c->command("display update-image " + std::to_string(i1)), "* 1\n");

    // Closing a main window frees its view's entry.
    x.send_delete(a2.top);
    ASSERT_TRUE(x.wait_for_toplevels(two.name.name, 0));
    EXPECT_EQ(c->command("display update-window " + std::to_string(window)),
              "! Invalid Combined window num main win=" + std::to_string(window >> 16) +
                  ", window num=" + std::to_string(window & 0xffff) + "\n* -1\n");
    EXPECT_EQ(c->command("display update-image " + std::to_string(i2)), "* 0\n");
    (void)a1;

    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(v.process().wait(), 1);
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
}

} // namespace
