// The values of a graph on the screen, in "Print" and in "Save-Excel", end
// to end: vyld under a private X server shows a curve of a data module the
// test writes; values that are not finite leave gaps everywhere, a module
// of doubles keeps its whole range, nothing is drawn outside the curve
// area, and the y title never meets the tick labels.

#include "graph_pixels.h"
#include "ko_test/eventually.h"
#include "module_writer.h"
#include "plot_files.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace plot_files;
using namespace graph_pixels;
using vyld_test::ModuleWriter;
using xkit::VyldRun;

constexpr unsigned kN = 100;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct GraphValues : ::testing::Test {
    VyldRun v;
    std::unique_ptr<ko_test::TcpClient> c = v.connect();
    xkit::XConnection x{v.x.display()};
    xkit::Window top = 0, area = 0;

    void open(ModuleWriter &m) {
        ASSERT_EQ(c->command("module open " + m.name.q() + " display1d"), "* 0\n");
        area = area_of(x, m.name.name);
        top = x.toplevels(m.name.name).at(0);
    }
    void xdo(std::vector<std::string> args) { ASSERT_TRUE(xkit::xdotool(v.x.display(), args)); }
    void file_menu(int row) { ASSERT_TRUE(xkit::choose_file_menu_row(v.x.display(), top, row)); }
    // The pen runs of "plot.hp" that draw curves (more than one move).
    std::vector<std::vector<Move>> printed_curves() {
        const auto plot = v.dir / "plot.hp";
        std::filesystem::remove(plot);
        file_menu(5);
        std::string text;
        EXPECT_TRUE(ko_test::eventually([&] {
            text = std::filesystem::exists(plot) ? ko_test::read_file(plot) : "";
            return text.size() > 7 && text.substr(text.size() - 7) == "\033%1A!\n\f";
        })) << v.process().output();
        std::vector<std::vector<Move>> runs;
        for (auto &r : move_runs(lines_of(text)))
            if (r.size() > 2) runs.push_back(r);
        return runs;
    }
    Workbook saved() {
        const auto book = v.dir / "test.xlsx";
        std::filesystem::remove(book);
        file_menu(6);
        EXPECT_TRUE(ko_test::eventually([&] { return Workbook(book).ok(); }))
            << v.process().output();
        return Workbook(book);
    }
    void finish() {
        c->send_line("shutdown");
        EXPECT_TRUE(c->wait_closed());
        v.process().wait();
        EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
    }
};

// Curve pixels (the first curve's red) outside the curve area [xl, xr] x
// [bottom, yu], leaving out the legend below the curve area's left part.
int red_outside(const Graph &g, int bottom) {
    int n = 0;
    for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x) {
            if (g.at(x, y) != kRed) continue;
            const bool inside = x >= g.xl && x <= g.xr && y >= bottom && y <= g.yu;
            const bool legend = y < bottom && x < 300;
            n += !inside && !legend;
        }
    return n;
}

TEST_F(GraphValues, PointsThatAreNotFiniteAreGapsOnScreenInPrintAndInTheWorkbook) {
    // The ramp j, with a NaN at 50 and +Inf at 60: autoscaled to 0..99.
    ModuleWriter m(DATA_FLOAT, kN, 1);
    for (unsigned j = 0; j < kN; ++j)
        m.set<float>(j, 0, 0, static_cast<float>(j == 50 ? kNaN : j == 60 ? kInf : j));
    open(m);
    const auto ramp = [](const Graph &g) {
        for (int j : {5, 40, 70, 98})
            if (!g.near(g.sx(j, 99), g.sy(j, 99), kRed)) return false;
        return true;
    };
    const Graph g = grab(x, area, ramp);
    ASSERT_TRUE(ramp(g)) << v.process().output();
    EXPECT_EQ(red_outside(g, g.yl), 0);
    // No line reaches into the channels either side of a gap.
    for (int gap : {50, 60}) {
        int red = 0;
        for (int px = g.sx(gap - 1, 99) + 2; px <= g.sx(gap + 1, 99) - 2; ++px)
            for (int y = g.yl; y <= g.yu; ++y) red += g.at(px, y) == kRed;
        EXPECT_EQ(red, 0) << "around channel " << gap;
    }

    // Print: the same three pieces, rising, none below the first point.
    const auto runs = printed_curves();
    ASSERT_EQ(runs.size(), 3u) << v.process().output();
    EXPECT_EQ(runs[0].size(), 50u);
    EXPECT_EQ(runs[1].size(), 9u);
    EXPECT_EQ(runs[2].size(), 39u);
    for (const auto &r : runs)
        for (std::size_t k = 1; k < r.size(); ++k) EXPECT_GT(r[k].y, r[k - 1].y);
    EXPECT_GT(runs[2].back().y - runs[0].front().y, 300);
    EXPECT_TRUE(
        v.process().wait_for_output("2 values that are not finite are left out of plot.hp"));

    // The workbook: every finite value, the two others left empty.
    const Workbook w = saved();
    for (unsigned j = 0; j < kN; ++j) {
        const std::string cell = "B" + std::to_string(6 + j);
        if (j == 50 || j == 60)
            EXPECT_FALSE(w.has(cell)) << cell;
        else
            EXPECT_EQ(w.number(cell), j) << cell;
    }
    EXPECT_TRUE(
        v.process().wait_for_output("2 values that are not finite are left empty in test.xlsx"));

    // Continuous update fitting the maximum leaves the Inf out as well.
    EXPECT_EQ(c->command("display cont-update auto"), "* 0\n");
    const auto fitted = [](const Graph &g) {
        for (int j : {5, 40, 70, 98})
            if (!g.near(g.sx(j, 99), g.sy(j, 99 * 1.01), kRed)) return false;
        return true;
    };
    const Graph a = grab(x, area, fitted);
    EXPECT_TRUE(fitted(a)) << v.process().output();
    EXPECT_EQ(red_outside(a, a.yl), 0);
    EXPECT_EQ(c->command("display cont-update off"), "* 1\n");
    finish();
}

TEST_F(GraphValues, AModuleOfDoublesKeepsItsWholeRange) {
    // -1E300 to +1E300: no float holds them.
    ModuleWriter m(DATA_DOUBLE, kN, 1);
    const auto value = [](unsigned j) { return -1e300 + 2e300 * j / (kN - 1); };
    for (unsigned j = 0; j < kN; ++j) m.set<double>(j, 0, 0, value(j));
    open(m);
    // The x axis runs through the middle; the ramp from the bottom of the
    // y axis to its top.
    int bottom = 0;
    const auto ramp = [&bottom](const Graph &g) {
        for (bottom = g.yl; g.at(g.xl, bottom - 1) == kAxes; --bottom) {
        }
        const auto sy = [&](int j) { return bottom + (g.yu - bottom) * j / 99; };
        return g.yu - g.yl > 100 && g.yl - bottom > 100 && g.near(g.sx(1, 99), sy(1), kRed) &&
               g.near(g.sx(98, 99), sy(98), kRed);
    };
    const Graph g = grab(x, area, ramp);
    ASSERT_TRUE(ramp(g)) << v.process().output();
    EXPECT_EQ(red_outside(g, bottom), 0);

    const auto runs = printed_curves();
    ASSERT_EQ(runs.size(), 1u) << v.process().output();
    ASSERT_EQ(runs[0].size(), kN);
    for (std::size_t k = 1; k < kN; ++k) EXPECT_GT(runs[0][k].y, runs[0][k - 1].y);

    const Workbook w = saved();
    for (unsigned j = 0; j < kN; ++j) {
        const std::string cell = "B" + std::to_string(6 + j);
        ASSERT_TRUE(w.has(cell)) << cell;
        EXPECT_NEAR(w.number(cell) / 1e300, value(j) / 1e300, 1e-12) << cell;
    }
    finish();
}

TEST_F(GraphValues, UnsignedWordsAreShownPrintedAndSavedUnsigned) {
    // A ramp of unsigned 32-bit words to 2^32 - 1, with 2^31 at 49 (still
    // rising): read signed, the upper half would fall below zero.
    ModuleWriter m(DATA_LONG, kN, 1);
    const auto value = [](unsigned j) -> std::uint32_t {
        return j == 49 ? 2147483648u : static_cast<std::uint32_t>(4294967295.0 * j / (kN - 1));
    };
    for (unsigned j = 0; j < kN; ++j) m.set<std::uint32_t>(j, 0, 0, value(j));
    open(m);
    const auto ramp = [&value](const Graph &g) {
        for (unsigned j : {5u, 49u, 70u, 98u})
            if (!g.near(g.sx(j, 99), g.sy(value(j) / 4294967295.0, 1), kRed)) return false;
        return true;
    };
    const Graph g = grab(x, area, ramp);
    ASSERT_TRUE(ramp(g)) << v.process().output();
    EXPECT_EQ(red_outside(g, g.yl), 0);

    const auto runs = printed_curves();
    ASSERT_EQ(runs.size(), 1u) << v.process().output();
    ASSERT_EQ(runs[0].size(), kN);
    for (std::size_t k = 1; k < kN; ++k) EXPECT_GT(runs[0][k].y, runs[0][k - 1].y) << k;

    const Workbook w = saved();
    for (unsigned j : {0u, 48u, 49u, 50u, 98u, 99u}) {
        const std::string cell = "B" + std::to_string(6 + j);
        ASSERT_TRUE(w.has(cell)) << cell;
        EXPECT_EQ(w.number(cell), static_cast<double>(value(j))) << cell;
    }
    finish();
}

TEST_F(GraphValues, AutoscaleCoversFiniteDataUpToTheLargestDouble) {
    constexpr double kMax = std::numeric_limits<double>::max();
    constexpr unsigned kPoints = 41;
    struct Case {
        const char *what;
        std::function<double(unsigned)> value;
        double lo; // the bottom of the range autoscale takes (the top: kMax)
    };
    const Case cases[] = {
        {"-max to max", [](unsigned j) { return kMax * (j / 20.0 - 1.0); }, -kMax},
        {"1E308 to max", [](unsigned j) { return 1e308 + (kMax - 1e308) * (j / (kPoints - 1.0)); },
         0.0},
    };
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        ModuleWriter m(DATA_DOUBLE, kPoints, 1);
        for (unsigned j = 0; j < kPoints; ++j) m.set<double>(j, 0, 0, cs.value(j));
        ASSERT_EQ(c->command("module open " + m.name.q() + " display1d"),
                  "* " + std::to_string(&cs - cases) + "\n");
        area = area_of(x, m.name.name);
        top = x.toplevels(m.name.name).at(0);
        // Each point at its height between the bottom of the y axis (the
        // range's low end) and its top (the largest double).
        int bottom = 0;
        const auto drawn = [&](const Graph &g) {
            // Below the x axis the y axis runs on only when the range does.
            bottom = g.yl;
            while (cs.lo < 0 && g.at(g.xl, bottom - 1) == kAxes) --bottom;
            for (unsigned j : {1u, 20u, 39u}) {
                const double f = (0.5 * cs.value(j) - 0.5 * cs.lo) / (0.5 * kMax - 0.5 * cs.lo);
                const int y = bottom + static_cast<int>(f * (g.yu - bottom));
                if (!g.near(g.sx(j, kPoints - 1), y, kRed)) return false;
            }
            return true;
        };
        const Graph g = grab(x, area, drawn);
        ASSERT_TRUE(drawn(g)) << v.process().output();
        EXPECT_EQ(red_outside(g, bottom), 0);

        // Print draws every point, rising, over the same share of the height.
        const auto runs = printed_curves();
        ASSERT_EQ(runs.size(), 1u) << v.process().output();
        ASSERT_EQ(runs[0].size(), kPoints);
        for (std::size_t k = 1; k < kPoints; ++k) EXPECT_GT(runs[0][k].y, runs[0][k - 1].y) << k;
    }
    finish();
}

TEST_F(GraphValues, AxisTitlesStandApartFromTheTickLabelsTheYTitleTurned) {
    // Values to 4E29, the y title "COUNTS".
    ModuleWriter m(DATA_FLOAT, kN, 1);
    std::strcpy(m.header()->z_label, "COUNTS");
    for (unsigned j = 0; j < kN; ++j) m.set<float>(j, 0, 0, static_cast<float>(4e27 * j));
    open(m);
    const Graph g = grab(x, area, [](const Graph &) { return true; });
    ASSERT_TRUE(g.axes_found);
    // Left of the y axis and its ticks, above the origin label: columns
    // with anything drawn, in runs.  The frame is the 4 columns at the left.
    struct Run {
        int x0, x1, y0, y1;
    };
    std::vector<Run> runs;
    for (int px = 4; px < g.xl - 9; ++px) {
        int y0 = -1, y1 = -1;
        for (int y = g.yl + 20; y <= g.yu; ++y)
            if (g.at(px, y) != 0) {
                if (y0 < 0) y0 = y;
                y1 = y;
            }
        if (y0 < 0) continue;
        if (!runs.empty() && runs.back().x1 == px - 1) {
            Run &r = runs.back();
            r.x1 = px;
            r.y0 = std::min(r.y0, y0);
            r.y1 = std::max(r.y1, y1);
        } else {
            runs.push_back({px, px, y0, y1});
        }
    }
    // The title (upright: taller than wide) first, then the labels (their
    // glyphs' columns), apart.
    ASSERT_GE(runs.size(), 2u) << v.process().output();
    const Run &title = runs.front();
    EXPECT_GT(title.y1 - title.y0, 2 * (title.x1 - title.x0));
    EXPECT_GT(title.y1 - title.y0, 30);
    EXPECT_GE(runs[1].x0 - title.x1, 3);
    EXPECT_GT(runs.back().x1 - runs[1].x0, 25); // "3.5e+29" and the like

    // Below the x axis and its ticks: rows with anything drawn, in runs;
    // the x labels first, then the x title, apart.
    std::vector<std::pair<int, int>> rows; // (top, bottom)
    for (int y = g.yl - 10; y > 0; --y) {
        bool ink = false;
        for (int px = g.xl + 1; px <= g.xr && !ink; ++px) ink = g.at(px, y) != 0;
        if (!ink) continue;
        if (!rows.empty() && rows.back().second == y + 1)
            rows.back().second = y;
        else
            rows.emplace_back(y, y);
    }
    ASSERT_GE(rows.size(), 2u);
    EXPECT_GE(rows[0].second - rows[1].first, 2) << "x labels and x title meet";
    finish();
}

} // namespace
