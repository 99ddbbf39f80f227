// Pick lists and the message box, as forms.

#include "vyld/forms/pick_list.h"

#include "common/string_printf.h"

#include "vyld/forms/pick_form.h"
#include "vyld/frame/program.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

namespace {

// Each dialog here is a temporary table of form rows that pick_form runs modally, and the code it
// returns becomes the caller's result. The list pickers then read the choice from the list row or
// from the caller's flags, while the message box first wraps its text through dialog_lines into
// one row per line. The rows hold bare pointers to strings, so lists, labels and wrapped lines
// must stay alive and unmoved until pick_form returns.
constexpr std::size_t kMaxLines = 10;

// A null list counts as length 0, which leaves list_width with its minimum of 10.
int longest(const char *const *list) {
    int n = 0;
    for (int i = 0; list && list[i]; ++i) n = std::max(n, static_cast<int>(std::strlen(list[i])));
    return n;
}

// On a screen 600 pixels high, 600 / 16 - 10 gives 27 lines: 50 strings get 27, 5 get 5, and a
// single one still gets 3.
int list_height(int n) {
    return std::max(3, std::min(n, _ACmaxY / 16 - 10));
}

int list_width(const char *const *list) {
    return list_row_width(longest(list), 10);
}

// The characters a message box's line holds on the screen.
std::size_t message_width() {
    // A width of 1000 pixels gives 1000 / 10 - 2 = 98 characters. The inner minimum of 10 also
    // keeps a negative number out of the unsigned cast.
    return std::min(kDialogLineMax, static_cast<std::size_t>(std::max(10, _ACmaxX / 10 - 2)));
}

} // namespace

int pick_list(int, int, const char *message, const char *const *list, int suggest, MainWin *mw) {
    const int n = count_strings(list);
    if (suggest < 0) suggest = 0;
    // An empty list turns suggest into -1 here, which the std::max in the list row lifts back to
    // 0.
    if (suggest >= n) suggest = n - 1;
    // The list must stay at index 3, where its selection is read after the run.
    std::array<FORM, 5> pl_form{
        FORM{.type = form_kind::title, .text = message},
        FORM{
            .type = form_kind::stop_button, .text = "  OK  ", .default_selected = 0, .stop_now = 1},
        FORM{.type = form_kind::stop_button,
             .text = "Cancel",
             .default_selected = 1,
             .x = 5,
             .stop_now = 1},
        FORM{.type = form_kind::list,
             .text = "Choices:",
             .strings = list,
             .width = list_width(list),
             .height = list_height(n),
             .default_selected = std::max(suggest, 0),
             .y = 3},
        FORM{},
    };
    const int result = pick_form(pl_form.data(), mw);
    if (result < 0) return result;
    // Cancel has code 1, the same code a closed window gives, so both end as -1.
    if (result != 0) return -1;
    return pl_form[3].selected;
}

int pick_multi_list(int, int, const char *message, const char *const *list, int *select_flags,
                    MainWin *mw) {
    const int n = count_strings(list);
    std::span<int> flags;
    // The row's span refers to the caller's own array, so the form's choices land there directly.
    // With null select_flags it stays empty and the count below is 0.
    if (select_flags) flags = std::span<int>(select_flags, static_cast<std::size_t>(n));
    std::array<FORM, 5> pml_form{
        FORM{.type = form_kind::title, .text = message},
        FORM{
            .type = form_kind::stop_button, .text = "  OK  ", .default_selected = 0, .stop_now = 1},
        FORM{.type = form_kind::stop_button,
             .text = "Cancel",
             .default_selected = 1,
             .x = 5,
             .stop_now = 1},
        FORM{.type = form_kind::multi_list,
             .text = "Choices:",
             .strings = list,
             .width = list_width(list),
             .height = list_height(n),
             .y = 3,
             .multi_select = flags},
        FORM{},
    };
    const int result = pick_form(pml_form.data(), mw);
    if (result < 0) return result;
    if (result != 0) return -1;
    return static_cast<int>(std::count(flags.begin(), flags.end(), 1));
}

// Takes one line off the front of the text per pass. With width 5, "one two three" becomes "one",
// "two" and "three".
std::vector<std::string> dialog_lines(std::string_view rest, std::size_t width) {
    // With a width of 0 a cut would remove nothing, and the result would fill up with empty lines.
    width = std::max<std::size_t>(width, 1);
    std::vector<std::string> lines;
    while ((rest.find('\n') != std::string_view::npos || rest.size() > width) &&
           lines.size() < kMaxLines) {
        const std::size_t lf = rest.find('\n');
        // A line feed at index width still has exactly width characters before it, so it fits.
        if (lf != std::string_view::npos && lf <= width) {
            lines.emplace_back(rest.substr(0, lf));
            rest.remove_prefix(lf + 1);
            continue;
        }
        // The extra character lets a blank just after a full line serve as the cut. A blank at
        // index 0 is refused below, since it would give an empty line.
        const std::size_t blank = rest.substr(0, width + 1).rfind(' ');
        if (blank != std::string_view::npos && blank > 0) {
            lines.emplace_back(rest.substr(0, blank));
            rest.remove_prefix(blank + 1);
        } else {
            // No blank to cut at: the line is cut where it fills its row.
            lines.emplace_back(rest.substr(0, width));
            rest.remove_prefix(width);
        }
    }
    // The remainder is added even when empty, so an empty message still yields one line.
    if (lines.size() < kMaxLines) lines.emplace_back(rest);
    return lines;
}

int dialog_box(MainWin *mw, const char *but0, const char *but1, const char *but2, const char *but3,
               const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const std::string message = ko::string_vprintf(format, ap);
    va_end(ap);
    const std::vector<std::string> lines = dialog_lines(message, message_width());

    // Five extra rows hold up to four buttons and the end row.
    std::vector<FORM> dialog_form(lines.size() + 5);
    const FORM blank_text{.type = form_kind::text};
    const FORM blank_button{.type = form_kind::stop_button, .stop_now = 1};
    const FORM blank_end{};
    std::size_t row = 0;
    const int k = static_cast<int>(lines.size());
    for (int i = 0; i < k; ++i) {
        FORM &f = dialog_form[row++];
        f = blank_text;
        f.text = lines[static_cast<std::size_t>(i)].c_str();
        // Rows count upwards from the bottom: three lines get y 4, 3 and 2, leaving row 0 to the
        // buttons and row 1 empty.
        f.y = k - i + 1;
    }
    const char *buttons[] = {but0, but1, but2, but3};
    int column = 0;
    for (int b = 0; b < 4; ++b) {
        if (!buttons[b]) continue;
        FORM &f = dialog_form[row++];
        f = blank_button;
        f.text = buttons[b];
        // The code is the parameter's position, so leaving out an earlier button does not renumber
        // the later ones.
        f.default_selected = b;
        f.x = column;
        // The step grows with the label: "Yes" takes 3 / 2 + 4 = 5 columns, so the next button
        // starts at column 5.
        column += static_cast<int>(std::strlen(buttons[b])) / 2 + 4;
    }
    dialog_form[row] = blank_end;
    return pick_form(dialog_form.data(), mw);
}

int stop(MainWin *mwp) {
    std::printf("Stopping application\n");
    const int answer = dialog_box(mwp, "Yes", "No", nullptr, nullptr, "Exit Application?");
    // Only "Yes" gives 0; "No", a closed window and a form that could not run leave the program
    // going.
    if (answer == 0) stop_app = 1;
    return answer;
}
