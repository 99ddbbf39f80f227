#pragma once
// The views' records and the table of every open view, whatever its kind:
// what every kind of view and vyld's core share of them.

#include "vyld/store/image.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct MainWin;

inline constexpr int VY_MAX_VIEWS = 120;
inline constexpr int VY_MAX_CURVES = 130;
inline constexpr int VY_MAX_MARKERS = 1024;

struct CURVE_DEF {
    IMAGE *img = nullptr;
    int plot_type = 0;
    int row = 0;
    int line_type = 0;
    std::uint8_t mark_type = 0;
    std::uint8_t mark_size = 0;
    // Graph curves (graph.h): value transform m x value + c, colours,
    // legend tag, line width and the x row of XY curves.
    double m = 1, c = 0;
    std::uint8_t colour = 245, mark_col = 245;
    int tag = -1;
    int line_width = 1;
    int xrow = 0;
};

enum MarkerType { MT_Unused = 0, MT_Rect = 1, MT_Circle = 2, MT_Bomb = 3, MT_Line = 4 };

// One marker of a 2D view in image coordinates; a negative x1 is not set.
struct MARKER {
    int type = MT_Unused;
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0, x3 = 0, y3 = 0, r = 0;
};
using Marker = MARKER;

// Kinds of view.
enum { VY_GRAPH = 1, VY_IMAGE2D = 2, VY_SECTION2D = 3 };
// rt_flags bit: the view is left out of continuous update.
inline constexpr int VY_RT_EXCLUDE = 2;

struct view {
    // Each kind of view may extend the record (WIN2D in view2d.h, WIN1D in
    // graph.h) and says how it closes and lets go of an image.
    virtual ~view() = default;
    // Closes the view as its kind does: its drawing area is destroyed, and
    // with it the view's entry in the table (the record is gone after).
    virtual void release() {}
    // Takes the image's curves out of the view; the number of curves left.
    virtual int drop_curves_of(IMAGE *) { return 0; }
    int wtype = 0;
    int rt_flags = 0;
    // 2D views.
    IMAGE *img = nullptr;
    int max_disp = 0, min_disp = 0, max_meas = 0, min_meas = 0;
    int markers_on = 0;
    std::unique_ptr<std::array<MARKER, VY_MAX_MARKERS>> markers;
    int context_master = 0;
    view *sibling = nullptr;
    // Graph views.
    std::array<CURVE_DEF, VY_MAX_CURVES> curve{};
    double max_y = 0, min_y = 0;
    // What the continuous update last drew the view from (0: nothing yet).
    std::uint64_t rt_drawn = 0;
    // The fault continuous update last said of the view (empty: none): said
    // once while it lasts, and the view is drawn again when it is over.
    std::string rt_fault;
};

// The view list: a null entry is free.
extern std::array<std::unique_ptr<view>, VY_MAX_VIEWS> win_list;
extern int pop_1d_active;
extern int fill_pixmap1d_count, expose1d_count, fill_pixmap2d_count, expose2d_count;

void init_win();
// Before an image is destroyed: every view lets go of it.
void free_by_image(IMAGE *img);

void plot_section(view *w);
// Continuous update's drawing of a section view, as plot_2d_if_changed:
// drawn only when what it shows (its image's values and its display range)
// is not what the update last drew it from; true when drawn.
bool plot_section_if_changed(view *w);

// The view table: the first free entry (-1 after a message when full);
// removing a view's entry frees its record (0, or -1 after a message).
int get_next_win();
int remove_win(view *win);
// The main window showing the image in a 2D view or as a curve, or null.
MainWin *find_win_by_img(IMAGE *img);
// The main window whose slots hold the view, or null.
MainWin *main_win_of(const view *win);
// Releases one view of any kind; its main window is emptied (the last
// one) or closed when nothing is left in it.
void free_win(view *win);
void check_empty(MainWin *mwp);
