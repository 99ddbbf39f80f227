// What continuous update costs: vyld under a private X server shows a
// graph, or a 2D view, of a data module the test writes, with continuous
// update on, for several seconds while the module stays still, then while
// it changes.  vyld stays quiet and nearly idle on still data, redraws
// only what changed, and then at most at a screen's pace.

#include "graph_pixels.h"
#include "module_writer.h"
#include "view2d_pixels.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// Watches vyld for `span` from `start` on while its continuous update runs
// on still data: it prints nothing and takes under a tenth of a core.
void expect_quiet_and_light(
    xkit::VyldRun &v, std::chrono::milliseconds span, const std::function<void()> &start = [] {}) {
    const std::size_t printed = v.process().output().size();
    const double cpu0 = cpu_seconds(v.process().pid());
    const auto t0 = std::chrono::steady_clock::now();
    start();
    std::this_thread::sleep_for(span);
    const double cpu = cpu_seconds(v.process().pid()) - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string during = v.process().output().substr(printed);
    EXPECT_EQ(std::count(during.begin(), during.end(), '\n'), 0) << during;
    EXPECT_LT(cpu, 0.1 * wall) << cpu << " s of CPU in " << wall << " s";
}

TEST(VyldContUpdateLoad, AStillGraphCostsLittleAndPrintsNothingAChangingOneIsRedrawn) {
    xkit::VyldRun v;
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
    xkit::VyldRun v;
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

} // namespace
