// What every calibration command shares.

#include "calib/common/calib_common.h"

#include "calib/common/calib_playback.h"
#include "lang/session_api.h"
#include "unified/module/app_module.h"

#include <cerrno>
#include <cstdio>
#include <string>

namespace ko::calib {

ModuleLinks::~ModuleLinks() {
    for (mh_com *h : heads_)
        if (h) munlink(h);
}

MOD_IMAGE *ModuleLinks::make(int cn, const std::string &name, int num_x, int num_y,
                             const char *x_label, const char *y_label, int kind) {
    mh_com *head = nullptr;
    MOD_IMAGE *m = app_mkmod_head(cn, name.c_str(), num_x, num_y, x_label, y_label, kind, &head);
    if (m) heads_.push_back(head);
    return m;
}

MOD_IMAGE3D *ModuleLinks::make3d(int cn, const std::string &name, int num_x, int num_y, int num_t,
                                 const char *x_label, const char *y_label, const char *t_label,
                                 int kind) {
    mh_com *head = nullptr;
    MOD_IMAGE3D *m = app_mkmod3d(cn, name.c_str(), num_x, num_y, num_t, x_label, y_label, t_label,
                                 nullptr, kind, &head);
    if (m) heads_.push_back(head);
    return m;
}

void *ModuleLinks::link(const std::string &name) {
    const char *n = name.c_str();
    mh_com *head = nullptr;
    mh_data *mod = nullptr;
    errno = 0;
    if (_os_link(&n, &head, &mod, nullptr, nullptr) != 0) {
        if (errno == 0) errno = ENOENT;
        return nullptr;
    }
    heads_.push_back(head);
    if (vy_mod_check(mod, n) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    return mod;
}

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
    return sv_quit != 0;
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
