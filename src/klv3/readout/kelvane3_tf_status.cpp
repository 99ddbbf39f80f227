// The frame status modules of a path.

#include "klv3/readout/kelvane3_tf_status.h"

#include "datamod/access.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_mod.h"

#include <cstdio>
#include <string>

using klv3::set_error;

namespace {

// Creates (or links) one status module and makes its pages, so that the
// receive threads' writes never fault.  Null with the error text on failure.
MOD_IMAGE3D *make(const char *root, const KLV3Path &p, mh_com **head) {
    static const char *const rows[] = {"Used", "TimeFrame", "TFTop32", "Markers", nullptr};
    char name[64];
    std::snprintf(name, sizeof name, "%s%d", root, p.startingCard);
    MOD_IMAGE3D *m = klv3_mkmod3d(name, static_cast<int>(p.scaler_num_tf), 4, p.num_chan,
                                  "WrappedTF", "Function", "Channel", rows, DATA_LONG, head);
    if (m == nullptr) {
        const std::string inner = klv3::error_text();
        set_error("klv3_config_tf_status: %s", inner.c_str());
        return nullptr;
    }
    // The shape from a checked copy of the header: another process may
    // truncate the module at any time.
    ko::datamod::ModuleShape shape;
    std::string why = ko::datamod::read_shape(m, name, shape);
    if (why.empty()) why = ko::datamod::reserve_span(m, shape.data_offset, shape.data_bytes());
    if (!why.empty()) {
        munlink(*head);
        *head = nullptr;
        set_error("klv3_config_tf_status: %s", why.c_str());
        return nullptr;
    }
    return m;
}

} // namespace

int klv3_config_tf_status(int path, int /*num_tf*/) {
    if (!klv3::path_ok(path)) {
        set_error("klv3_config_tf_status: invalid path %d", path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    if (p.tf_status_mod == nullptr) {
        p.tf_status_mod = make("klv3_tf_status", p, &p.tf_status_head);
        if (p.tf_status_mod == nullptr) return -1;
    }
    if (p.scalar_tf_status_mod == nullptr && p.features.generation == KelvaneGen3Mini &&
        (p.readout_mode & Klv3mRd_SendScalars)) {
        p.scalar_tf_status_mod = make("klv3_scalar_tf_status", p, &p.scalar_tf_status_head);
        if (p.scalar_tf_status_mod == nullptr) return -1;
    }
    return 0;
}
