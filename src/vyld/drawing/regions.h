#pragma once
// Mouse regions: rectangles of a drawing area, each with a handler for the
// press and the release of buttons 1, 2 and 3, kept in a stack of tables so
// that a modal activity can push its own table and pop it again.

#include "vyld/drawing/drawing.h"

#include <array>
#include <gtk/gtk.h>

using ms_func = int (*)(void *arg, void *arg2, GdkEventButton *event);

// Does nothing; the handler every new region starts with.
int noaction(void *arg, void *arg2, GdkEventButton *event);

struct MS_REGION {
    // Inclusive, in layer coordinates, with xl <= xr and yl <= yu.
    int xl = 0, yl = 0, xr = 0, yu = 0;
    ms_func b1d_func = noaction, b1u_func = noaction;
    ms_func b2d_func = noaction, b2u_func = noaction;
    ms_func b3d_func = noaction, b3u_func = noaction;
    void *arg = nullptr, *arg2 = nullptr;
    WIN_ID win_id; // the region belongs to win_id.on_screen
};

inline constexpr int MS_MAX_TAGS = 2000;
inline constexpr int MS_MAX_TABLES = 12;
using ms_table = std::array<MS_REGION *, MS_MAX_TAGS>;

// The index of the current table (-1 before the first push) and the table.
extern int reg_stack;
extern ms_table *regions;

// Positions of the last press and of the last release (or multiple click),
// y counted from the bottom row of the drawing area.
extern int mouse_dx, mouse_dy, mouse_ux, mouse_uy, mouse_rux, mouse_ruy;
// A region that receives the next release wherever it happens.
extern MS_REGION *ms_capture;

int ms_newreg();
int ms_oldreg();
int ms_initreg();
int ms_defreg(int xl, int yl, int xr, int yu);
int ms_defrreg(int xl, int yl, int xr, int yu);
int ms_change_reg(int tag, int xl, int yl, int xr, int yu);
int ms_relreg(int tag);
MS_REGION *ms_get_reg(int x, int y, const WIN_ID &w);
// The button handler of drawing areas; 1 when a handler was called.
gint ms_interp(GtkWidget *widget, GdkEventButton *event, gpointer data);
void ms_reg_hide();
void ms_reg_show();
