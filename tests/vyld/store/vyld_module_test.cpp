// vyld's module commands end to end: the real program under a private X
// server opens data modules that the test writes, rewrites and deletes
// meanwhile, and answers over TCP.

#include "module_writer.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vyld_test::ModuleWriter;
using xkit::VyldRun;

TEST(VyldModule, OpensModulesAndFindsTheirImagesAgain) {
    VyldRun v;
    auto c = v.connect();
    ModuleWriter three(DATA_FLOAT, 2, 2, 5);
    auto two = std::make_unique<ModuleWriter>(DATA_LONG, 4, 3);
    const std::string name = two->name.name;
    const std::string q = "'" + name + "'";
    ko_test::ModuleName missing;
    ko_test::expect_replies(
        *c, {
                {"module open " + q, "* 0\n"},
                {"module open " + q, "* 0\n"},
                // A 3D module: its frames 0..4 are images 1..5.
                {"module open " + three.name.q(), "* 1\n"},
                {"module open " + three.name.q(), "* 1\n"},
                {"module get-inum " + q + " update", "* 0\n"},
                {"module get-inum " + three.name.q(),
                 "! Module '" + three.name.name + "' not known at the moment\n* -1\n"},
                {"module open " + missing.q(),
                 "! Cannot link to image module '" + missing.name + "'\n* -1\n"},
                {"module get-inum " + missing.q(),
                 "! Cannot link to data module " + missing.name + "\n* -1\n"},
                // Display qualifiers reach the views (the first qualifier
                // given wins: a graph, view 0 in the empty start-up window 0;
                // an image shown already is only redrawn).
                {"module open " + q + " display1d display2d", "* 0\n"},
                {"module open " + q + " pxr-times", "* 0\n"},
                {"display update-image 5", "* 0\n"},
                // Frame 4 of the chain from image 1 (image 5): view 1 in a
                // new main window 1 (window << 16 | view).
                {"display image -1 1 4", "* 65537\n"},
                {"display update-image 5", "* 1\n"},
            });
    EXPECT_TRUE(v.process().wait_for_output("Already connected to module '" + name +
                                            "', updating description"));
    EXPECT_TRUE(v.process().wait_for_output("Allocating image number 5"));

    // A header that claims more than the module holds is refused; vyld
    // goes on serving, and takes the module again once it is whole.
    two->header()->num_y = 1000000;
    EXPECT_EQ(c->command("module open " + q),
              "! Cannot link to image module '" + name + "'\n* -1\n");
    two->header()->num_y = 3;
    EXPECT_EQ(c->command("module open " + q), "* 0\n");

    // Deleted and made anew under the same name: a new object, new image;
    // image 0 keeps the old mapping.
    two.reset();
    EXPECT_EQ(c->command("module open " + q),
              "! Cannot link to image module '" + name + "'\n* -1\n");
    ModuleWriter again(DATA_LONG, 2, 2, 0, {}, name);
    EXPECT_EQ(c->command("module open " + q), "* 6\n");
    EXPECT_EQ(c->command("module get-inum " + q), "* 6\n");

    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(v.process().wait(), 1);
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
}

TEST(VyldModule, ImagesOfModulesCutBelowTheirHeaderFailTheCommandsOnceAndShowNoBox) {
    VyldRun v{{"-debug-2d"}}; // with the lines that count the passes
    auto c = v.connect();
    xkit::XConnection x{v.x.display()};
    auto two = std::make_unique<ModuleWriter>(DATA_LONG, 64, 16);
    const std::string name = two->name.name;
    ModuleWriter three(DATA_FLOAT, 8, 4, 2);
    // Image 0 in a 2D view and a graph, frame 0 of the 3D module (image 1)
    // in a graph.
    EXPECT_EQ(c->command("module open " + two->name.q() + " display2d"), "* 0\n");
    EXPECT_EQ(c->command("display graph -1 0 0").substr(0, 2), "* ");
    EXPECT_EQ(c->command("module open " + three.name.q() + " display1d").substr(0, 2), "* ");
    // The top-level windows, once their number has stayed for a while.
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

    // Cut below their headers by another process: every command on them
    // fails, names each image once, and makes no window.
    two->resize_object(100);
    three.resize_object(100);
    const std::string gone0 = "! Image is " + name + " no longer available: module '" + name +
                              "' holds 100 bytes but its header needs 360\n";
    const std::string gone1 = "! Image is " + three.name.name +
                              ":TL=0 no longer available: module '" + three.name.name +
                              "' holds 100 bytes but its header needs 464\n";
    const std::size_t windows = settled_windows();
    ko_test::expect_replies(*c, {
                                    {"display update-image 0", gone0 + "* -1\n"},
                                    {"display update-image 0 all-tf", gone0 + "* -1\n"},
                                    {"display autoscale-image 0", gone0 + "* -1\n"},
                                    {"display update-image 1 all-tf", gone1 + "* -1\n"},
                                    {"display autoscale-image 1 all-tf", gone1 + "* -1\n"},
                                    {"display update-window -1", gone0 + gone1 + "* -1\n"},
                                    {"display update-window 0", gone0 + "* -1\n"},
                                    {"display graph -1 0 0", gone0 + "* -1\n"},
                                    {"display graph -1 1 -1", gone1 + "* -1\n"},
                                });
    // Its image number asked for with an update: the refusal is the answer.
    const std::string inum = c->command("module get-inum " + two->name.q() + " update");
    EXPECT_EQ(ko_test::result_line(inum), "* -1\n") << inum;
    EXPECT_TRUE(ko_test::has_error_line(inum)) << inum;
    EXPECT_EQ(settled_windows(), windows);

    // Without a command the continuous update says the fault once while
    // it lasts, on the output (and in the windows' status text), in no
    // message box; once the module is made again under its name with its
    // shape, the image shows it.
    auto two_passes = [&] {
        const std::string out = v.process().output();
        const std::size_t at = out.rfind("Cont. update ");
        const int n = at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 13);
        return v.process().wait_for_output("Cont. update " + std::to_string(n + 2) + "\n");
    };
    const auto said = [&] {
        const std::string out = v.process().output();
        const std::string gone = "Image is " + name + " no longer available";
        int n = 0;
        for (auto at = out.find(gone); at != std::string::npos; at = out.find(gone, at + 1)) ++n;
        return n;
    };
    const int said_before = said();
    EXPECT_EQ(c->command("display cont-update on"), "* 0\n");
    EXPECT_TRUE(two_passes());
    const int said_in_passes = said();
    EXPECT_GT(said_in_passes, said_before);
    EXPECT_TRUE(two_passes());
    EXPECT_TRUE(two_passes());
    EXPECT_EQ(said(), said_in_passes) << "said once while it lasts";
    EXPECT_FALSE(x.wait_for_toplevels("vyld", 1, 1500ms));
    two.reset();
    ModuleWriter again(DATA_LONG, 64, 16, 0, {}, name);
    EXPECT_TRUE(two_passes());
    EXPECT_FALSE(x.wait_for_toplevels("vyld", 1, 1500ms));
    EXPECT_EQ(c->command("display cont-update off"), "* 1\n");
    EXPECT_EQ(c->command("display update-image 0"), "* 2\n");

    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(v.process().wait(), 1);
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
}

} // namespace
