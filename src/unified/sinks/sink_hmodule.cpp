// Output sink: a headed data module (2D or 3D) filled as a region of its
// image from a start position.  Every write is bounded by the region and
// the module: data beyond them are refused, never written past the end.

#include "datamod/mod_header.h"
#include "lang/session_api.h"
#include "unified/handles/unif_types.h"
#include "unified/sinks/sink.h"
#include "unified/sinks/sink_common.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

struct HeadedModule {
    mh_com *modheader = nullptr;
    void *mod = nullptr;        // the module's address (its header)
    std::byte *data = nullptr;  // the module's data area
    bool three_d = false;       // vy_mod3d rather than vy_mod
    std::int64_t modoffset = 0; // bytes from the data start (whole-row copies)
    std::int64_t modsize = 0;   // bytes of the data area
    int num_x = 0, num_y = 0, num_t = 1;
    int start_x = 0, start_y = 0, start_t = 0;
    int cur_x = 0, cur_y = 0, cur_t = 0;                     // the next element's position
    int block_width = 0, block_height = 0, block_frames = 1; // the region in the module
    int data_size = 0;                                       // bytes per element
};

HeadedModule g_hm;

void forget() {
    if (g_hm.modheader) munlink(g_hm.modheader);
    g_hm = HeadedModule{};
}

int fail(int err = 0) {
    forget();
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

void too_small(int cn, const char *what, std::int64_t length) {
    sv_printf(cn, "%s", what);
    sv_printf(cn, "! Trying to write %lld bytes from offset %lld, with module size %lld\n",
              static_cast<long long>(length), static_cast<long long>(g_hm.modoffset),
              static_cast<long long>(g_hm.modsize));
}

// Copies whole rows (or planes) at modoffset from the data start.
int copy_whole(int cn, const char *what, const void *data, std::int64_t length) {
    if (g_hm.modoffset + length > g_hm.modsize) {
        too_small(cn, what, length);
        return -1;
    }
    std::memcpy(g_hm.data + g_hm.modoffset, data, static_cast<std::size_t>(length));
    g_hm.modoffset += length;
    return 0;
}

// Copies element runs row by row through the region, starting at
// (cur_x, cur_y, cur_t); a region row ends at start_x + block_width, the
// region's last row moves on to the next frame.
int copy_runs(int cn, const char *partial_msg, const char *full_msg, const void *data,
              std::int64_t length) {
    const int es = g_hm.data_size;
    if (length % es != 0) {
        sv_printf(cn, "%s", partial_msg);
        return -1;
    }
    const char *p = static_cast<const char *>(data);
    std::int64_t left = length / es;
    while (left > 0) {
        if (g_hm.cur_t >= g_hm.start_t + g_hm.block_frames ||
            g_hm.cur_y >= g_hm.start_y + g_hm.block_height) {
            too_small(cn, full_msg, left * es);
            return -1;
        }
        std::int64_t run =
            std::min<std::int64_t>(g_hm.start_x + g_hm.block_width - g_hm.cur_x, left);
        if (run <= 0) {
            too_small(cn, full_msg, left * es);
            return -1;
        }
        void *dst = vy_get_ptr(g_hm.mod, g_hm.cur_x, g_hm.cur_y, g_hm.cur_t);
        if (!dst) return -1;
        std::memcpy(dst, p, static_cast<std::size_t>(run * es));
        p += run * es;
        left -= run;
        g_hm.cur_x += static_cast<int>(run);
        if (g_hm.cur_x >= g_hm.start_x + g_hm.block_width) {
            g_hm.cur_x = g_hm.start_x;
            ++g_hm.cur_y;
            if (g_hm.three_d && g_hm.cur_y >= g_hm.start_y + g_hm.block_height) {
                g_hm.cur_y = g_hm.start_y;
                ++g_hm.cur_t;
            }
        }
    }
    return 0;
}

} // namespace

namespace unif_sink {

int hmodule_init(int x, int y, int t, int data_type) {
    UnifOutput *out = current_output();
    if (!out) return -1;
    const int cn = out->cn;
    const char *name = out->modulename;
    forget();

    mh_data *mod = nullptr;
    if (_os_link(&name, &g_hm.modheader, &mod, nullptr, nullptr) != 0) {
        int err = errno;
        sv_printf(cn, "! Can't link to a module called '%s' (errno %d).\n", out->modulename, err);
        g_hm.modheader = nullptr;
        return fail(err);
    }
    g_hm.mod = mod;
    // Trust the header only once it matches the mapped size.
    if (vy_mod_check(mod, out->modulename) != 0) {
        sv_printf(cn, "! Module '%s' is not a complete headed data module.\n", out->modulename);
        return fail(EINVAL);
    }
    g_hm.three_d = mod_kind(mod) == 1;

    const int mod_type = module_type_of(data_type);
    if (mod_type == 0) {
        sv_printf(cn, "! This data type is not supported by VY data modules.\n");
        return fail(EINVAL);
    }
    if (x < 0 || y < 0 || t < 0) {
        sv_printf(cn, "! Region size (%d, %d, %d) is not valid for a data module.\n", x, y, t);
        return fail(EINVAL);
    }
    if (!g_hm.three_d && x > 1 && y > 1 && t > 1) {
        sv_printf(cn, "! VY does not support 3D images in data modules.\n");
        return fail(EINVAL);
    }

    // The region's extent in the module: a single line or frame collapses
    // onto the module's rows.
    int w, h, n = 1;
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
        n = g_hm.three_d ? t : 1;
    } else {
        w = x;
        h = t;
    }

    const auto *h2 = static_cast<const mod_header *>(mod);
    const int have_type = h2->data_type;
    g_hm.num_x = static_cast<int>(h2->num_x);
    g_hm.num_y = static_cast<int>(h2->num_y);
    g_hm.num_t = g_hm.three_d ? static_cast<int>(static_cast<const mod_header3d *>(mod)->num_t) : 1;
    if (have_type != mod_type) {
        sv_printf(cn, "! EROR: Module '%s' is wrong data type=%d, required=%d.\n", out->modulename,
                  have_type, mod_type);
        return fail(EINVAL);
    }
    g_hm.start_x = out->start_x;
    g_hm.start_y = out->start_y;
    g_hm.start_t = out->start_t;
    if (g_hm.start_x < 0 || g_hm.start_y < 0 || g_hm.start_t < 0) {
        sv_printf(cn, "! Region start (%d, %d, %d) lies outside module '%s'\n", g_hm.start_x,
                  g_hm.start_y, g_hm.start_t, out->modulename);
        return fail(EINVAL);
    }
    if (std::int64_t{g_hm.start_x} + w > g_hm.num_x) {
        sv_printf(cn, "! Region start x (%d) + width(%d) is too wide for module width (%d)\n",
                  g_hm.start_x, w, g_hm.num_x);
        return fail(EINVAL);
    }
    if (std::int64_t{g_hm.start_y} + h > g_hm.num_y) {
        sv_printf(cn, "! Region start y(%d) + height (%d) is too tall for module height (%d)\n",
                  g_hm.start_y, h, g_hm.num_y);
        return fail(EINVAL);
    }
    if (!g_hm.three_d && g_hm.start_t != 0) {
        sv_printf(cn, "! Start-T=%d does not fit in a 2d data module\n", g_hm.start_t);
        return fail(EINVAL);
    }
    if (g_hm.three_d && std::int64_t{g_hm.start_t} + n > g_hm.num_t) {
        sv_printf(cn, "! Region start t(%d) + num_t (%d) is too tall for module num_t (%d)\n",
                  g_hm.start_t, n, g_hm.num_t);
        return fail(EINVAL);
    }

    g_hm.block_width = w;
    g_hm.block_height = h;
    g_hm.block_frames = n;
    g_hm.cur_x = g_hm.start_x;
    g_hm.cur_y = g_hm.start_y;
    g_hm.cur_t = g_hm.start_t;
    g_hm.data_size = datamod_elem_size(mod_type);
    g_hm.data = static_cast<std::byte *>(vy_get_ptr(mod, 0, 0, 0));

    const bool covers = g_hm.start_x == 0 && g_hm.start_y == 0 && g_hm.start_t == 0 &&
                        w == g_hm.num_x && h == g_hm.num_y && n == g_hm.num_t;
    if (!covers && out->clear_first) {
        sv_printf(cn, "# Clearing module size %d, %d\n", g_hm.num_x, g_hm.num_y);
        vy_clear_mod(mod);
    }

    const std::int64_t es = g_hm.data_size;
    const std::int64_t nx = g_hm.num_x, ny = g_hm.num_y, nt = g_hm.num_t;
    if (g_hm.three_d) {
        sv_printf(cn,
                  "# Linked to module '%s'\n# Start point (%d, %d, %d) with Module size (%d, %d, "
                  "%d) elements.\n",
                  out->modulename, g_hm.start_x, g_hm.start_y, g_hm.start_t, g_hm.num_x, g_hm.num_y,
                  g_hm.num_t);
        g_hm.modoffset = (g_hm.start_y * nx + g_hm.start_t * nx * ny) * es;
        g_hm.modsize = nx * ny * nt * es;
    } else {
        sv_printf(cn,
                  "# Linked to module '%s'\n# Start point (%d, %d) with Module size (%d,%d) "
                  "elements.\n",
                  out->modulename, g_hm.start_x, g_hm.start_y, g_hm.num_x, g_hm.num_y);
        g_hm.modoffset = g_hm.start_y * nx * es;
        g_hm.modsize = nx * ny * es;
    }
    return 0;
}

int hmodule_term(int) {
    if (!g_hm.modheader) return -1;
    forget();
    return 0;
}

void hmodule_printf(const char *, ...) {
    sv_printf(current_cn(), "! Cannot printf ASCII data into VY data modules\n");
}

int hmodule_write(const void *data, int length) {
    if (length < 1) return 0;
    const int cn = current_cn();
    if (!g_hm.mod) return -1;
    if (!g_hm.three_d) {
        if (g_hm.block_width == g_hm.num_x)
            return copy_whole(cn, "! Data module (2d) is too small.\n", data, length);
        return copy_runs(cn,
                         "! hmodule_write: Data must be supplied in blocks of complete element "
                         "words\n",
                         "! Data module (2d) is too small.\n", data, length);
    }
    if (g_hm.block_width == g_hm.num_x && g_hm.block_height == g_hm.num_y)
        return copy_whole(cn, "! Data module is too small.\n", data, length);
    return copy_runs(cn,
                     "! hmodule_write3d: Data must be supplied in blocks of complete element "
                     "words\n",
                     "! Data module is too small.\n", data, length);
}

} // namespace unif_sink
