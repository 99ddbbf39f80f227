// Continuous update end to end: vyld under a private X server redraws its
// 2D views pass after pass while this test, another process, rewrites the
// modules they show; the views follow in each rescale mode, the command
// port keeps answering, and switching off reports the run.  Modules that
// the test shrinks and restores under the passes never end the program.

#include "ko_test/eventually.h"
#include "ko_test/timing.h"
#include "view2d_pixels.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace vyld_test;
using xkit::VyldRun;

constexpr int kNx = 16, kNy = 8;

// Values from 0 at the top left to `peak` at the bottom right.
std::function<std::int64_t(int, int)> ramp(int peak) {
    return
        [peak](int i, int j) -> std::int64_t { return std::int64_t(peak) * (i + kNx * j) / 127; };
}

// The program's output without the line of each pass, for failures.
std::string quiet(const std::string &out) {
    static const std::regex pass_line("Cont\\. update [0-9]+\n");
    const std::string q = std::regex_replace(out, pass_line, "");
    return q.size() > 3000 ? q.substr(q.size() - 3000) : q;
}

struct Live {
    // With the debugging lines that count the passes.
    VyldRun v{{"-debug-2d"}};
    std::unique_ptr<ko_test::TcpClient> c = v.connect();
    xkit::XConnection x{v.x.display()};
    ModuleWriter m{DATA_LONG, kNx, kNy};
    Area a;
    Geometry g;

    // Shows the module, auto-scaled, with values up to `peak`.
    void open(int peak) {
        m.header()->aspect = 0;
        fill(m, kNx, kNy, ramp(peak));
        open_2d(*c, m);
        a = find_view(x, m.name.name);
        ASSERT_NE(a.id, 0u);
        g = Geometry{a.width, a.height, kNx, kNy, 0};
        g.fit();
    }
    // Waits until the view shows the values under the display range 0..max.
    void shows(const std::function<std::int64_t(int, int)> &value, int max, const std::string &what,
               std::chrono::milliseconds timeout = 15s) {
        expect_shows(
            x, a, [&](int i, int j) { return g.pixel(i, j, value, max); }, what, timeout);
    }
    // Switches continuous update off: it was on, and the run's statistics
    // follow on the standard output.
    struct Run {
        int passes = 0;
        double seconds_per_pass = 0;
    };
    Run off() {
        EXPECT_EQ(c->command("display cont-update off"), "* 1\n");
        EXPECT_TRUE(v.process().wait_for_output(".. Number of expose2d     ="));
        const std::string out = v.process().output();
        std::smatch s;
        const std::regex stats("Number of passes of update=([0-9]+)\n"
                               "\\.\\. Seconds of run         =[0-9.e+-]+\n"
                               "\\.\\. Passes per sec         =[0-9.e+-]+\n"
                               "\\.\\. Time per pass          =([0-9.e+-]+)\n"
                               "\\.\\. Number of fill_pixmap1d=0\n"
                               "\\.\\. Number of expose1d     =0\n"
                               "\\.\\. Number of fill_pixmap2d=([0-9]+)\n"
                               "\\.\\. Number of expose2d     =[0-9]+\n");
        EXPECT_TRUE(std::regex_search(out, s, stats)) << quiet(out);
        if (s.empty()) return {};
        // The view is drawn when what it shows changes, not in every pass.
        EXPECT_GE(std::stoi(s[3]), 1) << "the view drawn";
        EXPECT_LE(std::stoi(s[3]), std::stoi(s[1]) + 1) << "at most one redraw a pass";
        return {std::stoi(s[1]), std::stod(s[2])};
    }
    void shutdown() {
        c->send_line("shutdown");
        EXPECT_TRUE(c->wait_closed());
        EXPECT_EQ(v.process().wait(), 1);
        EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
    }
};

TEST(VyldContUpdate, WithoutRescaleAViewFollowsItsModuleAndOffReportsTheRun) {
    Live l;
    l.open(499);
    l.shows(ramp(499), 499, "opened");
    EXPECT_EQ(l.c->command("display cont-update none"), "* 0\n");
    // New values, beyond the range: drawn in the range chosen at opening.
    for (int peak : {250, 1000, 400}) {
        fill(l.m, kNx, kNy, ramp(peak));
        l.shows(ramp(peak), 499, "rewritten with peak " + std::to_string(peak));
        EXPECT_EQ(l.c->command("echo 'between passes'"), "between passes\n* 0\n");
    }
    // Passes of half a second at most (on a loaded machine: no more than
    // it may hold a step up): a change shows within a second (the pass
    // that reads it follows the one under way).
    const Live::Run run = l.off();
    EXPECT_GT(run.passes, 0);
    EXPECT_LT(run.seconds_per_pass, ko_test::late_seconds(0.5));
    EXPECT_EQ(l.c->command("display cont-update off"), "* 0\n");
    // Off: the module changes, the view does not.
    fill(l.m, kNx, kNy, ramp(100));
    l.shows(ramp(400), 499, "off");
    l.shutdown();
}

TEST(VyldContUpdate, AutoRescalesEveryPassAndJumpOnlyWhenTheDataPassTheRange) {
    Live l;
    l.open(1000);
    l.shows(ramp(1000), 1000, "opened");
    // Rescaling each pass: from the second pass on the maximum of 1000 is
    // drawn with entry 227 (the range becomes 1050).
    ASSERT_EQ(colour_of(1000, 1050, 1), kScale[227]);
    EXPECT_EQ(l.c->command("display cont-update auto"), "* 0\n");
    l.shows(ramp(1000), 1050, "auto");
    fill(l.m, kNx, kNy, ramp(2000));
    l.shows(ramp(2000), 2100, "auto, rewritten");

    // Rescaling when the data pass the range: it doubles once per pass
    // while they do, stays while they stay below, and fits data that fall
    // below a tenth of it.
    EXPECT_EQ(l.c->command("display cont-update jump"), "* 0\n");
    struct Step {
        int peak, max;
    };
    const Step steps[] = {{3000, 4200}, {3900, 4200}, {300, 315}, {500, 630}, {600, 630}};
    for (const Step &s : steps) {
        fill(l.m, kNx, kNy, ramp(s.peak));
        l.shows(ramp(s.peak), s.max, "jump, peak " + std::to_string(s.peak));
    }
    EXPECT_GT(l.off().passes, 0);
    l.shutdown();
}

TEST(VyldContUpdate, ModulesDeletedOrReshapedUnderRunningPassesNeverStopThem) {
    Live l;
    l.open(500);
    EXPECT_EQ(l.c->command("display cont-update none"), "* 0\n");

    // (A module removed under its view is let go of: the store's tests
    // show it.  Here the module stays and is reshaped.)
    fill(l.m, kNx, kNy, ramp(250));
    l.shows(ramp(250), 500, "written");

    // Reshaped beyond its object: the module holds less than its header
    // says, which the view says once while it lasts, in no message box;
    // the passes go on, and draw it again once it is whole.
    const std::string passes = "Cont. update ";
    const std::string said = "can no longer be read: module '" + l.m.name.name + "' holds ";
    l.m.header()->num_y = 100000;
    ASSERT_TRUE(l.v.process().wait_for_output(said)) << quiet(l.v.process().output());
    ASSERT_TRUE(l.v.process().wait_for_output(passes));
    {
        const std::string out = l.v.process().output();
        const int last = std::stoi(out.substr(out.rfind(passes) + passes.size()));
        ASSERT_TRUE(l.v.process().wait_for_output(passes + std::to_string(last + 5) + "\n"))
            << quiet(l.v.process().output());
        const std::string now = l.v.process().output();
        int n = 0;
        for (auto at = now.find(said); at != std::string::npos; at = now.find(said, at + 1)) ++n;
        EXPECT_EQ(n, 1) << quiet(now);
        EXPECT_TRUE(l.x.toplevels("vyld").empty()) << "a message box for every pass";
    }
    const std::size_t seen = l.v.process().output().size();
    EXPECT_EQ(l.c->command("echo 'served'"), "served\n* 0\n");
    l.m.header()->num_y = kNy;
    fill(l.m, kNx, kNy, ramp(300));
    l.shows(ramp(300), 500, "in shape again");
    EXPECT_GT(l.v.process().output().size(), seen);

    // No longer a 2D module: the image is no longer available, which the
    // view says once, in no message box; sessions are served meanwhile.
    const std::string gone = "Image is " + l.m.name.name + " no longer available";
    const int disp_type = l.m.header()->disp_type;
    l.m.header()->disp_type = 0x10003;
    ASSERT_TRUE(l.v.process().wait_for_output(gone)) << quiet(l.v.process().output());
    EXPECT_EQ(l.c->command("echo 'served'"), "served\n* 0\n");
    ASSERT_TRUE(l.v.process().wait_for_output(passes));
    const std::string out = l.v.process().output();
    const int last = std::stoi(out.substr(out.rfind(passes) + passes.size()));
    ASSERT_TRUE(l.v.process().wait_for_output(passes + std::to_string(last + 3) + "\n"))
        << quiet(l.v.process().output());
    EXPECT_TRUE(l.x.toplevels("vyld").empty()) << "a message box for every pass";
    // A 2D module again, with new values: drawn again.
    l.m.header()->disp_type = disp_type;
    fill(l.m, kNx, kNy, ramp(400));
    l.shows(ramp(400), 500, "in shape again");
    EXPECT_GT(l.off().passes, 0);
    l.shutdown();
}

TEST(VyldContUpdate, ModulesShrunkAndRestoredUnderRunningPassesNeverEndTheProgram) {
    // Modules of many pages: cutting one to half its size takes pages from
    // under the mapping, which a read not under the guard meets as SIGBUS.
    // With the debugging lines that count the passes.
    VyldRun v{{"-debug-2d"}};
    auto c = v.connect();
    ModuleWriter image(DATA_LONG, 256, 64);
    ModuleWriter curve(DATA_FLOAT, 8192, 1);
    fill(image, 256, 64, [](int i, int j) { return i + j; });
    for (unsigned i = 0; i < 8192; ++i) curve.set<float>(i, 0, 0, float(i % 100));
    EXPECT_EQ(open_2d(*c, image), 0);
    EXPECT_EQ(c->command("module open " + curve.name.q() + " display1d"), "* 1\n");
    EXPECT_EQ(c->command("display cont-update auto"), "* 0\n");
    ASSERT_TRUE(v.process().wait_for_output("Cont. update 2\n", 120s));

    // Another process cuts both modules to half and restores them every
    // few milliseconds while the passes read them, until the program has
    // made passes under the attack: counted, not timed (a pass on a loaded
    // machine can take many seconds).
    const std::string pass = "Cont. update ";
    int started[2], stop[2];
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    const pid_t cutter = ::fork();
    ASSERT_GE(cutter, 0);
    if (cutter == 0) {
        ::close(started[0]);
        ::close(stop[1]);
        // Until the test closes its end of `stop` (or has gone), and never
        // beyond the test's own time.
        const auto give_up = std::chrono::steady_clock::now() + 300s;
        pollfd told{stop[0], POLLIN, 0};
        for (bool first = true;
             ::poll(&told, 1, 0) == 0 && std::chrono::steady_clock::now() < give_up;
             first = false) {
            for (ModuleWriter *m : {&image, &curve}) {
                m->resize_object(m->size() / 2);
                ::usleep(1000);
                m->resize_object(m->size());
            }
            if (first && ::write(started[1], "x", 1) != 1) ::_exit(1);
            ::usleep(2000);
        }
        ::_exit(0);
    }
    ::close(started[1]);
    ::close(stop[0]);
    char byte = 0;
    const bool attacked = ::read(started[0], &byte, 1) == 1;
    ::close(started[0]);
    EXPECT_TRUE(attacked);
    // The passes go on through the attack: three more than were seen when
    // it began end while it lasts.  A module cut short is said in a message
    // box, which holds the passes until it is closed: closed as a user
    // closes it, each time it comes.
    const std::string out = v.process().output();
    const int before = std::stoi(out.substr(out.rfind(pass) + pass.size()));
    const std::string further = pass + std::to_string(before + 3) + "\n";
    xkit::XConnection x{v.x.display()};
    EXPECT_TRUE(ko_test::eventually(
        [&] {
            for (xkit::Window w : x.toplevels("vyld")) x.send_delete(w);
            return v.process().output().find(further) != std::string::npos ||
                   !v.process().running();
        },
        180s));
    EXPECT_TRUE(v.process().running());
    EXPECT_NE(v.process().output().find(further), std::string::npos) << quiet(v.process().output());
    ::close(stop[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(cutter, &status, 0), cutter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The program is alive and answers.
    EXPECT_EQ(c->command("echo 'served'"), "served\n* 0\n") << quiet(v.process().output());
    EXPECT_EQ(c->command("display cont-update off"), "* 1\n");
    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(v.process().wait(), 1) << quiet(v.process().output());
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << quiet(v.process().output());
}

} // namespace
