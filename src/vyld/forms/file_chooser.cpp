// The file chooser over the GTK2 file selection dialog.

#include "vyld/forms/file_chooser.h"

#include "vyld/frame/main_win.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <gtk/gtk.h>
#include <string>
#include <unistd.h>

namespace {

// Shows a GTK2 file selection dialog and returns when the user has chosen or closed it.
// mget_fname_dir builds the dialog and runs a nested gtk_main; the button handlers record the
// result in the static variables here and destroy the dialog, whose "destroy" signal ends that
// loop. The code after gtk_main then hands the name or the list to the caller and may change the
// working directory. Because this state is shared, a second chooser must not open while one is up.
int gfname_return = -1;
char *fname_target = nullptr;
gchar **selections = nullptr;
int stat_max_names = 1;
std::array<GtkWidget *, 6> disp_buttons{}; // disp_xy, disp_xt, disp_yx, disp_yt, disp_tx, disp_ty
constexpr const char *kOrders[] = {"X/Y", "X/T", "Y/X", "Y/T", "T/X", "T/Y"};

void store_filename(GtkWidget *, GtkFileSelection *fs, int code) {
    int order = 0;
    for (int i = 0; i < 6; ++i)
        if (gtk_toggle_button_get_active(
                GTK_TOGGLE_BUTTON(disp_buttons[static_cast<std::size_t>(i)])))
            order = i;
    // Packs button and order into one number: "Display 2D" with Y/T gives 2 + 3 * 65536 = 196610.
    gfname_return = code + order * 65536;
    if (stat_max_names == 1) {
        const gchar *name = gtk_file_selection_get_filename(fs);
        // A name that does not fit the buffer is refused, never cut.
        if (std::strlen(name) >= static_cast<std::size_t>(FNAME_MAX)) {
            std::printf("File name too long (%zu characters)\n", std::strlen(name));
            gfname_return = -1;
            return;
        }
        std::strcpy(fname_target, name);
    } else {
        if (selections) g_strfreev(selections);
        selections = gtk_file_selection_get_selections(fs);
    }
}

void store_filename_ok(GtkWidget *w, gpointer fs) {
    store_filename(w, GTK_FILE_SELECTION(fs), 0);
    // Destroyed last: the names are read from the dialog's widgets, and the destruction also ends
    // gtk_main.
    gtk_widget_destroy(GTK_WIDGET(fs));
}

void store_filename_1d(GtkWidget *w, gpointer fs) {
    store_filename(w, GTK_FILE_SELECTION(fs), 1);
    gtk_widget_destroy(GTK_WIDGET(fs));
}

void store_filename_2d(GtkWidget *w, gpointer fs) {
    store_filename(w, GTK_FILE_SELECTION(fs), 2);
    gtk_widget_destroy(GTK_WIDGET(fs));
}

void destroy(GtkWidget *, gpointer) {
    gtk_main_quit();
}

// Moves to the directory of a chosen name outside /dev/shm.
void follow(const char *name) {
    if (std::strncmp(name, "/dev/shm", 8) == 0) return;
    const std::string n = name;
    const std::size_t cut = n.find_last_of("/\\");
    if (cut == std::string::npos) return;
    // "/data/a.nmr" gives "/data"; a cut at 0 means the file lies in the root, where substr would
    // give an empty name.
    const std::string dir = cut == 0 ? "/" : n.substr(0, cut);
    if (::chdir(dir.c_str()) != 0) std::printf("Cannot change directory to %s\n", dir.c_str());
}

} // namespace

int mget_fname_dir(const char *win_title, const char *def_ext, void *ptr, int max_names,
                   MainWin *mwp, const char *def_name) {
    stat_max_names = max_names;
    char name[FNAME_MAX] = {};
    fname_target = name;
    if (selections) g_strfreev(selections);
    selections = nullptr;
    GtkWidget *fs = gtk_file_selection_new(win_title);
    GtkWidget *b1d = gtk_button_new_with_label("Display 1D");
    GtkWidget *b2d = gtk_button_new_with_label("Display 2D");
    GtkWidget *frame = gtk_frame_new("Display order");
    GtkWidget *table = gtk_table_new(2, 3, TRUE);
    GSList *group = nullptr;
    for (int i = 0; i < 6; ++i) {
        GtkWidget *r = gtk_radio_button_new_with_label(group, kOrders[i]);
        group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(r));
        disp_buttons[static_cast<std::size_t>(i)] = r;
        // Fills column by column: i = 3 (Y/T) lands in column 1, row 1, so X/Y stands over X/T,
        // Y/X over Y/T and T/X over T/Y.
        const guint col = static_cast<guint>(i / 2), row = static_cast<guint>(i % 2);
        gtk_table_attach_defaults(GTK_TABLE(table), r, col, col + 1, row, row + 1);
    }
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(disp_buttons[0]), TRUE);
    gtk_container_add(GTK_CONTAINER(frame), table);
    GtkWidget *box = gtk_widget_get_parent(GTK_FILE_SELECTION(fs)->ok_button);
    gtk_box_pack_start(GTK_BOX(box), b1d, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), b2d, TRUE, TRUE, 0);
    // The display order sits above the buttons: in their row it made the
    // window wider than a small screen.
    gtk_box_pack_end(GTK_BOX(GTK_FILE_SELECTION(fs)->main_vbox), frame, FALSE, FALSE, 0);
    gtk_widget_show_all(frame);
    gtk_widget_show(b1d);
    gtk_widget_show(b2d);
    // Stays -1 unless a handler stores a choice, so Cancel and closing the window need no result
    // code of their own.
    gfname_return = -1;

    g_signal_connect(GTK_FILE_SELECTION(fs)->ok_button, "clicked", G_CALLBACK(store_filename_ok),
                     fs);
    g_signal_connect(b1d, "clicked", G_CALLBACK(store_filename_1d), fs);
    g_signal_connect(b2d, "clicked", G_CALLBACK(store_filename_2d), fs);
    // Swapped, so that gtk_widget_destroy receives the dialog and not the clicked button.
    g_signal_connect_swapped(GTK_FILE_SELECTION(fs)->cancel_button, "clicked",
                             G_CALLBACK(gtk_widget_destroy), fs);
    g_signal_connect(fs, "destroy", G_CALLBACK(destroy), nullptr);
    if (mwp && mwp->gtk_window)
        gtk_window_set_transient_for(GTK_WINDOW(fs), GTK_WINDOW(mwp->gtk_window));
    if (def_ext) {
        // def_ext brings its own dot: ".nmr" becomes "*.nmr".
        const std::string pattern = std::string("*") + def_ext;
        gtk_file_selection_complete(GTK_FILE_SELECTION(fs), pattern.c_str());
    }
    if (def_name) gtk_file_selection_set_filename(GTK_FILE_SELECTION(fs), def_name);
    gtk_file_selection_set_select_multiple(GTK_FILE_SELECTION(fs), max_names > 1);
    gtk_widget_show(fs);
    gtk_main();

    if (max_names != 1) {
        *static_cast<gchar ***>(ptr) = selections;
        // The list now belongs to the caller; dropping the static pointer keeps the next call from
        // freeing it. After a cancel the caller has received null.
        selections = nullptr;
    }
    if (gfname_return >= 0) {
        if (max_names != 1) {
            gchar **list = *static_cast<gchar ***>(ptr);
            for (int i = 0; list && list[i]; ++i)
                std::printf("selections[%d] = '%s'\n", i, list[i]);
            if (list && list[0]) follow(list[0]);
        } else {
            // Written on success alone, so after -1 the caller's buffer is as it was.
            // store_filename has checked the length, so at most 1023 characters and the terminator
            // arrive here.
            std::strcpy(static_cast<char *>(ptr), name);
            std::printf("Returning File name '%s'\n", name);
            follow(name);
        }
    }
    // `name` is about to go out of scope, so no pointer to it may stay behind.
    fname_target = nullptr;
    std::printf("Returning Code %d\n", gfname_return);
    std::fflush(stdout);
    return gfname_return;
}

int get_fname(const char *def_ext, char *name, MainWin *mwp) {
    gchar *title = def_ext ? g_strdup_printf("Please select a '%s' file for display", def_ext)
                           : g_strdup("Please select a file for display");
    // The 1 selects the single-name form, so `name` must hold FNAME_MAX characters.
    const int r = mget_fname_dir(title, def_ext, name, 1, mwp, nullptr);
    g_free(title);
    return r;
}
