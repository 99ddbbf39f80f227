// "Print" and "Save-Excel" end to end: vyld under a private X server in a
// temporary working folder shows a graph of a data module the test writes,
// the File menu of its main window is driven with keys, and the files it
// writes there are read back.

#include "module_writer.h"
#include "plot_files.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace plot_files;
using vyld_test::ModuleWriter;
using xkit::VyldRun;
using xkit::Window;

// The tests drive one viewer process through two channels: a command connection opens the module
// and shuts the viewer down, while X input picks menu rows. The fixture fills the module before
// the viewer opens it and keeps the window that appears, which the menu helpers then act on.
// Output arrives asynchronously, so the tests poll files, windows or process output before
// asserting on content. Each test ends through the shared shutdown step, which also checks what
// the process printed.
constexpr unsigned kChannels = 1024;

// Members are built in declaration order, and both connections use v, so v must stay first.
// Destruction runs in reverse, so they go before the process object.
struct PrintSave : ::testing::Test {
    VyldRun v;
    std::unique_ptr<ko_test::TcpClient> c = v.connect();
    xkit::XConnection x{v.x.display()};
    ModuleWriter m{DATA_FLOAT, kChannels, 2};

    // Row 0 is the channel number, row 1 a parabola.
    static double value(unsigned j, unsigned row) {
        // 512.0 makes the subtraction floating point; in unsigned arithmetic, channels below 512
        // would wrap. The parabola gives 2621.44 at channel 0 and 0 at channel 512.
        return row == 0 ? j : (j - 512.0) * (j - 512.0) / 100.0;
    }

    void SetUp() override {
        for (unsigned row = 0; row < 2; ++row)
            for (unsigned j = 0; j < kChannels; ++j)
                m.set<float>(j, row, 0, static_cast<float>(value(j, row)));
        // The values must be in place by now, since this command puts the graph on display. A
        // failed assertion here makes the test body be skipped.
        ASSERT_EQ(c->command("module open " + m.name.q() + " display1d"), "* 0\n");
        ASSERT_TRUE(x.wait_for_toplevels(m.name.name, 1)) << v.process().output();
        top = x.toplevels(m.name.name).at(0);
    }
    Window top = 0;

    // An assertion that fails inside a void helper leaves only that helper; the calling test
    // carries on.
    void xdo(std::vector<std::string> args) { ASSERT_TRUE(xkit::xdotool(v.x.display(), args)); }
    void file_menu(int row) { ASSERT_TRUE(xkit::choose_file_menu_row(v.x.display(), top, row)); }
    void print() { file_menu(5); }
    void save_excel() { file_menu(6); }

    // The condition is tried at least once, and the deadline is looked at only after it fails.
    // Whatever the last try stored through captures stays available to the caller.
    bool eventually(const std::function<bool()> &cond) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    void finish() {
        c->send_line("shutdown");
        EXPECT_TRUE(c->wait_closed());
        // Waiting for the exit first lets reports printed during shutdown reach the output
        // examined next.
        v.process().wait();
        EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
    }
};

TEST_F(PrintSave, PrintAndSaveExcelWriteTheGraphIntoTheWorkingFolder) {
    const auto plot = v.dir / "plot.hp";
    print();
    std::string text;
    ASSERT_TRUE(eventually([&] {
        text = std::filesystem::exists(plot) ? ko_test::read_file(plot) : "";
        // The seven-byte trailer marks a finished file, so a half-written plot is polled again.
        // The size test comes first because size() - 7 would wrap on a shorter text and substr
        // would throw.
        return text.size() > 7 && text.substr(text.size() - 7) == "\033%1A!\n\f";
    })) << v.process().output();
    const auto lines = lines_of(text);
    ASSERT_GT(lines.size(), 3u);
    EXPECT_EQ(lines[0], "\033%1B");
    EXPECT_EQ(lines[1], "IN;DF;RO90;");
    EXPECT_EQ(lines[2], "IP240,640,11000,8000;PA;");
    // Both rows, a pen-up and 1023 pen-down moves each, in the order of
    // their values.
    std::vector<std::vector<Move>> curves;
    // Only runs of exactly 1024 moves count as curves; other strokes in the plot have other
    // lengths.
    for (auto &r : move_runs(lines))
        if (r.size() == kChannels) curves.push_back(r);
    ASSERT_EQ(curves.size(), 2u);
    for (unsigned row = 0; row < 2; ++row) {
        const auto &run = curves[row];
        EXPECT_GT(run[kChannels - 1].x, run[0].x);
        // The lowest point of the parabola is its middle; the ramp rises.
        const auto low = std::min_element(run.begin(), run.end(),
                                          [](const Move &a, const Move &b) { return a.y < b.y; });
        // min_element returns the first of equal points, so channel 512 must plot strictly below
        // channel 511, whose value is only 0.01 higher.
        EXPECT_EQ(low - run.begin(), row == 0 ? 0 : 512) << "row " << row;
    }
    EXPECT_EQ(title_of(lines), m.name.name + " ROW 0, ROW 1");

    const auto book = v.dir / "test.xlsx";
    save_excel();
    // The workbook is opened afresh on each try, as an earlier one may have met a missing or
    // incomplete file.
    ASSERT_TRUE(eventually([&] { return Workbook(book).ok(); })) << v.process().output();
    const Workbook w(book);
    EXPECT_EQ(w.at("A3"), m.name.name + ":YL=0");
    EXPECT_EQ(w.at("A4"), m.name.name + ":YL=1");
    EXPECT_FALSE(w.has("A5"));
    EXPECT_EQ(w.at("B6"), "YL=0");
    EXPECT_EQ(w.at("C6"), "YL=1");
    EXPECT_EQ(w.number("A7"), 0);
    EXPECT_EQ(w.number("A1030"), 1023);
    // Channel j sits in sheet row 7 + j, so channel 100 is in row 107, where column C holds
    // 1697.44. The tolerance absorbs float rounding, about 0.0001 near 2621.
    for (unsigned j : {0u, 100u, 512u, 1023u}) {
        const std::string r = std::to_string(7 + j);
        EXPECT_NEAR(w.number("B" + r), value(j, 0), 1e-3) << j;
        EXPECT_NEAR(w.number("C" + r), value(j, 1), 1e-3) << j;
    }
    const auto series = w.series();
    ASSERT_EQ(series.size(), 2u);
    EXPECT_EQ(series[0].x, "Data!$A$7:$A$1030");
    EXPECT_EQ(series[1].y, "Data!$C$7:$C$1030");
    EXPECT_EQ(w.chart_texts(),
              std::vector<std::string>({m.name.name + " ROW 0, ROW 1", "XL", "ZL"}));
    EXPECT_EQ(w.anchor(), std::pair(2, 8));
    finish();
}

TEST_F(PrintSave, OutputThatCannotBeWrittenIsReportedAndLeavesNoFile) {
    // The working folder will not take either name: both are folders.
    std::filesystem::create_directory(v.dir / "plot.hp");
    std::filesystem::create_directory(v.dir / "test.xlsx");

    print();
    ASSERT_TRUE(x.wait_for_toplevels("vyld", 1)) << v.process().output();
    EXPECT_TRUE(v.process().wait_for_output(
        "Cannot open output file plot.hp. Errno = 21: is a directory\n"));
    x.send_delete(x.toplevels("vyld").at(0));
    // The message box must be gone before the menu is driven again.
    EXPECT_TRUE(x.wait_for_toplevels("vyld", 0));

    save_excel();
    EXPECT_TRUE(v.process().wait_for_output(
        "write_plot_xlsx CAnnot open work book test.xlsx: is a directory"))
        << v.process().output();
    EXPECT_TRUE(std::filesystem::is_directory(v.dir / "plot.hp"));
    EXPECT_TRUE(std::filesystem::is_directory(v.dir / "test.xlsx"));
    EXPECT_TRUE(std::filesystem::is_empty(v.dir / "test.xlsx"));
    finish();
}

// Sixteen bytes hold four floats, far short of the 1024 in row 0, so reading fails at the first
// row.
TEST_F(PrintSave, APrintWhoseModuleWasCutShortKeepsTheOldPlot) {
    const auto plot = v.dir / "plot.hp";
    ko_test::write_file(plot, "old plot\n");
    // Another program cuts the module to its header and a few values.
    m.resize_object(MOD_HEADER_SIZE + 16);
    print();
    EXPECT_TRUE(v.process().wait_for_output("Cannot write output file plot.hp: row 0 of image "))
        << v.process().output();
    // The message is matched in two pieces, leaving the image's name between them unchecked.
    EXPECT_TRUE(v.process().wait_for_output("cannot be read; the old file is kept\n"))
        << v.process().output();
    // The failure is shown (no session runs a command).
    ASSERT_TRUE(x.wait_for_toplevels("vyld", 1)) << v.process().output();
    x.send_delete(x.toplevels("vyld").at(0));
    EXPECT_TRUE(x.wait_for_toplevels("vyld", 0));
    EXPECT_EQ(ko_test::read_file(plot), "old plot\n");
    // A single entry in the folder means the failed print left no partial or temporary file beside
    // the old plot.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(v.dir.path()),
                            std::filesystem::directory_iterator()),
              1);
    finish();
}

} // namespace
