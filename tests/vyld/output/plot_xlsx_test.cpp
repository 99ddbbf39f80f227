// Graph windows saved as workbooks, in the test's process on images held
// in memory: the workbook is unzipped and its sheet, chart and drawing are
// read back.

#include "ko_test/tempdir.h"
#include "plot_files.h"
#include "views/graph_fixture.h"
#include "vyld/frame/options.h"
#include "vyld/views/graph/plot_xlsx.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace graph_test;
using namespace plot_files;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Opens graph windows over in-memory images, exports them with write_plot_xlsx and checks the
// cells, series, chart texts and axis ranges read back from the result. A test fills a MemImage,
// calls open(), and then reaches the window through wd, where it may alter curves, limits or
// normalisation before save() exports and reloads the workbook. The process works inside the
// temporary folder for the length of a test, so the bare name test.xlsx always means the file in
// dir. A test that opens several windows in turn calls close_windows() between them.
struct SaveXlsx : GraphFixture {
    ko_test::TempDir dir;
    std::filesystem::path was;

    void SetUp() override {
        GraphFixture::SetUp();
        was = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
    }
    void TearDown() override {
        // The working directory belongs to the whole process, so it is put back before dir,
        // destroyed after TearDown, goes away and before another test starts.
        std::filesystem::current_path(was);
        // A global that the label test changes. Resetting it here covers a test body left early by
        // a failed ASSERT, which would otherwise shift the row numbers in later tests.
        num_from_one = 0;
        GraphFixture::TearDown();
    }
    // Removes any earlier test.xlsx first, so that a test saving several times cannot read back
    // the previous case's workbook. The checks are EXPECT because ASSERT needs a function
    // returning void; after a failure the caller still gets a Workbook and goes on.
    Workbook save() {
        std::filesystem::remove(dir / "test.xlsx");
        EXPECT_EQ(write_plot_xlsx(wd, "test.xlsx"), 0);
        Workbook w(dir / "test.xlsx");
        EXPECT_TRUE(w.ok());
        return w;
    }
    // Destroys the main windows that exist, then lets the pending GTK work run. Clearing wd
    // matters for the next case: its ASSERT_NE(wd, nullptr) could otherwise pass on the old
    // pointer although open() had failed.
    void close_windows() {
        for (auto &m : main_win)
            if (m) gtk_widget_destroy(m->gtk_window);
        gtkx::serve_pending();
        wd = nullptr;
    }
};

// Builds a cell name from a column and the sheet's own row number, which counts from 1: cell("B",
// 7) is "B7".
std::string cell(const char *col, int row) {
    return std::string(col) + std::to_string(row);
}

TEST_F(SaveXlsx, TwoCurvesOfA1024ChannelImage) {
    // The value x + 1000 * y tells both channel and row, so a swapped column or a shifted point
    // shows up as a wrong number.
    MemImage m(
        1024, 2, [](int x, int y) { return x + 1000.0 * y; }, "spectra");
    open({{m.img->inum, 0, 0, 0}, {m.img->inum, 1, 0, 0}});
    ASSERT_NE(wd, nullptr);
    const Workbook w = save();

    // The curve list, an empty row, the label row, then the points.
    EXPECT_EQ(w.at("A3"), "spectra:Y=0");
    EXPECT_EQ(w.at("A4"), "spectra:Y=1");
    for (const char *empty : {"A1", "A2", "A5", "B5", "A6"}) EXPECT_FALSE(w.has(empty)) << empty;
    EXPECT_EQ(w.at("B6"), "Y=0");
    EXPECT_EQ(w.at("C6"), "Y=1");
    // With n curves the names fill rows 3 to 2 + n, the labels stand in row 4 + n and the points
    // start in row 5 + n. Here n is 2: labels in row 6, channel 0 in row 7 and channel 1023 in row
    // 1030. ASSERT stops at the first wrong cell instead of reporting thousands.
    for (int p = 0; p < 1024; ++p) {
        ASSERT_EQ(w.number(cell("A", 7 + p)), p);
        ASSERT_EQ(w.number(cell("B", 7 + p)), p);
        ASSERT_EQ(w.number(cell("C", 7 + p)), p + 1000);
    }
    // One row past the last point and one column past the last curve: nothing may be written
    // beyond the data.
    EXPECT_FALSE(w.has("A1031"));
    EXPECT_FALSE(w.has("D7"));

    const auto series = w.series();
    ASSERT_EQ(series.size(), 2u);
    const char *ys[] = {"Data!$B$7:$B$1030", "Data!$C$7:$C$1030"};
    const char *names[] = {"Data!$B$6", "Data!$C$6"};
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(series[k].x, "Data!$A$7:$A$1030");
        EXPECT_EQ(series[k].y, ys[k]);
        EXPECT_EQ(series[k].name, names[k]);
    }
    // Title and axis names; ranges of the window; anchored at C9.
    EXPECT_EQ(w.chart_texts(), std::vector<std::string>({wd->title, "X", "Z"}));
    EXPECT_EQ(wd->title, "spectra ROW 0, ROW 1");
    const auto ranges = w.axis_ranges();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], std::pair(0.0, 1023.0));
    // The y range spans both curves: from 0 in row 0 to 1023 + 1000 = 2023 in row 1.
    EXPECT_EQ(ranges[1], std::pair(0.0, 2023.0));
    // The anchor counts columns and rows from 0, so C9 reads back as column 2, row 8.
    EXPECT_EQ(w.anchor(), std::pair(2, 8));
}

TEST_F(SaveXlsx, XYCurvesShareOrHaveTheirXColumns) {
    // Row 0 x^2, row 1 2x, row 2 3x + 1.
    auto value = [](int x, int y) { return y == 0 ? x * x : y == 1 ? 2 * x : 3 * x + 1; };
    MemImage m(10, 3, value, "xy");
    struct Case {
        const char *what;
        // The first curve keeps x row 0 as open() leaves it; the columns expected below rely on
        // that.
        int xrow2; // the x row of the second curve
        std::vector<std::string> labels;
        const char *x1, *y1, *x2, *y2; // the columns of the curves
        const char *x_axis;
    };
    // With a shared x row, both series point at column B, its label names the x axis and column E
    // stays unused. With separate x rows, each curve gets its own pair of columns, the x columns
    // carry no label and the axis falls back to "X".
    const Case cases[] = {
        {"one x row", 0, {"", "Y=0", "Y=1", "Y=2", ""}, "B", "C", "B", "D", "Y=0"},
        {"two x rows", 1, {"", "", "Y=1", "", "Y=2"}, "B", "C", "D", "E", "X"},
    };
    for (const Case &c : cases) {
        open({{m.img->inum, 1, 0, 0}, {m.img->inum, 2, 0, 0}}, PLOT_XY);
        ASSERT_NE(wd, nullptr);
        wd->curve[1].xrow = c.xrow2;
        const Workbook w = save();
        const char *cols[] = {"A", "B", "C", "D", "E"};
        for (std::size_t k = 0; k < 5; ++k)
            EXPECT_EQ(w.at(cell(cols[k], 6)), c.labels[k]) << c.what << " " << cols[k];
        for (int p = 0; p < 10; ++p) {
            EXPECT_EQ(w.number(cell(c.x1, 7 + p)), value(p, 0)) << c.what;
            EXPECT_EQ(w.number(cell(c.y1, 7 + p)), value(p, 1)) << c.what;
            EXPECT_EQ(w.number(cell(c.x2, 7 + p)), value(p, c.xrow2)) << c.what;
            EXPECT_EQ(w.number(cell(c.y2, 7 + p)), value(p, 2)) << c.what;
        }
        const auto series = w.series();
        ASSERT_EQ(series.size(), 2u);
        // Ten points from row 7 end in row 16.
        auto range = [](const char *col) {
            return std::string("Data!$") + col + "$7:$" + col + "$16";
        };
        EXPECT_EQ(series[0].x, range(c.x1)) << c.what;
        EXPECT_EQ(series[0].y, range(c.y1)) << c.what;
        EXPECT_EQ(series[1].x, range(c.x2)) << c.what;
        EXPECT_EQ(series[1].y, range(c.y2)) << c.what;
        const auto texts = w.chart_texts();
        ASSERT_EQ(texts.size(), 3u);
        EXPECT_EQ(texts[1], c.x_axis) << c.what;
        close_windows();
    }
}

TEST_F(SaveXlsx, OtherPlotTypesKeepAnEmptyColumn) {
    // A digital curve between two ordinary ones, and a frame-timing curve
    // of an 8-row module whose live phases start at 0.1, 1.2 and 2.3 s.
    MemImage m(
        6, 2, [](int x, int y) { return x + 10 * y; }, "scope");
    // Row 5 supplies the phase starts: 0.1 + 1.1 * x gives 0.1, 1.2 and 2.3 for the three columns.
    MemImage times(
        3, 8, [](int x, int y) { return y == 5 ? 0.1 + 1.1 * x : 0.0; }, "times");
    times.img->image_type = IMG_TYPE_MODULE;
    open({{m.img->inum, 0, 0, 0}, {m.img->inum, 1, 0, 0}, {times.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    // The types are changed only after open(), so the window is set up with ordinary curves and
    // the export alone meets the special ones.
    wd->curve[1].plot_type = PLOT_DIG8;
    wd->curve[2].plot_type = PLOT_PXR_TIMES;
    const Workbook w = save();
    // Several images: the image's title leads each column label.
    EXPECT_EQ(w.at("B7"), "scope:0");
    EXPECT_EQ(w.at("C7"), "scope:1");
    EXPECT_EQ(w.at("D7"), "times:0");
    // Three curves put the first point in row 8. Columns C and D have labels but no values, which
    // keeps each curve in the column that matches its place in the window.
    for (int p = 0; p < 6; ++p) {
        EXPECT_EQ(w.number(cell("B", 8 + p)), p);
        EXPECT_FALSE(w.has(cell("C", 8 + p)));
        EXPECT_FALSE(w.has(cell("D", 8 + p)));
    }
    const auto series = w.series();
    ASSERT_EQ(series.size(), 3u);
    // The series still refer to their empty columns, each over its own image's length: 6 channels
    // end in row 13, 3 channels in row 10.
    EXPECT_EQ(series[1].y, "Data!$C$8:$C$13");
    EXPECT_EQ(series[2].y, "Data!$D$8:$D$10");
    // The time axis of the frame-timing curve: 0 to the last live start.
    const auto ranges = w.axis_ranges();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_DOUBLE_EQ(ranges[0].first, 0);
    EXPECT_NEAR(ranges[0].second, 2.3, 1e-6);
    EXPECT_EQ(wd->flags & 1, 1);
}

TEST_F(SaveXlsx, LabelsOfCurvesAndColumns) {
    MemImage single(
        4, 1, [](int x, int) { return x; }, "single");
    MemImage shorter(
        4, 1, [](int x, int) { return x; }, "shorter");
    img_set_text(shorter.img->stitle, "sh");
    MemImage labelled(
        4, 2, [](int x, int) { return x; }, "labelled");
    // The two sides of the length limit: 80 characters are kept whole, 81 are replaced by
    // TRUNCATED.
    labelled.set_labels({std::string(80, 'a'), std::string(81, 'b')});
    MemImage wide(
        4, 3, [](int x, int) { return x; }, "wide");
    img_set_text(wide.img->y_label, "Detector row");
    img_set_text(wide.img->stitle, "wd");

    // Several images: column labels carry the image's short title (or title).
    open({{single.img->inum, 0, 0, 0},
          {shorter.img->inum, 0, 0, 0},
          {labelled.img->inum, 0, 0, 0},
          {labelled.img->inum, 1, 0, 0},
          {wide.img->inum, 2, 0, 0}});
    ASSERT_NE(wd, nullptr);
    Workbook w = save();
    // The curve list uses the full title and y label, while the column labels below prefer the
    // short title and drop the y label. An image with a single row gets no row part in either.
    const std::vector<std::string> long_labels{"single", "shorter",
                                               "labelled:" + std::string(80, 'a'),
                                               "labelled:TRUNCATED", "wide:Detector row=2"};
    for (std::size_t k = 0; k < long_labels.size(); ++k)
        EXPECT_EQ(w.at(cell("A", 3 + static_cast<int>(k))), long_labels[k]);
    const std::vector<std::string> short_labels{"single", "sh", "labelled:" + std::string(80, 'a'),
                                                "labelled:TRUNCATED", "wd:2"};
    const char *cols[] = {"B", "C", "D", "E", "F"};
    for (std::size_t k = 0; k < short_labels.size(); ++k)
        EXPECT_EQ(w.at(cell(cols[k], 9)), short_labels[k]);
    close_windows();

    // One image: no prefix; a y label over 9 characters gives "row="; rows
    // from num_from_one.
    struct Case {
        MemImage *img;
        int from_one;
        std::vector<std::string> labels;
    };
    // Each case opens the last two rows of its image. For the three-row image these are rows 1 and
    // 2, shown as 2 and 3 when num_from_one is set; labels given by the image are not renumbered.
    const Case cases[] = {
        {&wide, 0, {"row=1", "row=2"}},
        {&wide, 1, {"row=2", "row=3"}},
        {&labelled, 0, {std::string(80, 'a'), "TRUNCATED"}},
    };
    for (const Case &c : cases) {
        num_from_one = c.from_one;
        open({{c.img->img->inum, c.img->img->num_y - 2, 0, 0},
              {c.img->img->inum, c.img->img->num_y - 1, 0, 0}});
        ASSERT_NE(wd, nullptr);
        w = save();
        EXPECT_EQ(w.at("B6"), c.labels[0]);
        EXPECT_EQ(w.at("C6"), c.labels[1]);
        close_windows();
    }
}

TEST_F(SaveXlsx, SeriesDrawLinesAndMarkersOfTheirCurves) {
    MemImage m(5, 5, [](int x, int y) { return x * y; });
    open({{m.img->inum, 0, 0, 0},
          {m.img->inum, 1, 0, 0},
          {m.img->inum, 2, 0, 0},
          {m.img->inum, 3, 0, 0},
          {m.img->inum, 4, 0, 0}});
    ASSERT_NE(wd, nullptr);
    struct Case {
        int mark_type, line_type, line_width;
        const char *marker; // the series' marker symbol, none: automatic
        const char *line;   // how its line is drawn
    };
    // Line widths are written in EMU, 12700 to the point, so width 2 becomes 25400 and width 3
    // becomes 38100. Line type 0 must give no line at all, and marker type 255 no symbol element,
    // which leaves the choice to the spreadsheet program.
    const Case cases[] = {
        {0, 1, 1, "<c:symbol val=\"none\"/>", "<a:ln w=\"12700\">"},
        {1, 1, 2, "<c:symbol val=\"square\"/>", "<a:ln w=\"25400\">"},
        {2, 0, 1, "<c:symbol val=\"x\"/>", "<a:noFill/>"},
        {3, 1, 3, "<c:symbol val=\"plus\"/>", "<a:ln w=\"38100\">"},
        {255, 1, 1, nullptr, "<a:ln w=\"12700\">"},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        CURVE_DEF &cd = wd->curve[k];
        cd.mark_type = static_cast<std::uint8_t>(cases[k].mark_type);
        cd.line_type = cases[k].line_type;
        cd.line_width = cases[k].line_width;
    }
    const Workbook w = save();
    // Series blocks are matched to curves by position, so this also requires them to be written in
    // curve order.
    const auto ser = between(w.chart, "<c:ser>", "</c:ser>");
    ASSERT_EQ(ser.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case &c = cases[k];
        if (c.marker)
            EXPECT_NE(ser[k].find(c.marker), std::string::npos) << k << ": " << ser[k];
        else
            EXPECT_EQ(ser[k].find("<c:symbol"), std::string::npos) << k << ": " << ser[k];
        EXPECT_NE(ser[k].find(c.line), std::string::npos) << k << ": " << ser[k];
        // Automatic colour, solid.
        EXPECT_EQ(ser[k].find("<a:srgbClr"), std::string::npos) << k;
        EXPECT_EQ(ser[k].find("<a:prstDash"), std::string::npos) << k;
    }
}

TEST_F(SaveXlsx, AxisMinimumCloseAboveZeroStartsAtZero) {
    MemImage m(10, 1, [](int x, int) { return x; });
    open({{m.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    struct Case {
        double min, max, chart_min;
    };
    // Against a maximum of 1000, a minimum of 19.9 is pulled down to 0 while 30 stays, so the
    // switch lies between about 2 and 3 percent of the maximum. Negative minima are kept as they
    // are.
    const Case cases[] = {
        {3, 1000, 0}, {30, 1000, 30}, {19.9, 1000, 0}, {-3, 1000, -3}, {-20, -1, -20}};
    for (const Case &c : cases) {
        // Both axes get the same limits, so each case checks the rule for x and y at once.
        wd->fmin_x = wd->min_y = c.min;
        wd->fmax_x = wd->max_y = c.max;
        const auto ranges = save().axis_ranges();
        ASSERT_EQ(ranges.size(), 2u);
        for (const auto &r : ranges) EXPECT_EQ(r, std::pair(c.chart_min, c.max)) << c.min;
    }
}

TEST_F(SaveXlsx, TheCorrectedValuesAreWritten) {
    // Normalised to the maximum of channels 0..9.
    MemImage m(10, 1, [](int x, int) { return x + 1; });
    open({{m.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    wd->normalise = Norm_Max;
    wd->norm_min_x = 0;
    wd->norm_max_x = 9;
    const Workbook w = save();
    // The values run from 1 to 10 and are divided by their maximum, 10: channel 4 holds 5 and is
    // written as 0.5 in B10. A single curve starts its points in row 6.
    for (int p = 0; p < 10; ++p) EXPECT_NEAR(w.number(cell("B", 6 + p)), (p + 1) / 10.0, 1e-6);
}

TEST_F(SaveXlsx, FailuresLeaveNoWorkbook) {
    MemImage m(10, 1, [](int x, int) { return x; });
    MemImage not_times(
        3, 8, [](int, int) { return 1; }, "not times");
    open({{m.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);

    // A workbook that cannot be written is not reported as written.
    std::filesystem::create_directory(dir / "test.xlsx");
    CaptureStderr();
    EXPECT_EQ(write_plot_xlsx(wd, "test.xlsx"), 1);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("write_plot_xlsx CAnnot open work book test.xlsx: is a directory\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "test.xlsx"));
    // The name must be free again, or the check further down that no workbook exists would find
    // this directory.
    std::filesystem::remove(dir / "test.xlsx");

    // A frame-timing curve whose image cannot give a time axis.
    wd->curve[0].img = not_times.img;
    wd->curve[0].plot_type = PLOT_PXR_TIMES;
    CaptureStderr();
    // This failure returns -1, unlike the 1 for a file that cannot be opened or a null window, and
    // it must not leave a partly written file behind.
    EXPECT_EQ(write_plot_xlsx(wd, "test.xlsx"), -1);
    err = GetCapturedStderr();
    EXPECT_NE(err.find("Unexpected image time for pxr_times mode\n"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(dir / "test.xlsx"));

    CaptureStderr();
    EXPECT_EQ(write_plot_xlsx(nullptr, "test.xlsx"), 1);
    err = GetCapturedStderr();
    // Compared whole rather than searched, so a null window may print this one line and nothing
    // more.
    EXPECT_EQ(err, "write_plot_xlsx passed a bad pointer, perhaps get failed\n");
}

} // namespace
