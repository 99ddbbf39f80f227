#pragma once
// The layout of a graph's axes, computed once for the screen and for the
// plot: where the axes stand, the room taken from the curve area for the
// tick labels and titles, the mapping of values onto the area, the tick
// intervals and the digits of their labels.  Each drawer gives the
// measures of its medium (a character's width, a label's height, how far
// a position may lie outside the area, how wide a text is) and draws the
// layout with its own primitives.

#include "vyld/views/graph/graph.h"

#include <cmath>
#include <functional>
#include <string>

// What a drawer measures its texts with.
struct AxesMeasures {
    int char_width = 10;               // units a character of a label or title takes
    int label_height = 12;             // units a tick label takes upright
    double limit = GRAPH_SCREEN_LIMIT; // positions are kept within +-limit
    bool time_frame = false;           // the window's time-frame axes apply
    bool report = false;               // the binary interval search prints its tries
    // The width of a text, or null when labels are measured in characters
    // only (the room left of the y axis then holds their columns).
    std::function<int(const std::string &)> text_width;
    // The height of a text; null: a label's height.
    std::function<int(const std::string &)> text_height;
    // Says why the axes are left out, or that labels are cut.
    std::function<void(const char *)> say;
};

struct AxesLayout {
    double x_orig = 0, y_orig = 0; // where the axes cross, in values
    double ymin = 0, ymax = 0;     // the y range drawn
    double mx = 0, cx = 0, my = 0, cy = 0;
    double limit = GRAPH_SCREEN_LIMIT;
    TickInterval xi, yi;
    int axis_x = 0, axis_y = 0; // the axes' positions
    // Columns of the labels (at most 12) and their significant digits.
    int y_digits = 0, y_precision = 6, x_digits = 0, x_precision = 6;
    int widest_y_label = 0;       // measured, when the drawer measures texts
    std::string x_title, y_title; // of the first curve's image; empty without one
    int y_title_height = 0;
    bool titled = false; // a curve gives the axes their titles

    double sx(double x) const { return x * mx + cx; }
    double sy(double y) const { return y * my + cy; }
    // A position within the drawer's limit (NaN at its lower end).
    int clamp(double v) const;
    int px(double x) const { return clamp(sx(x)); }
    int py(double y) const { return clamp(sy(y)); }
};

// Lays out the axes of the window, narrowing its curve area for their
// labels and title: false, after the drawer said why, when they do not fit.
bool lay_out_axes(WIN1D *wd, const AxesMeasures &m, AxesLayout &l);

// The multiples of `interval` from lo to hi (the first at or above lo, or
// with `from_below` at or below it), at most a bounded number of them.
template <class F> void for_each_tick(double lo, double hi, double interval, bool from_below, F f);

// Units per value of an axis from lo to hi drawn over `length` units:
// length / (hi - lo), without the difference of two finite ends
// overflowing (halves of finite doubles never do).
double axis_scale(double length, double lo, double hi);

// A tick label of the axis's precision ("%.*g").
std::string tick_label(double v, int precision);

// The window's title built from its curves in slot order, rows counted
// from first_row.
void build_graph_title(WIN1D *wd, int first_row);

// ---- Template definitions.

long tick_index(double q);
inline constexpr long GRAPH_MAX_TICKS = 100000;

template <class F> void for_each_tick(double lo, double hi, double interval, bool from_below, F f) {
    if (!(interval > 0)) return;
    long k = tick_index(from_below ? std::floor(lo / interval) : std::ceil(lo / interval));
    for (long n = 0; n < GRAPH_MAX_TICKS; ++n, ++k) {
        const double v = static_cast<double>(k) * interval;
        if (!(v <= hi)) break;
        f(v);
    }
}
