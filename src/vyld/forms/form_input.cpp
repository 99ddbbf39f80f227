// Input of the form dialogs: mouse regions of the rows, the line editor,
// the drop list and the multi-list selection menu.

#include "vyld/forms/form_input.h"

#include "vyld/drawing/regions.h"
#include "vyld/forms/form_state.h"
#include "vyld/forms/pick_list.h"
#include "vyld/frame/menus.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <gdk/gdkkeysyms.h>

// Turns mouse and key events on a form into changes of its rows. create_mouse_regions pushes a
// region table whose handlers find their row, or a line record of it, in the region's arg;
// delete_mouse_regions pops it. A press mostly changes the look; the release calls tidy() to undo
// that look and end text editing, changes the row, flags it for repainting, runs its callback and
// leaves the form loop. Keys go to the entry in local->curr_text_entry. A drop list runs a nested
// loop with its own table. The current form is the one in the global `local`.
ac_show_cb mlist_show_cb = nullptr, mlist_hide_cb = nullptr;
char kill_buff[130] = {};

namespace {

// The button drawn pressed, and the scroll-bar arrow drawn pressed.
FORM *button_f = nullptr;
int sbar_up_x = -1, sbar_up_y = -1, sbar_down_x = -1, sbar_down_y = -1;
// The multi-list press: its line, its row and the last line passed.
int multi_down_num = -1;
FORM *mlist_drag_f = nullptr;
int mlist_drag_last = -1;
// The click record of the multi-list line whose menu is open.
_form_mult *menu_f = nullptr;
// The open drop list.
FORM *drop_f = nullptr;
int drop_first = 0, drop_x = 0, drop_y = 0;

// Valid for regions whose arg is the row itself; a region over one line of a list or radio box
// carries a _form_mult and needs rec_of().
FORM *row_of(void *arg) {
    return static_cast<FORM *>(arg);
}

_form_mult *rec_of(void *arg) {
    return static_cast<_form_mult *>(arg);
}

MS_REGION *def_region(int x, int y, int width, int height, void *arg) {
    // Region edges are inclusive, so x 10 and width 20 cover 10 to 29. ms_defrreg hands out tags
    // downwards and the search runs upwards, so a region defined later lies over earlier ones.
    const int tag = ms_defrreg(x, y, x + width - 1, y + height - 1);
    if (tag < 0) return nullptr;
    MS_REGION *r = (*regions)[static_cast<std::size_t>(tag)];
    r->win_id = local->win_id;
    r->arg = arg;
    return r;
}

int list_n(const FORM *f) {
    return f->max_strings;
}

// ---- The line editor's drawing.

int entry_left(const FORM *f) {
    // The label takes 10 units a character: "Name:" puts the field 50 to the right of row_x.
    return row_x(f) + (f->text ? static_cast<int>(std::strlen(f->text)) : 0) * 10;
}

int entry_len(const FORM *f) {
    return static_cast<int>(strnlen(f->text_entry.data(), f->text_entry.size()));
}

void le_draw_cursor() {
    FORM *f = local->curr_text_entry;
    if (!f || !local->win_id.pixmap) return;
    ACset_win(local->win_id);
    ACsetdrawmode(9);
    ACpencolour(255);
    const int x = entry_left(f) + local->curr_text_curs;
    ACmove_to(x, row_y(f));
    ACline_to(x, row_y(f) + 15);
    ACsetdrawmode(0);
}

// Repaints the entry's value box and, while it is edited, its caret.
void le_rewrite(FORM *f) {
    if (!local->win_id.pixmap) return;
    ACset_win(local->win_id);
    paint_value(f);
    if (local->curr_text_entry == f) le_draw_cursor();
    ACrepaint_win(local->win_id);
}

void calc_curs_posn() {
    FORM *f = local->curr_text_entry;
    if (!f) return;
    // Edits move curr_text_posn or change the text under it; the clamp keeps it within 0 to the
    // length, and the drawing offset is derived anew. Call this before le_rewrite, which draws the
    // caret from that offset.
    local->curr_text_posn = std::clamp(local->curr_text_posn, 0, entry_len(f));
    local->curr_text_curs = entry_text_width(f, local->curr_text_posn);
}

void end_editing() {
    FORM *f = local->curr_text_entry;
    if (!f) return;
    // Cleared before the repaint, because le_rewrite draws a caret for the entry still named here.
    local->curr_text_entry = nullptr;
    le_rewrite(f);
}

// Inserts at the cursor through the key mask; false (after a beep) when
// the text is full or the mask refuses the character.
bool le_insert(int c) {
    FORM *f = local->curr_text_entry;
    const int len = entry_len(f);
    if (len >= f->width) {
        beep();
        return false;
    }
    // Without a mask any character passes. Otherwise it is tried as typed, then in upper and lower
    // case: with mask "ABC", 'b' goes in as 'B' and 'x' is refused.
    if (f->key_mask && f->key_mask[0] && !std::strchr(f->key_mask, c)) {
        const int up = std::toupper(c), low = std::tolower(c);
        if (std::strchr(f->key_mask, up))
            c = up;
        else if (std::strchr(f->key_mask, low))
            c = low;
        else {
            beep();
            return false;
        }
    }
    char *t = f->text_entry.data();
    const int at = local->curr_text_posn;
    // The tail moves with its terminator: inserting at 1 in "acd" shifts three bytes, "cd" and the
    // null. The buffer therefore has to hold width + 1 characters.
    std::memmove(t + at + 1, t + at, static_cast<std::size_t>(len - at) + 1);
    t[at] = static_cast<char>(c);
    ++local->curr_text_posn;
    return true;
}

// ---- Pressed looks.

void tidy() {
    // Ends whatever a press began. Handlers that need the press data, such as click_multi_list,
    // must read it before calling this.
    end_editing();
    if (button_f) {
        press_button_look(button_f, false);
        button_f = nullptr;
    }
    if ((sbar_up_x >= 0 || sbar_down_x >= 0) && local->win_id.pixmap) {
        ACset_win(local->win_id);
        if (sbar_up_x >= 0) draw_up_button(sbar_up_x, sbar_up_y, 0);
        if (sbar_down_x >= 0) draw_down_button(sbar_down_x, sbar_down_y, 0);
        ACrepaint_win(local->win_id);
    }
    sbar_up_x = sbar_up_y = sbar_down_x = sbar_down_y = -1;
    multi_down_num = -1;
    mlist_drag_f = nullptr;
    mlist_drag_last = -1;
    local->drag = DragNone;
}

// Leaves the form's loop after an action; the form repaints flagged rows.
int done() {
    leave_form_loop();
    return 0;
}

void call_row(FORM *f) {
    if (f->call) f->call(f);
}

// The line of list index a for a click record (at most n - 1).
int line_index(const FORM *f, int line) {
    return std::min(f->first_in_list + line, list_n(f) - 1);
}

void scroll_list(FORM *f, int by) {
    // A list shorter than its window has top 0 and cannot scroll; 30 strings in 10 lines allow 0
    // to 20.
    const int top = std::max(0, list_n(f) - f->height);
    f->first_in_list = std::clamp(f->first_in_list + by, 0, top);
    f->update = 1;
}

// The list index a scroll-bar middle click at layer y jumps to.
int middle_index(int n, int y, int posn, int size, int height) {
    // y counts upwards while indices run down the list, hence the subtraction. With n 100, posn
    // 24, size 128 and height 10, y 88 gives 100 - 50 - 1 = 49, and y 24 gives 99, clamped to 90.
    // The test keeps a size of 0 from being a divisor.
    const int index = size > 0 ? n - n * (y - posn) / size - 1 : 0;
    return std::clamp(index, 0, std::max(0, n - height));
}

// ---- Region handlers of the form's rows.

int squeak(void *, void *, GdkEventButton *) {
    beep();
    return 0;
}

int tidy_pressed(void *, void *, GdkEventButton *) {
    tidy();
    return done();
}

int press_any_button(void *arg, void *, GdkEventButton *) {
    // Remembered so that tidy() can draw the button released even when the release falls elsewhere
    // on the form.
    button_f = row_of(arg);
    press_button_look(button_f, true);
    return 0;
}

int click_msg_button(void *arg, void *, GdkEventButton *) {
    FORM *f = row_of(arg);
    tidy();
    std::printf("POP message of text will become a GTK Dialog box\n");
    std::fflush(stdout);
    // Runs before the dialog, so the callback can still set the text that is shown.
    call_row(f);
    _lvars *lv = local;
    dialog_box(lv->main_win, "OK", nullptr, nullptr, nullptr, "%s", f->pop_up_msg);
    local = lv;
    use_mouse = 0;
    return 0;
}

int click_call_button(void *arg, void *, GdkEventButton *) {
    FORM *f = row_of(arg);
    tidy();
    // Should the callback change `local`, it is put back before done() goes on with this form.
    _lvars *lv = local;
    call_row(f);
    local = lv;
    return done();
}

int click_stop_button(void *arg, void *, GdkEventButton *) {
    FORM *f = row_of(arg);
    tidy();
    if (f->stop_now) {
        // Set before the callback, which can thus see or change the stop code. A button without
        // stop_now just runs its callback.
        local->stop = 1;
        local->stop_code = f->default_selected;
    }
    call_row(f);
    return done();
}

int click_radio_box(void *arg, void *, GdkEventButton *) {
    _form_mult *rec = rec_of(arg);
    FORM *f = rec->control;
    tidy();
    f->selected = f->max_strings - rec->button_pressed - 1;
    f->update = 1;
    call_row(f);
    return done();
}

int click_check_box(void *arg, void *, GdkEventButton *) {
    FORM *f = row_of(arg);
    tidy();
    f->selected = f->selected ? 0 : 1;
    f->update = 1;
    call_row(f);
    return done();
}

int click_drop_list(void *arg, void *, GdkEventButton *) {
    FORM *f = row_of(arg);
    tidy();
    // Blocks in a nested loop until the list closes. The callback below runs even when the list
    // was closed without a new choice.
    do_drop_list(f);
    // Nothing of the list stays drawn: the whole form is painted again.
    if (local->win_id.pixmap) {
        ACset_win(local->win_id);
        clear_box(0, 0, local->x_size + 8, local->y_size + 8, 240);
        repaint(local->form, 1);
    }
    f->update = 1;
    call_row(f);
    return done();
}

int click_list(void *arg, void *, GdkEventButton *) {
    _form_mult *rec = rec_of(arg);
    FORM *f = rec->control;
    tidy();
    const int index = f->first_in_list + rec->button_pressed;
    // A click on an empty line below the last string changes nothing but still leaves the loop.
    if (index < list_n(f)) {
        f->selected = index;
        f->update = 1;
        call_row(f);
    }
    return done();
}

int press_list_sbar_up(void *arg, void *, GdkEventButton *) {
    FORM *f = row_of(arg);
    // Same place as the arrow's region in create_mouse_regions; kept so that tidy() can redraw the
    // arrow unpressed.
    sbar_up_x = row_x(f) + 5 + f->width * 10 + 1;
    sbar_up_y = row_y(f) + 16 * f->height - 8;
    if (local->win_id.pixmap) {
        ACset_win(local->win_id);
        draw_up_button(sbar_up_x, sbar_up_y, 1);
        ACrepaint_win(local->win_id);
    }
    return 0;
}

int press_list_sbar_down(void *arg, void *, GdkEventButton *) {
    FORM *f = row_of(arg);
    sbar_down_x = row_x(f) + 5 + f->width * 10 + 1;
    sbar_down_y = row_y(f) + 8;
    if (local->win_id.pixmap) {
        ACset_win(local->win_id);
        draw_down_button(sbar_down_x, sbar_down_y, 1);
        ACrepaint_win(local->win_id);
    }
    return 0;
}

int click_list_sbar_up(void *arg, void *, GdkEventButton *) {
    tidy();
    scroll_list(row_of(arg), -1);
    return done();
}

int click_list_sbar_down(void *arg, void *, GdkEventButton *) {
    tidy();
    scroll_list(row_of(arg), 1);
    return done();
}

int right_click_list_sbar_up(void *arg, void *, GdkEventButton *) {
    FORM *f = row_of(arg);
    tidy();
    // A page is two lines less than the window, so two old lines stay in view: height 10 scrolls
    // by 8.
    scroll_list(f, -(f->height - 2));
    return done();
}

int right_click_list_sbar_down(void *arg, void *, GdkEventButton *) {
    FORM *f = row_of(arg);
    tidy();
    scroll_list(f, f->height - 2);
    return done();
}

int click_list_sbar_middle(void *arg, void *, GdkEventButton *) {
    FORM *f = row_of(arg);
    tidy();
    const int index =
        middle_index(list_n(f), mouse_uy, f->sbar_mid_posn, f->sbar_mid_size, f->height);
    if (index != f->first_in_list) {
        f->first_in_list = index;
        f->update = 1;
    }
    return done();
}

int press_multi_list(void *arg, void *, GdkEventButton *) {
    _form_mult *rec = rec_of(arg);
    // Recorded for the release: click_multi_list needs the line where the drag began and the row
    // it began in.
    multi_down_num = rec->button_pressed;
    mlist_drag_f = rec->control;
    mlist_drag_last = -1;
    local->drag = DragMlist;
    mlist_show_cb = mlist_drag_show;
    mlist_hide_cb = mlist_drag_hide;
    return 0;
}

int click_multi_list(void *arg, void *, GdkEventButton *) {
    _form_mult *rec = rec_of(arg);
    FORM *f = rec->control;
    if (multi_down_num < 0 || mlist_drag_f != f) {
        beep();
        return 0;
    }
    const int a = line_index(f, multi_down_num), b = line_index(f, rec->button_pressed);
    tidy();
    for (int i = std::min(a, b); i <= std::max(a, b); ++i)
        f->multi_select[static_cast<std::size_t>(i)] ^= 1;
    f->update = 1;
    call_row(f);
    return done();
}

namespace {

// The multi-list's pop-up menu.
// clang-format off
MENU mlist_menu[] = {
    { item, "Select to here", nullptr, sel_to_here, nullptr, nullptr, nullptr },
    { item, "Select ALL", nullptr, sel_all, nullptr, nullptr, nullptr },
    { item, "Unselect ALL", nullptr, unsel_all, nullptr, nullptr, nullptr },
    { item, "Invert Select", nullptr, sel_inv, nullptr, nullptr, nullptr },
    { endmenu, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr },
};
// clang-format on

} // namespace

int right_click_multi_list(void *arg, void *, GdkEventButton *event) {
    tidy();
    // The menu actions find their row and line through this record. It points into the row's
    // form_mult, so it is valid only as long as those records are.
    menu_f = rec_of(arg);
    text_menu(mlist_menu, nullptr, event);
    return 0;
}

int click_text_entry(void *arg, void *, GdkEventButton *) {
    FORM *f = row_of(arg);
    tidy();
    local->curr_text_entry = f;
    // Puts the caret after the character under the pointer: with text widths 0, 10, 20 and dx 13
    // the loop stops at k 2. Clicks left of the text give 0, clicks beyond it the length.
    const int len = entry_len(f), dx = mouse_ux - entry_left(f) - 5;
    int k = 0;
    while (k <= len && entry_text_width(f, k) <= dx) ++k;
    local->curr_text_posn = k <= len ? k : len;
    calc_curs_posn();
    le_rewrite(f);
    return done();
}

// ---- The drop list's handlers.

int drop_lines_y(const FORM *f) {
    // The list hangs below its row but is not placed under the form's bottom: with height 5, row_y
    // 100 gives 28, and row_y 40 gives 0 instead of -32.
    return std::max(0, row_y(f) + 8 - f->height * 16);
}

void drop_list_redraw() {
    FORM *f = drop_f;
    if (!local->win_id.pixmap) return;
    ACset_win(local->win_id);
    draw_list_lines(f, drop_x, drop_y, f->width, f->height, drop_first, false);
    draw_scrollbar(drop_x + f->width * 10 + 1, drop_y, 20, f->height * 16, drop_first, f->height,
                   list_n(f));
    draw_up_button(row_x(f) + f->size_x - 25, row_y(f) + f->size_y - 24, 0);
    ACrepaint_win(local->win_id);
}

int drop_beep(void *, void *, GdkEventButton *) {
    // close_drop_list stays 0, so the list remains open after the beep.
    beep();
    return done();
}

int click_drop_list_up(void *, void *, GdkEventButton *) {
    local->close_drop_list = 1;
    return done();
}

int click_drop_list_item(void *arg, void *, GdkEventButton *) {
    const int index = drop_first + rec_of(arg)->button_pressed;
    if (index < list_n(drop_f)) {
        drop_f->selected = index;
        local->close_drop_list = 1;
    }
    return done();
}

int click_drop_list_sbar_up(void *, void *, GdkEventButton *) {
    // Just moves drop_first; do_drop_list compares it with what is shown and redraws.
    drop_first = std::max(0, drop_first - 1);
    return done();
}

int click_drop_list_sbar_down(void *, void *, GdkEventButton *) {
    drop_first = std::max(0, std::min(drop_first + 1, list_n(drop_f) - drop_f->height));
    return done();
}

int click_drop_list_sbar_middle(void *, void *, GdkEventButton *) {
    FORM *f = drop_f;
    drop_first = middle_index(list_n(f), mouse_uy, drop_y + 16, 16 * (f->height - 2), f->height);
    return done();
}

} // namespace

void beep() {
    std::putchar(7);
    std::fflush(stdout);
}

void mlist_drag_show(int, int, void *) {
    ms_reg_show();
}

void mlist_drag_hide(int, int, void *) {
    ms_reg_hide();
}

// ---- Regions of a form.

void create_mouse_regions(FORM *form) {
    ms_newreg();
    // Defined first, so it gets the highest tag and is hit when no row's region is. Its release
    // handlers undo a press that was dragged off its button.
    if (MS_REGION *r = def_region(0, 0, 10000, 10000, nullptr)) {
        r->b1d_func = r->b2d_func = r->b3d_func = squeak;
        r->b1u_func = r->b2u_func = r->b3u_func = tidy_pressed;
    }
    for (FORM *f = form; f->type != form_kind::end; ++f) {
        const int x = row_x(f), y = row_y(f);
        switch (f->type) {
        case form_kind::text_entry:
            if (MS_REGION *r = def_region(entry_left(f), y, f->width * 10, 16, f)) {
                r->b1u_func = click_text_entry;
                r->b3u_func = tidy_pressed;
            }
            break;
        case form_kind::msg_button:
        case form_kind::call_button:
        case form_kind::stop_button:
            if (MS_REGION *r = def_region(x, y, f->size_x, f->size_y, f)) {
                r->b1d_func = press_any_button;
                r->b1u_func = f->type == form_kind::msg_button    ? click_msg_button
                              : f->type == form_kind::call_button ? click_call_button
                                                                  : click_stop_button;
                r->b3u_func = tidy_pressed;
            }
            break;
        case form_kind::radio_box: {
            const int n = f->max_strings;
            // Sized before the loop, since the regions' args point at its elements and a later
            // resize would leave them dangling.
            f->form_mult.assign(static_cast<std::size_t>(n), _form_mult{});
            for (int i = 0; i < n; ++i) {
                _form_mult &rec = f->form_mult[static_cast<std::size_t>(i)];
                rec.control = f;
                rec.button_pressed = i;
                if (MS_REGION *r = def_region(x + 13, y + 16 * i + 16, 14, 14, &rec)) {
                    r->b1u_func = click_radio_box;
                    r->b3u_func = tidy_pressed;
                }
                rec.reg = -1;
            }
            break;
        }
        case form_kind::check_box:
            if (MS_REGION *r = def_region(x, y, 20, 16, f)) {
                r->b1u_func = click_check_box;
                r->b3u_func = tidy_pressed;
            }
            break;
        case form_kind::drop_list:
            if (MS_REGION *r = def_region(x + f->size_x - 25, y + f->size_y - 24, 20, 16, f)) {
                r->b1u_func = click_drop_list;
                r->b3u_func = tidy_pressed;
            }
            break;
        case form_kind::list:
        case form_kind::multi_list: {
            const bool multi = f->type == form_kind::multi_list;
            f->form_mult.assign(static_cast<std::size_t>(f->height), _form_mult{});
            for (int i = 0; i < f->height; ++i) {
                _form_mult &rec = f->form_mult[static_cast<std::size_t>(i)];
                rec.control = f;
                rec.button_pressed = i;
                MS_REGION *r =
                    def_region(x + 5, y + 16 * f->height - 16 * i - 8, f->width * 10, 16, &rec);
                if (!r) continue;
                if (multi) {
                    r->b1d_func = press_multi_list;
                    r->b1u_func = click_multi_list;
                    r->b3u_func = right_click_multi_list;
                } else {
                    r->b1u_func = click_list;
                    r->b3u_func = tidy_pressed;
                }
            }
            // The bar stacks without gaps from the bottom: for height 10, the down arrow covers y
            // + 8 to y + 23, the trough y + 24 to y + 151 and the up arrow y + 152 to y + 167.
            const int sx = x + 5 + f->width * 10 + 1;
            if (MS_REGION *r = def_region(sx, y + 8, 20, 16, f)) {
                r->b1d_func = r->b3d_func = press_list_sbar_down;
                r->b1u_func = click_list_sbar_down;
                r->b3u_func = right_click_list_sbar_down;
            }
            if (MS_REGION *r = def_region(sx, y + 16 * f->height - 8, 20, 16, f)) {
                r->b1d_func = r->b3d_func = press_list_sbar_up;
                r->b1u_func = click_list_sbar_up;
                r->b3u_func = right_click_list_sbar_up;
            }
            if (MS_REGION *r = def_region(sx, y + 24, 20, 16 * (f->height - 2), f)) {
                r->b1u_func = click_list_sbar_middle;
                r->b3u_func = tidy_pressed;
            }
            f->sbar_mid_posn = y + 24;
            f->sbar_mid_size = 16 * (f->height - 2);
            break;
        }
        default:
            break;
        }
    }
}

void delete_mouse_regions(FORM *form) {
    // Call once for each create_mouse_regions. The records and the static pointers into this form
    // are dropped together, so that a later tidy() or menu action does not reach into it.
    for (FORM *f = form; f->type != form_kind::end; ++f) f->form_mult.clear();
    menu_f = nullptr;
    button_f = nullptr;
    multi_down_num = -1;
    mlist_drag_f = nullptr;
    sbar_up_x = sbar_up_y = sbar_down_x = sbar_down_y = -1;
    ms_oldreg();
}

// ---- The drop list.

void do_drop_list(FORM *f) {
    // Saved and put back at the end, so that a list opened while another is open leaves the
    // other's state intact.
    FORM *outer_f = drop_f;
    const int outer_first = drop_first, outer_x = drop_x, outer_y = drop_y;
    const int n = list_n(f);
    drop_f = f;
    // Centres the selection where it can: selected 12, height 6 and 30 strings start at 9;
    // selected 1 starts at 0 and selected 29 at 24.
    drop_first = std::clamp(f->selected - f->height / 2, 0, std::max(n - f->height, 0));
    drop_x = row_x(f) + 5;
    drop_y = drop_lines_y(f);
    local->close_drop_list = 0;
    drop_list_redraw();

    // With its own table on top, the form's rows get no clicks while the list is open.
    ms_newreg();
    if (MS_REGION *r = def_region(0, 0, 10000, 10000, nullptr))
        r->b1u_func = r->b2u_func = r->b3u_func = drop_beep;
    if (MS_REGION *r =
            def_region(row_x(f) + f->size_x - 25, row_y(f) + f->size_y - 24, 20, 16, nullptr))
        r->b1u_func = click_drop_list_up;
    // Only lines that show a string can be chosen.
    std::vector<_form_mult> lines(static_cast<std::size_t>(f->height));
    for (int i = 0; i < std::min(f->height, n - drop_first); ++i) {
        // The region's arg points into `lines`, which therefore has to live until ms_oldreg.
        lines[static_cast<std::size_t>(i)] = _form_mult{f, i, -1};
        if (MS_REGION *r = def_region(drop_x, drop_y + 16 * (f->height - 1 - i), f->width * 10, 16,
                                      &lines[static_cast<std::size_t>(i)]))
            r->b1u_func = click_drop_list_item;
    }
    const int sx = drop_x + f->width * 10 + 1;
    if (MS_REGION *r = def_region(sx, drop_y + f->height * 16 - 16, 20, 16, nullptr))
        r->b1u_func = click_drop_list_sbar_up;
    if (MS_REGION *r = def_region(sx, drop_y, 20, 16, nullptr))
        r->b1u_func = click_drop_list_sbar_down;
    if (MS_REGION *r = def_region(sx, drop_y + 16, 20, 16 * (f->height - 2), nullptr))
        r->b1u_func = click_drop_list_sbar_middle;

    _lvars *lv = local;
    int shown_first = drop_first;
    // Runs gtk_main again until one of the two flags is set; they are read through lv in case
    // `local` has changed meanwhile.
    while (!lv->close_drop_list && !lv->stop) {
        gtk_main();
        local = lv;
        if (drop_first != shown_first) {
            shown_first = drop_first;
            drop_list_redraw();
        }
    }
    ms_oldreg();
    drop_f = outer_f;
    drop_first = outer_first;
    drop_x = outer_x;
    drop_y = outer_y;
}

// ---- The multi-list menu.

namespace {

FORM *menu_row() {
    // Null once delete_mouse_regions has cleared menu_f, which makes the menu actions do nothing.
    return local && menu_f ? menu_f->control : nullptr;
}

void after_menu(FORM *f) {
    f->update = 1;
    call_row(f);
    leave_form_loop();
}

void set_all(int how) {
    FORM *f = menu_row();
    if (!f) return;
    for (int i = 0; i < list_n(f); ++i) {
        int &flag = f->multi_select[static_cast<std::size_t>(i)];
        // A negative `how` inverts; 0 or 1 is stored as it is.
        flag = how < 0 ? !flag : how;
    }
    after_menu(f);
}

} // namespace

// Extends the nearest opposite state up to the clicked line. Lower indices are searched first,
// then higher ones; with neither, the lines from 0 to the clicked one flip. Flags 0 1 0 0 0
// clicked at 4 become 0 1 1 1 1; flags 0 0 0 1 clicked at 1 become 0 1 1 1.
void sel_to_here(void *) {
    FORM *f = menu_row();
    if (!f) return;
    const int n = list_n(f);
    const int a = line_index(f, menu_f->button_pressed);
    auto flags = f->multi_select;
    const int s = flags[static_cast<std::size_t>(a)];
    int from = 0, to = a;
    int below = a - 1;
    while (below >= 0 && flags[static_cast<std::size_t>(below)] == s) --below;
    if (below >= 0) {
        from = below;
    } else {
        int above = a + 1;
        while (above < n && flags[static_cast<std::size_t>(above)] == s) ++above;
        if (above < n) {
            from = a;
            to = above;
        }
    }
    for (int i = from; i <= to; ++i) flags[static_cast<std::size_t>(i)] = !s;
    after_menu(f);
}

void sel_all(void *) {
    set_all(1);
}

void unsel_all(void *) {
    set_all(0);
}

void sel_inv(void *) {
    set_all(-1);
}

// ---- The line editor.

gboolean key_release_event(GtkWidget *, GdkEventKey *event, gpointer) {
    if (!local || !local->curr_text_entry) {
        beep();
        return TRUE;
    }
    FORM *f = local->curr_text_entry;
    guint k = event->keyval;
    // Control letters become their ASCII codes, Ctrl-A 1 and Ctrl-K 11; the named keys below are
    // mapped to the same codes, so both ways share one case.
    if ((event->state & GDK_CONTROL_MASK) && k < 128 && std::isalpha(static_cast<int>(k)))
        k = static_cast<guint>(std::toupper(static_cast<int>(k)) - 'A' + 1);
    switch (k) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
        k = 13;
        break;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
        k = 1;
        break;
    case GDK_KEY_End:
    case GDK_KEY_KP_End:
        k = 5;
        break;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
        k = 6;
        break;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
        k = 2;
        break;
    case GDK_KEY_BackSpace:
        k = 8;
        break;
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete:
        k = 4;
        break;
    default:
        break;
    }
    char *t = f->text_entry.data();
    const int len = entry_len(f);
    int &posn = local->curr_text_posn;
    switch (k) {
    case 10:
    case 13: {
        std::printf("Processing enter key\n");
        std::fflush(stdout);
        _lvars *lv = local;
        // The callback runs while the entry is still current; `local` is restored before
        // end_editing() uses it.
        call_row(f);
        local = lv;
        end_editing();
        use_mouse = 1;
        leave_form_loop();
        return TRUE;
    }
    case 1:
        posn = 0;
        break;
    case 5:
        posn = len;
        break;
    case 6:
        posn = std::min(posn + 1, len);
        break;
    case 2:
        posn = std::max(posn - 1, 0);
        break;
    case 8:
    case 127:
        if (posn > 0) {
            std::memmove(t + posn - 1, t + posn, static_cast<std::size_t>(len - posn) + 1);
            --posn;
        }
        break;
    case 4:
        if (posn < len) std::memmove(t + posn, t + posn + 1, static_cast<std::size_t>(len - posn));
        break;
    case 11: {
        // Leaves a byte for the terminator, so at most 129 characters are kept. The buffer is
        // global, so the text can be pasted into another entry.
        const int cut = std::min(len - posn, static_cast<int>(sizeof kill_buff) - 1);
        std::memcpy(kill_buff, t + posn, static_cast<std::size_t>(cut));
        kill_buff[cut] = 0;
        t[posn] = 0;
        break;
    }
    case 25:
        for (const char *c = kill_buff; *c; ++c) {
            // Checked here to end the paste with one beep; characters the mask refuses are skipped
            // by le_insert, each with its own beep.
            if (entry_len(f) >= f->width) {
                beep();
                break;
            }
            le_insert(static_cast<unsigned char>(*c));
        }
        break;
    default:
        if (k >= 32 && k <= 126) le_insert(static_cast<int>(k));
        break;
    }
    calc_curs_posn();
    le_rewrite(f);
    return TRUE;
}
