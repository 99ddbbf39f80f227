// Data modules as images: opening (with the link that the images of one
// opening share), the read operations of the six display orders, refresh
// and release.

#include "vyld/store/mod_image.h"

#include "common/hot_loop.h"
#include "common/string_printf.h"
#include "datamod/access.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <list>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// One link on a module, shared by the images of one opening (one 2D image,
// or the frames of a 3D module made together); the link goes with the last
// of them, never from under frames that still read the mapping.
struct mod_link {
    mh_com *head = nullptr;
    int users = 0;
    // The module's name, and the shape the images were made for: a module
    // made again under the name with this shape is shown again.
    std::string name;
    std::int32_t type = 0;
    bool three = false;
    std::int64_t n[3] = {0, 0, 1};
};

namespace {

// Links live here; their addresses stay put while the list changes.
std::list<mod_link> links;

// A new link on the module `name`, for images of the header copied in `h`.
mod_link *new_link(mh_com *head, const char *name, const ko::datamod::ModHeaderCopy &h) {
    mod_link &l = links.emplace_back();
    l.head = head;
    l.name = name ? name : "";
    l.type = h.h2.data_type;
    l.three = mod_kind(&h) != 0;
    l.n[0] = h.h2.num_x;
    l.n[1] = h.h2.num_y;
    l.n[2] = l.three ? std::int64_t{h.h3.num_t} : 1;
    return &l;
}

// Drops one user; the last one releases the link: munlink's result, else 0.
int release_link(mod_link *link) {
    if (!link || --link->users > 0) return 0;
    // A link whose module was removed has let its object go already.
    const int r = link->head ? munlink(link->head) : 0;
    links.remove_if([link](const mod_link &l) { return &l == link; });
    return r;
}

constexpr int kMaxFrames = 1024;

// Module axis (0 x, 1 y, 2 t) of the image's x, y and frame, by display order.
constexpr int kPositions[6][3] = {
    {0, 1, 2}, // XY
    {0, 2, 1}, // XT
    {1, 0, 2}, // YX
    {1, 2, 0}, // YT
    {2, 0, 1}, // TX
    {2, 1, 0}, // TY
};

// The image data type of a module data-type code; 0 for an unknown code.
int image_data_type(std::int32_t code) {
    switch (code) {
    case DATA_LONG:
        return 1;
    case DATA_SHORT:
    case DATA_DET15:
    case DATA_DET14:
        return 2;
    case DATA_FLOAT:
        return 3;
    case DATA_DOUBLE:
        return 4;
    default:
        return code >= DATA_FIXED_FIRST && code <= DATA_FIXED_LAST ? 1 : 0;
    }
}

// The module's header as it is now, with how many of its bytes may be
// touched.  Another process may rewrite or truncate the module at any
// time, so every read takes a fresh one and checks its span against `room`.
struct Shape {
    bool readable = false; // the header is there and of the image's kind
    std::int32_t type = 0;
    std::int64_t n[3] = {0, 0, 1}; // nx, ny, nt (1 for a 2D module)
    std::int64_t data = 0;         // byte offset of element 0
    std::int64_t es = 0;           // bytes per element
    std::int64_t room = 0;
    // A copy of the header, taken through the module's object: labels are
    // read from it, never from the mapping.
    ko::datamod::ModHeaderCopy head{};
    bool three = false;
    std::int32_t disp_type = 0, version = 0, labels_num = 0;
    double aspect = -1.0;

    // Label of module axis 0 (x), 1 (y) or 2 (t; empty for 2D), and the z label.
    const char *label(int axis) const {
        if (!three) return axis == 0 ? head.h2.x_label : axis == 1 ? head.h2.y_label : "";
        return axis == 0 ? head.h3.x_label : axis == 1 ? head.h3.y_label : head.h3.t_label;
    }
    const char *z_label() const { return three ? head.h3.z_label : head.h2.z_label; }
};

bool is_3d(const IMAGE *img) {
    return img->image_type == IMG_TYPE_MODULE3D;
}

Shape shape_of(const IMAGE *img) {
    Shape s;
    // Another process may truncate the module at any moment: the header is
    // copied through the object, and an object that cannot give a whole
    // header is no module now.
    if (!img->img_priv.mod.module.copy_header(s.head, s.room).empty()) return s;
    const bool three = is_3d(img);
    s.three = three;
    if (s.room < (three ? MOD_HEADER3D_SIZE : MOD_HEADER_SIZE)) return s;
    if ((mod_kind(&s.head) != 0) != three) return s;
    if (three) {
        const mod_header3d *h = &s.head.h3;
        s.type = h->data_type;
        s.n[0] = h->num_x;
        s.n[1] = h->num_y;
        s.n[2] = h->num_t;
        s.data = h->data_offset;
        s.disp_type = h->disp_type;
        s.version = h->version;
        s.aspect = h->aspect;
        s.labels_num = h->labels_num;
        if (s.data < MOD_HEADER3D_SIZE) return s;
    } else {
        const mod_header *h = &s.head.h2;
        s.type = h->data_type;
        s.n[0] = h->num_x;
        s.n[1] = h->num_y;
        s.data = MOD_HEADER_SIZE;
        s.disp_type = h->disp_type;
        s.version = h->version;
        s.aspect = h->aspect;
    }
    s.es = datamod_elem_size(s.type);
    s.readable = true;
    return s;
}

// The module's element index of module coordinates c.
std::int64_t index_of(const Shape &s, const std::int64_t c[3]) {
    return c[0] + s.n[0] * (c[1] + s.n[1] * c[2]);
}

// Element `index` of the module whose first byte a guard handed out as
// `base`.
const std::byte *address_of(const std::byte *base, const Shape &s, std::int64_t index) {
    return base + s.data + s.es * index;
}

// True when elements first..last (module indices) lie in the mapped module now.
bool span_fits(const Shape &s, std::int64_t first, std::int64_t last) {
    return first >= 0 && last >= first && s.es > 0 &&
           s.data + s.es * (last + 1) <= s.room; // shapes are below 2^32 per axis
}

// The part of a read run that lies in one image row, in module terms.
struct Piece {
    std::int64_t start; // module index of its first element
    std::int64_t step;  // module elements between neighbouring image x
    Coord len;
};

// Image position (ix, iy) of image `img`'s frame in module coordinates.
void module_coords(const IMAGE *img, std::int64_t ix, std::int64_t iy, std::int64_t c[3]) {
    const auto &m = img->img_priv.mod;
    c[m.x_pos] = ix;
    c[m.y_pos] = iy;
    c[m.t_pos] = is_3d(img) ? img->tf : 0;
}

// Checks that the run of `num` image elements from image offset `off`
// (split at the ends of image rows) lies inside the module now; `first`
// and `last` take the lowest and highest module index it reads.
bool run_fits(const IMAGE *img, const Shape &s, std::int64_t off, Coord num, std::int64_t &first,
              std::int64_t &last) {
    const std::int64_t nx = img->num_x;
    if (!s.readable || s.es == 0 || nx < 1 || num < 1 || off < 0) return false;
    const std::int64_t end = off + num - 1;
    const std::int64_t y0 = off / nx, yl = end / nx;
    const std::int64_t max_x = yl == y0 ? end % nx : nx - 1;
    const std::int64_t min_x = yl == y0 ? off % nx : 0;
    std::int64_t lo[3], hi[3];
    module_coords(img, min_x, y0, lo);
    module_coords(img, max_x, yl, hi);
    for (int a = 0; a < 3; ++a)
        if (lo[a] < 0 || hi[a] >= s.n[a]) return false;
    // Every stride is positive: the run's indices lie between those of
    // its first row's first and its last row's last element.
    first = index_of(s, lo);
    last = index_of(s, hi);
    return span_fits(s, first, last);
}

// Calls f(piece) for each image-row piece of the run (which run_fits accepted).
template <class F>
void for_each_piece(const IMAGE *img, const Shape &s, std::int64_t off, Coord num, F f) {
    const std::int64_t nx = img->num_x;
    const auto &m = img->img_priv.mod;
    const std::int64_t strides[3] = {1, s.n[0], s.n[0] * s.n[1]};
    Coord done = 0;
    while (done < num) {
        const std::int64_t o = off + done;
        const std::int64_t ix = o % nx, iy = o / nx;
        const Coord len = static_cast<Coord>(std::min<std::int64_t>(nx - ix, num - done));
        std::int64_t c[3];
        module_coords(img, ix, iy, c);
        f(Piece{index_of(s, c), strides[m.x_pos], len}, done);
        done += len;
    }
}

template <class T> T load(const std::byte *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A module of data type 1 holds unsigned 32-bit words; the image's integer
// elements are signed, so words above their range read as the largest.
bool unsigned_words(const IMAGE *img) {
    return img->img_priv.mod.extended_data_type == DATA_LONG;
}

// Its integer elements are the module's words as they are.
bool words_as_is(const IMAGE *img, const Shape &s) {
    return img->data_type == 1 && s.es == 4 && !unsigned_words(img);
}

// An unsigned word above the signed range reads as the largest element.
DLong clamped_word(const std::byte *p) {
    return static_cast<DLong>(
        std::min<std::uint32_t>(load<std::uint32_t>(p), std::numeric_limits<DLong>::max()));
}

// An unsigned word as the 2D view draws it: word x float2i_m + float2i_c
// (1 and 0 as the module was opened: the word itself), limited to the
// element range.  The view sets the scaling to spread words beyond the
// signed range over its colours, as it does for real values.
DLong scaled_word(const IMAGE *img, const std::byte *p) {
    if (img->float2i_m == 1 && img->float2i_c == 0) return clamped_word(p);
    return float_to_dlong(static_cast<double>(load<std::uint32_t>(p)) * img->float2i_m +
                          img->float2i_c);
}

// One integer element by the image's data type.
DLong int_element(const IMAGE *img, const std::byte *p) {
    switch (img->data_type) {
    case 1:
        return unsigned_words(img) ? clamped_word(p) : load<std::int32_t>(p);
    case 2:
        return load<std::int16_t>(p);
    case 3: {
        const double v = static_cast<double>(load<float>(p)) * img->float2i_m + img->float2i_c;
        return v > 0 ? float_to_dlong(v) : 0;
    }
    default:
        return float_to_dlong(load<double>(p) * img->float2i_m + img->float2i_c);
    }
}

// `num` integer elements by the image's data type, `stride` bytes apart
// from p, into out, unsigned words as the 2D view draws them: the type is
// looked at once, not at every element.
KO_NO_COVERAGE void int_elements(const IMAGE *img, const std::byte *p, std::ptrdiff_t stride,
                                 Coord num, DLong *out) {
    const auto each = [&](auto conv) {
        for (Coord i = 0; i < num; ++i, p += stride) out[i] = conv(p);
    };
    if (img->data_type == 1 && unsigned_words(img))
        return each([img](const std::byte *e) { return scaled_word(img, e); });
    if (img->data_type == 1) return each([](const std::byte *e) { return load<std::int32_t>(e); });
    if (img->data_type == 2)
        return each([](const std::byte *e) { return DLong{load<std::int16_t>(e)}; });
    each([img](const std::byte *e) { return int_element(img, e); });
}

// One float element by the module's own data-type code.
DFloat float_element(int code, const std::byte *p) {
    switch (code) {
    case DATA_LONG:
        return static_cast<DFloat>(load<std::uint32_t>(p));
    case DATA_FLOAT:
        return load<float>(p);
    case DATA_SHORT:
        return load<std::int16_t>(p);
    case DATA_DOUBLE:
        return static_cast<DFloat>(load<double>(p));
    case DATA_DET15:
        return static_cast<DFloat>(load<std::uint16_t>(p) & 0x7fff);
    case DATA_DET14:
        return static_cast<DFloat>(load<std::uint16_t>(p) & 0x3fff);
    default: {
        const int tag_bits = code - (DATA_FIXED_FIRST - 1);
        const std::uint32_t mask = (std::uint32_t{1} << (32 - tag_bits)) - 1;
        return static_cast<DFloat>((load<std::uint32_t>(p) & mask) / 1024.0);
    }
    }
}

// One element as a double, whole for the types a float cannot hold.
double double_element(int code, const std::byte *p) {
    if (code == DATA_DOUBLE) return load<double>(p);
    if (code == DATA_LONG) return load<std::uint32_t>(p);
    return float_element(code, p);
}

bool int_convertible(const IMAGE *img) {
    return img->data_type >= 1 && img->data_type <= 4;
}

bool float_convertible(int code) {
    return image_data_type(code) != 0;
}

// A module whose writer changed its data type since it was opened holds
// other elements: none is read while that lasts (the image's update refuses
// it too, and says so once).
bool same_type(const IMAGE *img, const Shape &s) {
    if (!s.readable || s.type == img->img_priv.mod.extended_data_type) return true;
    std::printf("Data module of image %d now holds data type %d, not %d: open it again\n",
                img->inum, s.type, img->img_priv.mod.extended_data_type);
    return false;
}

// Elements of an unknown data type cannot be addressed.
bool known_type(const Shape &s) {
    if (!s.readable || s.es != 0) return true;
    std::printf("vy_get_ptr:Unknown data type %d \n", s.type);
    return false;
}

// Fills the window `out` of `num` elements from image offset `off`;
// `raw`: the module's elements are of type T, and neighbouring pieces of
// memory are copied as they are.  `base`: the module's first byte, from
// the guard the reading runs under.
template <class T, class Conv>
void fill(const IMAGE *img, const std::byte *base, const Shape &s, std::int64_t off, Coord num,
          T *out, bool raw, Conv conv) {
    for_each_piece(img, s, off, num, [&](const Piece &p, Coord done) {
        if (raw && p.step == 1) {
            std::memcpy(out + done, address_of(base, s, p.start),
                        sizeof(T) * static_cast<std::size_t>(p.len));
            return;
        }
        for (Coord i = 0; i < p.len; ++i)
            out[done + i] = conv(address_of(base, s, p.start + p.step * i));
    });
}

void report_xy_int(const IMAGE *img, const Shape &s, Coord x, Coord y, Coord num) {
    if (is_3d(img)) {
        std::printf("Read from (%d, %d, %d) for %d now outside module shape (%lld, %lld, %lld)\n",
                    x, y, img->tf, num, static_cast<long long>(s.n[0]),
                    static_cast<long long>(s.n[1]), static_cast<long long>(s.n[2]));
    } else {
        std::printf("Read from (%d, %d) for %d now outside module shape (%lld, %lld)\n", x, y, num,
                    static_cast<long long>(s.n[0]), static_cast<long long>(s.n[1]));
    }
}

void report_xy_float(const IMAGE *img, const Shape &s, Coord x, Coord y) {
    if (is_3d(img)) {
        std::printf(" Read from (%d, %d, %d) now outside module shape (%lld, %lld, %lld)\n", x, y,
                    img->tf, static_cast<long long>(s.n[0]), static_cast<long long>(s.n[1]),
                    static_cast<long long>(s.n[2]));
    } else {
        std::printf(" Read from (%d, %d) now outside module shape (%lld, %lld)\n", x, y,
                    static_cast<long long>(s.n[0]), static_cast<long long>(s.n[1]));
    }
}

void report_nxy(const char *fn, const IMAGE *img, const Shape &s, Coord x, Coord y) {
    std::int64_t c[3];
    module_coords(img, x, y, c);
    const auto ll = [](std::int64_t v) { return static_cast<long long>(v); };
    if (is_3d(img)) {
        std::printf(
            "%s: Read from Image (%d, %d, %d) maps to Module (%lld, %lld, %lld) now outside "
            "module shape (%lld, %lld, %lld)\n",
            fn, x, y, img->tf, ll(c[0]), ll(c[1]), ll(c[2]), ll(s.n[0]), ll(s.n[1]), ll(s.n[2]));
    } else {
        std::printf("%s: Read from Image (%d, %d) maps to Module (%lld, %lld, %lld) now outside "
                    "module shape (%lld, %lld, 1)\n",
                    fn, x, y, ll(c[0]), ll(c[1]), ll(c[2]), ll(s.n[0]), ll(s.n[1]));
    }
}

bool is_module_image(const IMAGE *img) {
    return img && (img->image_type == IMG_TYPE_MODULE || img->image_type == IMG_TYPE_MODULE3D);
}

std::int64_t image_offset(const IMAGE *img, Coord x, Coord y) {
    return x + std::int64_t{img->num_x} * y;
}

// The image window for a run: 1 to fill, 0 with *out set (already there)
// or null (refused).
template <class T> int window_for(IMAGE *img, std::int64_t off, Coord num, T **out) {
    *out = nullptr;
    if (off < 0 || off > INT32_MAX) return 0;
    if constexpr (std::is_same_v<T, DLong>)
        return new_region(img, static_cast<int>(off), num, num, out);
    else
        return new_fltreg(img, static_cast<int>(off), num, num, out);
}

// Images whose last read failed under the guard, so that a fault that
// lasts is said once.
std::unordered_set<const IMAGE *> faulted;

// Runs `touch`, which reads module elements first..last through the
// mapping, under the guard of datamod/access.h: another process may
// truncate the module at any moment, and a read past its end is then an
// error, never a fault that ends the program.  Every read of the module's
// elements goes through here, so that the fault of an image is said once
// while it lasts, and again once a read of the image succeeded in between.
// False after the message.
template <class F>
bool guarded_fill(IMAGE *img, const Shape &s, std::int64_t first, std::int64_t last, F touch) {
    const std::string why = img->img_priv.mod.module.guarded_bytes(
        s.data + s.es * first, s.es * (last - first + 1), touch);
    if (why.empty()) {
        if (!faulted.empty()) faulted.erase(img);
        return true;
    }
    if (faulted.insert(img).second)
        std::printf("Data module of image %d cannot be read: %s\n", img->inum, why.c_str());
    return false;
}

// Reads the run of `num` image elements from image offset `off` (which
// run_fits accepted: module elements first..last) into the image's window,
// never handing the module's memory out in place.  `raw`: the elements are
// of type T (copied as they are, and read afresh on every call).  Null
// after a message.
template <class T, class Conv>
T *read_run(IMAGE *img, const Shape &s, std::int64_t off, Coord num, std::int64_t first,
            std::int64_t last, bool raw, Conv conv) {
    T *out = nullptr;
    // A window of converted elements is kept until the next update; raw
    // elements are read afresh every time, as their reader expects of the
    // module itself.
    if (window_for(img, off, num, &out) == 0 && (!out || !raw)) return out;
    if (guarded_fill(img, s, first, last,
                     [&](const std::byte *base) { fill(img, base, s, off, num, out, raw, conv); }))
        return out;
    // What the window holds now is not the module's.
    img_invalidate_windows(img);
    return nullptr;
}

std::string text_of(const char *field) {
    return field ? std::string(field, strnlen(field, MOD_LABEL_LEN)) : std::string();
}

void install_reads(IMAGE *img) {
    const bool xy = img->img_priv.mod.disp_order == DispModXY;
    img->getintusr = img->getintsys = img->getintonb = xy ? mod23d_xy_getint : mod23d_nxy_getint;
    img->getfloat = xy ? mod23d_xy_getfloat : mod23d_nxy_getfloat;
    img->getdouble = mod23d_getdouble;
    img->update = mod_update;
    img->discard = mod_discard;
}

} // namespace

bool mod_unsigned_words(const IMAGE *img) {
    return is_module_image(img) && unsigned_words(img);
}

const DLong *img_read_words(IMAGE *img, Coord x, Coord y, Coord num, WordBuffers &kept) {
    if (!mod_unsigned_words(img) || !img->getdouble) return img->getintusr(img, x, y, num);
    kept.values.resize(static_cast<std::size_t>(std::max<Coord>(num, 0)));
    if (!img_read_doubles(img, x, y, num, kept.values.data())) return nullptr;
    kept.words.resize(kept.values.size());
    for (std::size_t i = 0; i < kept.values.size(); ++i)
        kept.words[i] = static_cast<DLong>(static_cast<std::uint32_t>(kept.values[i]));
    return kept.words.data();
}

void mod_index_position(IMAGE *img) {
    const int order = img->img_priv.mod.disp_order;
    if (order < 0 || order > 5) return;
    img->img_priv.mod.x_pos = kPositions[order][0];
    img->img_priv.mod.y_pos = kPositions[order][1];
    img->img_priv.mod.t_pos = kPositions[order][2];
}

namespace {

// The run of `num` elements from image position (x, y) of an image in XY
// order: true when it lies inside the module now, with its image offset
// and the lowest and highest module index it reads.
bool xy_run(const IMAGE *img, const Shape &s, Coord x, Coord y, Coord num, std::int64_t &off,
            std::int64_t &first, std::int64_t &last) {
    off = image_offset(img, x, y);
    return x >= 0 && y >= 0 && x < s.n[0] && y < s.n[1] && (!is_3d(img) || img->tf < s.n[2]) &&
           run_fits(img, s, off, num, first, last);
}

} // namespace

DLong *mod23d_xy_getint(IMAGE *img, Coord x, Coord y, Coord num) {
    if (!is_module_image(img)) return nullptr;
    const Shape s = shape_of(img);
    if (!same_type(img, s) || !known_type(s)) return nullptr;
    std::int64_t off = 0, lo = 0, hi = 0;
    if (!xy_run(img, s, x, y, num, off, lo, hi)) {
        report_xy_int(img, s, x, y, num);
        return nullptr;
    }
    if (!int_convertible(img)) return nullptr;
    return read_run<DLong>(img, s, off, num, lo, hi, words_as_is(img, s),
                           [img](const std::byte *e) { return int_element(img, e); });
}

DFloat *mod23d_xy_getfloat(IMAGE *img, Coord x, Coord y, Coord num) {
    if (!is_module_image(img)) return nullptr;
    const Shape s = shape_of(img);
    if (!same_type(img, s) || !known_type(s)) return nullptr;
    std::int64_t off = 0, lo = 0, hi = 0;
    if (!xy_run(img, s, x, y, num, off, lo, hi)) {
        report_xy_float(img, s, x, y);
        return nullptr;
    }
    const int code = img->img_priv.mod.extended_data_type;
    if (!float_convertible(code)) return nullptr;
    return read_run<DFloat>(img, s, off, num, lo, hi, code == DATA_FLOAT,
                            [code](const std::byte *e) { return float_element(code, e); });
}

namespace {

bool nxy_allowed(const IMAGE *img) {
    const int order = img->img_priv.mod.disp_order;
    if ((img->image_type == IMG_TYPE_MODULE && order == DispModYX) ||
        (img->image_type == IMG_TYPE_MODULE3D && order != DispModXY && order >= 0 && order <= 5))
        return true;
    std::printf("Wrong image type, expected module-3d None XY display type\n");
    return false;
}

// `raw_code`: the module data type whose elements are of type T.
template <class T, class Conv>
T *nxy_read(const char *fn, IMAGE *img, Coord x, Coord y, Coord num, int raw_code, bool convertible,
            Conv conv) {
    if (!img || !nxy_allowed(img)) return nullptr;
    const Shape s = shape_of(img);
    if (!same_type(img, s) || !known_type(s)) return nullptr;
    const std::int64_t off = image_offset(img, x, y);
    std::int64_t lo = 0, hi = 0;
    if (x < 0 || y < 0 || !run_fits(img, s, off, num, lo, hi)) {
        report_nxy(fn, img, s, x, y);
        return nullptr;
    }
    if (!convertible) return nullptr;
    return read_run<T>(img, s, off, num, lo, hi, img->img_priv.mod.extended_data_type == raw_code,
                       conv);
}

} // namespace

DLong *mod23d_nxy_getint(IMAGE *img, Coord x, Coord y, Coord num) {
    // Every element is converted: the module's 32-bit words are unsigned.
    return nxy_read<DLong>("mod23d_nxy_getint", img, x, y, num, -1, img && int_convertible(img),
                           [img](const std::byte *e) { return int_element(img, e); });
}

DFloat *mod23d_nxy_getfloat(IMAGE *img, Coord x, Coord y, Coord num) {
    const int code = img ? img->img_priv.mod.extended_data_type : 0;
    return nxy_read<DFloat>("mod23d_nxy_getfloat", img, x, y, num, DATA_FLOAT,
                            float_convertible(code),
                            [code](const std::byte *e) { return float_element(code, e); });
}

int mod23d_getdouble(IMAGE *img, Coord x, Coord y, Coord num, double *out) {
    if (!is_module_image(img) || !out) return -1;
    const Shape s = shape_of(img);
    if (!same_type(img, s) || !known_type(s)) return -1;
    const std::int64_t off = image_offset(img, x, y);
    std::int64_t lo = 0, hi = 0;
    if (x < 0 || y < 0 || x >= img->num_x || !run_fits(img, s, off, num, lo, hi)) {
        report_xy_float(img, s, x, y);
        return -1;
    }
    const int code = img->img_priv.mod.extended_data_type;
    if (!float_convertible(code)) return -1;
    return guarded_fill(img, s, lo, hi,
                        [&](const std::byte *base) {
                            fill(img, base, s, off, num, out, false,
                                 [code](const std::byte *e) { return double_element(code, e); });
                        })
               ? 0
               : -1;
}

namespace {

// The image elements x .. x + num - 1 of rows y .. y + rows - 1 lie inside
// the module now: with the lowest and highest module index they read
// (every stride is positive, so those of the first and last corner).
bool rect_fits(const IMAGE *img, const Shape &s, Coord x, Coord y, Coord num, Coord rows,
               std::int64_t &first, std::int64_t &last) {
    if (!s.readable || s.es == 0 || x < 0 || y < 0 || num < 1 || rows < 1) return false;
    std::int64_t lo[3], hi[3];
    module_coords(img, x, y, lo);
    module_coords(img, std::int64_t{x} + num - 1, std::int64_t{y} + rows - 1, hi);
    for (int a = 0; a < 3; ++a)
        if (lo[a] < 0 || hi[a] >= s.n[a]) return false;
    first = index_of(s, lo);
    last = index_of(s, hi);
    return span_fits(s, first, last);
}

} // namespace

bool mod23d_visit_int_rows(IMAGE *img, Coord x, Coord y, Coord num, Coord rows, Coord group,
                           std::vector<DLong> &buf, const IntRowVisit &visit) {
    if (!is_module_image(img)) return false;
    const bool xy = img->img_priv.mod.disp_order == DispModXY;
    if (!xy && !nxy_allowed(img)) return false;
    const Shape s = shape_of(img);
    if (!same_type(img, s) || !known_type(s)) return false;
    std::int64_t lo = 0, hi = 0;
    if (!rect_fits(img, s, x, y, num, rows, lo, hi)) {
        if (xy)
            report_xy_int(img, s, x, y, num);
        else
            report_nxy("mod23d_nxy_getint", img, s, x, y);
        return false;
    }
    if (!int_convertible(img)) return false;
    const auto &m = img->img_priv.mod;
    const bool raw = words_as_is(img, s);
    const std::int64_t strides[3] = {1, s.n[0], s.n[0] * s.n[1]};
    const std::int64_t step = strides[m.x_pos], row_step = strides[m.y_pos];
    // The module's first byte is page aligned: elements at an aligned
    // offset are read where they are; others are converted a few rows at
    // a time.
    const bool in_place = raw && step == 1 && s.data % alignof(DLong) == 0;
    constexpr Coord kMostRows = 16;
    constexpr std::int64_t kMostConverted = std::int64_t{1} << 16;
    const Coord most = std::clamp<Coord>(
        in_place ? group : static_cast<Coord>(std::min<std::int64_t>(group, kMostConverted / num)),
        1, kMostRows);
    if (!in_place) {
        try {
            buf.resize(static_cast<std::size_t>(std::int64_t{most} * num));
        } catch (const std::bad_alloc &) {
            std::printf("Cannot hold %d rows of %d elements of image %d\n", most, num, img->inum);
            return false;
        }
    }
    return guarded_fill(img, s, lo, hi, [&](const std::byte *base) {
        const DLong *row[kMostRows];
        for (Coord r = 0; r < rows; r += most) {
            const Coord count = std::min(most, rows - r);
            for (Coord k = 0; k < count; ++k) {
                const std::int64_t start = lo + row_step * (r + k);
                if (in_place) {
                    row[k] = reinterpret_cast<const DLong *>(address_of(base, s, start));
                    continue;
                }
                DLong *out = buf.data() + std::ptrdiff_t{k} * num;
                int_elements(img, address_of(base, s, start), s.es * step, num, out);
                row[k] = out;
            }
            visit(row, count, r);
        }
    });
}

bool mod23d_visit_rect_bytes(IMAGE *img, Coord x, Coord y, Coord num, Coord rows,
                             const ByteRunVisit &visit) {
    if (!is_module_image(img)) return false;
    const Shape s = shape_of(img);
    // Quietly refused: the read that follows says what is wrong.
    if (!s.readable || s.es == 0 || s.type != img->img_priv.mod.extended_data_type) return false;
    std::int64_t first = 0, last = 0;
    if (!rect_fits(img, s, x, y, num, rows, first, last)) return false;
    // The rectangle covers a box of module elements, whatever the display
    // order: its runs along module x are contiguous.
    std::int64_t lo[3], hi[3];
    module_coords(img, x, y, lo);
    module_coords(img, std::int64_t{x} + num - 1, std::int64_t{y} + rows - 1, hi);
    const auto run = static_cast<std::size_t>(s.es * (hi[0] - lo[0] + 1));
    return guarded_fill(img, s, first, last, [&](const std::byte *base) {
        for (std::int64_t t = lo[2]; t <= hi[2]; ++t)
            for (std::int64_t j = lo[1]; j <= hi[1]; ++j) {
                const std::int64_t c[3] = {lo[0], j, t};
                visit(address_of(base, s, index_of(s, c)), run);
            }
    });
}

namespace {

// What each module image said of its module while it cannot be shown: a
// fault is said once while it lasts, not at every update.
struct Fault {
    std::string why;
    bool changed_shape = false;
};
std::unordered_map<const IMAGE *, Fault> view_faults;

const std::string &module_name(const IMAGE *img) {
    static const std::string none;
    const mod_link *l = img->img_priv.mod.link;
    return l ? l->name : none;
}

// Why the module of `img` (shape `s`) cannot be shown now, or empty: a
// header or data it no longer holds whole, another header kind, an unknown
// data type or another one than the image was opened with (its elements
// are read by that one), a frame it no longer has, or more elements than
// an image can hold.  A header of no known data type (a module cut and
// grown again reads as zeros) describes no elements to show.
std::string module_fault(const IMAGE *img, const Shape &s) {
    const std::string &name = module_name(img);
    std::string why = ko::datamod::check_module(s.room > 0 ? &s.head : nullptr, s.room, name);
    if (!why.empty()) return why;
    if (!s.readable)
        return ko::string_printf("module '%s' no longer has the header it was opened with",
                                 name.c_str());
    if (s.es == 0)
        return ko::string_printf("module '%s' has the unknown data type %d", name.c_str(),
                                 static_cast<int>(s.type));
    const auto &m = img->img_priv.mod;
    if (s.type != m.extended_data_type)
        return ko::string_printf("module '%s' now holds data type %d, not %d: open it again",
                                 name.c_str(), static_cast<int>(s.type), m.extended_data_type);
    if (is_3d(img) && img->tf >= s.n[m.t_pos])
        return ko::string_printf("module '%s' no longer holds frame %d (%lld now)", name.c_str(),
                                 img->tf, static_cast<long long>(s.n[m.t_pos]));
    if (s.n[m.x_pos] > INT32_MAX || s.n[m.y_pos] > INT32_MAX)
        return ko::string_printf("module '%s' is larger than an image can show", name.c_str());
    return {};
}

// Says `why` for the image, unless it said it already while the fault lasts
// (a module another process keeps cutting to other sizes is one fault; one
// made again with another shape is said once more).  `why` is kept for the
// command's error line.
void say_fault(const IMAGE *img, const std::string &why, bool changed_shape) {
    auto [at, is_new] = view_faults.try_emplace(img, Fault{why, changed_shape});
    const bool said = !is_new && at->second.changed_shape == changed_shape;
    at->second = Fault{why, changed_shape};
    if (said) return;
    std::printf("Data module of image %d ('%s') can no longer be read: %s\n", img->inum, img->title,
                why.c_str());
}

void fault_over(const IMAGE *img) {
    if (!view_faults.empty()) view_faults.erase(img);
}

std::string shape_text(bool three, std::int32_t type, const std::int64_t n[3]) {
    const auto ll = [](std::int64_t v) { return static_cast<long long>(v); };
    if (three)
        return ko::string_printf("(%lld, %lld, %lld) of data type %d", ll(n[0]), ll(n[1]), ll(n[2]),
                                 static_cast<int>(type));
    return ko::string_printf("(%lld, %lld) of data type %d", ll(n[0]), ll(n[1]),
                             static_cast<int>(type));
}

// When the module's name now names another object (the module was removed
// and made again), the images of the link show that object from now on if
// it is whole and of the shape they were made for: true then.  Otherwise
// false; `changed` then says how a whole module of another shape differs.
bool relink_by_name(IMAGE *img, std::string &changed) {
    mod_link *link = img->img_priv.mod.link;
    if (!link || link->name.empty()) return false;
    mh_com *head = nullptr;
    const ko::datamod::ModuleRef mod = ko::datamod::ModuleRef::link(link->name.c_str(), &head);
    if (!mod) return false;
    ko::datamod::ModuleShape now;
    if (mod == img->img_priv.mod.module || !mod.read_shape(link->name, now).empty()) {
        munlink(head);
        return false;
    }
    const std::int64_t n[3] = {now.nx, now.ny, now.nt};
    if (now.data_type != link->type || now.three_d() != link->three || n[0] != link->n[0] ||
        n[1] != link->n[1] || n[2] != link->n[2]) {
        changed = ko::string_printf(
            "module '%s' was made again with the shape %s, not %s: close its views and open it "
            "again (module open '%s')",
            link->name.c_str(), shape_text(now.three_d(), now.data_type, n).c_str(),
            shape_text(link->three, link->type, link->n).c_str(), link->name.c_str());
        munlink(head);
        return false;
    }
    // Every image of the opening moves to the new object together.
    for (IMAGE *i : images) {
        if (!is_module_image(i) || i->img_priv.mod.link != link) continue;
        i->img_priv.mod.module = mod;
        i->img_priv.mod.mod_head = head;
    }
    if (mh_com *old = std::exchange(link->head, head)) munlink(old);
    return true;
}

// A module removed with no module of its name made again: the images of
// its link let the deleted object go (they read nothing, and say why,
// until the name gives a module of their shape again).
void let_go(IMAGE *img) {
    mod_link *link = img->img_priv.mod.link;
    if (!link || !link->head) return;
    for (IMAGE *i : images) {
        if (!is_module_image(i) || i->img_priv.mod.link != link) continue;
        i->img_priv.mod.module = ko::datamod::ModuleRef{};
        i->img_priv.mod.mod_head = nullptr;
    }
    munlink(std::exchange(link->head, nullptr));
}

} // namespace

int mod_update(IMAGE *img) {
    if (!is_module_image(img)) {
        std::printf("mod_update: image %d is of type %d, not a data module\n", img ? img->inum : -1,
                    img ? img->image_type : -1);
        return -1;
    }
    Shape s = shape_of(img);
    const auto &m = img->img_priv.mod;
    std::string why = module_fault(img, s);
    std::string changed;
    // A module removed under its name is not shown on from its old object,
    // whole as that may be: the images follow the name, or say it is gone.
    const bool removed = !m.module.still_named();
    if (!why.empty() || removed) {
        if (relink_by_name(img, changed)) {
            s = shape_of(img);
            why = module_fault(img, s);
        } else if (!changed.empty()) {
            why = changed;
            // Nor is the deleted object kept while the name gives another
            // shape.
            if (removed) let_go(img);
        } else if (removed) {
            why = ko::string_printf("module '%s' was removed: make it again with the same "
                                    "shape, or close its views",
                                    module_name(img).c_str());
            let_go(img);
        }
    }
    if (!why.empty()) {
        say_fault(img, why, !changed.empty());
        return -1;
    }
    fault_over(img);
    if (!is_3d(img)) {
        const bool yx = m.disp_order == DispModYX;
        if (!yx && m.disp_order != DispModXY)
            std::printf("Invalid display order %d from 2-D data module\n", m.disp_order);
        img->num_x = static_cast<Coord>(s.n[yx ? 1 : 0]);
        img->num_y = static_cast<Coord>(s.n[yx ? 0 : 1]);
        img_set_text(img->x_label, s.label(yx ? 1 : 0), MOD_LABEL_LEN);
        img_set_text(img->y_label, s.label(yx ? 0 : 1), MOD_LABEL_LEN);
    } else {
        img->num_x = static_cast<Coord>(s.n[m.x_pos]);
        img->num_y = static_cast<Coord>(s.n[m.y_pos]);
        img_set_text(img->x_label, s.label(m.x_pos), MOD_LABEL_LEN);
        img_set_text(img->y_label, s.label(m.y_pos), MOD_LABEL_LEN);
        img_set_text(img->t_label, s.label(m.t_pos), MOD_LABEL_LEN);
        switch (m.disp_order) {
        case DispModXY:
            img->aspect = s.aspect;
            break;
        case DispModYX:
            img->aspect = s.aspect > 0 ? 1.0 / s.aspect : -1.0;
            break;
        case DispModXT:
            break;
        default:
            img->aspect = -1.0;
            break;
        }
    }
    img_set_text(img->z_label, s.z_label(), MOD_LABEL_LEN);
    const std::int64_t a = std::int64_t{img->num_x} * img->num_y;
    img->int_base = img->float_base = static_cast<int>(std::min<std::int64_t>(a, INT32_MAX));
    return 0;
}

int mod_discard(IMAGE *img) {
    if (!is_module_image(img)) {
        std::printf("mod_discard cannot release image of type %d\n", img ? img->image_type : -1);
        return 1;
    }
    faulted.erase(img);
    fault_over(img);
    mod_link *link = img->img_priv.mod.link;
    img->img_priv.mod.link = nullptr;
    return release_link(link);
}

char *mod_getlabel(IMAGE *img, Coord row) {
    if (!img || !is_3d(img)) {
        std::printf("Wrong image type, expected module-3d \n");
        return nullptr;
    }
    return const_cast<char *>(img->img_priv.mod.module.label(row));
}

IMAGE *search_mod_img3d(ko::datamod::ModuleRef mod, int disp_order, int tf) {
    for (IMAGE *img : images) {
        if (img && img->image_type == IMG_TYPE_MODULE3D && img->img_priv.mod.module == mod &&
            img->img_priv.mod.disp_order == disp_order && img->tf == tf)
            return img;
    }
    return nullptr;
}

namespace {

IMAGE *search_mod_img2d(ko::datamod::ModuleRef mod, int disp_order) {
    for (IMAGE *img : images) {
        if (img && img->image_type == IMG_TYPE_MODULE && img->img_priv.mod.module == mod &&
            img->img_priv.mod.disp_order == disp_order)
            return img;
    }
    return nullptr;
}

// The fields every module image takes from the module (`h`: a copy of its
// header).
void fill_common(IMAGE *img, const mod_header *h, ko::datamod::ModuleRef mod, mh_com *head,
                 int disp_order) {
    const std::int32_t code = h->data_type;
    img->disp_type = h->disp_type & 0xffff;
    img->data_type = image_data_type(code);
    img->img_priv.mod.extended_data_type = code;
    // A 2D view draws unsigned words as they are until it scales them.
    if (code == DATA_LONG) img->float2i_m = 1, img->float2i_c = 0;
    img->img_priv.mod.mod_head = head;
    img->img_priv.mod.module = mod;
    img->img_priv.mod.disp_order = static_cast<ModDisplayOrder>(disp_order);
    mod_index_position(img);
}

// Copies the module's header (the 3D header's size when the module holds
// it); false after a message when the module no longer holds a header.
bool header_copy(ko::datamod::ModuleRef mod, const char *name, ko::datamod::ModHeaderCopy &copy) {
    std::int64_t room = 0;
    const std::string why = mod.copy_header(copy, room);
    if (!why.empty()) {
        std::fprintf(stderr, "Error, %s\n", why.c_str());
        return false;
    }
    if (room < (mod_kind(&copy) != 0 ? MOD_HEADER3D_SIZE : MOD_HEADER_SIZE)) {
        std::fprintf(stderr, "Error, module '%s' holds %lld bytes, less than its header\n", name,
                     static_cast<long long>(room));
        return false;
    }
    return true;
}

} // namespace

int mod_defimg(const char *name, int, int disp_order) {
    mh_com *head = nullptr;
    const ko::datamod::ModuleRef mod = ko::datamod::ModuleRef::link(name, &head);
    if (!mod) {
        std::fprintf(stderr, "Cannot link to data module %s\n", name ? name : "");
        return -1;
    }
    // The header is read as copied out of the module: another process may
    // truncate it at any moment.
    ko::datamod::ModHeaderCopy copy;
    if (mod.check(name) != 0 || !header_copy(mod, name, copy)) {
        munlink(head);
        return -1;
    }
    if (mod_kind(&copy) != 0) return mod_defimg3d(name, mod, head, disp_order);

    if (disp_order != DispModXY && disp_order != DispModYX) {
        std::printf("2-D data module can only be displayed as X-Y or Y-X, not mode %d\n",
                    disp_order);
        munlink(head);
        return -1;
    }
    IMAGE *img = search_mod_img2d(mod, disp_order);
    if (img) {
        std::printf("Already connected to module '%s', updating description\n", name);
        munlink(head);
    } else {
        img = img_create();
        if (!img) {
            std::printf("Cannot get new image \n");
            munlink(head);
            return -1;
        }
        img->img_priv.mod.link = new_link(head, name, copy);
        img->img_priv.mod.link->users = 1;
    }
    const mod_header *h = &copy.h2;
    img->tf = 0;
    img->image_type = IMG_TYPE_MODULE;
    fill_common(img, h, mod, img->img_priv.mod.link->head, disp_order);
    img->version = h->version;
    img->aspect = h->aspect;
    mod_update(img);
    img_set_text(img->title, h->title, MOD_LABEL_LEN);
    install_reads(img);
    return img->inum;
}

const char *mod_fault(const IMAGE *img) {
    const auto at = view_faults.find(img);
    return at == view_faults.end() ? nullptr : at->second.why.c_str();
}

int mod_defimg3d(const char *name, ko::datamod::ModuleRef mod, mh_com *mod_head, int disp_order) {
    if (disp_order < 0 || disp_order > 5) {
        std::printf("Invalid display order %d for 3-D data module '%s'\n", disp_order, name);
        munlink(mod_head);
        return -1;
    }
    ko::datamod::ModHeaderCopy copy;
    if (!header_copy(mod, name, copy) || mod_kind(&copy) == 0) {
        munlink(mod_head);
        return -1;
    }
    const mod_header3d *h = &copy.h3;
    const std::int32_t code = h->data_type;
    const int internal = image_data_type(code);
    if (internal == 0) {
        // Checked before any frame is made, so that no half-made image stays.
        std::printf("Unknown module data type %d => internal data type=%d \n", code, internal);
        munlink(mod_head);
        return -1;
    }
    const int t_axis = kPositions[disp_order][2];
    const std::int64_t extents[3] = {h->num_x, h->num_y, h->num_t};
    const int frames = static_cast<int>(std::min<std::int64_t>(extents[t_axis], kMaxFrames));
    if (frames < 1) {
        std::printf("Data module '%s' has no frames to show in display order %d\n", name,
                    disp_order);
        munlink(mod_head);
        return -1;
    }
    const std::string frame_label = text_of(t_axis == 0   ? h->x_label
                                            : t_axis == 1 ? h->y_label
                                                          : h->t_label);
    std::string base = text_of(h->title).substr(0, 71) + ":" + frame_label;
    base.resize(std::min<std::size_t>(base.size(), 73));

    // Frames found from an earlier opening keep the link they share; new
    // frames share frame 0's link, or the new one when frame 0 is new too.
    IMAGE *frame0 = search_mod_img3d(mod, disp_order, 0);
    mod_link *link = nullptr;
    if (frame0) {
        link = frame0->img_priv.mod.link;
        munlink(mod_head);
    } else {
        link = new_link(mod_head, name, copy);
    }
    int inum0 = -1;
    IMAGE *prev = nullptr;
    for (int t = 0; t < frames; ++t) {
        IMAGE *img = search_mod_img3d(mod, disp_order, t);
        if (img) {
            std::printf("Already connected to module '%s', updating description\n", name);
        } else {
            img = img_create();
            if (!img) {
                std::printf("Cannot get new image \n");
                if (link->users == 0) {
                    ++link->users;
                    release_link(link);
                }
                return -1;
            }
            img->img_priv.mod.link = link;
            ++link->users;
        }
        if (t == 0) inum0 = img->inum;
        img->inum_tf0 = inum0;
        img->image_type = IMG_TYPE_MODULE3D;
        img->tf = t;
        fill_common(img, &copy.h2, mod, link->head, disp_order);
        img->version = h->version;
        img->next_inum = -1;
        if (prev) prev->next_inum = img->inum;
        mod_update(img);
        img->getlabel = h->labels_num != 0 && (disp_order == DispModXY || disp_order == DispModTY)
                            ? mod_getlabel
                            : nullptr;
        install_reads(img);
        const std::string title = base + "=" + std::to_string(t);
        img_set_text(img->title, title.c_str());
        img_set_text(img->stitle, title.c_str());
        prev = img;
    }
    return inum0;
}

int mod_tovik(int num) {
    auto open = [](const std::string &name) {
        if (mod_defimg(name.c_str(), 1, DispModXY) < 0)
            std::fprintf(stderr, "Cannot attach to image name %s\n", name.c_str());
    };
    for (int i = 0; i < num; ++i) open("tf_" + std::to_string(i));
    open("dead_time");
    open("per_wire");
    for (int i = 0; i < 8; ++i) open("per_bin_" + std::to_string(i));
    for (int i = 0; i < 64; ++i) open("phd_" + std::to_string(i));
    return 0;
}

int mod_tovik8(MainWin *) {
    return mod_tovik(8);
}

int mod_tovik16(MainWin *) {
    return mod_tovik(16);
}
