// The `copy` command of the module set.

#include "unified/module/module_copy.h"

#include "datamod/access.h"
#include "session_api/session_api.h"
#include "unified/module/module_handle.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using ko::module::ModuleBytes;
using ko::module::ModuleLink;
using ko::module::ModView;

namespace {

const char *shown(const char *name) {
    return name ? name : "";
}

// A large box stops between rows on ^C and when the client has gone.
constexpr const char *kStopped = "Copy stopped";
bool stopped() {
    return sv_should_stop();
}

// One axis of the box: source start, count and destination start.
struct Axis {
    std::int64_t start = 0, count = 0, dst = 0;
    bool given = false; // a start or a count was given: the range is checked
    bool fits(std::int64_t size) const { return start >= 0 && count >= 1 && start + count <= size; }
};

Axis make_axis(const ko::module::CopyAxis &asked, std::int64_t size) {
    Axis a;
    a.start = asked.src.value_or(0);
    a.count = asked.num ? *asked.num : asked.src ? 1 : size;
    a.dst = asked.dst ? *asked.dst : a.start;
    a.given = asked.src || asked.num;
    return a;
}

int i32(std::int64_t v) {
    return static_cast<int>(v);
}

// A header text field as a string of at most 81 characters.
std::string field(const char *f) {
    return std::string(f, strnlen(f, MOD_LABEL_LEN - 1));
}
void put_field(char *f, const std::string &text) {
    std::memset(f, 0, MOD_LABEL_LEN);
    std::memcpy(f, text.data(), std::min(text.size(), MOD_LABEL_LEN - 1));
}

// What the destination's header takes from the source, read before anything
// is written (the destination may be the source's object under another name).
struct SourceHeader {
    std::int32_t data_type = 0, disp_low = 0, version = 0;
    double aspect = 0;
    std::string x_label, y_label, z_label, t_label, title;
    std::int32_t labels_num = 0, labels_size = 0;
};

SourceHeader read_source_header(const ko::datamod::ModHeaderCopy &copy, bool three_d) {
    SourceHeader s;
    if (three_d) {
        const mod_header3d *h = &copy.h3;
        s.data_type = h->data_type;
        s.disp_low = h->disp_type & 0xFFFF;
        s.version = h->version;
        s.aspect = h->aspect;
        s.x_label = field(h->x_label);
        s.y_label = field(h->y_label);
        s.z_label = field(h->z_label);
        s.t_label = field(h->t_label);
        s.title = field(h->title);
        s.labels_num = h->labels_num;
        s.labels_size = h->labels_size;
    } else {
        const mod_header *h = &copy.h2;
        s.data_type = h->data_type;
        s.disp_low = h->disp_type & 0xFFFF;
        s.version = h->version;
        s.aspect = h->aspect;
        s.x_label = field(h->x_label);
        s.y_label = field(h->y_label);
        s.z_label = field(h->z_label);
        s.t_label.assign(1, 't');
        s.title = field(h->title);
    }
    return s;
}

std::string copy_title(const std::string &src_title, const std::string &dst_name) {
    if (src_title.size() > 67) return dst_name;
    std::string title = "Copy of '" + src_title + "'";
    if (static_cast<std::int64_t>(title.size()) < 74 - static_cast<std::int64_t>(dst_name.size()))
        title += " into " + dst_name;
    return title;
}

// Writes the fields taken from the source into the header of `mod`: a
// copy of the header is changed and written back through the module access
// calls, never in place.  Empty, or why not.
std::string write_header(void *mod, const SourceHeader &s, bool transpose,
                         const std::string &title) {
    double aspect = s.aspect;
    if (transpose && aspect != 0) aspect = 1.0 / aspect;
    ko::datamod::ModHeaderCopy copy;
    std::int64_t room = 0;
    std::string why = ko::datamod::copy_header(mod, copy, room);
    if (!why.empty()) return why;
    const bool three_d = mod_kind(&copy) == 1;
    if (three_d) {
        mod_header3d *h = &copy.h3;
        h->data_type = s.data_type;
        h->disp_type = 0x10000 + s.disp_low;
        h->version = s.version;
        h->aspect = aspect;
        put_field(h->x_label, s.x_label);
        put_field(h->y_label, s.y_label);
        put_field(h->z_label, s.z_label);
        put_field(h->t_label, s.t_label);
        put_field(h->title, title);
    } else {
        mod_header *h = &copy.h2;
        h->data_type = s.data_type;
        h->disp_type = s.disp_low;
        h->version = s.version;
        h->aspect = aspect;
        put_field(h->x_label, s.x_label);
        put_field(h->y_label, s.y_label);
        put_field(h->z_label, s.z_label);
        put_field(h->title, title);
    }
    return ko::datamod::write_span(mod, 0, &copy, three_d ? MOD_HEADER3D_SIZE : MOD_HEADER_SIZE);
}

// Truncation toward zero, held at the limits of Int (NaN gives 0).
template <class Int> Int trunc_to(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    if (v <= static_cast<double>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    return static_cast<Int>(v);
}

template <class T> T convert(double r) {
    if constexpr (std::is_same_v<T, float>) {
        return static_cast<float>(r);
    } else if constexpr (std::is_same_v<T, double>) {
        return r;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        // The low 32 bits of the value truncated to 64 bits.
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(trunc_to<std::int64_t>(r)));
    } else {
        // The low 16 bits of the value truncated to 32 bits.
        return static_cast<std::uint16_t>(static_cast<std::uint32_t>(trunc_to<std::int32_t>(r)));
    }
}

// The box to move and where its elements come from.
struct Box {
    Axis x, y, t;
    const ModView *src = nullptr;
    const std::byte *snapshot = nullptr; // the box, x fastest, when copying within one object
    int es = 0;

    // Source row j of frame k of the box: in the snapshot, or read into
    // `buf` through the module access calls (nullptr and `why` set when the
    // source shrank meanwhile).
    const std::byte *row(std::int64_t j, std::int64_t k, std::vector<std::byte> &buf,
                         std::string &why) const {
        if (snapshot) return snapshot + (k * y.count + j) * x.count * es;
        buf.resize(static_cast<std::size_t>(x.count * es));
        why =
            src->read(src->offset_of(x.start, y.start + j, t.start + k), buf.data(), x.count * es);
        return why.empty() ? buf.data() : nullptr;
    }
};

// Reserves the destination rows the box will be written to, so that no
// write can fault for want of room (a destination made by another program
// may be sparse; one made here has every page already).
std::string reserve_box(const Box &b, const ModView &dst, bool transpose) {
    const std::int64_t wx = transpose ? b.y.count : b.x.count;
    const std::int64_t wy = transpose ? b.x.count : b.y.count;
    for (std::int64_t k = 0; k < b.t.count; ++k) {
        // Whole rows lie next to each other: one reservation per frame.
        const bool whole = b.x.dst == 0 && wx == dst.nx;
        for (std::int64_t r = 0; r < wy; whole ? r = wy : ++r) {
            if (stopped()) return kStopped;
            std::string why = dst.reserve(dst.offset_of(b.x.dst, b.y.dst + r, b.t.dst + k),
                                          (whole ? wx * wy : wx) * dst.es);
            if (!why.empty()) return why;
        }
    }
    return {};
}

template <class T>
std::string transform(const Box &b, const ModuleBytes &dst, bool transpose, bool add,
                      double scale) {
    std::vector<std::byte> buf;
    std::string why;
    for (std::int64_t k = 0; k < b.t.count; ++k) {
        for (std::int64_t j = 0; j < b.y.count; ++j) {
            if (stopped()) return kStopped;
            const std::byte *row = b.row(j, k, buf, why);
            if (!row) return why;
            for (std::int64_t i = 0; i < b.x.count; ++i) {
                std::byte *d = transpose ? dst.at(b.x.dst + j, b.y.dst + i, b.t.dst + k)
                                         : dst.at(b.x.dst + i, b.y.dst + j, b.t.dst + k);
                T s;
                std::memcpy(&s, row + i * b.es, sizeof s);
                double r = static_cast<double>(s) * scale;
                if (add) {
                    T old;
                    std::memcpy(&old, d, sizeof old);
                    r += static_cast<double>(old);
                }
                const T v = convert<T>(r);
                std::memcpy(d, &v, sizeof v);
            }
        }
    }
    return {};
}

void frame_lines(int cn, int level, std::int64_t k, const ModView &dst, const Box &b) {
    if (level < 2) return;
    sv_printf(cn, "# t=%d, Data copy for data type %d, disp_type=%08X, num_x=%d, num_y=%d\n",
              i32(k), dst.type, static_cast<unsigned>(dst.disp_type), i32(b.x.count),
              i32(b.y.count));
    sv_printf(cn, "# t=%d, dst_start_x=%d, dst_start_y=%d, dst_start_t=%d, elem_size=%d\n", i32(k),
              i32(b.x.dst), i32(b.y.dst), i32(b.t.dst), b.es);
}

using ko::module::CopyRequest;

// What the checks found: the linked modules, the box and the destination's
// extent, and whether the destination is still to be made (dmod null).
struct CopyPlan {
    ModuleLink src, dst;
    std::optional<ModView> sv; // the source's view
    Box b;
    std::int64_t W = 0, H = 0, T = 0;
    bool transpose = false, add = false, transformed = false, same_name = false;
    double scale = 1.0;
    SourceHeader sh;
    void *dmod = nullptr;            // an existing destination, or the source itself
    std::vector<std::byte> snapshot; // the box, when copying within one object
    mh_com *creation = nullptr;      // the creation link of a destination this copy made
};

// Links the source and views it; false after one error line.
bool link_source(int cn, const CopyRequest &rq, CopyPlan &p) {
    const char *src_name = rq.src_name.c_str();
    ModuleLink &src = p.src;
    if (!src.link(src_name)) {
        sv_printf(cn, "! Cannot link to module '%s' to copy\n", shown(src_name));
        return false;
    }
    std::string why;
    p.sv = ko::module::view_module(src.mod(), shown(src_name), &why);
    if (!p.sv) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return false;
    }
    if (p.sv->kind > 1) {
        sv_printf(cn, "! ERROR: module '%s' has an unknown header kind %u\n", shown(src_name),
                  static_cast<unsigned>(p.sv->kind));
        return false;
    }
    return true;
}

// The box of the source to copy, axis by axis, and where it goes; false
// after one error line.
bool plan_box(int cn, const CopyRequest &rq, CopyPlan &p) {
    const ModView &sv = *p.sv;
    Box &b = p.b;
    b.es = sv.es;
    b.src = &sv;
    b.x = make_axis(rq.x, sv.nx);
    if (b.x.given && !b.x.fits(sv.nx)) {
        sv_printf(cn, "! ERROR: Src x start=%d, num=%d does not fit in image (%d, %d)\n",
                  i32(b.x.start), i32(b.x.count), i32(sv.nx), i32(sv.ny));
        return false;
    }
    if (b.x.dst < 0) {
        sv_printf(cn, "! ERROR: Dst X region start=%d should be >= 0\n", i32(b.x.dst));
        return false;
    }
    b.y = make_axis(rq.y, sv.ny);
    if (b.y.given && !b.y.fits(sv.ny)) {
        sv_printf(cn, "! ERROR: Src Y region start=%d, num=%d does not fit in image (%d, %d)\n",
                  i32(b.y.start), i32(b.y.count), i32(sv.nx), i32(sv.ny));
        return false;
    }
    if (b.y.dst < 0) {
        sv_printf(cn, "! ERROR: Dst Y region start=%d should be >= 0\n", i32(b.y.dst));
        return false;
    }
    b.t = make_axis(rq.t, sv.nt);
    if (b.t.given && !b.t.fits(sv.nt)) {
        sv_printf(cn, "! ERROR: Src T region start=%d, num=%d does not fit in image (%d, %d, %d)\n",
                  i32(b.t.start), i32(b.t.count), i32(sv.nx), i32(sv.ny), i32(sv.nt));
        return false;
    }
    if (b.t.dst < 0) {
        sv_printf(cn, "! ERROR: Dst t region start=%d should be >= 0\n", i32(b.t.dst));
        return false;
    }
    return true;
}

// The destination's extent: what the box needs, or the max-x, max-y and
// max-t asked for, which must hold the box; false after one error line.
bool plan_extent(int cn, const CopyRequest &rq, CopyPlan &p) {
    const Box &b = p.b;
    const bool transpose = p.transpose = rq.transpose;
    std::int64_t &W = p.W, &H = p.H, &T = p.T;
    W = b.x.dst + (transpose ? b.y.count : b.x.count);
    H = b.y.dst + (transpose ? b.x.count : b.y.count);
    T = b.t.dst + b.t.count;
    // max-x, max-y, max-t: the new module's extent, which must hold the box.
    const auto apply_max = [&](const std::optional<int> &max, std::int64_t &extent,
                               const char *what, const Axis &axis) {
        if (!max) return true;
        const int m = *max;
        if (extent > m) {
            sv_printf(cn,
                      "! ERROR: Requested new module %s %d will not accept read from %d for %d\n",
                      what, m, i32(axis.dst), i32(axis.count));
            return false;
        }
        extent = m;
        return true;
    };
    if (!apply_max(rq.x.max, W, "width", b.x) || !apply_max(rq.y.max, H, "height", b.y) ||
        !apply_max(rq.t.max, T, "height", b.t))
        return false;
    constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
    if (W > kIntMax || H > kIntMax || T > kIntMax) {
        sv_printf(cn, "! ERROR: Requested destination (%lld, %lld, %lld) is too large\n",
                  static_cast<long long>(W), static_cast<long long>(H), static_cast<long long>(T));
        return false;
    }
    return true;
}

// Scaling and adding (numbers only) and the source's header; false after
// one error line.
bool plan_transform(int cn, const CopyRequest &rq, CopyPlan &p) {
    const ModView &sv = *p.sv;
    p.add = rq.add;
    const bool transformed = p.transformed = rq.scale.has_value() || rq.add;
    p.scale = rq.scale.value_or(1.0);
    if (transformed && (sv.type < DATA_LONG || sv.type > DATA_DOUBLE)) {
        sv_printf(cn, "! ERROR: Cannot scale or add data of type %d in module '%s'\n", sv.type,
                  shown(rq.src_name.c_str()));
        return false;
    }
    // Another process may truncate the source at any time: its header is
    // read from a copy.
    ko::datamod::ModHeaderCopy copy;
    std::int64_t room = 0;
    std::string why = ko::datamod::copy_header(p.src.mod(), copy, room);
    if (why.empty() && room < (sv.three_d ? MOD_HEADER3D_SIZE : MOD_HEADER_SIZE))
        why = "module '" + std::string(shown(rq.src_name.c_str())) + "' lost its header";
    if (why.empty()) p.sh = read_source_header(copy, sv.three_d);
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return false;
    }
    return true;
}

void not_large_enough(int cn, const CopyPlan &p, const char *name, std::int64_t nx, std::int64_t ny,
                      std::int64_t nt) {
    const Box &b = p.b;
    sv_printf(cn,
              "! Error, module '%s' exists but is not large enough for requested destination "
              "Module:(%d,%d, %d) dst (%d, %d, %d)+(%d, %d, %d), Max:(%d, %d, %d)\n",
              name, i32(nx), i32(ny), i32(nt), i32(b.x.dst), i32(b.y.dst), i32(b.t.dst),
              i32(b.x.count), i32(b.y.count), i32(b.t.count), i32(p.W), i32(p.H), i32(p.T));
}

// An existing destination other than the source: its header must hold the
// box and the source's data type; false after one error line.
bool check_existing_destination(int cn, const CopyRequest &rq, CopyPlan &p) {
    const char *dst_name = rq.dst_name.c_str();
    ModuleLink &dst = p.dst;
    // The destination's header is read from a copy checked against the
    // object: another process may truncate or rewrite the module meanwhile.
    ko::datamod::ModuleShape shape;
    const std::string why = ko::datamod::read_shape(dst.mod(), dst_name, shape);
    if (!why.empty()) {
        sv_printf(cn, "! Error, %s\n", why.c_str());
        return false;
    }
    const std::uint32_t kind = shape.kind;
    const std::int64_t nx = shape.nx, ny = shape.ny, nt = shape.nt;
    const std::int32_t data_type = shape.data_type;
    const std::int32_t labels_size = kind == 1 ? shape.header.h3.labels_size : 0;
    if (kind > 1) {
        sv_printf(cn, "! Error, module '%s' has an unknown header kind %u\n", dst_name,
                  static_cast<unsigned>(kind));
        return false;
    }
    if (nx < p.W || ny < p.H || nt < p.T) {
        not_large_enough(cn, p, dst_name, nx, ny, nt);
        return false;
    }
    if (data_type != p.sv->type) {
        sv_printf(cn, "! Error, module '%s' exists but is wrong data type %d not %d\n", dst_name,
                  data_type, p.sv->type);
        return false;
    }
    if (rq.level >= 1)
        sv_printf(cn, "# Warning: module \"%s\" already exists - overwriting\n", dst_name);
    if (kind == 1 && labels_size < p.sh.labels_size) {
        sv_printf(cn, "# Warning: New module does not have sapce for labels, continuing "
                      "without row labels\n");
    }
    p.dmod = dst.mod();
    return true;
}

// The destination: the source itself (same name), an existing module that
// takes the box, or none yet (dmod stays null); false after one error line.
bool plan_destination(int cn, const CopyRequest &rq, CopyPlan &p) {
    const char *dst_name = rq.dst_name.c_str();
    const ModView &sv = *p.sv;
    const bool same_name = p.same_name = rq.src_name == rq.dst_name;
    if (same_name) {
        // The box must lie inside the module itself.
        if (sv.nx < p.W || sv.ny < p.H || sv.nt < p.T) {
            not_large_enough(cn, p, dst_name, sv.nx, sv.ny, sv.nt);
            return false;
        }
        p.dmod = p.src.mod();
        return true;
    }
    if (!ko::module::check_module_name(cn, dst_name)) return false;
    if (p.dst.link(dst_name)) return check_existing_destination(cn, rq, p);
    return true;
}

// Links the source (and the destination when it exists) and checks the box
// against both; false after one error line.
bool plan_copy(int cn, const CopyRequest &rq, CopyPlan &p) {
    return link_source(cn, rq, p) && plan_box(cn, rq, p) && plan_extent(cn, rq, p) &&
           plan_transform(cn, rq, p) && plan_destination(cn, rq, p);
}

// A copy within one object reads the box first: overlapping boxes and
// transposition in place then see the source as it was.  0, or -1 after
// one error line.
int take_snapshot(int cn, const CopyRequest &rq, CopyPlan &p) {
    Box &b = p.b;
    const ModView &sv = *p.sv;
    const int e = b.es;
    try {
        p.snapshot.resize(static_cast<std::size_t>(b.x.count * b.y.count * b.t.count * e));
    } catch (const std::bad_alloc &) {
        sv_printf(cn, "! ERROR: Cannot allocate memory to copy module '%s'\n",
                  shown(rq.src_name.c_str()));
        return -1;
    }
    std::byte *out = p.snapshot.data();
    const std::int64_t row = b.x.count * e;
    for (std::int64_t k = 0; k < b.t.count; ++k) {
        for (std::int64_t j = 0; j < b.y.count; ++j) {
            if (stopped()) {
                sv_printf(cn, "! ERROR: %s\n", kStopped);
                return -1;
            }
            const std::string why =
                sv.read(sv.offset_of(b.x.start, b.y.start + j, b.t.start + k), out, row);
            if (!why.empty()) {
                sv_printf(cn, "! ERROR: %s\n", why.c_str());
                return -1;
            }
            out += row;
        }
    }
    b.snapshot = p.snapshot.data();
    return 0;
}

// A new destination: 2D for one frame, else 3D with the source's row
// labels; its header written.  0, or -1 after one error line (a module
// made and refused is removed again).
int make_destination(int cn, const CopyRequest &rq, CopyPlan &p) {
    const char *dst_name = rq.dst_name.c_str();
    const ModView &sv = *p.sv;
    const SourceHeader &sh = p.sh;
    const int e = p.b.es;
    const std::int64_t W = p.W, H = p.H, T = p.T;
    const bool three_d = T > 1;
    std::int64_t bytes = 0;
    if (!three_d) {
        if (rq.level >= 1) {
            sv_printf(cn, "# Creating 2-d module '%s' : (%d, %d), data_type=%d, elem_size=%d\n",
                      dst_name, i32(W), i32(H), sv.type, e);
        }
        bytes = ko::datamod::module_bytes(MOD_HEADER_SIZE, e, W, H);
    } else {
        if (rq.level >= 1) {
            sv_printf(cn,
                      "# Creating 3-d module '%s' : (%d, %d, %d), data_type=%d, "
                      "elem_size=%d\n",
                      dst_name, i32(W), i32(H), i32(T), sv.type, e);
        }
        bytes = ko::datamod::module_bytes(MOD_HEADER3D_SIZE + sh.labels_size, e, W, H, T);
    }
    if (bytes > kDatamodMaxSize) {
        sv_printf(cn, "! ERROR: New module '%s' of (%d, %d, %d) elements is too large\n", dst_name,
                  i32(W), i32(H), i32(T));
        return -1;
    }
    mh_com *creation = nullptr;
    void *made = nullptr;
    errno = 0;
    std::string no_room;
    if (ko::datamod::create_object(dst_name, bytes, ko::datamod::Pages::reserved, &made, &creation,
                                   &no_room) != 0) {
        if (!no_room.empty())
            sv_printf(cn, "! ERROR: %s\n", no_room.c_str());
        else
            sv_printf(cn, "! Cannot create data module \"%s\", errno = %d.\n", dst_name, errno);
        return -1;
    }
    // The creation link stays until the copy is done (when it fails, what
    // it made goes again, run_copy).
    p.creation = creation;
    ModuleLink &dst = p.dst;
    if (!dst.link(dst_name)) {
        sv_printf(cn, "! Cannot link to module I just made. Why?\n");
        return -1;
    }
    void *dmod = p.dmod = dst.mod();
    // The header's pages first: a full shared memory is refused here,
    // and the new, empty module is removed again.
    std::string why = ko::datamod::reserve_span(
        dmod, 0, three_d ? MOD_HEADER3D_SIZE + sh.labels_size : MOD_HEADER_SIZE);
    if (why.empty() && three_d && sh.labels_size > 0) {
        std::vector<std::byte> labels(static_cast<std::size_t>(sh.labels_size));
        why = ko::datamod::read_span(p.src.mod(), MOD_HEADER3D_SIZE, labels.data(), sh.labels_size);
        if (why.empty())
            why = ko::datamod::write_span(dmod, MOD_HEADER3D_SIZE, labels.data(), sh.labels_size);
    }
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    // Written through a copy: another process may truncate the new module
    // at any time.
    ko::datamod::ModHeaderCopy copy;
    std::int64_t room = 0;
    why = ko::datamod::copy_header(dmod, copy, room);
    if (why.empty()) {
        if (three_d) {
            mod_header3d *h = &copy.h3;
            h->disp_type = 0x10000 + sh.disp_low;
            h->num_x = static_cast<std::uint32_t>(W);
            h->num_y = static_cast<std::uint32_t>(H);
            h->num_t = static_cast<std::uint32_t>(T);
            h->labels_num = sh.labels_num;
            h->labels_size = sh.labels_size;
            h->data_offset = static_cast<std::int32_t>(MOD_HEADER3D_SIZE + sh.labels_size);
        } else {
            mod_header *h = &copy.h2;
            h->disp_type = sh.disp_low;
            h->num_x = static_cast<std::uint32_t>(W);
            h->num_y = static_cast<std::uint32_t>(H);
        }
        why =
            ko::datamod::write_span(dmod, 0, &copy, three_d ? MOD_HEADER3D_SIZE : MOD_HEADER_SIZE);
    }
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    return 0;
}

// The box copied row by row.  0, or -1 after one error line.
int copy_rows(int cn, int level, const CopyPlan &p, const ModuleBytes &dv) {
    const Box &b = p.b;
    const int e = b.es;
    if (level >= 1) {
        sv_printf(cn,
                  "# Copying data non-transposed src=(%d, %d, %d) for (%d, %d, %d) => (%d, "
                  "%d, %d), elem_size=%d\n",
                  i32(b.x.start), i32(b.y.start), i32(b.t.start), i32(b.x.count), i32(b.y.count),
                  i32(b.t.count), i32(b.x.dst), i32(b.y.dst), i32(b.t.dst), e);
    }
    std::vector<std::byte> buf;
    std::string why;
    const auto row = static_cast<std::size_t>(b.x.count * e);
    for (std::int64_t k = 0; k < b.t.count; ++k) {
        frame_lines(cn, level, k, dv.view(), b);
        for (std::int64_t j = 0; j < b.y.count; ++j) {
            if (stopped()) {
                sv_printf(cn, "! ERROR: %s\n", kStopped);
                return -1;
            }
            const std::byte *from = b.row(j, k, buf, why);
            if (!from) {
                sv_printf(cn, "! ERROR: %s\n", why.c_str());
                return -1;
            }
            std::memcpy(dv.at(b.x.dst, b.y.dst + j, b.t.dst + k), from, row);
        }
    }
    return 0;
}

// The box copied transposed, element by element.  0, or -1 after one
// error line.
int copy_transposed(int cn, int level, const CopyPlan &p, const ModuleBytes &dv) {
    const Box &b = p.b;
    const int e = b.es;
    if (level >= 1) {
        sv_printf(cn,
                  "# Transposed module copy src from (%d, %d, %d) for (%d, %d, %d) to dst "
                  "(%d, %d, %d)\n",
                  i32(b.x.start), i32(b.y.start), i32(b.t.start), i32(b.x.count), i32(b.y.count),
                  i32(b.t.count), i32(b.x.dst), i32(b.y.dst), i32(b.t.dst));
    }
    std::vector<std::byte> buf;
    std::string why;
    for (std::int64_t k = 0; k < b.t.count; ++k) {
        for (std::int64_t j = 0; j < b.y.count; ++j) {
            if (stopped()) {
                sv_printf(cn, "! ERROR: %s\n", kStopped);
                return -1;
            }
            const std::byte *from = b.row(j, k, buf, why);
            if (!from) {
                sv_printf(cn, "! ERROR: %s\n", why.c_str());
                return -1;
            }
            for (std::int64_t i = 0; i < b.x.count; ++i)
                std::memcpy(dv.at(b.x.dst + j, b.y.dst + i, b.t.dst + k), from + i * e,
                            static_cast<std::size_t>(e));
        }
    }
    return 0;
}

// The box scaled and added to the destination, transposed or not.  0, or
// -1 after one error line.
int copy_transformed(int cn, int level, const CopyPlan &p, const ModuleBytes &dv) {
    const Box &b = p.b;
    const bool transpose = p.transpose;
    if (level >= 1) {
        if (transpose) {
            sv_printf(cn,
                      "# Transposed module add and scale src from (%d, %d, %d) for (%d, %d, %d) "
                      "to dst (%d, %d, %d)\n",
                      i32(b.x.start), i32(b.y.start), i32(b.t.start), i32(b.x.count),
                      i32(b.y.count), i32(b.t.count), i32(b.x.dst), i32(b.y.dst), i32(b.t.dst));
        } else {
            sv_printf(cn,
                      "# Adding/Scaling data non-transposed src=(%d, %d, %d) for (%d, %d, %d) => "
                      "(%d, %d, %d), elem_size=%d\n",
                      i32(b.x.start), i32(b.y.start), i32(b.t.start), i32(b.x.count),
                      i32(b.y.count), i32(b.t.count), i32(b.x.dst), i32(b.y.dst), i32(b.t.dst),
                      b.es);
        }
    }
    if (!transpose) {
        for (std::int64_t k = 0; k < b.t.count; ++k) frame_lines(cn, level, k, dv.view(), b);
    }
    std::string why;
    switch (p.sv->type) {
    case DATA_FLOAT:
        why = transform<float>(b, dv, transpose, p.add, p.scale);
        break;
    case DATA_DOUBLE:
        why = transform<double>(b, dv, transpose, p.add, p.scale);
        break;
    case DATA_LONG:
        why = transform<std::uint32_t>(b, dv, transpose, p.add, p.scale);
        break;
    default: // DATA_SHORT
        why = transform<std::uint16_t>(b, dv, transpose, p.add, p.scale);
        break;
    }
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    return 0;
}

// Writes the destination's header (unless it is the source) and the box
// into it.  0, or -1 after one error line.
int write_destination(int cn, const CopyRequest &rq, CopyPlan &p) {
    const char *dst_name = rq.dst_name.c_str();
    void *dmod = p.dmod;
    const Box &b = p.b;
    const bool transpose = p.transpose;
    std::string why;
    if (!p.same_name) {
        why = write_header(dmod, p.sh, transpose, copy_title(p.sh.title, dst_name));
        if (!why.empty()) {
            sv_printf(cn, "! ERROR: %s\n", why.c_str());
            return -1;
        }
    }

    const std::optional<ModView> dv =
        dmod == p.src.mod() ? p.sv : ko::module::view_module(dmod, shown(dst_name), &why);
    if (!dv) { // only when another process broke the header meanwhile
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    // Another process may also have reshaped the destination since it was
    // checked: the box must still fit the view that is written through.
    const std::int64_t wx = transpose ? b.y.count : b.x.count;
    const std::int64_t wy = transpose ? b.x.count : b.y.count;
    if (dv->es != b.es || b.x.dst + wx > dv->nx || b.y.dst + wy > dv->ny ||
        b.t.dst + b.t.count > dv->nt) {
        sv_printf(cn, "! ERROR: module '%s' changed while it was checked\n", shown(dst_name));
        return -1;
    }
    // Every page the box is written to exists before the first write.
    why = reserve_box(b, *dv, transpose);
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    // The box is written in place, under a guard over the whole
    // destination: another process may truncate it at any time.
    int rc = -1;
    bool ran = false;
    const std::string fault = dv->touch(0, -1, [&](const ModuleBytes &db) {
        ran = true;
        if (p.transformed)
            rc = copy_transformed(cn, rq.level, p, db);
        else if (transpose)
            rc = copy_transposed(cn, rq.level, p, db);
        else
            rc = copy_rows(cn, rq.level, p, db);
    });
    // A refusal before the write started, or a fault after a write that
    // printed nothing, still owes the session its error line.
    if (!fault.empty() && (rc == 0 || !ran)) {
        sv_printf(cn, "! ERROR: %s\n", fault.c_str());
        return -1;
    }
    return fault.empty() ? rc : -1;
}

// The steps of run_copy: the snapshot, the destination when it does not
// exist, its header and the data.  0, or -1 after one error line.
int write_all(int cn, const CopyRequest &rq, CopyPlan &p) {
    if (p.dmod == p.src.mod())
        if (take_snapshot(cn, rq, p) != 0) return -1;
    if (!p.dmod)
        if (make_destination(cn, rq, p) != 0) return -1;
    return write_destination(cn, rq, p);
}

// Makes the destination when it does not exist, writes its header and
// moves the data.  0, or -1 after one error line; a destination this copy
// made is removed again when the copy fails (a full shared memory leaves
// nothing behind).
int run_copy(int cn, const CopyRequest &rq, CopyPlan &p) {
    const int rc = write_all(cn, rq, p);
    if (rc != 0 && p.creation) {
        p.dst.reset();
        p.dmod = nullptr;
        munlink_linux(std::exchange(p.creation, nullptr), ImgModUnlinkCreated);
    }
    // The new module stays in shared memory; this process keeps no link of
    // its own on it.
    if (p.creation) munlink(std::exchange(p.creation, nullptr));
    return rc;
}

} // namespace

int ko::module::copy_module(int cn, const CopyRequest &request) {
    CopyPlan plan;
    if (!plan_copy(cn, request, plan)) return -1;
    return run_copy(cn, request, plan);
}
