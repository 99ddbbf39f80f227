// Test dialogs of the System menu's "TEST CODE": a form with one row of
// every kind that works, a nested form, and a four-button message box.

#include "vyld/shell/test_code.h"

#include "vyld/forms/pick_form.h"
#include "vyld/forms/pick_list.h"

#include <array>
#include <cstdio>

namespace {

// Drives the form and message box code by hand and prints what came back to the standard output.
// test_pick_form shows the main form; its "Extras ..." button calls run_extras, which runs a
// second form while the first is still open. Both forms write typed text into buffers at namespace
// scope, which are read after pick_form returns. The name and radio tables end in a null pointer,
// since the rows that use them pass no count.
constexpr const char *kFileNames[] = {
    "X01000.ABC",   "X01001.ABC",   "X01002.ABC",   "X01003.ABC",   "run0001.det",  "run0002.det",
    "run0003.det",  "run0004.det",  "run0005.det",  "run0006.det",  "run0007.det",  "run0008.det",
    "run0009.det",  "run0010.det",  "calib_01.asc", "calib_02.asc", "calib_03.asc", "calib_04.asc",
    "noise_00.raw", "noise_01.raw", "noise_02.raw", "noise_03.raw", "wedge.tif",    "peak.tif",
    "waves.tif",    "gel_0001.gel", "gel_0002.gel", "gel_0003.gel", "scan_a.det",   "scan_b.det",
    "scan_c.det",   "scan_d.det",   "scan_e.det",   "scan_f.det",   "flat_01.raw",  "flat_02.raw",
    "dark_01.raw",  "dark_02.raw",  "tail_00.dat",  "tail_01.dat",  "tail_02.dat",  "tail_03.dat",
    "xtk_00.dat",   "xtk_01.dat",   "xtk_02.dat",   "xtk_03.dat",   "dtc_fit0.asc", "dtc_fit1.asc",
    "dtc_fit2.asc", "gain_00.asc",  "gain_01.asc",  "gain_02.asc",  "gain_03.asc",  "ring_00.asc",
    "ring_01.asc",  "ring_02.asc",  "sub_00.d32",   "sub_01.d32",   "sub_02.d32",   "last_file.det",
    nullptr};
// 60 names and the closing null pointer. Adding or removing a name must change this number too.
static_assert(std::size(kFileNames) == 61);

constexpr const char *kRadio[] = {"Open", "Close", "Repeat", "List", nullptr};

constexpr const char *kHelp = "This form shows one row of every kind.\n"
                              "Type letters and digits into the entry box.\n"
                              "Tick the box, choose a radio entry, pick from the lists.\n"
                              "\"Extras ...\" asks for a password in a form of its own.\n"
                              "\"OK\" or \"Cancel\" ends the form.";

// Room for the 10 characters of the entry row's width and a terminator. Having static storage, it
// starts as an empty string and outlives the static form that refers to it.
std::array<char, 11> entry_text{};
// The same rule for the extras form: width 16 plus a terminator.
std::array<char, 17> password{};

// Matches the signature of a row's call member; the row it is given is not needed. This form is
// local and so built anew on each press, while the password buffer keeps its content between
// presses.
void run_extras(FORM *) {
    std::array<FORM, 4> extras_form{
        FORM{.type = form_kind::title, .text = "Extra features"},
        FORM{.type = form_kind::text_entry,
             .text = "Password: ",
             .key_mask = "",
             .width = 16,
             .default_text = "",
             .text_entry = password,
             .y = 3,
             .obscured = 1},
        FORM{
            .type = form_kind::stop_button, .text = "  OK  ", .default_selected = 0, .stop_now = 1},
        FORM{},
    };
    // The callback receives no window, so the nested form is run without a parent.
    const int r = pick_form(extras_form.data(), nullptr);
    std::printf("password string is %s\n", password.data());
    std::printf("pick_form returned %d from extras form\n", r);
    // Pushes the lines out at once, also when the output is a pipe or a file and would be held in
    // a buffer.
    std::fflush(stdout);
}

} // namespace

void test_pick_form(MainWin *mw) {
    // Built on the first call and used again on later ones, so a change made to a row would still
    // be there next time. pick_form gets a pointer and no length; the empty row at the end closes
    // the array and must stay last.
    static FORM test_form[] = {
        {.type = form_kind::title,
         .text = "This title is truncated This title is truncated This title is truncated"},
        {.type = form_kind::title, .text = "Centred"},
        {.type = form_kind::title, .text = "Test Form"},
        {.type = form_kind::stop_button,
         .text = "    OK    ",
         .default_selected = 0,
         .x = 16,
         .y = 9,
         .stop_now = 1},
        {.type = form_kind::stop_button,
         .text = "  Cancel  ",
         .default_selected = 1,
         .x = 16,
         .y = 6,
         .stop_now = 1},
        {.type = form_kind::msg_button, .text = "   Help   ", .pop_up_msg = kHelp, .x = 16, .y = 3},
        {.type = form_kind::call_button, .text = "Extras ...", .call = run_extras, .x = 16, .y = 0},
        {.type = form_kind::text, .text = "This is some text at (0,0)"},
        {.type = form_kind::text_entry,
         .text = "Text entry box: ",
         .key_mask = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         .width = 10,
         .default_text = "DEFAULT",
         .text_entry = entry_text,
         .y = 1},
        {.type = form_kind::check_box, .text = "Tick me!", .y = 2},
        {.type = form_kind::radio_box, .strings = kRadio, .default_selected = 1, .y = 3},
        {.type = form_kind::list,
         .text = "Files",
         .strings = kFileNames,
         .width = 10,
         .height = 5,
         .y = 9},
        {.type = form_kind::drop_list,
         .text = "Drop list",
         .strings = kFileNames,
         .width = 10,
         .height = 7,
         .x = 7,
         .y = 3},
        {},
    };
    const int r = pick_form(test_form, mw);
    std::printf("pick_form() returned %d\n", r);
    // Printed whichever button ended the form, so r above is what tells "OK" from "Cancel".
    std::printf("return string from text entry box is %s\n", entry_text.data());
    std::fflush(stdout);
}

void test_dialog_box1(MainWin *mw) {
    // The message is a printf format: four ints, three doubles and a string must follow in this
    // order, matching its conversions. The four labels differ in length, from one to four letters,
    // to show how the buttons are laid out.
    const int r = dialog_box(mw, "A", "BB", "CCC", "DDDD",
                             "A mullti line message\nWith ints = %d %d %d %d and doubles %g %g "
                             "%g\nAnd even string '%s'",
                             1, 2, 3, 4, 5.1, 6.2, 7.3, "Eight");
    std::printf("dialog_box returns %d\n", r);
    std::fflush(stdout);
}
