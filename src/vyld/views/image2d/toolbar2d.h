#pragma once
// The toolbar of a main window that shows 2D images: update, zoom all,
// integrals, and stepping through the time frames of the current view's
// image by 1 or 10 or straight to a typed frame.

#include "vyld/store/image.h"

#include <gtk/gtk.h>

struct MainWin;

// Builds the toolbar for a window showing img (its time-axis label names
// the frame field) and stores its entry in the window's tf_entry.
GtkWidget *create_toolbar2d(MainWin *mw, IMAGE *img);
// The same as a builder of set_main_win_menubar, with the image as data.
GtkWidget *toolbar2d_builder(MainWin *mw, void *img);
// Shows the image's time frame (from num_from_one) in the window's frame
// field, when it has one.
void toolbar_set_tf(MainWin *mw, IMAGE *img);
// A typed frame number: decimal, an empty field reads as 0; false (frame
// unchanged) when the text is not one number.
bool toolbar_number(const char *text, int &frame);
