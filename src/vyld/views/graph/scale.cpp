// Graph windows: automatic scaling from the data, zoom and pan inside the
// full extent, and the mapping between drawing-area positions and graph
// values, with the position read-out of the status label.

#include "vyld/views/graph/axes_layout.h"
#include "vyld/views/graph/graph.h"

#include "common/checked_number.h"
#include "vyld/forms/pick_form.h"
#include "vyld/forms/pick_list.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace {

// Equal ends are spread by half the value each way (by 1 around 0); an
// end that has no room outward (near the largest double) stays.
void widen_equal_ends(double &ymin, double &ymax) {
    if (ymin == ymax) {
        const double d = ymin != 0 ? std::abs(ymin) * 0.5 : 1.0;
        const double lo = ymin - d, hi = ymax + d;
        if (std::isfinite(lo)) ymin = lo;
        if (std::isfinite(hi)) ymax = hi;
    }
}

} // namespace

void graph_y_range(const WIN1D *wd, bool single_precision_y, double &ymin, double &ymax) {
    ymin = wd->min_y;
    ymax = wd->max_y;
    if (single_precision_y) {
        ymin = static_cast<float>(ymin);
        ymax = static_cast<float>(ymax);
    }
    if (wd->log_y) {
        ymin = std::log10(std::max(ymin, wd->log_min));
        ymax = std::log10(std::max(ymax, wd->log_min));
    }
    widen_equal_ends(ymin, ymax);
}

bool graph_y_range_drawable(double lo, double hi) {
    // The tallest drawing area in pixels.
    constexpr double kMaxPixels = 65536;
    if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) return false;
    widen_equal_ends(lo, hi);
    // Halves: the span of finite ends is finite so.
    const double half_span = 0.5 * hi - 0.5 * lo;
    return std::isfinite(lo) && std::isfinite(hi) && half_span > 0 &&
           std::isfinite(0.5 * kMaxPixels / half_span);
}

GraphMapping graph_mapping(const WIN1D *wd, bool single_precision_y) {
    GraphMapping m;
    m.mx = (wd->cv_xr - wd->cv_xl) / (wd->fmax_x - wd->fmin_x);
    m.cx = wd->cv_xl - wd->fmin_x * m.mx;
    double ymin = 0, ymax = 0;
    graph_y_range(wd, single_precision_y, ymin, ymax);
    const double h = wd->cv_yu - wd->cv_yl;
    // In halves, so that any finite ends (up to the largest double each
    // way) map onto the height.
    if (wd->flags & 1) {
        m.my = 0.5 * axis_scale(h, ymin, ymax);
        m.cy = 0.5 * h + wd->cv_yl - ymin * m.my;
    } else {
        m.my = axis_scale(h, ymin, ymax);
        m.cy = wd->cv_yl - ymin * m.my;
    }
    m.ymin = ymin;
    m.ymax = ymax;
    return m;
}

namespace {

// Graph point of a screen position, without clamping.
void to_graph(const WIN1D *wd, const GraphMapping &m, double sx, double sy, double *x, double *y) {
    *x = (sx - m.cx) / m.mx;
    *y = (sy - m.cy) / m.my;
    if (wd->log_y) *y = std::pow(10.0, *y);
}

// Places [lo, lo + span] about the centre inside [out_lo, out_hi].
void fit_span(double cent, double span, double out_lo, double out_hi, double &lo, double &hi) {
    lo = cent - span / 2;
    hi = cent + span / 2;
    if (lo < out_lo) {
        lo = out_lo;
        hi = std::min(out_lo + span, out_hi);
    } else if (hi > out_hi) {
        hi = out_hi;
        lo = std::max(out_hi - span, out_lo);
    }
}

void posn_part(char *buf, std::size_t n, double v, bool last) {
    const double a = std::fabs(v);
    if (a > 1000 && a < 100000)
        std::snprintf(buf, n, last ? "%9.1f)" : "(%9.1f, ", v);
    else
        std::snprintf(buf, n, last ? "%9.4g)" : "(%9.4g,", v);
}

} // namespace

// ---- Corrections of curve values, in this order: division by the
// calibration value of the curve's row, subtraction of a scaled
// background row, division by a flat-field row, normalisation to the mean
// or maximum of a channel range, smoothing.

int need_corr_buff(WIN1D *wd, int enb_corr) {
    if (wd->flat_field_inum >= 0 && (enb_corr & 2)) return 1;
    if (wd->bg_inum >= 0 && (enb_corr & 1)) return 1;
    if (wd->normalise != Norm_None && (enb_corr & 4)) return 1;
    if (wd->smooth > 0 && (enb_corr & 8)) return 1;
    return 0;
}

namespace {

// All values of one row of a correction image, copied (the image's read
// pointer lasts only until its next read); false when it cannot be read.
bool read_row(IMAGE *img, int row, std::vector<float> &out) {
    if (!img || !img->getfloat || row < 0 || row >= img->num_y || img->num_x < 1) return false;
    const float *p = img->getfloat(img, 0, row, img->num_x);
    if (!p) return false;
    out.assign(p, p + img->num_x);
    return true;
}

// Sum of `count` values of a row from channel `first`, in double; false
// when the range lies outside the image or cannot be read.
bool sum_range(IMAGE *img, int row, int first, int count, double &sum) {
    if (first < 0 || count < 1 || first > img->num_x - count) return false;
    const float *p = img->getfloat(img, first, row, count);
    if (!p) return false;
    sum = 0;
    for (int i = 0; i < count; ++i) sum += p[i];
    return true;
}

} // namespace

namespace {

// The corrected values in T (float, or double for the values a float
// cannot hold); read(img, x, row, n) gives the curve image's raw values.
template <class T, class Read>
T *corrected(WIN1D *wd, int c, int start_x, int num, int enb_corr, T *y_buff, Read read) {
    if (!wd || c < 0 || c >= VY_MAX_CURVES) return nullptr;
    const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
    IMAGE *img = cd.img;
    if (!img) return nullptr;
    const int row = cd.row;
    img_used[0] = img;
    img_used[1] = img_used[2] = nullptr;
    int n = 1;
    const bool want_ff = wd->flat_field_inum >= 0 && (enb_corr & 2);
    const bool want_bg = wd->bg_inum >= 0 && (enb_corr & 1);
    IMAGE *ff = want_ff ? get_image(wd->flat_field_inum) : nullptr;
    IMAGE *bg = want_bg ? get_image(wd->bg_inum) : nullptr;
    if (want_ff) img_used[n++] = ff;
    if (want_bg) img_used[n++] = bg;
    glob_maxbuff = max_img_buffer / n;
    IMAGE *cal =
        wd->normalise == Norm_Calib && img->cal_inum >= 0 ? get_image(img->cal_inum) : nullptr;
    if (cal) img_used[4] = cal;
    // A range outside the image is refused: the correction rows hold the
    // image's channels only.
    if (start_x < 0 || num < 1 || start_x > img->num_x - num) return nullptr;

    std::vector<float> &flat = wd->buffers.flat, &back = wd->buffers.back;
    bool have_ff = false, have_bg = false;
    if (want_ff) {
        if (ff && ff->num_x != img->num_x)
            std::printf("Flat field image is wrong size so not using\n");
        else if (!(have_ff = read_row(ff, wd->flat_field_row, flat)))
            std::printf("Cannot find flat field division image, NOT dividing\n");
    }
    if (want_bg) {
        if (bg && bg->num_x != img->num_x)
            std::printf("Background image is wrong size %d not %d pixels so cannot use\n",
                        bg->num_x, img->num_x);
        else if (!(have_bg = read_row(bg, wd->bg_row, back)))
            std::printf("Cannot find backgorund image, NOT subtracting\n");
    }

    float fcal = 1;
    if (cal) {
        if (wd->norm_row >= 0 && wd->norm_row < cal->num_y) {
            const float *v = row < cal->num_x ? cal->getfloat(cal, row, wd->norm_row, 1) : nullptr;
            if (v && *v > 1.0f) fcal = 1 / *v;
        } else {
            std::fprintf(stderr, "Invalid Calibration image row %d\n", wd->norm_row + num_from_one);
        }
    }

    float fbg = 1;
    if (have_bg) {
        if (wd->bg_scale >= 0) {
            fbg = wd->bg_scale;
        } else {
            // The factor that makes the background's mean over the range
            // that of the curve.
            const int lo = wd->bg_scale_min_x, k = wd->bg_scale_max_x - wd->bg_scale_min_x + 1;
            double image_sum = 0, bg_sum = 0;
            const bool read = sum_range(img, row, lo, k, image_sum);
            if (read)
                for (int i = lo; i < lo + k; ++i) bg_sum += back[static_cast<std::size_t>(i)];
            const double image_mean = image_sum * fcal / (read ? k : 1), bg_mean = bg_sum / k;
            if (!read || bg_mean == 0 || !std::isfinite(image_mean / bg_mean)) {
                std::printf("Cannot scale background\n");
                have_bg = false;
            } else {
                fbg = static_cast<float>(image_mean / bg_mean);
            }
        }
    }

    const bool norm_on =
        (wd->normalise == Norm_Mean || wd->normalise == Norm_Max) && (enb_corr & 4);
    // One value corrected for calibration, background and flat field.
    auto correct = [&](T v, int i) {
        v *= fcal;
        if (have_bg) v -= back[static_cast<std::size_t>(i)] * fbg;
        if (have_ff) {
            const float f = flat[static_cast<std::size_t>(i)];
            v = std::fabs(f) <= 1e-18f ? T(1) : v / f;
        }
        return v;
    };
    T fnorm = 1;
    if (norm_on) {
        const int first = wd->norm_min_x, last = std::min(wd->norm_max_x, img->num_x - 1);
        if (first < last) {
            const T *v = first >= 0 ? read(img, first, row, last - first + 1) : nullptr;
            if (!v) {
                say_once(wd, "ERROR: Cannot read floating data\n");
            } else {
                T N = 0;
                for (int i = first; i <= last; ++i) {
                    const T y = correct(v[i - first], i);
                    if (wd->normalise == Norm_Max)
                        N = std::max(N, y);
                    else
                        N += y;
                }
                if (wd->normalise == Norm_Mean) N /= static_cast<T>(last - first + 1);
                if (N == 0) N = 1;
                if (debug_1d) std::printf("Normalising by %g\n", static_cast<double>(N));
                fnorm = 1 / N;
            }
        }
    }

    T *v = read(img, start_x, row, num);
    if (!v) {
        say_once(wd, "ERROR: Cannot read floating data\n");
        return nullptr;
    }
    const bool smooth_on = wd->smooth > 0 && (enb_corr & 8);
    if (!y_buff || !(wd->normalise != Norm_None || have_bg || have_ff || smooth_on)) return v;

    auto corrected = [&](int j) {
        T y = correct(v[j], start_x + j);
        if (norm_on) y *= fnorm;
        return y;
    };
    if (!smooth_on) {
        for (int j = 0; j < num; ++j) y_buff[j] = corrected(j);
        return y_buff;
    }
    // A running mean over w = 2h + 1 channels; the ends are the means of
    // the values that reach them.
    const int h = wd->smooth / 2, w = 2 * h + 1;
    const T share = T(1) / static_cast<T>(w);
    std::fill(y_buff, y_buff + num, T(0));
    for (int j = 0; j < num; ++j) {
        const T y = corrected(j) * share;
        for (int k = std::max(-h, -j); k <= h && j + k < num; ++k) y_buff[j + k] += y;
    }
    for (int j = 0; j < h && j < num; ++j) {
        const T f = static_cast<T>(w) / static_cast<T>(j + h + 1);
        y_buff[j] *= f;
        y_buff[num - 1 - j] *= f;
    }
    return y_buff;
}

} // namespace

float *get_corrected1d(WIN1D *wd, int c, int start_x, int num, int enb_corr, float *y_buff) {
    return corrected<float>(
        wd, c, start_x, num, enb_corr, y_buff,
        [](IMAGE *img, int x, int row, int n) { return img->getfloat(img, x, row, n); });
}

bool get_corrected1d_values(WIN1D *wd, int c, int start_x, int num, int enb_corr,
                            std::vector<double> &out) {
    if (num < 1 || !wd) return false;
    std::vector<double> &raw = wd->buffers.raw;
    out.assign(static_cast<std::size_t>(num), 0.0);
    const double *p = corrected<double>(
        wd, c, start_x, num, enb_corr, out.data(), [&raw](IMAGE *img, int x, int row, int n) {
            raw.resize(static_cast<std::size_t>(std::max(n, 0)));
            return n > 0 && img_read_doubles(img, x, row, n, raw.data()) ? raw.data() : nullptr;
        });
    if (!p) return false;
    if (p != out.data()) std::copy(p, p + num, out.data());
    return true;
}

// ---- Scaling.

int auto_scale_1d(WIN1D *wd) {
    if (!wd) return 1;
    const RefreshRound round; // an image of several curves is updated once
    int widest = 1;
    for (CURVE_DEF &cd : wd->curve) {
        if (!cd.img) continue;
        if (cd.plot_type == PLOT_PXR_TIMES) {
            wd->fmax_x_out = -1;
            continue;
        }
        if (refresh_image(cd.img, wd->win_id.main_win) < 0) return -1;
        if (IMAGE *cal = cd.img->cal_inum >= 0 ? get_image(cd.img->cal_inum) : nullptr;
            cal && cal->update)
            cal->update(cal);
        widest = std::max(widest, static_cast<int>(cd.img->num_x));
    }
    // The range of the finite values: a value that is not finite is not
    // drawn, so it takes no room either.
    double low = 0, high = 0;
    bool found = false;
    double xlow = 0, xhigh = 0;
    bool x_found = false, any_xy = false;
    std::vector<double> xs, ys;
    for (std::size_t c = 0; c < wd->curve.size(); ++c) {
        CURVE_DEF &cd = wd->curve[c];
        if (!cd.img) continue;
        const int n = cd.img->num_x;
        if (cd.plot_type == PLOT_XY || cd.plot_type == PLOT_XY_FORWARD) {
            any_xy = true;
            xs.resize(static_cast<std::size_t>(std::max(n, 0)));
            if (img_read_doubles(cd.img, 0, cd.xrow, n, xs.data())) {
                for (double x : xs) {
                    if (!std::isfinite(x)) continue;
                    xlow = x_found ? std::min(xlow, x) : x;
                    xhigh = x_found ? std::max(xhigh, x) : x;
                    x_found = true;
                }
            }
        }
        if (!get_corrected1d_values(wd, static_cast<int>(c), 0, n, -1, ys)) {
            std::fprintf(stderr, "ERROR: Cannot read floating data\n");
            continue;
        }
        for (double y : ys) {
            const double v = cd.m * y + cd.c;
            if (!std::isfinite(y) || !std::isfinite(v)) continue;
            low = found ? std::min(low, v) : v;
            high = found ? std::max(high, v) : v;
            found = true;
        }
    }
    // Every finite value maps onto the height (the mapping works in
    // halves); only a range too thin for a pixel is widened.  Where 1 is
    // lost in the precision of low (beyond 2^53), a negative flat range
    // reaches up to 0, as a positive one starts there.
    if (0.5 * high - 0.5 * low < 0.5e-30) {
        high = low + 1;
        if (high == low && low < 0) high = 0;
    }
    if (low > 0 && high > 0) low = 0;
    if (widest - 1 != wd->max_x_out) {
        wd->max_x_out = wd->max_x = widest == 1 ? 1 : widest - 1;
        wd->fmax_x_out = wd->fmax_x = wd->max_x;
    }
    if (any_xy && x_found) {
        // Equal x values get a range of some width: up to x + 1, or where
        // 1 is lost in the precision of x (beyond 2^53) a step of 2^-32 x
        // each side, as far as the largest double.  (A step of a few last
        // places would leave the linear mapping of x to pixels, x mx + cx,
        // tens of pixels of rounding.)
        if (xhigh == xlow) {
            xhigh = xlow + 1.0;
            if (xhigh == xlow) {
                constexpr double kLargest = std::numeric_limits<double>::max();
                const double step = std::ldexp(std::fabs(xlow), -32);
                xhigh = std::min(xlow + step, kLargest);
                xlow = std::max(xlow - step, -kLargest);
            }
        }
        wd->fmin_x = wd->fmin_x_out = xlow;
        wd->fmax_x = wd->fmax_x_out = xhigh;
    }
    wd->max_y = wd->max_y_out = high;
    wd->min_y = wd->min_y_out = low;
    for (IMAGE *&u : img_used) u = nullptr;
    if (debug_1d) std::printf("Auto scale has set min_y = %f, max_y = %f\n", wd->min_y, wd->max_y);
    return 0;
}

namespace {

char min_val[16], max_val[16];

// clang-format off
FORM man_scale_form[] = {
    {.type = form_kind::title, .text = "Enter Manual Scaling"},
    {.type = form_kind::text_entry, .text = "Min Y ", .key_mask = "0123456789+-.E", .width = 14,
     .default_text = min_val, .text_entry = std::span<char>(min_val), .y = 3},
    {.type = form_kind::text_entry, .text = "Max Y ", .key_mask = "0123456789+-.E", .width = 14,
     .default_text = max_val, .text_entry = std::span<char>(max_val), .y = 2},
    {.type = form_kind::stop_button, .text = "   OK    ", .default_selected = 0, .x = 0, .y = 0, .stop_now = 1},
    {.type = form_kind::stop_button, .text = "Autoscale", .default_selected = 1, .x = 6, .y = 0, .stop_now = 1},
    {.type = form_kind::stop_button, .text = " Cancel  ", .default_selected = 2, .x = 12, .y = 0, .stop_now = 1},
    {},
};
// clang-format on

} // namespace

int man_scale_1d(WIN1D *wd) {
    if (!wd) return -1;
    std::snprintf(min_val, sizeof min_val, "%g", wd->min_y);
    std::snprintf(max_val, sizeof max_val, "%g", wd->max_y);
    switch (pick_form(man_scale_form, wd->win_id.main_win)) {
    case 0: {
        double lo = 0, hi = 0;
        const bool read = ko::parse_number(min_val, lo) && ko::parse_number(max_val, hi);
        if (!read || !graph_y_range_drawable(lo, hi)) {
            std::printf("Problem setting min, max = %g, %g\n", lo, hi);
            std::printf("Invalid Read Number Input '%s' and '%s'\n", min_val, max_val);
            return -1;
        }
        std::printf("Set min, max = %g, %g\n", lo, hi);
        wd->min_y = wd->min_y_out = lo;
        wd->max_y = wd->max_y_out = hi;
        return 0;
    }
    case 1:
        auto_scale_1d(wd);
        return 0;
    case 2:
        return 0;
    default:
        return -1;
    }
}

// ---- Zoom.

int rezoom_1d(WIN1D *wd, double cent_x, double cent_y, double dx, double dy) {
    if (!wd) return 1;
    const double min_dx = (wd->fmax_x_out - wd->fmin_x_out) / 10000000.0;
    const double min_dy = (wd->max_y_out - wd->min_y_out) / 10000000.0;
    if (dx < min_dx || dy < min_dy) std::printf("You have zoomed in too far\n");
    dx = std::max(dx, min_dx);
    dy = std::max(dy, min_dy);
    fit_span(cent_x, dx, wd->fmin_x_out, wd->fmax_x_out, wd->fmin_x, wd->fmax_x);
    wd->min_x = std::max(static_cast<int>(std::floor(wd->fmin_x - 0.5)), wd->min_x_out);
    wd->max_x = std::min(static_cast<int>(std::floor(wd->fmax_x + 0.5)), wd->max_x_out);
    fit_span(cent_y, dy, wd->min_y_out, wd->max_y_out, wd->min_y, wd->max_y);
    return 0;
}

int zoom_1d(WIN1D *wd, double mag, int sx, int sy) {
    if (!wd) return 1;
    const GraphMapping m = graph_mapping(wd, true);
    double x = 0, y = 0;
    to_graph(wd, m, sx, sy, &x, &y);
    const double dy = (wd->max_y - wd->min_y) / mag, dx = (wd->fmax_x - wd->fmin_x) / mag;
    return rezoom_1d(wd, x, y, dx, dy);
}

int zarea_1d(WIN1D *wd, int sx1, int sy1, int sx2, int sy2) {
    if (!wd) return 1;
    const GraphMapping m = graph_mapping(wd, true);
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    to_graph(wd, m, sx1, sy1, &x1, &y1);
    to_graph(wd, m, sx2, sy2, &x2, &y2);
    return rezoom_1d(wd, (x1 + x2) / 2, (y1 + y2) / 2, std::fabs(x2 - x1), std::fabs(y2 - y1));
}

int zall_1d(WIN1D *wd) {
    if (!wd) return 1;
    wd->fmin_x = wd->fmin_x_out;
    wd->fmax_x = wd->fmax_x_out;
    wd->min_x = wd->min_x_out;
    wd->max_x = wd->max_x_out;
    wd->min_y = wd->min_y_out;
    wd->max_y = wd->max_y_out;
    return 0;
}

// ---- Coordinates.

int scrn2graph(WIN1D *wd, int sx, int sy, double *x, double *y) {
    if (!wd) return 1;
    sx = std::clamp(sx, wd->cv_xl, std::max(wd->cv_xl, wd->cv_xr));
    sy = std::clamp(sy, wd->cv_yl, std::max(wd->cv_yl, wd->cv_yu));
    to_graph(wd, graph_mapping(wd, false), sx, sy, x, y);
    return 0;
}

int graph2scrn(WIN1D *wd, double x, double y, int *gx, int *gy) {
    if (!wd) return 1;
    const GraphMapping m = graph_mapping(wd, false);
    const double sx = std::clamp(x * m.mx + m.cx, double(wd->cv_xl), double(wd->cv_xr));
    *gx = static_cast<int>(sx);
    if (wd->log_y) y = y > wd->log_min ? std::log10(y) : std::log10(wd->log_min);
    const double sy = std::clamp(y * m.my + m.cy, double(wd->cv_yl), double(wd->cv_yu));
    *gy = static_cast<int>(sy);
    return 0;
}

std::string graph_posn_text(WIN1D *wd, int mx, int my) {
    if (mx < wd->cv_xl || mx > wd->cv_xr || my < wd->cv_yl || my > wd->cv_yu) return "()";
    double x = 0, y = 0;
    scrn2graph(wd, mx, my, &x, &y);
    char a[64], b[64];
    posn_part(a, sizeof a, x, false);
    posn_part(b, sizeof b, y, true);
    return std::string(a) + b;
}

int show_graph_posn(int mx, int my, void *vp) {
    auto *v = static_cast<view *>(vp);
    if (!v || v->wtype != VY_GRAPH) return 0;
    WIN1D *wd = as_graph(v);
    if (!wd || !wd->win_id.main_win || !wd->win_id.main_win->status) return 0;
    gtk_label_set_text(GTK_LABEL(wd->win_id.main_win->status), graph_posn_text(wd, mx, my).c_str());
    return 0;
}
