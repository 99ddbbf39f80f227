// Form dialogs run in the test's process under a private X server: the
// refused tables, the layout and drawing read back from the form's
// pixels, the line editor, lists, scroll bars, drop lists and multi-lists
// driven by real clicks and keys, the pick lists and the message box.

#include "form_driver.h"
#include "vyld/forms/form_input.h"
#include "vyld/forms/pick_list.h"
#include "vyld/views/common/views.h"
#include "vyld/views/graph/curve_options.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>

namespace {

using namespace forms_test;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The null pointer ends the table, so its entries run from 0 to 4. The range tests depend on that
// count: a radio box refuses a default of 5, a drop list refuses 6 and a list refuses 7, yet a
// list given 5 opens with entry 4 selected.
constexpr const char *kFive[] = {"one", "two", "three", "four", "five", nullptr};

// Thirty strings "item00" .. "item29".
const char *const *thirty() {
    // Both arrays are static because the forms keep plain pointers into them after the call
    // returns. A later call writes the same strings again and refreshes the pointers alongside
    // them.
    static std::array<std::string, 30> text;
    // One slot more than there are strings: value initialisation leaves the last pointer null, and
    // that null ends the table for the form code.
    static std::array<const char *, 31> list{};
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = "item" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        list[i] = text[i].c_str();
    }
    return list.data();
}

// Shared by the tests as a signal that a row has called its function. Scripts wait on it before
// the next step, so a count left over from an earlier run would end such a wait too soon.
int row_calls = 0;
void count_call(FORM *) {
    ++row_calls;
}

// Builds the button that ends a form. The code goes into default_selected, and the tests that
// leave it at 0 and click the button expect 0 back from pick_form. A form without such a row is
// refused, so the test tables carry one even when another row is under test.
FORM stop_row(int code = 0, int x = 0, int y = 0) {
    return FORM{.type = form_kind::stop_button,
                .text = "  OK  ",
                .default_selected = code,
                .x = x,
                .y = y,
                .stop_now = 1};
}

// Gives each test a started display, loaded colours, exactly one region table and a zero call
// count. Tests hand a FORM array and a list of steps to run; the steps act while pick_form is
// still running, so they can read local and the positions the layout wrote into the rows.
struct Forms : ::testing::Test {
    void SetUp() override {
        gtkx::start();
        load_form_colours();
        while (reg_stack >= 0) ms_oldreg();
        // The loop above has emptied the stack, whatever an earlier test left, so this table
        // brings reg_stack to 0. The test of refused tables relies on that number to show that no
        // further table stayed behind.
        ms_newreg();
        row_calls = 0;
    }
    void TearDown() override {
        while (reg_stack >= 0) ms_oldreg();
    }
    // Runs the form under the script; its result.
    int run(FORM *form, std::vector<Step> steps) {
        // No test expects -99, so a form that never returned cannot be mistaken for a cancelled,
        // closed or accepted one.
        int result = -99;
        // The vector is taken by value and moved on, so a test may build its steps in a local
        // variable. What the steps capture by reference, such as the form and its buffers, must
        // outlive this call.
        EXPECT_TRUE(drive([&] { result = pick_form(form, nullptr); }, std::move(steps)));
        return result;
    }
    // Layer position of a row's corner in the running form.
    static int px(const FORM &f) { return local->form_x + f.pos_x; }
    // Layer y counts upwards from the bottom edge, unlike the rows of a captured image. Both
    // helpers read local and the row's computed position, so they work only while the form is up;
    // that is why scripts wrap their clicks in lambdas instead of computing the coordinates
    // beforehand.
    static int py(const FORM &f) { return local->form_y + f.pos_y; }
};

// ---- Refused tables.

TEST_F(Forms, FaultyTablesAreRefusedWithTheirErrorAndNoWindow) {
    // Nine bytes for an entry of width 9: the nine characters would fit but the terminating null
    // would not, so ten are needed and the row is refused. The 16 byte buffer is large enough for
    // the rows of width 8, which are refused for their default text instead.
    std::array<char, 9> small{};
    std::array<char, 16> buf{};
    // There are five flags for the five strings, but the multi-list row passes a span of only
    // four, one short of what it needs.
    int flags[5] = {};
    const std::string wide(120, 'w');
    // Pairs one faulty row with the exact text expected on stderr. Apart from its fault a row
    // should be acceptable, or a different check could answer first and the message would not
    // match.
    struct Case {
        FORM row;
        std::string expected;
    } cases[] = {
        {{.type = form_kind::radio_box, .strings = kFive, .default_selected = 5},
         "pick_form error: radio box default selection is out of range\n"},
        {{.type = form_kind::list, .strings = kFive, .height = 3, .default_selected = 7},
         "pick_form error: list default selection is out of range\n"},
        {{.type = form_kind::slider}, "pick_form error: sliders are currently not implemented\n"},
        {{.type = form_kind::text_entry,
          .width = 8,
          .default_text = "123456789",
          .text_entry = buf},
         "Programming error in text box, length 9 is > max 8\nText value = 123456789\n"
         "pick_form error: in text entry box, default text is too long\n"},
        {{.type = form_kind::text_entry, .width = 8, .text_entry = buf},
         "pick_form error: text entry box must have default text\n"},
        {{.type = form_kind::text_entry, .width = 9, .default_text = "", .text_entry = small},
         "pick_form error: text entry box must have space for selected text\n"},
        {{.type = form_kind::msg_button, .text = "Help"},
         "pick_form error: message button must have an associated message\n"},
        {{.type = form_kind::call_button, .text = "Go"},
         "pick_form error: call button must have an associated function\n"},
        {{.type = form_kind::drop_list, .strings = kFive, .width = 5, .height = 2},
         "pick_form error: drop list height must be at least 3\n"},
        {{.type = form_kind::drop_list,
          .strings = kFive,
          .width = 5,
          .height = 3,
          .default_selected = 6},
         "pick_form error: drop list default selection is out of range\n"},
        {{.type = form_kind::list, .strings = kFive, .width = 5, .height = 2},
         "pick_form error: list height must be at least 3\n"},
        {{.type = form_kind::list, .width = 5, .height = 3},
         "pick_form error: list (currently) must contain at least 1 item\n"},
        {{.type = form_kind::multi_list,
          .strings = kFive,
          .width = 5,
          .height = 3,
          .multi_select = std::span<int>(flags, 4)},
         "pick_form error: multi list must have a flag for each item\n"},
        {{.type = static_cast<form_kind>(42)}, "pick_form error: unrecognised FORM field\n"},
        {{.type = form_kind::text, .text = wide.c_str(), .x = 40},
         "FORM is too large for the screen.\nRequires 2008 pixels across and 40 pixels "
         "vertically.\n"},
    };
    for (const Case &c : cases) {
        // The valid stop button and the empty end row leave the tested row as the only reason for
        // refusal.
        FORM form[] = {c.row, stop_row(), {}};
        // True for a row that is refused by itself, false for the form that is merely too large.
        // Only the first kind is followed by the general line about an incorrect FORM entry, which
        // is added to the expected text below.
        const bool layout_fault = c.expected.find("too large") == std::string::npos;
        CaptureStderr();
        EXPECT_EQ(pick_form(form, nullptr), -1);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(err,
                  c.expected + (layout_fault ? "Programming error: Incorrect FORM entry.\n" : ""))
            << c.expected;
        // A refused form must leave no current form behind, since other code takes a non-null
        // local to mean that one is running.
        EXPECT_EQ(local, nullptr);
    }
    // The row is valid in itself; what is refused here is the table as a whole, because nothing in
    // it could end the form.
    FORM no_stop[] = {{.type = form_kind::text, .text = "alone"}, {}};
    CaptureStderr();
    EXPECT_EQ(pick_form(no_stop, nullptr), -1);
    EXPECT_EQ(GetCapturedStderr(), "pick_form error: form must have at least one stop button\n"
                                   "Programming error: Incorrect FORM entry.\n");
    // Nothing was shown and no region table was left behind.
    EXPECT_EQ(reg_stack, 0);
}

// ---- Layout and drawing.

TEST_F(Forms, TitlesStackFirstLowestAboveAnEngravedSeparator) {
    FORM form[] = {
        {.type = form_kind::title, .text = "First"},
        {.type = form_kind::title, .text = "Second"},
        {.type = form_kind::title, .text = "Third"},
        {.type = form_kind::text, .text = "Body text of the form", .y = 2},
        stop_row(),
        {},
    };
    // Filled from inside the script, because the window and local exist only while the form runs.
    // The checks come after run has returned and work on these copies.
    gtkx::Pixels p;
    int inner_h = 0, extra = 0;
    const int r = run(form, {shown(), act([&] {
                                 p = form_pixels();
                                 inner_h = local->y_size;
                                 extra = local->title_extra_y;
                             }),
                             click_row(form[4])});
    EXPECT_EQ(r, 0);
    // Body rows reach 48 pixels; the titles sit from 56 up, the first lowest.
    EXPECT_EQ(extra, 48);
    // The body ends at 48: the text row at y 2 starts at 2 * 16 = 32 and is 16 high. Eight pixels
    // of gap give 56, and each further title adds 16, hence 72 and 88.
    EXPECT_EQ(form[0].pos_y, 56);
    EXPECT_EQ(form[1].pos_y, 72);
    EXPECT_EQ(form[2].pos_y, 88);
    // With three titles this is 48 + 48 + 8 = 104. The captured image is 8 pixels higher, 112, as
    // the inner area has a border of 4 pixels on either side.
    EXPECT_EQ(inner_h, 48 + 3 * 16 + 8);
    ASSERT_EQ(p.height, inner_h + 8);
    // The separator strip: a white line 4 above its bottom, black 3 above that.
    const int strip = 4 + extra; // layer y of its bottom edge
    // Turns a layer y, counted from the bottom, into an image row, counted from the top. With a
    // height of 112 the white line at layer 4 + 48 + 4 = 56 is read from image row 55.
    auto row_at = [&](int layer_y) { return p.at(p.width / 2, p.height - 1 - layer_y); };
    EXPECT_EQ(row_at(strip + 4), kWhite);
    EXPECT_EQ(row_at(strip + 7), kBlack);
    EXPECT_EQ(row_at(strip + 1), kGrey);
    EXPECT_EQ(p.at(0, 0), kGrey); // the form's background
    // Each title is drawn on its own band: light text pixels on the grey.
    for (int t = 0; t < 3; ++t) {
        // Gathers the colours in the middle of the title's 16 pixel band; for the first title
        // these are layers 62 to 73. A band holding only background would give a single colour, so
        // more than one shows that text was drawn there.
        std::set<std::uint32_t> colours;
        for (int x = 0; x < p.width; ++x)
            for (int y = 4 + form[t].pos_y + 2; y < 4 + form[t].pos_y + 14; ++y)
                colours.insert(p.at(x, p.height - 1 - y));
        EXPECT_GT(colours.size(), 1u) << "title " << t;
    }
}

// The stop button carries code 7, so the result 1 can only come from closing the window. The list
// default of 5 is one past the last entry and is brought back to 4 instead of being refused.
TEST_F(Forms, ClosingTheWindowReturnsOneAndAListShowsItsLastString) {
    FORM form[] = {
        {.type = form_kind::list, .strings = kFive, .width = 6, .height = 3, .default_selected = 5},
        stop_row(7, 10),
        {},
    };
    gtkx::Pixels p;
    int lx = 0, ly = 0;
    const int r = run(form, {shown(), act([&] {
                                 p = form_pixels();
                                 // The text of a list starts 5 pixels right of the row's corner
                                 // and 8 above it, so lx and ly mark the lower left corner of the
                                 // bottom line.
                                 lx = px(form[0]) + 5;
                                 ly = py(form[0]) + 8;
                             }),
                             act([] {
                                 xkit::XConnection x(gtkx::x_server().display());
                                 x.send_delete(gdk_x11_drawable_get_xid(
                                     gtk_widget_get_window(local->win_id.window)));
                             })});
    EXPECT_EQ(r, 1);
    EXPECT_EQ(form[0].selected, 4);
    // Three lines of five entries can start no later than entry 5 - 3 = 2, which puts the selected
    // entry 4 on the bottom line.
    EXPECT_EQ(form[0].first_in_list, 2);
    // The bottom line shows "five" selected: white on dark blue.
    std::set<std::uint32_t> bottom;
    // Six characters of 10 pixels by one line of 16, exactly the area of the bottom line. Finding
    // both colours is enough to show the selected style without depending on the font's shapes.
    for (int x = lx; x < lx + 60; ++x)
        for (int y = ly; y < ly + 16; ++y) bottom.insert(p.at(x, p.height - 1 - y));
    EXPECT_TRUE(bottom.count(kBlue));
    EXPECT_TRUE(bottom.count(kWhite));
    // The scroll bar's thumb (black) covers the last three of five lines.
    const int sx = lx + 60 + 1 + 10, top = ly + 48 - 16 - 1;
    // The bar is 48 pixels high with a 16 pixel arrow at each end, so its track runs from ly + 16
    // to ly + 31. This probe at ly + 30 is close to the top of the track, the next one at ly + 17
    // close to the bottom.
    EXPECT_EQ(p.at(sx, p.height - 1 - (top - 1)), kWhite); // the first two fifths are empty
    EXPECT_EQ(p.at(sx, p.height - 1 - (ly + 17)), kBlack);
}

// ---- The line editor.

TEST_F(Forms, LineEditorKeysMaskAndFullText) {
    // One editing session: the characters allowed, the box width, the starting text, the keys, the
    // final text and the number of bells. An empty mask lets the typed letters through. With only
    // capitals allowed, a typed "a" is stored as "A" without a bell, while "-" under the first
    // mask is dropped with one.
    struct Case {
        const char *mask;
        int width;
        const char *initial;
        // Played with the cursor at the end of the text. In the case ending in "bcd", Left and
        // BackSpace remove "e", Home and Delete remove "a", and control-B then control-D step back
        // over "f" and delete it.
        std::vector<Step> edit;
        const char *expected;
        // Compared exactly. In the last case control-K cuts "bcdef" and the first yank restores
        // it; the second has room for only "bc" in a width of 8, and the characters that do not
        // fit cost one bell in total, not one each.
        int beeps;
    } cases[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         10,
         "ab",
         {type("1-x")},
         "ab1x",
         1},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 10, "", {type("a")}, "A", 0},
        {"", 4, "abcd", {type("e")}, "abcd", 1},
        // Control-K after the third of six, then control-A, control-Y.
        {"", 10, "abcdef", {keys({"Home", "Right", "Right", "Right"}), ctrl('k')}, "abc", 0},
        {"",
         10,
         "abcdef",
         {keys({"Home", "Right", "Right", "Right"}), ctrl('k'), ctrl('a'), ctrl('y')},
         "defabc",
         0},
        {"",
         10,
         "abcdef",
         {keys({"Left", "BackSpace", "Home", "Delete", "End"}), ctrl('b'), ctrl('d')},
         "bcd",
         0},
        // The yank stops with a beep once the text is full.
        {"",
         8,
         "abcdef",
         {keys({"Home", "Right"}), ctrl('k'), ctrl('y'), ctrl('y')},
         "abcdefbc",
         1},
    };
    for (Case &c : cases) {
        std::array<char, 16> buf{};
        FORM form[] = {
            {.type = form_kind::text_entry,
             .text = "E: ",
             .key_mask = c.mask,
             .width = c.width,
             .default_text = c.initial,
             .text_entry = buf,
             .call = count_call,
             .y = 3},
            stop_row(),
            {},
        };
        // The label "E: " takes 3 * 10 = 30 pixels and the value box 10 per character, so with
        // width 10 the click lands 128 pixels from the row's corner. The wait that follows
        // matters: keys sent before an entry is being edited would ring the bell instead of
        // changing the text.
        std::vector<Step> steps{
            shown(),
            // at the right end of the value box: the cursor at the end
            [&] { return click(px(form[0]) + 30 + c.width * 10 - 2, py(form[0]) + 8)(); },
            until([] { return local->curr_text_entry != nullptr; })};
        steps.insert(steps.end(), c.edit.begin(), c.edit.end());
        // Return ends the editing and makes the row call its function; the wait on row_calls then
        // keeps the stop button from being clicked before the text has been stored.
        steps.push_back(keys({"Return"}));
        steps.push_back(until([] { return row_calls > 0; }));
        steps.push_back(click_row(form[1]));
        CaptureStdout();
        const int r = run(form, steps);
        // The flush must come first, since bells still held in the stdio buffer would be missing
        // from the captured text. The comma operator guarantees that order.
        const std::string out = (std::fflush(stdout), GetCapturedStdout());
        EXPECT_EQ(r, 0);
        EXPECT_STREQ(buf.data(), c.expected) << c.initial;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\a'), c.beeps) << c.expected;
        EXPECT_NE(out.find("Processing enter key\n"), std::string::npos);
        // SetUp runs once per test, not once per case. Without this reset the next case's wait
        // would be satisfied at once and its stop button could be clicked too early.
        row_calls = 0;
    }
}

TEST_F(Forms, ReleaseOnTheBackgroundEndsEditingWithoutCallingTheRow) {
    // Ten characters and the terminating null, the smallest buffer that an entry of width 10
    // accepts.
    std::array<char, 11> buf{};
    FORM form[] = {
        {.type = form_kind::text_entry,
         .text = "E: ",
         .width = 10,
         .default_text = "ab",
         .text_entry = buf,
         .call = count_call,
         .y = 3},
        {.type = form_kind::text, .text = "background", .y = 6},
        stop_row(0, 12),
        {},
    };
    CaptureStdout();
    // The click on bare background, 20 pixels below the text row, has to end the editing and keep
    // the "z" typed before it. The "q" is sent only after curr_text_entry is null again, so it
    // belongs to no entry and must not reach the buffer.
    const int r = run(form, {shown(), [&] { return click(px(form[0]) + 120, py(form[0]) + 8)(); },
                             until([] { return local->curr_text_entry != nullptr; }), type("z"),
                             [&] { return click(px(form[1]) + 40, py(form[1]) - 20)(); },
                             until([] { return local->curr_text_entry == nullptr; }), type("q"),
                             click_row(form[2])});
    const std::string out = (std::fflush(stdout), GetCapturedStdout());
    EXPECT_EQ(r, 0);
    EXPECT_STREQ(buf.data(), "abz");
    // Return calls the row's function but leaving by a click elsewhere does not, although the
    // edited text is stored either way.
    EXPECT_EQ(row_calls, 0);
    EXPECT_GE(std::count(out.begin(), out.end(), '\a'), 1); // "q" with no entry edited
}

// ---- Lists, scroll bars, multi-lists and drop lists.

TEST_F(Forms, ListScrollBarPagesByHeightLessTwoAndSelectsTheClickedLine) {
    FORM form[] = {
        {.type = form_kind::list,
         .text = "L",
         .strings = thirty(),
         .width = 8,
         .height = 8,
         .default_selected = 20,
         .call = count_call},
        stop_row(0, 12),
        {},
    };
    std::vector<int> firsts;
    // Makes a step that clicks the up arrow with the given button. The bar lies right of the 8 *
    // 10 = 80 pixels of text, and the arrow's centre is 8 pixels below the top of the eight lines.
    // The button is captured by value because the step runs after this call has returned.
    auto up_arrow = [&](int button) {
        return [&, button] {
            return click(px(form[0]) + 5 + 80 + 1 + 10, py(form[0]) + 16 * 8 - 8 + 8, button)();
        };
    };
    // Clicks the middle of line i, counted from 0 at the top. As layer y grows upwards, each line
    // further down subtracts another 16.
    auto line = [&](int i) {
        return
            [&, i] { return click(px(form[0]) + 5 + 20, py(form[0]) + 16 * 8 - 16 * i - 8 + 8)(); };
    };
    const int r =
        run(form, {shown(), up_arrow(3), until([&] { return form[0].first_in_list == 14; }),
                   up_arrow(1), until([&] { return form[0].first_in_list == 13; }), line(2),
                   until([&] { return row_calls == 1; }), click_row(form[1])});
    EXPECT_EQ(r, 0);
    EXPECT_EQ(form[0].selected, 15);
    EXPECT_EQ(form[0].first_in_list, 13);
}

TEST_F(Forms, MultiListPressAndReleaseOnOtherLinesOfAScrolledListAndSelectToHere) {
    int flags[30] = {};
    FORM form[] = {
        {.type = form_kind::multi_list,
         .text = "M",
         .strings = thirty(),
         .width = 8,
         .height = 8,
         .call = count_call,
         .multi_select = flags},
        stop_row(0, 12),
        {},
    };
    // Stays a lambda because the row's position is unknown until the form is laid out. The x below
    // can be a plain number: 4 for the border, 5 to the text and 20 into the line, with the row
    // itself at x 0.
    auto line_y = [&](int i) { return py(form[0]) + 16 * 8 - 16 * i - 8 + 8; };
    const int lx = 0 + 4 + 5 + 20;
    std::vector<Step> steps{shown()};
    // Ten lines down, one click on the down arrow each.
    for (int i = 1; i <= 10; ++i) {
        steps.push_back(
            [&] { return click(px(form[0]) + 5 + 80 + 1 + 10, py(form[0]) + 8 + 8)(); });
        // The counter is captured by value, since the step runs long after the loop has ended.
        // Waiting for each single move also keeps quick clicks from running together.
        steps.push_back(until([&, i] { return form[0].first_in_list == i; }));
    }
    steps.push_back([&] { return mouse(lx, line_y(2), {"mousedown", "1"})(); });
    steps.push_back([&] { return mouse(lx, line_y(5), {"mouseup", "1"})(); });
    steps.push_back(until([] { return row_calls == 1; }));
    steps.push_back(act([&] {
        for (int i = 0; i < 30; ++i) EXPECT_EQ(flags[i], i >= 12 && i <= 15) << i;
    }));
    // "Select to here" on line 7 (entry 17): the nearest chosen entry below
    // is 15, so 15..17 become chosen.
    steps.push_back([&] { return click(lx, line_y(7), 3)(); });
    // The right click has opened a menu; Down moves to its first item and Return takes it. The row
    // reports this as its second call, which the next step waits for.
    steps.push_back(keys({"Down", "Return"}));
    steps.push_back(until([] { return row_calls == 2; }));
    steps.push_back(click_row(form[1]));
    EXPECT_EQ(run(form, steps), 0);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(flags[i], i >= 12 && i <= 17) << i;
}

TEST_F(Forms, SelectToHereFollowsTheNearestOtherState) {
    // Entry 6 unset, nearest set entry below it is 1: 1..6 become set.
    int flags[7] = {1, 1, 0, 0, 0, 0, 0};
    const char *seven[] = {"a", "b", "c", "d", "e", "f", "g", nullptr};
    FORM form[] = {
        {.type = form_kind::multi_list,
         .strings = seven,
         .width = 4,
         .height = 7,
         .multi_select = flags},
        stop_row(0, 8),
        {},
    };
    // The script writes the flags straight into the array that the row's span refers to. The right
    // click then goes to the bottom line, entry 6, and as this row has no function to call, the
    // script watches flags[6] to learn that the menu choice has taken effect.
    const int r = run(form, {shown(), act([&] {
                                 // The flags the user would have chosen.
                                 std::copy_n(std::array{1, 1, 0, 0, 0, 0, 0}.begin(), 7, flags);
                             }),
                             [&] { return click(4 + 5 + 10, py(form[0]) + 8 + 8, 3)(); },
                             keys({"Down", "Return"}), until([&] { return flags[6] == 1; }),
                             click_row(form[1])});
    EXPECT_EQ(r, 0);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(flags[i], 1) << i;
}

TEST_F(Forms, DropListPicksALineAndLeavesNothingDrawnWhenClosed) {
    FORM form[] = {
        {.type = form_kind::drop_list,
         .text = "Drop",
         .strings = thirty(),
         .width = 8,
         .height = 5,
         .default_selected = 3,
         .call = count_call,
         .y = 8},
        {.type = form_kind::text, .text = "Below the drop list", .y = 2},
        stop_row(0, 12),
        {},
    };
    gtkx::Pixels before, after;
    // The arrow sits at the right end of the row's box, so its position is worked out from size_x
    // and size_y, which are read when the step runs.
    auto arrow = [&] {
        return click(px(form[0]) + form[0].size_x - 25 + 10,
                     py(form[0]) + form[0].size_y - 24 + 8)();
    };
    // Selection 3, height 5: lines show entries 1..5; line 3 (from the top) is entry 4.
    auto line3 = [&] { return click(px(form[0]) + 5 + 20, py(form[0]) + 8 - 16 * 4 + 8)(); };
    // The first picture is taken before the list opens and the second only after the row's call,
    // when the choice has been made and the list should be gone.
    const int r = run(form, {shown(), act([&] { before = form_pixels(); }), arrow, line3,
                             until([&] { return row_calls == 1; }),
                             act([&] { after = form_pixels(); }), click_row(form[2])});
    EXPECT_EQ(r, 0);
    EXPECT_EQ(form[0].selected, 4);
    ASSERT_EQ(before.height, after.height);
    // Below the drop list row everything is as it was before it opened.
    const int row_bottom = after.height - 1 - (4 + form[0].pos_y);
    for (int y = row_bottom + 1; y < after.height; ++y)
        for (int x = 0; x < after.width; ++x)
            ASSERT_EQ(after.at(x, y), before.at(x, y)) << x << "," << y;
}

TEST_F(Forms, EmptyDropListShowsNoValueAndOffersNoLine) {
    const char *none[] = {nullptr};
    FORM form[] = {
        {.type = form_kind::drop_list,
         .text = "Empty",
         .strings = none,
         .width = 8,
         .height = 3,
         .call = count_call,
         .y = 5},
        stop_row(0, 12),
        {},
    };
    gtkx::Pixels p;
    auto arrow = [&] {
        return click(px(form[0]) + form[0].size_x - 25 + 10,
                     py(form[0]) + form[0].size_y - 24 + 8)();
    };
    auto first_line = [&] { return click(px(form[0]) + 5 + 20, py(form[0]) + 8 - 16 + 8)(); };
    CaptureStdout();
    const int r = run(form, {shown(), act([&] { p = form_pixels(); }), arrow, first_line, arrow,
                             until([&] { return row_calls == 1; }), click_row(form[1])});
    const std::string out = (std::fflush(stdout), GetCapturedStdout());
    EXPECT_EQ(r, 0);
    EXPECT_EQ(form[0].selected, 0);
    EXPECT_GE(std::count(out.begin(), out.end(), '\a'), 1);
    // The value box is plain grey.
    std::set<std::uint32_t> value;
    // Covers the 80 by 16 pixels in which a value would be written. The set must hold grey alone,
    // so a single pixel of text would fail the comparison.
    for (int x = 4 + 5; x < 4 + 5 + 80; ++x)
        for (int y = 4 + form[0].pos_y + 8; y < 4 + form[0].pos_y + 24; ++y)
            value.insert(p.at(x, p.height - 1 - y));
    EXPECT_EQ(value, std::set<std::uint32_t>{kGrey});
}

// ---- Pick lists and the message box.

TEST_F(Forms, PickListPreselectsTheSuggestionWithinTheList) {
    const char *three[] = {"alpha", "beta", "gamma", nullptr};
    // A suggestion beyond either end is moved to the nearest entry: 99 becomes 2, the last of
    // three, and -1 becomes 0.
    struct Case {
        int suggest, selected;
    } cases[] = {{99, 2}, {-1, 0}, {1, 1}};
    for (const Case &c : cases) {
        int seen = -1;
        int r = -99;
        // In the form that pick_list builds, row 1 is the accepting button, row 2 the cancelling
        // one and row 3 the list. Reading selected inside the script checks the preselection
        // itself, apart from the value returned later.
        drive([&] { r = pick_list(0, 0, "Choose", three, c.suggest, nullptr); },
              {shown(), act([&] { seen = local->form[3].selected; }),
               [] { return click_row(local->form[1])(); }});
        EXPECT_EQ(seen, c.selected);
        EXPECT_EQ(r, c.selected);
    }
    // Cancel gives -1; an empty list is refused by the form.
    int r = -99;
    // The suggestion is 0, so a cancel that wrongly returned the selection would give 0 and not
    // -1. The starting value of -99 also keeps a call that never finished from passing as a
    // cancel.
    drive([&] { r = pick_list(0, 0, "Choose", three, 0, nullptr); },
          {shown(), [] { return click_row(local->form[2])(); }});
    EXPECT_EQ(r, -1);
    const char *empty[] = {nullptr};
    CaptureStderr();
    // Called without a script, because the form is refused before any window appears and the call
    // returns at once.
    EXPECT_EQ(pick_list(0, 0, "Choose", empty, 0, nullptr), -1);
    EXPECT_NE(GetCapturedStderr().find("must contain at least 1 item"), std::string::npos);
}

TEST_F(Forms, PickMultiListStartsUnchosenAndCountsTheChoice) {
    const char *four[] = {"a", "b", "c", "d", nullptr};
    // All flags start set so that the zeros checked at the end prove the call cleared them first.
    int flags[4] = {1, 1, 1, 1};
    int r = -99;
    drive([&] { r = pick_multi_list(0, 0, "Several", four, flags, nullptr); },
          {shown(),
           [] {
               // Press and release on the second line: b chosen.
               const FORM &f = local->form[3];
               return click(local->form_x + f.pos_x + 15,
                            local->form_y + f.pos_y + 16 * f.height - 16 - 8 + 8)();
           },
           until([] { return local->form[3].multi_select[1] == 1; }),
           [] { return click_row(local->form[1])(); }});
    EXPECT_EQ(r, 1);
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(flags[1], 1);
    EXPECT_EQ(flags[3], 0);
}

// Tests plain string splitting, so it does without the fixture and its display. 300 characters
// with no blank are cut by length alone: 129 + 129 + 42.
TEST(DialogLines, CutsAtLineFeedsBlanksOrAfter129Characters) {
    const std::string word(300, 'x');
    EXPECT_EQ(dialog_lines(word),
              (std::vector<std::string>{std::string(129, 'x'), std::string(129, 'x'),
                                        std::string(42, 'x')}));
    // The limit of 129 falls among the second word's letters, so the cut goes back to the blank
    // after 100 characters. That blank appears in neither line.
    const std::string words = std::string(100, 'a') + " " + std::string(100, 'b');
    EXPECT_EQ(dialog_lines(words),
              (std::vector<std::string>{std::string(100, 'a'), std::string(100, 'b')}));
    EXPECT_EQ(dialog_lines("one\ntwo"), (std::vector<std::string>{"one", "two"}));
    // Eleven lines against the cap of ten: "line10" is dropped without any mark and the first ten
    // are kept.
    std::string eleven;
    for (int i = 0; i < 11; ++i) eleven += "line" + std::to_string(i) + "\n";
    const auto lines = dialog_lines(eleven);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines.front(), "line0");
    EXPECT_EQ(lines.back(), "line9");
    // At a narrower width the lines are cut once, to that width, and the
    // cap still holds.
    EXPECT_EQ(dialog_lines(std::string(500, 'x'), 20),
              std::vector<std::string>(10, std::string(20, 'x')));
    // "aaaa bbbb" is exactly 9 characters and stays whole, with the blank after it used up by the
    // cut. The line feed then starts a new line even though "cccc dd" would also have fitted.
    EXPECT_EQ(dialog_lines("aaaa bbbb cccc\ndd", 9),
              (std::vector<std::string>{"aaaa bbbb", "cccc", "dd"}));
}

// The text rows come first in the form and the buttons after them, so with ten lines the first
// button is row 10. The eleventh line of the message is cut off before the form is built.
TEST_F(Forms, DialogBoxShowsTenLinesAndReturnsTheButtonsIndex) {
    std::vector<std::string> texts;
    int r = -99;
    drive(
        [&] {
            r = dialog_box(nullptr, "Yes", "No", nullptr, nullptr, "%s",
                           "l0\nl1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10");
        },
        {shown(), act([&] {
             // Walks the table to its end row and copies the strings while the box is still up, so
             // the later checks do not depend on the form's storage.
             for (FORM *f = local->form; f->type != form_kind::end; ++f)
                 if (f->type == form_kind::text) texts.push_back(f->text);
             // The first line is at the top.
             EXPECT_GT(local->form[0].pos_y, local->form[9].pos_y);
         }),
         [] { return click_row(local->form[10])(); }});
    EXPECT_EQ(r, 0);
    ASSERT_EQ(texts.size(), 10u);
    EXPECT_EQ(texts[0], "l0");
    EXPECT_EQ(texts[9], "l9");

    drive([&] { r = dialog_box(nullptr, nullptr, nullptr, "Only", nullptr, "Just one"); },
          {shown(), [] { return click_row(local->form[1])(); }});
    // The result is the button's place among the three label arguments, not among the buttons
    // shown: "Only" is the sole button, in row 1 after the text, yet gives 2 because the first two
    // labels are null.
    EXPECT_EQ(r, 2);

    // Lines wider than the screen holds take more rows, still ten at most.
    std::string wide;
    // Ten lines of 300 equal letters, a different letter for each line. The letters make it
    // possible to tell later which line a row was cut from.
    for (int i = 0; i < 10; ++i) wide += std::string(300, static_cast<char>('a' + i)) + "\n";
    texts.clear();
    drive([&] { r = dialog_box(nullptr, "OK", nullptr, nullptr, nullptr, "%s", wide.c_str()); },
          {shown(), act([&] {
               for (FORM *f = local->form; f->type != form_kind::end; ++f)
                   if (f->type == form_kind::text) texts.push_back(f->text);
           }),
           [] { return click_row(local->form[10])(); }});
    EXPECT_EQ(r, 0);
    ASSERT_EQ(texts.size(), 10u);
    // The rows follow the message, each one letter, none wider than a row.
    char letter = 'a';
    for (const std::string &t : texts) {
        // The width limit follows the screen: 1280 pixels, for example, allow 1280 / 10 - 2 = 126
        // characters. The limit never goes below 10.
        EXPECT_LE(t.size(), static_cast<std::size_t>(std::max(10, _ACmaxX / 10 - 2)));
        ASSERT_FALSE(t.empty());
        // A row either continues the same message line or begins the next one, so no line may be
        // skipped or shown out of order. Together with the single-letter check this also rules out
        // rows that join two lines.
        EXPECT_TRUE(t[0] == letter || t[0] == letter + 1) << t;
        letter = t[0];
        EXPECT_EQ(t.find_first_not_of(letter), std::string::npos) << t;
    }
    EXPECT_EQ(texts[0][0], 'a');
}

TEST_F(Forms, MessageButtonShowsItsMessageInABoxAndTheFormGoesOn) {
    FORM form[] = {
        {.type = form_kind::msg_button,
         .text = "Help",
         .pop_up_msg = "Some help",
         .call = count_call},
        stop_row(0, 6),
        {},
    };
    // The message box is a form of its own, with its own local, while the first form waits beneath
    // it. Keeping the outer pointer lets the script see when the inner form has replaced it and
    // when the outer one is current again.
    _lvars *outer = nullptr;
    std::string shown_text;
    CaptureStdout();
    // Clicks must go to the form that is current at that moment. The script therefore waits until
    // the inner form is configured before using its rows, and until local is the outer form again
    // before clicking the outer stop button.
    const int r = run(form, {shown(), act([&] { outer = local; }), click_row(form[0]),
                             until([&] { return local != outer && local && local->configured; }),
                             act([&] { shown_text = local->form[0].text; }), shown(),
                             [] { return click_row(local->form[1])(); },
                             until([&] { return local == outer; }), shown(), click_row(form[1])});
    const std::string out = (std::fflush(stdout), GetCapturedStdout());
    EXPECT_EQ(r, 0);
    EXPECT_EQ(shown_text, "Some help");
    EXPECT_EQ(row_calls, 1);
    EXPECT_NE(out.find("POP message of text will become a GTK Dialog box\n"), std::string::npos);
}

// ---- The curve options dialog.

namespace curves {

// Returns the visible top-level window with the dialog's title, or null if there is none, so steps
// can call it repeatedly until the dialog appears. Only the list is freed; the windows still
// belong to GTK.
GtkWidget *dialog() {
    GtkWidget *found = nullptr;
    GList *all = gtk_window_list_toplevels();
    for (GList *l = all; l; l = l->next) {
        const gchar *title = gtk_window_get_title(GTK_WINDOW(l->data));
        // A window may have no title, so the pointer is tested before a string is made from it.
        if (title && std::string(title) == "Curve Options" &&
            gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    }
    g_list_free(all);
    return found;
}

// The widget of the dialog's table at (column, row).
void find_in(GtkWidget *w, int col, int row, GtkWidget **out) {
    // Searches down through the containers to a table and compares the upper left cell of each
    // child, so a widget spanning several cells is found only by its first. If nothing matches,
    // out is left untouched, and the caller has to set it to null beforehand.
    if (GTK_IS_TABLE(w)) {
        GList *children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList *l = children; l; l = l->next) {
            guint left = 0, top = 0;
            gtk_container_child_get(GTK_CONTAINER(w), GTK_WIDGET(l->data), "left-attach", &left,
                                    "top-attach", &top, nullptr);
            if (static_cast<int>(left) == col && static_cast<int>(top) == row)
                *out = GTK_WIDGET(l->data);
        }
        g_list_free(children);
        return;
    }
    if (GTK_IS_CONTAINER(w)) {
        GList *children = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList *l = children; l; l = l->next) find_in(GTK_WIDGET(l->data), col, row, out);
        g_list_free(children);
    }
}

// Null both when the dialog is not up and when the cell is empty, which makes it usable as a wait
// condition.
GtkWidget *cell(int col, int row) {
    GtkWidget *out = nullptr;
    if (GtkWidget *d = dialog()) find_in(d, col, row, &out);
    return out;
}

std::string combo_text(int col, int row) {
    GtkWidget *w = cell(col, row);
    if (!w || !GTK_IS_COMBO_BOX(w)) return {};
    // GTK returns a newly allocated string, or null when nothing is active. It is copied and then
    // freed, and null becomes an empty string.
    gchar *t = gtk_combo_box_get_active_text(GTK_COMBO_BOX(w));
    std::string s = t ? t : "";
    g_free(t);
    return s;
}

// Clicks the button that belongs to a response number, so the test does not depend on labels or
// button order. The lookup is done when the step runs, as the dialog does not exist while the
// script is being put together.
Step press(int response) {
    return [response] {
        GtkWidget *d = dialog();
        GtkWidget *b = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), response);
        GtkAllocation a;
        gtk_widget_get_allocation(b, &a);
        return gtkx::xdo({"mousemove", "--window", gtkx::xid(d), std::to_string(a.x + a.width / 2),
                          std::to_string(a.y + a.height / 2), "click", "1"});
    };
}

} // namespace curves

TEST_F(Forms, CurveOptionsApplyAtOnceAndCancelRestores) {
    IMAGE a{}, b{};
    std::strcpy(a.title, "Alpha");
    std::strcpy(b.title, "Beta");
    std::strcpy(b.y_label, "counts");
    view w;
    // Slots 0 and 5 are the ones filled, and they take table rows 1 and 2: the dialog lists used
    // curves without gaps and labels them by slot number. Both images are locals and must outlive
    // the view's use of their addresses.
    w.curve[0] =
        CURVE_DEF{.img = &a, .plot_type = 3, .line_type = 1, .mark_type = 7, .mark_size = 3};
    w.curve[5] = CURVE_DEF{.img = &b, .plot_type = 100, .row = 2, .mark_size = 9};
    std::string label0, label5, plot5, marker0, size5;
    int r = -99;
    CaptureStdout();
    // Row 2 belongs to the second curve, so finding its label shows that the table has been filled
    // far enough to be read. The texts are copied into strings because the widgets go away with
    // the dialog.
    drive([&] { r = curve_options_dialog(nullptr, &w); },
          {until([] { return curves::cell(0, 2) != nullptr; }), act([&] {
               label0 = gtk_label_get_text(GTK_LABEL(curves::cell(0, 1)));
               label5 = gtk_label_get_text(GTK_LABEL(curves::cell(0, 2)));
               plot5 = curves::combo_text(1, 2);
               marker0 = curves::combo_text(3, 1);
               size5 = curves::combo_text(4, 2);
               // Changes apply at once.
               gtk_combo_box_set_active(GTK_COMBO_BOX(curves::cell(4, 1)), 3);
               // Setting the active entry runs the change handler before the call returns, so the
               // curve can be checked on the next line. An entry's index is not the stored value:
               // size entry 3 stores 6, and plot type entry 11 stores 100.
               EXPECT_EQ(w.curve[0].mark_size, 6);
               gtk_combo_box_set_active(GTK_COMBO_BOX(curves::cell(1, 2)), 3);
               EXPECT_EQ(w.curve[5].plot_type, 3);
               gtk_combo_box_set_active(GTK_COMBO_BOX(curves::cell(1, 1)), 11);
               EXPECT_EQ(w.curve[0].plot_type, 100);
           }),
           curves::press(GTK_RESPONSE_REJECT)});
    const std::string out = (std::fflush(stdout), GetCapturedStdout());
    EXPECT_EQ(r, 0);
    EXPECT_EQ(label0, "0");
    EXPECT_EQ(label5, "5");
    EXPECT_EQ(plot5, "XY Forward");
    EXPECT_EQ(marker0, "Sqr");
    EXPECT_EQ(size5, "4");
    // "gtk-cancel" put every curve back.
    EXPECT_EQ(w.curve[0].mark_size, 3);
    EXPECT_EQ(w.curve[0].plot_type, 3);
    EXPECT_EQ(w.curve[5].plot_type, 100);
    EXPECT_NE(out.find("gtk_dialog_run returns -2\n"), std::string::npos);

    // "Autoscale" keeps the changes and asks for a rescale.
    drive([&] { r = curve_options_dialog(nullptr, &w); },
          {until([] { return curves::cell(0, 2) != nullptr; }),
           act([] { gtk_combo_box_set_active(GTK_COMBO_BOX(curves::cell(4, 1)), 0); }),
           curves::press(1)});
    // The result tells the caller whether to rescale: 1 here, 0 after the cancel. The size chosen
    // as entry 0 is stored as 2 and remains after the dialog has closed.
    EXPECT_EQ(r, 1);
    EXPECT_EQ(w.curve[0].mark_size, 2);
}

} // namespace
