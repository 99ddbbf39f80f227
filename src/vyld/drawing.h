#pragma once
// The parts of the drawing layer and of the mouse regions that start-up
// and the windows use.  Until the layer lands these are stand-ins.

#include <pango/pango.h>

extern int _ACmaxX, _ACmaxY;
extern PangoFontDescription *ACfont_normal;
extern PangoFontDescription *ACfont_menu;

int ACopen();
int ACsetgraphcolours();
// Reports a call that this program does not offer yet.
void AC_NYI(const char *name);
int ms_newreg();
