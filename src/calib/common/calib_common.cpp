// What every calibration command shares.

#include "calib/common/calib_common.h"

#include "calib/common/calib_playback.h"
#include "datamod/access.h"
#include "datamod/mod_header.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace ko::calib {

// Gives the calibration commands their small shared helpers: one module element read as a double,
// a refusal for a channel number out of range, and a stop request turned into a printed line and a
// bool for the caller to act on. session_hooks only stores the playback line in the capture pass;
// it is run later, before each pass.
double module_value(const void *mod, int x, int y) {
    // The element through the module access calls at the offset a checked
    // copy of the header gives: another process may truncate the module at
    // any time.
    ko::datamod::ModuleShape shape;
    if (!mod || !ko::datamod::read_shape(mod, "", shape).empty() || x < 0 || x >= shape.nx ||
        y < 0 || y >= shape.ny)
        return 0.0;
    unsigned char bytes[sizeof(double)] = {};
    // An element wider than the eight-byte buffer is refused before the read could write past its
    // end.
    if (shape.es < 1 || shape.es > static_cast<int>(sizeof bytes) ||
        !ko::datamod::read_span(mod, shape.offset_of(x, y, 0), bytes, shape.es).empty())
        return 0.0;
    auto as = [&bytes]<class T>(T v) {
        std::memcpy(&v, bytes, sizeof v);
        return static_cast<double>(v);
    };
    // Integers are taken as unsigned, so a stored 32-bit -1 comes back as 4294967295.
    switch (shape.data_type) {
    case DATA_LONG:
        return as(std::uint32_t{});
    case DATA_SHORT:
        return as(std::uint16_t{});
    case DATA_FLOAT:
        return as(float{});
    case DATA_DOUBLE:
        return as(double{});
    default:
        return 0.0;
    }
}

bool check_chan(int cn, const char *what, int value, int num_chan) {
    if (value >= 0 && value < num_chan) return true;
    sv_printf(cn, "! ERROR : expected %d <= %s <= %d , not %d\n", 0, what, num_chan - 1, value);
    return false;
}

bool stopped(int cn) {
    if (!sv_should_stop()) return false;
    sv_printf(cn, "! STOPPED By ^c\n");
    return true;
}

bool clear_or_stop(int cn, void *mod) {
    if (clear_mod_unless_asked_to_end(mod)) return true;
    sv_printf(cn, "! STOPPED By ^c\n");
    return false;
}

void session_hooks(CapturePass &p, const char *playback) {
    const int cn = p.cn;
    if (playback && *playback) {
        const std::string line = playback;
        // The hook keeps its own copy of the line, since it runs after this function has returned.
        p.before_pass = [cn, line](int pass) { return run_playback(cn, line, pass); };
    }
}

} // namespace ko::calib
