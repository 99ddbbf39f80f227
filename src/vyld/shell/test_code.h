#pragma once
// The System menu's "TEST CODE" entries that run the test dialogs.

struct MainWin;

// Runs the test form and prints what it returned.
void test_pick_form(MainWin *mw);
// A message box with four buttons; prints the button pressed.
void test_dialog_box1(MainWin *mw);
// Runs the multi-image picker over every display type and prints the
// images chosen.
void test_get_multi_inum(MainWin *mw);

// ---- Test images and graphs (in-memory images, shown when made).

// A wedge of 512 x wid columns by 512 x hgt rows, value column + row.
void gen_test_wedge(int wid, int hgt);
void gen_wedge(MainWin *mw);
void gen_waves(MainWin *mw);
void gen_peak(MainWin *mw);
void gen_wedge2(MainWin *mw);
void gen_wedge3(MainWin *mw);
void gen_wedge6(MainWin *mw);
void gen_wedge4(MainWin *mw);
void gen_wedge5(MainWin *mw);
void gen_wedge5a(MainWin *mw);
void gen_wedge5b(MainWin *mw);
void gen_big(MainWin *mw);
void gen_tall(MainWin *mw);
void gen_wide(MainWin *mw);
void gen_all(MainWin *mw);
// A growing image of 256 x wid by 256 x hgt that changes on every update.
void gen_dynamic(int wid, int hgt);
void gen_dyn256x256(MainWin *mw);
void gen_dyn512x512(MainWin *mw);
void gen_dyn1024x1024(MainWin *mw);

void tc_cossin(MainWin *mw);
void tc_gaus(MainWin *mw);
void tc_zero(MainWin *mw);
void tc_one(MainWin *mw);
void tc_taper(MainWin *mw);
// A histogram whose peak moves on by 100 points at every clear.
void tc_dynamic(MainWin *mw);

struct _image;
int dynamic_recol(_image *img);
int dynamic_update(_image *img);
int tc_recol(_image *img);
int tc_update(_image *img);
