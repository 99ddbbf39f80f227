// Stand-ins for the parts of vyld that come later:
// section views, 2D manual scaling, the
// table of other servers and the message box.  Each keeps the interface
// the core calls, so that the real parts replace them one by one.

#include "vyld/drawing/drawing.h"
#include "vyld/shell/dialogs.h"
#include "vyld/shell/main_win.h"
#include "vyld/store/image.h"
#include "vyld/views/view2d.h"
#include "vyld/views/views.h"

#include <cstdarg>
#include <cstdio>
#include <gtk/gtk.h>
#include <string>

// ---- Views: counters and the section views (none can be made yet).

int pop_1d_active = 0;
int fill_pixmap1d_count = 0, expose1d_count = 0, fill_pixmap2d_count = 0, expose2d_count = 0;

void clients_init() {}

void plot_section(view *) {}

void draw_marker(view *, const MARKER &) {}

// ---- Message box.

int dialog_box(MainWin *mw, const char *but0, const char *but1, const char *but2, const char *but3,
               const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    gchar *text = g_strdup_vprintf(format, ap);
    va_end(ap);
    GtkWidget *dialog = gtk_dialog_new();
    if (!dialog) {
        g_free(text);
        return -1;
    }
    gtk_window_set_title(GTK_WINDOW(dialog), "vyld");
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    if (mw && mw->gtk_window)
        gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(mw->gtk_window));
    const char *buttons[] = {but0, but1, but2, but3};
    for (int i = 0; i < 4; ++i)
        if (buttons[i]) gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i], i);
    GtkWidget *label = gtk_label_new(text);
    g_free(text);
    gtk_misc_set_padding(GTK_MISC(label), 20, 20);
    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), label, TRUE, TRUE,
                       0);
    gtk_widget_show_all(dialog);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response >= 0 && response <= 3 ? response : 1;
}

// ---- Manual scaling of 2D views asks through a form; until the forms
// exist, the display range stays as it was.

int manual_scale_2d(WIN2D *) {
    return -1;
}
