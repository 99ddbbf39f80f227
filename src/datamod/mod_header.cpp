// Headed data modules: constructors, labels, shape, clear, copy, resize.

#include "datamod/mod_header.h"

#include "common/stop_question.h"
#include "common/string_printf.h"
#include "datamod/access.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ko::datamod {
namespace {

// Copies the first `max` characters (80 for labels) of `text`, or
// `fallback` when it is null, into a header field, NUL-terminated.
void put_label(char *field, const char *text, const char *fallback,
               std::size_t max = MOD_LABEL_LEN - 2) {
    const char *s = text ? text : fallback;
    std::size_t n = strnlen(s, max);
    std::memset(field, 0, MOD_LABEL_LEN);
    std::memcpy(field, s, n);
}

std::int64_t abs64(int v) {
    return v < 0 ? -std::int64_t{v} : std::int64_t{v};
}

// Row labels kept for a request: entries from 0 while below num_y and not
// null.  Returns the label area's size (a multiple of 16) and the count.
std::int64_t label_area(const char *const *labels, int num_y, int *count) {
    *count = 0;
    if (labels == nullptr) return 0;
    std::int64_t bytes = 0;
    while (*count < num_y && labels[*count] != nullptr) {
        bytes += static_cast<std::int64_t>(std::strlen(labels[*count])) + 1 + 4;
        ++*count;
    }
    return (bytes + 15) / 16 * 16;
}

// The fields a 2D and a 3D header share.
template <class Header>
void put_common(Header *h, const MakeRequest &rq, const char *name, std::int32_t disp_type) {
    h->data_type = rq.data_type;
    h->disp_type = disp_type;
    h->num_x = static_cast<std::uint32_t>(abs64(rq.num_x));
    h->num_y = static_cast<std::uint32_t>(abs64(rq.num_y));
    h->version = 0;
    h->aspect = -1.0;
    put_label(h->x_label, rq.x_lab, "X");
    put_label(h->y_label, rq.y_lab, "Y");
    put_label(h->z_label, "COUNTS", "COUNTS");
    put_label(h->title, name, name, kMaxNameLength);
}

void write_labels(std::byte *base, const char *const *labels, int count) {
    std::int32_t off = static_cast<std::int32_t>(MOD_HEADER3D_SIZE) + 4 * count;
    for (int i = 0; i < count; ++i) {
        std::memcpy(base + MOD_HEADER3D_SIZE + 4 * i, &off, sizeof off);
        std::size_t len = std::strlen(labels[i]) + 1;
        std::memcpy(base + off, labels[i], len);
        off += static_cast<std::int32_t>(len);
    }
}

} // namespace

std::int64_t module_bytes(std::int64_t fixed, std::int64_t elem, std::int64_t d1, std::int64_t d2,
                          std::int64_t d3) {
    constexpr std::int64_t too_big = kDatamodMaxSize + 1;
    std::int64_t n = elem;
    for (std::int64_t d : {d1, d2, d3}) {
        if (d < 0) d = -d;
        if (__builtin_mul_overflow(n, d, &n)) return too_big;
    }
    if (__builtin_add_overflow(n, fixed, &n) || n > kDatamodMaxSize) return too_big;
    return n;
}

std::string check_module(const ModHeaderCopy *header, std::int64_t mapped_size,
                         std::string_view name) {
    const int nlen = static_cast<int>(std::min<std::size_t>(name.size(), 4096));
    if (header == nullptr || mapped_size < 8) {
        return ko::string_printf("module '%.*s' holds %lld bytes, too few for a module header",
                                 nlen, name.data(),
                                 static_cast<long long>(mapped_size < 0 ? 0 : mapped_size));
    }
    const mod_header &h = header->h2;
    std::int64_t es = datamod_elem_size(h.data_type);
    if (es == 0) es = 4;
    std::int64_t need = 0;
    if (mod_kind(header) == 0) {
        need = MOD_HEADER_SIZE;
        if (mapped_size >= need) need = module_bytes(MOD_HEADER_SIZE, es, h.num_x, h.num_y);
    } else {
        const mod_header3d &h3 = header->h3;
        need = MOD_HEADER3D_SIZE;
        if (mapped_size >= need) {
            const std::int64_t lsize = h3.labels_size;
            if (h3.labels_num < 0 || lsize < 0 || std::int64_t{h3.labels_num} * 4 > lsize ||
                h3.data_offset < MOD_HEADER3D_SIZE + lsize) {
                return ko::string_printf("module '%.*s' has an invalid label area", nlen,
                                         name.data());
            }
            need = module_bytes(h3.data_offset, es, h3.num_x, h3.num_y, h3.num_t);
        }
    }
    if (need > mapped_size) {
        return ko::string_printf("module '%.*s' holds %lld bytes but its header needs %lld", nlen,
                                 name.data(), static_cast<long long>(mapped_size),
                                 static_cast<long long>(need));
    }
    return {};
}

std::string copy_header(const void *mod, ModHeaderCopy &out, std::int64_t &room) {
    std::memset(&out, 0, sizeof out);
    room = datamod_mod_size(mod);
    if (room <= 0) return {};
    return read_span(mod, 0, &out, std::min<std::int64_t>(room, sizeof out));
}

std::string check_mapped_module(const void *mod, std::string_view name) {
    ModHeaderCopy h;
    std::int64_t room = 0;
    std::string why = copy_header(mod, h, room);
    if (!why.empty()) return why;
    return check_module(room > 0 ? &h : nullptr, room, name);
}

std::string read_shape(const void *mod, std::string_view name, ModuleShape &out) {
    out = ModuleShape{};
    std::string why = copy_header(mod, out.header, out.room);
    if (!why.empty()) return why;
    const mod_header3d &h = out.header.h3;
    out.kind = static_cast<std::uint32_t>(h.disp_type) >> 16;
    out.data_type = h.data_type;
    out.disp_type = h.disp_type;
    out.es = datamod_elem_size(h.data_type);
    out.nx = h.num_x;
    out.ny = h.num_y;
    out.nt = out.kind == 0 ? 1 : std::int64_t{h.num_t};
    out.data_offset = out.kind == 0 ? MOD_HEADER_SIZE : std::int64_t{h.data_offset};
    return check_module(out.room > 0 ? &out.header : nullptr, out.room, name);
}

MakeRequest make_request(const char *name, int num_x, int num_y, const char *x_lab,
                         const char *y_lab, int data_type) {
    MakeRequest rq;
    rq.name = name;
    rq.num_x = num_x;
    rq.num_y = num_y;
    rq.x_lab = x_lab;
    rq.y_lab = y_lab;
    rq.data_type = data_type;
    return rq;
}

MakeRequest make_request_3d(const char *name, int num_x, int num_y, int num_t, const char *x_lab,
                            const char *y_lab, const char *t_lab, const char *const *labels,
                            int data_type) {
    MakeRequest rq = make_request(name, num_x, num_y, x_lab, y_lab, data_type);
    rq.num_t = num_t;
    rq.t_lab = t_lab;
    rq.labels = labels;
    rq.three_d = true;
    return rq;
}

MakeResult make_module(const MakeRequest &rq, mh_com **mod_head) {
    MakeResult r;
    mh_com *local = nullptr;
    mh_com **head = mod_head ? mod_head : &local;
    *head = nullptr;
    const char *name = rq.name;
    if (name == nullptr || *name == '\0') {
        r.status = MakeStatus::bad_name;
        r.detail = "no module name given";
        return r;
    }
    if (std::strlen(name) > kMaxNameLength) {
        r.status = MakeStatus::bad_name;
        r.detail = ko::string_printf("module name '%s' is longer than %zu characters", name,
                                     kMaxNameLength);
        return r;
    }
    const std::int64_t es_known = datamod_elem_size(rq.data_type);
    const std::int64_t es = es_known ? es_known : 4;
    int label_count = 0;
    const std::int64_t labels_size = rq.three_d ? label_area(rq.labels, rq.num_y, &label_count) : 0;
    r.need_labels = static_cast<int>(std::min<std::int64_t>(labels_size, INT32_MAX));

    void *mod = nullptr;
    if (_os_link(&name, head, &mod, nullptr, nullptr) == 0) {
        auto refuse = [&](MakeStatus s) {
            munlink(*head);
            *head = nullptr;
            r.status = s;
            return r;
        };
        // The header as copied out of the object: another process may cut
        // the module at any time.
        ModuleShape shape;
        r.detail = read_shape(mod, name, shape);
        if (!r.detail.empty()) return refuse(MakeStatus::bad_module);
        const mod_header3d &h3 = shape.header.h3;
        r.have_x = static_cast<int>(shape.nx);
        r.have_y = static_cast<int>(shape.ny);
        r.have_type = shape.data_type;
        if (!rq.three_d) {
            r.have_t = 1;
            if (shape.kind != 0) return refuse(MakeStatus::not_2d);
        } else {
            if (shape.kind != 1) return refuse(MakeStatus::not_3d);
            r.have_t = static_cast<int>(h3.num_t);
            r.have_labels = h3.labels_size;
        }
        if (!fits_size_rule(rq.num_x, static_cast<std::uint32_t>(shape.nx)) ||
            !fits_size_rule(rq.num_y, static_cast<std::uint32_t>(shape.ny)) ||
            (rq.three_d && !fits_size_rule(rq.num_t, h3.num_t))) {
            return refuse(MakeStatus::wrong_size);
        }
        if (shape.data_type != rq.data_type) return refuse(MakeStatus::wrong_type);
        if (rq.three_d && h3.labels_size < labels_size) return refuse(MakeStatus::labels_too_small);
        r.status = MakeStatus::existed;
        r.mod = mod;
        return r;
    }

    // A size of 0 accepts any existing module, but a new module needs every
    // size (negative sizes are taken as their absolute values).
    if (rq.num_x == 0 || rq.num_y == 0 || (rq.three_d && rq.num_t == 0)) {
        r.status = MakeStatus::too_large;
        r.detail = rq.three_d
                       ? ko::string_printf("module '%s' of (%d, %d, %d) elements would hold no "
                                           "data: a new module needs sizes other than 0",
                                           name, rq.num_x, rq.num_y, rq.num_t)
                       : ko::string_printf("module '%s' of (%d, %d) elements would hold no data: "
                                           "a new module needs sizes other than 0",
                                           name, rq.num_x, rq.num_y);
        return r;
    }
    const std::int64_t bytes =
        rq.three_d ? module_bytes(MOD_HEADER3D_SIZE + labels_size + rq.spare_bytes, es, rq.num_x,
                                  rq.num_y, rq.num_t)
                   : module_bytes(MOD_HEADER_SIZE + rq.spare_bytes, es, rq.num_x, rq.num_y);
    if (bytes > kDatamodMaxSize) {
        r.status = MakeStatus::too_large;
        r.detail = rq.three_d
                       ? ko::string_printf("module '%s' of (%d, %d, %d) elements is too large",
                                           name, rq.num_x, rq.num_y, rq.num_t)
                       : ko::string_printf("module '%s' of (%d, %d) elements is too large", name,
                                           rq.num_x, rq.num_y);
        return r;
    }
    mh_com *creation = nullptr;
    void *made = nullptr;
    if (create_object(name, bytes, Pages::reserved, &made, &creation, &r.detail) != 0) {
        r.status = r.detail.empty() ? MakeStatus::create_failed : MakeStatus::no_room;
        return r;
    }
    if (_os_link(&name, head, &mod, nullptr, nullptr) != 0) {
        munlink_linux(creation, ImgModUnlinkCreated);
        *head = nullptr;
        r.status = MakeStatus::relink_failed;
        return r;
    }
    // A header that cannot be written: the new object goes again.
    auto no_room = [&] {
        munlink(*head);
        *head = nullptr;
        munlink_linux(creation, ImgModUnlinkCreated);
        r.status = MakeStatus::no_room;
        return r;
    };
    // Every page of the new object was made with it: the header is written
    // in place, and so are the data later, without a fault for want of room.
    const std::int64_t header_bytes =
        rq.three_d ? MOD_HEADER3D_SIZE + labels_size : MOD_HEADER_SIZE;
    // Written in place under a guard: another process may truncate the new
    // object at any time.
    r.detail = guarded(mod, 0, header_bytes, [&] {
        auto *base = static_cast<std::byte *>(mod);
        if (!rq.three_d) {
            put_common(static_cast<mod_header *>(mod), rq, name, 3);
        } else {
            auto *h = static_cast<mod_header3d *>(mod);
            put_common(h, rq, name, 0x10003);
            h->num_t = static_cast<std::uint32_t>(abs64(rq.num_t));
            put_label(h->t_label, rq.t_lab, "T");
            h->labels_num = label_count;
            h->labels_size = static_cast<std::int32_t>(labels_size);
            write_labels(base, rq.labels, label_count);
            h->data_offset = static_cast<std::int32_t>(MOD_HEADER3D_SIZE + labels_size);
        }
    });
    if (!r.detail.empty()) return no_room();
    // The caller's link keeps the module mapped; the creation link goes, so
    // that the mapping goes with the caller's last link (a script that makes
    // many modules keeps none of them mapped).  The record still knows that
    // this process made the object.
    munlink(creation);
    r.status = MakeStatus::created;
    r.mod = mod;
    return r;
}

} // namespace ko::datamod

using namespace ko::datamod;

namespace {

// A title field as text (it may lack its NUL in a foreign module).
int title_len(const char *title) {
    return static_cast<int>(strnlen(title, MOD_LABEL_LEN));
}

// The old data type 0 of a caller (`fn`) is taken as DATA_LONG, with a
// warning.
int known_data_type(const char *fn, int data_type) {
    if (data_type != 0) return data_type;
    std::fprintf(stderr,
                 "WARNING caller to %s using old data_float value 0 , assuming  DATA_LONG\n", fn);
    return DATA_LONG;
}

void print_make_failure(const MakeRequest &rq, const MakeResult &r) {
    const char *name = rq.name ? rq.name : "";
    switch (r.status) {
    case MakeStatus::bad_name:
    case MakeStatus::bad_module:
    case MakeStatus::too_large:
    case MakeStatus::no_room:
        std::fprintf(stderr, "Error, %s\n", r.detail.c_str());
        break;
    case MakeStatus::not_2d:
        std::fprintf(
            stderr, "Error: Module '%s' exists but is not a 2D module, cannot change type\n", name);
        break;
    case MakeStatus::not_3d:
        std::fprintf(
            stderr, "Error: Module '%s' exists but is not a 3D module, cannot change type\n", name);
        break;
    case MakeStatus::wrong_size:
        if (rq.three_d) {
            std::fprintf(
                stderr,
                "Error, module '%s' exists but is wrong size (%d,%d, %d) not (%d, %d, %d)\n", name,
                r.have_x, r.have_y, r.have_t, rq.num_x, rq.num_y, rq.num_t);
        } else {
            std::fprintf(stderr,
                         "Error, module '%s' exists but is wrong size (%d,%d) not (%d, %d)\n", name,
                         r.have_x, r.have_y, rq.num_x, rq.num_y);
        }
        break;
    case MakeStatus::wrong_type:
        std::fprintf(stderr, "Error, module '%s' exists but is wrong data type %d not %d\n", name,
                     r.have_type, rq.data_type);
        break;
    case MakeStatus::labels_too_small:
        std::fprintf(
            stderr, "Error, module '%s' exists has only %d bytes allowed for labels, now need %d\n",
            name, r.have_labels, r.need_labels);
        break;
    case MakeStatus::create_failed:
        std::fprintf(stderr, "Cannot create data module \"%s\", errno = %d.\n", name, -1);
        break;
    case MakeStatus::relink_failed:
        std::fprintf(stderr, "Cannot link to module I just made. Why?\n");
        break;
    case MakeStatus::existed:
        std::fprintf(stderr, "Warning: module \"%s\" already exists\n", name);
        break;
    case MakeStatus::created:
        break;
    }
}

} // namespace

void *vy_get_ptr_unknown_type(std::int32_t data_type) {
    std::fprintf(stderr, "vy_get_ptr:Unknown data type %d \n", data_type);
    return nullptr;
}

MOD_IMAGE *vy_mkmod(const char *name, int num_x, int num_y, const char *x_lab, const char *y_lab,
                    int data_type, mh_com **mod_head) {
    data_type = known_data_type("vy_mkmod", data_type);
    const MakeRequest rq = make_request(name, num_x, num_y, x_lab, y_lab, data_type);
    MakeResult r = make_module(rq, mod_head);
    if (r.status != MakeStatus::created) print_make_failure(rq, r);
    return static_cast<MOD_IMAGE *>(r.mod);
}

MOD_IMAGE3D *vy_mkmod3d(const char *name, int num_x, int num_y, int num_t, const char *x_lab,
                        const char *y_lab, const char *t_lab, const char *const *labels,
                        int data_type, mh_com **mod_head) {
    data_type = known_data_type("vy_mkmod3d", data_type);
    const MakeRequest rq =
        make_request_3d(name, num_x, num_y, num_t, x_lab, y_lab, t_lab, labels, data_type);
    MakeResult r = make_module(rq, mod_head);
    if (r.status != MakeStatus::created) print_make_failure(rq, r);
    return static_cast<MOD_IMAGE3D *>(r.mod);
}

const char *vy_get_label(const void *mod, int row) {
    // Another process may rewrite or truncate the module at any time: the
    // header, the offset and the text are copied out of it (read_span),
    // never read in place, and the label area ends at the object's end at
    // the latest.  The text is kept for the caller until this thread's
    // next call.
    thread_local std::string label;
    ModHeaderCopy h;
    std::int64_t room = 0;
    if (row < 0 || !copy_header(mod, h, room).empty() || room < MOD_HEADER3D_SIZE ||
        mod_kind(&h) == 0)
        return nullptr;
    const std::int32_t labels_num = h.h3.labels_num;
    if (row >= labels_num) return nullptr;
    const std::int64_t end = std::min(MOD_HEADER3D_SIZE + std::int64_t{h.h3.labels_size}, room);
    const std::int64_t entry = MOD_HEADER3D_SIZE + 4 * std::int64_t{row};
    if (entry + 4 > end) return nullptr;
    std::int32_t off = 0;
    if (!read_span(mod, entry, &off, sizeof off).empty()) return nullptr;
    // An offset outside the label area, or a string without its NUL there,
    // belongs to no label.
    if (off < MOD_HEADER3D_SIZE || std::int64_t{off} >= end) return nullptr;
    label.clear();
    char chunk[256];
    for (std::int64_t at = off; at < end;) {
        const std::int64_t n = std::min<std::int64_t>(end - at, sizeof chunk);
        if (!read_span(mod, at, chunk, n).empty()) return nullptr;
        const void *nul = std::memchr(chunk, '\0', static_cast<std::size_t>(n));
        if (nul != nullptr) {
            label.append(chunk, static_cast<std::size_t>(static_cast<const char *>(nul) - chunk));
            return label.c_str();
        }
        label.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
    return nullptr;
}

int vy_mod_get_shape(const void *mod, int *num_x, int *num_y, int *num_t) {
    // Read from a copy: another process may truncate the module meanwhile
    // (a header it no longer holds reads as zeros).
    ModHeaderCopy copy;
    std::int64_t room = 0;
    (void)copy_header(mod, copy, room);
    const mod_header3d *h = &copy.h3;
    if (num_x) *num_x = static_cast<int>(h->num_x);
    if (num_y) *num_y = static_cast<int>(h->num_y);
    if (num_t) *num_t = mod_kind(&copy) == 0 ? 1 : static_cast<int>(h->num_t);
    int es = datamod_elem_size(h->data_type);
    if (es == 0) {
        std::fprintf(stderr, "Unknown data type %d \n", h->data_type);
        es = 4;
    }
    return es;
}

namespace {

// One reading of a module's header.  Another process may change a header at
// any time, so the operations on a whole data area take the fields once and
// check the area they describe against this process's mapping.
struct DataArea {
    std::int32_t data_type = 0;
    std::uint32_t kind = 0;
    std::uint32_t num_x = 0, num_y = 0, num_t = 1;
    std::int64_t offset = 0; // of the data from the module start
    std::int64_t count = 0;  // elements
};

// Reads the header of `mod` into `a`; false after a message when the data
// area it describes does not lie inside the mapping.
bool read_area(const void *mod, DataArea &a) {
    ModHeaderCopy copy{};
    mod_header3d &h = copy.h3;
    const std::int64_t mapped = datamod_mod_size(mod);
    const std::int64_t copied =
        mapped < 0 ? MOD_HEADER3D_SIZE : std::min<std::int64_t>(mapped, MOD_HEADER3D_SIZE);
    if (mapped < 0) {
        std::memcpy(&h, mod, static_cast<std::size_t>(copied));
    } else if (const std::string why = read_span(mod, 0, &h, copied); !why.empty()) {
        std::fprintf(stderr, "Error, %s\n", why.c_str());
        return false;
    }
    a.data_type = h.data_type;
    a.kind = static_cast<std::uint32_t>(h.disp_type) >> 16;
    a.num_x = h.num_x;
    a.num_y = h.num_y;
    a.num_t = a.kind == 0 ? 1 : h.num_t;
    a.offset = a.kind == 0 ? MOD_HEADER_SIZE : h.data_offset;
    a.count = module_bytes(0, 1, a.num_x, a.num_y, a.num_t);
    // A module not mapped through this library cannot be measured.
    if (mapped < 0) return true;
    const char *title = reinterpret_cast<const char *>(&h) +
                        (a.kind == 0 ? offsetof(mod_header, title) : offsetof(mod_header3d, title));
    const std::string why =
        check_module(&copy, mapped, std::string_view(title, strnlen(title, MOD_LABEL_LEN)));
    if (why.empty()) return true;
    std::fprintf(stderr, "Error, %s\n", why.c_str());
    return false;
}

std::byte *area_data(void *mod, const DataArea &a) {
    return static_cast<std::byte *>(mod) + a.offset;
}

} // namespace

int vy_clear_mod(void *mod) {
    DataArea a;
    if (!read_area(mod, a)) return -1;
    const int es = datamod_elem_size(a.data_type);
    if (es == 0) {
        std::fprintf(stderr, "Unknown data type %d \n", a.data_type);
        return -1;
    }
    if (datamod_mod_size(mod) < 0) {
        std::memset(area_data(mod, a), 0, static_cast<std::size_t>(a.count * es));
        return 0;
    }
    const std::string why = zero_span(mod, a.offset, a.count * es);
    if (why.empty()) return 0;
    std::fprintf(stderr, "Error, %s\n", why.c_str());
    return -1;
}

namespace {

// Where a clear that could not be made says why.
void tell(std::string *why, const std::string &failed) {
    if (why)
        *why = failed;
    else
        std::fprintf(stderr, "clear_mod: %s\n", failed.c_str());
}

} // namespace

bool zero_span_unless_asked_to_end(void *mod, std::int64_t offset, std::int64_t length,
                                   std::string *why) {
    // A piece takes a few milliseconds on a quiet machine.  Pieces end on
    // multiples of their size in the object, so on page bounds: a sparse
    // module's whole pages are released, never written, and the clear needs
    // room for no more than the partial pages at its two ends.
    constexpr std::int64_t kPiece = std::int64_t{4} << 20;
    std::string failed;
    const std::int64_t end = offset + std::max<std::int64_t>(length, 0);
    for (std::int64_t at = offset, next = 0; failed.empty() && at < end; at = next) {
        if (ko::stop_requested()) return false;
        next = std::min(end, (at / kPiece + 1) * kPiece);
        failed = zero_span(mod, at, next - at);
    }
    if (!failed.empty()) tell(why, failed);
    return true;
}

bool clear_mod_unless_asked_to_end(void *mod, std::string *why) {
    MappedObject m;
    const std::string name = find_mapping(mod, m) ? m.name() : std::string();
    ModuleShape s;
    std::string failed = read_shape(mod, name, s);
    if (failed.empty() && s.es == 0)
        failed = ko::string_printf("module '%s' has the unknown data type %d", name.c_str(),
                                   s.data_type);
    if (failed.empty())
        return zero_span_unless_asked_to_end(mod, s.data_offset, s.data_bytes(), why);
    tell(why, failed);
    return true;
}

int vy_copy_mod(const void *src, void *dst) {
    DataArea s, d;
    if (!read_area(src, s) || !read_area(dst, d)) return -1;
    if (s.kind != d.kind) {
        std::fprintf(stderr, "Modules are different type %d and %d\n", static_cast<int>(s.kind),
                     static_cast<int>(d.kind));
        return -1;
    }
    if (s.kind != 0) {
        if (s.num_x != d.num_x || s.num_y != d.num_y || s.num_t != d.num_t) {
            std::fprintf(stderr, "Modules are different sizes (%d, %d, %d) and (%d, %d, %d)\n",
                         static_cast<int>(s.num_x), static_cast<int>(s.num_y),
                         static_cast<int>(s.num_t), static_cast<int>(d.num_x),
                         static_cast<int>(d.num_y), static_cast<int>(d.num_t));
            return -1;
        }
    } else if (s.num_x != d.num_x || s.num_y != d.num_y) {
        std::fprintf(stderr, "Modules are different sizes (%d, %d) and (%d, %d)\n",
                     static_cast<int>(s.num_x), static_cast<int>(s.num_y),
                     static_cast<int>(d.num_x), static_cast<int>(d.num_y));
        return -1;
    }
    const int es = datamod_elem_size(s.data_type);
    if (es == 0) {
        std::fprintf(stderr, "Unknown data type %d \n", s.data_type);
        return -1;
    }
    // A destination with smaller elements would be overrun.
    if (datamod_elem_size(d.data_type) != es) {
        std::fprintf(stderr, "Modules have different element sizes, data types %d and %d\n",
                     s.data_type, d.data_type);
        return -1;
    }
    const std::int64_t bytes = s.count * es;
    if (datamod_mod_size(src) < 0 || datamod_mod_size(dst) < 0) {
        std::memmove(area_data(dst, d), area_data(const_cast<void *>(src), s),
                     static_cast<std::size_t>(bytes));
        return 0;
    }
    // Room for the destination first, then the source's bytes straight into it.
    std::string why = reserve_span(dst, d.offset, bytes);
    if (why.empty()) why = read_span(src, s.offset, area_data(dst, d), bytes);
    if (why.empty()) return 0;
    std::fprintf(stderr, "Error, %s\n", why.c_str());
    return -1;
}

int vy_mod_resize(void *mod, int num_x, int num_y, int num_t) {
    // The header is read as copied out of the object and written back under
    // a guard: another process may cut the module at any time.
    ModHeaderCopy copy;
    std::int64_t room = 0;
    std::string why = copy_header(mod, copy, room);
    if (why.empty() && room < static_cast<std::int64_t>(MOD_HEADER_SIZE))
        why = "the module holds too few bytes for a module header";
    if (!why.empty()) {
        std::fprintf(stderr, "Error, %s\n", why.c_str());
        return -1;
    }
    const mod_header3d &h = copy.h3;
    const mod_header &h2 = copy.h2;
    const bool three_d = mod_kind(&copy) == 1;
    int es = datamod_elem_size(h.data_type);
    if (es == 0) es = 4;
    if (num_x < 0 || num_y < 0 || num_t < 0) {
        const char *title = three_d ? h.title : h2.title;
        std::fprintf(stderr, "Data module '%.*s' cannot be resized to (%d, %d, %d)\n",
                     title_len(title), title, num_x, num_y, num_t);
        return -1;
    }
    if (!three_d) {
        if (num_t > 1) {
            std::fprintf(stderr, "Cannot resize a 2-d data module to 3-d (num_t > 1)\n");
            return -1;
        }
        if (room < module_bytes(MOD_HEADER_SIZE, es, num_x, num_y)) {
            std::fprintf(stderr,
                         "Data module '%.*s' size (%d, %d) too small to resize to (%d, %d)\n",
                         title_len(h2.title), h2.title, static_cast<int>(h2.num_x),
                         static_cast<int>(h2.num_y), num_x, num_y);
            return -1;
        }
    } else if (room < module_bytes(h.data_offset, es, num_x, num_y, num_t)) {
        std::fprintf(stderr,
                     "Data module '%.*s' size (%d, %d, %d) too small to resize to (%d, %d, %d)\n",
                     title_len(h.title), h.title, static_cast<int>(h.num_x),
                     static_cast<int>(h.num_y), static_cast<int>(h.num_t), num_x, num_y, num_t);
        return -1;
    }
    why = guarded(mod, 0, three_d ? MOD_HEADER3D_SIZE : MOD_HEADER_SIZE, [&] {
        if (!three_d) {
            auto *out = static_cast<mod_header *>(mod);
            out->num_x = static_cast<std::uint32_t>(num_x);
            out->num_y = static_cast<std::uint32_t>(num_y);
        } else {
            auto *out = static_cast<mod_header3d *>(mod);
            out->num_x = static_cast<std::uint32_t>(num_x);
            out->num_y = static_cast<std::uint32_t>(num_y);
            out->num_t = static_cast<std::uint32_t>(num_t);
        }
    });
    if (why.empty()) return 0;
    std::fprintf(stderr, "Error, %s\n", why.c_str());
    return -1;
}

int vy_mod_check(const void *mod, const char *name) {
    // The header is checked as copied out of the module, never in place.
    std::string why = check_mapped_module(mod, name ? name : "");
    if (why.empty()) return 0;
    std::fprintf(stderr, "Error, %s\n", why.c_str());
    return -1;
}
