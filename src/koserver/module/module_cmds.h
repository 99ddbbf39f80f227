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

// Signatures of save and load; their handlers' qualifier bits come from them.
inline constexpr char module_save_args[] =
    "%s + %s os9 ascii asc-col det raw long float double read-quals %s next-file %s comment1 %s "
    "comment2 %s wevq %s save-script %s current-file %s = %d";
inline constexpr char module_load_args[] = "%s %s open-quals %s long double num-t %d detfile = %d";
// Writes a module to a file with the read command (rows of text by
// default, or the one format qualifier given), named by the file argument,
// the module name, or the run index of that folder with next-file or
// current-file.  Names with quotes or control characters are refused.
int do_save(int quals, int cn, const char *name, const char *file);
// Makes a module from a file opened with `file open` (ascii-vy by default,
// whose first row is not data) and fills it with the read command.
int module_load(int quals, int cn, const char *file, const char *modname);
