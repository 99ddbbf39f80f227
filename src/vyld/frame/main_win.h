/*
 * Holds the record of each main window and the table that owns them: create_main_win fills a slot,
 * set_main_win_menubar builds its widgets, and destroying the GTK window empties it.
 */
#pragma once
// Main windows: top-level windows with a menu bar, a status label and an
// optional toolbar; the views fill the space below.

#include "vyld/drawing/drawing.h"
#include "vyld/frame/menus.h"

#include <array>
#include <gtk/gtk.h>
#include <memory>

struct view;

inline constexpr int VY_MAX_MAIN_WINDOWS = 100;

using toolbar_builder = GtkWidget *(*)(MainWin *mw, void *data);

struct MainWin {
    // The window's index in main_win, used to clear its slot on destruction.
    int num = 0;
    GtkWidget *gtk_window = nullptr;
    GtkWidget *menu_vbox = nullptr, *menu_hbox = nullptr;
    GtkWidget *toolbar = nullptr, *tf_entry = nullptr, *row_entry = nullptr, *img_entry = nullptr;
    // Kept for rebuild_main_win_menubars, so the table must outlive the window.
    MENU *menu = nullptr;
    GtkWidget *menubar = nullptr, *status = nullptr;
    GtkWidget *pal_hbox = nullptr, *img_vbox = nullptr;
    std::array<GtkWidget *, 10> img_hbox{};
    std::array<std::array<GtkWidget *, 12>, 8> frame{};
    GtkWidget *pal_vbox = nullptr, *pal_min_label = nullptr, *pal_max_label = nullptr,
              *pal_frame = nullptr, *remote_notebook = nullptr;
    WIN_ID pal_win_id;
    int pal_ms_tag = -1;
    double pal_min = 0, pal_max = 0;
    std::array<view *, 100> slot_used{};
    // While this is 1, create_main_win retitles and returns this window instead of opening
    // another.
    int scrn_state = 1;
    int multiple_win = 0;
    view *curr_win = nullptr;
};

extern std::array<std::unique_ptr<MainWin>, VY_MAX_MAIN_WINDOWS> main_win;

int create_main_win(const char *title, int maximise);
int set_main_win_menubar(MainWin *mw, MENU *menu, toolbar_builder builder, void *data);
void rebuild_main_win_menubars();
int last_main_win();
