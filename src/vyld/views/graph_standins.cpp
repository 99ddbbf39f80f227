// Stand-ins for the derived images and the Write Images dialog that the
// graph windows call: each says it is not implemented and fails.

#include "vyld/views/graph_standins.h"

#include "vyld/drawing/drawing.h"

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
