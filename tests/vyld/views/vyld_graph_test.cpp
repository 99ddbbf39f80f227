// Graph windows end to end: vyld under a private X server opens graphs of
// data modules that the test writes, by `module open ... display1d` and
// `display graph`, updates and rescales them by command while the test
// rewrites the module, and the graph's drawing area is read back from X.
// The curve area is found from the drawn axes.

#include "graph_pixels.h"
#include "module_writer.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vyld_test::ModuleWriter;
using xkit::VyldRun;
using namespace graph_pixels;

struct GraphRun : ::testing::Test {
    // With the debugging lines of graphs, which name the legend's layout.
    VyldRun v{{"-debug-1d"}};
    std::unique_ptr<ko_test::TcpClient> c = v.connect();
    xkit::XConnection x{v.x.display()};

    // The drawing area of the graph in the main window titled `title`.
    xkit::Window area_of(const std::string &title) { return graph_pixels::area_of(x, title); }
    // Grabs the area until `ready` holds (or the time is up).
    Graph grab(xkit::Window area, const std::function<bool(const Graph &)> &ready) {
        return graph_pixels::grab(x, area, ready);
    }
    void finish() {
        c->send_line("shutdown");
        EXPECT_TRUE(c->wait_closed());
        v.process().wait();
        EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
    }
};

TEST_F(GraphRun, EveryRowIsDrawnInItsColourOnTheAxes) {
    // Rows: the constant 7, the ramp j and the falling 8 - j; autoscaled
    // to 0..8 over channels 0..8.
    ModuleWriter m(DATA_FLOAT, 9, 3);
    for (unsigned j = 0; j < 9; ++j) {
        m.set<float>(j, 0, 0, 7.0f);
        m.set<float>(j, 1, 0, static_cast<float>(j));
        m.set<float>(j, 2, 0, 8.0f - static_cast<float>(j));
    }
    EXPECT_EQ(c->command("module open " + m.name.q() + " display1d"), "* 0\n");
    const Graph g = grab(area_of(m.name.name), [](const Graph &g) { return g.count(kGreen) > 0; });
    ASSERT_TRUE(g.axes_found);

    // The frame, then black.
    for (auto [x, y] : {std::pair{0, 0}, {g.width - 1, g.height - 1}}) {
        const int in = x == 0 ? 1 : -1;
        EXPECT_EQ(g.at(x, y), 0x646464u);
        EXPECT_EQ(g.at(x + in, y + in), 0x000032u);
        EXPECT_EQ(g.at(x + 2 * in, y + 2 * in), 0x646464u);
    }
    EXPECT_EQ(g.at(g.sx(4.5, 8), g.sy(7.6, 8)), 0u);
    // The y axis stands on the x axis at the origin, and rises to the top
    // of the curve area, under the title's line.
    EXPECT_EQ(g.at(g.xl, g.yl + 3), kAxes);
    EXPECT_EQ(g.at(g.xl + 3, g.yl), kAxes);
    EXPECT_LT(g.yu, g.height - 16);
    EXPECT_GT(g.xr, g.width - 10);

    struct Row {
        std::uint32_t colour;
        std::function<double(int)> value;
        std::vector<int> covered; // channels where a later curve crosses
    };
    const Row rows[] = {
        {kRed, [](int) { return 7.0; }, {1, 7}},
        {kYellow, [](int j) { return double(j); }, {4}},
        {kGreen, [](int j) { return 8.0 - j; }, {}},
    };
    for (std::size_t r = 0; r < 3; ++r) {
        for (int j = 0; j <= 8; ++j) {
            const auto &cov = rows[r].covered;
            if (std::find(cov.begin(), cov.end(), j) != cov.end()) continue;
            EXPECT_TRUE(g.near(g.sx(j, 8), g.sy(rows[r].value(j), 8), rows[r].colour))
                << "row " << r << " channel " << j;
        }
    }
    // The ramp is a straight line from the origin: half-way between
    // channels it is half-way up.
    for (double j : {0.5, 2.5, 5.5}) EXPECT_TRUE(g.near(g.sx(j, 8), g.sy(j, 8), kYellow)) << j;

    // One constant row alone scales to 0..8 too, and lies at 7/8.
    ModuleWriter one(DATA_FLOAT, 9, 1);
    for (unsigned j = 0; j < 9; ++j) one.set<float>(j, 0, 0, 7.0f);
    EXPECT_EQ(c->command("module open " + one.name.q()), "* 1\n");
    EXPECT_EQ(c->command("display graph -1 1 0"), "* 65537\n");
    const Graph h = grab(area_of(one.name.name), [](const Graph &g) { return g.count(kRed) > 0; });
    ASSERT_TRUE(h.axes_found);
    for (int j = 0; j <= 8; ++j) EXPECT_TRUE(h.near(h.sx(j, 8), h.sy(7, 8), kRed)) << j;
    finish();
}

TEST_F(GraphRun, UpdateShowsNewDataAndAutoscaleRescalesIt) {
    ModuleWriter m(DATA_FLOAT, 9, 1);
    for (unsigned j = 0; j < 9; ++j) m.set<float>(j, 0, 0, static_cast<float>(j));
    EXPECT_EQ(c->command("module open " + m.name.q()), "* 0\n");
    EXPECT_EQ(c->command("display graph -1 0 -1"), "* 0\n");
    const xkit::Window area = area_of(m.name.name);
    auto on_ramp = [](double scale) {
        return [scale](const Graph &g) {
            for (int j : {1, 2, 3})
                if (!g.near(g.sx(j, 8), g.sy(j * scale, 8), kRed)) return false;
            return true;
        };
    };
    const Graph before = grab(area, on_ramp(1));
    ASSERT_TRUE(on_ramp(1)(before));

    // Another process doubles the data: an update draws it twice as high
    // on the same scale, cut at the top of the curve area.
    for (unsigned j = 0; j < 9; ++j) m.set<float>(j, 0, 0, 2.0f * static_cast<float>(j));
    EXPECT_EQ(c->command("display update-window 0"), "* 0\n");
    const Graph doubled = grab(area, on_ramp(2));
    ASSERT_TRUE(on_ramp(2)(doubled));
    EXPECT_EQ(doubled.yu, before.yu);
    int above = 0;
    for (int x = doubled.sx(4, 8) + 1; x < doubled.sx(5, 8); ++x)
        for (int y = doubled.yu + 2; y < doubled.height - 4; ++y) above += doubled.at(x, y) == kRed;
    EXPECT_EQ(above, 0) << "the curve leaves the curve area";

    // Autoscale brings it back to the height it had.
    EXPECT_EQ(c->command("display autoscale-window 0"), "* 0\n");
    const Graph rescaled = grab(area, on_ramp(1));
    EXPECT_TRUE(on_ramp(1)(rescaled));
    finish();
}

TEST_F(GraphRun, ContinuousUpdateRedrawsGraphsInEachRescaleMode) {
    ModuleWriter m(DATA_FLOAT, 9, 1);
    const auto write = [&](double scale) {
        for (unsigned j = 0; j < 9; ++j) m.set<float>(j, 0, 0, static_cast<float>(scale * j));
    };
    write(1);
    EXPECT_EQ(c->command("module open " + m.name.q() + " display1d"), "* 0\n");
    const xkit::Window area = area_of(m.name.name);
    // The ramp drawn `scale` times as high as on the axes of 0..8.
    auto on_ramp = [](double scale) {
        return [scale](const Graph &g) {
            for (int j : {1, 2, 3})
                if (!g.near(g.sx(j, 8), g.sy(j * scale, 8), kRed)) return false;
            return true;
        };
    };
    ASSERT_TRUE(on_ramp(1)(grab(area, on_ramp(1))));

    // Each step: the mode, the data written while it runs (as a multiple
    // of the ramp), and the height at which every pass then draws it.
    struct Step {
        const char *mode;
        double data, drawn;
    };
    const Step steps[] = {
        {"none", 2, 2},           // the scale stays 0..8
        {"jump", 2, 1},           // passing the top doubles it: 0..16
        {"jump", 0.5, 0.25},      // a maximum above a tenth of it keeps it
        {"auto", 0.5, 1 / 1.01},  // each pass fits the maximum: 0..4.04
        {"jump", 0.04, 1 / 1.01}, // a maximum below a tenth is fitted
    };
    for (const Step &s : steps) {
        EXPECT_EQ(c->command(std::string("display cont-update ") + s.mode), "* 0\n");
        write(s.data);
        const Graph g = grab(area, on_ramp(s.drawn));
        EXPECT_TRUE(on_ramp(s.drawn)(g)) << s.mode << " " << s.data;
    }
    EXPECT_EQ(c->command("display cont-update off"), "* 1\n");
    finish();
}

TEST_F(GraphRun, BadInputIsRefusedAndAShrunkModuleLosesItsCurve) {
    ModuleWriter m(DATA_FLOAT, 9, 3);
    for (unsigned j = 0; j < 9; ++j)
        for (unsigned r = 0; r < 3; ++r) m.set<float>(j, r, 0, static_cast<float>(r + 1));
    ko_test::expect_replies(*c, {
                                    {"module open " + m.name.q(), "* 0\n"},
                                    {"display graph -1 7 0", "* -1\n"},
                                    {"display graph -1 -2 0", "* -1\n"},
                                    {"display graph -1 0 3", "* -1\n"},
                                    {"display update-window 5", "! Invalid Combined window num "
                                                                "main win=0, window num=5\n* -1\n"},
                                    {"display graph -1 0 -1", "* 0\n"},
                                });
    EXPECT_TRUE(v.process().wait_for_output("Row 3 too large num_y = 3"));
    EXPECT_TRUE(v.process().wait_for_output("Invalid image"));
    const xkit::Window area = area_of(m.name.name);
    const Graph three = grab(area, [](const Graph &g) { return g.count(kGreen) > 0; });
    EXPECT_GT(three.count(kGreen), 0);

    // The writer drops the last row: the next rendering drops its curve,
    // and vyld goes on serving.
    m.header()->num_y = 2;
    EXPECT_EQ(c->command("display update-window 0"), "* 0\n");
    const Graph two = grab(area, [](const Graph &g) { return g.count(kGreen) == 0; });
    EXPECT_EQ(two.count(kGreen), 0);
    EXPECT_GT(two.count(kYellow), 0);
    EXPECT_EQ(c->command("display autoscale-image 0"), "* 1\n");

    // A frame-timing module needs 8 rows: one of 2 is refused at each
    // rendering, said once for its window however often the continuous
    // update renders it, and vyld goes on serving.
    ModuleWriter times(DATA_FLOAT, 9, 2);
    EXPECT_EQ(c->command("module open " + times.name.q() + " pxr-times"), "* 1\n");
    EXPECT_TRUE(v.process().wait_for_output("Expected a VKM 004 file with 8 rows"));
    EXPECT_EQ(c->command("display update-window 1"), "* 0\n");
    EXPECT_EQ(c->command("display update-window 0"), "* 0\n");
    EXPECT_EQ(c->command("display cont-update auto"), "* 0\n");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(c->command("display update-window 1"), "* 0\n");
    EXPECT_EQ(c->command("display cont-update off"), "* 1\n");
    const std::string out = v.process().output();
    std::size_t said = 0;
    for (auto at = out.find("Expected a VKM 004 file"); at != std::string::npos;
         at = out.find("Expected a VKM 004 file", at + 1))
        ++said;
    EXPECT_EQ(said, 1u);
    finish();
}

TEST_F(GraphRun, AFrameTimingModuleIsDrawnAsATimingDiagram) {
    // Frames of dead 0.1 s and live 1 s starting at 0, 1.1, 2.2 and 3.3 s:
    // the live start of the last column ends the axis, frames 0 to 2 are
    // drawn.
    ModuleWriter m(DATA_FLOAT, 4, 8);
    for (unsigned i = 0; i < 4; ++i) {
        m.set<float>(i, 0, 0, 0.1f);
        m.set<float>(i, 1, 0, 1.0f);
        m.set<float>(i, 4, 0, 1.1f * static_cast<float>(i));
        m.set<float>(i, 5, 0, 1.1f * static_cast<float>(i) + 0.1f);
        m.set<float>(i, 7, 0, 1.0f);
    }
    EXPECT_EQ(c->command("module open " + m.name.q() + " pxr-times"), "* 0\n");
    // Staircase and veto in the live colour, USER0 in the dead colour;
    // the frames 0..3 span the upper half, whose bottom the x axis marks.
    const Graph g = grab(area_of(m.name.name), [](const Graph &g) {
        return g.count(kGreen) > 100 && g.count(kRed) > 100;
    });
    ASSERT_TRUE(g.axes_found);
    auto stair = [&](int frame) { return g.yl + frame * (g.yu - g.yl) / 3; };
    EXPECT_TRUE(g.near(g.sx(0.6, 3.4), stair(0), kGreen));
    EXPECT_TRUE(g.near(g.sx(1.7, 3.4), stair(1), kGreen));
    EXPECT_TRUE(g.near(g.sx(2.8, 3.4), stair(2), kGreen));
    EXPECT_FALSE(g.near(g.sx(0.6, 3.4), stair(1), kGreen));
    finish();
}

TEST_F(GraphRun, ThePopUpMenuAddsTheNextRowAndTheLegendTakesItsRoom) {
    ModuleWriter m(DATA_FLOAT, 9, 3);
    for (unsigned j = 0; j < 9; ++j)
        for (unsigned r = 0; r < 3; ++r) m.set<float>(j, r, 0, static_cast<float>(j * (r + 1)));
    EXPECT_EQ(c->command("module open " + m.name.q()), "* 0\n");
    EXPECT_EQ(c->command("display graph -1 0 0"), "* 0\n");
    const xkit::Window area = area_of(m.name.name);
    const Graph one = grab(area, [](const Graph &g) { return g.count(kRed) > 0; });
    EXPECT_EQ(one.count(kYellow), 0);
    EXPECT_TRUE(v.process().wait_for_output(" Simple legend at bottom"));

    // Right button, then ADD CURVE (the eighth entry) > "Next row of
    // image, Same scaling": row 1 joins without a question.
    int ax = 0, ay = 0, aw = 0, ah = 0;
    ASSERT_TRUE(x.geometry(area, ax, ay, aw, ah));
    ASSERT_TRUE(xkit::xdotool(v.x.display(),
                              {"mousemove", "--window", std::to_string(area),
                               std::to_string(aw / 2), std::to_string(ah / 3), "click", "3"}));
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> keys{"key", "--delay", "40"};
    for (int i = 0; i < 8; ++i) keys.push_back("Down");
    for (const char *k : {"Right", "Down", "Return"}) keys.push_back(k);
    ASSERT_TRUE(xkit::xdotool(v.x.display(), keys));
    const Graph two = grab(area, [](const Graph &g) { return g.count(kYellow) > 0; });
    EXPECT_GT(two.count(kYellow), 0) << v.process().output();
    // Row 1 is the ramp 0..16 on the unchanged scale of row 0 (0..8).
    EXPECT_TRUE(two.near(two.sx(2, 8), two.sy(4, 8), kYellow));
    // The legend's two lines lie below the curve area.
    EXPECT_GT(two.yl, 2 * 16);
    finish();
}

} // namespace
