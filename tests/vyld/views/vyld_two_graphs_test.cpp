// The README's two graphs in the real program: a spectrum of several
// channels and one channel of the board, each opened with `module open
// ... display1d`, then continuous update: the first graph keeps a usable
// size once the second opens.

#include "graph_pixels.h"
#include "module_writer.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vyld_test::ModuleWriter;

// The largest drawing area of the main window titled `title`.
xkit::ChildWindow largest_area(xkit::XConnection &x, const std::string &title) {
    xkit::ChildWindow best;
    for (xkit::Window top : x.toplevels(title))
        for (const auto &w : x.child_windows(top))
            if (!w.input_only && w.viewable && w.width * w.height > best.width * best.height)
                best = w;
    return best;
}

TEST(VyldTwoGraphs, TheFirstGraphKeepsAUsableSizeWhenTheSecondOpens) {
    xkit::VyldRun v;
    auto c = v.connect();
    xkit::XConnection x{v.x.display()};
    ModuleWriter spectrum(DATA_FLOAT, 4096, 4);
    ModuleWriter channel(DATA_LONG, 4096, 1);
    for (unsigned i = 0; i < 4096; ++i)
        for (unsigned r = 0; r < 4; ++r) spectrum.set<float>(i, r, 0, float(i % (50 + r)));
    for (unsigned i = 0; i < 4096; ++i) channel.set<std::int32_t>(i, 0, 0, std::int32_t(i % 77));
    ASSERT_EQ(c->command("module open " + spectrum.name.q() + " display1d"), "* 0\n");
    ASSERT_EQ(c->command("module open " + channel.name.q() + " display1d"), "* 1\n");
    ASSERT_EQ(c->command("display cont-update on auto"), "* 0\n");
    ASSERT_TRUE(x.wait_for_toplevels(channel.name.name, 1));
    xkit::ChildWindow first, second;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        std::this_thread::sleep_for(200ms);
        first = largest_area(x, spectrum.name.name);
        second = largest_area(x, channel.name.name);
    } while ((first.height < 150 || second.height < 150) &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_GE(first.width, 320) << v.process().output();
    EXPECT_GE(first.height, 150);
    EXPECT_GE(second.width, 320);
    EXPECT_GE(second.height, 150);
    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    v.process().wait();
}

} // namespace
