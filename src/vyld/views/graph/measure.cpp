// Measurements of one curve of a graph window over an x range (peak: sum,
// mean, centroid and width; flood: sum, mean, extremes, standard deviation
// and the non-uniformity figures), the manual measurement of a dragged
// box, the rectangle markers, and the region drag that lets the user
// choose an x range with the mouse.

#include "vyld/views/graph/graph.h"

#include "vyld/drawing/regions.h"
#include "vyld/forms/form_number.h"
#include "vyld/forms/pick_form.h"
#include "vyld/forms/pick_list.h"
#include "vyld/frame/main_win.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Outcome of the last region drag: end_region sets it to 1 for a left release and 0 for a right
// one, and get_region turns it into its return value once the loop has ended.
int box_valid = 0;
int region_drag_type = 1;
// Non-null exactly while get_region waits for a drag, so it also serves as the guard against
// starting a second one.
GMainLoop *region_loop = nullptr;
// The drag handlers take their window from here, not from the region argument; null outside a
// drag, which makes start_region do nothing.
WIN1D *region_win = nullptr;

// The window of an operation (cur_win1d without a main window).
WIN1D *measured(MainWin *mwp) {
    // More than a lookup: with a main window given, graph_of also makes its graph cur_win1d, and
    // get_region works on cur_win1d. The callers that drag a region therefore call this first.
    return graph_of(mwp);
}

// The correction mask the window's analysis flags ask for.
int analysis_mask(const WIN1D *wd) {
    // One bit for each correction, so they combine freely: background and normalisation without
    // flat field give 1 + 4 = 5.
    return (wd->analyze_bg ? 1 : 0) | (wd->analyze_ff ? 2 : 0) | (wd->analyze_norm ? 4 : 0);
}

// The corrected values of channels x1..x2 of curve c, ordered and cut to
// the image (a range dragged past either end is measured up to it); null
// after a message box when the image is gone.
const float *measured_values(WIN1D *wd, int c, int &x1, int &x2, std::vector<float> &buf) {
    if (c < 0 || c >= VY_MAX_CURVES) return nullptr;
    const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
    IMAGE *img = cd.img;
    if (!img) return nullptr;
    if (x1 == -1) {
        x1 = 0;
        x2 = img->num_x - 1;
    } else if (x1 > x2) {
        std::swap(x1, x2);
    }
    // The swap has to come before the cut. On 100 channels a drag from 120 to -5 becomes -5 to 120
    // and then 0 to 99. A range wholly past the end, 120 to 150, shrinks to the single channel 99,
    // so n is at least 1 for an image that has channels.
    x1 = std::clamp(x1, 0, img->num_x - 1);
    x2 = std::clamp(x2, 0, img->num_x - 1);
    const int mask = analysis_mask(wd);
    if (refresh_image(img, wd->win_id.main_win) < 0) return nullptr;
    const int n = x2 - x1 + 1;
    // The buffer is sized only when a correction needs room; otherwise it stays empty and null is
    // passed. It belongs to the caller because the returned pointer may point into it and must
    // stay usable for the caller's whole loop.
    if (need_corr_buff(wd, mask)) buf.resize(static_cast<std::size_t>(n));
    return get_corrected1d(wd, c, x1, n, mask, buf.empty() ? nullptr : buf.data());
}

// Both analyses call this on each way out, failed or not, so no image pointer stays behind in
// img_used.
void clear_used() {
    for (IMAGE *&u : img_used) u = nullptr;
}

// The name a result box gives an image.
const char *box_name(const IMAGE *img) {
    // A title of exactly 40 characters is still shown in full; a longer one gives way to the short
    // title only if there is one. The console output prints the full title in either case.
    return std::char_traits<char>::length(img->title) > 40 && img->stitle[0] ? img->stitle
                                                                             : img->title;
}

// The curve measured, picked without an owner; -1 when none.
int measured_curve(WIN1D *wd) {
    // With just one curve in the window get_curve returns it at once, so the user sees a list only
    // when there is a choice to make.
    const int c = get_curve(wd, nullptr, nullptr);
    if (c < 0 || !wd->curve[static_cast<std::size_t>(c)].img) return -1;
    return c;
}

// The range of a finished drag in graph x units, truncated toward zero.
void drag_range(WIN1D *wd, int &x1, int &x2) {
    double gx1 = 0, gy1 = 0, gx2 = 0, gy2 = 0;
    scrn2graph(wd, mouse_dx, mouse_dy, &gx1, &gy1);
    scrn2graph(wd, mouse_ux, mouse_uy, &gx2, &gy2);
    // Truncation turns 12.9 into 12 and -0.5 into 0. A drag from right to left leaves x1 above x2,
    // which measured_values later puts in order.
    x1 = static_cast<int>(gx1);
    x2 = static_cast<int>(gx2);
}

// ---- Region drag.

int start_region(void *, void *, GdkEventButton *) {
    if (region_win) ACsetdrag(region_drag_type, region_win->win_id, mouse_dx, mouse_dy, 0, 0);
    return 0;
}

// Shared end of a region drag. The outline is removed while region_win is still set, the layer
// opened by modal_region is taken off, and the result is stored before the loop is told to quit,
// since get_region reads it right after.
void end_region(int valid) {
    if (region_win) ACsetdrag(0, region_win->win_id, 0, 0, 0, 0);
    ms_oldreg();
    box_valid = valid;
    if (region_loop) g_main_loop_quit(region_loop);
}

int take_box(void *, void *, GdkEventButton *) {
    end_region(1);
    return 0;
}

// A right release abandons the drag: get_region then returns 1 and nothing is measured.
int quit_box(void *, void *, GdkEventButton *) {
    end_region(0);
    return 0;
}

// A region over the window's picture area in a new layer, with a
// cross-hair over the curve area.
MS_REGION *modal_region(WIN1D *wd) {
    ms_newreg();
    // The cross-hair spans the curve area (cv_ bounds), but the region defined next spans the
    // larger ps_ bounds, so a drag may begin or end outside the axes.
    ACsetdrag(3, wd->win_id, wd->cv_xl, wd->cv_yl, wd->cv_xr, wd->cv_yu);
    const int tag = ms_defreg(wd->ps_xl, wd->ps_yl, wd->ps_xr, wd->ps_yu);
    MS_REGION *r = tag >= 0 ? (*regions)[static_cast<std::size_t>(tag)] : nullptr;
    if (!r) return nullptr;
    // The handlers of the manual measurement and of the markers get this back as their first
    // argument and cast it to WIN1D, so it must be the window itself.
    r->arg = wd;
    r->win_id = wd->win_id;
    return r;
}

// ---- Manual measurement and marker drag.

int start_rect_x1d(void *vp, void *, GdkEventButton *) {
    auto *wd = static_cast<WIN1D *>(vp);
    ACsetdrag(5, wd->win_id, mouse_dx, mouse_dy, 0, 0);
    return 0;
}

// Prints the two corners and their signed difference in graph units: a drag from x = 10 to x = 4
// reports Delta X = -6. It changes nothing in the window, so the repeated mode can call it any
// number of times.
void anal_man(WIN1D *wd) {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    scrn2graph(wd, mouse_dx, mouse_dy, &x1, &y1);
    scrn2graph(wd, mouse_ux, mouse_uy, &x2, &y2);
    std::printf("Region selected = (%g, %g) to (%g, %g)\n", x1, y1, x2, y2);
    std::printf("Delta X = %g, Delta Y = %g\n", x2 - x1, y2 - y1);
    std::fflush(stdout);
}

// Release handler of the single measurement. It takes the layer off itself, so the window's
// ordinary mouse actions are back after one box.
int oneoff_anal_man(void *vp, void *, GdkEventButton *) {
    auto *wd = static_cast<WIN1D *>(vp);
    ACsetdrag(0, wd->win_id, 0, 0, 0, 0);
    ms_oldreg();
    anal_man(wd);
    return 0;
}

// Puts the cross-hair back in place of the box outline and leaves the layer up, so the next press
// starts another box. Only finish_anal_man ends this mode.
int repeat_anal_man(void *vp, void *, GdkEventButton *) {
    auto *wd = static_cast<WIN1D *>(vp);
    ACsetdrag(3, wd->win_id, wd->cv_xl, wd->cv_yl, wd->cv_xr, wd->cv_yu);
    anal_man(wd);
    return 0;
}

int finish_anal_man(void *vp, void *, GdkEventButton *) {
    auto *wd = static_cast<WIN1D *>(vp);
    ACsetdrag(0, wd->win_id, 0, 0, 0, 0);
    ms_oldreg();
    return 0;
}

// Accepts the corners in any order and stores them sorted, so mark_xl <= mark_xr and mark_yl <=
// mark_yu hold for finite values: 30 and 10 are kept as 10 and 30. Dragged and typed markers both
// come through here.
void store_markers(WIN1D *wd, double l, double r, double lo, double up) {
    wd->mark_xl = std::min(l, r);
    wd->mark_xr = std::max(l, r);
    wd->mark_yl = std::min(lo, up);
    wd->mark_yu = std::max(lo, up);
    wd->markers_on = 1;
    plot_1d(wd);
}

// The outline and the layer go before the markers are stored, because store_markers redraws the
// window.
int set_markers(void *vp, void *, GdkEventButton *) {
    auto *wd = static_cast<WIN1D *>(vp);
    ACsetdrag(0, wd->win_id, 0, 0, 0, 0);
    ms_oldreg();
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    scrn2graph(wd, mouse_dx, mouse_dy, &x1, &y1);
    scrn2graph(wd, mouse_ux, mouse_uy, &x2, &y2);
    store_markers(wd, x1, x2, y1, y2);
    return 0;
}

// A right release leaves the markers as they were before the drag.
int quit_markers(void *vp, void *, GdkEventButton *) {
    auto *wd = static_cast<WIN1D *>(vp);
    ACsetdrag(0, wd->win_id, 0, 0, 0, 0);
    ms_oldreg();
    return 0;
}

// Room for the 20 characters of a form field and the closing zero. The form keeps pointers to
// these arrays, so they have to be static.
char def_left[21], def_right[21], def_lower[21], def_upper[21];
char left[21], right[21], lower[21], upper[21];

// Matches what %G writes into the defaults, which uses a capital E: 1234567 appears as 1.23457E+06
// and can be edited as it stands.
constexpr const char *kMarkKeys = "0123456789+-.E";
// clang-format off
FORM marker_form[] = {
    {.type = form_kind::title, .text = "Markers"},
    {.type = form_kind::text_entry, .text = "Left  ", .key_mask = kMarkKeys, .width = 20,
     .default_text = def_left, .text_entry = std::span<char>(left), .y = 5},
    {.type = form_kind::text_entry, .text = "Right ", .key_mask = kMarkKeys, .width = 20,
     .default_text = def_right, .text_entry = std::span<char>(right), .y = 4},
    {.type = form_kind::text_entry, .text = "Lower ", .key_mask = kMarkKeys, .width = 20,
     .default_text = def_lower, .text_entry = std::span<char>(lower), .y = 3},
    {.type = form_kind::text_entry, .text = "Upper ", .key_mask = kMarkKeys, .width = 20,
     .default_text = def_upper, .text_entry = std::span<char>(upper), .y = 2},
    {.type = form_kind::stop_button, .text = "  OK  ", .default_selected = 0, .x = 0, .y = 0, .stop_now = 1},
    {.type = form_kind::stop_button, .text = "Cancel", .default_selected = 1, .x = 6, .y = 0, .stop_now = 1},
    {},
};
// clang-format on

#define MW_ITEM(text, call)                                                                        \
    {                                                                                              \
        item, text, nullptr, [](void *mw) { call; }, nullptr, nullptr, nullptr                     \
    }
#define DIV                                                                                        \
    { divider, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr }
// The tables carry no length, so this entry has to come last in each of them.
#define END                                                                                        \
    { endmenu, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr }
// Refers to the lambda parameter inside MW_ITEM and has no meaning elsewhere. That lambda captures
// nothing, so a call in a table can use only MW, constants and globals.
#define MW static_cast<MainWin *>(mw)

} // namespace

namespace graph1d {

// The order of the test matters: measured makes the graph of mwp current, and get_region then
// drags in that window. A cancelled drag returns 1 without measuring.
int anal_peak_area(MainWin *mwp) {
    int x1 = 0, x2 = 0;
    if (!measured(mwp) || get_region(1, &x1, &x2) != 0) return 1;
    return anal_peak(mwp, x1, x2);
}

int anal_flat_area(MainWin *mwp) {
    int x1 = 0, x2 = 0;
    if (!measured(mwp) || get_region(1, &x1, &x2) != 0) return 1;
    return anal_flat(mwp, x1, x2);
}

// Goes on until get_region fails, normally through a right release. The result of each measurement
// is ignored, so one that fails does not end the series.
int anal_peak_mode(MainWin *mwp) {
    int x1 = 0, x2 = 0;
    if (!measured(mwp)) return 1;
    while (get_region(1, &x1, &x2) == 0) anal_peak(mwp, x1, x2);
    return 1;
}

int anal_flat_mode(MainWin *mwp) {
    int x1 = 0, x2 = 0;
    if (!measured(mwp)) return 1;
    while (get_region(1, &x1, &x2) == 0) anal_flat(mwp, x1, x2);
    return 1;
}

} // namespace graph1d

// clang-format off
MENU calc_menu1d[] = {
    MW_ITEM("Measure Peak posn, in area", graph1d::anal_peak_area(MW)),
    MW_ITEM("Measure Peak posn, whole image", anal_peak(MW, 0, -1)),
    MW_ITEM("Measure Peak posn, repeated", graph1d::anal_peak_mode(MW)),
    DIV,
    MW_ITEM("Measure Flood DNL, in area", graph1d::anal_flat_area(MW)),
    MW_ITEM("Measure Flood DNL, whole image", anal_flat(MW, 0, -1)),
    MW_ITEM("Measure Flood DNL, repeated", graph1d::anal_flat_mode(MW)),
    DIV,
    MW_ITEM("Measure Manually, Once", anal_man_once(MW)),
    MW_ITEM("Measure Manually, Repeated", anal_man_mode(MW)),
    END,
};

MENU markers_menu1d[] = {
    MW_ITEM("Drag  Markers", drag_set_markers(MW)),
    MW_ITEM("Enter Markers", man_set_markers(MW)),
    MW_ITEM("Clear Markers", hide_markers(MW)),
    END,
};
// clang-format on

int get_region(int drag_kind, int *x1, int *x2) {
    WIN1D *wd = cur_win1d;
    // Events are still handled while a drag waits, so a menu entry could call this again; a second
    // drag would overwrite region_win and region_loop under the first.
    if (!wd || region_loop) return 1;
    region_drag_type = drag_kind;
    MS_REGION *r = modal_region(wd);
    if (!r) {
        // modal_region has already opened its layer when it fails to define the region, so the
        // layer is taken off here.
        ms_oldreg();
        return 1;
    }
    r->b1d_func = start_region;
    r->b1u_func = take_box;
    r->b3u_func = quit_box;
    ms_capture = r;
    region_win = wd;
    // A nested loop on the default context: the call blocks here as if it were modal while the
    // program goes on drawing and handling the mouse. It ends when take_box or quit_box calls
    // end_region.
    region_loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(region_loop);
    g_main_loop_unref(region_loop);
    region_loop = nullptr;
    region_win = nullptr;
    // The window may have gone while the drag ran.
    if (cur_win1d != wd) return 1;
    // The range is written even when the drag was cancelled, so callers must look at the return
    // value before using it.
    drag_range(wd, *x1, *x2);
    return box_valid ? 0 : 1;
}

// The range is passed by value and cut inside, so the caller does not see the cut. On failure *ans
// is left untouched and -1 is returned.
int analyze_peak_1d(WIN1D *wd, int c, int x1, int x2, ANS_PEAK *ans) {
    std::vector<float> buf;
    const float *z = wd ? measured_values(wd, c, x1, x2, buf) : nullptr;
    if (!z) {
        clear_used();
        return -1;
    }
    // Sums for the moments about x = 0. Values 1, 2, 1 in channels 10 to 12 give S = 4, Sx = 44
    // and Sxx = 486, hence a centroid of 11, a variance of 121.5 - 121 = 0.5 and a width of about
    // 0.707.
    double S = 0, Sx = 0, Sxx = 0;
    for (int x = x1; x <= x2; ++x) {
        const double v = z[x - x1];
        S += v;
        Sx += x * v;
        // The cast comes before the product because x * x as a 32-bit int would overflow above
        // channel 46340.
        Sxx += static_cast<double>(x) * x * v;
    }
    const int n = x2 - x1 + 1;
    *ans = ANS_PEAK{};
    ans->mean = S / n;
    ans->total = S;
    // Without a net sum there is no centroid, so -1 marks both figures as undefined; total and
    // mean remain valid.
    if (S == 0) {
        ans->mean_x = ans->wid_x = -1;
        std::printf("Dividing by zero not defined\n");
    } else {
        ans->mean_x = Sx / S;
        const double v = Sxx / S - ans->mean_x * ans->mean_x;
        // Negative values can make the variance negative: -1, 3, -1 in channels 0 to 2 give S = 1,
        // a centroid of 1 and v = -2. The width is then reported as 0 and the centroid is kept.
        if (v < 0) {
            std::printf("Width is not defined for this data\n");
            ans->wid_x = 0;
        } else {
            ans->wid_x = std::sqrt(v);
        }
    }
    clear_used();
    return 0;
}

int analyze_flat_1d(WIN1D *wd, int c, int x1, int x2, ANS_FLAT *ans) {
    std::vector<float> buf;
    const float *z = wd ? measured_values(wd, c, x1, x2, buf) : nullptr;
    if (!z) {
        clear_used();
        return -1;
    }
    const int n = x2 - x1 + 1;
    // The extremes start at the opposite ends of the float range, so the first channel replaces
    // both.
    double lo = FLT_MAX, hi = -FLT_MAX, S = 0, Szz = 0;
    for (int i = 0; i < n; ++i) {
        const double v = z[i];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        S += v;
        Szz += v * v;
    }
    *ans = ANS_FLAT{};
    ans->mean = S / n;
    // Divides by n, not n - 1: values 2, 4, 4, 6 have mean 4 and variance 72 / 4 - 16 = 2. For
    // constant data rounding can push this just below zero, which the test turns into a deviation
    // of 0.
    const double var = Szz / n - ans->mean * ans->mean;
    if (var < 0) {
        std::printf("Variance is negative so SD is not defined\n");
        ans->sd = 0;
    } else {
        ans->sd = std::sqrt(var);
    }
    ans->total = S;
    ans->min = lo;
    ans->max = hi;
    clear_used();
    return 0;
}

int anal_peak(MainWin *mwp, int x1, int x2) {
    WIN1D *wd = measured(mwp);
    if (!wd) return 1;
    const int c = measured_curve(wd);
    if (c < 0) return 1;
    IMAGE *img = wd->curve[static_cast<std::size_t>(c)].img;
    // A negative x2 asks for the whole image, as the "whole image" menu entries do with 0 and -1.
    if (x2 < 0) {
        x1 = 0;
        x2 = img->num_x - 1;
    }
    ANS_PEAK a{};
    if (analyze_peak_1d(wd, c, x1, x2, &a) != 0) {
        std::fprintf(stderr, " ERROR analyzing image\n");
        return 1;
    }
    // analyze_peak_1d ordered and cut its own copies of the range, so the same steps are repeated
    // to make the report name the channels that were measured.
    if (x1 > x2) std::swap(x1, x2);
    x1 = std::clamp(x1, 0, img->num_x - 1);
    x2 = std::clamp(x2, 0, img->num_x - 1);
    std::printf("Result of analyzing region %d to %d of %s\n", x1, x2, img->title);
    std::printf("Total           = %g\n", a.total);
    counts_as_rate(img, "    Est.        = %g count/s\n", a.total);
    std::printf("Mean counts     = %g\n", a.mean);
    counts_as_rate(img, "    Est.        = %g count/s\n", a.mean);
    std::printf("Centroid mean_x = %g\n", a.mean_x);
    std::printf("Width (std dev) = %g\n", a.wid_x);
    std::fflush(stdout);
    dialog_box(wd->win_id.main_win, "OK", nullptr, nullptr, nullptr,
               "Result of analyzing region %d to %d of %s\nTotal           = %g\nMean counts     = "
               "%g\nCentroid mean_x = %g\nWidth (std dev) = %g\n",
               x1, x2, box_name(img), a.total, a.mean, a.mean_x, a.wid_x);
    return 0;
}

int anal_flat(MainWin *mwp, int x1, int x2) {
    WIN1D *wd = measured(mwp);
    if (!wd) return 1;
    const int c = measured_curve(wd);
    if (c < 0) return 1;
    IMAGE *img = wd->curve[static_cast<std::size_t>(c)].img;
    if (x2 < 0) {
        x1 = 0;
        x2 = img->num_x - 1;
    }
    ANS_FLAT a{};
    if (analyze_flat_1d(wd, c, x1, x2, &a) != 0) {
        std::fprintf(stderr, " ERROR analyzing image\n");
        return 1;
    }
    if (x1 > x2) std::swap(x1, x2);
    x1 = std::clamp(x1, 0, img->num_x - 1);
    x2 = std::clamp(x2, 0, img->num_x - 1);
    // Non-uniformity figures: half the spread, the noise and the counting
    // noise, each in per cent of the mean.
    double as = 0, rms = 0, counting = 0;
    std::printf("Result of analyzing region %d to %d of %s\n", x1, x2, img->title);
    std::printf("Total        = %g\n", a.total);
    counts_as_rate(img, "    Est.     = %g count/s\n", a.total);
    std::printf("Mean counts  = %g\n", a.mean);
    counts_as_rate(img, "    Est.     = %g count/s\n", a.mean);
    std::printf("Min count    = %g\n", a.min);
    std::printf("Max count    = %g\n", a.max);
    // The percentages divide by the mean, so without a positive mean they stay 0 and the console
    // leaves their lines out, while the box still shows the zeros. A range of 90 to 110 around a
    // mean of 100 gives +/-10%.
    if (a.mean > 0) {
        as = 100 * (a.max - a.min) / (2 * a.mean);
        std::printf("AS percentage= +/-%g%%\n", as);
    }
    std::printf("Standard dev = %g\n", a.sd);
    if (a.mean > 0) {
        rms = 100 * a.sd / a.mean;
        // Counting noise is the square root of the count, which relative to a mean of 100 is 10 /
        // 100, or 10%. An RMS clearly above it points to non-uniformity beyond the statistics.
        counting = 100 / std::sqrt(a.mean);
        std::printf("RMS Noise    = %g %%\n", rms);
        std::printf("Counting RMS = %g %%\n", counting);
    }
    std::fflush(stdout);
    dialog_box(wd->win_id.main_win, "OK", nullptr, nullptr, nullptr,
               "Result of analyzing region %d to %d of %s\nTotal        = %g\nMean counts  = "
               "%g\nMin count    = %g\nMax count    = %g\nAS percentage= +/-%g%%\nStandard dev = "
               "%g\nRMS Noise    = %g %%\nCounting RMS = %g %%\n",
               x1, x2, box_name(img), a.total, a.mean, a.min, a.max, as, a.sd, rms, counting);
    return 0;
}

// Unlike get_region this does not wait: it sets up the region and returns 0, and the measurement
// happens later in the release handler.
int anal_man_once(MainWin *mwp) {
    WIN1D *wd = measured(mwp);
    if (!wd) return 1;
    MS_REGION *r = modal_region(wd);
    if (!r) return 1;
    r->b1d_func = start_rect_x1d;
    r->b1u_func = oneoff_anal_man;
    return 0;
}

int anal_man_mode(MainWin *mwp) {
    WIN1D *wd = measured(mwp);
    if (!wd) return 1;
    MS_REGION *r = modal_region(wd);
    if (!r) return 1;
    r->b1d_func = start_rect_x1d;
    r->b1u_func = repeat_anal_man;
    r->b3u_func = finish_anal_man;
    return 0;
}

int man_set_markers(MainWin *mwp) {
    WIN1D *wd = measured(mwp);
    if (!wd) return 1;
    // The form suggests the present markers when they are shown, else the limits of the plot.
    const bool on = wd->markers_on;
    // %G keeps six significant digits, so a marker at 123456.789 is offered as 123457 and takes
    // that value if the form is accepted unchanged.
    std::snprintf(def_left, sizeof def_left, "%G", on ? wd->mark_xl : wd->fmin_x);
    std::snprintf(def_right, sizeof def_right, "%G", on ? wd->mark_xr : wd->fmax_x);
    std::snprintf(def_lower, sizeof def_lower, "%G", on ? wd->mark_yl : wd->min_y);
    std::snprintf(def_upper, sizeof def_upper, "%G", on ? wd->mark_yu : wd->max_y);
    const int r = pick_form(marker_form, mwp ? mwp : wd->win_id.main_win);
    // A form that could not run changes nothing, as Cancel does.
    if (r != 0) return r;
    // All four fields are converted before store_markers runs, so a bad last field cannot leave
    // the first three changed.
    double v[4] = {0, 0, 0, 0};
    const char *texts[] = {left, right, lower, upper};
    const char *names[] = {"the left marker", "the right marker", "the lower marker",
                           "the upper marker"};
    // A field that holds no number changes nothing.
    for (int i = 0; i < 4; ++i)
        if (!form_number(names[i], texts[i], v[i])) return -1;
    store_markers(wd, v[0], v[1], v[2], v[3]);
    return 0;
}

// start_rect1d takes its window from cur_win1d, which the call of measured has just set when a
// main window is given.
int drag_set_markers(MainWin *mwp) {
    WIN1D *wd = measured(mwp);
    if (!wd) return 1;
    MS_REGION *r = modal_region(wd);
    if (!r) return 1;
    r->b1d_func = start_rect1d;
    r->b1u_func = set_markers;
    r->b3u_func = quit_markers;
    return 0;
}

int hide_markers(MainWin *mwp) {
    WIN1D *wd = measured(mwp);
    if (!wd) return 1;
    // The positions stay stored, but with the flag off man_set_markers no longer suggests them.
    wd->markers_on = 0;
    plot_1d(wd);
    return 0;
}
