// What continuous update costs: vyld under a private X server shows a
// graph, or a 2D view, of a data module the test writes (or images derived
// from one), with continuous update on, for several seconds while the
// module stays still, then while it changes.  vyld stays quiet and nearly
// idle on still data, redraws only what changed, and then at most at a
// screen's pace.

#include "cut_rectangle.h"
#include "graph_pixels.h"
#include "ko_test/eventually.h"
#include "module_writer.h"
#include "view2d_pixels.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Ends vyld by command; it leaves no sanitizer report.
void shut_down(xkit::VyldRun &v, ko_test::TcpClient &c) {
    c.send_line("shutdown");
    EXPECT_TRUE(c.wait_closed());
    v.process().wait();
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
}

using namespace std::chrono_literals;
using namespace graph_pixels;
using vyld_test::ModuleWriter;

// User and system CPU seconds of a process so far.
double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name (which ends at the last ')').
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int field = 3; rest >> f; ++field) {
        if (field == 14) utime = std::stol(f);
        if (field == 15) {
            stime = std::stol(f);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The number printed after `label` in the text, or -1.
double stat_of(const std::string &text, const std::string &label) {
    const std::size_t at = text.rfind(label);
    return at == std::string::npos ? -1 : std::stod(text.substr(at + label.size()));
}

// The debugging lines of -debug-2d that count the passes: the tests that
// need many passes wait for them, instead of counting what fits in a span
// of time, and otherwise leave them out of what vyld printed.
std::string without_pass_lines(const std::string &text) {
    static const std::regex pass_lines("(Trying 2d|Calling plot_2d|Cont\\. update [0-9]+)\n");
    return std::regex_replace(text, pass_lines, "");
}

// Waits until vyld has printed `text` after the first `from` bytes.
bool eventually_printed(xkit::VyldRun &v, const std::string &text, std::size_t from) {
    return ko_test::eventually(
        [&] { return v.process().output().find(text, from) != std::string::npos; }, 60s);
}

// Waits until the continuous update has made `n` passes (a loaded machine
// makes fewer in a second).
bool made_passes(xkit::VyldRun &v, int n) {
    return v.process().wait_for_output("Cont. update " + std::to_string(n) + "\n", 120s);
}

// Watches vyld for `span` from `start` on while its continuous update runs
// on still data of `views` views: it prints nothing and takes under a
// twentieth of a core for each view, and under a tenth in all for one.
void expect_quiet_and_light(
    xkit::VyldRun &v, std::chrono::milliseconds span, const std::function<void()> &start = [] {},
    int views = 1) {
    const std::size_t printed = v.process().output().size();
    const double cpu0 = cpu_seconds(v.process().pid());
    const auto t0 = std::chrono::steady_clock::now();
    start();
    std::this_thread::sleep_for(span);
    const double cpu = cpu_seconds(v.process().pid()) - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string during = without_pass_lines(v.process().output().substr(printed));
    EXPECT_EQ(std::count(during.begin(), during.end(), '\n'), 0) << during;
    EXPECT_LT(cpu, std::max(0.1, 0.05 * views) * wall) << cpu << " s of CPU in " << wall << " s";
}

TEST(VyldContUpdateLoad, AStillGraphCostsLittleAndPrintsNothingAChangingOneIsRedrawn) {
    xkit::VyldRun v{{"-debug-2d"}};
    auto c = v.connect();
    xkit::XConnection x{v.x.display()};
    constexpr unsigned kN = 1024;
    ModuleWriter m(DATA_FLOAT, kN, 1);
    const auto write = [&](double scale) {
        for (unsigned j = 0; j < kN; ++j) m.set<float>(j, 0, 0, static_cast<float>(scale * j));
    };
    write(1);
    ASSERT_EQ(c->command("module open " + m.name.q() + " display1d"), "* 0\n");
    const xkit::Window area = area_of(x, m.name.name);
    const auto ramp_at = [](double scale) {
        return [scale](const Graph &g) {
            for (int j : {100, 500, 900})
                if (!g.near(g.sx(j, kN - 1), g.sy(j * scale, kN - 1), kRed)) return false;
            return true;
        };
    };
    ASSERT_TRUE(ramp_at(1)(grab(x, area, ramp_at(1)))) << v.process().output();

    // Still data: about ten seconds of passes, nearly idle and silent.
    // (Rescaling with none keeps the y range, so the ramp can be seen
    // to change height below.)
    expect_quiet_and_light(v, 10s,
                           [&] { ASSERT_EQ(c->command("display cont-update none"), "* 0\n"); });

    // Changing data are drawn as they change.
    write(0.5);
    EXPECT_TRUE(ramp_at(0.5)(grab(x, area, ramp_at(0.5)))) << v.process().output();

    ASSERT_TRUE(made_passes(v, 11));
    EXPECT_EQ(c->command("display cont-update off"), "* 1\n");
    ASSERT_TRUE(v.process().wait_for_output(".. Number of expose2d"));
    const std::string out = v.process().output();
    const double passes = stat_of(out, "Number of passes of update=");
    const double seconds = stat_of(out, ".. Seconds of run         =");
    const double fills = stat_of(out, ".. Number of fill_pixmap1d=");
    // At most the screen's pace, and a redraw only for the first pass and
    // for the change.
    EXPECT_GT(passes, 10);
    EXPECT_LE(passes, 55 * seconds + 5);
    EXPECT_GE(fills, 2);
    EXPECT_LE(fills, 4);

    shut_down(v, *c);
}

TEST(VyldContUpdateLoad, AStill2DViewCostsLittleAndIsRedrawnOnlyWhenItsDataChange) {
    xkit::VyldRun v{{"-debug-2d"}};
    auto c = v.connect();
    xkit::XConnection x{v.x.display()};
    constexpr int kNx = 16, kNy = 8;
    const auto ramp = [](int peak) {
        return [peak](int i, int j) -> std::int64_t {
            return std::int64_t(peak) * (i + kNx * j) / (kNx * kNy - 1);
        };
    };
    ModuleWriter m(DATA_LONG, kNx, kNy);
    m.header()->aspect = 0;
    vyld_test::fill(m, kNx, kNy, ramp(1000));
    vyld_test::open_2d(*c, m);
    const vyld_test::Area a = vyld_test::find_view(x, m.name.name);
    ASSERT_NE(a.id, 0u);
    vyld_test::Geometry g{a.width, a.height, kNx, kNy, 0};
    g.fit();
    const auto shows = [&](int peak, int max, const std::string &what) {
        vyld_test::expect_shows(
            x, a, [&](int i, int j) { return g.pixel(i, j, ramp(peak), max); }, what);
    };

    // Rescaled to the data each pass: once the range fits (1050 for a
    // maximum of 1000) the view stays as it is, quiet and nearly idle.
    ASSERT_EQ(c->command("display cont-update auto"), "* 0\n");
    shows(1000, 1050, "auto");
    expect_quiet_and_light(v, 5s);

    // New values are drawn, in the range that fits them.
    vyld_test::fill(m, kNx, kNy, ramp(2000));
    shows(2000, 2100, "auto, rewritten");

    ASSERT_TRUE(made_passes(v, 101));
    EXPECT_EQ(c->command("display cont-update off"), "* 1\n");
    ASSERT_TRUE(v.process().wait_for_output(".. Number of expose2d"));
    const std::string out = v.process().output();
    const double passes = stat_of(out, "Number of passes of update=");
    const double fills = stat_of(out, ".. Number of fill_pixmap2d=");
    // Each still range drawn after the pass that fits it, each change once
    // more (twice if a pass reads it half written): a handful in all, not
    // one per pass.
    EXPECT_GT(passes, 100);
    EXPECT_GE(fills, 3);
    EXPECT_LE(fills, 8);

    shut_down(v, *c);
}

// The count of the last pass vyld printed after the first `from` bytes
// (-debug-2d), or 0.
int last_pass(xkit::VyldRun &v, std::size_t from) {
    const std::string out = v.process().output();
    const std::string label = "Cont. update ";
    const std::size_t at = out.rfind(label);
    return at == std::string::npos || at < from ? 0 : std::atoi(out.c_str() + at + label.size());
}

// vyld's CPU time over `n` passes of its continuous update (started
// after the first `from` bytes of output) from the next one on: per pass
// and per second.
struct PassCost {
    double per_pass = 0, per_second = 0;
};
PassCost cost_over_passes(xkit::VyldRun &v, std::size_t from, int n) {
    const auto pass = [&](int k) {
        return eventually_printed(v, "Cont. update " + std::to_string(k) + "\n", from);
    };
    const int first = last_pass(v, from) + 1;
    EXPECT_TRUE(pass(first));
    const double cpu0 = cpu_seconds(v.process().pid());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(pass(first + n));
    const double cpu = cpu_seconds(v.process().pid()) - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {cpu / n, cpu / wall};
}

// The measure of a still large view (a 2D view or a graph, `what`) under
// continuous update: the passes with no view, the CPU time of one full
// redraw of the view (from that of a few), and the passes with the view
// still, after its first passes have drawn it.  The view's cost is set
// beside the other two figures of the same run, which a sanitizer build or
// a loaded machine moves alike.  Still, the view prints nothing; beyond
// the passes themselves it costs a small part of a redraw per pass (its
// bands' share of a sweep) and under three redraws a second (a redraw a
// pass would be tens).  `open` opens the view and gives its image number.
// Returns where the passes of the still view began in vyld's output.
std::size_t expect_a_still_view_light(xkit::VyldRun &v, ko_test::TcpClient &c,
                                      const std::string &what,
                                      const std::function<std::string()> &open) {
    constexpr int kPasses = 100;
    // The passes alone.
    std::size_t from = v.process().output().size();
    EXPECT_EQ(c.command("display cont-update none"), "* 0\n");
    const PassCost alone = cost_over_passes(v, from, kPasses);
    EXPECT_EQ(c.command("display cont-update off"), "* 1\n");
    EXPECT_TRUE(v.process().wait_for_output(".. Number of expose2d"));

    const std::string inum = open();
    constexpr int kRedraws = 5;
    const double cpu0 = cpu_seconds(v.process().pid());
    for (int r = 0; r < kRedraws; ++r)
        EXPECT_EQ(c.command("display update-image " + inum), "* 1\n"); // one view
    const double redraw = (cpu_seconds(v.process().pid()) - cpu0) / kRedraws;

    from = v.process().output().size();
    EXPECT_EQ(c.command("display cont-update none"), "* 0\n");
    EXPECT_TRUE(eventually_printed(v, "Cont. update 5\n", from));
    const std::size_t quiet_from = v.process().output().size();
    const PassCost still = cost_over_passes(v, from, kPasses);
    EXPECT_EQ(without_pass_lines(v.process().output().substr(quiet_from)), "");
    std::ostringstream figures;
    figures << "CPU seconds per pass and per second: still " << what << " " << still.per_pass
            << ", " << still.per_second << "; passes alone " << alone.per_pass << ", "
            << alone.per_second << "; one redraw " << redraw;
    EXPECT_LT(still.per_pass - alone.per_pass, redraw / 5) << figures.str();
    EXPECT_LT(still.per_second - alone.per_second, 3 * redraw) << figures.str();
    return from;
}

// Changes of a still view, one at each place of `at` (in the module's
// elements): after a few passes (the view found still again) `drawn(at)`
// does not hold; `write(at)` changes the module there, and `drawn(at)`
// comes within a sweep of the bands: at most five passes, as passes begin
// at most every 20 ms, a change read and drawn in the pass after and seen
// here a little later.  A look after a back-off of 80 times a full read
// would come a hundred passes or more later.  `from`: where the passes
// began in vyld's output.
void expect_each_change_drawn_within_a_sweep(xkit::VyldRun &v, std::size_t from,
                                             std::initializer_list<unsigned> places,
                                             const std::function<void(unsigned)> &write,
                                             const std::function<bool(unsigned)> &drawn) {
    constexpr int kPassBound = 15;
    for (const unsigned at : places) {
        ASSERT_TRUE(eventually_printed(
            v, "Cont. update " + std::to_string(last_pass(v, from) + 3) + "\n", from));
        ASSERT_FALSE(drawn(at)) << at;
        const int before = last_pass(v, from);
        write(at);
        EXPECT_TRUE(ko_test::eventually([&] { return drawn(at); }, 60s)) << at;
        const int passes = last_pass(v, from) - before;
        EXPECT_LE(passes, kPassBound)
            << "the change at " << at << " was drawn " << passes << " passes after it was written";
    }
}

// A still 2048x2048 module (16 MiB) under continuous update: vyld reads
// its values again only when the digest of a band of its bytes changed,
// and looks at every band within 0.1 s.  Read in full on every pass, the
// view would cost most of a redraw per pass.  Each of three changes, a
// block of new values in the top, middle and bottom rows of the module, is
// drawn within a sweep: the block's centre pixel lights up.
TEST(VyldContUpdateLoad, AStillLargeModuleCostsLittleAndEachChangeIsDrawnWithinASweep) {
    xkit::VyldRun v{{"-debug-2d"}};
    auto c = v.connect();
    xkit::XConnection x{v.x.display()};
    constexpr int kSide = 2048, kBlock = 64;
    ModuleWriter m(DATA_LONG, kSide, kSide);
    m.header()->aspect = 0;
    vyld_test::Area a;
    vyld_test::Geometry g;
    const std::size_t from = expect_a_still_view_light(v, *c, "view", [&] {
        const std::string inum = std::to_string(vyld_test::open_2d(*c, m));
        a = vyld_test::find_view(x, m.name.name);
        EXPECT_NE(a.id, 0u);
        g = vyld_test::Geometry{a.width, a.height, kSide, kSide, 0};
        g.fit();
        return inum;
    });
    ASSERT_NE(a.id, 0u);

    const auto lit = [&](unsigned at) {
        const int i = static_cast<int>(at) + kBlock / 2, j = i;
        const int px = g.view_x(i), py = g.view_y(j);
        const std::int64_t p = x.pixel(a.id, px, py);
        EXPECT_GE(p, 0) << "(" << px << ", " << py << ") of the view";
        return p > 0;
    };
    const auto write = [&](unsigned at) {
        const int first = static_cast<int>(at);
        for (int j = first; j < first + kBlock; ++j)
            for (int i = first; i < first + kBlock; ++i) m.set<std::int32_t>(i, j, 0, 1000);
    };
    expect_each_change_drawn_within_a_sweep(v, from, {0u, kSide / 2 - kBlock / 2, kSide - kBlock},
                                            write, lit);

    EXPECT_EQ(c->command("display cont-update off"), "* 1\n");
    shut_down(v, *c);
}

// A cut rectangle of most of a still 2048x2048 module, made with the mouse
// and shown in a 2D view of its own beside the module's: a pass
// recalculates it only when the digest of a band of the module's bytes
// under the rectangle changed, and its view reads it only when its values
// did.  Recalculated and read in full on every pass, it would cost most of
// a redraw per pass.  Each of three changes inside the rectangle is drawn
// in its view within a sweep.
TEST(VyldContUpdateLoad, AStillLargeCutRectangleCostsLittleAndEachChangeIsDrawnWithinASweep) {
    xkit::VyldRun v{{"-debug-2d"}};
    auto c = v.connect();
    xkit::XConnection x{v.x.display()};
    constexpr int kSide = 2048, kBlock = 64;
    ModuleWriter m(DATA_LONG, kSide, kSide);
    m.header()->aspect = 0;
    vyld_test::CutRectangle cut;
    const std::size_t from = expect_a_still_view_light(v, *c, "cut rectangle", [&] {
        const int inum = vyld_test::open_2d(*c, m);
        const vyld_test::Area a = vyld_test::find_view(x, m.name.name);
        EXPECT_NE(a.id, 0u);
        // The cut is the image after the module's.
        const std::string cut_inum = std::to_string(inum + 1);
        cut = vyld_test::cut_rectangle_by_mouse(v, *c, x, a, cut_inum);
        EXPECT_NE(cut.view.id, 0u);
        return cut_inum;
    });
    ASSERT_NE(cut.view.id, 0u);
    const int x1 = cut.x1, y1 = cut.y1, x2 = cut.x2, y2 = cut.y2;
    const vyld_test::Geometry &g = cut.g;
    ASSERT_GT(x2 - x1, 4 * kBlock);
    ASSERT_GT(y2 - y1, 4 * kBlock);

    // Blocks at the rectangle's first corner, its middle and its last.
    const auto corner = [&](unsigned k) {
        const int span = std::min(x2 - x1, y2 - y1) - kBlock;
        return std::array<int, 2>{x1 + static_cast<int>(k) * span / 2,
                                  y1 + static_cast<int>(k) * span / 2};
    };
    const auto lit = [&](unsigned k) {
        const auto [bx, by] = corner(k);
        const int px = g.view_x(bx + kBlock / 2 - x1), py = g.view_y(by + kBlock / 2 - y1);
        const std::int64_t p = x.pixel(cut.view.id, px, py);
        EXPECT_GE(p, 0) << "(" << px << ", " << py << ") of the view";
        return p > 0;
    };
    const auto write = [&](unsigned k) {
        const auto [bx, by] = corner(k);
        for (int j = by; j < by + kBlock; ++j)
            for (int i = bx; i < bx + kBlock; ++i) m.set<std::int32_t>(i, j, 0, 1000);
    };
    expect_each_change_drawn_within_a_sweep(v, from, {0u, 1u, 2u}, write, lit);

    EXPECT_EQ(c->command("display cont-update off"), "* 1\n");
    shut_down(v, *c);
}

// A graph of a still row of a million floats (4 MiB) under continuous
// update: as the 2D view above, its row is read again only when the digest
// of a band of its bytes changed.  Read twice on every pass (for the
// rescale and for the fingerprint), the row would cost most of a redraw
// per pass.  Each of three changes, a block of the row raised to the
// middle of the range at its start, middle and end, is drawn within a
// sweep.
TEST(VyldContUpdateLoad, AStillLargeGraphCostsLittleAndEachChangeIsDrawnWithinASweep) {
    xkit::VyldRun v{{"-debug-2d"}};
    auto c = v.connect();
    xkit::XConnection x{v.x.display()};
    constexpr unsigned kN = 1u << 20, kBlock = 4096;
    constexpr double kTop = 1000, kLevel = 500;
    // A tenth of the range, from a first point at 0 to a last at the top
    // (a curve along the x axis would hide it).
    ModuleWriter m(DATA_FLOAT, kN, 1);
    for (unsigned i = 1; i + 1 < kN; ++i) m.set<float>(i, 0, 0, static_cast<float>(kTop / 10));
    m.set<float>(kN - 1, 0, 0, static_cast<float>(kTop));
    xkit::Window area{};
    Graph g;
    const auto top_drawn = [&](const Graph &gr) { return gr.near(gr.xr, gr.sy(kTop, kTop), kRed); };
    const std::size_t from = expect_a_still_view_light(v, *c, "graph", [&] {
        const std::string opened = c->command("module open " + m.name.q() + " display1d");
        EXPECT_EQ(opened.substr(0, 2), "* ") << opened;
        area = area_of(x, m.name.name);
        g = grab(x, area, top_drawn);
        EXPECT_TRUE(g.axes_found && top_drawn(g)) << v.process().output();
        return std::to_string(std::atoi(opened.c_str() + 2));
    });
    ASSERT_TRUE(g.axes_found);

    // The curve is drawn at (centre of the block, level) of the row, within a pixel.
    const auto drawn_at = [&](unsigned at) {
        const unsigned i = at + kBlock / 2;
        const int px = g.sx(i, kN - 1), py = g.height - 1 - g.sy(kLevel, kTop);
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                if (x.pixel(area, px + dx, py + dy) == kRed) return true;
        return false;
    };
    const auto write = [&](unsigned at) {
        for (unsigned i = at; i < at + kBlock; ++i)
            m.set<float>(i, 0, 0, static_cast<float>(kLevel));
    };
    expect_each_change_drawn_within_a_sweep(v, from, {0u, kN / 2 - kBlock / 2, kN - 2 * kBlock},
                                            write, drawn_at);

    EXPECT_EQ(c->command("display cont-update off"), "* 1\n");
    shut_down(v, *c);
}

// The drawing area of a graph in the main window titled `title`, of any
// size (a graph that pops up is not maximised): its largest child.
xkit::Window graph_area(xkit::XConnection &x, const std::string &title) {
    EXPECT_TRUE(x.wait_for_toplevels(title, 1)) << title;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (xkit::Window top : x.toplevels(title)) {
            xkit::ChildWindow best;
            for (const auto &w : x.child_windows(top))
                if (!w.input_only && w.viewable && w.width * w.height > best.width * best.height)
                    best = w;
            if (best.width >= 300 && best.height >= 200) return best.id;
        }
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no graph area in " << title;
    return 0;
}

// A cut rectangle, sections and an integral of a 2D module, made with the
// mouse as a user makes them, and shown in views of their own: continuous
// update recalculates them every pass without a line of output and
// without redrawing their views while the module is still, and shows
// every change of the module in each of them.
TEST(VyldContUpdateLoad, DerivedImagesOfAStillModuleStayQuietAndFollowItsChanges) {
    xkit::VyldRun v;
    auto c = v.connect();
    xkit::XConnection x{v.x.display()};
    constexpr int kN = 16;
    ModuleWriter m(DATA_LONG, kN, kN);
    m.header()->aspect = 0;
    const auto rising = [](int i, int j) -> std::int64_t { return i + kN * j; };
    const auto falling = [](int i, int j) -> std::int64_t { return 255 - (i + kN * j); };
    vyld_test::fill(m, kN, kN, rising);
    const int inum = vyld_test::open_2d(*c, m);
    const vyld_test::Area a = vyld_test::find_view(x, m.name.name);
    ASSERT_NE(a.id, 0u) << v.process().output();
    vyld_test::Geometry g{a.width, a.height, kN, kN, 0};
    g.fit();
    const auto xdo = [&](std::vector<std::string> args) {
        ASSERT_TRUE(xkit::xdotool(v.x.display(), args));
    };
    const auto at = [&](int i, int j, const char *button) {
        std::this_thread::sleep_for(100ms);
        xdo({"mousemove", "--window", std::to_string(a.id),
             std::to_string(i * g.x_rep + g.x_rep / 2), std::to_string(j * g.y_rep + g.y_rep / 2),
             button, "1"});
    };
    const auto keys = [&](std::vector<std::string> k) {
        xdo({"windowraise", std::to_string(a.top)});
        xdo({"windowfocus", "--sync", std::to_string(a.top)});
        k.insert(k.begin(), {"key", "--delay", "30", "F10"});
        k.push_back("Return");
        xdo(k);
    };
    const auto out = [&](const std::string &text) { return v.process().wait_for_output(text); };

    // Edit > CUT RECTANGLE > New/Replace, dragged from (12,9) to (3,4).
    keys({"Right", "Up", "Up", "Up", "Right"});
    at(12, 9, "mousedown");
    at(3, 4, "mouseup");
    ASSERT_TRUE(out("Box taken (12,9) to (3,4), valid 1\n")) << v.process().output();
    // Maths > SECTIONS > New/Replace at (7,3); the right button ends it.
    keys({"Right", "Right", "Right", "Down", "Right"});
    at(7, 3, "click");
    ASSERT_TRUE(out("Box taken (7,3) to (7,3), valid 1\n")) << v.process().output();
    xdo({"click", "3"});
    ASSERT_TRUE(out(", valid 0\n")) << v.process().output();
    // Maths > INTEGRATE > X/Y Integeration: with respect to y, over the box
    // dragged from (2,3) to (10,12); its graph pops up.
    keys({"Right", "Right", "Right", "Down", "Down", "Right"});
    ASSERT_TRUE(x.wait_for_toplevels("Integrate 2D to 1d", 1)) << v.process().output();
    const xkit::Window form = x.toplevels("Integrate 2D to 1d").at(0);
    int fx = 0, fy = 0, fw = 0, fh = 0;
    ASSERT_TRUE(x.geometry(form, fx, fy, fw, fh));
    xdo({"windowfocus", "--sync", std::to_string(form)});
    xdo({"mousemove", "--window", std::to_string(form), "19", std::to_string(fh - 1 - 20), "click",
         "1"}); // "  OK  "
    ASSERT_TRUE(x.wait_for_toplevels("Integrate 2D to 1d", 0));
    xdo({"windowraise", std::to_string(a.top)});
    at(2, 3, "mousedown");
    at(10, 12, "mouseup");
    const std::string integral = "Integral wrt YL, of " + m.name.name + " (2,3) to (10, 12)";
    const xkit::Window int_area = graph_area(x, integral);
    ASSERT_NE(int_area, 0u) << v.process().output();

    // The cut rectangle in a 2D view, the horizontal section in a graph
    // (made in that order after the module's image: the cut, then the
    // vertical and the horizontal section).
    ASSERT_NE(c->command("display image -1 " + std::to_string(inum + 1)), "* -1\n");
    const std::string cut_title = "Region (3,4) to (12,9) of " + m.name.name;
    const vyld_test::Area cut = vyld_test::find_view(x, cut_title);
    ASSERT_NE(cut.id, 0u) << v.process().output();
    vyld_test::Geometry cg{cut.width, cut.height, 10, 6, 0};
    cg.fit();
    ASSERT_NE(c->command("display graph -1 " + std::to_string(inum + 3) + " -1"), "* -1\n");
    const std::string sec_title = "Section of " + m.name.name + ", YL = 3";
    const xkit::Window sec_area = graph_area(x, sec_title);
    ASSERT_NE(sec_area, 0u) << v.process().output();

    // Still: recalculated every pass without a line (the whole run is
    // checked below) and, once the first passes have drawn the four views
    // (the module's, the rectangle's and two graphs), nearly idle.
    const std::size_t from = v.process().output().size();
    ASSERT_EQ(c->command("display cont-update auto"), "* 0\n");
    std::this_thread::sleep_for(1s);
    expect_quiet_and_light(
        v, 3s, [] {}, 4);

    // The module changes: each derived image shows it.
    vyld_test::fill(m, kN, kN, falling);
    const auto raise = [&](const std::string &title) {
        for (xkit::Window w : x.toplevels(title)) xdo({"windowraise", std::to_string(w)});
    };
    raise(cut_title);
    // The rectangle's values 99..188, in the range auto rescaling fits.
    vyld_test::expect_shows(
        x, cut,
        [&](int px, int py) {
            return cg.pixel(
                px, py, [&](int i, int j) { return falling(i + 3, j + 4); }, 197);
        },
        "cut rectangle");
    // A curve of n points whose values f(k) fit a range 0..max.
    const auto curve = [](int n, double max, const std::function<double(int)> &f) {
        return [=](const Graph &gr) {
            for (int k = 0; k < n; ++k)
                if (!gr.near(gr.sx(k, n - 1), gr.sy(f(k), max * 1.01), kRed)) return false;
            return true;
        };
    };
    raise(sec_title);
    const auto section = curve(kN, 207, [](int k) { return 207 - k; });
    EXPECT_TRUE(section(grab(x, sec_area, section))) << "section";
    raise(integral);
    // Rows 3..12 of columns 2..10 summed: 2550 - (10 i + 1200).
    const auto summed = curve(9, 1330, [](int k) { return 1330 - 10 * k; });
    EXPECT_TRUE(summed(grab(x, int_area, summed))) << "integral";

    // Each run's statistics, printed when it ends: nothing else is printed.
    struct Run {
        double passes = 0;
        double fills = 0;
    };
    const auto end_run = [&](std::size_t at) {
        EXPECT_EQ(c->command("display cont-update off"), "* 1\n");
        EXPECT_TRUE(eventually_printed(v, ".. Number of expose2d", at));
        const std::string run = v.process().output().substr(at);
        EXPECT_EQ(run.rfind("Number of passes of update=", 0), 0u) << run;
        return Run{stat_of(run, "Number of passes of update="),
                   stat_of(run, ".. Number of fill_pixmap1d=") +
                       stat_of(run, ".. Number of fill_pixmap2d=")};
    };
    Run all = end_run(from);
    // Each of the four views drawn for the first pass and after fitting its
    // range, and again after the change: a handful each, not one per pass.
    EXPECT_LE(all.fills, 24);
    // More passes of the still module, counted (a loaded machine makes
    // fewer in a second), until there have been more than 30: each further
    // run draws the four views for its first pass, and no more.  Its
    // length doubles, so that a few runs make the passes: a view drawn
    // each pass would be drawn far more often than all of them allow.
    int runs = 1;
    for (auto span = 500ms; all.passes <= 30 && runs < 8; span *= 2, ++runs) {
        const std::size_t at = v.process().output().size();
        ASSERT_EQ(c->command("display cont-update on"), "* 0\n");
        std::this_thread::sleep_for(span);
        const Run r = end_run(at);
        all.passes += r.passes;
        all.fills += r.fills;
    }
    EXPECT_GT(all.passes, 30);
    EXPECT_LE(all.fills, 24 + 8 * (runs - 1)) << runs << " runs";
    static_assert(4 * 31 > 24 + 8 * 7, "views drawn each pass would pass unseen");

    shut_down(v, *c);
}

} // namespace
