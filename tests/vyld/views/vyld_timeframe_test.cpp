// Time frames of a 3D module end to end: vyld under a private X server
// steps a 2D view through the module's frames with the buttons and the
// frame field of its toolbar, and shows a frame given by number.

#include "view2d_pixels.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace vyld_test;
using xkit::VyldRun;

constexpr int kFrames = 25;

// Frame 0 spans 0..250; frame t > 0 holds 10 t everywhere.
std::int64_t frame_value(int t, int x) {
    return t == 0 ? (x == 0 ? 250 : 0) : 10 * t;
}

// The toolbar of a main window: its buttons (their input windows) in one
// row from the left, and the frame field between the time-axis label
// and "Go".
struct Toolbar {
    std::vector<xkit::ChildWindow> buttons;
    xkit::ChildWindow entry;
};

Toolbar toolbar_of(xkit::XConnection &x, xkit::Window top) {
    std::map<int, std::vector<xkit::ChildWindow>> rows;
    const auto children = x.child_windows(top);
    for (const auto &c : children)
        if (c.input_only && c.viewable) rows[c.y].push_back(c);
    Toolbar t;
    for (auto &[y, row] : rows)
        if (row.size() == 10) t.buttons = row;
    std::sort(t.buttons.begin(), t.buttons.end(),
              [](const auto &a, const auto &b) { return a.x < b.x; });
    if (t.buttons.size() != 10) return t;
    for (const auto &c : children)
        if (!c.input_only && c.viewable && c.x >= t.buttons[6].x + t.buttons[6].width &&
            c.x + c.width <= t.buttons[7].x && c.width > t.entry.width)
            t.entry = c;
    return t;
}

TEST(VyldTimeFrames, ToolbarAndFrameNumbersShowEachFrameInTheColourRangeOfTheFirst) {
    VyldRun v({"-num-from-one"});
    auto c = v.connect();
    xkit::XConnection x(v.x.display());
    ModuleWriter m(DATA_LONG, 8, 4, kFrames);
    m.header3d()->aspect = 0;
    for (int t = 0; t < kFrames; ++t)
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 8; ++i)
                m.set<std::int32_t>(unsigned(i), unsigned(j), unsigned(t),
                                    std::int32_t(frame_value(t, i)));
    const std::string opened = c->command("module open " + m.name.q() + " display2d");
    ASSERT_EQ(opened.substr(0, 2), "* ") << opened;
    const int inum = std::atoi(opened.c_str() + 2);
    auto title = [&](int t) { return m.name.name + ":TL=" + std::to_string(t); };
    const Area a = find_view(x, title(0));
    ASSERT_NE(a.id, 0u);
    Geometry g{a.width, a.height, 8, 4, 0};
    g.fit();
    // Automatic scaling of frame 0 gave the range 0..250; every frame keeps it.
    auto shows = [&](int t, const std::string &what) {
        expect_shows(
            x, a,
            [&](int i, int j) {
                return g.pixel(
                    i, j, [t](int xx, int) { return frame_value(t, xx); }, 250);
            },
            what + " shows frame " + std::to_string(t));
        EXPECT_TRUE(x.wait_for_toplevels(title(t), 1)) << what;
    };
    shows(0, "opened");

    const Toolbar bar = toolbar_of(x, a.top);
    ASSERT_EQ(bar.buttons.size(), 10u);
    ASSERT_NE(bar.entry.id, 0u);
    // Update, Zoom All, H(x), V(y), -10, -1, the time axis, Go, +1, +10.
    const std::map<std::string, std::size_t> button = {
        {"-10", 4}, {"-1", 5}, {"Go", 7}, {"+1", 8}, {"+10", 9}};
    auto xdo = [&](std::vector<std::string> args) {
        ASSERT_TRUE(xkit::xdotool(v.x.display(), args));
    };
    auto click = [&](const xkit::ChildWindow &w) {
        xdo({"mousemove", "--window", std::to_string(a.top), std::to_string(w.x + w.width / 2),
             std::to_string(w.y + w.height / 2), "click", "1"});
    };
    auto type = [&](const std::string &text) {
        click(bar.entry);
        xdo({"key", "End", "BackSpace", "BackSpace", "BackSpace", "BackSpace", "BackSpace"});
        if (!text.empty()) xdo({"type", "--", text});
    };
    xdo({"windowfocus", "--sync", std::to_string(a.top)});

    struct Step {
        const char *press; // a button, or "=<text>" typed and entered, or "go<text>"
        int frame;
        const char *refused = nullptr; // what vyld says of text that is no number
    };
    // An empty field is frame 0 (before the first), as is any number below
    // it; text that is not one number leaves the view where it is.
    const Step steps[] = {
        {"+1", 1},
        {"+10", 11},
        {"+10", 21},
        {"+10", 24},
        {"+1", 24},
        {"-1", 23},
        {"-10", 13},
        {"-10", 3},
        {"-10", 0},
        {"-1", 0},
        {"=8", 7},
        {"=99", 24},
        {"go1", 0},
        {"go17", 16},
        {"=abc", 16, "Frame 'abc' is not a number: the view stays where it is"},
        {"go12x", 16, "Frame '12x' is not a number: the view stays where it is"},
        {"=5", 4},
        {"=-99999999999", 0},
        {"=5", 4},
        {"=", 0},
    };
    for (const Step &s : steps) {
        const std::string p = s.press;
        if (p[0] == '=') {
            type(p.substr(1));
            xdo({"key", "Return"});
        } else if (p.rfind("go", 0) == 0) {
            type(p.substr(2));
            click(bar.buttons[button.at("Go")]);
        } else {
            click(bar.buttons[button.at(p)]);
        }
        if (s.refused)
            EXPECT_TRUE(v.process().wait_for_output(s.refused, std::chrono::seconds(30)))
                << v.process().output();
        shows(s.frame, "after " + p);
    }

    // A frame by number from the command port: a view of its own, scaled
    // to that frame; a frame beyond the series is refused.
    EXPECT_EQ(c->command("display image -1 " + std::to_string(inum) + " 99"),
              "! Cannot find time frame 99 starting at image " + std::to_string(inum) + " ='" +
                  title(0) + "'\n* -1\n");
    const std::string r = c->command("display image -1 " + std::to_string(inum) + " 5");
    ASSERT_EQ(r.substr(0, 2), "* ") << r;
    ASSERT_GE(std::atoi(r.c_str() + 2), 0) << r;
    const Area five = find_view(x, title(5));
    Geometry g5{five.width, five.height, 8, 4, 0};
    g5.fit();
    expect_shows(
        x, five,
        [&](int i, int j) {
            return g5.pixel(
                i, j, [](int, int) { return frame_value(5, 0); }, 50);
        },
        "frame 5 by number");

    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(v.process().wait(), 1);
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
}

} // namespace
