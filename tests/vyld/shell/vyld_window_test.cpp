// vyld on screen: its first main window, the menus of its menu bar, the
// File > Exit question and the end of the program with its last window.

#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using xkit::VyldRun;
using xkit::Window;

constexpr const char *kTitle = "Vyld Viewer";

// Windows that are up now and were not before.
std::vector<Window> new_windows(xkit::XConnection &x, const std::vector<Window> &before) {
    std::vector<Window> now = x.viewable_toplevels(), added;
    for (Window w : now)
        if (std::find(before.begin(), before.end(), w) == before.end()) added.push_back(w);
    return added;
}

// Waits until `count` windows besides `before` are up; returns them.
std::vector<Window> wait_new_windows(xkit::XConnection &x, const std::vector<Window> &before,
                                     std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        auto added = new_windows(x, before);
        if (added.size() == count || std::chrono::steady_clock::now() > deadline) return added;
        std::this_thread::sleep_for(20ms);
    }
}

struct OnScreenWith : ::testing::Test {
    explicit OnScreenWith(std::vector<std::string> args) : v(std::move(args)) {}
    VyldRun v;
    std::unique_ptr<ko_test::TcpClient> c = v.connect();
    xkit::XConnection x{v.x.display()};
    Window main = 0;
    std::vector<Window> before;

    void SetUp() override {
        ASSERT_TRUE(x.wait_for_toplevels(kTitle, 1));
        main = x.toplevels(kTitle).at(0);
        before = x.viewable_toplevels();
        ASSERT_TRUE(xkit::xdotool(v.x.display(), {"windowfocus", "--sync", std::to_string(main)}));
    }
    void key(const std::string &k) { ASSERT_TRUE(xkit::xdotool(v.x.display(), {"key", k})); }
    // Opens File > Exit and returns the question's window.
    Window ask_exit() {
        key("F10");
        auto menu = wait_new_windows(x, before, 1);
        EXPECT_EQ(menu.size(), 1u);
        key("Up"); // the last row of File: Exit
        key("Return");
        EXPECT_TRUE(x.wait_for_toplevels("vyld", 1));
        auto dialogs = x.toplevels("vyld");
        return dialogs.empty() ? 0 : dialogs[0];
    }
    // Height of the menu that F10 opens (File), closed again.
    int file_menu_height() {
        key("F10");
        auto menu = wait_new_windows(x, before, 1);
        int mx = 0, my = 0, mw = 0, mh = -1;
        if (menu.size() == 1) x.geometry(menu[0], mx, my, mw, mh);
        key("Escape");
        wait_new_windows(x, before, 0);
        return mh;
    }
    // Clicks a form window (a drawn form: no widgets inside) at layer
    // (x, y), counted from its bottom left corner.
    void click_form(Window form, int x, int y) {
        int fx = 0, fy = 0, fw = 0, fh = 0;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !x_viewable(form, fx, fy, fw, fh) && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(xkit::xdotool(v.x.display(),
                                  {"mousemove", "--window", std::to_string(form), std::to_string(x),
                                   std::to_string(fh - 1 - y), "click", "1"}));
    }
    bool x_viewable(Window w, int &fx, int &fy, int &fw, int &fh) {
        return x.geometry(w, fx, fy, fw, fh) && fh > 1 && !x.grab(w).empty();
    }
    // The message box's buttons sit on its bottom row: "Yes" from column
    // 0, "No" from column 5 (grid columns of 20 pixels, 4 pixels in).
    void click_button(Window dialog, std::size_t rank) {
        click_form(dialog, 4 + static_cast<int>(rank) * 100 + 15, 4 + 16);
    }
};

struct OnScreen : OnScreenWith {
    OnScreen() : OnScreenWith({}) {}
};

TEST_F(OnScreen, ShowsOneMainWindowWithItsMenus) {
    EXPECT_EQ(x.toplevels(kTitle).size(), 1u);
    // Every GTK window is an X window: the menu bar is there, drawn.
    EXPECT_FALSE(x.child_windows(main).empty());
    int w = 0, h = 0;
    const auto pixels = x.grab(main, &w, &h);
    ASSERT_FALSE(pixels.empty());
    const std::set<std::uint32_t> colours(pixels.begin(), pixels.end());
    EXPECT_GT(colours.size(), 2u);

    // File, Hardware, Window and System open one after the other, each a
    // menu of its own further right.
    key("F10");
    int last_x = -1;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) key("Right");
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        int menu_x = -1;
        while (std::chrono::steady_clock::now() < deadline) {
            auto menus = new_windows(x, before);
            if (menus.size() == 1) {
                int mx = 0, my = 0, mw = 0, mh = 0;
                if (x.geometry(menus[0], mx, my, mw, mh) && mx > last_x) {
                    menu_x = mx;
                    break;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_GT(menu_x, last_x) << "menu " << i;
        last_x = menu_x;
    }
    key("Escape");
    EXPECT_TRUE(wait_new_windows(x, before, 0).empty());
    EXPECT_EQ(c->command("echo 'served'"), "served\n* 0\n");
}

TEST_F(OnScreen, FileExitAsksFirst) {
    // "No" keeps the program; sessions are served while the question waits.
    Window dialog = ask_exit();
    ASSERT_NE(dialog, 0u);
    EXPECT_TRUE(v.process().wait_for_output("Stopping application\n"));
    EXPECT_EQ(c->command("echo 'while asking'"), "while asking\n* 0\n");
    click_button(dialog, 1);
    EXPECT_TRUE(x.wait_for_toplevels("vyld", 0));
    EXPECT_EQ(c->command("echo 'still running'"), "still running\n* 0\n");
    EXPECT_EQ(x.toplevels(kTitle).size(), 1u);

    // "Yes" ends it.
    dialog = ask_exit();
    ASSERT_NE(dialog, 0u);
    click_button(dialog, 0);
    EXPECT_EQ(v.process().wait(), 1);
    EXPECT_TRUE(c->wait_closed());
    const std::string out = v.process().output();
    EXPECT_NE(out.find("Calling sv_stop_server()\n"), std::string::npos) << out;
    EXPECT_TRUE(xkit::sanitizer_clean(out)) << out;
    EXPECT_TRUE(x.wait_for_toplevels(kTitle, 0));
}

struct HiddenDiskMenu : OnScreenWith {
    HiddenDiskMenu() : OnScreenWith({"-hide-disk"}) {}
};

TEST_F(HiddenDiskMenu, ConfigMenusShowsItAgain) {
    const int hidden = file_menu_height();
    ASSERT_GT(hidden, 0);
    // System > Config Menus: the last menu of the bar, its third row.
    key("F10");
    key("Left");
    for (int i = 0; i < 3; ++i) key("Down");
    key("Return");
    ASSERT_TRUE(x.wait_for_toplevels("Menus to enable", 1)) << v.process().output();
    const Window form = x.toplevels("Menus to enable").at(0);
    click_form(form, 4 + 10, 4 + 31 * 16 + 8); // the box of " Disk  ", grid row 31
    click_form(form, 4 + 15, 4 + 16);          // "  OK  "
    ASSERT_TRUE(x.wait_for_toplevels("Menus to enable", 0));
    EXPECT_GT(file_menu_height(), hidden);
}

TEST_F(OnScreen, ClosingTheLastMainWindowEndsTheProgram) {
    x.send_delete(main);
    EXPECT_EQ(v.process().wait(), 1);
    EXPECT_TRUE(x.wait_for_toplevels(kTitle, 0));
    const std::string out = v.process().output();
    EXPECT_NE(out.find("Last Window so quiting application\nCalling sv_stop_server()\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(xkit::sanitizer_clean(out)) << out;
}

} // namespace
