// A finite value with no finite neighbour is drawn as a point, on the
// screen and in the print; values between such breaks still join.

#include "ko_test/tempdir.h"
#include "output/plot_files.h"
#include "views/graph_fixture.h"
#include "vyld/views/graph/hpgl_plot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

namespace {

using namespace graph_test;

constexpr std::uint32_t kRed = 0xff0000; // the first curve's colour

TEST_F(GraphFixture, ALonePointBetweenGapsIsDrawnOnScreenAndInPrint) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Lone points at 0 (an end), 5 (between NaNs) and 19 (the other end);
    // a joined run 10..12.
    const auto value = [nan](int x, int) {
        return x == 0 ? 2.0 : x == 5 ? 8.0 : x == 19 ? 4.0 : x >= 10 && x <= 12 ? 6.0 : nan;
    };
    MemImage m(20, 1, value, "lone");
    open({{m.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    wd->min_y = 0;
    wd->max_y = 10;
    const gtkx::Pixels p = render();
    const GraphMapping map = graph_mapping(wd, false);
    for (const int x : {0, 5, 19}) {
        const int px = static_cast<int>(map.sx(x));
        const int py = static_cast<int>(value(x, 0) * map.my + map.cy);
        EXPECT_GT(count(p, kRed, px - 1, px + 1, py - 1, py + 1), 0) << "point " << x;
    }
    // No line across the gaps after the lone point at 5, nor before the
    // run; the run is joined from its first point on.
    const int ylo = static_cast<int>(0 * map.my + map.cy),
              yhi = static_cast<int>(10 * map.my + map.cy);
    const auto column = [&](double x) { return static_cast<int>(map.sx(x)); };
    EXPECT_EQ(count(p, kRed, column(5) + 2, column(10) - 2, std::min(ylo, yhi), std::max(ylo, yhi)),
              0)
        << "a line across the gap";
    const int run_y = static_cast<int>(6 * map.my + map.cy);
    for (const double x : {10.5, 11.5})
        EXPECT_GT(count(p, kRed, column(x), column(x), run_y - 1, run_y + 1), 0)
            << "the run is not joined at " << x;

    ko_test::TempDir dir;
    const auto was = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    ASSERT_EQ(hpgl_plot_1d(wd), 0);
    const auto lines = plot_files::lines_of(ko_test::read_file(dir / "plot.hp"));
    std::filesystem::current_path(was);
    // Three dots (a move and a line to the same place) and the run of
    // three points.
    int dots = 0, threes = 0;
    for (const auto &r : plot_files::move_runs(lines)) {
        dots += r.size() == 2 && r[0].x == r[1].x && r[0].y == r[1].y && !r[0].down && r[1].down;
        threes += r.size() == 3 && r[0].y == r[1].y && r[1].y == r[2].y;
    }
    EXPECT_EQ(dots, 3);
    EXPECT_GE(threes, 1);
}

// Curves made only of breaks and lone points: each finite value a dot
// where it lies, no line drawn to or from a NaN, on the screen and in the
// print alike; a curve of NaNs alone draws nothing.
TEST_F(GraphFixture, CurvesOfBreaksAndLonePointsDrawOnlyTheirDots) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *what;
        std::vector<double> values;
    };
    const Case cases[] = {
        {"NaNs alone", {nan, nan, nan, nan, nan}},
        {"lone points one break apart", {nan, 3, nan, 5, nan, 7}},
        {"a lone point one break before a run", {2, nan, 6, 6, 6}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const int n = static_cast<int>(k.values.size());
        MemImage m(
            n, 1, [&](int x, int) { return k.values[std::size_t(x)]; }, "breaks");
        open({{m.img->inum, 0, 0, 0}});
        ASSERT_NE(wd, nullptr);
        wd->min_y = 0;
        wd->max_y = 10;
        const gtkx::Pixels p = render();
        const GraphMapping map = graph_mapping(wd, false);
        int finite = 0;
        for (int x = 0; x < n; ++x) {
            if (std::isnan(k.values[std::size_t(x)])) continue;
            ++finite;
            const int px = static_cast<int>(map.sx(x));
            const int py = static_cast<int>(k.values[std::size_t(x)] * map.my + map.cy);
            EXPECT_GT(count(p, kRed, px - 1, px + 1, py - 1, py + 1), 0) << "point " << x;
        }
        if (finite == 0)
            EXPECT_EQ(count(p, kRed, wd->cv_xl + 1, wd->cv_xr, wd->cv_yl + 1, wd->cv_yu), 0);
        // Nothing at the place of a NaN between two finite values.
        for (int x = 1; x + 1 < n; ++x) {
            const auto v = [&](int i) { return k.values[std::size_t(i)]; };
            if (!std::isnan(v(x)) || std::isnan(v(x - 1)) || std::isnan(v(x + 1))) continue;
            const int col = static_cast<int>(map.sx(x));
            EXPECT_EQ(count(p, kRed, col, col, wd->cv_yl + 1, wd->cv_yu), 0) << "a line at " << x;
        }

        ko_test::TempDir dir;
        const auto was = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        ASSERT_EQ(hpgl_plot_1d(wd), 0);
        const auto lines = plot_files::lines_of(ko_test::read_file(dir / "plot.hp"));
        std::filesystem::current_path(was);
        // Each lone point a dot.
        int dots = 0;
        for (const auto &r : plot_files::move_runs(lines)) {
            dots +=
                r.size() == 2 && r[0].x == r[1].x && r[0].y == r[1].y && !r[0].down && r[1].down;
        }
        int lone = 0;
        for (int x = 0; x < n; ++x) {
            const auto finite_at = [&](int i) {
                return i >= 0 && i < n && !std::isnan(k.values[std::size_t(i)]);
            };
            lone += finite_at(x) && !finite_at(x - 1) && !finite_at(x + 1);
        }
        EXPECT_EQ(dots, lone);
    }
}

} // namespace
