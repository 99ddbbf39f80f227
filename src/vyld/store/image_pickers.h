#pragma once
// Image pickers: forms that list the titles of the images of the store,
// filtered by preferred display type and by source kind, to choose one
// image or several; and the System menu's "Describe image" and "Discard
// image" built on them.
//
// GUI thread only.

struct MainWin;
struct FORM;

// One image: its number, or -1 (cancelled, or no image exists).
int get_inum(int suggest, int display_type, MainWin *mwp);
// Several images: their numbers in inum_list (room for every image) and
// how many; -1 when cancelled or none exists, a negative form result.
int get_multi_inum(int *inum_list, int display_type, MainWin *mwp);
// Rebuilds the picker list for a display type (0 any, else the low 4 bits
// of disp_type) and a source kind (0 any, 1 file, 2 module, 3 internal, 4
// QM200, 5 Brelox, -1 kind 11); the length of the longest title of all
// images.
int upd_image_list(int display_type, int img_type);
int img_describe(MainWin *mwp);
int img_discopt(MainWin *mwp);

void touch_disp_type(FORM *f);
void touch_img_type(FORM *f);
void touch_multi_disp_type(FORM *f);
void touch_multi_img_type(FORM *f);
