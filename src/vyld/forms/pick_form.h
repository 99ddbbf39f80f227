#pragma once
// Form dialogs: a static table of FORM rows (titles, texts, text entries,
// buttons, radio and check boxes, lists and drop lists) laid out on a
// character grid, drawn with the drawing layer into a modal window and run
// by pick_form in a nested main loop until a stop button ends it.  The
// caller reads the results back from the same table.
//
// GUI thread only.

#include "vyld/drawing/drawing.h"

#include <span>
#include <vector>

struct MainWin;
struct FORM;

// The kinds of row; a table ends with a row of kind `end`.
enum class form_kind {
    end = 0,
    title = 1,
    text = 2,
    text_entry = 3,
    msg_button = 4,
    call_button = 5,
    stop_button = 6,
    radio_box = 7,
    check_box = 8,
    slider = 9,
    drop_list = 10,
    list = 11,
    multi_list = 12,
    text_output = 13,
};

using form_call = void (*)(FORM *row);

// The click record of one choice of a radio box or one visible line of a
// list: its row, the choice or line, and its mouse region.
struct _form_mult {
    FORM *control = nullptr;
    int button_pressed = 0;
    int reg = -1;
};

struct FORM {
    form_kind type = form_kind::end;
    const char *text = nullptr;           // the label
    const char *pop_up_msg = nullptr;     // the message of a message button
    const char *key_mask = nullptr;       // characters a text entry accepts (null or empty: all)
    const char *const *strings = nullptr; // null-terminated choices
    int slider_min = 0, slider_max = 0;
    int width = 0, height = 0; // characters of an entry or list column; lines of a list
    const char *default_text = nullptr;
    // The entry's text, edited in place: at least width + 1 characters.
    std::span<char> text_entry{};
    int default_selected = 0; // a stop button's code
    int selected = 0;
    form_call call = nullptr;
    int x = 0, y = 0; // grid column (20 pixels) and row (16 pixels) from the bottom left
    int stop_now = 0;
    int obscured = 0;
    // One flag per string of a multi-list (1 = chosen).
    std::span<int> multi_select{};
    // Computed by the layout and while the form runs.
    int pos_x = 0, pos_y = 0, size_x = 0, size_y = 0;
    int update = 0, repaint = 0;
    int max_width = 0, max_strings = 0;
    std::vector<_form_mult> form_mult{};
    int first_in_list = 0;
    int sbar_mid_posn = 0, sbar_mid_size = 0;
};

// Prints each row's kind as the layout meets it, and the form's events.
extern int debug_pform;
// 0 while a form stops the views' own pointer activities.
extern int use_mouse;

// Runs the form modally over the main window (or none): the code of the
// stop button that ended it, 1 when its window was closed, -1 when the
// table is refused, too large for the screen or the window cannot be made.
int pick_form(FORM *form, MainWin *mw);
// The layout: 0, or -1 after reporting the faulty row.
int init_form_fields(FORM *form, int *x_size, int *y_size);
// Draws the rows flagged for repainting (every row with do_border) and the
// values flagged for update, clearing both flags.
void repaint(FORM *form, int do_border);
// Asks a running form to end with code 1 as its window closing would; 1,
// or 0 when no form runs.
int wait_for_form_close();

// Text in the form's colours: scheme 0 white on grey, 1 grey on white, 2
// white on dark blue; trunc < 0 draws the whole text, fill pads it with
// blanks to trunc characters.  -1 for a null text or fill without trunc.
int draw_text(int x, int y, const char *text, int scheme, int obscured, int trunc, int fill);
void clear_box(int x, int y, int width, int height, int colour);
void filled_circle(int x, int y, int r, int colour);
void draw_scrollbar(int x, int y, int width, int height, int first, int rows, int count);
void draw_up_button(int x, int y, int pressed);
void draw_down_button(int x, int y, int pressed);

// The number of strings of a null-terminated list.
int count_strings(const char *const *strings);
// The width in characters of a list's rows on the screen: its longest
// string, at least `least`, and no wider than the screen holds (longer
// strings are cut where shown) unless that is narrower than `least`.
int list_row_width(int longest, int least);
