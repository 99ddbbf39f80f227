// The hardcopy of graph windows as "plot.hp", in the test's process on
// images held in memory: the file is read back line by line and its pen
// moves are checked against the window's data and ranges.

#include "ko_test/tempdir.h"
#include "plot_files.h"
#include "views/graph_fixture.h"
#include "vyld/frame/options.h"
#include "vyld/views/graph/hpgl_plot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

namespace {

using namespace graph_test;
using namespace plot_files;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

struct Hardcopy : GraphFixture {
    ko_test::TempDir dir;
    std::filesystem::path was;

    void SetUp() override {
        GraphFixture::SetUp();
        was = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
    }
    void TearDown() override {
        std::filesystem::current_path(was);
        num_from_one = 0;
        HPGLopts = HPGLOptions{};
        GraphFixture::TearDown();
    }
    std::string text() const { return ko_test::read_file(dir / "plot.hp"); }
    // Prints the window; the lines of the file.
    std::vector<std::string> print() {
        EXPECT_EQ(hpgl_plot_1d(wd), 0);
        return lines_of(text());
    }
    // The runs of pen moves of exactly n moves.
    static std::vector<std::vector<Move>> runs_of(const std::vector<std::string> &lines,
                                                  std::size_t n) {
        std::vector<std::vector<Move>> out;
        for (auto &r : move_runs(lines))
            if (r.size() == n) out.push_back(r);
        return out;
    }
};

// A curve's plotted points as x = x0 + i dx and y = y0 + a v(i).
struct Fit {
    double x0 = 0, dx = 0, y0 = 0, a = 0;
};
Fit fit_curve(const std::vector<Move> &run, const std::function<double(int)> &v) {
    Fit f;
    const std::size_t n = run.size();
    f.x0 = run[0].x;
    f.dx = (run[n - 1].x - run[0].x) / static_cast<double>(n - 1);
    // The two points of most different value give the scale.
    std::size_t lo = 0, hi = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (v(static_cast<int>(i)) < v(static_cast<int>(lo))) lo = i;
        if (v(static_cast<int>(i)) > v(static_cast<int>(hi))) hi = i;
    }
    f.a = (run[hi].y - run[lo].y) / (v(static_cast<int>(hi)) - v(static_cast<int>(lo)));
    f.y0 = run[lo].y - f.a * v(static_cast<int>(lo));
    return f;
}
// Every point lies on the fit (printed with six digits).
void expect_on(const std::vector<Move> &run, const Fit &f, const std::function<double(int)> &v) {
    for (std::size_t i = 0; i < run.size(); ++i) {
        EXPECT_NEAR(run[i].x, f.x0 + static_cast<double>(i) * f.dx, 0.01) << "point " << i;
        EXPECT_NEAR(run[i].y, f.y0 + f.a * v(static_cast<int>(i)), 0.01) << "point " << i;
    }
}

TEST_F(Hardcopy, OneCurveOfAHundredPointsBetweenPreambleAndEpilogue) {
    auto v = [](int x) { return double((x * 37) % 100 + 5); };
    MemImage m(
        100, 1, [&](int x, int) { return v(x); }, "hundred");
    open({{m.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    const int xl = wd->cv_xl, yl = wd->cv_yl, xr = wd->cv_xr, yu = wd->cv_yu;
    const std::string title = wd->title;

    const auto lines = print();
    ASSERT_GT(lines.size(), 10u);
    char sc[64], sr[64];
    std::snprintf(sc, sizeof sc, "SC0,%d,0,%d;", wd->ps_xr, wd->ps_yu);
    std::snprintf(sr, sizeof sr, "SR%g,%g;", 600.0 / wd->ps_xr, 1200.0 / wd->ps_yu);
    const std::vector<std::string> preamble{"\033%1B",
                                            "IN;DF;RO90;",
                                            "IP240,640,11000,8000;PA;",
                                            "SD1,277;SD7,52;SD2,1;SS;",
                                            "IP240,640,11000,8000;PA;",
                                            sc,
                                            sr,
                                            "PW0.2,1;"};
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 8), preamble);
    const std::string t = text();
    EXPECT_EQ(t.substr(t.size() - 7), "\033%1A!\n\f");

    // One pen-up and 99 pen-down moves, evenly spaced from the left to the
    // right edge of the curve area, at heights in proportion to the values
    // from 0 (bottom) to the autoscaled maximum 104 (under the title).
    const auto curves = runs_of(lines, 100);
    ASSERT_EQ(curves.size(), 1u);
    const auto &run = curves[0];
    EXPECT_FALSE(run[0].down);
    EXPECT_TRUE(std::all_of(run.begin() + 1, run.end(), [](const Move &m) { return m.down; }));
    const Fit f = fit_curve(run, v);
    expect_on(run, f, v);
    EXPECT_NEAR(run.back().x, wd->ps_xr - 4, 0.01);
    EXPECT_NEAR(f.y0 + f.a * wd->max_y, wd->ps_yu - 4 - 16, 0.01);
    // The axes (colour 243) and the curve (colour 245) are solid lines.
    EXPECT_GE(std::count(lines.begin(), lines.end(), "SP1;LT;"), 2);

    // The screen keeps its curve area and title.
    EXPECT_EQ(std::vector({wd->cv_xl, wd->cv_yl, wd->cv_xr, wd->cv_yu}),
              std::vector({xl, yl, xr, yu}));
    EXPECT_EQ(wd->title, title);
}

TEST_F(Hardcopy, DecimalTicksOfZeroToThousandOnFourHundredUnits) {
    MemImage m(100, 1, [](int x, int) { return x * 10.0; });
    open({{m.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    // Curve area 44 .. 444 in y: 4 + 40 below the x axis, 4 + 16 above.
    wd->legend_on = 0;
    wd->ps_yu = 464;
    wd->min_y = 0;
    wd->max_y = 1000;
    const auto lines = print();
    // 10, 20 and 50 (4, 8, 20 units) are too short; 100 (40 units) is taken,
    // with labels 7 wide (one more digit than the interval's), the 0 below
    // the origin, and minor ticks every 20.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PD;PR-8,0;PA;"), 11);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PD;PR-4,0;PA;"), 51);
    const auto labels = labels_of(lines);
    for (int v = 0; v <= 1000; v += 100) {
        char want[16];
        std::snprintf(want, sizeof want, "%7d", v);
        EXPECT_NE(std::find(labels.begin(), labels.end(), want), labels.end()) << want;
    }
    // The y axis runs from 44 to 444; the 100 tick stands at 84.
    const auto runs = move_runs(lines);
    ASSERT_GE(runs.size(), 3u);
    EXPECT_EQ(runs[1].front().y, 44);
    EXPECT_EQ(runs[1].back().y, 444);
    const int axis_x = static_cast<int>(runs[1].front().x);
    const std::string tick100 = "PU" + std::to_string(axis_x) + ",84;";
    const auto at = std::find(lines.begin(), lines.end(), tick100);
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(*(at + 1), "PD;PR-8,0;PA;");
}

// A manual range of Min Y = Max Y = 12 is drawn from 6 to 18 in the window;
// the plot spans the same range, with its axes, ticks and labels, and
// every point of the curve where that range puts it.
TEST_F(Hardcopy, AnEmptyManualRangeIsWidenedAsTheWindowWidensIt) {
    auto v = [](int x) { return 8.0 + x % 9; };
    MemImage m(
        40, 1, [&](int x, int) { return v(x); }, "flat");
    open({{m.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    wd->legend_on = 0;
    wd->min_y = wd->min_y_out = 12;
    wd->max_y = wd->max_y_out = 12;
    wd->markers_on = 1;
    wd->mark_xl = 5;
    wd->mark_xr = 30;
    wd->mark_yl = 10;
    wd->mark_yu = 14;
    const GraphMapping screen = graph_mapping(wd, false);
    EXPECT_EQ(screen.ymin, 6);
    EXPECT_EQ(screen.ymax, 18);

    CaptureStderr();
    const auto lines = print();
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err.find("give up axes"), std::string::npos) << err;
    // The axes: the x axis along the bottom (the range holds no 0), the y
    // axis from the height of 6 to that of 18, with major and minor ticks
    // and labels that hold 12.
    const auto runs = move_runs(lines);
    ASSERT_GE(runs.size(), 3u);
    const auto &y_axis = runs[1];
    ASSERT_EQ(y_axis.size(), 2u);
    const double y6 = y_axis.front().y, y18 = y_axis.back().y;
    EXPECT_GT(y18 - y6, 100);
    EXPECT_NEAR(runs[0].front().y, y6, 1);
    EXPECT_GE(std::count(lines.begin(), lines.end(), "PD;PR-8,0;PA;"), 2);
    EXPECT_GE(std::count(lines.begin(), lines.end(), "PD;PR-4,0;PA;"), 4);
    EXPECT_GE(std::count(lines.begin(), lines.end(), "PD;PR0,-8;PA;"), 2);
    const auto labels = labels_of(lines);
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const std::string &l) {
        return l.find_first_not_of(' ') != std::string::npos &&
               l.substr(l.find_first_not_of(' ')) == "12";
    }));
    // Every point of the curve, at the height the 6..18 range gives it.
    const auto curves = runs_of(lines, 40);
    ASSERT_EQ(curves.size(), 1u);
    for (int i = 0; i < 40; ++i)
        EXPECT_NEAR(curves[0][static_cast<std::size_t>(i)].y, y6 + (v(i) - 6) * (y18 - y6) / 12, 1)
            << "point " << i;
    // The marker lines: the vertical ones over the whole range drawn, the
    // horizontal ones at 10 and 14.
    const auto dash = std::find(lines.begin(), lines.end(), "LT4,2.0;");
    ASSERT_NE(dash, lines.end());
    const auto marks = move_runs(std::vector<std::string>(dash, lines.end()));
    ASSERT_EQ(marks.size(), 4u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(marks[static_cast<std::size_t>(k)][0].y, y6, 1) << k;
        EXPECT_NEAR(marks[static_cast<std::size_t>(k)][1].y, y18, 1) << k;
    }
    EXPECT_NEAR(marks[2][0].y, y6 + 4 * (y18 - y6) / 12, 1);
    EXPECT_NEAR(marks[3][0].y, y6 + 8 * (y18 - y6) / 12, 1);
}

TEST_F(Hardcopy, LegendRaisesTheCurveAreaAndRowsCountFromZero) {
    MemImage m(
        50, 4, [](int x, int y) { return x + y; }, "rows");
    open({{m.img->inum, 0, 0, 0}, {m.img->inum, 1, 0, 0}, {m.img->inum, 2, 0, 0}});
    ASSERT_NE(wd, nullptr);
    num_from_one = 1;
    struct Case {
        int legend_on;
        double axis_y; // the x axis at the bottom of the curve area plus 40
    };
    for (const Case c : {Case{1, 3 * 16 + 8 + 40}, Case{0, 4 + 40}}) {
        wd->legend_on = c.legend_on;
        const auto lines = print();
        const auto runs = move_runs(lines);
        ASSERT_GE(runs.size(), 2u);
        EXPECT_EQ(runs[0].front().y, c.axis_y) << "legend " << c.legend_on;
        const auto labels = labels_of(lines);
        const bool legend = std::find(labels.begin(), labels.end(), "rows row 2") != labels.end();
        EXPECT_EQ(legend, c.legend_on == 1);
        EXPECT_EQ(title_of(lines), "rows ROW 0, ROW 1, ROW 2");
    }
    // Legend lines 16 apart from 12 below the top of the legend room, text
    // 20 right of the curve area's edge.
    wd->legend_on = 1;
    const auto lines = print();
    for (int row = 0; row < 3; ++row) {
        const std::string label = "LBrows row " + std::to_string(row) + "\003";
        const auto at = std::find(lines.begin(), lines.end(), label);
        ASSERT_NE(at, lines.end()) << label;
        const auto pos = move_of(*(at - 1));
        ASSERT_TRUE(pos);
        EXPECT_EQ(pos->y, 3 * 16 - 12 - 16 * row);
    }
}

TEST_F(Hardcopy, ALongTitleIsCutInThePlotOnly) {
    MemImage m(50, 1, [](int x, int) { return x; });
    open({{m.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    wd->auto_title = 0;
    wd->title = std::string(400, 'T');
    const auto lines = print();
    const auto runs = move_runs(lines);
    ASSERT_FALSE(runs.empty());
    // The x axis runs from the left to the right edge of the curve area.
    const int width = static_cast<int>(runs[0].back().x) - static_cast<int>(runs[0].front().x);
    EXPECT_EQ(title_of(lines), std::string(static_cast<std::size_t>(width / 6), 'T'));
    EXPECT_LT(width / 6, 400);
    EXPECT_EQ(wd->title.size(), 400u);
}

TEST_F(Hardcopy, CurvesThatCannotBePlotted) {
    MemImage a(
        100, 1, [](int x, int) { return x; }, "a");
    MemImage b(
        30, 2, [](int x, int) { return x; }, "b");
    open({{a.img->inum, 0, 0, 0}, {b.img->inum, 0, 0, 0}, {b.img->inum, 1, 0, 0}});
    ASSERT_NE(wd, nullptr);
    // Channels 40..60: curve b (30 channels) has nothing there; a has 21 points.
    wd->min_x = 40;
    wd->max_x = 60;
    wd->fmin_x = 40;
    wd->fmax_x = 60;
    CaptureStderr();
    auto lines = print();
    std::string err = GetCapturedStderr();
    EXPECT_EQ(runs_of(lines, 21).size(), 1u);
    EXPECT_EQ(err.find("zoomed in so far"), std::string::npos) << err;

    // One channel shown: no segment.
    wd->min_x = wd->max_x = 50;
    wd->fmin_x = 49.5;
    wd->fmax_x = 50.5;
    CaptureStderr();
    lines = print();
    err = GetCapturedStderr();
    EXPECT_NE(err.find("You have zoomed in so far that there is less than one segment to plot\n"),
              std::string::npos)
        << err;
    for (const auto &r : move_runs(lines)) EXPECT_LE(r.size(), 2u);

    // An XY curve is not plotted; a curve whose row is past its image
    // leaves the window.
    wd->min_x = 0;
    wd->max_x = 99;
    wd->fmin_x = 0;
    wd->fmax_x = 99;
    wd->curve[1].plot_type = PLOT_XY;
    wd->curve[2].row = 5;
    CaptureStderr();
    lines = print();
    err = GetCapturedStderr();
    EXPECT_NE(err.find("Funny 1d graphs not implemented yet\n"), std::string::npos) << err;
    EXPECT_EQ(runs_of(lines, 100).size(), 1u);
    EXPECT_EQ(wd->curve[2].img, nullptr);
    EXPECT_EQ(rows(), std::vector({0, 0}));
}

TEST_F(Hardcopy, ACurveThatCannotBeReadLeavesTheOldPlotAndSaysWhy) {
    MemImage a(
        100, 1, [](int x, int) { return x; }, "a");
    MemImage gone(
        100, 2, [](int x, int) { return x; }, "gone");
    for (const int type : {PLOT_NORMAL, PLOT_DIG8}) {
        SCOPED_TRACE(type);
        open({{a.img->inum, 0, 0, 0}, {gone.img->inum, 1, 0, 0}}, type);
        ASSERT_NE(wd, nullptr);
        ko_test::write_file(dir / "plot.hp", "old plot\n");
        // The module under the curve went or was cut short since it was shown.
        const auto getfloat = gone.img->getfloat;
        const auto getint = gone.img->getintusr;
        gone.img->getfloat = [](IMAGE *, Coord, Coord, Coord) -> DFloat * { return nullptr; };
        gone.img->getintusr = [](IMAGE *, Coord, Coord, Coord) -> DLong * { return nullptr; };
        std::string why;
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(hpgl_plot_1d(wd, &why), -1);
        const std::string err = GetCapturedStderr(), out = GetCapturedStdout();
        const std::string line = "Cannot write output file plot.hp: row 1 of image " +
                                 std::to_string(gone.img->inum) + " ('gone') cannot be read";
        EXPECT_EQ(why, line);
        EXPECT_NE(out.find(line + "; the old file is kept\n"), std::string::npos) << out;
        EXPECT_NE(err.find(type == PLOT_NORMAL ? "ERROR: Cannot read floating data\n"
                                               : "ERROR: Cannot read integer data\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(text(), "old plot\n");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                                std::filesystem::directory_iterator()),
                  1);
        // Readable again: the plot is whole and takes the old file's place.
        gone.img->getfloat = getfloat;
        gone.img->getintusr = getint;
        CaptureStdout();
        EXPECT_EQ(hpgl_plot_1d(wd, &why), 0);
        GetCapturedStdout();
        EXPECT_EQ(text().substr(text().size() - 7), "\033%1A!\n\f");
        for (auto &m : main_win)
            if (m) gtk_widget_destroy(m->gtk_window);
        gtkx::serve_pending();
        wd = nullptr;
    }
}

TEST_F(Hardcopy, LogicTracesFollowEveryBit) {
    const std::vector<DLong> words{0x01, 0x03, 0x02, 0x00, 0x80};
    for (const auto &[type, bits] : {std::pair{PLOT_DIG8, 8}, {PLOT_DIG16, 16}, {PLOT_DIG32, 32}}) {
        MemImage m(5, 1, [&](int x, int) { return words[static_cast<std::size_t>(x)]; });
        open({{m.img->inum, 0, 0, 0}}, type);
        ASSERT_NE(wd, nullptr);
        wd->legend_on = 0;
        CaptureStdout();
        const auto lines = print();
        const std::string out = GetCapturedStdout();
        int s = 0, h = 0, n = 0;
        const std::size_t at = out.find("Num_bits=");
        ASSERT_NE(at, std::string::npos) << out;
        ASSERT_EQ(std::sscanf(out.c_str() + at, "Num_bits=%d, Trace Y spacing = %d, height = %d",
                              &n, &s, &h),
                  3);
        EXPECT_EQ(n, bits);
        EXPECT_EQ(h, 2 * s / 3);

        // After the curve's pen: one segment per channel and bit, from the
        // level of the previous word to this channel's x, then up or down
        // where the bit changes.
        const auto lo1 = std::find(lines.rbegin(), lines.rend(), "LO1;");
        ASSERT_NE(lo1, lines.rend());
        const auto segs = move_runs(std::vector<std::string>(lo1.base(), lines.end()));
        ASSERT_EQ(segs.size(), static_cast<std::size_t>(5 * bits));
        const double base0 = segs[0][0].y;
        std::uint32_t prev = 0;
        for (std::size_t ch = 0; ch < 5; ++ch) {
            const auto word = static_cast<std::uint32_t>(words[ch]);
            for (int j = 0; j < bits; ++j) {
                const auto &seg =
                    segs[ch * static_cast<std::size_t>(bits) + static_cast<std::size_t>(j)];
                const double base = base0 + s * j;
                const bool was = (prev >> j) & 1, now = (word >> j) & 1;
                ASSERT_EQ(seg.size(), was != now ? 3u : 2u) << "channel " << ch << " bit " << j;
                EXPECT_EQ(seg[0].y, base + (was ? h : 0));
                EXPECT_EQ(seg[1].y, base + (was ? h : 0));
                EXPECT_EQ(seg.back().y, base + (now ? h : 0));
                EXPECT_EQ(seg[1].x, seg.back().x);
                if (ch > 0) {
                    EXPECT_EQ(seg[0].x, segs[(ch - 1) * bits][1].x);
                }
            }
            prev = word;
        }
        for (auto &mw : main_win)
            if (mw) gtk_widget_destroy(mw->gtk_window);
        gtkx::serve_pending();
    }
}

TEST_F(Hardcopy, MarkersStandWhereTheCurveValuesMap) {
    auto v = [](int x) { return double(x); };
    MemImage m(100, 1, [&](int x, int) { return v(x); });
    open({{m.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    wd->markers_on = 1;
    wd->mark_xl = 20;
    wd->mark_xr = 70;
    wd->mark_yl = 10;
    wd->mark_yu = 50;
    const auto lines = print();
    const auto curve = runs_of(lines, 100);
    ASSERT_EQ(curve.size(), 1u);
    const Fit f = fit_curve(curve[0], v);

    // Colour 253 as dash pattern 2, dash-dot markers, then solid again.
    const auto pen = std::find(lines.begin(), lines.end(), "SP1;LT2,1.0;");
    ASSERT_NE(pen, lines.end());
    ASSERT_EQ(*(pen + 1), "LT4,2.0;");
    const std::vector<std::string> after(pen + 2, pen + 10);
    EXPECT_EQ(*(pen + 10), "LT4;");
    const auto marks = move_runs(after);
    ASSERT_EQ(marks.size(), 4u);
    auto sx = [&](double x) { return f.x0 + x * f.dx; };
    auto sy = [&](double y) { return f.y0 + f.a * y; };
    const double want[4][4] = {
        {sx(20), sy(wd->min_y), sx(20), sy(wd->max_y)},
        {sx(70), sy(wd->min_y), sx(70), sy(wd->max_y)},
        {sx(0), sy(10), sx(99), sy(10)},
        {sx(0), sy(50), sx(99), sy(50)},
    };
    for (std::size_t k = 0; k < 4; ++k) {
        ASSERT_EQ(marks[k].size(), 2u);
        EXPECT_NEAR(marks[k][0].x, want[k][0], 0.01) << k;
        EXPECT_NEAR(marks[k][0].y, want[k][1], 0.01) << k;
        EXPECT_NEAR(marks[k][1].x, want[k][2], 0.01) << k;
        EXPECT_NEAR(marks[k][1].y, want[k][3], 0.01) << k;
    }
}

TEST_F(Hardcopy, TheCorrectedValuesArePlotted) {
    // Data x, background x^2 / 100 subtracted at factor 1: the plot follows
    // x - x^2 / 100, which the raw data do not.
    MemImage m(100, 1, [](int x, int) { return x; });
    MemImage bg(
        100, 1, [](int x, int) { return x * x / 100.0; }, "bg");
    open({{m.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    wd->bg_inum = bg.img->inum;
    wd->bg_row = 0;
    wd->bg_scale = 1;
    auto corrected = [](int x) { return x - x * x / 100.0; };
    const auto curve = runs_of(print(), 100);
    ASSERT_EQ(curve.size(), 1u);
    expect_on(curve[0], fit_curve(curve[0], corrected), corrected);
}

TEST_F(Hardcopy, PensOfTheCurveColours) {
    struct Case {
        int pens, colour;
        const char *line;
    };
    const Case cases[] = {
        {1, 243, "SP1;LT;"},      {1, 244, "SP1;LT;"},      {1, 245, "SP1;LT;"},
        {1, 246, "SP1;LT2,1.0;"}, {1, 252, "SP1;LT8,1.0;"}, {1, 253, "SP1;LT2,1.0;"},
        {1, 254, "SP1;LT;"},      {2, 246, "SP1;LT;"},      {2, 253, "SP1;LT;"},
    };
    ASSERT_GT(HPGLstart(0, 0, 100, 100), 0);
    for (const Case &c : cases) {
        HPGLopts.num_pens = c.pens;
        HPGLpencolour(c.colour);
    }
    ASSERT_GT(HPGLstop(), 0);
    const auto lines = lines_of(text());
    ASSERT_EQ(lines.size(), 8 + std::size(cases) + 2);
    for (std::size_t k = 0; k < std::size(cases); ++k)
        EXPECT_EQ(lines[8 + k], cases[k].line) << cases[k].pens << " pens, " << cases[k].colour;
}

TEST_F(Hardcopy, AFileThatCannotBeOpenedStopsThePlot) {
    MemImage m(100, 1, [](int x, int) { return x; });
    open({{m.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    std::filesystem::create_directory(dir / "plot.hp");
    CaptureStdout();
    EXPECT_EQ(hpgl_plot_1d(wd), -1);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Cannot open output file plot.hp. Errno = " + std::to_string(EISDIR) +
                       ": is a directory\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(hpgl_open_errno, EISDIR);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "plot.hp"));
    // Nothing is written while no plot is open.
    EXPECT_EQ(HPGLmove_to(1, 2), -1);
    EXPECT_EQ(HPGLstop(), -1);
    EXPECT_EQ(hpgl_plot_1d(nullptr), 1);
}

} // namespace

// ---- Reading a whole plot back

// What the plot draws, replayed from its instructions: the pen's lines
// (absolute moves, relative pen-down moves) and each label with the
// pen's place and the label origin in force.
struct Replay {
    struct Label {
        double x = 0, y = 0;
        int origin = 1;
        std::string text;
    };
    struct Line {
        double x0, y0, x1, y1;
    };
    std::vector<Label> labels;
    std::vector<Line> lines;

    explicit Replay(const std::vector<std::string> &file) {
        double x = 0, y = 0;
        int origin = 1;
        for (const std::string &l : file) {
            if (const auto m = move_of(l)) {
                if (m->down) lines.push_back({x, y, m->x, m->y});
                x = m->x, y = m->y;
            } else if (std::sscanf(l.c_str(), "LO%d;", &origin) == 1) {
            } else if (l.rfind("PD;PR", 0) == 0) {
                double dx = 0, dy = 0;
                if (std::sscanf(l.c_str(), "PD;PR%lf,%lf;", &dx, &dy) == 2)
                    lines.push_back({x, y, x + dx, y + dy}), x += dx, y += dy;
            } else if (l.rfind("LB", 0) == 0 && l.back() == '\003') {
                labels.push_back({x, y, origin, l.substr(2, l.size() - 3)});
            }
        }
    }
    // The labels of one origin.
    std::vector<Label> with(int origin) const {
        std::vector<Label> out;
        for (const Label &b : labels)
            if (b.origin == origin) out.push_back(b);
        return out;
    }
};

// A label's box: characters 6 units wide with their spacing (7.2 a
// character for the placing of the x labels) and 12 high, placed by the
// label origin (1..9 of a 3 x 3 grid, 11..19 the same a half character
// off).
struct Box {
    double x0, y0, x1, y1;
    bool overlaps(const Box &o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};
Box box_of(const Replay::Label &b) {
    const double w = 7.2 * static_cast<double>(b.text.size()), h = 12;
    const int o = b.origin > 10 ? b.origin - 10 : b.origin;
    const double x0 = o <= 3 ? b.x : o <= 6 ? b.x - w / 2 : b.x - w;
    const double y0 = o % 3 == 1 ? b.y : o % 3 == 2 ? b.y - h / 2 : b.y - h;
    return {x0, y0, x0 + w, y0 + h};
}

// Three curves of known values under a legend: the read-back plot holds
// the axes where the curves' mapping puts 0 and the range's ends, every y
// label's value at its tick's height and every x label's under its tick,
// the points of each curve on that mapping, and no label in the legend's
// lines.
TEST_F(Hardcopy, TheReadBackPlotAgreesWithTheGraph) {
    auto v = [](int x, int y) { return (x % 7) - 3.0 + y; };
    MemImage m(
        30, 3, [&](int x, int y) { return v(x, y); }, "known");
    open({{m.img->inum, 0, 0, 0}, {m.img->inum, 1, 0, 0}, {m.img->inum, 2, 0, 0}});
    ASSERT_NE(wd, nullptr);
    struct Range {
        double lo, hi, step; // the y range and its tick interval
    };
    for (const Range r : {Range{-3, 7, 1}, Range{-1e300, 1e300, 2e299}, Range{-5, 5, 1}}) {
        wd->legend_on = 1;
        wd->min_y = r.lo;
        wd->max_y = r.hi;
        const Replay plot(print());
        char what[64];
        std::snprintf(what, sizeof what, "range %g..%g", r.lo, r.hi);

        // The curves: runs of 30 moves, x evenly spaced, y = y0 + a v.
        const auto curves = runs_of(lines_of(text()), 30);
        ASSERT_EQ(curves.size(), 3u) << what;
        Fit f;
        for (int row = 0; row < 3; ++row) {
            auto vr = [&](int x) { return v(x, row); };
            const Fit g = fit_curve(curves[static_cast<std::size_t>(row)], vr);
            if (r.hi - r.lo < 100) expect_on(curves[static_cast<std::size_t>(row)], g, vr);
            if (row == 0) f = g;
        }
        const double a = (r.hi - r.lo < 100) ? f.a : 0;
        // The y mapping from the axis: the first line is the x axis, the
        // second the y axis from the range's low end to its high end.
        ASSERT_GE(plot.lines.size(), 2u);
        const auto &x_axis = plot.lines[0], &y_axis = plot.lines[1];
        EXPECT_EQ(y_axis.x0, y_axis.x1) << what;
        const double my = (y_axis.y1 - y_axis.y0) / (r.hi - r.lo);
        auto height = [&](double value) { return y_axis.y0 + (value - r.lo) * my; };
        if (a != 0) {
            EXPECT_NEAR(my, a, 1e-3) << what;
            EXPECT_NEAR(height(0), f.y0, 0.01) << what;
        }
        EXPECT_NEAR(x_axis.y0, height(0), 0.5) << what;
        EXPECT_EQ(x_axis.y0, x_axis.y1) << what;
        EXPECT_NEAR(x_axis.x0, y_axis.x0, 0.5) << what; // the x range starts at 0
        EXPECT_NEAR(curves[0][0].x, y_axis.x0, 0.01) << what;
        EXPECT_NEAR(curves[0].back().x, x_axis.x1, 0.01) << what;

        // The y labels: one for each tick of the interval from the low end
        // to the high end, each at its value's height (0 below the axis).
        const auto ylabels = plot.with(18);
        ASSERT_EQ(ylabels.size(), static_cast<std::size_t>(std::lround((r.hi - r.lo) / r.step)) + 1)
            << what;
        for (std::size_t i = 0; i < ylabels.size(); ++i) {
            const double value = std::stod(ylabels[i].text);
            EXPECT_NEAR(value, r.lo + static_cast<double>(i) * r.step, r.step * 1e-9) << what;
            EXPECT_NEAR(ylabels[i].y, height(value) - (value == 0 ? 20 : 0), 0.5)
                << what << " label " << ylabels[i].text;
            EXPECT_NEAR(ylabels[i].x, y_axis.x0 - 12, 0.5) << what;
        }
        // The x labels: each value under its tick, 12 below the x axis.
        const double mx = (curves[0].back().x - curves[0][0].x) / 29;
        for (int o : {13, 16, 19})
            for (const auto &b : plot.with(o)) {
                const double value = std::stod(b.text);
                EXPECT_NEAR(b.y, x_axis.y0 - 12, 0.01) << what << " x label " << b.text;
                if (o == 16)
                    EXPECT_NEAR(b.x, y_axis.x0 + value * mx, 0.5) << what << " x label " << b.text;
            }

        // The legend's lines (below the curve area) and no axis label or
        // axis title in them.
        std::vector<Box> legend;
        for (const auto &b : plot.with(1))
            if (b.text.rfind("known row", 0) == 0) legend.push_back(box_of(b));
        ASSERT_EQ(legend.size(), 3u) << what;
        for (const auto &b : plot.labels) {
            if (b.text.rfind("known", 0) == 0) continue; // the legend and the title
            for (const Box &l : legend)
                EXPECT_FALSE(box_of(b).overlaps(l))
                    << what << ": label " << b.text << " at " << b.x << "," << b.y;
        }
    }
}
