// Every number an export writes reads back as the value it was: the cells
// of a workbook (and its chart's cache of them) and the values of an ASCII
// file, for doubles that 16 significant digits or the float range lose, and
// for floats written as floats.

#include "double_image.h"
#include "ko_test/tempdir.h"
#include "plot_files.h"
#include "views/graph_fixture.h"
#include "vyld/output/write.h"
#include "vyld/output/write_state.h"
#include "vyld/views/graph/hpgl_plot.h"
#include "vyld/views/graph/plot_xlsx.h"
#include "vyld/views/graph/xlsx_exact.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>

namespace {

using namespace graph_test;
using namespace plot_files;

struct ExactExports : GraphFixture {
    ko_test::TempDir dir;
    std::filesystem::path was;

    void SetUp() override {
        GraphFixture::SetUp();
        was = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
    }
    void TearDown() override {
        std::filesystem::current_path(was);
        GraphFixture::TearDown();
    }
};

std::uint64_t bits(double v) {
    return std::bit_cast<std::uint64_t>(v);
}

// The texts of column `col` from row `first` (1-based) on.
std::vector<std::string> column(const Workbook &w, const char *col, int first, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(w.at(col + std::to_string(first + int(i))));
    return out;
}

TEST_F(ExactExports, WorkbookCellsAndChartCacheReadBackBitForBit) {
    const std::vector<double> values = hard_doubles();
    const int n = static_cast<int>(values.size());
    DoubleImage d(n, 1, values);
    MemImage f(
        n, 1, [](int x, int) { return 0.1 * x; }, "floats");
    open({{d.img->inum, 0, 0, 0}, {f.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    ASSERT_EQ(write_plot_xlsx(wd, "test.xlsx"), 0);
    const Workbook w(dir / "test.xlsx");
    ASSERT_TRUE(w.ok());
    // Two curves: labels in rows 3 and 4, column labels in row 6, values
    // from row 7; the doubles in column B, the floats in column C.
    const auto b = column(w, "B", 7, values.size());
    const auto c = column(w, "C", 7, values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_FALSE(b[i].empty()) << "row " << 7 + i;
        EXPECT_EQ(bits(std::strtod(b[i].c_str(), nullptr)), bits(values[i]))
            << "B" << 7 + i << " = " << b[i];
        // A float reads back as that float, in its own shortest text.
        const float want = static_cast<float>(0.1 * static_cast<double>(i));
        EXPECT_EQ(std::strtof(c[i].c_str(), nullptr), want) << "C" << 7 + i << " = " << c[i];
        EXPECT_LE(c[i].size(), 10u) << c[i];
    }
    // The chart's cache of column B holds the same texts, point by point.
    const auto series = between(w.chart, "<c:yVal>", "</c:yVal>");
    ASSERT_EQ(series.size(), 2u);
    const auto cached = between(series[0], "<c:v>", "</c:v>");
    ASSERT_EQ(cached.size(), values.size());
    EXPECT_EQ(cached, b);
}

TEST(XlsxExact, SheetAndChartRewriting) {
    vyld_xlsx::ExactCells cells;
    cells.set(6, 1, "0.30000000000000004");
    cells.set(7, 1, "1.7976931348623157e+308");
    cells.set(0, 27, "1");
    int row = 0, col = 0;
    struct Ref {
        const char *text;
        bool ok;
        int row, col;
    };
    for (const Ref &r : {Ref{"B7", true, 6, 1}, Ref{"$AB$1", true, 0, 27}, Ref{"A0", false, 0, 0},
                         Ref{"7", false, 0, 0}, Ref{"B7x", false, 0, 0}}) {
        EXPECT_EQ(vyld_xlsx::parse_cell_ref(r.text, row, col), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(std::pair(row, col), std::pair(r.row, r.col)) << r.text;
        }
    }
    // Number cells listed take their text; strings, formulas and cells not
    // listed stay as they were.
    const std::string sheet = R"(<row r="7"><c r="A7"><v>0</v></c><c r="B7" s="1"><v>0.3</v></c>)"
                              R"(<c r="C7" t="s"><v>0.3</v></c></row><row r="8"><c r="B8">)"
                              R"(<v>1.797693134862316E+308</v></c><c r="AB1"/></row>)";
    EXPECT_EQ(vyld_xlsx::exact_sheet_xml(sheet, cells),
              R"(<row r="7"><c r="A7"><v>0</v></c><c r="B7" s="1"><v>0.30000000000000004</v></c>)"
              R"(<c r="C7" t="s"><v>0.3</v></c></row><row r="8"><c r="B8">)"
              R"(<v>1.7976931348623157e+308</v></c><c r="AB1"/></row>)");
    const std::string chart =
        R"(<c:numRef><c:f>Data!$B$7:$B$8</c:f><c:numCache><c:ptCount val="2"/>)"
        R"(<c:pt idx="0"><c:v>0.3</c:v></c:pt><c:pt idx="1"><c:v>1.797693134862316E+308</c:v>)"
        R"(</c:pt></c:numCache></c:numRef><c:numRef><c:f>Other!$B$7:$B$8</c:f><c:numCache>)"
        R"(<c:pt idx="0"><c:v>0.3</c:v></c:pt></c:numCache></c:numRef>)";
    EXPECT_EQ(
        vyld_xlsx::exact_chart_xml(chart, "Data", cells),
        R"(<c:numRef><c:f>Data!$B$7:$B$8</c:f><c:numCache><c:ptCount val="2"/>)"
        R"(<c:pt idx="0"><c:v>0.30000000000000004</c:v></c:pt><c:pt idx="1"><c:v>1.7976931348623157e+308</c:v>)"
        R"(</c:pt></c:numCache></c:numRef><c:numRef><c:f>Other!$B$7:$B$8</c:f><c:numCache>)"
        R"(<c:pt idx="0"><c:v>0.3</c:v></c:pt></c:numCache></c:numRef>)");
}

TEST_F(ExactExports, AsciiValuesReadBackBitForBit) {
    const std::vector<double> values = hard_doubles();
    const int n = static_cast<int>(values.size());
    DoubleImage d(n, 1, values);
    MemImage f(
        n, 1, [](int x, int) { return 0.1 * x; }, "floats");
    std::snprintf(outname, sizeof outname, "%s", (dir / "test.asc").c_str());
    // Plain row layout: one value per line.
    ASSERT_EQ(output_ascii(d.img->inum, 0, 0, n - 1, 0, 0, 0), 0);
    auto lines = lines_of(ko_test::read_file(dir / "test.asc"));
    ASSERT_EQ(lines.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(bits(std::strtod(lines[i].c_str(), nullptr)), bits(values[i])) << lines[i];
    ASSERT_EQ(output_ascii(f.img->inum, 0, 0, n - 1, 0, 0, 0), 0);
    lines = lines_of(ko_test::read_file(dir / "test.asc"));
    ASSERT_EQ(lines.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(std::strtof(lines[i].c_str(), nullptr),
                  static_cast<float>(0.1 * static_cast<double>(i)))
            << lines[i];
}

} // namespace

namespace {

// A print of data up to the largest doubles: every position lies around
// the page, the clip windows on it, the axes have labels, and the curve is
// drawn point for point in the order of its values.
TEST_F(ExactExports, PrintAtTheLargestDoublesStaysOnThePage) {
    constexpr double max = std::numeric_limits<double>::max();
    for (const double top : {1e305, 1e306, 1.7e308, max}) {
        std::vector<double> values;
        for (int i = 0; i <= 100; ++i) values.push_back((i - 50) / 50.0 * top);
        DoubleImage d(101, 1, values);
        open({{d.img->inum, 0, 0, 0}});
        ASSERT_NE(wd, nullptr);
        ASSERT_EQ(hpgl_plot_1d(wd), 0) << top;
        const auto lines = lines_of(ko_test::read_file(dir / "plot.hp"));
        for (const std::string &l : lines) {
            if (l.rfind("IW", 0) == 0) {
                int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
                ASSERT_EQ(std::sscanf(l.c_str(), "IW%d,%d,%d,%d;", &x1, &y1, &x2, &y2), 4) << l;
                EXPECT_TRUE(x1 >= wd->ps_xl && x2 <= wd->ps_xr && y1 >= wd->ps_yl &&
                            y2 <= wd->ps_yu && x1 < x2 && y1 < y2)
                    << l << " top " << top;
            }
            // Positions stay within a page's size around the page (where
            // the clip window cuts what lies beyond the curve area).
            const double w = wd->ps_xr - wd->ps_xl, h = wd->ps_yu - wd->ps_yl;
            if (const auto m = move_of(l)) {
                EXPECT_TRUE(m->x >= wd->ps_xl - w && m->x <= wd->ps_xr + w &&
                            m->y >= wd->ps_yl - h && m->y <= wd->ps_yu + h)
                    << l << " top " << top;
            }
        }
        // The curve: 101 moves, rising from the bottom to the top of the
        // curve area.
        std::vector<Move> curve;
        for (const auto &r : move_runs(lines))
            if (r.size() == 101) curve = r;
        ASSERT_EQ(curve.size(), 101u) << top;
        // The autoscaled range may leave the outermost values beyond the
        // curve area, as the screen does; those within it lie inside.
        int inside = 0;
        for (std::size_t i = 1; i < curve.size(); ++i) {
            EXPECT_GE(curve[i].y, curve[i - 1].y) << i;
            inside +=
                curve[i].y > wd->ps_yl && curve[i].y < wd->ps_yu && curve[i].y > curve[i - 1].y;
        }
        int in_range = 0;
        for (double v : values) in_range += v > wd->min_y && v < wd->max_y;
        EXPECT_GE(in_range, 25) << top;
        EXPECT_GE(inside, in_range - 2) << top;
        // The axes: two lines and y labels of distinct values.
        const auto labels = labels_of(lines);
        std::set<std::string> y_labels;
        for (const auto &t : labels)
            if (t.find('e') != std::string::npos) y_labels.insert(t);
        EXPECT_GE(y_labels.size(), 3u) << top;
        for (auto &m : main_win)
            if (m) gtk_widget_destroy(m->gtk_window);
        gtkx::serve_pending();
        wd = nullptr;
    }
}

} // namespace

namespace {

// Tick labels of a range that is small beside its values carry the digits
// that tell them apart.
TEST_F(ExactExports, TickLabelsOfATinyRangeNeverRepeat) {
    for (const double base : {-1.0, 1e300, -123456.0}) {
        std::vector<double> values;
        for (int i = 0; i < 100; ++i) values.push_back(base + std::fabs(base) * 1e-9 * i);
        DoubleImage d(100, 1, values);
        open({{d.img->inum, 0, 0, 0}});
        ASSERT_NE(wd, nullptr);
        ASSERT_EQ(hpgl_plot_1d(wd), 0) << base;
        const auto lines = lines_of(ko_test::read_file(dir / "plot.hp"));
        // The y labels follow "LO18;" up to the x labels' first origin.
        const auto from = std::find(lines.begin(), lines.end(), "LO18;");
        ASSERT_NE(from, lines.end());
        std::vector<std::string> y_labels;
        for (auto it = from + 1; it != lines.end() && it->rfind("LO", 0) != 0; ++it)
            for (const auto &t : labels_of({*it})) y_labels.push_back(t);
        ASSERT_GE(y_labels.size(), 3u) << base;
        std::set<std::string> distinct(y_labels.begin(), y_labels.end());
        EXPECT_EQ(distinct.size(), y_labels.size()) << base << ": " << y_labels.front();
        for (auto &m : main_win)
            if (m) gtk_widget_destroy(m->gtk_window);
        gtkx::serve_pending();
        wd = nullptr;
    }
}

} // namespace
