#pragma once
// The pixels of a graph's drawing area in vyld under the test's X server,
// addressed with y upwards from the bottom row, and its curve area as the
// drawn axes show it.

#include "xkit/xkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace graph_pixels {

using namespace std::chrono_literals;

constexpr std::uint32_t kAxes = 0xc80000;
constexpr std::uint32_t kRed = 0xff0000, kYellow = 0xcccc00, kGreen = 0x00ff00;
// The drawing area of a graph in a fresh main window is at least this large.
constexpr int kAreaWidth = 1000, kAreaHeight = 574;

// A graph's pixels and its curve area.
struct Graph {
    int width = 0, height = 0;
    std::vector<std::uint32_t> px;
    int xl = 0, yl = 0, xr = 0, yu = 0;
    bool axes_found = false;

    std::uint32_t at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return 0xffffffff;
        return px[static_cast<std::size_t>(height - 1 - y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
    }
    // The colour within one pixel of (x, y).
    bool near(int x, int y, std::uint32_t colour) const {
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                if (at(x + dx, y + dy) == colour) return true;
        return false;
    }
    int count(std::uint32_t colour) const {
        return static_cast<int>(std::count(px.begin(), px.end(), colour));
    }
    // The x axis is the row with the most pixels of the axis colour, the y
    // axis the column; from where they meet, each runs on through curves
    // that cross it until the black around the curve area.
    void find_axes() {
        int best_row = 0, best_col = 0;
        for (int y = 0; y < height; ++y) {
            int n = 0;
            for (int x = 0; x < width; ++x) n += at(x, y) == kAxes;
            if (n > best_row) best_row = n, yl = y;
        }
        for (int x = 0; x < width; ++x) {
            int n = 0;
            for (int y = 0; y < height; ++y) n += at(x, y) == kAxes;
            if (n > best_col) best_col = n, xl = x;
        }
        for (xr = xl; at(xr + 1, yl) != 0 && xr + 1 < width; ++xr) {
        }
        for (yu = yl; at(xl, yu + 1) != 0 && yu + 1 < height; ++yu) {
        }
        axes_found = best_row > 100 && best_col > 100 && xr - xl > 100 && yu - yl > 100;
    }
    int sx(double x, double x_max) const { return xl + static_cast<int>(x * (xr - xl) / x_max); }
    int sy(double v, double y_max) const { return yl + static_cast<int>(v * (yu - yl) / y_max); }
};

// The drawing area of the graph in the main window titled `title`.
inline xkit::Window area_of(xkit::XConnection &x, const std::string &title) {
    EXPECT_TRUE(x.wait_for_toplevels(title, 1));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        // The graph fills the main window: its largest child.
        for (xkit::Window top : x.toplevels(title)) {
            xkit::ChildWindow best;
            for (const auto &w : x.child_windows(top))
                if (!w.input_only && w.viewable && w.width * w.height > best.width * best.height)
                    best = w;
            if (best.width >= kAreaWidth && best.height >= kAreaHeight) return best.id;
        }
        std::this_thread::sleep_for(20ms);
    }
    std::string seen;
    for (xkit::Window top : x.toplevels(title))
        for (const auto &w : x.child_windows(top))
            seen.append(" ")
                .append(std::to_string(w.width))
                .append("x")
                .append(std::to_string(w.height))
                .append(w.viewable ? "" : "(hidden)");
    ADD_FAILURE() << "no graph area in " << title << ":" << seen;
    return 0;
}
// Grabs the area until `ready` holds (or the time is up).
inline Graph grab(xkit::XConnection &x, xkit::Window area,
                  const std::function<bool(const Graph &)> &ready) {
    Graph g;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
        g = Graph{};
        g.px = x.grab(area, &g.width, &g.height);
        if (!g.px.empty()) g.find_axes();
        if (g.axes_found && ready(g)) return g;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return g;
}

} // namespace graph_pixels
