#pragma once
// Menus of vyld, built from static tables of MENU rows.

#include <gtk/gtk.h>

struct MainWin;

enum menu_type { item = 0, submenu = 1, endmenu = 2, divider = 3 };

struct _menu_t;
using MENU = _menu_t;

struct _menu_t {
    menu_type type;
    const char *text;
    int *visible; // shown when null or non-zero
    void (*f)(void *user_ptr);
    MENU *submenu;
    GtkWidget *menu;
    GtkWidget *menu_item;
};

GtkWidget *build_menubar(MENU *table, void *user_ptr);
GtkWidget *build_menu(MENU *table, int reuseable_popup, void *user_ptr);
void text_menu(MENU *table, void *ignored, GdkEventButton *event);
// The "Config Menus" form; 1 when cancelled, else 0.
int vis_control(MainWin *mw);

extern MENU root_menubar[];
// Menus of the first main window that 2D main windows share.
extern MENU open_disk_menu[], open_module_menu[], hardware_menu[], window_menu[], system_menu[];
extern MENU mlist_menu[];
