#pragma once
// The curve options dialog: plot type, line, marker and marker size of
// every curve of a graph view, applied at once; "gtk-cancel" puts the old
// settings back.
//
// GUI thread only.

#include <gtk/gtk.h>

struct MainWin;
struct view;
struct CURVE_DEF;

// Runs the dialog: 1 when "Autoscale" was pressed, 0 otherwise, -1 when
// the dialog cannot be made.
int curve_options_dialog(MainWin *mw, view *w);

// The "changed" handlers of the four choice boxes.
void change_plot_type(GtkComboBox *box, CURVE_DEF *cd);
void change_line_type(GtkComboBox *box, CURVE_DEF *cd);
void change_marker(GtkComboBox *box, CURVE_DEF *cd);
void change_marker_size(GtkComboBox *box, CURVE_DEF *cd);
