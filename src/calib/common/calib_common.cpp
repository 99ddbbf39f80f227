// What every calibration command shares.

#include "calib/common/calib_common.h"

#include "calib/common/calib_playback.h"
#include "lang/session_api.h"
#include "unified/module/app_module.h"

#include <cstdio>
#include <string>

namespace ko::calib {

double module_value(const void *mod, int x, int y) {
    const void *p = vy_get_ptr(mod, x, y, 0);
    if (!p) return 0.0;
    switch (static_cast<const mod_header *>(mod)->data_type) {
    case DATA_LONG:
        return *static_cast<const std::uint32_t *>(p);
    case DATA_SHORT:
        return *static_cast<const std::uint16_t *>(p);
    case DATA_FLOAT:
        return *static_cast<const float *>(p);
    case DATA_DOUBLE:
        return *static_cast<const double *>(p);
    default:
        return 0.0;
    }
}

bool check_chan(int cn, const char *what, int value, int num_chan) {
    if (value >= 0 && value < num_chan) return true;
    sv_printf(cn, "! ERROR : expected %d <= %s <= %d , not %d\n", 0, what, num_chan - 1, value);
    return false;
}

bool stop_requested() {
    return sv_should_stop();
}

bool stopped(int cn) {
    if (!stop_requested()) return false;
    sv_printf(cn, "! STOPPED By ^c\n");
    return true;
}

void session_hooks(CapturePass &p, const char *playback) {
    const int cn = p.cn;
    if (playback && *playback) {
        const std::string line = playback;
        p.before_pass = [cn, line](int pass) { return run_playback(cn, line, pass); };
    }
    p.interrupted = [cn] { return stopped(cn); };
}

} // namespace ko::calib
