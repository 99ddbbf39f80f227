#pragma once
// Palettes: the generators of the image colour scale (entries 0..239), the
// fixed colours of menus and graphs (240..254), the palette strip of a main
// window and the palette marker that picks out one level while button 1 is
// held on the strip.

#include "vyld/frame/menus.h"

#include <gtk/gtk.h>

struct MainWin;

// 1 while a palette-marker drag runs.
extern int marker_on;
// The main window whose strip opened the palette menu.
extern MainWin *cur_mwp;
// The pop-up menu of the strip.
extern MENU pal_menu[];

// The strip of a main window: 0, or -1 when no drawing area could be made.
int create_pal(MainWin *mwp);
// Packs `image` into the main window's box with the strip to its right,
// between the labels of the scale's maximum (above) and minimum (below).
void pack_with_pal(MainWin *mwp, GtkWidget *image);
void pal_fillpixmap(MainWin *mwp);
void pal_label(MainWin *mwp, double min, double max);
void pal_repaint(MainWin *mwp);
void pal_repaint_all();

// Generators: each writes entries 0..239, keeps them for the marker, loads
// them into the drawing layer and redraws every strip and view.
void pal_hotmetal();
void pal_hotlin();
void pal_hotlin2();
void pal_cubewalk();
void pal_greyscale();
void pal_rev_greyscale();
void pal_cyclic4();
void pal16();
void pal_lin_hotmetal();
void pal_lin_false_col_opt();
// Entries 0..239 from control points (rows of entry, red, green, blue; the
// last at entry 239); with update 0 nothing is redrawn.
void pal_lin(const int (*pal_def)[4], int update);
void pal_lin_false_col(int update);
void pal_popup();
void pal_graph();
// Reads entries 0..239 back from the drawing layer.
void pal_get();

// Mouse-region handlers of the strip and the marker's motion call-back.
int pal_start_marker(void *mwp, void *arg2, GdkEventButton *event);
int pal_stop_marker(void *mwp, void *arg2, GdkEventButton *event);
int pal_b3d(void *mwp, void *arg2, GdkEventButton *event);
void pal_drag_marker(int ms_x, int ms_y, void *mwp);

namespace palette {
// The palette as last composed here (red, green, blue per entry), and the
// last generated image scale, which the marker restores.
extern unsigned char palcolour[256][3];
extern unsigned char oldcolour[256][3];
} // namespace palette
