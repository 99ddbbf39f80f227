// vyld's test dialogs from the System menu's "TEST CODE": the test form
// with its nested password form, and the four-button message box, driven
// with clicks at their grid positions and typed keys.  Sessions are served
// while a form waits.

#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using xkit::Window;

constexpr const char *kTestForm =
    "This title is truncated This title is truncated This title is truncated";

struct TestDialogs : ::testing::Test {
    xkit::VyldRun v;
    std::unique_ptr<ko_test::TcpClient> c = v.connect();
    xkit::XConnection x{v.x.display()};

    void SetUp() override {
        ASSERT_TRUE(x.wait_for_toplevels("Vyld Viewer", 1));
        focus(x.toplevels("Vyld Viewer").at(0));
    }
    void focus(Window w) {
        ASSERT_TRUE(xkit::xdotool(v.x.display(), {"windowfocus", "--sync", std::to_string(w)}));
    }
    void keys(std::vector<std::string> names) {
        names.insert(names.begin(), {"key", "--delay", "30"});
        ASSERT_TRUE(xkit::xdotool(v.x.display(), names));
    }
    void type(const std::string &text) {
        ASSERT_TRUE(xkit::xdotool(v.x.display(), {"type", "--delay", "30", text}));
    }
    // System > TEST CODE > the entry with this many rows below "Test images".
    void test_code(int down) {
        keys({"F10", "Left", "Down", "Down", "Down", "Down", "Right"});
        for (int i = 0; i < down; ++i) keys({"Down"});
        keys({"Return"});
    }
    // The form window with this title, drawn.
    Window form(const std::string &title) {
        EXPECT_TRUE(x.wait_for_toplevels(title, 1)) << v.process().output();
        const auto found = x.toplevels(title);
        if (found.empty()) return 0;
        EXPECT_FALSE(x.grab(found[0]).empty());
        return found[0];
    }
    // Clicks the form at layer (x, y), counted from its bottom left.
    void click(Window w, int lx, int ly) {
        int fx = 0, fy = 0, fw = 0, fh = 0;
        ASSERT_TRUE(x.geometry(w, fx, fy, fw, fh));
        ASSERT_TRUE(xkit::xdotool(v.x.display(),
                                  {"mousemove", "--window", std::to_string(w), std::to_string(lx),
                                   std::to_string(fh - 1 - ly), "click", "1"}));
        std::this_thread::sleep_for(50ms);
    }
};

TEST_F(TestDialogs, TestPickFormReturnsItsCodeAndTextAfterTheNestedForm) {
    test_code(2);
    const Window w = form(kTestForm);
    ASSERT_NE(w, 0u);
    focus(w);
    int fx = 0, fy = 0, fw = 0, fh = 0;
    ASSERT_TRUE(x.geometry(w, fx, fy, fw, fh));
    // 430 x 328 inside, 4 pixels of margin each way.
    EXPECT_EQ(fw, 438);
    EXPECT_EQ(fh, 336);
    // The entry (row 1, after a label of 16 characters): at its end, then
    // letters and digits up to 10 characters; '-' is refused.
    click(w, 4 + 160 + 95, 4 + 16 + 8);
    type("12-3456");
    keys({"Return"});
    ASSERT_TRUE(v.process().wait_for_output("Processing enter key\n"));
    click(w, 4 + 10, 4 + 32 + 8);         // "Tick me!"
    click(w, 4 + 20, 4 + 48 + 39);        // "Repeat"
    click(w, 4 + 25, 4 + 144 + 44);       // the list's third line
    click(w, 4 + 140 + 105, 4 + 48 + 32); // the drop list's arrow ...
    click(w, 4 + 140 + 25, 4 + 32 + 8);   // ... and its fifth line
    // The command port is served while the form waits.
    EXPECT_EQ(c->command("echo 'served'"), "served\n* 0\n");

    click(w, 4 + 320 + 15, 4 + 16); // "Extras ..."
    const Window extras = form("Extra features");
    ASSERT_NE(extras, 0u);
    focus(extras);
    click(extras, 4 + 100 + 150, 4 + 48 + 8);
    type("s3cret9");
    click(extras, 4 + 15, 4 + 16); // "  OK  "
    ASSERT_TRUE(v.process().wait_for_output("pick_form returned 0 from extras form\n"));
    EXPECT_TRUE(x.wait_for_toplevels("Extra features", 0));

    click(w, 4 + 320 + 15, 4 + 144 + 16); // "    OK    "
    ASSERT_TRUE(v.process().wait_for_output("pick_form() returned 0\n")) << v.process().output();
    ASSERT_TRUE(v.process().wait_for_output("return string from text entry box is DEFAULT123\n"))
        << v.process().output();
    const std::string out = v.process().output();
    EXPECT_NE(out.find("password string is s3cret9\n"), std::string::npos) << out;
    EXPECT_TRUE(x.wait_for_toplevels(kTestForm, 0));
    EXPECT_EQ(c->command("echo 'after'"), "after\n* 0\n");
}

TEST_F(TestDialogs, TestDialogBoxReturnsTheButtonPressed) {
    test_code(4);
    const Window w = form("vyld");
    ASSERT_NE(w, 0u);
    // Buttons "A", "BB", "CCC", "DDDD" from columns 0, 4, 9 and 14.
    click(w, 4 + 9 * 20 + 15, 4 + 16);
    ASSERT_TRUE(v.process().wait_for_output("dialog_box returns 2\n")) << v.process().output();
    EXPECT_TRUE(x.wait_for_toplevels("vyld", 0));
}

TEST_F(TestDialogs, ClosingTheTestFormReturnsOne) {
    test_code(2);
    const Window w = form(kTestForm);
    ASSERT_NE(w, 0u);
    x.send_delete(w);
    ASSERT_TRUE(v.process().wait_for_output("pick_form() returned 1\n")) << v.process().output();
    ASSERT_TRUE(v.process().wait_for_output("return string from text entry box is DEFAULT\n"));
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output()));
}

} // namespace
