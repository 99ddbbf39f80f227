#pragma once
// Menus of vyld, built from static tables of MENU rows, and the submenus
// that every main window's bar shares.

#include <algorithm>
#include <cstddef>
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
// The submenus every main window's bar carries.  Their rows, whose actions
// reach every part of the program, belong to the shell, which copies them
// in before the first bar is built; a bar of any layer names these slots.
inline constexpr std::size_t VY_SHARED_MENU_ROWS = 16;
using shared_menu = MENU[VY_SHARED_MENU_ROWS];
extern shared_menu file_menu, open_disk_menu, open_module_menu, hardware_menu, window_menu,
    system_menu;
template <std::size_t N> void fill_shared_menu(shared_menu &slot, const MENU (&rows)[N]) {
    static_assert(N <= VY_SHARED_MENU_ROWS,
                  "a shared submenu holds at most VY_SHARED_MENU_ROWS rows");
    std::copy(rows, rows + N, slot);
}
