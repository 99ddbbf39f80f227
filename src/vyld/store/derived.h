#pragma once
// Images derived from other images: sections, cut rectangles and row
// copies of 2D images, integrals and centroids of a box, box statistics,
// and curves derived from curves (normalised, folded per wire, combined).
// Each result is an in-memory image linked to its parent through a child
// slot and its own parent[0]; all but the row copy recompute themselves
// from the parent (`recalculate`) and keep their image number when a new
// request replaces them.

#include "vyld/store/image.h"

#include <string>

struct MainWin;
struct Vector;

// Child slots of a parent.
enum {
    CHILD_VSECTION = 0,
    CHILD_HSECTION = 1,
    CHILD_INT_X = 2,
    CHILD_INT_Y = 3,
    CHILD_CUTRECT = 4,
    CHILD_COPY = 5,
    CHILD_CENT_X = 6,
    CHILD_CENT_Y = 7,
    CHILD_NORMALISE = 8,
    CHILD_SUPERIMPOSE = 9,
    CHILD_BINARY_OP = 10, // 10 + function: add, subtract, multiply, divide
};

// ---- What a recalculation says.

// A line of the recalculation of `img`: what it is doing, or what keeps
// it from its result; printed as said below.
void recalc_progress(const IMAGE *img, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void recalc_problem(const IMAGE *img, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Continuous update recalculates every shown derived image at every pass.
// While one such recalculation runs (the object lives), the image's
// progress lines are printed only with the debugging options (-debug-1d,
// -debug-2d), and its problem lines are said once while they last: again
// when they change, or after a pass whose recalculation had none.  A
// recalculation asked by a user prints both as it goes.
class PassRecalculation {
  public:
    explicit PassRecalculation(IMAGE *img);
    ~PassRecalculation();
    PassRecalculation(const PassRecalculation &) = delete;
    PassRecalculation &operator=(const PassRecalculation &) = delete;

  private:
    friend void recalc_progress(const IMAGE *img, const char *format, ...);
    friend void recalc_problem(const IMAGE *img, const char *format, ...);
    bool quiet_for(const IMAGE *img) const;
    IMAGE *img_;
    int inum_;
    std::string problems_;
    PassRecalculation *outer_;
};

// ---- Sections, cut rectangle and row copy.

int img_section(IMAGE *img, int x, int y, int section_append);
int img_resection(IMAGE *img);
int img_cutrect(IMAGE *img, int x1, int y1, int x2, int y2, int replace);
int img_recutrect(IMAGE *cut_img);
// Asks for the corners on the terminal; 1 when abandoned (four zeros or
// the end of the input).
int manual_rect(IMAGE *img, int replace);
int img_copy(IMAGE *img, int row, int append, MainWin *mwp);

// ---- Integration, centroid and box statistics.

// A view's box drag: corners in image coordinates; non-zero when abandoned.
using get_box_fn = int (*)(int, int *x1, int *y1, int *x2, int *y2);
using process_2dto1d_fn = int (*)(IMAGE *img, int x1, int y1, int x2, int y2, int int_wrt_x,
                                  int replace, const char *option);

struct ANS_FLAT {
    double min, max, total, mean, sd;
};
struct ANS_PEAK {
    double mean, mean_x, mean_y, wid_x, wid_y, total;
};

int integrate_form(IMAGE *img, get_box_fn get_box, MainWin *mwp);
int centroid_form(IMAGE *img, get_box_fn get_box, MainWin *mwp);
int general_2dto1d(const char *title, const char *givefuncofx, const char *givefuncofy, IMAGE *img,
                   get_box_fn get_box, process_2dto1d_fn do_processing, int child_x, int child_y,
                   const char *optional_str, const char *option_default, MainWin *mwp);
int img_integrate(IMAGE *img, int x1, int y1, int x2, int y2, int int_wrt_x, int replace,
                  const char *num_regs_str);
int img_reintegrate(IMAGE *new_img);
int img_centroid(IMAGE *img, int x1, int y1, int x2, int y2, int int_wrt_x, int replace,
                 const char *thres_str);
int img_recentroid(IMAGE *new_img);
// x1 = -1: the whole image.
int img_analyze_flat(IMAGE *img, int x1, int y1, int x2, int y2, ANS_FLAT *ans);
int img_analyze_peak(IMAGE *img, int x1, int y1, int x2, int y2, ANS_PEAK *ans);
void touch_roi();

// ---- Curves derived from curves.

// A graph view's range drag: bins x1..x2; non-zero when abandoned.
using get_region_fn = int (*)(int, int *x1, int *x2);
using do_1dto1d_fn = int (*)(IMAGE *new_img);

int generic_1dto1d(IMAGE *img, int row, int x1, int x2, int replace, int child_num,
                   do_1dto1d_fn do_func, int intarg1, int intarg2, double dblarg, IMAGE *img2);
int do_normalise(IMAGE *new_img);
int do_superimpose(IMAGE *new_img);
int do_binary_op(IMAGE *new_img);
int norm_1d(const Vector *clist, get_region_fn get_region, MainWin *mwp);
int superimpose_wires(const Vector *clist, get_region_fn get_region, MainWin *mwp);
