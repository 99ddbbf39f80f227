#pragma once
// Input of the form dialogs: the mouse regions of a running form's
// interactive rows, the line editor of its text entries, the drop list
// and the selection menu of multi-lists.
//
// GUI thread only.

#include "vyld/forms/pick_form.h"

#include <gtk/gtk.h>

// Pushes a region table and defines the regions of the form's rows.
void create_mouse_regions(FORM *form);
// Frees the click records of radio boxes and lists and pops the table.
void delete_mouse_regions(FORM *form);
// The form window's key handler: the line editor of the current entry.
gboolean key_release_event(GtkWidget *widget, GdkEventKey *event, gpointer data);
// Opens the drop list of the row and runs it until it closes.
void do_drop_list(FORM *f);

// The multi-list menu's actions.
void sel_to_here(void *);
void sel_all(void *);
void unsel_all(void *);
void sel_inv(void *);

// The pointer-motion call-backs of a multi-list drag (they do nothing
// visible); a running form keeps and clears those of an enclosing one.
extern ac_show_cb mlist_show_cb, mlist_hide_cb;
void mlist_drag_show(int x, int y, void *data);
void mlist_drag_hide(int x, int y, void *data);

// The line editor's kill buffer (control-K, control-Y).
extern char kill_buff[130];
