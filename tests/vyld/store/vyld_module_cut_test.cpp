// Modules cut inside their data by another process (the header whole): every
// display command on their images fails with one error line that names the
// module and what it lacks, and makes no window; written back, they are
// shown again without being opened again.

#include "module_writer.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vyld_test::ModuleWriter;
using xkit::VyldRun;

int count_lines(const std::string &reply, const std::string &start) {
    int n = 0;
    for (std::size_t at = 0; at < reply.size();) {
        const std::size_t end = reply.find('\n', at);
        if (reply.compare(at, start.size(), start) == 0) ++n;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return n;
}

TEST(VyldModuleCut, CommandsOnAModuleCutInsideItsDataFailWithOneLine) {
    VyldRun v;
    auto c = v.connect();
    xkit::XConnection x{v.x.display()};
    ModuleWriter two(DATA_LONG, 300, 150); // 180000 bytes of data
    ModuleWriter three(DATA_FLOAT, 30, 20, 3);
    EXPECT_EQ(c->command("module open " + two.name.q() + " display2d"), "* 0\n");
    const std::string open3 = c->command("module open " + three.name.q());
    ASSERT_EQ(open3, "* 1\n");
    auto settled_windows = [&] {
        std::size_t n = x.viewable_toplevels().size();
        for (int still = 0; still < 5;) {
            std::this_thread::sleep_for(100ms);
            const std::size_t now = x.viewable_toplevels().size();
            still = now == n ? still + 1 : 0;
            n = now;
        }
        return n;
    };
    const std::size_t windows = settled_windows();

    const std::vector<std::string> lines = {
        "display update-image 0 all-tf",
        "display autoscale-image 0 all-tf",
        "display update-window -1",
        "display image -1 0",
        "display multi-image -1 0 0 0 dis4",
        "display graph 0 0 0",
        "display update-image 1 all-tf",
        "display image -1 1",
        "display graph 0 1 -1",
    };
    for (const std::size_t cut : {std::size_t{400}, two.size() / 2}) {
        SCOPED_TRACE(cut);
        two.resize_object(cut);
        three.resize_object(MOD_HEADER3D_SIZE + 100);
        for (const std::string &line : lines) {
            const std::string r = c->command(line, 10s);
            EXPECT_EQ(ko_test::result_line(r), "* -1\n") << line << "\n" << r;
            // One line (update-window -1: one for each view that shows a
            // cut module).
            if (line == "display update-window -1")
                EXPECT_GE(count_lines(r, "! "), 1) << line << "\n" << r;
            else
                EXPECT_EQ(count_lines(r, "! "), 1) << line << "\n" << r;
            EXPECT_NE(r.find("holds "), std::string::npos) << line << "\n" << r;
            EXPECT_NE(r.find("but its header needs"), std::string::npos) << line << "\n" << r;
        }
        EXPECT_EQ(settled_windows(), windows);
    }

    // Written back whole: shown again, not opened again.
    two.resize_object(two.size());
    three.resize_object(three.size());
    EXPECT_EQ(ko_test::result_line(c->command("display update-image 0 all-tf")), "* 1\n");
    EXPECT_EQ(c->command("display update-window -1"), "* 0\n");

    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(v.process().wait(), 1);
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
}

} // namespace
