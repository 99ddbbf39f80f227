// Colour scaling of 2D views beyond the automatic one: typed ranges through
// the manual-scaling forms, multiplying the range, forcing a float image
// that holds whole numbers to be scaled as floats, and showing another
// image of the same size in a view.

#include "common/checked_number.h"
#include "vyld/forms/form_number.h"
#include "vyld/forms/pick_form.h"
#include "vyld/frame/main_win.h"
#include "vyld/store/image_pickers.h"
#include "vyld/views/image2d/view2d.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::size_t kValLen = 14;
char min_val[kValLen + 1];
char max_val[kValLen + 1];

bool is_float(const WIN2D *wd) {
    return scales_as_real(wd);
}

// Decimal, or hexadecimal after "0x".
constexpr const char *int_keys = "0123456789+-xXabcdefABCDEF";

// clang-format off
FORM man_scale_float_form[] = {
    {.type = form_kind::title, .text = "Enter Manual Scaling for Floating point data"},
    {.type = form_kind::text, .text = "This is a floating image.  It cannot be displayed directly", .y = 6},
    {.type = form_kind::text, .text = "I can display it by converting to an int (with scaling)", .y = 5},
    {.type = form_kind::text_entry, .text = "Min ", .key_mask = "0123456789+-.E", .width = 12,
     .default_text = min_val, .text_entry = std::span<char>(min_val), .y = 4},
    {.type = form_kind::text_entry, .text = "Max ", .key_mask = "0123456789+-.E", .width = 12,
     .default_text = max_val, .text_entry = std::span<char>(max_val), .y = 3},
    {.type = form_kind::stop_button, .text = "   OK    ", .default_selected = 0, .x = 0, .y = 0, .stop_now = 1},
    {.type = form_kind::stop_button, .text = "Autoscale", .default_selected = 1, .x = 6, .y = 0, .stop_now = 1},
    {.type = form_kind::stop_button, .text = " Cancel  ", .default_selected = 2, .x = 12, .y = 0, .stop_now = 1},
    {},
};

FORM man_scale_int_form[] = {
    {.type = form_kind::title, .text = "Enter Manual Scaling for Integer data"},
    {.type = form_kind::text_entry, .text = "Min ", .key_mask = int_keys, .width = 12,
     .default_text = min_val, .text_entry = std::span<char>(min_val), .y = 4},
    {.type = form_kind::text_entry, .text = "Max ", .key_mask = int_keys, .width = 12,
     .default_text = max_val, .text_entry = std::span<char>(max_val), .y = 3},
    {.type = form_kind::stop_button, .text = "   OK    ", .default_selected = 0, .x = 0, .y = 0, .stop_now = 1},
    {.type = form_kind::stop_button, .text = "Autoscale", .default_selected = 1, .x = 7, .y = 0, .stop_now = 1},
    {.type = form_kind::stop_button, .text = " Cancel  ", .default_selected = 2, .x = 14, .y = 0, .stop_now = 1},
    {},
};
// clang-format on

// A typed integer whose base follows its prefix (0x hexadecimal, a
// leading 0 octal); false when it is no number or lies beyond 32 bits.
bool read_dlong(const char *text, DLong *out) {
    int v = 0;
    if (!ko::parse_integer(text, v, 0)) return false;
    *out = static_cast<DLong>(v);
    return true;
}

// The float conversion that spreads min..max over the image colours, in
// double for the typed bounds of any double image: halves keep the span of
// two finite ends finite.  A range of no width is taken as a range of one.
void float_scale(WIN2D *wd, double min, double max) {
    const double half_span = 0.5 * max - 0.5 * min;
    const double slope =
        half_span != 0 ? 0.5 * VY_MAX_IMAGE_COLOUR / half_span : double{VY_MAX_IMAGE_COLOUR};
    wd->max_disp = VY_MAX_IMAGE_COLOUR;
    wd->min_disp = 0;
    wd->img->float2i_m = slope;
    wd->img->float2i_c = -min * slope;
    wd->float_flags |= 2;
}

MainWin *main_of(WIN2D *wd) {
    return wd ? wd->win_id.main_win : nullptr;
}

void refuse_size() {
    std::printf("Images are not the same  size, so cannot be displayed in same  state\n");
    std::printf("Use banner menu to read  in new image\n");
}

} // namespace

int manual_scale_2d(WIN2D *wd) {
    if (!wd || !wd->img) return -1;
    MainWin *mw = main_of(wd);
    if (is_float(wd)) {
        std::snprintf(min_val, sizeof min_val, "0.0");
        std::snprintf(max_val, sizeof max_val, "0.0");
        for (;;) {
            const int r = pick_form(man_scale_float_form, mw);
            if (r < 0) return -1;
            if (r == 1) auto_scale_2d(wd);
            if (r != 0) return 0;
            double lo = 0, hi = 0;
            if (form_number("Min", min_val, lo) && form_number("Max", max_val, hi)) {
                float_scale(wd, lo, hi);
                return 0;
            }
            // A text that is no number: the form comes back as typed.
        }
    }
    std::snprintf(min_val, sizeof min_val, "%d", wd->min_disp);
    std::snprintf(max_val, sizeof max_val, "%d", wd->max_disp);
    for (;;) {
        const int r = pick_form(man_scale_int_form, mw);
        if (r < 0) return -1;
        if (r == 1) auto_scale_2d(wd);
        if (r != 0) return 0;
        DLong lo = 0, hi = 0;
        if (read_dlong(min_val, &lo) && read_dlong(max_val, &hi)) {
            wd->min_disp = lo;
            wd->max_disp = hi;
            return 0;
        }
        // A range beyond 32 bits would wrap: the form comes back as typed.
        std::printf("Min and Max must lie within %d to %d\n", INT_MIN, INT_MAX);
    }
}

int rescale(MainWin *mwp, double scale) {
    WIN2D *wd = addressed_2d(mwp);
    if (!wd || !wd->img) return 0;
    IMAGE *img = wd->img;
    if (is_float(wd) && (wd->float_flags & 2)) {
        // Keep the value shown with colour 0; scale the full-colour value.
        const double z = -img->float2i_c / img->float2i_m;
        img->float2i_m = img->float2i_m / scale;
        img->float2i_c = -img->float2i_m * z;
    } else {
        // Saturates at the 32-bit range instead of wrapping.
        wd->max_disp = float_to_dlong(std::trunc(static_cast<double>(wd->max_disp) * scale));
    }
    replot_2d(0, 0, 1);
    return 0;
}

int rescale_auto(MainWin *mwp) {
    if (WIN2D *wd = addressed_2d(mwp)) {
        auto_scale_2d(wd);
        replot_2d(0, 0, 1);
    }
    return 0;
}

int rescale_manual(MainWin *mwp) {
    if (WIN2D *wd = addressed_2d(mwp)) {
        manual_scale_2d(wd);
        replot_2d(0, 0, 1);
    }
    return 0;
}

int rescale_x10(MainWin *mwp) {
    return rescale(mwp, 10.0);
}

int rescale_x2(MainWin *mwp) {
    return rescale(mwp, 2.0);
}

int rescale_div10(MainWin *mwp) {
    return rescale(mwp, 0.1);
}

int rescale_div2(MainWin *mwp) {
    return rescale(mwp, 0.5);
}

int force_int_as_float_on(MainWin *mwp) {
    if (WIN2D *wd = addressed_2d(mwp)) wd->float_flags |= 1;
    return 0;
}

int force_int_as_float_off(MainWin *mwp) {
    if (WIN2D *wd = addressed_2d(mwp)) wd->float_flags &= ~1;
    return 0;
}

namespace {

// The chosen image of the view's size, or null after saying why not.
IMAGE *pick_same_size(WIN2D *wd, MainWin *mwp) {
    const int inum = get_inum(-1, 1, mwp ? mwp : main_of(wd));
    IMAGE *img = inum >= 0 ? get_image(inum) : nullptr;
    if (!img) return nullptr;
    if (img->num_x != wd->img->num_x || img->num_y != wd->img->num_y) {
        refuse_size();
        return nullptr;
    }
    return img;
}

} // namespace

void show_in_view_and_sibling(WIN2D *wd, IMAGE *img) {
    wd->img = img;
    plot2d_text(wd);
    plot_2d(wd, 1, 0);
    if (WIN2D *sibling = as_win2d(wd->sibling)) {
        hide_cont2d(wd);
        sibling->img = img;
        sibling->max_disp = wd->max_disp;
        sibling->min_disp = wd->min_disp;
        plot2d_text(sibling);
        plot_2d(sibling, 1, 0);
        show_cont2d(wd);
    }
}

int chng_img_same(MainWin *mwp) {
    WIN2D *wd = addressed_2d(mwp);
    if (!wd || !wd->img) return 1;
    IMAGE *img = pick_same_size(wd, mwp);
    if (!img) return 1;
    show_in_view_and_sibling(wd, img);
    return 0;
}

int chng_img_auto(MainWin *mwp) {
    WIN2D *wd = addressed_2d(mwp);
    if (!wd || !wd->img) return 1;
    IMAGE *img = pick_same_size(wd, mwp);
    if (!img) return 1;
    wd->img = img;
    plot2d_text(wd);
    auto_scale_2d(wd);
    replot_2d(0, 0, 1);
    return 0;
}

int redisp_2d_pal(MainWin *mwp) {
    WIN2D *wd = addressed_2d(mwp);
    if (!wd || !wd->img) return -1;
    return dis_2d_pal(wd->img->inum, 1, 1, mwp);
}

int pick_one_2d_image(MainWin *mw) {
    return get_inum(-1, 1, mw);
}
