#pragma once
// The `module` command set: make, inspect and change data modules by name.
// `module_tree` hangs under the root table as `module`.

#include "lang/parse_tree.h"

extern PARSE_TREE module_tree[];

// ---- Command handlers (qualifier mask, session, arguments) ----
// Each prints one line for its failure, returns -1 and keeps no link.

// create <name> [<width> <height> [<xlabel> <ylabel> [<tlabel>]]] header
//   [float|double] [num-t <n>]  |  create <name> size <words>
int do_create(int quals, int cn, const char *name, int width, int height, const char *x_lab,
              const char *y_lab, const char *t_lab);
// A 2D module of data type 1 (the older form of create ... header).
int do_bc_mkmod_head(int quals, int cn, const char *name, int width, int height, const char *x_lab,
                     const char *y_lab);
// Zeroes every element of a headed module.
int do_clear(int quals, int cn, const char *name);
int module_set_aspect(int quals, int cn, const char *name, double aspect);
// Stores `value` at (x, y) or, for a 3D module, (x, y, t) with t from the
// `t` qualifier, converted to the module's data type (1, 3 or 4).
int module_set_point(int quals, int cn, const char *name, int x, int y, double value);
// Sets the script variable `var` (global unless `local`) to element (x, y[, t]).
int module_get_point(int quals, int cn, const char *name, int x, int y, const char *var);
// Changes a module's shape within its object; an omitted or 0 frame count is 1.
int mod_resize(int quals, int cn, const char *name, int width, int height, int frames);
