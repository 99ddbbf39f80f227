#pragma once
// The "Remote Servers" window: one main window (state 100) whose notebook
// holds a tab per connected server, with a coloured log of the traffic, a
// command line with a history of 100 commands and a column of user buttons
// that are saved to and loaded from ".buttons" files.  Its Remote menu
// (also the Hardware menu's "Remote server") connects servers, shows their
// open sources or data modules as remote images, and clears, stops and
// starts their acquisition.
//
// GUI thread only.

#include <array>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>

struct MainWin;
struct _menu_t;
struct RemoteTab;

inline constexpr int VY_REMOTE_TABS = 10;
inline constexpr int VY_REMOTE_HISTORY = 100;
inline constexpr int VY_REMOTE_BUTTONS = 100;
inline constexpr int VY_REMOTE_STATE = 100; // scrn_state of the window

struct RemoteButton {
    GtkWidget *button = nullptr; // labelled with name
    GtkWidget *entry = nullptr;  // the argument text
    std::string name;
    std::string string; // the command
    std::optional<std::string> args;
    RemoteTab *rtab = nullptr;
};

struct RemoteTab {
    int client = -1;
    int page_num = -1;
    GtkWidget *vbox = nullptr, *upper_hbox = nullptr, *lower_hbox = nullptr;
    GtkWidget *scrolled_window = nullptr, *responses = nullptr;
    GtkWidget *button_vbox = nullptr;
    GtkWidget *command_line = nullptr;
    GtkTextTag *cmd_tag = nullptr, *err_tag = nullptr, *debug_tag = nullptr, *ret_tag = nullptr,
               *timebar_tag = nullptr;
    GtkTextMark *end_mark = nullptr;
    int message_level = 2;
    int max_lines = 200;
    int hist_wrp = 0, hist_rdp = 0;
    std::array<std::optional<std::string>, VY_REMOTE_HISTORY> history;
    std::array<std::unique_ptr<RemoteButton>, VY_REMOTE_BUTTONS> buttons;
};

// Log classes of remote_win_printf.
enum { RLOG_COMMAND = 0, RLOG_ERROR = 1, RLOG_INFO = 2, RLOG_PROGRESS = 3, RLOG_RETURN = 4 };

int remote_config_sys(MainWin *mwp);
// 0 a tab was made, the client code when the server has one already, -1.
int remote_window_create(const char *name, const char *host, int port);
void remote_win_printf(RemoteTab *rtab, int cls, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int remote_display(MainWin *mwp, int kind);
int remote_display_unified(MainWin *mwp);
int remote_display_module(MainWin *mwp);
RemoteTab *remote_get_tab(MainWin *mwp);
// The Remote Servers window, or null.
MainWin *remote_window();

int remote_button_new(MainWin *mwp);
int remote_button_edit(MainWin *mwp, RemoteButton *button);
int remote_button_display(MainWin *mwp, RemoteTab *rtab, RemoteButton *button);
int remote_button_load(MainWin *mwp, int append);
int remote_button_load_replace(MainWin *mwp);
int remote_button_load_append(MainWin *mwp);
int remote_button_save(MainWin *mwp);

extern _menu_t remote_menu[], remote_buttons_menu[], remote_menubar[];
