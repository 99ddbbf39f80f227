// Graph legends: the layout chosen from the number of curves, their titles
// and the size of the graph (with the room it takes from the curve area
// and the line it prints), the texts of legend lines, the entries drawn in
// each curve's colour, and a click on an entry that makes its curve bold.

#include "graph_fixture.h"
#include "vyld/frame/options.h"

#include <gtest/gtest.h>

namespace {

using namespace graph_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::string captured_stdout() {
    std::fflush(stdout);
    return GetCapturedStdout();
}

// A window record (no drawing area) over a 1000 x 574 picture, curve area
// inset by 4, showing the given curves.
struct Layout {
    WIN1D w;
    explicit Layout(const std::vector<std::pair<IMAGE *, int>> &curves) {
        w.ps_xr = 999;
        w.ps_yu = 573;
        w.cv_xl = w.cv_yl = 4;
        w.cv_xr = 995;
        w.cv_yu = 569;
        for (std::size_t c = 0; c < curves.size(); ++c) {
            w.curve[c].img = curves[c].first;
            w.curve[c].row = curves[c].second;
        }
    }
};

// The line naming the layout is a debugging line of -debug-1d.
struct Legend : Debug1dGraphFixture {};

TEST_F(Legend, TheLayoutFollowsTheCurvesAndTitlesAndTakesItsRoom) {
    // W = 99 characters, R = 35 lines, a quarter of the height Q = 8.
    MemImage a(4, 1, [](int, int) { return 1; }), b(4, 1, [](int, int) { return 1; }),
        c(4, 1, [](int, int) { return 1; });
    MemImage forty(
        4, 40, [](int, int) { return 1; },
        "A title of sixty characters for the forty rows of one image");
    img_set_text(forty.img->stitle, "s40");
    std::vector<std::unique_ptr<MemImage>> singles;
    for (int i = 0; i < 12; ++i)
        singles.push_back(std::make_unique<MemImage>(4, 1, [](int, int) { return 1; }));

    std::vector<std::pair<IMAGE *, int>> rows40, twelve;
    for (int r = 0; r < 40; ++r) rows40.emplace_back(forty.img, r);
    for (auto &s : singles) twelve.emplace_back(s->img, 0);

    struct Case {
        const char *what;
        std::vector<std::pair<IMAGE *, int>> curves;
        LegendType type;
        std::string line;
        int cv_yl, cv_xr, legend_x, legend_y, legend_cols;
    };
    const Case cases[] = {
        // Three lines below the graph: 16 pixels each and 8 more.
        {"three curves",
         {{a.img, 0}, {b.img, 0}, {c.img, 0}},
         SimpleBottom,
         " Simple legend at bottom\n",
         56,
         995,
         40,
         36,
         -1},
        // Grid: (99 - 3 - 2) / 8 = 11 boxes after the short title, 4 rows;
        // the full title leaves room for 4 (10 rows).
        {"forty rows", rows40, GridShort, "Grid (11, 4) legend with Short titles\n", 88, 995, 880,
         68, 11},
        // Twelve images need twelve grid rows: lines at the right, 3 + 8
        // characters for each.
        {"twelve images", twelve, RightFull, "Legended at right using Full titles, len=3\n", 4, 885,
         925, 549, -1},
    };
    for (const Case &k : cases) {
        Layout l(k.curves);
        CaptureStdout();
        plot_1d_setup_legend(&l.w);
        EXPECT_EQ(captured_stdout(), k.line) << k.what;
        EXPECT_EQ(l.w.legend_type, k.type) << k.what;
        EXPECT_EQ(l.w.cv_yl, k.cv_yl) << k.what;
        EXPECT_EQ(l.w.cv_xr, k.cv_xr) << k.what;
        EXPECT_EQ(l.w.legend_x, k.legend_x) << k.what;
        EXPECT_EQ(l.w.legend_y, k.legend_y) << k.what;
        if (k.legend_cols >= 0) {
            EXPECT_EQ(l.w.legend_cols, k.legend_cols) << k.what;
        }
    }
    Layout none({});
    EXPECT_EQ(count_grid_rows(&none.w, 0), 10000);
}

TEST_F(Legend, LineTextsJoinTitlesRowsAndLabelsWithinTheRoom) {
    const int base = num_from_one;
    MemImage one(
        4, 1, [](int, int) { return 0; }, "Spectrum twenty char");
    MemImage rows(
        4, 5, [](int, int) { return 0; }, "mem");
    MemImage longer(
        4, 5, [](int, int) { return 0; }, "A very long title here");
    img_set_text(longer.img->stitle, "short");
    MemImage labelled(
        4, 3, [](int, int) { return 0; }, "Detector image");
    labelled.set_labels({"chan", "0123456789", std::string(81, 'x')});
    MemImage halves(
        4, 2, [](int, int) { return 0; }, "ABCDEFGHIJ");
    halves.set_labels({"0123456789", ""});
    img_set_text(one.img->stitle, "S");
    const std::string r3 = std::to_string(2 + base);

    struct Case {
        IMAGE *img;
        int row;
        LegendType type;
        int maxlen;
        std::string text;
    };
    const Case cases[] = {
        {one.img, 0, SimpleBottom, 95, "Spectrum twenty char"},
        {one.img, 0, SimpleBottom, 10, "S"},
        {rows.img, 2, SimpleBottom, 95, "mem Y " + r3},
        {rows.img, 2, RightShort, 95, "mem:" + r3},
        // Too long: the short title, cut to the room less 4, and the row.
        {longer.img, 2, RightFull, 10, "short:" + r3},
        {labelled.img, 0, SimpleBottom, 95, "Detector image:chan"},
        // A short label keeps all of itself; the title gives way.
        {labelled.img, 0, SimpleBottom, 12, "Detecto:chan"},
        {labelled.img, 2, SimpleBottom, 95, "Detector image:TRUNCATED"},
        // Title and label share the excess of 9: the title gives up 5.
        {halves.img, 0, RightShort, 12, "ABCDE:012345"},
    };
    for (const Case &k : cases) {
        WIN1D w;
        w.legend_type = k.type;
        w.legend_maxlen = k.maxlen;
        CURVE_DEF cd;
        cd.img = k.img;
        cd.row = k.row;
        EXPECT_EQ(legend_line_text(&w, cd), k.text) << k.img->title << " row " << k.row;
    }
}

TEST_F(Legend, EntriesAreDrawnInTheCurveColoursAndAClickMakesOneBold) {
    MemImage m(16, 3, [](int x, int y) { return x * (y + 1); });
    open({{m.img->inum, 0, 0, 0}, {m.img->inum, 1, 0, 0}, {m.img->inum, 2, 0, 0}});
    ASSERT_NE(wd, nullptr);
    CaptureStdout();
    gtkx::Pixels p = render();
    EXPECT_NE(captured_stdout().find(" Simple legend at bottom\n"), std::string::npos);
    ASSERT_EQ(wd->legend_type, SimpleBottom);
    // The legend's room was taken from below the curve area.
    EXPECT_GE(wd->cv_yl, wd->ps_yl + 56);
    const int lx = wd->legend_x;
    for (int c = 0; c < 3; ++c) {
        const int y = wd->legend_y - 16 * c;
        const std::uint32_t colour = graph_rgb(c);
        // The swatch's outline and the line through it; open inside.
        EXPECT_EQ(at(p, lx - 24, y + 5), colour) << c;
        EXPECT_EQ(at(p, lx - 8, y + 5), colour) << c;
        EXPECT_EQ(at(p, lx - 16, y + 8), colour) << c;
        EXPECT_NE(at(p, lx - 16, y + 4), colour) << c;
        EXPECT_GE(wd->curve[static_cast<std::size_t>(c)].tag, 0);
    }
    const int thin = count(p, graph_rgb(1), wd->cv_xl, wd->cv_xr, wd->cv_yl, wd->cv_yu);

    // A click on the second swatch: the curve is bold, its swatch filled,
    // its line three pixels wide.
    const int y1 = wd->legend_y - 16;
    ASSERT_TRUE(mouse(lx - 16, y1 + 4, {"click", "1"}));
    ASSERT_TRUE(gtkx::pump_until([this] { return wd->curve[1].line_width == 3; }));
    p = render();
    EXPECT_EQ(at(p, lx - 16, y1 + 4), graph_rgb(1));
    EXPECT_GT(count(p, graph_rgb(1), wd->cv_xl, wd->cv_xr, wd->cv_yl, wd->cv_yu), 2 * thin);
    EXPECT_EQ(wd->curve[0].line_width, 1);

    // A second click makes it thin again.
    ASSERT_TRUE(mouse(lx - 16, y1 + 4, {"click", "1"}));
    ASSERT_TRUE(gtkx::pump_until([this] { return wd->curve[1].line_width == 1; }));
}

TEST_F(Legend, FortyRowsMakeAGridWhoseLastRowEndsAtTheRight) {
    MemImage m(
        8, 40, [](int x, int y) { return x + y; },
        "A title of sixty characters for the forty rows of one image");
    img_set_text(m.img->stitle, "s40");
    std::vector<Vector> list;
    for (int r = 0; r < 40; ++r) list.push_back(Vector{m.img->inum, r, 0, 0});
    open(list);
    ASSERT_NE(wd, nullptr);
    CaptureStdout();
    const gtkx::Pixels p = render();
    const std::string out = captured_stdout();
    ASSERT_TRUE(wd->legend_type == GridShort || wd->legend_type == GridFull) << out;
    const int cols = wd->legend_cols, grid_rows = (40 + cols - 1) / cols;
    ASSERT_GT(cols, 1);
    EXPECT_NE(out.find("Grid (" + std::to_string(cols) + ", " + std::to_string(grid_rows) +
                       ") legend with "),
              std::string::npos)
        << out;
    // Boxes of the first row in slots 0.. from the left of the grid; the
    // last row holds the rest, right-aligned.
    auto box_left = [&](int col) { return wd->legend_x - 80 * (cols - col) + 2; };
    const int y0 = wd->legend_y, y_last = wd->legend_y - 20 * (grid_rows - 1);
    EXPECT_EQ(at(p, box_left(0), y0 + 8), graph_rgb(0));
    const int in_last = 40 - cols * (grid_rows - 1);
    const int first_col = cols - in_last;
    EXPECT_EQ(at(p, box_left(first_col), y_last + 8), graph_rgb(40 - in_last));
    EXPECT_EQ(at(p, box_left(cols - 1), y_last + 8), graph_rgb(39));
    if (first_col > 0) {
        EXPECT_NE(at(p, box_left(0), y_last + 8), graph_rgb(40 - in_last));
    }
}

// The y labels and the y title (text colour, left of the axis) stay above
// a legend at the bottom (curve colours), lines or grid: the lowest label,
// on the bottom of the curve area, keeps its lower half out of the legend,
// with a row between them for the glyphs' soft edges.
TEST_F(Legend, NoAxisLabelIsDrawnUnderALegendAtTheBottom) {
    MemImage three(16, 3, [](int x, int y) { return x * (y + 1); });
    MemImage forty(8, 40, [](int x, int y) { return x + y; });
    struct Case {
        IMAGE *img;
        int rows;
        double lo, hi;
    };
    const Case cases[] = {
        {three.img, 3, -1e300, 1e300},  {three.img, 3, -1e300, 5e299}, {three.img, 3, -3, 7},
        {forty.img, 40, -1e300, 1e300}, {forty.img, 40, -3, 7},
    };
    for (const Case &k : cases) {
        std::vector<Vector> list;
        for (int r = 0; r < k.rows; ++r) list.push_back(Vector{k.img->inum, r, 0, 0});
        open(list);
        ASSERT_NE(wd, nullptr);
        wd->min_y = k.lo;
        wd->max_y = k.hi;
        CaptureStdout();
        const gtkx::Pixels p = render();
        captured_stdout();
        ASSERT_TRUE(wd->legend_type == SimpleBottom || wd->legend_type == GridFull ||
                    wd->legend_type == GridShort || wd->legend_type == GridTrunc);
        struct Box {
            int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
            void add(int x, int y) {
                x0 = std::min(x0, x), x1 = std::max(x1, x);
                y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
            bool empty() const { return x1 < 0; }
        };
        Box legend;
        const std::uint32_t text = palette_rgb(col_grf_text), back = palette_rgb(col_grf_back);
        // Label ink: the text colour, or a blend of it with the background
        // at the glyphs' soft edges.
        auto ink = [&](std::uint32_t c) {
            if (c == back) return false;
            int lo = 256, hi = -256;
            for (int sh : {16, 8, 0}) {
                const int b = back >> sh & 255, t = text >> sh & 255, v = c >> sh & 255;
                if (t == b) {
                    if (std::abs(v - b) > 6) return false;
                    continue;
                }
                const int f = 100 * (v - b) / (t - b);
                lo = std::min(lo, f), hi = std::max(hi, f);
            }
            return lo >= 0 && hi <= 100 && hi - lo <= 6;
        };
        const int axis_x = sx(0);
        for (int y = wd->ps_yl; y < wd->cv_yl; ++y)
            for (int x = wd->ps_xl + 4; x < p.width; ++x)
                for (int r = 0; r < k.rows; ++r)
                    if (at(p, x, y) == graph_rgb(r)) legend.add(x, y);
        char what[64];
        std::snprintf(what, sizeof what, "%d curves from %g", k.rows, k.lo);
        ASSERT_FALSE(legend.empty()) << what;
        // The legend reaches into the labels' columns: only rows keep the
        // two apart.
        EXPECT_LT(legend.x0, axis_x - 12) << what;

        // The rows of label ink above the legend, label by label.
        std::vector<std::pair<int, int>> bands; // first and last row
        for (int y = legend.y1 + 1; y < wd->cv_yu; ++y) {
            bool inked = false;
            for (int x = wd->ps_xl + 4; x < axis_x - 9 && !inked; ++x) inked = ink(at(p, x, y));
            if (!inked) continue;
            if (!bands.empty() && bands.back().second == y - 1)
                bands.back().second = y;
            else
                bands.emplace_back(y, y);
        }
        ASSERT_GE(bands.size(), 2u) << what;
        int tallest = 0;
        for (const auto &b : bands) tallest = std::max(tallest, b.second - b.first + 1);
        // The lowest label, centred on the lowest tick (the bottom of the
        // curve area), is whole (as tall as the tallest label, a glyph
        // may differ by one) and a row clear of the legend: a label half
        // under the legend loses its lower rows to the legend's
        // background.
        const auto lowest = bands.front();
        EXPECT_LE(lowest.first, wd->cv_yl) << what;
        EXPECT_GE(lowest.second, wd->cv_yl) << what;
        EXPECT_GE(lowest.second - lowest.first + 1, tallest - 1)
            << what << ": lowest label in rows " << lowest.first << ".." << lowest.second;
        EXPECT_GT(lowest.first, legend.y1 + 1)
            << what << ": label from row " << lowest.first << ", legend up to row " << legend.y1;
    }
}

} // namespace
