// The read command (see read.h).

#include "unified/read/read.h"

#include "lang/parse_tree.h"
#include "lang/session_api.h"
#include "unified/formats/unif_format.h"
#include "unified/handles/unif_types.h"
#include "unified/read/convert.h"
#include "unified/read/corrections.h"
#include "unified/sinks/unif_output.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace {

// Qualifier numbers and bits of the read signature.
struct Qual {
    int index, bit;
};
consteval Qual qual(std::string_view name) {
    return {ko::lang::pt_qual_index(unif_read_args, name),
            ko::lang::pt_qual_bit(unif_read_args, name)};
}
constexpr Qual Q_INTEL = qual("intel"), Q_MOTOROLA = qual("motorola"), Q_RAW = qual("raw"),
               Q_LONG = qual("long"), Q_FLOAT = qual("float"), Q_GEL = qual("gel"),
               Q_OTOKO = qual("otoko"), Q_DET = qual("det"), Q_FROM = qual("from"),
               Q_TO_LOCAL = qual("to-local-file"), Q_TO_REMOTE = qual("to-remote-file"),
               Q_ON = qual("on"), Q_USER = qual("user"), Q_PASSWORD = qual("password"),
               Q_TO_MODULE = qual("to-module"), Q_NO_HEADER = qual("no-header"),
               Q_START_X = qual("start-x"), Q_START_Y = qual("start-y"),
               Q_START_T = qual("start-t"), Q_CLEAR_MOD = qual("clear-mod"),
               Q_ASC_COL = qual("asc-col"), Q_START_ANG = qual("start-ang"),
               Q_STEP_ANG = qual("step-ang"), Q_PRESERVE_SOCKET = qual("preserve-socket"),
               Q_FSYNC = qual("fsync"), Q_DOUBLE = qual("double");
// scale-c, scale-m and dtc are accepted and have no effect.

constexpr int bit(Qual q) {
    return q.bit;
}

constexpr int kFormatBits = bit(Q_RAW) | bit(Q_LONG) | bit(Q_FLOAT) | bit(Q_GEL) | bit(Q_OTOKO) |
                            bit(Q_DET) | bit(Q_ASC_COL) | bit(Q_START_ANG) | bit(Q_STEP_ANG) |
                            bit(Q_DOUBLE);
constexpr int kOutputBits = bit(Q_TO_LOCAL) | bit(Q_TO_REMOTE) | bit(Q_ON) | bit(Q_USER) |
                            bit(Q_PASSWORD) | bit(Q_TO_MODULE) | bit(Q_NO_HEADER);

const char *qual_string(Qual q) {
    return Qualifier[q.index].StringArg;
}

// Chooses and sets up the format from the format qualifiers; false for any
// pattern but one format.
bool setup_format(int quals, int handle_type, UnifFormat &format) {
    switch (quals & kFormatBits) {
    case 0:
        ascii_setup_format(&format);
        break;
    case bit(Q_RAW):
        raw_setup_format(&format);
        break;
    case bit(Q_LONG):
        long_setup_format(&format);
        break;
    case bit(Q_FLOAT):
        float32_setup_format(&format);
        break;
    case bit(Q_DOUBLE):
        float64_setup_format(&format);
        break;
    case bit(Q_GEL):
        gel_setup_format(&format);
        break;
    case bit(Q_OTOKO):
        otoko_setup_format(&format);
        break;
    case bit(Q_DET):
        det_setup_format(&format, handle_type);
        break;
    case bit(Q_ASC_COL):
        format.specific.asc.use_ang = 0;
        ascii_col_setup_format(&format);
        break;
    case bit(Q_ASC_COL) | bit(Q_START_ANG) | bit(Q_STEP_ANG):
        format.specific.asc.use_ang = 1;
        format.specific.asc.start_ang = Qualifier[Q_START_ANG.index].DoubleArg;
        format.specific.asc.step_ang = Qualifier[Q_STEP_ANG.index].DoubleArg;
        ascii_col_setup_format(&format);
        break;
    default:
        return false;
    }
    format.transpose_read = format.type == UnifFormatType::Ascii_col ? 1 : 0;
    return true;
}

bool is_ascii(const UnifFormat &f) {
    return f.type == UnifFormatType::Ascii || f.type == UnifFormatType::Ascii_col;
}

// Copies a qualifier value into a fixed text field of the output record;
// false after an error line when it does not fit.  `secret` values are not
// echoed.
template <std::size_t N>
bool copy_field(int cn, char (&field)[N], const char *value, const char *what,
                bool secret = false) {
    const std::size_t len = std::strlen(value);
    if (len >= N) {
        if (secret)
            sv_printf(cn, "! The %s is too long (at most %zu characters).\n", what, N - 1);
        else
            sv_printf(cn, "! The %s '%s' is too long (at most %zu characters).\n", what, value,
                      N - 1);
        return false;
    }
    std::memcpy(field, value, len + 1);
    return true;
}

// Fills the sink part of the output record from the output qualifiers;
// false after an error line.
bool setup_output(int cn, int quals, bool ascii, UnifOutput &out) {
    out.cn = cn;
    out.start_x = out.start_y = out.start_t = 0;
    out.preserve_socket = 0;
    out.do_fsync = 0;
    const int mask = quals & kOutputBits;
    switch (mask) {
    case 0:
        if (ascii) {
            out.to = output_to_client;
        } else {
            out.to = output_to_data;
            out.preserve_socket = (quals & bit(Q_PRESERVE_SOCKET)) ? 1 : 0;
        }
        return true;
    case bit(Q_TO_LOCAL):
        out.to = output_to_local;
        return copy_field(cn, out.filename, qual_string(Q_TO_LOCAL), "file name");
    case bit(Q_TO_MODULE):
    case bit(Q_TO_MODULE) | bit(Q_NO_HEADER):
        out.to = output_to_module;
        if (!copy_field(cn, out.modulename, qual_string(Q_TO_MODULE), "module name")) return false;
        if (mask & bit(Q_NO_HEADER)) {
            out.mod_header = 0;
            return true;
        }
        out.mod_header = 1;
        if (quals & bit(Q_START_X)) out.start_x = Qualifier[Q_START_X.index].IntArg;
        if (quals & bit(Q_START_Y)) out.start_y = Qualifier[Q_START_Y.index].IntArg;
        if (quals & bit(Q_START_T)) out.start_t = Qualifier[Q_START_T.index].IntArg;
        out.clear_first = (quals & bit(Q_CLEAR_MOD)) ? 1 : 0;
        return true;
    case bit(Q_TO_REMOTE):
    case bit(Q_TO_REMOTE) | bit(Q_ON):
    case bit(Q_TO_REMOTE) | bit(Q_USER) | bit(Q_PASSWORD):
    case bit(Q_TO_REMOTE) | bit(Q_ON) | bit(Q_USER) | bit(Q_PASSWORD):
        break;
    default:
        sv_printf(cn, "! Incorrect combination of output qualifiers.\n");
        return false;
    }
    out.to = output_to_remote;
    if (!copy_field(cn, out.filename, qual_string(Q_TO_REMOTE), "file name")) return false;
    const char *machine = (mask & bit(Q_ON)) ? qual_string(Q_ON) : "";
    if (!copy_field(cn, out.machinename, machine, "machine name")) return false;
    if (mask & bit(Q_USER)) {
        return copy_field(cn, out.username, qual_string(Q_USER), "user name") &&
               copy_field(cn, out.password, qual_string(Q_PASSWORD), "password", true);
    }
    return copy_field(cn, out.username, "anonymous", "user name") &&
           copy_field(cn, out.password, unif_anonymous_password, "password", true);
}

bool is_float_type(int t) {
    return t == UNIF_FLOAT || t == UNIF_DOUBLE;
}

// A working buffer of `size` bytes, or null when it cannot be had.
std::unique_ptr<unsigned char[]> allocate(std::uint64_t size) {
    if (size > SIZE_MAX) return nullptr;
    try {
        return std::make_unique_for_overwrite<unsigned char[]>(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// The state of one read between its sink opening and its end.
struct Reader {
    int cn;
    _unif_open_tbl *rec;
    UnifFormat &format;
    UnifOutput &output;
    int effective_type;
    bool do_convert, swap_bytes;
    UnifConversion conversion{};
    unsigned char *buffer = nullptr;

    // Read, convert, correct, swap and write one block; 0, or -1 after the
    // failure line.
    int block(int px, int py, int pt, int tdx, int tdy, int tdt) {
        const std::size_t m = static_cast<std::size_t>(tdx) * static_cast<std::size_t>(tdy) *
                              static_cast<std::size_t>(tdt);
        if (rec->read(rec->path, buffer, px, py, pt, tdx, tdy, tdt) < 0) return failed("read");
        if (do_convert && convert_do(conversion, buffer, m) < 0) return failed("conversion");
        if (rec->corr_type != UNIF_CORR_NONE &&
            do_corrections(cn, rec, effective_type, buffer, px, py, pt, tdx, tdy, tdt) < 0)
            return failed("correction");
        if (swap_bytes && convert_swab(buffer, m, effective_type) < 0)
            return failed("byte swapping");
        if (format.writefn(&format, buffer, tdx, tdy, tdt) < 0) return failed("write");
        return 0;
    }

    // Read a block only to widen the conversion range.
    int scan_block(int px, int py, int pt, int tdx, int tdy, int tdt) {
        if (rec->read(rec->path, buffer, px, py, pt, tdx, tdy, tdt) < 0) return failed("read");
        convert_scan(conversion, buffer,
                     static_cast<std::size_t>(tdx) * static_cast<std::size_t>(tdy) *
                         static_cast<std::size_t>(tdt));
        return 0;
    }

    int failed(const char *what) const {
        sv_printf(cn, "! Error during %s\n", what);
        return -1;
    }
};

// Calls fn(px, py, pt, tdx, tdy, tdt) for every block of the region, in
// the order the format takes them; stops at the first negative result.
template <class F>
int for_each_block(int cn, bool transposed, bool progress, int x, int y, int t, int dx, int dy,
                   int dt, int bx, int by, int bt, F fn) {
    const std::int64_t ex = std::int64_t{x} + dx, ey = std::int64_t{y} + dy,
                       et = std::int64_t{t} + dt;
    auto step = [](std::int64_t p, int b, std::int64_t end) {
        return static_cast<int>(std::min<std::int64_t>(b, end - p));
    };
    if (!transposed) {
        for (std::int64_t pt = t; pt < et; pt += bt) {
            if (progress) sv_timebar(cn, static_cast<int>(pt - t), dt, "Outputing Data");
            for (std::int64_t py = y; py < ey; py += by)
                for (std::int64_t px = x; px < ex; px += bx)
                    if (fn(static_cast<int>(px), static_cast<int>(py), static_cast<int>(pt),
                           step(px, bx, ex), step(py, by, ey), step(pt, bt, et)) < 0)
                        return -1;
        }
        return 0;
    }
    for (std::int64_t px = x; px < ex; px += bx)
        for (std::int64_t py = y; py < ey; py += by)
            for (std::int64_t pt = t; pt < et; pt += bt)
                if (fn(static_cast<int>(px), static_cast<int>(py), static_cast<int>(pt),
                       step(px, bx, ex), step(py, by, ey), step(pt, bt, et)) < 0)
                    return -1;
    return 0;
}

} // namespace

int cli_unified_read(int quals, int cn, int x, int y, int t, int dx, int dy, int dt) {
    // 1. Handle.
    if (!(quals & bit(Q_FROM))) {
        sv_printf(cn, "! %s\n", "'from device-handle' is required in the read command");
        return -1;
    }
    const int handle = Qualifier[Q_FROM.index].IntArg;
    _unif_open_tbl *rec =
        static_cast<unsigned>(handle) < UNIF_MAX_HANDLES ? unif_get_handle(handle) : nullptr;
    if (!rec) {
        sv_printf(cn, "! %s\n", "device-handle is required invalid or stale in the read command");
        return -1;
    }

    // 2. Format.
    UnifFormat format;
    format.detfile_details = unified_detfile_set_details;
    if (!setup_format(quals, rec->data_type, format)) {
        sv_printf(cn, "! %s\n", "Only specify one file format");
        return -1;
    }
    const bool ascii = is_ascii(format);

    // 3. Output.
    UnifOutput output;
    if (!setup_output(cn, quals, ascii, output)) return -1;

    // 4. Warnings.
    if ((quals & bit(Q_PRESERVE_SOCKET)) && output.to != output_to_data)
        sv_printf(cn, "! preserve-socket option only applicable to data socket data transfer\n");
    if (quals & bit(Q_FSYNC)) {
        if (output.to == output_to_local)
            output.do_fsync = 1;
        else
            sv_printf(cn, "! fsync option only applies to to-local-file output\n");
    }

    // 5. Byte order.
    const bool motorola = (quals & bit(Q_MOTOROLA)) != 0;
    if (motorola && (quals & bit(Q_INTEL))) {
        sv_printf(cn, "! %s\n", "Cannot have both intel and motorola formats.");
        return -1;
    }

    // 6, 7. Sink record and region.
    all_setup_output(&output);
    sv_printf(cn, "# Reading from handle %d region (%d,%d,%d) for (%d,%d,%d)\n", handle, x, y, t,
              dx, dy, dt);
    if (unified_check_region(cn, handle, "client read", x, y, t, dx, dy, dt) < 0) return -1;
    // Without a frame axis the frames are not checked against the shape;
    // they must still be addressable.
    if (std::uint64_t{static_cast<std::uint32_t>(t)} + static_cast<std::uint32_t>(dt) > INT_MAX) {
        sv_printf(cn,
                  "! This client read request does not lie within the boundaries of the image, "
                  "read (%d, %d, %d) for (%d, %d, %d)\n",
                  x, y, t, dx, dy, dt);
        return -1;
    }

    // 8. Dimensions.
    const int path = rec->path;
    const int dimension = (dx > 1) + (dy > 1) + (dt > 1);
    if (dimension > format.max_dimension) {
        sv_printf(cn, "! %s\n", "This file format does not allow files with this many dimensions.");
        return -1;
    }

    // 9, 10. Conversion and byte order.
    const int data_type_in = rec->data_type;
    int data_type_required = 0;
    bool do_convert = false, do_scaling = false;
    if (ascii && rec->corr_type != UNIF_CORR_NONE) {
        data_type_required = rec->corr_type == UNIF_CORR_POLY ? UNIF_DOUBLE : UNIF_FLOAT;
        do_convert = data_type_in != data_type_required;
    } else {
        data_type_required = format.needs_conversion ? format.data_type_required : 0;
        do_convert = format.needs_conversion != 0;
        if (data_type_required == data_type_in) {
            do_convert = false;
        } else if (data_type_required != 0 && do_convert) {
            do_scaling = !is_float_type(data_type_required) &&
                         bytesizeof[static_cast<std::size_t>(data_type_required)] <
                             bytesizeof[static_cast<std::size_t>(data_type_in)];
        }
    }
    const int effective = data_type_required != 0 ? data_type_required : data_type_in;
    const bool swap_bytes = motorola && format.swapping == UnifSwapping::from_quals;
    // Data that cannot be converted or swapped as asked are never sent as if
    // they had been: refused before anything is created.
    if (do_convert && !convert_supported(data_type_in, data_type_required)) {
        sv_printf(cn, "! %s", convert_refusal(data_type_in, data_type_required).c_str());
        return -1;
    }
    if (swap_bytes && !convert_swab_supported(effective)) {
        sv_printf(cn, "! %s swab not supported\n", effective == UNIF_INT48 ? "i48" : "unknown");
        return -1;
    }

    // 11. Sink.
    errno = 0;
    if (output.init(dx, dy, dt, effective) < 0) {
        sv_printf(cn, "! Error when opening a file or a module (errno %d).\n", errno);
        return -1;
    }
    // 12. Format.
    if (format.startfn(&format, x, y, t, dx, dy, dt, effective, &output, handle) < 0) {
        sv_printf(cn,
                  "! Failed when calling the initialization function for this output format.\n");
        output.term(1);
        return -1;
    }
    auto abort_read = [&]() {
        format.stopfn(&format, 1);
        output.term(1);
        return -1;
    };

    // 13, 14. Conversion state and range.
    Reader reader{cn, rec, format, output, effective, do_convert, swap_bytes};
    UnifConversion &conversion = reader.conversion;
    convert_init(conversion, data_type_in, data_type_required);
    bool prescanned = false;
    if (do_scaling) {
        if (is_float_type(data_type_in) && rec->dminmax) {
            double dmin = 0, dmax = 0;
            rec->dminmax(path, x, y, t, dx, dy, dt, &dmin, &dmax);
            convert_set(conversion, 0, 0, dmin, dmax);
            prescanned = true;
        } else if (!is_float_type(data_type_in) && rec->iminmax) {
            int imin = 0, imax = 0;
            rec->iminmax(path, x, y, t, dx, dy, dt, &imin, &imax);
            convert_set(conversion, static_cast<std::uint32_t>(imin),
                        static_cast<std::uint32_t>(imax), 0, 0);
            prescanned = true;
        }
    }
    sv_printf(cn, "# Scaling: %s. Able to prescan min/max: %s. do_convert=%d, swap_bytes=%d\n",
              do_scaling ? "yes" : "no", prescanned ? "yes" : "no", do_convert ? 1 : 0,
              swap_bytes ? 1 : 0);

    // 15. The buffer holds the wider of the source's and the output's form.
    const int buf_elem_size =
        std::max(rec->elem_size, bytesizeof[static_cast<std::size_t>(effective)]);

    // 16. One piece when it fits.
    // Elements and bytes of the region, exact up to 32 bits ("too large"
    // beyond; dx and dy are below 2^31 after the region check).
    const std::uint64_t plane =
        std::uint64_t{static_cast<std::uint32_t>(dx)} * static_cast<std::uint32_t>(dy);
    const std::uint64_t frames = static_cast<std::uint32_t>(dt);
    const bool too_many = plane > UINT32_MAX || plane * frames > UINT32_MAX;
    const std::uint64_t elems = too_many ? 0 : plane * frames;
    const std::uint64_t count = elems * static_cast<std::uint64_t>(buf_elem_size);
    const bool too_large = too_many || count > UINT32_MAX;
    std::unique_ptr<unsigned char[]> buffer;
    if (!too_large && count <= unif_max_mem) buffer = allocate(count + 1024);
    if (buffer) {
        reader.buffer = buffer.get();
        sv_printf(cn,
                  "# Got RAM required in one go (%d bytes).\n# Calling read with path %d, mem "
                  "0x%lX, (%d,%d,%d), (%d,%d,%d)\n",
                  static_cast<int>(count), path,
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(buffer.get())), x, y,
                  t, dx, dy, dt);
        if (rec->read(path, buffer.get(), x, y, t, dx, dy, dt) < 0) {
            reader.failed("read");
            return abort_read();
        }
        sv_printf(cn, "# Calling processing, do_scaling=%d, do_convert=%d, swap_bytes=%d\n",
                  do_scaling ? 1 : 0, do_convert ? 1 : 0, swap_bytes ? 1 : 0);
        const std::size_t n = static_cast<std::size_t>(elems);
        if (do_scaling && !prescanned) convert_scan(conversion, buffer.get(), n);
        if (do_convert && convert_do(conversion, buffer.get(), n) < 0) {
            reader.failed("conversion");
            return abort_read();
        }
        if (rec->corr_type != UNIF_CORR_NONE &&
            do_corrections(cn, rec, effective, buffer.get(), x, y, t, dx, dy, dt) < 0) {
            reader.failed("correction");
            return abort_read();
        }
        if (swap_bytes && convert_swab(buffer.get(), n, effective) < 0) {
            reader.failed("byte swapping");
            return abort_read();
        }
        sv_printf(cn, "# Calling Write\n");
        if (format.writefn(&format, buffer.get(), dx, dy, dt) < 0) {
            reader.failed("write");
            return abort_read();
        }
        sv_printf(cn, "# Finished write\n");
        buffer.reset();
    } else if (dt > 0) {
        // 17. Blocks: the largest buffer to be had, up to the limit.
        if (dimension == 0) {
            sv_printf(cn, "! %s\n",
                      "Currently we must be able to allocate enough memory for complete 0D images");
            return abort_read();
        }
        const char *one_pixel =
            "Failed to allocate enough memory even for one pixel (1D) or line (2D/3D).";
        const std::uint64_t total =
            too_large || count >= (std::uint64_t{1} << 31) ? std::uint64_t{0x40000000} : count;
        std::uint64_t size = std::min<std::uint64_t>(unif_max_mem, total);
        for (;;) {
            buffer = allocate(size);
            if (buffer) break;
            size /= 2;
            if (size <= 1024) {
                sv_printf(cn, "! %s\n", one_pixel);
                return abort_read();
            }
        }
        const std::uint64_t es = static_cast<std::uint64_t>(buf_elem_size);
        const std::uint64_t udx = static_cast<std::uint32_t>(dx),
                            udy = static_cast<std::uint32_t>(dy),
                            udt = static_cast<std::uint32_t>(dt);
        std::uint64_t bx = 0, by = 0, bt = 0;
        if (!format.transpose_read) {
            if (udx * udy * es <= size) {
                bx = udx, by = udy, bt = size / (udx * udy * es);
            } else if (udy > 1 && udx * es <= size) {
                bx = udx, by = size / (udx * es), bt = 1;
            } else if (es <= size) {
                bx = size / es, by = 1, bt = 1;
            }
        } else {
            if (udy * udt * es <= size) {
                bx = size / (udy * udt * es), by = udy, bt = udt;
            } else if (udy > 1 && udt * es <= size) {
                bx = 1, by = size / (udt * es), bt = udt;
            } else if (es <= size) {
                bx = 1, by = 1, bt = size / es;
            }
        }
        if (bx == 0) {
            buffer.reset();
            sv_printf(cn, "! %s\n", one_pixel);
            return abort_read();
        }
        // Blocks never need to exceed the region.
        const int blk_dx = static_cast<int>(std::min(bx, udx));
        const int blk_dy = static_cast<int>(std::min(by, udy));
        const int blk_dt = static_cast<int>(std::min(bt, udt));
        sv_printf(cn,
                  "# Reading image in pieces.\n# Dimension %d, blk_dx=%d, blk_dy %d, blk_dt=%d.\n",
                  dimension, blk_dx, blk_dy, blk_dt);
        reader.buffer = buffer.get();
        const bool transposed = format.transpose_read != 0;
        // 18. A scan pass over the whole region when the range is unknown.
        if (do_scaling && !prescanned &&
            for_each_block(cn, transposed, false, x, y, t, dx, dy, dt, blk_dx, blk_dy, blk_dt,
                           [&](int px, int py, int pt, int tdx, int tdy, int tdt) {
                               return reader.scan_block(px, py, pt, tdx, tdy, tdt);
                           }) < 0)
            return abort_read();
        // 19. The output pass.
        if (for_each_block(cn, transposed, !transposed, x, y, t, dx, dy, dt, blk_dx, blk_dy, blk_dt,
                           [&](int px, int py, int pt, int tdx, int tdy, int tdt) {
                               return reader.block(px, py, pt, tdx, tdy, tdt);
                           }) < 0)
            return abort_read();
        buffer.reset();
    }

    // 20. End.
    if (format.stopfn(&format, 0) < 0) {
        reader.failed("write");
        output.term(1);
        return -1;
    }
    if (!output.preserve_socket && output.term(0) < 0) return -1;
    return 0;
}
