// vyld's module commands end to end: the real program under a private X
// server opens data modules that the test writes, rewrites and deletes
// meanwhile, and answers over TCP.

#include "module_writer.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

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

} // namespace
