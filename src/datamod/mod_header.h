#pragma once
// Headed data modules: the 2D and 3D header layouts shared by every process
// that writes or reads modules, the data-type codes, element addressing and
// the library's operations on headed modules.
//
// Layouts are in host byte order, which is little-endian on every platform
// this system runs on (checked below).  The library functions print their
// messages on the standard output and never address a session.

#include "datamod/img_mod.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

static_assert(std::endian::native == std::endian::little,
              "data-module headers are little-endian in host order");

// Data-type codes of module elements.
inline constexpr std::int32_t DATA_LONG = 1;   // unsigned 32-bit integer
inline constexpr std::int32_t DATA_SHORT = 2;  // unsigned 16-bit integer
inline constexpr std::int32_t DATA_FLOAT = 3;  // 32-bit IEEE float
inline constexpr std::int32_t DATA_DOUBLE = 4; // 64-bit IEEE double
inline constexpr std::int32_t DATA_DET15 = 32; // 16-bit detector word, value in the low 15 bits
inline constexpr std::int32_t DATA_DET14 = 33; // 16-bit detector word, value in the low 14 bits
// 40 to 47: 32-bit fixed-point words, value in the low (71 - code) bits / 1024.
inline constexpr std::int32_t DATA_FIXED_FIRST = 40;
inline constexpr std::int32_t DATA_FIXED_LAST = 47;

inline constexpr std::size_t MOD_LABEL_LEN = 82; // every text field of a header

// 2D header; a 2D module (MOD_IMAGE) is this header followed by its data.
struct __attribute__((packed)) mod_header {
    std::int32_t data_type; // data-type code
    std::int32_t disp_type; // low half: display type (3); high half 0 marks a 2D header
    std::uint32_t num_x;    // elements per row
    std::uint32_t num_y;    // rows
    std::int32_t version;   // 0 from the constructors
    std::uint8_t pad0[4];
    double aspect; // -1.0: none
    char x_label[MOD_LABEL_LEN];
    char y_label[MOD_LABEL_LEN];
    char z_label[MOD_LABEL_LEN];
    char title[MOD_LABEL_LEN];
};
static_assert(sizeof(mod_header) == 360);
static_assert(offsetof(mod_header, data_type) == 0);
static_assert(offsetof(mod_header, disp_type) == 4);
static_assert(offsetof(mod_header, num_x) == 8);
static_assert(offsetof(mod_header, num_y) == 12);
static_assert(offsetof(mod_header, version) == 16);
static_assert(offsetof(mod_header, aspect) == 24);
static_assert(offsetof(mod_header, x_label) == 32);
static_assert(offsetof(mod_header, y_label) == 114);
static_assert(offsetof(mod_header, z_label) == 196);
static_assert(offsetof(mod_header, title) == 278);

// 3D header; a 3D module (MOD_IMAGE3D) is this header, the row-label area
// (labels_size bytes: labels_num int32 offsets from the module start, then
// the NUL-terminated strings) and the data at data_offset.
struct __attribute__((packed)) mod_header3d {
    std::int32_t data_type;
    std::int32_t disp_type; // high half 1 marks a 3D header (0x10003 from the constructors)
    std::uint32_t num_x;
    std::uint32_t num_y;
    std::uint32_t num_t; // frames
    std::int32_t version;
    double aspect;
    char x_label[MOD_LABEL_LEN];
    char y_label[MOD_LABEL_LEN];
    char t_label[MOD_LABEL_LEN];
    char z_label[MOD_LABEL_LEN];
    char title[MOD_LABEL_LEN];
    std::uint8_t pad0[2];
    std::int32_t labels_num;   // row labels
    std::int32_t labels_size;  // bytes of the label area, a multiple of 16
    std::int32_t labels_spare; // not written
    std::int32_t data_offset;  // 464 + labels_size
    std::uint8_t pad1[4];
};
static_assert(sizeof(mod_header3d) == 464);
static_assert(offsetof(mod_header3d, data_type) == 0);
static_assert(offsetof(mod_header3d, disp_type) == 4);
static_assert(offsetof(mod_header3d, num_x) == 8);
static_assert(offsetof(mod_header3d, num_y) == 12);
static_assert(offsetof(mod_header3d, num_t) == 16);
static_assert(offsetof(mod_header3d, version) == 20);
static_assert(offsetof(mod_header3d, aspect) == 24);
static_assert(offsetof(mod_header3d, x_label) == 32);
static_assert(offsetof(mod_header3d, y_label) == 114);
static_assert(offsetof(mod_header3d, t_label) == 196);
static_assert(offsetof(mod_header3d, z_label) == 278);
static_assert(offsetof(mod_header3d, title) == 360);
static_assert(offsetof(mod_header3d, labels_num) == 444);
static_assert(offsetof(mod_header3d, labels_size) == 448);
static_assert(offsetof(mod_header3d, labels_spare) == 452);
static_assert(offsetof(mod_header3d, data_offset) == 456);

using MOD_IMAGE = mod_header;
using MOD_IMAGE3D = mod_header3d;

inline constexpr std::int64_t MOD_HEADER_SIZE = sizeof(mod_header);     // 360
inline constexpr std::int64_t MOD_HEADER3D_SIZE = sizeof(mod_header3d); // 464

// Bytes per element of a data-type code; 0 for an unknown code.  A table
// (with one entry for every code beyond it) rather than a switch, so that
// element addressing needs a single test.
inline constexpr std::uint8_t datamod_elem_sizes[DATA_FIXED_LAST + 2] = {
    0, 4, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 0 .. 15
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 16 .. 31
    2, 2, 0, 0, 0, 0, 0, 0, 4, 4, 4, 4, 4, 4, 4, 4, // 32 .. 47
    0,                                              // any other code
};
constexpr int datamod_elem_size(std::int32_t data_type) noexcept {
    const std::uint32_t code = static_cast<std::uint32_t>(data_type);
    return datamod_elem_sizes[code < DATA_FIXED_LAST + 1 ? code : DATA_FIXED_LAST + 1];
}

// The header kind: the high half of disp_type (0 2D, 1 3D).
inline std::uint32_t mod_kind(const void *mod) {
    return static_cast<std::uint32_t>(static_cast<const mod_header *>(mod)->disp_type) >> 16;
}

// Prints "vy_get_ptr:Unknown data type %d \n" and returns null.  Declared
// pure: it changes no memory the program reads (its only effect is the
// line on the standard output), which lets the compiler keep the header
// fields of a module in registers across a loop of vy_get_ptr calls.
[[gnu::cold, gnu::noinline, gnu::pure]] void *vy_get_ptr_unknown_type(std::int32_t data_type);

// Address of element (x, y, t) (t ignored for a 2D module); null for an
// unknown data type.  Coordinates are not checked: callers check them.
inline void *vy_get_ptr(void *mod, int x, int y, int t) {
    // The fields every module has are read first and unconditionally, so
    // that a loop over elements reads them once.
    const auto *h = static_cast<const mod_header3d *>(mod);
    const std::int32_t type = h->data_type;
    const std::uint32_t kind = static_cast<std::uint32_t>(h->disp_type) >> 16;
    const std::int64_t nx = h->num_x;
    const std::int64_t ny = h->num_y;
    const std::int64_t es = datamod_elem_size(type);
    if (es == 0) [[unlikely]]
        return vy_get_ptr_unknown_type(type);
    auto *base = static_cast<std::byte *>(mod);
    std::byte *data = nullptr;
    std::int64_t index = 0;
    if (kind == 0) {
        data = base + MOD_HEADER_SIZE;
        index = y * nx + x;
    } else {
        data = base + h->data_offset;
        index = x + y * nx + t * nx * ny;
    }
    // Most modules hold 4-byte elements: a fixed stride lets the compiler
    // vectorise loops over them.
    if (es == 4) return data + index * 4;
    return data + index * es;
}
inline const void *vy_get_ptr(const void *mod, int x, int y, int t) {
    return vy_get_ptr(const_cast<void *>(mod), x, y, t);
}

// Links or creates a 2D module: an existing one must be 2D, fit the size
// rule (n > 0 exact, n < 0 at least |n|, 0 any) and have the data type;
// `*mod_head` (may be null) receives the link handle.  Null on failure.
MOD_IMAGE *vy_mkmod(const char *name, int num_x, int num_y, const char *x_lab, const char *y_lab,
                    int data_type, mh_com **mod_head);
// Links or creates a 3D module with optional row labels (`labels`: a
// null-terminated array, or null).
MOD_IMAGE3D *vy_mkmod3d(const char *name, int num_x, int num_y, int num_t, const char *x_lab,
                        const char *y_lab, const char *t_lab, const char *const *labels,
                        int data_type, mh_com **mod_head);
// Row label `row` of a 3D module, or null: a copy taken from the module
// (datamod/access.h), valid until this thread's next call.
const char *vy_get_label(const void *mod, int row);
// Writes the shape (num_t 1 for 2D) where pointers are given; returns the
// element size (4 after a message for an unknown data type).
int vy_mod_get_shape(const void *mod, int *num_x, int *num_y, int *num_t);
int vy_clear_mod(void *mod);
// The same for a command that clears large modules: the data is zeroed in
// pieces, and the command's stop (^C, its client gone: ko::stop_requested)
// is asked before each, so that a stop is not held up by the whole clear.
// False when a stop came first (what was not reached keeps its data).  A
// module that cannot be cleared (it shrank, shared memory is full) is not a
// stop: the reason goes to `why` when given, else to the standard error
// stream.
bool clear_mod_unless_asked_to_end(void *mod, std::string *why = nullptr);
// The same over the bytes [offset, offset + length) of the module (a region
// of its data).
bool zero_span_unless_asked_to_end(void *mod, std::int64_t offset, std::int64_t length,
                                   std::string *why = nullptr);
int vy_copy_mod(const void *src, void *dst);
int vy_mod_resize(void *mod, int num_x, int num_y, int num_t);
// Checks that a module this process has mapped holds a complete header and
// all the data the header describes; 0, or -1 after a message.  Code that
// links headed modules by name calls it before trusting the header.
int vy_mod_check(const void *mod, const char *name);

namespace ko::datamod {

// The typed handle the C-style interfaces pass for a linked module: an
// address to hand on, never to read or write through (header fields come
// from read_shape, the data through datamod/access.h and
// datamod/module_rows.h).
inline MOD_IMAGE *image_handle(void *mod) {
    return static_cast<MOD_IMAGE *>(mod);
}
inline MOD_IMAGE3D *image3d_handle(void *mod) {
    return static_cast<MOD_IMAGE3D *>(mod);
}

// The longest module name that fits the header's title field.
inline constexpr std::size_t kMaxNameLength = MOD_LABEL_LEN - 1;

// A copy of a module's header, 2D or 3D (zeros past what the object holds).
union ModHeaderCopy {
    mod_header h2;
    mod_header3d h3;
};

// Why a module of `mapped_size` bytes whose header is copied in `header`
// cannot be used as a headed module ("module '<name>' ..."), or an empty
// string when it can.  It takes a copy, never a mapping: another process
// may cut a module while its header is looked at.
std::string check_module(const ModHeaderCopy *header, std::int64_t mapped_size,
                         std::string_view name);

// Copies the header of the module mapped at `mod` through its object, so
// that a module another process truncates meanwhile is measured, never
// touched; `room` takes the bytes the module holds now.  Empty, or why not.
std::string copy_header(const void *mod, ModHeaderCopy &out, std::int64_t &room);

// check_module on a copy of the header of the module mapped at `mod`.
std::string check_mapped_module(const void *mod, std::string_view name);

// A headed module as a copy of its header describes it, checked against the
// object as it is now: code outside this layer reads header fields from
// here and the module's bytes through datamod/access.h, never in place.
struct ModuleShape {
    ModHeaderCopy header{};
    std::int64_t room = 0;  // bytes the object holds now
    std::uint32_t kind = 0; // 0 2D, 1 3D
    std::int32_t data_type = 0;
    std::int32_t disp_type = 0;
    int es = 0; // bytes per element
    std::int64_t nx = 0, ny = 0, nt = 1;
    std::int64_t data_offset = 0; // of element 0 from the module start

    bool three_d() const { return kind != 0; }
    // Byte offset of element (x, y, t) from the module start (t is 0 for 2D).
    std::int64_t offset_of(std::int64_t x, std::int64_t y, std::int64_t t) const {
        return data_offset + ((t * ny + y) * nx + x) * es;
    }
    // Bytes of the data area.
    std::int64_t data_bytes() const { return nx * ny * nt * es; }
};

// Copies the header of the module mapped at `mod` and checks that the object
// holds all of it and all the data it describes (check_module): empty, or
// why not ("module 'NAME' holds N bytes but its header needs M", ...).
// `out` is filled as far as the copy went; the caller refuses the kinds
// (above 1) and data types (es 0) it cannot use.
std::string read_shape(const void *mod, std::string_view name, ModuleShape &out);

// The size rule of the constructors for one dimension.
constexpr bool fits_size_rule(int requested, std::uint32_t actual) {
    if (requested > 0) return actual == static_cast<std::uint32_t>(requested);
    if (requested < 0) return std::int64_t{actual} >= -std::int64_t{requested};
    return true;
}

// fixed + elem x |d1| x |d2| x |d3| in 64 bits; kDatamodMaxSize + 1 when
// the result would be larger than any module may be.
std::int64_t module_bytes(std::int64_t fixed, std::int64_t elem, std::int64_t d1, std::int64_t d2,
                          std::int64_t d3 = 1);

// A request to link or make a headed module.
struct MakeRequest {
    const char *name = nullptr;
    int num_x = 0, num_y = 0, num_t = 1;
    const char *x_lab = nullptr, *y_lab = nullptr, *t_lab = nullptr;
    const char *const *labels = nullptr; // 3D only
    int data_type = DATA_LONG;
    bool three_d = false;
    // Bytes the object gets beyond the data (a new module only).
    std::int64_t spare_bytes = 0;
};

// The requests of the 2D and 3D constructors.
MakeRequest make_request(const char *name, int num_x, int num_y, const char *x_lab,
                         const char *y_lab, int data_type);
MakeRequest make_request_3d(const char *name, int num_x, int num_y, int num_t, const char *x_lab,
                            const char *y_lab, const char *t_lab, const char *const *labels,
                            int data_type);

enum class MakeStatus {
    created,          // made, filled and linked
    existed,          // an existing module fits and is linked
    bad_name,         // no name, or longer than kMaxNameLength (detail)
    bad_module,       // the existing object is truncated or not a module (detail)
    not_2d,           // the existing module has another header kind
    not_3d,           //
    wrong_size,       // the existing module breaks the size rule
    wrong_type,       // the existing module has another data type
    labels_too_small, // the existing 3D module has too small a label area
    too_large,        // the requested shape exceeds any possible module, or a new one has
                      // a size of 0 (detail)
    create_failed,    // the object could not be created
    relink_failed,    // the new object could not be linked again (it is removed)
    no_room,          // no room in shared memory for the new header, or another process
                      // truncated it while it was written (removed; detail)
};

// A module of the name was found but does not fit the request (another
// header kind, size, data type or label area): the caller's module is not
// made, and the one found stays as it is.
constexpr bool is_unfit(MakeStatus s) {
    switch (s) {
    case MakeStatus::not_2d:
    case MakeStatus::not_3d:
    case MakeStatus::wrong_size:
    case MakeStatus::wrong_type:
    case MakeStatus::labels_too_small:
        return true;
    default:
        return false;
    }
}

struct MakeResult {
    MakeStatus status = MakeStatus::create_failed;
    void *mod = nullptr;
    // The existing module's shape, type and label area (for the messages).
    int have_x = 0, have_y = 0, have_t = 0, have_type = 0, have_labels = 0;
    int need_labels = 0; // label area the request needs
    std::string detail;  // a sentence for bad_name, bad_module, too_large and no_room
};

// The common core of every headed-module constructor: links the name and
// checks an existing module, or creates, links again and fills a new one.
// On success `*mod_head` (or a local handle when it is null) holds the
// caller's only link (a new module's pages are all reserved).  On failure no
// link is left and `*mod_head` is set to null; a module made meanwhile is
// removed again.
MakeResult make_module(const MakeRequest &request, mh_com **mod_head);

} // namespace ko::datamod
