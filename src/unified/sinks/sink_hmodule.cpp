// Output sink: a headed data module (2D or 3D) filled as a region of its
// image from a start position.  Every write is bounded by the region and
// the module: data beyond them are refused, never written past the end.

#include "datamod/access.h"
#include "datamod/mod_header.h"
#include "session_api/session_api.h"
#include "unified/handles/unif_types.h"
#include "unified/sinks/sink.h"
#include "unified/sinks/sink_common.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The module linked for one output and where the next element goes; the
// link is dropped when it goes.
struct HeadedModule : UnifSinkState {
    mh_com *modheader = nullptr;
    void *mod = nullptr;          // the module's mapping, touched only through datamod/access.h
    std::int64_t data_offset = 0; // of the data area from the module start
    bool three_d = false;         // vy_mod3d rather than vy_mod
    std::int64_t modoffset = 0;   // bytes from the data start (whole-row copies)
    std::int64_t modsize = 0;     // bytes of the data area
    int num_x = 0, num_y = 0, num_t = 1;
    int start_x = 0, start_y = 0, start_t = 0;
    int cur_x = 0, cur_y = 0, cur_t = 0;                     // the next element's position
    int block_width = 0, block_height = 0, block_frames = 1; // the region in the module
    int data_size = 0;                                       // bytes per element
    bool text_refused = false; // text was sent, which a headed module cannot take
    ~HeadedModule() override {
        if (modheader) munlink(modheader);
    }
};

int fail(int err = 0) {
    if (err) errno = err;
    return -1;
}

// The module data type that holds a unified type; 0 when none does.
int module_type_of(int unified_type) {
    switch (unified_type) {
    case UNIF_SHORT:
        return DATA_SHORT;
    case UNIF_LONG:
        return DATA_LONG;
    case UNIF_FLOAT:
        return DATA_FLOAT;
    case UNIF_DOUBLE:
        return DATA_DOUBLE;
    default:
        return 0;
    }
}

void too_small(int cn, const HeadedModule &hm, const char *what, std::int64_t length) {
    sv_printf(cn, "%s", what);
    sv_printf(cn, "! Trying to write %lld bytes from offset %lld, with module size %lld\n",
              static_cast<long long>(length), static_cast<long long>(hm.modoffset),
              static_cast<long long>(hm.modsize));
}

// Writes into the module through the module access calls (checked against
// the object now, into reserved pages); false after an error line.
bool write_checked(int cn, HeadedModule &hm, std::int64_t offset, const void *data,
                   std::int64_t length) {
    const std::string why = ko::datamod::write_span(hm.mod, offset, data, length);
    if (why.empty()) return true;
    sv_printf(cn, "! %s\n", why.c_str());
    return false;
}

// Copies whole rows (or planes) at modoffset from the data start.
int copy_whole(int cn, HeadedModule &hm, const char *what, const void *data, std::int64_t length) {
    if (hm.modoffset + length > hm.modsize) {
        too_small(cn, hm, what, length);
        return -1;
    }
    if (!write_checked(cn, hm, hm.data_offset + hm.modoffset, data, length)) return -1;
    hm.modoffset += length;
    return 0;
}

// Copies element runs row by row through the region, starting at
// (cur_x, cur_y, cur_t); a region row ends at start_x + block_width, the
// region's last row moves on to the next frame.
int copy_runs(int cn, HeadedModule &hm, const char *partial_msg, const char *full_msg,
              const void *data, std::int64_t length) {
    const int es = hm.data_size;
    if (length % es != 0) {
        sv_printf(cn, "%s", partial_msg);
        return -1;
    }
    const char *p = static_cast<const char *>(data);
    std::int64_t left = length / es;
    while (left > 0) {
        if (hm.cur_t >= hm.start_t + hm.block_frames || hm.cur_y >= hm.start_y + hm.block_height) {
            too_small(cn, hm, full_msg, left * es);
            return -1;
        }
        std::int64_t run = std::min<std::int64_t>(hm.start_x + hm.block_width - hm.cur_x, left);
        if (run <= 0) {
            too_small(cn, hm, full_msg, left * es);
            return -1;
        }
        // The element's place from the shape read at the start, never from
        // the header in place: another process may rewrite it meanwhile.
        const std::int64_t nx = hm.num_x, ny = hm.num_y;
        const std::int64_t at =
            hm.data_offset +
            ((std::int64_t{hm.three_d ? hm.cur_t : 0} * ny + hm.cur_y) * nx + hm.cur_x) * es;
        if (!write_checked(cn, hm, at, p, run * es)) return -1;
        p += run * es;
        left -= run;
        hm.cur_x += static_cast<int>(run);
        if (hm.cur_x >= hm.start_x + hm.block_width) {
            hm.cur_x = hm.start_x;
            ++hm.cur_y;
            if (hm.three_d && hm.cur_y >= hm.start_y + hm.block_height) {
                hm.cur_y = hm.start_y;
                ++hm.cur_t;
            }
        }
    }
    return 0;
}

// The steps of hmodule_init.  Each says why it refuses on the session and
// returns the errno of the failure, or 0.

// Links the module named by the output and reads its shape from a checked
// copy of its header: another process may truncate or rewrite the module
// meanwhile.
int link_module(const UnifOutput &out, HeadedModule &hm, ko::datamod::ModuleShape &shape) {
    const int cn = out.cn;
    const char *name = out.modulename;
    mh_data *mod = nullptr;
    if (_os_link(&name, &hm.modheader, &mod, nullptr, nullptr) != 0) {
        int err = errno;
        sv_printf(cn, "! Can't link to a module called '%s' (errno %d).\n", out.modulename, err);
        hm.modheader = nullptr;
        return err;
    }
    hm.mod = mod;
    if (const std::string why = ko::datamod::read_shape(mod, out.modulename, shape); !why.empty()) {
        sv_printf(cn, "! Module '%s' is not a complete headed data module: %s.\n", out.modulename,
                  why.c_str());
        return EINVAL;
    }
    if (shape.kind > 1) {
        sv_printf(cn, "! Module '%s' has an unknown header kind %u.\n", out.modulename,
                  static_cast<unsigned>(shape.kind));
        return EINVAL;
    }
    hm.three_d = shape.three_d();
    return 0;
}

// The read's data type and region size, as a module of this kind can take
// them; `mod_type` receives the module data type that holds the elements.
int check_request(int cn, const HeadedModule &hm, int x, int y, int t, int data_type,
                  int &mod_type) {
    mod_type = module_type_of(data_type);
    if (mod_type == 0) {
        sv_printf(cn, "! This data type is not supported by VY data modules.\n");
        return EINVAL;
    }
    if (x < 0 || y < 0 || t < 0) {
        sv_printf(cn, "! Region size (%d, %d, %d) is not valid for a data module.\n", x, y, t);
        return EINVAL;
    }
    if (!hm.three_d && x > 1 && y > 1 && t > 1) {
        sv_printf(cn, "! VY does not support 3D images in data modules.\n");
        return EINVAL;
    }
    return 0;
}

// The region's extent in the module (w elements, h rows, n frames): a single
// line or frame collapses onto the module's rows (a 3D module keeps the
// frames of a single row).
void region_extent(bool three_d, int x, int y, int t, int &w, int &h, int &n) {
    n = 1;
    if (x <= 1) {
        if (y > 1) {
            w = y;
            h = t;
        } else {
            w = t;
            h = 1;
        }
    } else if (y > 1) {
        w = x;
        h = y;
        n = three_d ? t : 1;
    } else if (three_d && t > 1) {
        // A single row of several frames: one row in each frame.
        w = x;
        h = 1;
        n = t;
    } else {
        w = x;
        h = t;
    }
}

// The module's size and data type against the read's.
int take_shape(const UnifOutput &out, HeadedModule &hm, const ko::datamod::ModuleShape &shape,
               int mod_type) {
    const int cn = out.cn;
    if (shape.nx > INT32_MAX || shape.ny > INT32_MAX || shape.nt > INT32_MAX) {
        sv_printf(cn, "! Module '%s' is larger than a read can fill.\n", out.modulename);
        return EINVAL;
    }
    hm.num_x = static_cast<int>(shape.nx);
    hm.num_y = static_cast<int>(shape.ny);
    hm.num_t = static_cast<int>(shape.nt);
    if (shape.data_type != mod_type) {
        sv_printf(cn, "! EROR: Module '%s' is wrong data type=%d, required=%d.\n", out.modulename,
                  shape.data_type, mod_type);
        return EINVAL;
    }
    hm.data_size = datamod_elem_size(mod_type);
    hm.data_offset = shape.data_offset;
    return 0;
}

// The region of w x h x n elements from the output's start point, inside
// the module.
int place_region(const UnifOutput &out, HeadedModule &hm, int w, int h, int n) {
    const int cn = out.cn;
    hm.start_x = out.start_x;
    hm.start_y = out.start_y;
    hm.start_t = out.start_t;
    if (hm.start_x < 0 || hm.start_y < 0 || hm.start_t < 0) {
        sv_printf(cn, "! Region start (%d, %d, %d) lies outside module '%s'\n", hm.start_x,
                  hm.start_y, hm.start_t, out.modulename);
        return EINVAL;
    }
    if (std::int64_t{hm.start_x} + w > hm.num_x) {
        sv_printf(cn, "! Region start x (%d) + width(%d) is too wide for module width (%d)\n",
                  hm.start_x, w, hm.num_x);
        return EINVAL;
    }
    if (std::int64_t{hm.start_y} + h > hm.num_y) {
        sv_printf(cn, "! Region start y(%d) + height (%d) is too tall for module height (%d)\n",
                  hm.start_y, h, hm.num_y);
        return EINVAL;
    }
    if (!hm.three_d && hm.start_t != 0) {
        sv_printf(cn, "! Start-T=%d does not fit in a 2d data module\n", hm.start_t);
        return EINVAL;
    }
    if (hm.three_d && std::int64_t{hm.start_t} + n > hm.num_t) {
        sv_printf(cn, "! Region start t(%d) + num_t (%d) is too tall for module num_t (%d)\n",
                  hm.start_t, n, hm.num_t);
        return EINVAL;
    }
    hm.block_width = w;
    hm.block_height = h;
    hm.block_frames = n;
    hm.cur_x = hm.start_x;
    hm.cur_y = hm.start_y;
    hm.cur_t = hm.start_t;
    return 0;
}

// Clears the module first when asked and the region does not cover it.
int clear_uncovered(const UnifOutput &out, const HeadedModule &hm) {
    const bool covers = hm.start_x == 0 && hm.start_y == 0 && hm.start_t == 0 &&
                        hm.block_width == hm.num_x && hm.block_height == hm.num_y &&
                        hm.block_frames == hm.num_t;
    if (covers || !out.clear_first) return 0;
    sv_printf(out.cn, "# Clearing module size %d, %d\n", hm.num_x, hm.num_y);
    // A large module takes a while: the read's stop is asked as it goes.
    std::string why;
    if (!clear_mod_unless_asked_to_end(hm.mod, &why)) {
        sv_printf(out.cn, "! STOPPED By ^c: the clear of module '%s' was given up\n",
                  out.modulename);
        return EINTR;
    }
    if (!why.empty()) {
        sv_printf(out.cn, "! Cannot clear module '%s': %s\n", out.modulename, why.c_str());
        return EINVAL;
    }
    return 0;
}

// Says where the read goes and sets the whole-row copy's offset and size.
void announce_link(const UnifOutput &out, HeadedModule &hm) {
    const int cn = out.cn;
    const std::int64_t es = hm.data_size;
    const std::int64_t nx = hm.num_x, ny = hm.num_y, nt = hm.num_t;
    if (hm.three_d) {
        sv_printf(cn,
                  "# Linked to module '%s'\n# Start point (%d, %d, %d) with Module size (%d, %d, "
                  "%d) elements.\n",
                  out.modulename, hm.start_x, hm.start_y, hm.start_t, hm.num_x, hm.num_y, hm.num_t);
        hm.modoffset = (hm.start_y * nx + hm.start_t * nx * ny) * es;
        hm.modsize = nx * ny * nt * es;
    } else {
        sv_printf(cn,
                  "# Linked to module '%s'\n# Start point (%d, %d) with Module size (%d,%d) "
                  "elements.\n",
                  out.modulename, hm.start_x, hm.start_y, hm.num_x, hm.num_y);
        hm.modoffset = hm.start_y * nx * es;
        hm.modsize = nx * ny * es;
    }
}

int hmodule_init(UnifOutput &out, int x, int y, int t, int data_type) {
    out.state.reset();
    auto state = std::make_unique<HeadedModule>();
    HeadedModule &hm = *state;
    ko::datamod::ModuleShape shape;
    int mod_type = 0, w = 0, h = 0, n = 1;
    if (const int err = link_module(out, hm, shape)) return fail(err);
    if (const int err = check_request(out.cn, hm, x, y, t, data_type, mod_type)) return fail(err);
    region_extent(hm.three_d, x, y, t, w, h, n);
    if (const int err = take_shape(out, hm, shape, mod_type)) return fail(err);
    if (const int err = place_region(out, hm, w, h, n)) return fail(err);
    if (const int err = clear_uncovered(out, hm)) return fail(err);
    announce_link(out, hm);
    out.state = std::move(state);
    return 0;
}

int hmodule_term(UnifOutput &out, int) {
    auto *st = unif_sink::state_of<HeadedModule>(out);
    if (!st) return -1;
    const bool refused = st->text_refused;
    out.state.reset();       // drops the link
    return refused ? -1 : 0; // text that went nowhere: the read has failed
}

void hmodule_vprintf(UnifOutput &out, const char *, va_list) {
    if (auto *st = unif_sink::state_of<HeadedModule>(out)) st->text_refused = true;
    sv_printf(out.cn, "! Cannot printf ASCII data into VY data modules\n");
}

int hmodule_write(UnifOutput &out, const void *data, int length) {
    if (length < 1) return 0;
    const int cn = out.cn;
    auto *st = unif_sink::state_of<HeadedModule>(out);
    if (!st || !st->mod) return -1;
    HeadedModule &hm = *st;
    if (!hm.three_d) {
        if (hm.block_width == hm.num_x)
            return copy_whole(cn, hm, "! Data module (2d) is too small.\n", data, length);
        return copy_runs(cn, hm,
                         "! hmodule_write: Data must be supplied in blocks of complete element "
                         "words\n",
                         "! Data module (2d) is too small.\n", data, length);
    }
    if (hm.block_width == hm.num_x && hm.block_height == hm.num_y)
        return copy_whole(cn, hm, "! Data module is too small.\n", data, length);
    return copy_runs(cn, hm,
                     "! hmodule_write3d: Data must be supplied in blocks of complete element "
                     "words\n",
                     "! Data module is too small.\n", data, length);
}

} // namespace

const UnifSinkOps unif_hmodule_sink{hmodule_init, hmodule_term, hmodule_vprintf, hmodule_write};
