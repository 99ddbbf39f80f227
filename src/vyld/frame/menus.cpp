// Menus from tables, and the slots of the submenus every bar shares.

#include "vyld/frame/menus.h"

#include <cstdio>

// Turns MENU tables into GTK menus. build_menu walks the rows up to endmenu and calls itself for
// submenus, and build_menubar hangs one such menu under each submenu row of a top table. An
// activated item reaches its function through a small record tied to its signal connection. The
// shared submenus start with an endmenu row, so they build as empty menus until filled.
#define EMPTY_MENU                                                                                 \
    {                                                                                              \
        { endmenu, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr }                          \
    }
shared_menu file_menu = EMPTY_MENU, open_disk_menu = EMPTY_MENU, open_module_menu = EMPTY_MENU,
            hardware_menu = EMPTY_MENU, window_menu = EMPTY_MENU, system_menu = EMPTY_MENU;

namespace {

// What an item's "activate" handler needs: its row and the table's user data.
struct item_call {
    // Points into the table itself, which must therefore outlive the menu; the function is looked
    // up at the click.
    MENU *row;
    void *user_ptr;
};

void on_activate(GtkMenuItem *, gpointer data) {
    auto *call = static_cast<item_call *>(data);
    if (call->row->f) call->row->f(call->user_ptr);
}

void free_call(gpointer data, GClosure *) {
    g_free(data);
}

// Read only while a menu is built, so a later change of the flag needs a rebuild to show.
bool shown(const MENU &row) {
    return !row.visible || *row.visible;
}

} // namespace

GtkWidget *build_menu(MENU *table, int reuseable_popup, void *user_ptr) {
    // A remembered pop-up comes back as first built, with its original user_ptr and visible rows.
    if (reuseable_popup && table[0].menu) return table[0].menu;
    GtkWidget *menu = gtk_menu_new();
    for (MENU *row = table; row->type != endmenu; ++row) {
        GtkWidget *w = nullptr;
        if (row->type == divider) {
            w = gtk_separator_menu_item_new();
        } else if (!shown(*row)) {
            continue;
        } else if (row->type == item) {
            w = gtk_menu_item_new_with_label(row->text);
            auto *call = g_new0(item_call, 1);
            call->row = row;
            call->user_ptr = user_ptr;
            // GTK calls free_call when the connection goes, so the record lives as long as its
            // item's handler.
            g_signal_connect_data(w, "activate", G_CALLBACK(on_activate), call, free_call,
                                  GConnectFlags(0));
        } else if (row->type == submenu) {
            w = gtk_menu_item_new_with_label(row->text);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(w),
                                      build_menu(row->submenu, reuseable_popup, user_ptr));
        }
        row->menu_item = w;
        if (reuseable_popup) row->menu = menu;
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        gtk_widget_show(w);
    }
    if (reuseable_popup) {
        // A remembered pop-up lives as long as the program.
        g_object_ref_sink(menu);
        // Row 0 may have been hidden and skipped above, yet its field is the one tested on the
        // next call.
        table[0].menu = menu;
    }
    return menu;
}

GtkWidget *build_menubar(MENU *table, void *user_ptr) {
    GtkWidget *bar = gtk_menu_bar_new();
    if (!bar) {
        std::printf("Cannot create root menu bar\n");
        return nullptr;
    }
    for (MENU *row = table; row->type != endmenu; ++row) {
        if (row->type == item) {
            std::printf("Don't expect ITEM '%s' in the top menu\n", row->text);
            continue;
        }
        if (row->type != submenu) continue;
        std::printf("Building submenu '%s'\n", row->text);
        GtkWidget *w = gtk_menu_item_new_with_label(row->text);
        // Built without reuse, because a GTK menu can hang under only one item and several windows
        // may share this table.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(row->submenu, 0, user_ptr));
        // With several bars built from one table, this names the item of the latest.
        row->menu_item = w;
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), w);
        gtk_widget_show(w);
    }
    return bar;
}

void text_menu(MENU *table, void *, GdkEventButton *event) {
    // Functions called from these pop-ups receive a null user pointer.
    GtkWidget *menu = build_menu(table, 1, nullptr);
    if (!menu) {
        std::printf("Problem building menu.. sorry\n");
        return;
    }
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, nullptr, nullptr, event ? event->button : 0,
                   event ? event->time : gtk_get_current_event_time());
}
