#pragma once
// The menu bar of the first main window and the Config Menus form.

#include "vyld/frame/menus.h"

struct MainWin;

extern MENU root_menubar[];
// The "Config Menus" form; 1 when cancelled, else 0.
int vis_control(MainWin *mw);
