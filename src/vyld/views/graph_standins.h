#pragma once
// What the graph windows use of the derived images (row copies, in-memory
// images, derived curves, box statistics) and of the Write Images dialog,
// declared as those parts of the program declare them.  Until they are
// part of the program, graph_standins.cpp stands in for them; both files
// go when they land.

#include "vyld/store/image.h"

struct MainWin;
struct Vector;

struct ANS_FLAT {
    double min, max, total, mean, sd;
};
struct ANS_PEAK {
    double mean, mean_x, mean_y, wid_x, wid_y, total;
};

using get_region_fn = int (*)(int, int *x1, int *x2);
using do_1dto1d_fn = int (*)(IMAGE *new_img);

// Copies the row into the image's copy child (child 5): 0, -1 when the
// user declines to replace it, 1 on failure.
int img_copy(IMAGE *img, int row, int append, MainWin *mwp);
IMAGE *mal_create(int nx, int ny, int data_type, int disp_type, void *data_ptr, const char *title,
                  double aspect);
int generic_1dto1d(IMAGE *img, int row, int x1, int x2, int replace, int child_num,
                   do_1dto1d_fn do_func, int intarg1, int intarg2, double dblarg, IMAGE *img2);
int do_binary_op(IMAGE *new_img);
int norm_1d(const Vector *clist, get_region_fn get_region, MainWin *mwp);
int superimpose_wires(const Vector *clist, get_region_fn get_region, MainWin *mwp);
int write_image(Vector *clist, int x1, int y1, int x2, int y2, MainWin *mwp);
int write_funcs(MainWin *mwp);
