// The System menu's test images and graphs end to end: vyld under a
// private X server, the menus driven with keys; the wedge read back from
// its view's pixels and through "Describe image", the growing image
// changing under continuous update, and the moving peak as a graph.

#include "view2d_pixels.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace vyld_test;
using xkit::Window;

struct TestImages : ::testing::Test {
    // With the debugging lines that count the passes of continuous update.
    xkit::VyldRun v{{"-debug-2d"}};
    std::unique_ptr<ko_test::TcpClient> c = v.connect();
    xkit::XConnection x{v.x.display()};
    Window root = 0; // the first main window, whose title follows its image

    void SetUp() override {
        ASSERT_TRUE(x.wait_for_toplevels("Vyld Viewer", 1));
        root = x.toplevels("Vyld Viewer").at(0);
        focus(root);
    }
    void focus(Window w) {
        ASSERT_TRUE(xkit::xdotool(v.x.display(), {"windowfocus", "--sync", std::to_string(w)}));
    }
    void keys(std::vector<std::string> names) {
        names.insert(names.begin(), {"key", "--delay", "30"});
        ASSERT_TRUE(xkit::xdotool(v.x.display(), names));
    }
    // System > TEST CODE > the submenu `sub` rows below "Test images" >
    // its entry `down` rows below the first.
    void test_menu(int sub, int down) {
        focus(root);
        keys({"F10", "Left", "Down", "Down", "Down", "Down", "Right"});
        for (int i = 0; i < sub; ++i) keys({"Down"});
        keys({"Right"});
        for (int i = 0; i < down; ++i) keys({"Down"});
        keys({"Return"});
    }
};

TEST_F(TestImages, WedgeShowsItsValuesAndDescribesItself) {
    test_menu(0, 0); // "WEDGE"
    const Area a = find_view(x, "Wedge1x1");
    ASSERT_NE(a.id, 0u) << v.process().output();
    Geometry g{a.width, a.height, 512, 512, 1.0};
    g.fit();
    // Auto-scaled to its maximum, 1022 at [511, 511].
    expect_shows(
        x, a,
        [&](int i, int j) {
            return g.pixel(
                i, j, [](int p, int q) { return p + q; }, 1022);
        },
        "the wedge");

    // System > Describe image, the first image of the list.
    focus(root);
    keys({"F10", "Left", "Down", "Return"});
    ASSERT_TRUE(x.wait_for_toplevels("Select One Image", 1)) << v.process().output();
    const Window picker = x.toplevels("Select One Image").at(0);
    focus(picker);
    int fx = 0, fy = 0, fw = 0, fh = 0;
    ASSERT_TRUE(x.geometry(picker, fx, fy, fw, fh));
    // "  OK  " at the bottom left.
    ASSERT_TRUE(xkit::xdotool(v.x.display(), {"mousemove", "--window", std::to_string(picker), "19",
                                              std::to_string(fh - 1 - 20), "click", "1"}));
    ASSERT_TRUE(v.process().wait_for_output("Image size        = 512,512\n"))
        << v.process().output();
    EXPECT_NE(v.process().output().find("Image Title       = Wedge1x1\n"), std::string::npos);
    EXPECT_NE(v.process().output().find("DATA type code    = 1\n"), std::string::npos);
}

TEST_F(TestImages, GrowingImageChangesEveryPass) {
    test_menu(0, 14); // "Dynamic (RT update) 256x256"
    const Area a = find_view(x, "Growing 0");
    ASSERT_NE(a.id, 0u) << v.process().output();
    int w = 0, h = 0;
    const auto before = x.grab(a.id, &w, &h);
    EXPECT_EQ(c->command("display cont-update none"), "* 0\n");
    ASSERT_TRUE(v.process().wait_for_output("Cont. update 3\n")) << v.process().output();
    // Values grow past the fixed display range: the picture brightens.
    bool changed = false;
    for (int i = 0; i < 100 && !changed; ++i) {
        changed = x.grab(a.id, &w, &h) != before;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(c->command("display cont-update off"), "* 1\n");
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output()));
}

TEST_F(TestImages, GraphsOpenAsCurves) {
    test_menu(1, 0); // "Cos and sine"
    ASSERT_TRUE(x.wait_for_toplevels("Cos and Sine", 1)) << v.process().output();
    test_menu(1, 5); // "Dynamic"
    ASSERT_TRUE(x.wait_for_toplevels("Growing/Moving peak 0", 1)) << v.process().output();
    EXPECT_EQ(c->command("display cont-update on"), "* 0\n");
    ASSERT_TRUE(v.process().wait_for_output("Cont. update 2\n")) << v.process().output();
    EXPECT_EQ(c->command("display cont-update off"), "* 1\n");
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output()));
}

} // namespace

namespace {

TEST_F(TestImages, MultiImagePickerReportsWhatWasChosen) {
    test_menu(0, 0); // "WEDGE", so that there is an image to list
    ASSERT_TRUE(x.wait_for_toplevels("Wedge1x1", 1));
    focus(root);
    keys(
        {"F10", "Left", "Down", "Down", "Down", "Down", "Right", "Down", "Down", "Down", "Return"});
    ASSERT_TRUE(x.wait_for_toplevels("Select multiple Images", 1)) << v.process().output();
    const Window picker = x.toplevels("Select multiple Images").at(0);
    focus(picker);
    int fx = 0, fy = 0, fw = 0, fh = 0;
    ASSERT_TRUE(x.geometry(picker, fx, fy, fw, fh));
    // "Cancel" from column 5 at the bottom.
    ASSERT_TRUE(xkit::xdotool(v.x.display(), {"mousemove", "--window", std::to_string(picker),
                                              "119", std::to_string(fh - 1 - 20), "click", "1"}));
    ASSERT_TRUE(v.process().wait_for_output("Number selected = -1\n")) << v.process().output();
}

} // namespace
