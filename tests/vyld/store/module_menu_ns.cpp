// File > Open Data Modules > "Modules called tf_0..7": vyld opens a fixed
// set of module names.  Fixed names need a shared-memory folder of their
// own, so the test moves itself (and the X server and vyld it starts) into
// a private mount namespace with a tmpfs on /dev/shm.

#include "module_writer.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

namespace {

using vyld_test::ModuleWriter;

// Empty when this process now has a private, empty /dev/shm; else why not.
std::string enter_private_shm() {
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS) is not allowed here: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=16m") != 0)
        return std::string("cannot mount a tmpfs on /dev/shm: ") + std::strerror(errno);
    return {};
}

TEST(VyldModuleMenu, ModulesCalledTf0To7OpensTheSetThatExists) {
    const std::string why = enter_private_shm();
    if (!why.empty()) GTEST_SKIP() << why;
    ModuleWriter tf3(DATA_LONG, 4, 4, 0, {}, "tf_3");
    ModuleWriter per_bin(DATA_FLOAT, 8, 2, 3, {}, "per_bin_2");

    xkit::VyldRun v;
    auto c = v.connect();
    xkit::XConnection x{v.x.display()};
    ASSERT_TRUE(x.wait_for_toplevels("Vyld Viewer", 1));
    const auto main = x.toplevels("Vyld Viewer").at(0);
    ASSERT_TRUE(xkit::xdotool(v.x.display(), {"windowfocus", "--sync", std::to_string(main)}));
    // File, its second row (Open Data Modules), that menu's third row.
    for (const char *k : {"F10", "Down", "Down", "Right", "Down", "Down", "Return"})
        ASSERT_TRUE(xkit::xdotool(v.x.display(), {"key", k}));
    ASSERT_TRUE(v.process().wait_for_output("Cannot attach to image name phd_63"))
        << v.process().output();

    const std::string out = v.process().output();
    for (const char *name : {"tf_0", "tf_7", "dead_time", "per_wire", "per_bin_0", "phd_0"})
        EXPECT_NE(out.find(std::string("Cannot attach to image name ") + name + "\n"),
                  std::string::npos)
            << name;
    for (const char *name : {"tf_3", "tf_8", "per_bin_2"})
        EXPECT_EQ(out.find(std::string("Cannot attach to image name ") + name + "\n"),
                  std::string::npos)
            << name;
    EXPECT_EQ(c->command("module get-inum 'tf_3'"), "* 0\n");
    // The 3D module's frames are images 1..3: frame 2 is shown in view 0
    // of the start-up window.
    EXPECT_EQ(c->command("display image -1 1 2"), "* 0\n");
    EXPECT_EQ(c->command("module open 'per_bin_2'"), "* 1\n");
}

TEST(VyldModuleMenu, HeadedModulePickedInTheChooserAndTheDefaultSeries) {
    const std::string why = enter_private_shm();
    if (!why.empty()) GTEST_SKIP() << why;
    ModuleWriter tf2(DATA_LONG, 4, 4, 0, {}, "tf_2");
    ModuleWriter tf5(DATA_FLOAT, 3, 2, 0, {}, "tf_5");
    ModuleWriter cube(DATA_LONG, 4, 3, 2, {}, "cube");

    xkit::VyldRun v;
    auto c = v.connect();
    xkit::XConnection x{v.x.display()};
    ASSERT_TRUE(x.wait_for_toplevels("Vyld Viewer", 1));
    const auto main = x.toplevels("Vyld Viewer").at(0);
    auto keys = [&](std::vector<std::string> k) {
        k.insert(k.begin(), {"key", "--delay", "30"});
        return xkit::xdotool(v.x.display(), k);
    };
    auto focus = [&](unsigned long w) {
        return xkit::xdotool(v.x.display(), {"windowfocus", "--sync", std::to_string(w)});
    };
    // File > Open Data Modules > "Headed data module": the chooser starts
    // in /dev/shm; the module's path typed and OK.
    ASSERT_TRUE(focus(main));
    ASSERT_TRUE(keys({"F10", "Down", "Down", "Right", "Return"}));
    const std::string title = "Select A Data Module to display";
    ASSERT_TRUE(x.wait_for_toplevels(title, 1)) << v.process().output();
    const auto chooser = x.toplevels(title).at(0);
    ASSERT_FALSE(x.grab(chooser).empty());
    ASSERT_TRUE(focus(chooser));
    ASSERT_TRUE(keys({"ctrl+a", "BackSpace"}));
    ASSERT_TRUE(xkit::xdotool(v.x.display(), {"type", "--delay", "10", "/dev/shm/cube"}));
    ASSERT_TRUE(keys({"Return"}));
    ASSERT_TRUE(v.process().wait_for_output("selections[0] = '/dev/shm/cube'\nReturning Code 0\n"))
        << v.process().output();
    EXPECT_EQ(c->command("module open 'cube'"), "* 0\n");

    // "Headed data module 0..n" with its defaults tf_, 0 and 9: OK.
    ASSERT_TRUE(x.wait_for_toplevels(title, 0));
    ASSERT_TRUE(focus(main));
    ASSERT_TRUE(keys({"F10", "Down", "Down", "Right", "Down", "Return"}));
    ASSERT_TRUE(x.wait_for_toplevels("Headed data module 0..n", 1)) << v.process().output();
    const auto form = x.toplevels("Headed data module 0..n").at(0);
    ASSERT_FALSE(x.grab(form).empty());
    int fx = 0, fy = 0, fw = 0, fh = 0;
    ASSERT_TRUE(x.geometry(form, fx, fy, fw, fh));
    ASSERT_TRUE(xkit::xdotool(v.x.display(), {"mousemove", "--window", std::to_string(form), "19",
                                              std::to_string(fh - 1 - 20), "click", "1"}));
    ASSERT_TRUE(v.process().wait_for_output("Cannot link to data module tf_9\n"))
        << v.process().output();
    const std::string out = v.process().output();
    EXPECT_NE(out.find("Cannot link to data module tf_0\n"), std::string::npos);
    EXPECT_EQ(out.find("Cannot link to data module tf_2\n"), std::string::npos);
    // The cube's two frames are images 0 and 1; the series follows.
    EXPECT_EQ(c->command("module get-inum 'tf_2'"), "* 2\n");
    EXPECT_EQ(c->command("module get-inum 'tf_5'"), "* 3\n");
}

} // namespace
