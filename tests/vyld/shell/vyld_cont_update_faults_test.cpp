// Continuous update beside modules another process cuts: a view whose module
// is cut says so once while the fault lasts (on the output, and in its
// window's status text), opens no message box and holds no other view;
// once its module is whole it is drawn again.

#include "graph_pixels.h"
#include "view2d_pixels.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <regex>
#include <string>

namespace {

using namespace vyld_test;
using xkit::VyldRun;

constexpr int kNx = 16, kNy = 8;

std::function<std::int64_t(int, int)> ramp(int peak) {
    return
        [peak](int i, int j) -> std::int64_t { return std::int64_t(peak) * (i + kNx * j) / 127; };
}

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The program's output without the line of each pass, for failures.
std::string quiet(const std::string &out) {
    static const std::regex pass_line("Cont\\. update [0-9]+\n");
    const std::string q = std::regex_replace(out, pass_line, "");
    return q.size() > 3000 ? q.substr(q.size() - 3000) : q;
}

struct Faults {
    // With the debugging line that counts the passes.
    VyldRun v{{"-debug-2d"}};
    std::unique_ptr<ko_test::TcpClient> c = v.connect();
    xkit::XConnection x{v.x.display()};
    ModuleWriter image{DATA_LONG, kNx, kNy};
    ModuleWriter curve{DATA_FLOAT, 9, 1};

    // Waits until `more` passes followed the last one counted so far.
    void passes(int more) {
        const std::string mark = "Cont. update ";
        ASSERT_TRUE(v.process().wait_for_output(mark)) << quiet(v.process().output());
        const std::string out = v.process().output();
        const int last = std::stoi(out.substr(out.rfind(mark) + mark.size()));
        ASSERT_TRUE(v.process().wait_for_output(mark + std::to_string(last + more) + "\n", 60s))
            << quiet(v.process().output());
    }
    // Writes the curve rising (0..8) or falling (8..0).
    void write_curve(bool rising) {
        for (unsigned j = 0; j < 9; ++j)
            curve.set<float>(j, 0, 0, static_cast<float>(rising ? j : 8 - j));
    }
    // Waits until the graph shows the curve rising or falling on its
    // scale of 0..8 (and not the other).
    bool graph_shows(xkit::Window area, bool rising) {
        const auto on = [rising](const graph_pixels::Graph &g) {
            for (int j : {1, 7}) {
                if (!g.near(g.sx(j, 8), g.sy(rising ? j : 8 - j, 8), graph_pixels::kRed))
                    return false;
                if (g.near(g.sx(j, 8), g.sy(rising ? 8 - j : j, 8), graph_pixels::kRed))
                    return false;
            }
            return true;
        };
        const graph_pixels::Graph g = graph_pixels::grab(x, area, on);
        return g.axes_found && on(g);
    }
};

TEST(VyldContUpdateFaults, CutModulesAreSaidOnceWithoutABoxAndDrawnAgainWhenWhole) {
    Faults f;
    f.image.header()->aspect = 0;
    fill(f.image, kNx, kNy, ramp(499));
    ASSERT_EQ(open_2d(*f.c, f.image), 0);
    const Area a = find_view(f.x, f.image.name.name);
    ASSERT_NE(a.id, 0u);
    Geometry geo{a.width, a.height, kNx, kNy, 0};
    geo.fit();
    expect_shows(
        f.x, a, [&](int i, int j) { return geo.pixel(i, j, ramp(499), 499); }, "opened");
    f.write_curve(true);
    ASSERT_EQ(f.c->command("module open " + f.curve.name.q() + " display1d"), "* 1\n");
    const xkit::Window area = graph_pixels::area_of(f.x, f.curve.name.name);
    ASSERT_TRUE(f.graph_shows(area, true));
    const std::size_t windows = f.x.viewable_toplevels().size();
    ASSERT_EQ(f.c->command("display cont-update none"), "* 0\n");

    // The 2D module's data cut short of what its header says: said once,
    // no box, and the graph beside it follows its module with no click.
    const std::string image_said = "no longer available: module '" + f.image.name.name + "' holds ";
    f.image.header()->num_y = 100000;
    ASSERT_TRUE(f.v.process().wait_for_output(image_said)) << quiet(f.v.process().output());
    f.write_curve(false);
    EXPECT_TRUE(f.graph_shows(area, false)) << "the graph did not follow its module";
    f.passes(5);
    EXPECT_EQ(f.x.viewable_toplevels().size(), windows) << "a message box opened";
    EXPECT_EQ(count_of(f.v.process().output(), image_said), 1) << quiet(f.v.process().output());
    EXPECT_EQ(f.c->command("echo 'served'"), "served\n* 0\n");

    // Whole again.
    f.image.header()->num_y = kNy;

    // The graph's module cut inside its data, below its header and to
    // nothing: each fault said once while it lasts, no read of it tried
    // (no line per pass), and the graph drawn again once it is whole.
    std::array<char, MOD_HEADER_SIZE> header{};
    std::memcpy(header.data(), f.curve.header(), header.size());
    const std::string curve_said = "no longer available: module '" + f.curve.name.name + "'";
    struct Cut {
        const char *what;
        std::size_t bytes;
    };
    const Cut cuts[] = {{"inside its data", MOD_HEADER_SIZE + 12},
                        {"below its header", MOD_HEADER_SIZE / 2},
                        {"to nothing", 0}};
    bool rising = true;
    for (const Cut &cut : cuts) {
        SCOPED_TRACE(cut.what);
        const std::size_t from = f.v.process().output().size();
        const int said_before = count_of(f.v.process().output(), curve_said);
        f.curve.resize_object(cut.bytes);
        ASSERT_TRUE(f.v.process().wait_for_output(curve_said)) << quiet(f.v.process().output());
        f.passes(20);
        const std::string during = f.v.process().output().substr(from);
        EXPECT_EQ(count_of(f.v.process().output(), curve_said), said_before + 1) << quiet(during);
        EXPECT_EQ(count_of(during, "Read from"), 0) << quiet(during);
        EXPECT_EQ(count_of(during, "Error reading max / min"), 0) << quiet(during);
        EXPECT_EQ(f.x.viewable_toplevels().size(), windows) << "a message box opened";

        f.curve.resize_object(f.curve.size());
        std::memcpy(f.curve.header(), header.data(), header.size());
        f.write_curve(rising);
        EXPECT_TRUE(f.graph_shows(area, rising)) << "not drawn again once whole";
        rising = !rising;
    }

    EXPECT_EQ(f.c->command("display cont-update off"), "* 1\n");
    f.c->send_line("shutdown");
    EXPECT_TRUE(f.c->wait_closed());
    EXPECT_EQ(f.v.process().wait(), 1);
    EXPECT_TRUE(xkit::sanitizer_clean(f.v.process().output())) << quiet(f.v.process().output());
}

// A view of a cut module that the window system has drawn again (its
// window resized) says its fault as a pass does: no message box, which
// would hold every view until someone clicks it, and the passes go on.
TEST(VyldContUpdateFaults, AResizedViewOfACutModuleOpensNoBox) {
    struct View {
        const char *what;
        std::function<void(Faults &)> open;
        std::function<ModuleWriter &(Faults &)> module;
    };
    const View views[] = {
        {"2D view",
         [](Faults &f) {
             fill(f.image, kNx, kNy, ramp(499));
             ASSERT_EQ(open_2d(*f.c, f.image), 0);
         },
         [](Faults &f) -> ModuleWriter & { return f.image; }},
        {"graph",
         [](Faults &f) {
             f.write_curve(true);
             ASSERT_EQ(f.c->command("module open " + f.curve.name.q() + " display1d"), "* 0\n");
         },
         [](Faults &f) -> ModuleWriter & { return f.curve; }},
    };
    for (const View &view : views) {
        SCOPED_TRACE(view.what);
        Faults f;
        ModuleWriter &m = view.module(f);
        view.open(f);
        ASSERT_TRUE(f.x.wait_for_toplevels(m.name.name, 1));
        const xkit::Window top = f.x.toplevels(m.name.name).front();
        ASSERT_EQ(f.c->command("display cont-update none"), "* 0\n");
        m.header()->num_y = 100000;
        const std::string said = "no longer available: module '" + m.name.name + "' holds ";
        ASSERT_TRUE(f.v.process().wait_for_output(said)) << quiet(f.v.process().output());
        for (const char *size : {"700", "500"})
            ASSERT_TRUE(
                xkit::xdotool(f.v.x.display(), {"windowsize", std::to_string(top), size, size}));
        f.passes(5);
        EXPECT_TRUE(f.x.toplevels("vyld").empty()) << "a message box opened";
        EXPECT_EQ(f.c->command("display cont-update off"), "* 1\n");
        f.c->send_line("shutdown");
        EXPECT_TRUE(f.c->wait_closed());
        EXPECT_EQ(f.v.process().wait(), 1);
        EXPECT_TRUE(xkit::sanitizer_clean(f.v.process().output())) << quiet(f.v.process().output());
    }
}

TEST(VyldContUpdateFaults, AViewIsDrawnAgainOnceItsModuleIsWhole) {
    Faults f;
    f.image.header()->aspect = 0;
    fill(f.image, kNx, kNy, ramp(499));
    ASSERT_EQ(open_2d(*f.c, f.image), 0);
    const Area a = find_view(f.x, f.image.name.name);
    ASSERT_NE(a.id, 0u);
    Geometry geo{a.width, a.height, kNx, kNy, 0};
    geo.fit();
    const auto shows = [&](int peak, const std::string &what) {
        expect_shows(
            f.x, a, [&](int i, int j) { return geo.pixel(i, j, ramp(peak), 499); }, what);
    };
    shows(499, "opened");
    ASSERT_EQ(f.c->command("display cont-update none"), "* 0\n");
    const std::string module = "no longer available: module '" + f.image.name.name + "' ";
    // Cut short of its header's shape or by its object, or its data type
    // changed by its writer (to one of the same element size, and to one of
    // another): each said once while it lasts, with no read of
    // the module tried (no line per pass), and drawn again with what it
    // holds once whole.
    struct Fault {
        const char *what, *said;
        std::function<void(ModuleWriter &)> make, mend;
    };
    const Fault faults[] = {
        {"header cut", "holds ", [](ModuleWriter &m) { m.header()->num_y = 100000; },
         [](ModuleWriter &m) { m.header()->num_y = kNy; }},
        {"object cut", "holds ", [](ModuleWriter &m) { m.resize_object(m.size() - 64); },
         [](ModuleWriter &m) { m.resize_object(m.size()); }},
        {"float type", "now holds data type 3, not 1: open it again",
         [](ModuleWriter &m) { m.header()->data_type = DATA_FLOAT; },
         [](ModuleWriter &m) { m.header()->data_type = DATA_LONG; }},
        {"short type", "now holds data type 2, not 1: open it again",
         [](ModuleWriter &m) { m.header()->data_type = DATA_SHORT; },
         [](ModuleWriter &m) { m.header()->data_type = DATA_LONG; }},
    };
    int peak = 499;
    for (const Fault &fault : faults) {
        SCOPED_TRACE(fault.what);
        const std::string said = module + fault.said;
        const int before = count_of(f.v.process().output(), said);
        const std::size_t from = f.v.process().output().size();
        fault.make(f.image);
        ASSERT_TRUE(f.v.process().wait_for_output(said)) << quiet(f.v.process().output());
        f.passes(20);
        const std::string during = f.v.process().output().substr(from);
        EXPECT_EQ(count_of(f.v.process().output(), said), before + 1) << quiet(during);
        // The image store says it once too, for the image, and no read of
        // the module says anything.
        EXPECT_EQ(count_of(during, "can no longer be read"), 1) << quiet(during);
        for (const char *flood : {"read image failed", "Read from", "Error reading max / min",
                                  "Data module of image 0 now holds"})
            EXPECT_EQ(count_of(during, flood), 0) << flood << "\n" << quiet(during);
        EXPECT_TRUE(f.x.toplevels("vyld").empty()) << "a message box opened";
        fault.mend(f.image);
        peak = peak == 250 ? 400 : 250;
        fill(f.image, kNx, kNy, ramp(peak));
        shows(peak, "whole again");
    }
    EXPECT_EQ(f.c->command("display cont-update off"), "* 1\n");
    f.c->send_line("shutdown");
    EXPECT_TRUE(f.c->wait_closed());
    EXPECT_EQ(f.v.process().wait(), 1);
    EXPECT_TRUE(xkit::sanitizer_clean(f.v.process().output())) << quiet(f.v.process().output());
}

// A module another process keeps cutting to other sizes (a writer growing
// it back in steps) is one fault while it lasts: each view of it, a 2D
// view and a graph of the same module, says it once, and the image once.
TEST(VyldContUpdateFaults, AModuleCutToOneSizeAfterAnotherIsOneFaultForEachView) {
    Faults f;
    f.image.header()->aspect = 0;
    fill(f.image, kNx, kNy, ramp(499));
    ASSERT_EQ(open_2d(*f.c, f.image), 0);
    ASSERT_NE(f.c->command("display graph -1 0 2"), "* -1\n");
    ASSERT_TRUE(f.x.wait_for_toplevels(f.image.name.name, 2));
    const std::size_t windows = f.x.viewable_toplevels().size();
    ASSERT_EQ(f.c->command("display cont-update none"), "* 0\n");
    const std::size_t from = f.v.process().output().size();
    const std::string said = "no longer available: module '" + f.image.name.name + "' holds ";
    for (const std::size_t cut : {64, 56, 48, 40, 32}) {
        SCOPED_TRACE(cut);
        f.image.resize_object(f.image.size() - cut);
        f.passes(3);
    }
    const std::string during = f.v.process().output().substr(from);
    EXPECT_EQ(count_of(during, said), 2) << quiet(during);
    EXPECT_EQ(count_of(during, "can no longer be read"), 1) << quiet(during);
    EXPECT_EQ(f.x.viewable_toplevels().size(), windows) << "a message box opened";

    EXPECT_EQ(f.c->command("display cont-update off"), "* 1\n");
    f.c->send_line("shutdown");
    EXPECT_TRUE(f.c->wait_closed());
    EXPECT_EQ(f.v.process().wait(), 1);
    EXPECT_TRUE(xkit::sanitizer_clean(f.v.process().output())) << quiet(f.v.process().output());
}

} // namespace
