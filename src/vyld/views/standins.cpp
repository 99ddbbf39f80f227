// Stand-ins for the parts of vyld that come later:
// section views, the table of other servers and row copies.  Each keeps the interface
// the core calls, so that the real parts replace them one by one.

#include "vyld/drawing/drawing.h"
#include "vyld/store/image.h"
#include "vyld/views/graph.h"
#include "vyld/views/view2d.h"
#include "vyld/views/views.h"

// ---- Views: counters and the section views (none can be made yet).

int pop_1d_active = 0;
int fill_pixmap1d_count = 0, expose1d_count = 0, fill_pixmap2d_count = 0, expose2d_count = 0;

void clients_init() {}

void plot_section(view *) {}

void draw_marker(view *, const MARKER &) {}

// Row copies, in-memory images and derived curves come with the derived
// images, the Write Images dialog with the output files.
int img_copy(IMAGE *, int, int, MainWin *) {
    AC_NYI("img_copy");
    return 1;
}

IMAGE *mal_create(int, int, int, int, void *, const char *, double) {
    AC_NYI("mal_create");
    return nullptr;
}

int generic_1dto1d(IMAGE *, int, int, int, int, int, do_1dto1d_fn, int, int, double, IMAGE *) {
    AC_NYI("generic_1dto1d");
    return -1;
}

int do_binary_op(IMAGE *) {
    AC_NYI("do_binary_op");
    return -1;
}

int norm_1d(const Vector *, get_region_fn, MainWin *) {
    AC_NYI("norm_1d");
    return -1;
}

int superimpose_wires(const Vector *, get_region_fn, MainWin *) {
    AC_NYI("superimpose_wires");
    return -1;
}

int write_image(Vector *, int, int, int, int, MainWin *) {
    AC_NYI("write_image");
    return 1;
}

int write_funcs(MainWin *) {
    AC_NYI("write_funcs");
    return 1;
}
