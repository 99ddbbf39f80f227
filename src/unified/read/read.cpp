// The read pipeline (see read.h).

#include "unified/read/read.h"

#include "session_api/session_api.h"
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
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace {

bool is_ascii(const UnifFormat &f) {
    return f.type == UnifFormatType::Ascii || f.type == UnifFormatType::Ascii_col;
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
// the order the format takes them; stops at the first negative result, and
// before any block once the command is to stop (^C, its client gone), after
// the stop line.
template <class F>
int for_each_block(int cn, bool transposed, bool progress, int x, int y, int t, int dx, int dy,
                   int dt, int bx, int by, int bt, F fn) {
    const std::int64_t ex = std::int64_t{x} + dx, ey = std::int64_t{y} + dy,
                       et = std::int64_t{t} + dt;
    auto step = [](std::int64_t p, int b, std::int64_t end) {
        return static_cast<int>(std::min<std::int64_t>(b, end - p));
    };
    auto one = [&](std::int64_t px, std::int64_t py, std::int64_t pt) {
        if (sv_should_stop()) {
            sv_printf(cn, "! STOPPED By ^c: the read was given up\n");
            return -1;
        }
        return fn(static_cast<int>(px), static_cast<int>(py), static_cast<int>(pt),
                  step(px, bx, ex), step(py, by, ey), step(pt, bt, et));
    };
    if (!transposed) {
        for (std::int64_t pt = t; pt < et; pt += bt) {
            if (progress) sv_timebar(cn, static_cast<int>(pt - t), dt, "Outputing Data");
            for (std::int64_t py = y; py < ey; py += by)
                for (std::int64_t px = x; px < ex; px += bx)
                    if (one(px, py, pt) < 0) return -1;
        }
        return 0;
    }
    for (std::int64_t px = x; px < ex; px += bx)
        for (std::int64_t py = y; py < ey; py += by)
            for (std::int64_t pt = t; pt < et; pt += bt)
                if (one(px, py, pt) < 0) return -1;
    return 0;
}

// Sets up the format record of the request's format kind.
void setup_format(const UnifReadRequest &rq, int handle_type, UnifFormat &format) {
    switch (rq.format) {
    case UnifFormatType::Ascii:
        ascii_setup_format(&format);
        break;
    case UnifFormatType::Raw:
        raw_setup_format(&format);
        break;
    case UnifFormatType::Gel:
        gel_setup_format(&format);
        break;
    case UnifFormatType::Otoko:
        otoko_setup_format(&format);
        break;
    case UnifFormatType::Det:
        det_setup_format(&format, handle_type);
        break;
    case UnifFormatType::Long:
        long_setup_format(&format);
        break;
    case UnifFormatType::Float32:
        float32_setup_format(&format);
        break;
    case UnifFormatType::Float64:
        float64_setup_format(&format);
        break;
    case UnifFormatType::Ascii_col:
        ascii_col_setup_format(&format);
        format.specific.asc.use_ang = rq.use_ang;
        format.specific.asc.start_ang = rq.start_ang;
        format.specific.asc.step_ang = rq.step_ang;
        break;
    }
}

// 8. The region against the handle's shape (frames addressable even
// without a frame axis) and its dimensions against the format's; false
// after an error line.
bool check_region(const UnifReadRequest &rq, const UnifFormat &format, int &dimension) {
    const int cn = rq.cn;
    const int x = rq.x, y = rq.y, t = rq.t, dx = rq.dx, dy = rq.dy, dt = rq.dt;
    if (unified_check_region(cn, rq.handle, "client read", x, y, t, dx, dy, dt) < 0) return false;
    // Without a frame axis the frames are not checked against the shape;
    // they must still be addressable.
    if (std::uint64_t{static_cast<std::uint32_t>(t)} + static_cast<std::uint32_t>(dt) > INT_MAX) {
        sv_printf(cn,
                  "! This client read request does not lie within the boundaries of the image, "
                  "read (%d, %d, %d) for (%d, %d, %d)\n",
                  x, y, t, dx, dy, dt);
        return false;
    }
    dimension = (dx > 1) + (dy > 1) + (dt > 1);
    if (dimension > format.max_dimension) {
        sv_printf(cn, "! %s\n", "This file format does not allow files with this many dimensions.");
        return false;
    }
    return true;
}

// The data types of a read: the source's, the one the format requires (0:
// the source's) and the one written, and what happens between them.
struct ReadTypes {
    int in = 0, required = 0, effective = 0;
    bool do_convert = false, do_scaling = false, swap_bytes = false;
};

// 9, 10. Conversion and byte order; false after an error line when the
// data cannot be converted or swapped as asked (refused before anything is
// created).
bool plan_types(const UnifReadRequest &rq, const _unif_open_tbl &rec, const UnifFormat &format,
                ReadTypes &ty) {
    const int cn = rq.cn;
    ty.in = rec.data_type;
    if (is_ascii(format) && rec.corr_type != UNIF_CORR_NONE) {
        ty.required = rec.corr_type == UNIF_CORR_POLY ? UNIF_DOUBLE : UNIF_FLOAT;
        ty.do_convert = ty.in != ty.required;
    } else {
        ty.required = format.needs_conversion ? format.data_type_required : 0;
        ty.do_convert = format.needs_conversion != 0;
        if (ty.required == ty.in) {
            ty.do_convert = false;
        } else if (ty.required != 0 && ty.do_convert) {
            ty.do_scaling =
                !is_float_type(ty.required) && bytesizeof[static_cast<std::size_t>(ty.required)] <
                                                   bytesizeof[static_cast<std::size_t>(ty.in)];
        }
    }
    ty.effective = ty.required != 0 ? ty.required : ty.in;
    ty.swap_bytes = rq.motorola && format.swapping == UnifSwapping::from_quals;
    // Data that cannot be converted or swapped as asked are never sent as if
    // they had been: refused before anything is created.
    if (ty.do_convert && !convert_supported(ty.in, ty.required)) {
        sv_printf(cn, "! %s", convert_refusal(ty.in, ty.required).c_str());
        return false;
    }
    if (ty.swap_bytes && !convert_swab_supported(ty.effective)) {
        sv_printf(cn, "! %s swab not supported\n", ty.effective == UNIF_INT48 ? "i48" : "unknown");
        return false;
    }
    return true;
}

// 14. The range of a scaled conversion from the source's own minimum and
// maximum, when it can tell them; whether it could.
bool prescan(const UnifReadRequest &rq, _unif_open_tbl &rec, int data_type_in,
             UnifConversion &conversion) {
    if (is_float_type(data_type_in) && rec.dminmax) {
        double dmin = 0, dmax = 0;
        rec.dminmax(rec.path, rq.x, rq.y, rq.t, rq.dx, rq.dy, rq.dt, &dmin, &dmax);
        convert_set(conversion, 0, 0, dmin, dmax);
        return true;
    }
    if (!is_float_type(data_type_in) && rec.iminmax) {
        int imin = 0, imax = 0;
        rec.iminmax(rec.path, rq.x, rq.y, rq.t, rq.dx, rq.dy, rq.dt, &imin, &imax);
        convert_set(conversion, static_cast<std::uint32_t>(imin), static_cast<std::uint32_t>(imax),
                    0, 0);
        return true;
    }
    return false;
}

// 16. The region in one piece, in `buffer` of `count` bytes (`elems`
// elements); 0, or -1 after the failure line.
int read_whole(const UnifReadRequest &rq, Reader &reader, const ReadTypes &ty, bool prescanned,
               unsigned char *buffer, std::uint64_t elems, std::uint64_t count) {
    const int cn = rq.cn;
    const int x = rq.x, y = rq.y, t = rq.t, dx = rq.dx, dy = rq.dy, dt = rq.dt;
    _unif_open_tbl *rec = reader.rec;
    const int path = rec->path;
    reader.buffer = buffer;
    sv_printf(cn,
              "# Got RAM required in one go (%d bytes).\n# Calling read with path %d, mem "
              "0x%lX, (%d,%d,%d), (%d,%d,%d)\n",
              static_cast<int>(count), path,
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(buffer)), x, y, t, dx, dy,
              dt);
    if (rec->read(path, buffer, x, y, t, dx, dy, dt) < 0) return reader.failed("read");
    sv_printf(cn, "# Calling processing, do_scaling=%d, do_convert=%d, swap_bytes=%d\n",
              ty.do_scaling ? 1 : 0, ty.do_convert ? 1 : 0, ty.swap_bytes ? 1 : 0);
    const std::size_t n = static_cast<std::size_t>(elems);
    if (ty.do_scaling && !prescanned) convert_scan(reader.conversion, buffer, n);
    if (ty.do_convert && convert_do(reader.conversion, buffer, n) < 0)
        return reader.failed("conversion");
    if (rec->corr_type != UNIF_CORR_NONE &&
        do_corrections(cn, rec, ty.effective, buffer, x, y, t, dx, dy, dt) < 0)
        return reader.failed("correction");
    if (ty.swap_bytes && convert_swab(buffer, n, ty.effective) < 0)
        return reader.failed("byte swapping");
    sv_printf(cn, "# Calling Write\n");
    if (reader.format.writefn(&reader.format, buffer, dx, dy, dt) < 0)
        return reader.failed("write");
    sv_printf(cn, "# Finished write\n");
    return 0;
}

// 17-19. The region in blocks of the largest buffer to be had, up to
// `total` bytes: a scan pass first when the range is unknown, then the
// output pass.  0, or -1 after the failure line.
int read_blocks(const UnifReadRequest &rq, Reader &reader, const ReadTypes &ty, bool prescanned,
                int dimension, int buf_elem_size, std::uint64_t total) {
    const int cn = rq.cn;
    const int x = rq.x, y = rq.y, t = rq.t, dx = rq.dx, dy = rq.dy, dt = rq.dt;
    const UnifFormat &format = reader.format;
    // 17. Blocks: the largest buffer to be had, up to the limit.
    if (dimension == 0) {
        sv_printf(cn, "! %s\n",
                  "Currently we must be able to allocate enough memory for complete 0D images");
        return -1;
    }
    const char *one_pixel =
        "Failed to allocate enough memory even for one pixel (1D) or line (2D/3D).";
    std::uint64_t size = std::min<std::uint64_t>(unif_max_mem, total);
    std::unique_ptr<unsigned char[]> buffer;
    for (;;) {
        buffer = allocate(size);
        if (buffer) break;
        size /= 2;
        if (size <= 1024) {
            sv_printf(cn, "! %s\n", one_pixel);
            return -1;
        }
    }
    const std::uint64_t es = static_cast<std::uint64_t>(buf_elem_size);
    const std::uint64_t udx = static_cast<std::uint32_t>(dx), udy = static_cast<std::uint32_t>(dy),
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
        return -1;
    }
    // Blocks never need to exceed the region.
    const int blk_dx = static_cast<int>(std::min(bx, udx));
    const int blk_dy = static_cast<int>(std::min(by, udy));
    const int blk_dt = static_cast<int>(std::min(bt, udt));
    sv_printf(cn, "# Reading image in pieces.\n# Dimension %d, blk_dx=%d, blk_dy %d, blk_dt=%d.\n",
              dimension, blk_dx, blk_dy, blk_dt);
    reader.buffer = buffer.get();
    const bool transposed = format.transpose_read != 0;
    // 18. A scan pass over the whole region when the range is unknown.
    if (ty.do_scaling && !prescanned &&
        for_each_block(cn, transposed, false, x, y, t, dx, dy, dt, blk_dx, blk_dy, blk_dt,
                       [&](int px, int py, int pt, int tdx, int tdy, int tdt) {
                           return reader.scan_block(px, py, pt, tdx, tdy, tdt);
                       }) < 0)
        return -1;
    // 19. The output pass.
    return for_each_block(cn, transposed, !transposed, x, y, t, dx, dy, dt, blk_dx, blk_dy, blk_dt,
                          [&](int px, int py, int pt, int tdx, int tdy, int tdt) {
                              return reader.block(px, py, pt, tdx, tdy, tdt);
                          }) < 0
               ? -1
               : 0;
}

// 15-19. The region read, processed and written: in one piece when it
// fits, else in blocks.  0, or -1 after the failure line.
int read_region(const UnifReadRequest &rq, Reader &reader, const ReadTypes &ty, bool prescanned,
                int dimension) {
    // 15. The buffer holds the wider of the source's and the output's form.
    const int buf_elem_size =
        std::max(reader.rec->elem_size, bytesizeof[static_cast<std::size_t>(ty.effective)]);

    // 16. One piece when it fits.
    // Elements and bytes of the region, exact up to 32 bits ("too large"
    // beyond; dx and dy are below 2^31 after the region check).
    const std::uint64_t plane =
        std::uint64_t{static_cast<std::uint32_t>(rq.dx)} * static_cast<std::uint32_t>(rq.dy);
    const std::uint64_t frames = static_cast<std::uint32_t>(rq.dt);
    const bool too_many = plane > UINT32_MAX || plane * frames > UINT32_MAX;
    const std::uint64_t elems = too_many ? 0 : plane * frames;
    const std::uint64_t count = elems * static_cast<std::uint64_t>(buf_elem_size);
    const bool too_large = too_many || count > UINT32_MAX;
    std::unique_ptr<unsigned char[]> buffer;
    if (!too_large && count <= unif_max_mem) buffer = allocate(count + 1024);
    if (buffer) return read_whole(rq, reader, ty, prescanned, buffer.get(), elems, count);
    if (rq.dt <= 0) return 0;
    const std::uint64_t total =
        too_large || count >= (std::uint64_t{1} << 31) ? std::uint64_t{0x40000000} : count;
    return read_blocks(rq, reader, ty, prescanned, dimension, buf_elem_size, total);
}

} // namespace

_unif_open_tbl *unif_read_source(int cn, int handle) {
    _unif_open_tbl *rec =
        static_cast<unsigned>(handle) < UNIF_MAX_HANDLES ? unif_get_handle(handle) : nullptr;
    if (!rec)
        sv_printf(cn, "! %s\n", "device-handle is required invalid or stale in the read command");
    return rec;
}

int unified_read(UnifReadRequest &rq) {
    const int cn = rq.cn;
    const int handle = rq.handle;
    _unif_open_tbl *rec = unif_read_source(cn, handle);
    if (!rec) return -1;

    // The format record of this read.
    UnifFormat format;
    setup_format(rq, rec->data_type, format);
    format.detfile_details = unified_detfile_set_details;
    UnifOutput &output = rq.output;
    output.cn = cn;

    // The output sink and the region.
    all_setup_output(&output);
    sv_printf(cn, "# Reading from handle %d region (%d,%d,%d) for (%d,%d,%d)\n", handle, rq.x, rq.y,
              rq.t, rq.dx, rq.dy, rq.dt);
    int dimension = 0;
    if (!check_region(rq, format, dimension)) return -1;
    ReadTypes ty;
    if (!plan_types(rq, *rec, format, ty)) return -1;

    // 11. Sink.  The binary formats write at least an element per element:
    // a file that can only be written in place is refused before it is
    // emptied when that does not fit.
    switch (rq.format) {
    case UnifFormatType::Raw:
    case UnifFormatType::Gel: // its 16-bit pixels at least
    case UnifFormatType::Det:
    case UnifFormatType::Long:
    case UnifFormatType::Float32:
    case UnifFormatType::Float64: {
        // A size past what a file can hold can never fit: it stays at the
        // largest, for the room check to refuse.
        long long size = bytesizeof[static_cast<std::size_t>(ty.effective)];
        for (long long n : {static_cast<long long>(rq.dx), static_cast<long long>(rq.dy),
                            static_cast<long long>(rq.dt)})
            if (__builtin_mul_overflow(size, n, &size)) {
                size = std::numeric_limits<long long>::max();
                break;
            }
        output.min_size = size;
        break;
    }
    default:
        output.min_size = -1;
    }
    errno = 0;
    if (output.init(rq.dx, rq.dy, rq.dt, ty.effective) < 0) {
        sv_printf(cn, "! Error when opening a file or a module (errno %d).\n", errno);
        return -1;
    }
    // 12. Format.
    if (format.startfn(&format, rq.x, rq.y, rq.t, rq.dx, rq.dy, rq.dt, ty.effective, &output,
                       handle) < 0) {
        sv_printf(cn,
                  "! Failed when calling the initialization function for this output format.\n");
        output.term(1);
        return -1;
    }

    // 13, 14. Conversion state and range.
    Reader reader{cn, rec, format, output, ty.effective, ty.do_convert, ty.swap_bytes};
    // A source that cannot be read tells this session why.
    const UnifReadingFor reading_for(cn);
    convert_init(reader.conversion, ty.in, ty.required);
    const bool prescanned = ty.do_scaling && prescan(rq, *rec, ty.in, reader.conversion);
    sv_printf(cn, "# Scaling: %s. Able to prescan min/max: %s. do_convert=%d, swap_bytes=%d\n",
              ty.do_scaling ? "yes" : "no", prescanned ? "yes" : "no", ty.do_convert ? 1 : 0,
              ty.swap_bytes ? 1 : 0);

    if (read_region(rq, reader, ty, prescanned, dimension) < 0) {
        format.stopfn(&format, 1);
        output.term(1);
        return -1;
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
