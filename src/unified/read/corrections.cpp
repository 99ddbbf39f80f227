// Correction settings, their commands and the correction arithmetic (see
// corrections.h).

#include "unified/read/corrections.h"

#include "datamod/access.h"
#include "datamod/mod_header.h"
#include "session_api/session_api.h"
#include "unified/handles/unif_elements.h"
#include "unified/handles/unif_types.h"
#include "unified/handles/unified.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

// These two are either both null or both set. unif_set_dtc_module clears them together before it
// links a new module and sets them together once that module has passed its checks. The head is
// kept because munlink needs it to release the link.
mh_com *unif_dtc_head = nullptr;
mh_data *unif_dtc_mod = nullptr;

namespace {

// Reports a bad handle to the client before returning null, so callers just return -1 without a
// message of their own.
_unif_open_tbl *handle_or_message(int cn, int handle) {
    _unif_open_tbl *rec = unif_get_handle(handle);
    if (!rec) {
        sv_printf(cn, "! Invalid handle %d\n", handle);
        unified_say_how_to_open(cn, handle);
    }
    return rec;
}

// corr_data may point into the linked module, so it is cleared along with the link and cannot be
// followed afterwards.
void remove_correction(_unif_open_tbl &rec) {
    unif_drop_corr_link(rec);
    rec.corr_type = UNIF_CORR_NONE;
    rec.corr_data = nullptr;
}

// Links module `name` and checks that its header describes data the mapping
// holds; the link and contents, or false (nothing linked).
bool link_module(const char *name, mh_com **head, mh_data **mod) {
    if (!name || !*name) return false;
    if (_os_link(&name, head, mod, nullptr, nullptr) != 0) return false;
    if (vy_mod_check(*mod, name) != 0) {
        // The link already exists when the header check fails, so it is given back here. A caller
        // that gets false has nothing to release.
        munlink(*head);
        return false;
    }
    return true;
}

// From a copy of the header: another process may truncate the module at
// any time (a header it no longer holds reads as zeros).
std::int32_t module_type(const void *mod) {
    ko::datamod::ModHeaderCopy copy;
    std::int64_t room = 0;
    (void)ko::datamod::copy_header(mod, copy, room);
    return copy.h3.data_type;
}

// ---- Arithmetic ----

using ko::unified::load;
using ko::unified::low_bits;
using ko::unified::store;

// Calls fn(element address, absolute column) for every element of a block,
// frame by frame; before each frame calls frame_fn(k).
template <class FrameFn, class Fn>
void for_each_element(unsigned char *data, std::size_t size, int x, int dx, int dy, int dt,
                      FrameFn frame_fn, Fn fn) {
    // The pointer runs straight through the block: rows and frames follow each other without gaps,
    // so data must hold exactly dx * dy * dt elements. x does not move the pointer and only shifts
    // the column number handed to fn; with x = 10 and dx = 3, every row sees columns 10, 11 and
    // 12.
    unsigned char *p = data;
    for (int k = 0; k < dt; ++k) {
        // Runs before the frame's first element, so apply_curve has that frame's scale factors
        // ready in time.
        frame_fn(k);
        for (int j = 0; j < dy; ++j)
            for (int i = 0; i < dx; ++i, p += size) fn(p, x + i);
    }
}

// Multiply (divide = false) or divide each element by the float of its
// column.
template <class T, class F>
void flat_field(unsigned char *d, const float *w, int x, int dx, int dy, int dt, bool divide,
                F finish) {
    // One row of floats serves every row and frame of the block. It is indexed by the absolute
    // column, so w must point at the value for column 0 of the image, not of the block.
    for_each_element(
        d, sizeof(T), x, dx, dy, dt, [](int) {},
        [&](unsigned char *p, int X) {
            float wv;
            // Copied out bytewise, so the correction data need not be aligned for float.
            std::memcpy(&wv, w + X, sizeof wv);
            store<T>(p, finish(load<T>(p), wv, divide));
        });
}

// Clamps at 0 below and `top` above, else truncates toward zero.
template <class T> T clamp_store(double v, double top) {
    // The range tests come before the conversion so that only values the type can hold reach
    // low_bits. For a byte, 300.7 becomes 255 and -3.2 becomes 0.
    if (v > top) return static_cast<T>(top);
    if (v < 0.0) return 0;
    return low_bits<T>(v);
}

int corr_flat(int cn, const _unif_open_tbl &rec, int type, unsigned char *d, int x, int dx, int dy,
              int dt) {
    // unified_set_corr_ptr stores whatever pointer it is given, null included, so the check falls
    // to the moment of use.
    if (!rec.corr_data) {
        sv_printf(cn, "! ERROR: Unified convert called with 1D multiply or divide type, but "
                      "ptr== NULL\n");
        return -1;
    }
    const auto *w = static_cast<const float *>(rec.corr_data);
    const bool divide = rec.corr_type == UNIF_CORR_DIV;
    auto fop = [](float v, float wv, bool div) { return div ? v / wv : v * wv; };
    switch (type) {
    case UNIF_BYTE:
        flat_field<std::uint8_t>(
            d, w, x, dx, dy, dt, divide, [&](std::uint8_t v, float wv, bool dv) {
                const float f = fop(static_cast<float>(v), wv, dv);
                // A byte of 200 times 1.5 is 300 and is stored as 255. A nonzero element divided
                // by a column value of 0 gives infinity, which ends at 255 too.
                return f >= 255.0f ? std::uint8_t{255} : low_bits<std::uint8_t>(f);
            });
        break;
    case UNIF_SHORT:
        flat_field<std::uint16_t>(
            d, w, x, dx, dy, dt, divide, [&](std::uint16_t v, float wv, bool dv) {
                const float f = fop(static_cast<float>(v), wv, dv);
                return f >= 65535.0f ? std::uint16_t{65535} : low_bits<std::uint16_t>(f);
            });
        break;
    case UNIF_LONG:
        flat_field<std::uint32_t>(d, w, x, dx, dy, dt, divide,
                                  [&](std::uint32_t v, float wv, bool dv) -> std::uint32_t {
                                      // The element passes through a float, which has 24
                                      // significant bits, so a large value can change even with a
                                      // factor of 1: 16777217 comes back as 16777216.
                                      const float f = fop(static_cast<float>(v), wv, dv);
                                      // The limit is 2^32 because 4294967295 has no exact float.
                                      // The largest float below it is 4294967040, which still fits
                                      // in the result.
                                      if (f >= 4294967296.0f) return 4294967295u;
                                      if (f < 0.0f) return 0;
                                      return low_bits<std::uint32_t>(f);
                                  });
        break;
    case UNIF_FLOAT:
        flat_field<float>(d, w, x, dx, dy, dt, divide,
                          [&](float v, float wv, bool dv) { return fop(v, wv, dv); });
        break;
    case UNIF_DOUBLE:
        flat_field<double>(d, w, x, dx, dy, dt, divide, [](double v, float wv, bool dv) {
            // The factor is widened to double so that the element keeps its full precision; the
            // float arithmetic of fop would round it first.
            const double wd = wv;
            return dv ? v / wd : v * wd;
        });
        break;
    default:
        sv_printf(cn, "! ERROR: Unsupported data type %d for 1D multiply or divide correction\n",
                  type);
        return -1;
    }
    return 0;
}

// Coefficient k of column X.
double coefficient(const void *corr, int nx, int k, int X) {
    double c;
    // Coefficients are stored by row: row k holds coefficient k for all nx columns. With nx = 640,
    // coefficient 2 of column 5 is at index 2 * 640 + 5 = 1285. The cast keeps the product from
    // overflowing an int.
    std::memcpy(&c, static_cast<const double *>(corr) + static_cast<std::ptrdiff_t>(k) * nx + X,
                sizeof c);
    return c;
}

// Applies curve(v, X, pre, post) to every element, the hook setting pre and
// post per frame; store(p, result) writes the element's type.
template <class T, class Curve, class Store>
void apply_curve(int cn, const _unif_open_tbl &rec, unsigned char *d, int x, int t, int dx, int dy,
                 int dt, Curve curve, Store store_fn, const char *trace) {
    // Declared outside the frame loop, so a hook that leaves one of them alone keeps the value of
    // the frame before. Without a hook both stay 1.
    double pre = 1.0, post = 1.0;
    for_each_element(
        d, sizeof(T), x, dx, dy, dt,
        [&](int k) {
            // The hook is given the absolute frame number, t + k, not the position in the block.
            if (rec.corr_pre_post_scal) rec.corr_pre_post_scal(cn, rec.path, t + k, &pre, &post);
            if (trace) std::fprintf(stderr, "%s: tf=%d, pre_scale=%g\n", trace, t, pre);
        },
        [&](unsigned char *p, int X) {
            // Each element is widened to double first, so one curve function serves all the
            // element types and only store_fn differs.
            store_fn(p, curve(static_cast<double>(load<T>(p)), X, pre, post));
        });
}

// Builds both curves as functions of value, column and the frame's factors, then pairs the chosen
// one with a load type and a store function. It writes the results over the input.
int corr_curve(int cn, const _unif_open_tbl &rec, int type, unsigned char *d, int x, int t, int dx,
               int dy, int dt) {
    const bool cheb = rec.corr_type == UNIF_CORR_CHEBYSHEV;
    if (!rec.corr_data) {
        sv_printf(cn, "! ERROR: Unified convert called with 1D %s type, but ptr== NULL\n",
                  cheb ? "chebyshev" : "polynomial");
        return -1;
    }
    const void *corr = rec.corr_data;
    const int nx = rec.nx;
    const int order = rec.corr_order;
    const double scaling = rec.corr_scaling;
    auto poly = [=](double v, int X, double pre, double post) {
        const double u = v * pre;
        // Horner's scheme, from the highest coefficient down. With coefficients 1, 2, 3 and u = 2
        // it goes 3, 3 * 2 + 2 = 8, 8 * 2 + 1 = 17, which equals 1 + 2 * 2 + 3 * 4. A negative
        // order reads no coefficient and gives 0.
        double p = order >= 0 ? coefficient(corr, nx, order, X) : 0.0;
        for (int k = order - 1; k >= 0; --k) p = p * u + coefficient(corr, nx, k, X);
        return p * post;
    };
    auto chebyshev = [=](double v, int X, double pre, double post) {
        // Chebyshev polynomials are meant for arguments from -1 to 1, and the scaling maps the
        // data there. With scaling 0.002 and pre 1, the values 0, 500 and 1000 become -1, 0 and 1.
        const double u = v * (scaling * pre) - 1.0;
        // t_prev and t_cur start as T0 and T1, so the recurrence can begin at k = 2; terms 0 and 1
        // leave the pair alone.
        double sum = 0.0, t_prev = 1.0, t_cur = u;
        for (int k = 0; k <= order; ++k) {
            double tk = 1.0;
            if (k == 1) {
                tk = u;
            } else if (k >= 2) {
                // Each term comes from the two before it. For u = 0.5, T2 = 2 * 0.5 * 0.5 - 1 =
                // -0.5 and T3 = 2 * 0.5 * -0.5 - 0.5 = -1. The pair moves on only after the new
                // term is computed.
                tk = 2.0 * u * t_cur - t_prev;
                t_prev = t_cur;
                t_cur = tk;
            }
            sum += coefficient(corr, nx, k, X) * tk;
        }
        return sum * post;
    };
    // The tag carries only the element type to load; its value is not used. It has to match the
    // width that store_fn writes, since the elements are replaced in place.
    auto run = [&](auto tag, auto curve, auto store_fn, const char *trace) {
        using T = decltype(tag);
        apply_curve<T>(cn, rec, d, x, t, dx, dy, dt, curve, store_fn, trace);
    };
    // Integer results of the polynomial are clamped to the range of their type by clamp_store.
    if (!cheb) {
        switch (type) {
        case UNIF_BYTE:
            run(
                std::uint8_t{}, poly,
                [](unsigned char *p, double v) { store(p, clamp_store<std::uint8_t>(v, 255.0)); },
                nullptr);
            return 0;
        case UNIF_SHORT:
            run(
                std::uint16_t{}, poly,
                [](unsigned char *p, double v) {
                    store(p, clamp_store<std::uint16_t>(v, 65535.0));
                },
                nullptr);
            return 0;
        case UNIF_LONG:
            run(
                std::uint32_t{}, poly,
                [](unsigned char *p, double v) {
                    store(p, clamp_store<std::uint32_t>(v, 4294967295.0));
                },
                nullptr);
            return 0;
        case UNIF_FLOAT:
            run(
                float{}, poly, [](unsigned char *p, double v) { store(p, static_cast<float>(v)); },
                nullptr);
            return 0;
        case UNIF_DOUBLE:
            run(
                double{}, poly, [](unsigned char *p, double v) { store(p, v); }, nullptr);
            return 0;
        default:
            sv_printf(cn, "! ERROR: Unsupported data type %d for 1D polynomial correction\n", type);
            return -1;
        }
    }
    // Integer results here go through low_bits directly, without the clamping of the polynomial
    // branch.
    switch (type) {
    case UNIF_BYTE:
        run(
            std::uint8_t{}, chebyshev,
            [](unsigned char *p, double v) { store(p, low_bits<std::uint8_t>(v)); }, nullptr);
        return 0;
    case UNIF_SHORT:
        run(
            std::uint16_t{}, chebyshev,
            [](unsigned char *p, double v) { store(p, low_bits<std::uint16_t>(v)); }, nullptr);
        return 0;
    case UNIF_LONG:
        // A trace name makes apply_curve write one line per frame to the standard error stream.
        // Long, float and double pass one; byte and short pass null.
        run(
            std::uint32_t{}, chebyshev,
            [](unsigned char *p, double v) { store(p, low_bits<std::uint32_t>(v)); },
            "corr1d_chebyshev_long");
        return 0;
    case UNIF_FLOAT:
        run(
            float{}, chebyshev, [](unsigned char *p, double v) { store(p, static_cast<float>(v)); },
            "corr1d_chebyshev_float");
        return 0;
    case UNIF_DOUBLE:
        run(
            double{}, chebyshev, [](unsigned char *p, double v) { store(p, v); },
            "corr1d_chebyshev_double");
        return 0;
    default:
        sv_printf(cn, "! ERROR: Unsupported data type %d for 1D chebyshev polynomial correction\n",
                  type);
        return -1;
    }
}

// Where the rows the correction reads (for the handle's present width) lie
// in the linked module, when its data are there: `offset` and `length` in
// bytes from the module's start.  False when the correction data are the
// caller's memory.
bool module_rows(const _unif_open_tbl &rec, std::int64_t &offset, std::int64_t &length) {
    if (!rec.corr_from_module || !rec.corr_img) return false;
    const std::int64_t size = datamod_mod_size(rec.corr_img);
    const auto *base = static_cast<const unsigned char *>(rec.corr_img);
    const auto *data = static_cast<const unsigned char *>(rec.corr_data);
    // The flag alone does not settle where the data are: unified_set_corr_ptr replaces corr_data
    // but leaves the flag and the link as they were. The pointer is therefore compared with the
    // bounds of the module.
    if (size < 0 || data < base || data >= base + size) return false; // caller's memory
    const bool flat = rec.corr_type == UNIF_CORR_MULT || rec.corr_type == UNIF_CORR_DIV;
    // Multiply and divide read one row of 4-byte floats, whatever the order. A curve reads order +
    // 1 rows of 8-byte doubles.
    const std::int64_t rows = flat ? 1 : std::int64_t{rec.corr_order} + 1;
    const std::int64_t esize = flat ? 4 : 8;
    offset = data - base;
    // A curve of order 2 on a width of 640 needs 3 * 640 * 8 = 15360 bytes. The product is taken
    // in 64 bits. A negative order yields -1, which module_covers refuses.
    length = rec.corr_order >= 0 ? rows * rec.nx * esize : -1;
    return true;
}

// True when those rows lie inside the module as it is now.  The module may
// have been reshaped, or the handle widened, since the correction was set,
// or another process may have truncated it.
bool module_covers(const _unif_open_tbl &rec) {
    std::int64_t offset = 0, length = 0;
    // Caller's memory has no known size to check against, so it passes.
    if (!module_rows(rec, offset, length)) return true;
    return length >= 0 && offset + length <= datamod_mod_size(rec.corr_img);
}

} // namespace

int unified_set_corr_module(int cn, int handle, int corr_type, const char *mname, int mod_t,
                            double scaling) {
    _unif_open_tbl *rec = handle_or_message(cn, handle);
    if (!rec) return -1;
    // The old correction goes before anything new is checked, so every failure below leaves the
    // handle without a correction, not with the previous one.
    remove_correction(*rec);
    if (corr_type == UNIF_CORR_NONE) return 0;
    if (corr_type < UNIF_CORR_MULT || corr_type > UNIF_CORR_CHEBYSHEV) {
        sv_printf(cn, "! ERROR: Unsupported correction type %d\n", corr_type);
        return -1;
    }
    const char *name = mname ? mname : "";
    mh_com *head = nullptr;
    mh_data *mod = nullptr;
    if (!link_module(name, &head, &mod)) {
        sv_printf(cn, "! ERROR: Cannot open correction module '%s'\n", name);
        return -1;
    }
    int num_x = 0, num_y = 0, num_t = 0;
    vy_mod_get_shape(mod, &num_x, &num_y, &num_t);
    const std::int32_t type = module_type(mod);
    const bool curve = corr_type == UNIF_CORR_POLY || corr_type == UNIF_CORR_CHEBYSHEV;
    bool ok = false;
    // The first check that fails gives the message. Width comes first, since the correction needs
    // one value per image column; the type test then ensures that the rows can be read as double
    // for curves and as float for multiply and divide.
    if (num_x != rec->nx) {
        sv_printf(cn, "! ERROR: Module '%s' is wrong width %d, not %d\n", name, num_x, rec->nx);
    } else if (mod_t < 0 || mod_t >= num_t) {
        sv_printf(cn, "! ERROR: Module '%s' has %d time frame(s), cannot use frame %d\n", name,
                  num_t, mod_t);
    } else if (curve && type != DATA_DOUBLE) {
        sv_printf(cn, "! ERROR: Module '%s' is wrong data type %d, not %d\n", name, type,
                  DATA_DOUBLE);
    } else if (curve && num_y < 2) {
        sv_printf(cn, "! ERROR: Module '%s' has only %d, row(s), need at least 2 for y=mx+c\n",
                  name, num_y);
    } else if (!curve && type != DATA_FLOAT) {
        sv_printf(cn, "! ERROR: Module '%s' is wrong data type %d, not %d\n", name, type,
                  DATA_FLOAT);
    } else {
        ok = true;
    }
    // The frame's address from a checked copy of the header, never the
    // header in place.
    ko::datamod::ModuleShape shape;
    if (ok) {
        // An empty string means that shape has been filled in; any other text is the reason for
        // the failure.
        if (std::string why = ko::datamod::read_shape(mod, name, shape); !why.empty()) {
            sv_printf(cn, "! ERROR: %s\n", why.c_str());
            ok = false;
        }
    }
    if (!ok) {
        // One exit for all the failed checks, so the link is released exactly once. Past this
        // point the link belongs to the handle, and remove_correction gives it back.
        munlink(head);
        return -1;
    }
    rec->corr_type = corr_type;
    rec->corr_from_module = 1;
    rec->corr_head = head;
    rec->corr_img = mod;
    // Points into the mapped module at the first row of frame mod_t, so it is valid only while the
    // link is held. Nothing is copied, and later changes to the module show up in the next
    // correction.
    rec->corr_data = reinterpret_cast<unsigned char *>(mod) + shape.offset_of(0, 0, mod_t);
    rec->corr_scaling = scaling;
    // Rows are coefficients 0 to num_y - 1, so a module of 3 rows gives order 2. Multiply and
    // divide use the first row only.
    rec->corr_order = num_y - 1;
    return 0;
}

// Keeps the pointer without a copy, so the memory must stay valid for as long as the correction is
// set. An unknown type is accepted here and refused by do_corrections. corr_scaling is not set, so
// a Chebyshev correction uses the value already in the handle.
int unified_set_corr_ptr(int cn, int handle, int corr_type, void *corr_data, int order) {
    _unif_open_tbl *rec = handle_or_message(cn, handle);
    if (!rec) return -1;
    rec->corr_type = corr_type;
    rec->corr_data = corr_data;
    rec->corr_order = order;
    if (corr_type == UNIF_CORR_POLY && order < 1) {
        sv_printf(cn, "! ERROR, expected correction order >= 1, not %d\n", order);
        // The fields have been stored by now, so the type is reset to make do_corrections skip
        // this handle.
        rec->corr_type = UNIF_CORR_NONE;
        return -1;
    }
    return 0;
}

int unified_set_corr_pre_post(int cn, int handle, unif_pre_post_fn hook) {
    _unif_open_tbl *rec = handle_or_message(cn, handle);
    if (!rec) return -1;
    // Only the polynomial and Chebyshev corrections call the hook, once per frame; null turns it
    // off.
    rec->corr_pre_post_scal = hook;
    return 0;
}

int do_corrections(int cn, _unif_open_tbl *rec, int data_type, void *data, int x, int y, int t,
                   int dx, int dy, int dt) {
    (void)y;
    // No record or no correction counts as success with the data untouched, so callers need not
    // test for a correction first.
    if (!rec || rec->corr_type == UNIF_CORR_NONE) return 0;
    if (rec->corr_type < UNIF_CORR_NONE || rec->corr_type > UNIF_CORR_CHEBYSHEV) {
        sv_printf(cn, "! ERROR: Unsupported correction type %d\n", rec->corr_type);
        return -1;
    }
    if (dx <= 0 || dy <= 0 || dt <= 0) return 0;
    // Checked on every call against the module's present size, before any row is read, because
    // both the module and rec->nx can change after the correction was set.
    if (!module_covers(*rec)) {
        sv_printf(cn, "! ERROR: The correction module no longer covers the image width %d\n",
                  rec->nx);
        return -1;
    }
    auto *d = static_cast<unsigned char *>(data);
    // Wrapped in a function so that the same work can run directly or inside the guard below.
    auto apply = [&] {
        if (rec->corr_type == UNIF_CORR_MULT || rec->corr_type == UNIF_CORR_DIV)
            return corr_flat(cn, *rec, data_type, d, x, dx, dy, dt);
        return corr_curve(cn, *rec, data_type, d, x, t, dx, dy, dt);
    };
    std::int64_t offset = 0, length = 0;
    // Data in the caller's memory are not part of a module mapping, so they are read without the
    // guard.
    if (!module_rows(*rec, offset, length)) return apply();
    // The rows are read through the mapping under a guard: a module that
    // another process truncates meanwhile is refused, not a fault.
    int rc = 0;
    const std::string why =
        ko::datamod::guarded(rec->corr_img, offset, length, [&] { rc = apply(); });
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: Correction not applied: %s\n", why.c_str());
        return -1;
    }
    return rc;
}

// The previous module is released first, so any failure leaves no dead time module set. A null or
// empty name likewise clears the old one, then reports an error and returns -1.
int unif_set_dtc_module(int cn, const char *mname) {
    if (unif_dtc_head) munlink(unif_dtc_head);
    unif_dtc_head = nullptr;
    unif_dtc_mod = nullptr;
    const char *name = mname ? mname : "";
    mh_com *head = nullptr;
    mh_data *mod = nullptr;
    if (!link_module(name, &head, &mod)) {
        sv_printf(cn, "! ERROR: Cannot open dead time correction module '%s'\n", name);
        return -1;
    }
    int num_y = 0;
    vy_mod_get_shape(mod, nullptr, &num_y, nullptr);
    const std::int32_t type = module_type(mod);
    if (num_y != 8) {
        sv_printf(cn, "! ERROR: Module '%s' is wrong size, ny = %d != 8 .. so not understood\n",
                  name, num_y);
    } else if (type != DATA_FLOAT) {
        sv_printf(cn, "! ERROR: Module '%s' is wrong data type %d, not %d\n", name, type,
                  DATA_FLOAT);
    } else {
        // The globals take over the link only here, after both checks; it is held until the next
        // call of this function.
        unif_dtc_head = head;
        unif_dtc_mod = mod;
        return 0;
    }
    // Reached only when a check failed, to release a link that no global refers to.
    munlink(head);
    return -1;
}
