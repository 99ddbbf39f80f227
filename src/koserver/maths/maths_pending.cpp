// Rows of the `maths` table whose commands are not built yet: each says so
// and fails.

#include "koserver/maths/maths_cmds.h"

#include "lang/session_api.h"

namespace {

int not_built(int cn, const char *row) {
    sv_printf(cn, "! maths %s is not built yet\n", row);
    return -1;
}

} // namespace

int umaths_centroid(int, int cn, int, int, int, int, int, int, int) {
    return not_built(cn, "centroid-old");
}
int umaths_centroid2(int, int cn, int, int, int, int, int, int, int) {
    return not_built(cn, "centroid");
}
int umaths_rebin(int, int cn, int, int, int, int, int, int, int) {
    return not_built(cn, "re-bin");
}
int analyse_mask(int, int cn, int) {
    return not_built(cn, "measure-mask");
}
int maths_smooth(int, int cn, const char *, int, int, int, int, int) {
    return not_built(cn, "smooth");
}
int maths_smooth2d(int, int cn, const char *, const char *, int) {
    return not_built(cn, "smooth2d");
}
int maths_mark_contour(int, int cn, const char *, const char *, int, int) {
    return not_built(cn, "mark-contour");
}
int maths_histogram(int, int cn, const char *, const char *) {
    return not_built(cn, "histogram");
}
int kelvane23_calib_dtc(int, int cn, int, int, int) {
    return not_built(cn, "kelvane-dtc");
}
