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

int kelvane23_calib_dtc(int, int cn, int, int, int) {
    return not_built(cn, "kelvane-dtc");
}
