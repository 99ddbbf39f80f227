// What changes how a graph window shows its curves: the plot options
// dialog (background, flat field, normalisation, smoothing, logarithmic
// and binary axes, legend, white background, logic-analyser layout), the
// title typed on the terminal, the frame-timing display of a curve and the
// per-curve options dialog.

#include "vyld/views/graph/graph.h"

#include "vyld/drawing/regions.h"
#include "vyld/forms/form_number.h"
#include "vyld/forms/pick_form.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/options.h"
#include "vyld/store/image_pickers.h"
#include "vyld/views/graph/curve_options.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The window the open dialog edits, and the images and rows chosen in it.
WIN1D *opts_win = nullptr;
// Choices made in the dialog stay here until apply copies them to the window, so Cancel leaves the
// window's own images untouched. -1 means that no image is chosen.
int ff_inum = -1, ff_row = 0, bg_inum = -1, bg_row = 0;
// One setting for all graphs, not a field of WIN1D: preset shows it whichever window the dialog
// was opened for.
int white_background = 0;

// The form's entries point into these buffers, both for the text they start with and for what is
// typed, so they have to last as long as the form.
char ff_name[IMG_LABEL_LEN + 2], bg_name[IMG_LABEL_LEN + 2];
char ff_row_str[20], bg_row_str[20], log_min_str[82];
char bg_scale_fixed[12], bg_scale_min[12], bg_scale_max[12], bg_scale_chan[12], cal_chan[12],
    smooth_str[12];

// The place of a choice is its value: apply takes 0 as a fixed factor and 1 as scaling between two
// channels.
const char *const bg_scale_opts[] = {"Fixed", "Auto", "Cal Chan", nullptr};
// The chosen place is stored directly in the window's normalise field, so the order has to agree
// with the Norm_ constants.
const char *const norm_opts_strs[] = {"None", "Mean", "Max", "Cal Chan", nullptr};
const char *const logic_opts[] = {"Overlay", "Normal", "bottom", nullptr};

// These restrict single characters, not the whole text: "1-2" consists of allowed keys but is no
// number, so read_typed still checks the fields.
constexpr const char *kFloatKeys = "0123456789+-.E";
constexpr const char *kIntKeys = "0123456789+-";

// Declared ahead because the form table names these functions, while their bodies work on the
// table's rows.
void touch_background(FORM *);
void touch_bg_scale_opt(FORM *);
void touch_bg_scale(FORM *);
void touch_bg_pix(FORM *);
void touch_flat_field(FORM *);
void touch_cal_chan(FORM *);
void touch_norm(FORM *);
void touch_log_min(FORM *);

// buf has to be a char array and not a pointer, because the span takes its length from the array
// type.
#define ENTRY(label, keys, w, buf, cb, col, row)                                                   \
    {                                                                                              \
        .type = form_kind::text_entry, .text = label, .key_mask = keys, .width = w,                \
        .default_text = buf, .text_entry = std::span<char>(buf), .call = cb, .x = col, .y = row    \
    }
#define OUTPUT(label, w, buf, col, row)                                                            \
    {                                                                                              \
        .type = form_kind::text_output, .text = label, .width = w, .default_text = buf,            \
        .text_entry = std::span<char>(buf), .x = col, .y = row                                     \
    }
#define CHECK(label, cb, col, row)                                                                 \
    { .type = form_kind::check_box, .text = label, .call = cb, .x = col, .y = row }
#define RADIO(label, choices, cb, col, row)                                                        \
    {                                                                                              \
        .type = form_kind::radio_box, .text = label, .strings = choices, .call = cb, .x = col,     \
        .y = row                                                                                   \
    }
#define TEXT(label, col, row)                                                                      \
    { .type = form_kind::text, .text = label, .x = col, .y = row }
// The code is what plot_options tests after the form: 0 applies, 1 cancels, 2 applies and then
// autoscales.
#define STOP(label, code, col)                                                                     \
    {                                                                                              \
        .type = form_kind::stop_button, .text = label, .default_selected = code, .x = col, .y = 0, \
        .stop_now = 1                                                                              \
    }

// Rows of the form.
enum {
    // Each value is an index into plot_opts_form, so a row inserted there shifts all the later
    // values. The gaps at 3, 13, 18 and 27 are plain captions.
    R_BG = 1,
    R_BG_ANAL = 2,
    R_BG_NAME = 4,
    R_BG_ROW = 5,
    R_BG_SCALING = 6,
    R_BG_FIXED = 7,
    R_BG_LEFT = 8,
    R_BG_RIGHT = 9,
    R_BG_CHAN = 10,
    R_FF = 11,
    R_FF_ANAL = 12,
    R_FF_NAME = 14,
    R_FF_ROW = 15,
    R_SMOOTH = 16,
    R_CAL_CHAN = 17,
    R_NORM = 19,
    R_NORM_ANAL = 20,
    R_LOG = 21,
    R_LOG_MIN = 22,
    R_X_BINARY = 23,
    R_LEGEND = 24,
    R_WHITE = 25,
    R_Y_BINARY = 26,
    R_LOGIC = 28,
};

// clang-format off
FORM plot_opts_form[] = {
    {.type = form_kind::title, .text = "Plot Options"},
    CHECK(" Background Subtraction", touch_background, 0, 26),
    CHECK(" Use in analysis", nullptr, 13, 26),
    TEXT("Background Image ", 0, 25),
    OUTPUT("", 40, bg_name, 0, 24),
    OUTPUT("Background Row  ", 4, bg_row_str, 0, 23),
    RADIO("Background Scaling", bg_scale_opts, touch_bg_scale_opt, 0, 18),
    ENTRY("Scaling ", kFloatKeys, 10, bg_scale_fixed, touch_bg_scale, 7, 21),
    ENTRY("Left    ", kIntKeys, 6, bg_scale_min, touch_bg_pix, 7, 20),
    ENTRY("Right   ", kIntKeys, 6, bg_scale_max, touch_bg_pix, 15, 20),
    ENTRY("Chan  ", kIntKeys, 6, bg_scale_chan, nullptr, 7, 19),
    CHECK(" Flat Field Division", touch_flat_field, 0, 17),
    CHECK(" Use in analysis", nullptr, 13, 17),
    TEXT("Flat Field Image ", 0, 16),
    OUTPUT("", 40, ff_name, 0, 15),
    OUTPUT("Flat Field Row  ", 4, ff_row_str, 0, 14),
    ENTRY("Smooth  ", kIntKeys, 6, smooth_str, nullptr, 7, 10),
    ENTRY("Chan    ", kIntKeys, 6, cal_chan, touch_cal_chan, 7, 8),
    TEXT("Normalise Options", 0, 13),
    RADIO(nullptr, norm_opts_strs, touch_norm, 0, 7),
    CHECK(" Use in analysis", nullptr, 13, 7),
    CHECK(" Log", nullptr, 0, 5),
    ENTRY("Minimum  ", kFloatKeys, 20, log_min_str, touch_log_min, 6, 5),
    CHECK(" X-axis Binary", nullptr, 0, 4),
    CHECK(" Legend On", nullptr, 12, 4),
    CHECK(" White Background", nullptr, 12, 3),
    CHECK(" Y-axis Binary", nullptr, 0, 3),
    TEXT("Logic Analyser", 22, 8),
    RADIO(nullptr, logic_opts, nullptr, 21, 3),
    STOP("  OK  ", 0, 2),
    STOP("Cancel", 1, 21),
    STOP("Autoscale", 2, 11),
    {},
};
// clang-format on

FORM &row(int r) {
    return plot_opts_form[r];
}

// The text cut to the field.
void set_text(char *buf, std::size_t size, const std::string &text) {
    // Without this test, size - 1 would wrap round to a huge number. A buffer of 12 keeps up to 11
    // characters, and the end mark is written by hand because string::copy adds none.
    if (size == 0) return;
    const std::size_t n = std::min(size - 1, text.size());
    text.copy(buf, n);
    buf[n] = '\0';
}
template <std::size_t N> void set_text(char (&buf)[N], const std::string &text) {
    set_text(buf, N, text);
}

// Selection state of a row, both before the form runs and while it runs.
void select(int r, int value) {
    // The default counts when the form starts and the other value while it runs, so both are set
    // and callers need not know which case they are in. No callback is run, which is why
    // need_background calls touch_background itself.
    row(r).default_selected = value;
    row(r).selected = value;
    row(r).update = 1;
}

void touched_text(int r) {
    row(r).update = 1;
}

// The name an output row shows for an image.
void show_name(int name_row, char (&buf)[IMG_LABEL_LEN + 2], IMAGE *img) {
    // The stitle is preferred when it is not empty; a null image blanks the row.
    std::string name = img ? (img->stitle[0] ? img->stitle : img->title) : "";
    // The limit follows the screen width: _ACmaxX of 1000 gives 1000 / 10 * 3 / 4 = 75 characters,
    // and a longer name is replaced as a whole instead of being cut.
    const int room = _ACmaxX / 10 * 3 / 4;
    if (static_cast<int>(name.size()) > room) name = "Too long to display";
    set_text(buf, name);
    row(name_row).width = std::max(40, static_cast<int>(name.size()));
    touched_text(name_row);
}

// Asks for an image and a row of it; false when none was chosen.
bool choose_image_row(int &inum, int &r) {
    // The dialog's window owns the two pick lists. inum and r are written only after both choices
    // have succeeded, so a cancelled one leaves the caller's values alone.
    MainWin *owner = opts_win ? opts_win->win_id.main_win : nullptr;
    const int picked = get_inum(inum, 3, owner);
    IMAGE *img = picked >= 0 ? get_image(picked) : nullptr;
    if (!img) return false;
    const int chosen = get_row(img, r, owner);
    // Refuses "ALL ROWS", which get_row reports as -1, as well as a cancelled list, since a
    // background or flat field is a single row.
    if (chosen < 0) return false;
    inum = picked;
    r = chosen;
    return true;
}

// Ticking the box asks for the image straight away, working on copies so that a cancelled choice
// keeps the former numbers.
void touch_flat_field(FORM *) {
    if (row(R_FF).selected) {
        int inum = ff_inum, r = ff_row;
        if (choose_image_row(inum, r)) {
            ff_inum = inum;
            ff_row = r;
            show_name(R_FF_NAME, ff_name, get_image(ff_inum));
            set_text(ff_row_str, std::to_string(ff_row + num_from_one));
            touched_text(R_FF_ROW);
        } else {
            select(R_FF, 0);
        }
    }
    // Tested afresh and not as an else, because a cancelled choice has just removed the tick
    // above. The image number itself is kept; apply looks at the tick first.
    if (!row(R_FF).selected) {
        show_name(R_FF_NAME, ff_name, nullptr);
        ff_row_str[0] = 0;
        touched_text(R_FF_ROW);
    }
}

void touch_background(FORM *) {
    if (row(R_BG).selected) {
        int inum = bg_inum, r = bg_row;
        if (choose_image_row(inum, r)) {
            bg_inum = inum;
            bg_row = r;
            show_name(R_BG_NAME, bg_name, get_image(bg_inum));
            set_text(bg_row_str, std::to_string(bg_row));
            touched_text(R_BG_ROW);
            // A newly chosen background starts with the fixed factor 1, whatever scaling was set
            // before.
            set_text(bg_scale_fixed, "1");
            touched_text(R_BG_FIXED);
            select(R_BG_SCALING, 0);
        } else {
            select(R_BG, 0);
        }
    }
    if (!row(R_BG).selected) {
        show_name(R_BG_NAME, bg_name, nullptr);
        bg_row_str[0] = 0;
        touched_text(R_BG_ROW);
    }
}

// Ticks the background (asking for its image) when none is chosen yet.
void need_background() {
    // Reached when a scaling field is changed first, so the image is asked for at that moment. If
    // that choice is cancelled, touch_background removes the tick again.
    if (get_image(bg_inum)) return;
    select(R_BG, 1);
    touch_background(&row(R_BG));
}

void touch_bg_scale_opt(FORM *) {
    need_background();
    // Read after need_background, which sets the scaling back to the fixed choice when it has just
    // brought in an image.
    const int choice = row(R_BG_SCALING).selected;
    char buf[32];
    // The channel limits are blanked because a fixed factor does not use them. The window's own
    // factor is offered if positive; otherwise, as with the -1 that stands for automatic scaling,
    // the field shows 1.
    if (choice == 0) {
        bg_scale_min[0] = bg_scale_max[0] = 0;
        std::snprintf(buf, sizeof buf, "%g",
                      opts_win && opts_win->bg_scale > 0 ? opts_win->bg_scale : 1.0);
        set_text(bg_scale_fixed, buf);
    } else if (choice == 1) {
        if (IMAGE *bg = get_image(bg_inum)) {
            // Limits already set in the window are offered again. Failing those, a stretch near
            // the right end is used: for 1024 channels, 1024 * 116 / 128 = 928 to 1024 * 124 / 128
            // = 992.
            const bool own = opts_win && opts_win->bg_scale_min_x >= 0;
            set_text(bg_scale_min,
                     std::to_string(own ? opts_win->bg_scale_min_x : bg->num_x * 116 / 128));
            set_text(bg_scale_max,
                     std::to_string(own ? opts_win->bg_scale_max_x : bg->num_x * 124 / 128));
        }
        bg_scale_fixed[0] = 0;
    } else {
        select(R_BG_SCALING, 1);
    }
    touched_text(R_BG_FIXED);
    touched_text(R_BG_LEFT);
    touched_text(R_BG_RIGHT);
}

// Typing a factor implies the fixed choice, just as typing a channel limit in touch_bg_pix implies
// the automatic one.
void touch_bg_scale(FORM *) {
    need_background();
    select(R_BG_SCALING, 0);
}

void touch_bg_pix(FORM *) {
    need_background();
    // Has to follow need_background, which may have put the choice back to fixed while bringing in
    // an image.
    select(R_BG_SCALING, 1);
}

// The channel field holds text only while Norm_Calib is chosen. A channel already typed is kept;
// an empty field gets the window's norm_row, or 0 if that is negative.
void touch_norm(FORM *) {
    if (row(R_NORM).selected != Norm_Calib) {
        cal_chan[0] = 0;
    } else if (!cal_chan[0]) {
        set_text(cal_chan,
                 std::to_string(opts_win && opts_win->norm_row >= 0 ? opts_win->norm_row : 0));
    }
    touched_text(R_CAL_CHAN);
}

// Typing a channel selects the normalisation that uses it, so that the number is not ignored on
// OK.
void touch_cal_chan(FORM *) {
    select(R_NORM, Norm_Calib);
}

void touch_log_min(FORM *) {
    select(R_LOG, 1);
}

// Loads the whole form from the window. Every choice is set in both directions, on and off,
// because the static form still holds what was left from its last use, perhaps for another window.
// An image number that no longer has an image is shown as none chosen.
void preset(WIN1D *wd) {
    if (IMAGE *ff = wd->flat_field_inum >= 0 ? get_image(wd->flat_field_inum) : nullptr) {
        select(R_FF, 1);
        show_name(R_FF_NAME, ff_name, ff);
        set_text(ff_row_str, std::to_string(wd->flat_field_row + num_from_one));
        ff_inum = wd->flat_field_inum;
        ff_row = wd->flat_field_row;
        select(R_FF_ANAL, wd->analyze_ff ? 1 : 0);
    } else {
        select(R_FF, 0);
        select(R_FF_ANAL, 0);
        show_name(R_FF_NAME, ff_name, nullptr);
        ff_row_str[0] = 0;
        ff_inum = -1;
        ff_row = 0;
    }
    bg_scale_chan[0] = 0;
    if (IMAGE *bg = wd->bg_inum >= 0 ? get_image(wd->bg_inum) : nullptr) {
        select(R_BG, 1);
        show_name(R_BG_NAME, bg_name, bg);
        set_text(bg_row_str, std::to_string(wd->bg_row));
        bg_inum = wd->bg_inum;
        bg_row = wd->bg_row;
        select(R_BG_ANAL, wd->analyze_bg ? 1 : 0);
        // A negative bg_scale is the mark for automatic scaling, written as -1 by apply; otherwise
        // it is the factor itself. Only the fields of the scaling in use are filled.
        if (wd->bg_scale < 0) {
            select(R_BG_SCALING, 1);
            set_text(bg_scale_min, std::to_string(wd->bg_scale_min_x));
            set_text(bg_scale_max, std::to_string(wd->bg_scale_max_x));
            bg_scale_fixed[0] = 0;
        } else {
            select(R_BG_SCALING, 0);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%g", wd->bg_scale);
            set_text(bg_scale_fixed, buf);
            bg_scale_min[0] = bg_scale_max[0] = 0;
        }
    } else {
        select(R_BG, 0);
        select(R_BG_ANAL, 0);
        show_name(R_BG_NAME, bg_name, nullptr);
        bg_row_str[0] = 0;
        bg_scale_fixed[0] = bg_scale_min[0] = bg_scale_max[0] = 0;
        select(R_BG_SCALING, 0);
        bg_inum = -1;
        bg_row = 0;
    }
    // Kept within the four choices of the radio box, so that an odd value in the window cannot
    // select a line that is not there.
    const int norm = std::clamp(wd->normalise, 0, 3);
    select(R_NORM, norm);
    select(R_NORM_ANAL, norm != Norm_None && wd->analyze_norm ? 1 : 0);
    if (norm == Norm_Calib)
        set_text(cal_chan, std::to_string(wd->norm_row));
    else
        cal_chan[0] = 0;
    select(R_LOG, wd->log_y ? 1 : 0);
    if (wd->log_y) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", wd->log_min);
        set_text(log_min_str, buf);
    } else {
        set_text(log_min_str, "1");
    }
    select(R_X_BINARY, wd->x_binary ? 1 : 0);
    select(R_Y_BINARY, wd->y_binary ? 1 : 0);
    select(R_LEGEND, wd->legend_on ? 1 : 0);
    // Smoothing runs over an odd number of channels: 2k and 2k + 1 both
    // show as 2k + 1.
    set_text(smooth_str, std::to_string(wd->smooth > 0 ? wd->smooth / 2 * 2 + 1 : 0));
    select(R_LOGIC, std::clamp(wd->logic_analyser_mode, 0, 2));
    select(R_WHITE, white_background);
}

// The number in a field of the form: an empty field reads as 0; text that
// is not one number (of the field's type) is refused, naming the field.
bool refused(const char *field, const char *text) {
    // Returns false so that callers can report and fail in one expression.
    std::printf("Plot options not applied: %s '%s' is not a number\n", field, text);
    return false;
}
bool decimal(const char *field, const char *text, int &v) {
    // The message is printed only when the conversion fails, since || stops at a success.
    return field_or_zero(text, v) || refused(field, text);
}
bool real(const char *field, const char *text, double &v) {
    return field_or_zero(text, v) || refused(field, text);
}

// The numbers of the fields the choices made use, read before anything
// changes: one that is not a number leaves the window as it was.
struct Typed {
    // Fields the choices leave out stay 0; apply reads a number only under the same choice that
    // made read_typed fill it.
    double bg_scale = 0, log_min = 0;
    int bg_lo = 0, bg_hi = 0, cal_chan = 0, smooth = 0;
};
// Text in a field that is not in use cannot hold up the OK: a bad log minimum matters only while
// Log is ticked. The smoothing field has no switch of its own and is read every time.
bool read_typed(Typed &t) {
    if (row(R_BG).selected && get_image(bg_inum)) {
        if (row(R_BG_SCALING).selected == 0) {
            if (!real("background scaling", bg_scale_fixed, t.bg_scale)) return false;
            // The factor is stored as a float, so one that fits only a double, such as 1E39, is
            // refused here before the conversion in apply.
            if (std::abs(t.bg_scale) > FLT_MAX)
                return refused("background scaling", bg_scale_fixed);
        }
        if (row(R_BG_SCALING).selected == 1 &&
            (!decimal("background left", bg_scale_min, t.bg_lo) ||
             !decimal("background right", bg_scale_max, t.bg_hi)))
            return false;
    }
    if (row(R_NORM).selected == Norm_Calib && !decimal("calibration channel", cal_chan, t.cal_chan))
        return false;
    if (row(R_LOG).selected && !real("log minimum", log_min_str, t.log_min)) return false;
    return decimal("smooth", smooth_str, t.smooth);
}

// Copies the form into the window. All numbers are read first, so a false result means nothing has
// been changed; after that point no step can fail.
bool apply(WIN1D *wd) {
    Typed typed;
    if (!read_typed(typed)) return false;
    wd->logic_analyser_mode = row(R_LOGIC).selected;
    // A ticked box counts only if the image still exists when OK is pressed; otherwise the flat
    // field is switched off with a message. The background is treated in the same way below.
    if (row(R_FF).selected && get_image(ff_inum)) {
        wd->flat_field_inum = ff_inum;
        wd->flat_field_row = ff_row;
        wd->analyze_ff = row(R_FF_ANAL).selected ? 1 : 0;
    } else {
        if (row(R_FF).selected) std::printf("Invalid division image\n");
        wd->flat_field_inum = -1;
        wd->analyze_ff = 0;
    }
    IMAGE *bg = row(R_BG).selected ? get_image(bg_inum) : nullptr;
    if (bg) {
        wd->bg_inum = bg_inum;
        wd->bg_row = bg_row;
        wd->analyze_bg = row(R_BG_ANAL).selected ? 1 : 0;
        switch (row(R_BG_SCALING).selected) {
        case 0:
            wd->bg_scale = static_cast<float>(typed.bg_scale);
            break;
        case 1: {
            wd->bg_scale = -1;
            int lo = typed.bg_lo, hi = typed.bg_hi;
            // The limits are put in order first, then brought into the image. For 1024 channels,
            // typing 2000 and 900 gives 900 to 1023, and 3000 with 2000 gives 1022 to 1023. Two
            // negative limits become 0 and 1.
            if (lo > hi) std::swap(lo, hi);
            if (lo < 0) lo = 0;
            if (hi < 0) hi = 1;
            if (lo >= bg->num_x) lo = bg->num_x - 2;
            if (hi >= bg->num_x) hi = bg->num_x - 1;
            wd->bg_scale_min_x = lo;
            wd->bg_scale_max_x = hi;
            break;
        }
        default:
            std::printf("Not Implemented YET\n");
            wd->bg_scale = -1;
        }
    } else {
        if (row(R_BG).selected) std::printf("Invalid background image\n");
        wd->bg_inum = -1;
        wd->analyze_bg = 0;
    }
    wd->normalise = row(R_NORM).selected;
    if (wd->normalise != Norm_None) {
        // The normalisation range covers the whole width of the first curve, so without a curve
        // that has an image there is no range and normalising is switched off.
        const CURVE_DEF *first = get_first_c(wd);
        if (!first || !first->img) {
            wd->normalise = Norm_None;
        } else {
            wd->norm_min_x = 0;
            wd->norm_max_x = first->img->num_x - 1;
            wd->analyze_norm = row(R_NORM_ANAL).selected ? 1 : 0;
        }
        // norm_row changes only for this choice, so under the other kinds the last channel stays
        // in the window and touch_norm can offer it again.
        if (wd->normalise == Norm_Calib) wd->norm_row = typed.cal_chan;
    }
    wd->log_y = row(R_LOG).selected ? 1 : 0;
    // With Log off the window keeps its former minimum.
    if (wd->log_y) wd->log_min = typed.log_min;
    wd->x_binary = row(R_X_BINARY).selected ? 1 : 0;
    wd->y_binary = row(R_Y_BINARY).selected ? 1 : 0;
    wd->legend_on = row(R_LEGEND).selected ? 1 : 0;
    // Stored as typed: 4 stays 4 here, and preset shows it as 4 / 2 * 2 + 1 = 5 the next time the
    // dialog opens.
    wd->smooth = typed.smooth;
    white_background = row(R_WHITE).selected ? 1 : 0;
    // Both colours are globals and not part of wd, so the choice is not limited to the window
    // being edited.
    col_grf_back = white_background ? 239 : 0;
    col_grf_text = white_background ? 0 : 241;
    return true;
}

// The lambda's parameter is named mw, and the call text passed to the macro has to use exactly
// that name.
#define MW_ITEM(text, call)                                                                        \
    {                                                                                              \
        item, text, nullptr, [](void *mw) { call; }, nullptr, nullptr, nullptr                     \
    }
#define END                                                                                        \
    { endmenu, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr }

} // namespace

// clang-format off
MENU curve_process[] = {
    MW_ITEM("Normalise", normalise1d(static_cast<MainWin *>(mw))),
    MW_ITEM("Superimpose wires", superimpose1d(static_cast<MainWin *>(mw))),
    MW_ITEM("+", binary_op(static_cast<MainWin *>(mw), 0)),
    MW_ITEM("-", binary_op(static_cast<MainWin *>(mw), 1)),
    MW_ITEM("*", binary_op(static_cast<MainWin *>(mw), 2)),
    MW_ITEM("/", binary_op(static_cast<MainWin *>(mw), 3)),
    END,
};

// These tables carry no count, so the END entry has to stay last.
MENU write_menu1d[] = {
    MW_ITEM("One Image", write_one_image(static_cast<MainWin *>(mw))),
    MW_ITEM("One Curve", write_one(static_cast<MainWin *>(mw))),
    MW_ITEM("Several Curves (in one file)", write_several(static_cast<MainWin *>(mw))),
    MW_ITEM("All curves/images", write_all_curves(static_cast<MainWin *>(mw))),
    END,
};
// clang-format on

int plot_options(MainWin *mwp) {
    // Fills the form from the window, runs it, and on OK or Autoscale applies the choices and
    // redraws. Returns 0 after drawing, 1 without a graph, and a negative value when the form was
    // cancelled, a number was refused or the window had gone.
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    // Set before the form runs because its callbacks receive only a FORM and find the window's
    // present values and the owner of their pick lists through this pointer.
    opts_win = wd;
    preset(wd);
    const int r = pick_form(plot_opts_form, mwp ? mwp : wd->win_id.main_win);
    // The window may have gone while the form ran.
    const bool alive = opts_win == wd && cur_win1d == wd;
    // Cleared ahead of every return below, so no pointer to this window outlasts the dialog.
    // Before that, only pointers were compared, since wd may no longer be readable.
    opts_win = nullptr;
    if (r < 0) return r;
    // The order matters: apply comes last, so it runs neither after Cancel nor on a window that
    // has gone.
    if (r == 1 || !alive || !apply(wd)) return -1;
    // Scaling comes after apply, so it works with the options just set.
    if (r == 2) auto_scale_1d(wd);
    plot_1d(wd);
    return 0;
}

// Reads the title from standard input and waits there until a line has been typed. End of input
// before any text returns 1 and keeps the old title.
int chng_title(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    std::printf("Old title = %s\n", wd->title.c_str());
    std::printf("Enter new title : ");
    std::fflush(stdout);
    int ch = 0;
    // Skips blanks and line ends, including one left over from earlier input, so an empty line
    // does not end the question and the title has at least one character.
    do {
        ch = std::getchar();
    } while (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r');
    if (ch == EOF) return 1;
    std::string title(1, static_cast<char>(ch));
    std::size_t dropped = 0;
    // The rest of the line is read even when the title is full, so that it is not left for the
    // next reader. Were WIN1D_TITLE_MAX 80, a line of 90 characters would keep 80 and report 10
    // dropped.
    while ((ch = std::getchar()) != EOF && ch != '\n') {
        if (title.size() < WIN1D_TITLE_MAX)
            title.push_back(static_cast<char>(ch));
        else
            ++dropped;
    }
    if (dropped)
        std::printf("Title cut to %zu characters (%zu more dropped)\n", WIN1D_TITLE_MAX, dropped);
    wd->title = title;
    // Cleared so that the typed title no longer counts as an automatic one.
    wd->auto_title = 0;
    plot_1d(wd);
    return 0;
}

// Reduces the graph to one curve shown as PLOT_PXR_TIMES and removes all the others from the
// window. Returns 1 without changes if there is no graph or the curve choice gives nothing.
int curve_opt_pxr_times(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    CurveSet set;
    if (get_curves(wd, nullptr, mwp ? mwp : wd->win_id.main_win, &set) <= 0) return 1;
    int keep = -1;
    // Takes the lowest ticked slot that holds an image: with 2 and 5 ticked, 2 is kept and 5 is
    // cleared along with the rest.
    for (int c = 0; c < VY_MAX_CURVES && keep < 0; ++c)
        if (get_curve_set(&set, c) && wd->curve[static_cast<std::size_t>(c)].img) keep = c;
    // Nothing ticked: every curve stays as it was.
    if (keep < 0) {
        plot_1d(wd);
        return 0;
    }
    for (int c = 0; c < VY_MAX_CURVES; ++c) {
        CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
        if (!cd.img) continue;
        if (c == keep) {
            cd.plot_type = PLOT_PXR_TIMES;
            continue;
        }
        // The region is released before the slot is overwritten, because its tag is stored only in
        // the record that the next line resets.
        if (cd.tag >= 0) ms_relreg(cd.tag);
        cd = CURVE_DEF{};
    }
    auto_scale_1d(wd);
    plot_1d(wd);
    return 0;
}

// The dialog works on wd itself; its result is not looked at, and the graph is redrawn however it
// ended.
int curve_options_dialog_top(MainWin *mwp) {
    WIN1D *wd = graph_of(mwp);
    if (!wd) return 1;
    curve_options_dialog(mwp ? mwp : wd->win_id.main_win, wd);
    plot_1d(wd);
    return 0;
}
