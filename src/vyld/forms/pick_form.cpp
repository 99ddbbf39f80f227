// Form dialogs: layout of a FORM table on the character grid, drawing of
// its rows, and the modal run in a nested main loop.

#include "vyld/forms/pick_form.h"

#include "vyld/drawing/regions.h"
#include "vyld/forms/form_input.h"
#include "vyld/forms/form_state.h"
#include "vyld/frame/main_win.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

// Lays out a table of rows closed by an end entry, paints it into a pixmap and runs it as a modal
// window. pick_form puts a fresh state in `local`, has init_form_fields size and place the rows,
// then re-enters gtk_main until `stop` is set, repainting flagged rows after each return.
// paint_row draws frame and label and then calls paint_value, which also runs alone when just the
// value changed. The painters take their offset and window from `local`, so it must point at the
// right form first. In drawing coordinates y grows upward.
int debug_pform = 0;
// Cleared by wait_for_form_close and set back to 1 by pick_form once its loop has ended.
int use_mouse = 1;
_lvars *local = nullptr;

namespace {

constexpr int COL_BACK = 240, COL_WHITE = 241, COL_BLUE = 242, COL_BLACK = 0;

const char *kind_name(form_kind k) {
    static const char *const names[] = {"end",         "title",       "text",        "text_entry",
                                        "msg_button",  "call_button", "stop_button", "radio_box",
                                        "check_box",   "slider",      "drop_list",   "list",
                                        " multi list", "Text output"};
    // The kind is used directly as the index, so the names must stay in the order of the form_kind
    // values; a value past the table gives "unknown".
    const auto i = static_cast<std::size_t>(k);
    return i < std::size(names) ? names[i] : "unknown";
}

// Returns -1 so that a layout check can report and fail in one return statement.
int form_error(const char *message) {
    std::fprintf(stderr, "pick_form error: %s\n", message);
    return -1;
}

int label_len(const FORM *f) {
    return f->text ? static_cast<int>(std::strlen(f->text)) : 0;
}

int longest_string(const FORM *f) {
    int longest = 0;
    for (int i = 0; f->strings && f->strings[i]; ++i)
        longest = std::max(longest, static_cast<int>(std::strlen(f->strings[i])));
    return longest;
}

void hline(int x1, int x2, int y, int colour) {
    ACpencolour(colour);
    ACmove_to(x1, y);
    ACline_to(x2, y);
}

void vline(int x, int y1, int y2, int colour) {
    ACpencolour(colour);
    ACmove_to(x, y1);
    ACline_to(x, y2);
}

void frame(int x, int y, int width, int height, int colour) {
    ACpencolour(colour);
    ACmove_to(x, y);
    ACrect_to(x + width - 1, y + height - 1);
}

// A bevelled box: raised (white upper and left edges, black lower and
// right ones) or sunken (dark blue upper and left, white lower and right).
void bevel(int x, int y, int width, int height, bool pressed) {
    const int light = pressed ? COL_BLUE : COL_WHITE, dark = pressed ? COL_WHITE : COL_BLACK;
    // With y growing upward, y + height - 1 is the upper edge. The `dark` lines are drawn second
    // and so win at the corners they share with the `light` ones.
    hline(x, x + width - 1, y + height - 1, light);
    vline(x, y, y + height - 1, light);
    hline(x, x + width - 1, y, dark);
    vline(x + width - 1, y, y + height - 1, dark);
}

// A triangle inside a 20 x 16 arrow button, pointing up or down.
void arrow(int x, int y, bool up, int colour) {
    ACpencolour(colour);
    // Each step narrows the line by a pixel at both ends: i = 0 runs from x + 6 to x + 13, i = 3
    // from x + 9 to x + 10. The wide line is at y + 5 for an up arrow and at y + 10 for a down
    // arrow.
    for (int i = 0; i < 5; ++i) {
        const int row = up ? y + 5 + i : y + 10 - i;
        ACmove_to(x + 6 + i, row);
        ACline_to(x + 13 - i, row);
    }
}

// Text with its lower left corner at (x, y) on its box, `width` by 16,
// filled with the scheme's pen colour.  The font's line (and its
// background) may be taller or wider than the box: what lies beyond it
// belongs to the neighbouring rows and is left alone.
void text_in_box(int x, int y, const char *text, int scheme, int width) {
    // Each pair is the fill colour, then the text colour. Scheme 1 serves plain list lines, 2 the
    // selected line of a list and the text of entries, 0 labels and the chosen lines of a
    // multi-list.
    static const int pens[3][2] = {
        {COL_BACK, COL_WHITE}, {COL_WHITE, COL_BACK}, {COL_BLUE, COL_WHITE}};
    const int s = std::clamp(scheme, 0, 2);
    clear_box(x, y, width, 16, pens[s][0]);
    if (width <= 0) return;
    ACtextorg(3);
    ACtextcol(pens[s][1], pens[s][0]);
    ACmove_to(x, y);
    // GDK counts y down from the top, so the box is flipped: with a window height of 200 and y =
    // 40 it starts at 200 - 40 - 16 = 144.
    GdkRectangle box{x, _ACwin_height - y - 16, width, 16};
    if (_ACgc_text) gdk_gc_set_clip_rectangle(_ACgc_text, &box);
    ACputs(text);
    // The graphics context is shared, so a clip left in place would cut off text drawn later
    // elsewhere.
    if (_ACgc_text) gdk_gc_set_clip_rectangle(_ACgc_text, nullptr);
}

void draw_arrow_button(int x, int y, bool up, int pressed) {
    clear_box(x, y, 20, 16, pressed ? COL_BLUE : COL_WHITE);
    bevel(x, y, 20, 16, pressed != 0);
    arrow(x, y, up, pressed ? COL_WHITE : COL_BLACK);
}

// ---- Row painters: frame and label.

void rep_title(FORM *f) {
    std::string t = f->text ? f->text : "";
    // For titles max_width is the form's width in 10-pixel characters, set by init_form_fields
    // after the other rows are placed.
    if (static_cast<int>(t.size()) > f->max_width) t.resize(static_cast<std::size_t>(f->max_width));
    const int w = ACget_text_width(local->win_id.on_screen, t.c_str());
    // Centred on the form's width, and kept inside it.
    const int x = std::max(0, (local->x_size - w) / 2);
    clear_box(local->form_x, row_y(f), local->x_size, 16, COL_BACK);
    text_in_box(local->form_x + x, row_y(f), t.c_str(), 0, local->x_size - x);
    // The engraved separator below the title block.
    const int sy = local->form_y + local->title_extra_y;
    // This strip is the 8-pixel gap that init_form_fields leaves between the rows and the lowest
    // title. Each title row redraws it.
    clear_box(local->form_x, sy, local->x_size, 8, COL_BACK);
    hline(local->form_x, local->form_x + local->x_size - 1, sy + 4, COL_WHITE);
    hline(local->form_x, local->form_x + local->x_size - 1, sy + 7, COL_BLACK);
}

void rep_label(FORM *f) {
    if (f->text) draw_text(row_x(f), row_y(f), f->text, 0, 0, -1, 0);
}

void rep_button(FORM *f, bool pressed) {
    const int x = row_x(f), y = row_y(f);
    clear_box(x, y, f->size_x, f->size_y, COL_BACK);
    bevel(x, y, f->size_x, f->size_y, pressed);
    draw_text(x + 5, y + 8, f->text ? f->text : "", 0, 0, -1, 0);
}

void rep_radio(FORM *f) {
    const int x = row_x(f), y = row_y(f);
    frame(x + 5, y + 8, f->size_x - 10, f->size_y - 16, COL_BLACK);
    const int n = f->max_strings;
    // The first string goes on top: with three strings they land at y + 48, y + 32 and y + 16. The
    // 32 pixels on the left leave room for the circles of upd_radio.
    for (int k = 0; k < n; ++k) draw_text(x + 32, y + 16 * (n - k), f->strings[k], 0, 0, -1, 0);
}

void rep_check(FORM *f) {
    if (f->text) draw_text(row_x(f) + 20, row_y(f), f->text, 0, 0, -1, 0);
}

void rep_framed(FORM *f, int label_y) {
    const int x = row_x(f), y = row_y(f);
    frame(x, y, f->size_x, f->size_y, COL_BLACK);
    if (f->text) draw_text(x + 5, y + label_y, f->text, 0, 0, -1, 0);
}

// ---- Value painters.

void upd_entry(FORM *f) {
    const int x = row_x(f) + label_len(f) * 10, y = row_y(f);
    const int len = static_cast<int>(strnlen(f->text_entry.data(), f->text_entry.size()));
    clear_box(x, y, f->width * 10, 16, COL_BLUE);
    // The line marks the free cells. It is drawn across the whole field, but the text painted
    // afterwards covers its own cells: with width 8 and "abc", draw_text fills 30 pixels and the
    // line stays visible in the other 50.
    if (len < f->width && f->type != form_kind::text_output) {
        hline(x, x + f->width * 10 - 1, y + 1, COL_BACK);
        hline(x, x + f->width * 10 - 1, y + 2, COL_WHITE);
    }
    const std::string t(f->text_entry.data(), static_cast<std::size_t>(std::min(len, f->width)));
    if (!t.empty()) draw_text(x, y, t.c_str(), 2, f->obscured, -1, 0);
}

void upd_radio(FORM *f) {
    const int x = row_x(f), y = row_y(f);
    for (int k = 0; k < f->max_strings; ++k) {
        const int cy = y + 16 * (f->max_strings - k) + 8;
        filled_circle(x + 20, cy, 7, COL_WHITE);
        // The smaller disc over the white one leaves a white ring around the selected choice.
        if (k == f->selected) filled_circle(x + 20, cy, 5, COL_BLACK);
    }
}

void upd_check(FORM *f) {
    const int x = row_x(f), y = row_y(f);
    clear_box(x, y, 20, 16, COL_WHITE);
    frame(x, y, 20, 16, COL_BLACK);
    if (f->selected) {
        ACpencolour(COL_BLACK);
        // The width must go back to 0 after the tick, or later frames and bevels would be drawn
        // with thick lines.
        ACsetlinewidth(2);
        ACmove_to(x + 4, y + 8);
        ACline_to(x + 8, y + 3);
        ACline_to(x + 16, y + 13);
        ACsetlinewidth(0);
    }
}

void upd_drop(FORM *f) {
    const int x = row_x(f), y = row_y(f);
    clear_box(x + 5, y + 8, f->width * 10, 16, COL_BACK);
    // A selection equal to the count (or an empty list) shows no string.
    if (f->selected >= 0 && f->selected < f->max_strings)
        draw_text(x + 5, y + 8, f->strings[f->selected], 0, 0, f->width, 1);
    // The button sits level with the label, above the value. A label of 6 characters makes the row
    // at least 90 pixels wide, so label and button meet at x + 65 without overlapping.
    draw_arrow_button(x + f->size_x - 25, y + f->size_y - 24, false, 0);
}

void upd_list(FORM *f) {
    // Must come first: layout_row accepts a selection equal to the count and starts the view at
    // the selection, and both are brought into range here before anything is drawn.
    clamp_list(f);
    const int x = row_x(f), y = row_y(f);
    draw_list_lines(f, x + 5, y + 8, f->width, f->height, f->first_in_list, true);
    draw_scrollbar(x + 5 + f->width * 10 + 1, y + 8, 20, f->height * 16, f->first_in_list,
                   f->height, f->max_strings);
    // The track between the two 16-pixel arrow buttons, kept for the mouse handling: the bar
    // starts at y + 8, so the track starts at y + 24 and is two lines shorter than the list.
    f->sbar_mid_posn = y + 24;
    f->sbar_mid_size = 16 * (f->height - 2);
}

// ---- Layout of one row: 0, or -1 after the error line.

int layout_row(FORM *f) {
    const int n = count_strings(f->strings), L = label_len(f);
    f->max_strings = n;
    f->max_width = L;
    switch (f->type) {
    case form_kind::title:
        // No size here: a title is stretched to the form's width, which is known only when all the
        // other rows have been placed.
        return 0;
    case form_kind::text:
        f->size_x = L * 10;
        f->size_y = 16;
        return 0;
    case form_kind::text_entry: {
        f->size_x = (f->width + L) * 10;
        f->size_y = 16;
        if (!f->default_text) return form_error("text entry box must have default text");
        // One more than the width, for the terminating zero.
        if (f->width < 0 || f->text_entry.size() < static_cast<std::size_t>(f->width) + 1)
            return form_error("text entry box must have space for selected text");
        const int len = static_cast<int>(std::strlen(f->default_text));
        if (len > f->width) {
            std::fprintf(stderr, "Programming error in text box, length %d is > max %d\n", len,
                         f->width);
            std::fprintf(stderr, "Text value = %s\n", f->default_text);
            return form_error("in text entry box, default text is too long");
        }
        // The checks above make this fit: len is at most width and the buffer holds at least width
        // + 1 characters, so the terminator is copied too.
        std::memcpy(f->text_entry.data(), f->default_text, static_cast<std::size_t>(len) + 1);
        return 0;
    }
    case form_kind::msg_button:
    case form_kind::call_button:
    case form_kind::stop_button:
        f->size_x = L * 10 + 10;
        f->size_y = 32;
        if (f->type == form_kind::msg_button && !f->pop_up_msg)
            return form_error("message button must have an associated message");
        if (f->type == form_kind::call_button && !f->call)
            return form_error("call button must have an associated function");
        return 0;
    case form_kind::radio_box:
        f->size_x = longest_string(f) * 10 + 42;
        f->size_y = (n + 2) * 16;
        // This also refuses a radio box without strings, since no selection is below a count of 0.
        if (f->selected < 0 || f->selected >= n)
            return form_error("radio box default selection is out of range");
        return 0;
    case form_kind::check_box:
        f->size_x = L * 10 + 20;
        f->size_y = 16;
        return 0;
    case form_kind::slider:
        return form_error("sliders are currently not implemented");
    case form_kind::drop_list:
        f->size_x = std::max(L * 10 + 30, f->width * 10 + 20);
        f->size_y = 48;
        if (f->height < 3) return form_error("drop list height must be at least 3");
        if (f->selected < 0 || f->selected > n)
            return form_error("drop list default selection is out of range");
        return 0;
    case form_kind::list:
    case form_kind::multi_list: {
        const bool multi = f->type == form_kind::multi_list;
        f->size_x = std::max((L + 2) * 10, f->width * 10 + 40);
        // Above the lines there is room for the label. With a height of 5 the lines end at y + 88;
        // a list is 128 high with its label at y + 92, a multi-list 112 high with its label at y +
        // 88.
        f->size_y = (f->height + (multi ? 2 : 3)) * 16;
        if (n < 1) return form_error("list (currently) must contain at least 1 item");
        // Three lines leave one line of scroll track between the two arrow buttons.
        if (f->height < 3) return form_error("list height must be at least 3");
        if (multi) {
            if (f->multi_select.size() < static_cast<std::size_t>(n))
                return form_error("multi list must have a flag for each item");
            // Each run starts with nothing chosen, whatever the flags held before.
            std::fill_n(f->multi_select.begin(), n, 0);
            f->first_in_list = 0;
            return 0;
        }
        if (f->selected < 0 || f->selected > n)
            return form_error("list default selection is out of range");
        f->first_in_list = f->selected;
        return 0;
    }
    case form_kind::text_output: {
        f->size_x = (f->width + L) * 10;
        f->size_y = 16;
        if (f->width < 0 || f->text_entry.size() < static_cast<std::size_t>(f->width) + 1)
            return form_error("text entry box must have space for selected text");
        // The caller's text is kept and only measured. A buffer without a terminator gives its
        // full size, which is above width, and is refused as well.
        if (static_cast<int>(strnlen(f->text_entry.data(), f->text_entry.size())) > f->width) {
            std::fprintf(stderr, "Programming error in test_output box\n");
            return form_error("in text entry box, default text is too long");
        }
        return 0;
    }
    default:
        return form_error("unrecognised FORM field");
    }
}

// ---- Window handlers.

gboolean configure_event_pf(GtkWidget *widget, GdkEventConfigure *, gpointer data) {
    auto *lv = static_cast<_lvars *>(data);
    // The pixmap is made once, on the first configure event. If making it fails, the flag stays 0
    // and a later event tries again.
    if (lv->configured) return TRUE;
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    lv->win_id.pixmap = gdk_pixmap_new(gtk_widget_get_window(widget), a.width, a.height, -1);
    if (!lv->win_id.pixmap) {
        std::printf("gdk_pixmap_new failed\n");
        return TRUE;
    }
    lv->configured = 1;
    _lvars *outer = local;
    // The painters read `local`, so it is switched to this window's form for the first paint and
    // put back afterwards.
    local = lv;
    ACset_win(lv->win_id);
    clear_box(0, 0, a.width, a.height, COL_BACK);
    repaint(lv->form, 0);
    local = outer;
    return TRUE;
}

gboolean expose_event_pf(GtkWidget *widget, GdkEventExpose *event, gpointer data) {
    auto *lv = static_cast<_lvars *>(data);
    if (lv->win_id.pixmap) expose_from_pixmap(widget, lv->win_id.pixmap, event->area);
    return FALSE;
}

gint button_event_pf(GtkWidget *widget, GdkEventButton *event, gpointer data) {
    ms_interp(widget, event, data);
    return TRUE;
}

gboolean delete_event_pf(GtkWidget *, GdkEvent *, gpointer data) {
    auto *lv = static_cast<_lvars *>(data);
    if (debug_pform) std::printf("Pick form delete event, setting local->stop\n");
    lv->stop = 1;
    lv->stop_code = 1;
    leave_form_loop();
    // TRUE keeps GTK from destroying the window itself; pick_form does that after its loop has
    // ended.
    return TRUE;
}

void destroy_pf(GtkWidget *, gpointer) {}

// The form state lives as long as the form runs.
struct state_block {
    // Freed on every return from pick_form. The window's handlers hold the raw pointer, so the
    // window has to be destroyed before that.
    std::unique_ptr<_lvars> lv = std::make_unique<_lvars>();
};

} // namespace

int count_strings(const char *const *strings) {
    int n = 0;
    while (strings && strings[n]) ++n;
    return n;
}

int list_row_width(int longest, int least) {
    // The inner max keeps the upper bound from falling below `least`, which std::clamp requires.
    // On a screen 800 pixels wide the limit is 800 / 10 - 6 = 74 characters.
    return std::clamp(longest, least, std::max(least, _ACmaxX / 10 - 6));
}

void leave_form_loop() {
    // gtk_main_quit is valid only inside a main loop. When none runs yet, a `stop` already set
    // keeps pick_form from entering one.
    if (gtk_main_level() > 0) gtk_main_quit();
}

// ---- Drawing helpers.

void clear_box(int x, int y, int width, int height, int colour) {
    // An empty size has to stop here, because the far corner would otherwise fall before the near
    // one and still paint pixels.
    if (width <= 0 || height <= 0) return;
    ACpencolour(colour);
    ACmove_to(x, y);
    ACfilledrect_to(x + width - 1, y + height - 1);
}

void filled_circle(int x, int y, int r, int colour) {
    ACpencolour(colour);
    for (int dy = -r; dy <= r; ++dy) {
        // Half the chord at this height: for r = 5 and dy = 3 it is the root of 16, so the line
        // runs from x - 4 to x + 4.
        const int dx = static_cast<int>(std::sqrt(static_cast<double>(r * r - dy * dy)));
        ACmove_to(x - dx, y + dy);
        ACline_to(x + dx, y + dy);
    }
}

void draw_up_button(int x, int y, int pressed) {
    draw_arrow_button(x, y, true, pressed);
}

void draw_down_button(int x, int y, int pressed) {
    draw_arrow_button(x, y, false, pressed);
}

void draw_scrollbar(int x, int y, int width, int height, int first, int rows, int count) {
    clear_box(x, y, width, height, COL_WHITE);
    draw_down_button(x, y, 0);
    draw_up_button(x, y + height - 16, 0);
    const int mid = height - 32;
    if (mid <= 0) return;
    // Keeps the divisions below valid for an empty list; the thumb then fills the track, as long
    // as at least one row is visible and `first` is 0.
    if (count <= 0) count = 1;
    const int from = std::clamp(first * mid / count, 0, mid);
    const int to = std::clamp((first + rows) * mid / count, 0, mid);
    // Measured down from the up button.
    const int top = y + height - 16 - 1;
    // With height 96, first 5, rows 4 and count 20, the track is 64 pixels, `from` is 16 and `to`
    // is 28. `top` is y + 79, so the thumb is 12 pixels high and starts at y + 52.
    if (to > from) clear_box(x, top - to + 1, width, to - from, COL_BLACK);
}

int draw_text(int x, int y, const char *text, int scheme, int obscured, int trunc, int fill) {
    if (!text) {
        std::printf("programming error in pick_form (draw_text):\n");
        std::printf("    passed a NULL pointer as text\n");
        return -1;
    }
    if (fill && trunc <= 0) {
        std::printf("programming error in pick_form (draw_text):\n");
        std::printf("    if fill is specified, then trunc must be > 0\n");
        return -1;
    }
    std::string t = text;
    if (t.size() > 256) {
        std::printf("Truncating text '%s'\n", text);
        t.resize(256);
    }
    if (trunc >= 0 && t.size() > static_cast<std::size_t>(trunc))
        t.resize(static_cast<std::size_t>(trunc));
    if (fill) t.resize(static_cast<std::size_t>(trunc), ' ');
    // Stars replace the text after cutting and padding, so padding blanks are masked too.
    if (obscured) t.assign(t.size(), '*');
    // With a limit the box is as wide as the limit even if the text is shorter: "abc" with trunc 8
    // clears 80 pixels, with trunc -1 only 30.
    const int chars = trunc < 0 ? static_cast<int>(t.size()) : trunc;
    text_in_box(x, y, t.c_str(), scheme, chars * 10);
    return 0;
}

// ---- Lists.

void clamp_list(FORM *f) {
    const int n = f->max_strings;
    f->selected = std::clamp(f->selected, 0, std::max(n - 1, 0));
    // The inner min shows a full last page: with 10 strings and 4 lines, a first line of 8 becomes
    // 6. If the list is shorter than its window the result is negative, and the outer max makes it
    // 0.
    f->first_in_list = std::max(0, std::min(f->first_in_list, n - f->height));
}

void draw_list_lines(FORM *f, int x, int y, int width, int height, int first, bool marks) {
    clear_box(x, y, width * 10, height * 16, COL_WHITE);
    const bool multi = f->type == form_kind::multi_list;
    for (int i = 0; i < height && first + i < f->max_strings; ++i) {
        const int k = first + i;
        int scheme = 1;
        if (marks && multi && f->multi_select[static_cast<std::size_t>(k)]) scheme = 0;
        // Marks apply to the two list kinds; a drop list drawn through here gets plain lines even
        // when `marks` is set.
        if (marks && !multi && f->type == form_kind::list && k == f->selected) scheme = 2;
        draw_text(x, y + 16 * (height - 1 - i), f->strings[k], scheme, 0, width, 1);
    }
}

int entry_text_width(const FORM *f, int n) {
    // n must lie between 0 and the size of the buffer. An obscured entry is measured as stars, to
    // match what upd_entry shows.
    std::string t(f->text_entry.data(), static_cast<std::size_t>(n));
    if (f->obscured) t.assign(t.size(), '*');
    return ACget_text_width(local->win_id.on_screen, t.c_str());
}

// ---- Painting.

void paint_value(FORM *f) {
    switch (f->type) {
    case form_kind::text_entry:
    case form_kind::text_output:
        upd_entry(f);
        break;
    case form_kind::radio_box:
        upd_radio(f);
        break;
    case form_kind::check_box:
        upd_check(f);
        break;
    case form_kind::drop_list:
        upd_drop(f);
        break;
    case form_kind::list:
        upd_list(f);
        break;
    case form_kind::multi_list:
        upd_list(f);
        break;
    default:
        break;
    }
}

void paint_row(FORM *f) {
    if (debug_pform)
        std::printf("repaint type=%d, Pos (%d, %d), size (%d, %d)\n", static_cast<int>(f->type),
                    f->pos_x, f->pos_y, f->size_x, f->size_y);
    // Titles are left out because rep_title clears its own strip over the full form width.
    if (f->type != form_kind::title) clear_box(row_x(f), row_y(f), f->size_x, f->size_y, COL_BACK);
    switch (f->type) {
    case form_kind::title:
        rep_title(f);
        break;
    case form_kind::text:
    case form_kind::text_entry:
    case form_kind::text_output:
        rep_label(f);
        break;
    case form_kind::msg_button:
    case form_kind::call_button:
    case form_kind::stop_button:
        rep_button(f, false);
        break;
    case form_kind::radio_box:
        rep_radio(f);
        break;
    case form_kind::check_box:
        rep_check(f);
        break;
    case form_kind::drop_list:
        rep_framed(f, 24);
        break;
    case form_kind::list:
        rep_framed(f, f->height * 16 + 12);
        break;
    case form_kind::multi_list:
        rep_framed(f, f->height * 16 + 8);
        break;
    default:
        break;
    }
    paint_value(f);
}

void repaint(FORM *form, int do_border) {
    // Before the first configure event there is no pixmap; returning here leaves the flags set, so
    // the rows are still painted later.
    if (!local || !local->win_id.pixmap) return;
    ACset_win(local->win_id);
    for (FORM *f = form; f->type != form_kind::end; ++f) {
        if (do_border || f->repaint)
            paint_row(f);
        else if (f->update)
            paint_value(f);
        // A full repaint includes the value, so both requests are settled. This draws into the
        // pixmap only; showing it takes ACrepaint_win.
        f->repaint = f->update = 0;
    }
}

void press_button_look(FORM *f, bool pressed) {
    if (!local || !local->win_id.pixmap) return;
    ACset_win(local->win_id);
    rep_button(f, pressed);
    ACrepaint_win(local->win_id);
}

// ---- Layout.

namespace {

bool spans_meet(int a, int a_len, int b, int b_len) {
    // Spans that merely touch do not meet: 0 with length 10 against 10 with length 5 gives false.
    return a < b + b_len && b < a + a_len;
}

// Pixels kept free between two rows side by side, so that a field of
// one does not run into the label of the next.
constexpr int kRowGap = 8;

// Places the rows by the room each takes, starting from their grid places:
// the rows of one grid row (same y) go left to right and a row that would
// reach into the one on its left, or come nearer than kRowGap, moves right; a grid row that would
// reach into a lower row it shares columns with moves up, and every grid row above it moves up as
// far, so the gaps the table leaves between its grid rows and their order stay as they are.
void place_rows(std::vector<FORM *> rows) {
    // Works from the bottom grid row upward. The sort is stable, so rows on the same grid place
    // keep their table order.
    std::stable_sort(rows.begin(), rows.end(), [](const FORM *a, const FORM *b) {
        return a->y != b->y ? a->y < b->y : a->x < b->x;
    });
    // Carried from one grid row to the next and never reduced, which is what moves everything
    // above a raised row with it.
    int lift = 0;
    for (std::size_t first = 0; first < rows.size();) {
        std::size_t end = first;
        while (end < rows.size() && rows[end]->y == rows[first]->y) ++end;
        for (std::size_t i = first; i < end; ++i) {
            FORM *f = rows[i];
            // A column is 20 pixels. If a row 130 wide stands at column 0 and the next at column
            // 6, the second moves from 120 to 130 + 8 = 138.
            f->pos_x = f->x * 20;
            if (i > first)
                f->pos_x = std::max(f->pos_x, rows[i - 1]->pos_x + rows[i - 1]->size_x + kRowGap);
        }
        const int base = rows[first]->y * 16;
        for (std::size_t i = first; i < end; ++i)
            for (std::size_t k = 0; k < first; ++k) {
                // Entries before `first` belong to lower grid rows and already have final
                // positions. A row 48 high placed at 16 ends at 64; a grid row at y = 3 above it
                // has base 48, so the lift becomes 16.
                const FORM *below = rows[k];
                if (spans_meet(rows[i]->pos_x, rows[i]->size_x, below->pos_x, below->size_x))
                    lift = std::max(lift, below->pos_y + below->size_y - base);
            }
        for (std::size_t i = first; i < end; ++i) rows[i]->pos_y = base + lift;
        first = end;
    }
}

} // namespace

int init_form_fields(FORM *form, int *x_size, int *y_size) {
    int xs = 0, ys = 0, stops = 0;
    std::vector<FORM *> titles, rows;
    for (FORM *f = form; f->type != form_kind::end; ++f) {
        if (debug_pform)
            std::printf("pick_form: initialising form field with type %s\n", kind_name(f->type));
        f->update = 0;
        // Every run starts from the default, so a choice from an earlier run is not carried over.
        f->selected = f->default_selected;
        f->pos_x = f->x * 20;
        f->pos_y = f->y * 16;
        f->size_x = f->size_y = 0;
        if (layout_row(f) != 0) return -1;
        if (f->type == form_kind::title) {
            titles.push_back(f);
            continue;
        }
        if (f->type == form_kind::stop_button) ++stops;
        rows.push_back(f);
    }
    place_rows(rows);
    for (const FORM *f : rows) {
        xs = std::max(xs, f->pos_x + f->size_x);
        ys = std::max(ys, f->pos_y + f->size_y);
    }
    if (stops == 0) return form_error("form must have at least one stop button");
    // Taken before the titles are added to the height, since rep_title draws the separator there.
    // `local` may be null if no form is running.
    if (local) local->title_extra_y = ys;
    if (!titles.empty()) {
        int h = ys + 8;
        for (FORM *t : titles) {
            t->pos_x = 0;
            t->pos_y = h;
            t->max_width = xs / 10;
            t->size_x = xs;
            t->size_y = 16;
            // The first title in the table is the lowest. With rows 96 high, two titles go to 104
            // and 120 and the form becomes 96 + 40 = 136 high.
            h += 16;
        }
        ys += 16 * static_cast<int>(titles.size()) + 8;
    }
    *x_size = xs;
    *y_size = ys;
    return 0;
}

// ---- The modal run.

int wait_for_form_close() {
    if (!local) return 0;
    std::printf("Instructing form to close local=0%08x\n",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(local)));
    // Only sets the state; pick_form tests `stop` when gtk_main next returns.
    local->stop = 1;
    local->stop_code = 1;
    use_mouse = 0;
    return 1;
}

int pick_form(FORM *form, MainWin *mw) {
    _lvars *outer = local;
    state_block block;
    if (!block.lv) {
        std::fprintf(stderr, "Out of memory in pick_form, allocating space for variables.\n");
        return -1;
    }
    _lvars *lv = block.lv.get();
    lv->form = form;
    lv->main_win = mw;
    // Must precede init_form_fields, which stores the title position through `local`. Each failing
    // return below puts the enclosing form back.
    local = lv;
    int xs = 0, ys = 0;
    if (init_form_fields(form, &xs, &ys) != 0) {
        std::fprintf(stderr, "Programming error: Incorrect FORM entry.\n");
        local = outer;
        return -1;
    }
    lv->x_size = xs;
    lv->y_size = ys;
    // The 8 pixels are the offset of 4 that form_x and form_y give the rows, once on either side.
    const int win_w = xs + 8, win_h = ys + 8;
    if (win_w >= _ACmaxX || win_h >= _ACmaxY) {
        std::fprintf(stderr, "FORM is too large for the screen.\n");
        std::fprintf(stderr, "Requires %d pixels across and %d pixels vertically.\n", win_w, win_h);
        local = outer;
        return -1;
    }
    lv->win_id = ACopen_win(0, 0, win_w - 1, win_h - 1, nullptr, configure_event_pf,
                            expose_event_pf, button_event_pf, nullptr, lv);
    if (!lv->win_id.window) {
        std::fprintf(stderr, "ACopen_win failed in pick_form.\n");
        local = outer;
        return -1;
    }
    lv->win_id.main_win = mw;
    GtkWidget *window = lv->win_id.window;
    gtk_widget_set_size_request(lv->win_id.on_screen, win_w, win_h);
    ACset_resizeable(lv->win_id, 0);
    for (FORM *f = form; f->type != form_kind::end; ++f)
        if (f->type == form_kind::title) {
            gtk_window_set_title(GTK_WINDOW(window), f->text ? f->text : "");
            break;
        }
    g_signal_connect(window, "delete_event", G_CALLBACK(delete_event_pf), lv);
    g_signal_connect(window, "destroy", G_CALLBACK(destroy_pf), lv);
    g_signal_connect(window, "key_release_event", G_CALLBACK(key_release_event), lv);
    gtk_widget_add_events(window, GDK_KEY_RELEASE_MASK);
    if (mw && mw->gtk_window)
        gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(mw->gtk_window));
    // The enclosing form gives up its modal state while this one runs and gets it back after the
    // loop.
    if (outer && outer->win_id.window)
        gtk_window_set_modal(GTK_WINDOW(outer->win_id.window), FALSE);
    gtk_window_set_modal(GTK_WINDOW(window), TRUE);

    lv->saved_show = mlist_show_cb;
    lv->saved_hide = mlist_hide_cb;
    mlist_show_cb = mlist_hide_cb = nullptr;
    // Has to happen before the window is shown, because the configure handler's first paint covers
    // flagged rows only.
    for (FORM *f = form; f->type != form_kind::end; ++f) f->repaint = 1;
    gtk_widget_show_all(window);
    create_mouse_regions(form);

    while (!lv->stop) {
        // Returns whenever a handler calls leave_form_loop, not just at the end: unless `stop` is
        // set, the changed rows are shown and the loop is entered again.
        gtk_main();
        local = lv;
        repaint(form, 0);
        ACrepaint_win(lv->win_id);
    }

    use_mouse = 1;
    // Done while the window and the state still exist; the pixmap reference is dropped after the
    // window is gone.
    delete_mouse_regions(form);
    gtk_widget_destroy(window);
    if (lv->win_id.pixmap) g_object_unref(lv->win_id.pixmap);
    lv->win_id.pixmap = nullptr;
    if (outer && outer->win_id.window) gtk_window_set_modal(GTK_WINDOW(outer->win_id.window), TRUE);
    mlist_show_cb = lv->saved_show;
    mlist_hide_cb = lv->saved_hide;
    // The stop code is what the caller gets, while -1 reports that the form could not be run.
    const int code = lv->stop_code;
    local = outer;
    return code;
}
