#pragma once
// The file chooser: the GTK2 file selection dialog with "Display 1D" and
// "Display 2D" buttons and the display order of 3D data modules.
//
// GUI thread only; one chooser at a time.

struct MainWin;

// The name buffer of a single choice.
inline constexpr int FNAME_MAX = 1024;

// Result codes: the low 16 bits tell the button (0 "OK", 1 "Display 1D",
// 2 "Display 2D"), the bits from 16 on the display order (0 X/Y .. 5 T/Y);
// -1 when the dialog was closed otherwise or the name was too long.
//
// With max_names 1, ptr is a buffer of FNAME_MAX characters for the name;
// otherwise ptr is a `char ***` that receives a null-terminated list of
// names for g_strfreev.  After a choice outside /dev/shm the working
// directory moves to the first chosen file's directory.
int mget_fname_dir(const char *win_title, const char *def_ext, void *ptr, int max_names,
                   MainWin *mwp, const char *def_name);
// One file, titled after the extension.
int get_fname(const char *def_ext, char *name, MainWin *mwp);
