#pragma once
// det files as images: one image per frame (a row of a very wide file is
// folded into lines of 16384 elements), read from the file on every update.
//
// GUI thread only.

struct MainWin;

// File menu "Open DETFILE": 1 when cancelled, else the first frame's image.
int file_det(MainWin *mwp);
// The first frame's image number, or -1.
int detfile_defimg(const char *name);
