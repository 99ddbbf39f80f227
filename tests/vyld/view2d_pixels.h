#pragma once
// What a 2D view of vyld should show, pixel by pixel: the start-up colour
// scale, the redraw's integer scale, the view's fit, zoom and pan, and the
// drawing areas and palette strip found on the test's X server.

#include "module_writer.h"
#include "vyld/views/image2d/view2d.h"
#include "xkit/xkit.h"

#include "ko_test/tcp.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace vyld_test {

using namespace std::chrono_literals;

using Colour = std::uint32_t;

// False Colour 1, the start-up scale, from its control points.
inline std::array<Colour, 240> false_colour() {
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

inline const std::array<Colour, 240> kScale = false_colour();

// The colour of a block sum v under the display range 0..max over blocks
// of `block` values: the redraw's integer scale.
inline Colour colour_of(std::int64_t v, std::int64_t max, std::int64_t block) {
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

    // The view's pixel column (row) showing element column i (row j).
    int view_x(int i) const { return x_rep > 0 ? (i - img_x) * x_rep : (i - img_x) / -x_rep; }
    int view_y(int j) const { return y_rep > 0 ? (j - img_y) * y_rep : (j - img_y) / -y_rep; }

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

// The palette strip: a tall window to the right of the view, beside it.
inline Area find_strip(xkit::XConnection &x, const Area &view) {
    Area strip;
    for (const xkit::ChildWindow &c : x.child_windows(view.top))
        if (c.viewable && !c.input_only && c.x >= view.x + view.width && c.height > c.width &&
            c.height > view.height / 2 && c.y < view.y + view.height && c.y + c.height > view.y)
            strip = {view.top, c.id, c.x, c.y, c.width, c.height};
    return strip;
}

// The view's drawing area: the largest window in the main window titled
// `title`, once the palette strip shows beside it and the layout has
// settled (the strip's labels, set as the view is drawn, may still move
// the view's edge: the same place and size over 100 ms).
inline Area find_view(xkit::XConnection &x, const std::string &title) {
    EXPECT_TRUE(x.wait_for_toplevels(title, 1)) << title;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    Area a, last;
    int same = 0;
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
        const bool shown = a.id && find_strip(x, a).id;
        const bool kept = shown && a.id == last.id && a.x == last.x && a.y == last.y &&
                          a.width == last.width && a.height == last.height;
        same = kept ? same + 1 : 0;
        if (same >= 5) return a;
        last = shown ? a : Area{};
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "no view with a palette strip in " << title;
    return a;
}

// Waits until the area shows colour(x, y) at every pixel; on failure the
// first difference is reported.
inline void expect_shows(xkit::XConnection &x, const Area &a,
                         const std::function<Colour(int, int)> &colour, const std::string &what,
                         std::chrono::milliseconds timeout = 15s) {
    std::string diff;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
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

inline void fill(ModuleWriter &m, int nx, int ny, const std::function<std::int64_t(int, int)> &v) {
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            m.set<std::int32_t>(unsigned(x), unsigned(y), 0, std::int32_t(v(x, y)));
}

// Opens the module as a 2D view; its image number.
inline int open_2d(ko_test::TcpClient &c, ModuleWriter &m) {
    const std::string reply = c.command("module open " + m.name.q() + " display2d");
    EXPECT_EQ(reply.substr(0, 2), "* ") << reply;
    return std::atoi(reply.c_str() + 2);
}

} // namespace vyld_test
