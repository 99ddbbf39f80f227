#pragma once
// What the form runner and its input handling share: the state of the
// running form and the painters of single rows.

#include "vyld/forms/pick_form.h"

enum { DragNone = 0, DragMlist = 1 };

// The state of one running form; an enclosing form's state is kept while
// a nested form runs.
struct _lvars {
    FORM *form = nullptr;
    int stop = 0, stop_code = 0;
    int form_x = 4, form_y = 4; // offset of the rows in the drawing area
    int x_size = 0, y_size = 0; // inner size in pixels
    int title_extra_y = 0;      // height of the rows below the titles
    int close_drop_list = 0;
    ac_show_cb saved_show = nullptr, saved_hide = nullptr;
    WIN_ID win_id;
    int configured = 0;
    int drag = DragNone;
    FORM *curr_text_entry = nullptr;
    int curr_text_posn = 0, curr_text_curs = 0;
    MainWin *main_win = nullptr;
};

// The running form, null when none runs.
extern _lvars *local;

// Leaves the innermost nested main loop of the running form.
void leave_form_loop();
// Paints one row (its frame and label, then its value) or only its value
// into the form's pixmap.
void paint_row(FORM *f);
void paint_value(FORM *f);
// The row's position in the drawing area (layer coordinates).
inline int row_x(const FORM *f) {
    return local->form_x + f->pos_x;
}
inline int row_y(const FORM *f) {
    return local->form_y + f->pos_y;
}
// Lists: clamps the selection and the first visible line.
void clamp_list(FORM *f);
// Lines of a list drawn from its first visible line at (x, y), the
// selection marked (list) or the chosen strings marked (multi-list).
void draw_list_lines(FORM *f, int x, int y, int width, int height, int first, bool marks);
// The text width in pixels of the first n characters of an entry.
int entry_text_width(const FORM *f, int n);
// Draws a button of the running form raised or pressed, on screen at once.
void press_button_look(FORM *f, bool pressed);
// The bell on the standard output.
void beep();
