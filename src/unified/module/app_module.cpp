// Server-side module constructors and utilities.

#include "unified/module/app_module.h"

#include "datamod/access.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sys/types.h>
#include <vector>

using ko::datamod::MakeRequest;
using ko::datamod::MakeResult;
using ko::datamod::MakeStatus;

namespace {

// Runs after every 2D make_module call, not just failed ones: created prints nothing and existed
// prints only a warning, since the caller still gets a module then. The caller's return value
// comes from r.mod, so this function decides wording and nothing else. A null request name is
// printed as an empty string.
void print_2d_failure(int cn, const MakeRequest &rq, const MakeResult &r) {
    const char *name = rq.name ? rq.name : "";
    const std::string owner = ko::datamod::foreign_owner_note(name, r);
    switch (r.status) {
    case MakeStatus::bad_name:
    case MakeStatus::bad_module:
    case MakeStatus::too_large:
    case MakeStatus::no_room:
        // These four statuses bring their explanation ready-made in r.detail, so only the prefix
        // is added here.
        sv_printf(cn, "! Error, %s\n", r.detail.c_str());
        break;
    case MakeStatus::not_2d:
    case MakeStatus::not_3d:
        sv_printf(cn, "! Error: Module '%s' exists but is not a 2D module, cannot change type%s\n",
                  name, owner.c_str());
        break;
    case MakeStatus::wrong_size:
        // The requested sizes are printed as passed, so a request for at least 100 columns shows
        // up as -100.
        sv_printf(cn, "! Error, module '%s' exists but is wrong size (%d,%d) not (%d, %d)%s\n",
                  name, r.have_x, r.have_y, rq.num_x, rq.num_y, owner.c_str());
        break;
    case MakeStatus::wrong_type:
        sv_printf(cn, "! Error, module '%s' exists but is wrong data type %d not %d%s\n", name,
                  r.have_type, rq.data_type, owner.c_str());
        break;
    case MakeStatus::create_failed:
        sv_printf(cn, "! Cannot create data module \"%s\", errno = %d.\n", name, -1);
        break;
    case MakeStatus::relink_failed:
        sv_printf(cn, "! Cannot link to module I just made. Why?\n");
        break;
    case MakeStatus::existed:
        sv_printf(cn, "# Warning: module \"%s\" already exists\n", name);
        break;
    case MakeStatus::labels_too_small: // 3D only
    case MakeStatus::created:
        break;
    }
}

// The 3D counterpart of print_2d_failure, likewise called for successes too. It differs in its
// wording, in the third dimension, and in labels_too_small, which reports the label bytes the
// existing module has against the bytes the request needs.
void print_3d_failure(int cn, const MakeRequest &rq, const MakeResult &r) {
    const char *name = rq.name ? rq.name : "";
    const std::string owner = ko::datamod::foreign_owner_note(name, r);
    switch (r.status) {
    case MakeStatus::bad_name:
    case MakeStatus::bad_module:
    case MakeStatus::too_large:
    case MakeStatus::no_room:
        sv_printf(cn, "! ERROR, %s\n", r.detail.c_str());
        break;
    case MakeStatus::not_2d:
    case MakeStatus::not_3d:
        sv_printf(cn, "! ERROR: Module '%s' exists but is not a 3D module, cannot change type%s\n",
                  name, owner.c_str());
        break;
    case MakeStatus::wrong_size:
        sv_printf(cn,
                  "! ERROR, module '%s' exists but is wrong size (%d,%d, %d) not (%d, %d, %d)%s\n",
                  name, r.have_x, r.have_y, r.have_t, rq.num_x, rq.num_y, rq.num_t, owner.c_str());
        break;
    case MakeStatus::wrong_type:
        sv_printf(cn, "! ERROR, module '%s' exists but is wrong data type %d not %d%s\n", name,
                  r.have_type, rq.data_type, owner.c_str());
        break;
    case MakeStatus::labels_too_small:
        sv_printf(
            cn, "! ERROR, module '%s' exists has only %d bytes allowed for labels, now need %d%s\n",
            name, r.have_labels, r.need_labels, owner.c_str());
        break;
    case MakeStatus::create_failed:
        sv_printf(cn, "! ERROR: Cannot create data module \"%s\", errno = %d.\n", name, -1);
        break;
    case MakeStatus::relink_failed:
        sv_printf(cn, "! ERROR: Cannot link to module I just made. Why?\n");
        break;
    case MakeStatus::existed:
        sv_printf(cn, "# Warning: module \"%s\" already exists\n", name);
        break;
    case MakeStatus::created:
        break;
    }
}

// A header's title as printable text (it may lack its NUL in a foreign module).
int title_len(const char *title) {
    // The result serves as the precision of a %.*s conversion, which keeps printf inside the title
    // field even when no NUL ends it.
    return static_cast<int>(strnlen(title, MOD_LABEL_LEN));
}

// `v` truncated toward zero into Int, held at Int's limits (NaN gives 0).
template <class Int> Int to_integer(double v) {
    // NaN has to go first: it fails both limit comparisons below and would reach the cast, which
    // is undefined for it.
    if (std::isnan(v)) return 0;
    // Truncating before the limit tests means that -0.5 becomes zero and 2.5 becomes 2, whatever
    // the sign or width of Int.
    v = std::trunc(v);
    if (v <= static_cast<double>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    // Together with the lower test this leaves only values strictly between the limits for the
    // cast. For a 16-bit unsigned Int, 80000 returns 65535 here, and -7 has already returned 0
    // above.
    if (v >= static_cast<double>(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}

// Applies f to count packed elements of type T, in place. Each element goes through a local copy
// with memcpy, so the byte buffer needs no particular alignment and is never accessed through a T
// pointer. A count of zero or less does nothing.
template <class T, class F> void transform_elements(void *data, std::int64_t count, F f) {
    auto *bytes = static_cast<unsigned char *>(data);
    for (std::int64_t i = 0; i < count; ++i) {
        T v;
        std::memcpy(&v, bytes + i * static_cast<std::int64_t>(sizeof(T)), sizeof v);
        v = f(v);
        std::memcpy(bytes + i * static_cast<std::int64_t>(sizeof(T)), &v, sizeof v);
    }
}

// The shape of the module mapped at `mod` from a checked copy of its
// header (another process may truncate or rewrite it at any time): empty,
// or why not.
std::string shape_of(const void *mod, ko::datamod::ModuleShape &shape) {
    ko::datamod::MappedObject m;
    // A pointer with no known mapping is not refused here; the shape is still read, with an empty
    // name.
    const std::string name = ko::datamod::find_mapping(mod, m) ? m.name() : std::string();
    return ko::datamod::read_shape(mod, name, shape);
}

// The result of a constructor whose link the caller does not keep: -1 when
// there is no module, else 0 with the link dropped.
int unlinked(const void *mod, mh_com *const *head) {
    // The head is taken by address because callers create the module in the same argument list.
    // Argument evaluation order is unspecified, so a head passed by value could be read while
    // still null. It is dereferenced only after mod is known to be non-null, when the constructor
    // has filled it.
    if (mod == nullptr) return -1;
    munlink(*head);
    return 0;
}

} // namespace

int app_data_type(int data_float) {
    if (data_float == 0) return DATA_LONG;
    if (data_float == 2) return DATA_DOUBLE;
    return DATA_FLOAT;
}

MOD_IMAGE *app_mkmod_head(int cn, const char *name, int num_x, int num_y, const char *x_lab,
                          const char *y_lab, int data_float, mh_com **mod_head) {
    const MakeRequest rq =
        ko::datamod::make_request(name, num_x, num_y, x_lab, y_lab, app_data_type(data_float));
    // mod_head goes straight through to make_module, which settles the caller's link; nothing in
    // this function releases it on any path.
    MakeResult r = ko::datamod::make_module(rq, mod_head);
    print_2d_failure(cn, rq, r);
    return ko::datamod::image_handle(r.mod);
}

MOD_IMAGE3D *app_mkmod3d(int cn, const char *name, int num_x, int num_y, int num_t,
                         const char *x_lab, const char *y_lab, const char *t_lab,
                         const char *const *labels, int data_float, mh_com **mod_head) {
    // The row labels are part of the request, so an existing module whose label area is too small
    // for them is refused rather than returned.
    const MakeRequest rq = ko::datamod::make_request_3d(name, num_x, num_y, num_t, x_lab, y_lab,
                                                        t_lab, labels, app_data_type(data_float));
    MakeResult r = ko::datamod::make_module(rq, mod_head);
    print_3d_failure(cn, rq, r);
    return ko::datamod::image3d_handle(r.mod);
}

int mkmod_head(int cn, const char *name, int num_x, int num_y, const char *x_lab, const char *y_lab,
               int data_float) {
    mh_com *head = nullptr;
    // Only the link returned through head is given back.
    return unlinked(app_mkmod_head(cn, name, num_x, num_y, x_lab, y_lab, data_float, &head), &head);
}

int mkmod_head3d(int cn, const char *name, int num_x, int num_y, int num_t, const char *x_lab,
                 const char *y_lab, const char *t_lab, int data_float) {
    mh_com *head = nullptr;
    // Passes null for the row labels, so modules made this way get none from the caller.
    return unlinked(
        app_mkmod3d(cn, name, num_x, num_y, num_t, x_lab, y_lab, t_lab, nullptr, data_float, &head),
        &head);
}

int mkmod_nohead(int cn, const char *name, int size) {
    mh_com *head = nullptr;
    void *mod = nullptr;
    // Linking is tried before creating, so an existing module of any size counts as success and is
    // left as it is. Its size cannot be judged from a header, as these modules have none.
    if (_os_link(&name, &head, &mod, nullptr, nullptr) == 0) {
        sv_printf(cn, "# Warning: module \"%s\" already exists.\n", name);
        munlink(head);
        return 0;
    }
    std::string no_room;
    // The word count is widened before the multiplication: 600000000 words need 2400000000 bytes,
    // which would overflow a 32-bit int.
    if (ko::datamod::create_object(name, 4 * std::int64_t{size}, ko::datamod::Pages::reserved, &mod,
                                   &head, &no_room) != 0) {
        // A filled no_room gives the specific reason for the refusal; otherwise the general line
        // is printed, with a null name shown as empty.
        if (!no_room.empty())
            sv_printf(cn, "! Error, %s\n", no_room.c_str());
        else
            sv_printf(cn, "! Cannot create data module \"%s\", errno = %d.\n", name ? name : "",
                      -1);
        return -1;
    }
    // The module stays in shared memory; the process keeps no link on it.
    munlink(head);
    return 0;
}

// There is no session argument, so failures go to standard error and the caller is not told. The
// steps share one reason string: each runs only while it is empty, and the last test prints
// whatever stopped the sequence.
void clear_mod(void *mod) {
    ko::datamod::ModuleShape s;
    std::string why = shape_of(mod, s);
    // The element size means something only once the shape has been read without error, hence the
    // order of the two tests.
    if (why.empty() && s.es == 0) {
        std::fprintf(stderr, "vy_get_ptr:Unknown data type %d \n", s.data_type);
        return;
    }
    // Whole pages are released rather than written; a shrunk module is left alone.
    if (why.empty()) why = ko::datamod::zero_span(mod, s.data_offset, s.data_bytes());
    if (!why.empty()) std::fprintf(stderr, "clear_mod: %s\n", why.c_str());
}

// Works in three steps: read the whole data block into a buffer, scale it there by element type,
// and write it back. It therefore needs spare memory as large as the module's data. Failures are
// reported on standard error only.
void scale_mod(void *mod, double scaling) {
    ko::datamod::ModuleShape s;
    std::string why = shape_of(mod, s);
    if (!why.empty()) {
        std::fprintf(stderr, "scale_mod: %s\n", why.c_str());
        return;
    }
    const std::int32_t type = s.data_type;
    const std::int64_t count = s.nx * s.ny * s.nt;
    // An empty module or an unknown type ends here silently, before any buffer is allocated.
    if (count <= 0 || s.es == 0) return;
    // Scaled in a copy, which is written back: another process may
    // truncate the module meanwhile.
    const std::int64_t bytes = s.data_bytes();
    std::vector<unsigned char> data(static_cast<std::size_t>(bytes));
    why = ko::datamod::read_span(mod, s.data_offset, data.data(), bytes);
    if (why.empty()) {
        if (type == DATA_FLOAT) {
            transform_elements<float>(data.data(), count, [scaling](float v) {
                // The product is formed in double and rounded to float once. Unlike the integer
                // branches, nothing holds the result at the type's limits.
                return static_cast<float>(static_cast<double>(v) * scaling);
            });
        } else if (type == DATA_DOUBLE) {
            transform_elements<double>(data.data(), count,
                                       [scaling](double v) { return v * scaling; });
        } else if (type == DATA_LONG) {
            // DATA_LONG elements are treated as unsigned, so a negative scaling turns every
            // element into 0, while 10 scaled by 0.25 gives 2.
            transform_elements<std::uint32_t>(data.data(), count, [scaling](std::uint32_t v) {
                return to_integer<std::uint32_t>(static_cast<double>(v) * scaling);
            });
        } else if (type == DATA_SHORT) {
            transform_elements<std::uint16_t>(data.data(), count, [scaling](std::uint16_t v) {
                return to_integer<std::uint16_t>(static_cast<double>(v) * scaling);
            });
        } else if (type >= DATA_FIXED_FIRST && type <= DATA_FIXED_LAST) {
            // The fixed types are signed: -7 scaled by 0.5 is -3.5 and is stored as -3.
            transform_elements<std::int32_t>(data.data(), count, [scaling](std::int32_t v) {
                return to_integer<std::int32_t>(static_cast<double>(v) * scaling);
            });
        }
        // Reached only after a successful read, so a failed one never overwrites the module with
        // the zero-filled buffer. A type with a known size but no branch above is written back
        // unchanged.
        why = ko::datamod::write_span(mod, s.data_offset, data.data(), bytes);
    }
    if (!why.empty()) std::fprintf(stderr, "scale_mod: %s\n", why.c_str());
}

// Changes only the size fields in the header: element data are neither moved nor cleared, and the
// object keeps its size. The limit is the room in the object, not the current shape, so a module
// that was made smaller can later be enlarged again within the same object.
int app_mod_resize(int cn, void *mod, int num_x, int num_y, int num_t) {
    // The checks read a copy of the header taken through the object and the
    // new sizes are written under a guard: another process may truncate the
    // module meanwhile.
    ko::datamod::ModHeaderCopy hdr;
    std::int64_t room = 0;
    if (const std::string why = ko::datamod::copy_header(mod, hdr, room); !why.empty()) {
        sv_printf(cn, "! ERROR, %s\n", why.c_str());
        return -1;
    }
    int es = datamod_elem_size(hdr.h2.data_type);
    // An unknown type is counted as 4 bytes per element; with 0 the room checks below would not
    // account for the data at all.
    if (es == 0) es = 4;
    const bool three_d = mod_kind(&hdr) == 1;
    const mod_header &h2 = hdr.h2;
    const mod_header3d &h3 = hdr.h3;
    const char *title = three_d ? h3.title : h2.title;
    // Negative sizes are refused before the conversion to unsigned, where -1 would be stored as
    // 4294967295. Zero is allowed.
    if (num_x < 0 || num_y < 0 || num_t < 0) {
        sv_printf(cn, "! ERROR: Cannot resize data module '%.*s' to (%d, %d, %d)\n",
                  title_len(title), title, num_x, num_y, num_t);
        return -1;
    }
    // Only the size fields are written, from the copy (num_x, num_y and a
    // 3D header's num_t lie next to each other from byte 8).
    auto write_sizes = [&](std::int64_t) {
        const std::uint32_t sizes[3] = {static_cast<std::uint32_t>(num_x),
                                        static_cast<std::uint32_t>(num_y),
                                        static_cast<std::uint32_t>(num_t)};
        // A 3D header gets all three words, 12 bytes. A 2D header gets only the first 8, because
        // it has no frame count and the third word would overwrite whatever follows num_y.
        const std::string why =
            ko::datamod::write_span(mod, offsetof(mod_header, num_x), sizes, three_d ? 12 : 8);
        if (why.empty()) return 0;
        sv_printf(cn, "! ERROR, %s\n", why.c_str());
        return -1;
    };
    if (three_d) {
        // The data start is taken from the module's own header here, whereas the 2D check below
        // uses the fixed header size.
        if (ko::datamod::module_bytes(h3.data_offset, es, num_x, num_y, num_t) > room) {
            sv_printf(cn,
                      "! ERROR: Data module '%.*s' size (%d, %d, %d) too small to resize to (%d, "
                      "%d, %d)\n",
                      title_len(title), title, static_cast<int>(h3.num_x),
                      static_cast<int>(h3.num_y), static_cast<int>(h3.num_t), num_x, num_y, num_t);
            return -1;
        }
        return write_sizes(MOD_HEADER3D_SIZE);
    }
    // Frame counts of 0 and 1 both pass for a 2D module, and neither is stored.
    if (num_t > 1) {
        sv_printf(cn, "! ERROR: Cannot resize a 2-d data module to 3-d (num_t > 1)\n");
        return -1;
    }
    const std::int64_t need = ko::datamod::module_bytes(MOD_HEADER_SIZE, es, num_x, num_y);
    if (need > room) {
        sv_printf(cn,
                  "! ERROR: Data module '%.*s' size (%d, %d) size %zd too small to resize to (%d, "
                  "%d) requires %zd\n",
                  title_len(title), title, static_cast<int>(h2.num_x), static_cast<int>(h2.num_y),
                  static_cast<ssize_t>(room), num_x, num_y, static_cast<ssize_t>(need));
        return -1;
    }
    return write_sizes(MOD_HEADER_SIZE);
}
