// 2D image windows end to end: the real program under a private X server
// shows data modules that the test writes, and the test reads the view's
// pixels back from the X server, clicks and drags on it with xdotool and
// talks to vyld over TCP.

#include "module_writer.h"
#include "vyld/view2d.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vyld_test::ModuleWriter;
using xkit::VyldRun;

using Colour = std::uint32_t;

// False Colour 1, the start-up scale, from its control points.
std::array<Colour, 240> false_colour() {
    const int points[][4] = {{0, 0, 0, 0},       {40, 0, 0, 255},     {75, 180, 0, 255},
                             {110, 255, 0, 0},   {150, 255, 255, 0},  {185, 0, 255, 0},
                             {220, 0, 255, 255}, {239, 255, 255, 255}};
    int rgb[240][3] = {};
    for (std::size_t p = 0; p + 1 < std::size(points); ++p) {
        const auto &a = points[p], &b = points[p + 1];
        for (int c = 0; c < 3; ++c) {
            const double slope = double(b[c + 1] - a[c + 1]) / (b[0] - a[0]);
            const int intercept = int(a[c + 1] - a[0] * slope);
            for (int e = a[0]; e <= b[0]; ++e)
                rgb[e][c] = std::max(0, std::min(255, int(intercept + slope * e)));
        }
    }
    std::array<Colour, 240> out{};
    for (int i = 0; i < 240; ++i)
        out[std::size_t(i)] = Colour(rgb[i][0] << 16 | rgb[i][1] << 8 | rgb[i][2]);
    return out;
}

const std::array<Colour, 240> kScale = false_colour();

// The colour of a block sum v under the display range 0..max over blocks
// of `block` values: the redraw's integer scale.
Colour colour_of(std::int64_t v, std::int64_t max, std::int64_t block) {
    const std::int64_t top = max * block;
    if (v > top) return kScale[239];
    if (v <= 0) return kScale[0];
    const auto mulcon = std::uint64_t(239.0 * 16777216.0 / double(top));
    return kScale[std::size_t((std::uint64_t(v) * mulcon) >> 24)];
}

// Where a view stands on its image: top-left image pixel and replication.
struct Geometry {
    int width = 0, height = 0, nx = 0, ny = 0;
    double aspect = 0;
    int x_rep = 1, y_rep = 1, x_rep_out = 1, y_rep_out = 1;
    double x_mag = 1, y_mag = 1, x_mag_out = 1, y_mag_out = 1;
    int img_x = 0, img_y = 0;

    // The whole image, stretched each way or kept in its aspect.
    void fit() {
        x_mag_out = double(width) / nx;
        y_mag_out = double(height) / ny;
        if (aspect > 0) {
            x_mag_out = std::min(x_mag_out, aspect * y_mag_out);
            y_mag_out = x_mag_out / aspect;
        }
        x_rep_out = mag2rep(x_mag_out);
        y_rep_out = mag2rep(y_mag_out);
        zall();
    }
    void zall() {
        x_rep = x_rep_out, y_rep = y_rep_out, x_mag = x_mag_out, y_mag = y_mag_out;
        img_x = img_y = 0;
    }
    static int to_image(int d, int rep) { return rep > 0 ? d / rep : d * -rep; }
    static int start(int c, int size, int rep, int n) {
        int s = rep > 0 ? c - size / (2 * rep) : c - size * -rep / 2;
        const int shown = rep > 0 ? size / rep : size * -rep;
        if (s + shown > n) s = n - shown;
        return std::max(0, s);
    }
    void centre(int cx, int cy) {
        img_x = start(cx, width, x_rep, nx);
        img_y = start(cy, height, y_rep, ny);
    }
    void settle(int cx, int cy) {
        x_rep = mag2rep(x_mag), y_rep = mag2rep(y_mag);
        if (x_rep > x_rep_out && y_rep > y_rep_out)
            centre(cx, cy);
        else
            zall();
    }
    void box(int x1, int y1, int x2, int y2) {
        const int bw = to_image(std::abs(x2 - x1), x_rep), bh = to_image(std::abs(y2 - y1), y_rep);
        const int cx = img_x + to_image((x1 + x2) >> 1, x_rep),
                  cy = img_y + to_image((y1 + y2) >> 1, y_rep);
        if (bw == 0 || bh == 0) return;
        x_mag = double(width) / bw, y_mag = double(height) / bh;
        settle(cx, cy);
    }
    void pan(int x, int y) { centre(img_x + to_image(x, x_rep), img_y + to_image(y, y_rep)); }
    void zoom(double m, int x, int y) {
        const int cx = img_x + to_image(x, x_rep), cy = img_y + to_image(y, y_rep);
        x_mag *= m, y_mag *= m;
        settle(cx, cy);
    }

    // The colour of view pixel (x, y) for an image of values v(x, y) under
    // the display range 0..max.
    Colour pixel(int x, int y, const std::function<std::int64_t(int, int)> &v, int max) const {
        const int xs = x_rep > 0 ? 1 : -x_rep, ys = y_rep > 0 ? 1 : -y_rep;
        const int xr = x_rep > 0 ? x_rep : 1, yr = y_rep > 0 ? y_rep : 1;
        auto count = [](int size, int rep, int sum, int left) {
            if (rep > 0) return std::min(size / rep, left);
            return std::int64_t(size) * sum > left ? left / sum : size;
        };
        const int cols = count(width, x_rep, xs, nx - img_x);
        const int rows = count(height, y_rep, ys, ny - img_y);
        if (y / yr >= rows) return 0; // black below the image
        if (x / xr >= cols) return kScale[0];
        std::int64_t s = 0;
        for (int j = 0; j < ys; ++j)
            for (int i = 0; i < xs; ++i) s += v(img_x + x / xr * xs + i, img_y + y / yr * ys + j);
        return colour_of(s, max, std::int64_t(xs) * ys);
    }
};

struct Area {
    xkit::Window top = 0, id = 0;
    int x = 0, y = 0, width = 0, height = 0;
};

// The palette strip: a tall window to the right of the view.
Area find_strip(xkit::XConnection &x, const Area &view) {
    Area strip;
    for (const xkit::ChildWindow &c : x.child_windows(view.top))
        if (c.viewable && !c.input_only && c.x >= view.x + view.width && c.height > view.height / 2)
            strip = {view.top, c.id, c.x, c.y, c.width, c.height};
    return strip;
}

// The view's drawing area: the largest window in the main window titled
// `title`, once the palette strip shows beside it.
Area find_view(xkit::XConnection &x, const std::string &title) {
    EXPECT_TRUE(x.wait_for_toplevels(title, 1)) << title;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    Area a;
    do {
        const auto tops = x.toplevels(title);
        if (tops.empty()) return Area{};
        a = Area{};
        a.top = tops[0];
        for (const xkit::ChildWindow &c : x.child_windows(a.top)) {
            if (c.input_only || !c.viewable) continue;
            if (c.width * c.height > a.width * a.height)
                a = {a.top, c.id, c.x, c.y, c.width, c.height};
        }
        if (a.id && find_strip(x, a).id) return a;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "no view with a palette strip in " << title;
    return a;
}

// Waits until the area shows colour(x, y) at every pixel; on failure the
// first difference is reported.
void expect_shows(xkit::XConnection &x, const Area &a,
                  const std::function<Colour(int, int)> &colour, const std::string &what) {
    std::string diff;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    do {
        int w = 0, h = 0;
        const auto px = x.grab(a.id, &w, &h);
        diff.clear();
        if (w != a.width || h != a.height) diff = "size changed";
        for (int yy = 0; diff.empty() && yy < h; ++yy)
            for (int xx = 0; xx < w; ++xx) {
                const Colour want = colour(xx, yy), got = px[std::size_t(yy * w + xx)];
                if (want != got) {
                    char text[120];
                    std::snprintf(text, sizeof text, "pixel (%d,%d) is %06X, not %06X", xx, yy, got,
                                  want);
                    diff = text;
                    break;
                }
            }
        if (diff.empty()) return;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << what << ": " << diff;
}

void fill(ModuleWriter &m, int nx, int ny, const std::function<std::int64_t(int, int)> &v) {
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            m.set<std::int32_t>(unsigned(x), unsigned(y), 0, std::int32_t(v(x, y)));
}

// Opens the module as a 2D view; its image number.
int open_2d(ko_test::TcpClient &c, ModuleWriter &m) {
    const std::string reply = c.command("module open " + m.name.q() + " display2d");
    EXPECT_EQ(reply.substr(0, 2), "* ") << reply;
    return std::atoi(reply.c_str() + 2);
}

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
        {"100x50 in aspect 1.0", 100, 50, 1.0, [](int i, int j) { return 2000 - i * 20 - j; },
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
    for (const auto &[m, want] : samples) {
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

    // A module reshaped under its view: lines that cannot be read end the
    // redraw; a module that is no longer a 2D module is refused with a
    // message box.  vyld goes on either way.
    one.header()->num_y = 100000;
    EXPECT_EQ(c->command("display update-image " + std::to_string(i1)), "* 1\n");
    one.header()->num_y = 4;
    const int disp_type = one.header()->disp_type;
    one.header()->disp_type = 0x10003;
    c->send_line("display update-image " + std::to_string(i1));
    ASSERT_TRUE(x.wait_for_toplevels("vyld", 1));
    x.send_delete(x.toplevels("vyld")[0]);
    EXPECT_NE(c->read_until().find("* 1"), std::string::npos);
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
