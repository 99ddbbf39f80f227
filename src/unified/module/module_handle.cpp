// Headed data modules as unified data handles: the module slots, the open
// and close commands and the read, clear and destroy operations.

#include "unified/module/module_handle.h"

#include "common/string_printf.h"
#include "datamod/access.h"
#include "datamod/img_mod.h"
#include "session_api/session_api.h"
#include "unified/handles/unified.h"
#include "unified/module/app_module.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace ko::module {

ModuleLink::ModuleLink(ModuleLink &&other) noexcept
    : head_(std::exchange(other.head_, nullptr)), mod_(std::exchange(other.mod_, nullptr)) {}

ModuleLink &ModuleLink::operator=(ModuleLink &&other) noexcept {
    if (this != &other) {
        reset();
        head_ = std::exchange(other.head_, nullptr);
        mod_ = std::exchange(other.mod_, nullptr);
    }
    return *this;
}

bool ModuleLink::link(const char *name) {
    reset();
    if (name == nullptr) return false;
    mh_com *head = nullptr;
    void *mod = nullptr;
    if (_os_link(&name, &head, &mod, nullptr, nullptr) != 0) return false;
    head_ = head;
    mod_ = mod;
    return true;
}

void ModuleLink::adopt(mh_com *head, void *mod) {
    reset();
    head_ = head;
    mod_ = mod;
}

void ModuleLink::reset() {
    if (head_) munlink(head_);
    head_ = nullptr;
    mod_ = nullptr;
}

mh_com *ModuleLink::release() {
    mod_ = nullptr;
    return std::exchange(head_, nullptr);
}

ModuleSet::~ModuleSet() {
    for (ModuleLink &l : links_) l.reset();
}

MOD_IMAGE *ModuleSet::make(int cn, const std::string &name, int num_x, int num_y,
                           const char *x_label, const char *y_label, int data_float, Clear clear) {
    mh_com *head = nullptr;
    MOD_IMAGE *m =
        app_mkmod_head(cn, name.c_str(), num_x, num_y, x_label, y_label, data_float, &head);
    if (!m) return nullptr;
    links_.emplace_back().adopt(head, m);
    if (clear == Clear::Zero && !clear_mod_unless_asked_to_end(m)) return nullptr;
    return m;
}

MOD_IMAGE3D *ModuleSet::make3d(int cn, const std::string &name, int num_x, int num_y, int num_t,
                               const char *x_label, const char *y_label, const char *t_label,
                               int data_float, Clear clear, const char *const *row_labels) {
    mh_com *head = nullptr;
    MOD_IMAGE3D *m = app_mkmod3d(cn, name.c_str(), num_x, num_y, num_t, x_label, y_label, t_label,
                                 row_labels, data_float, &head);
    if (!m) return nullptr;
    links_.emplace_back().adopt(head, m);
    if (clear == Clear::Zero && !clear_mod_unless_asked_to_end(m)) return nullptr;
    return m;
}

void *ModuleSet::link(const std::string &name) {
    const char *n = name.c_str();
    mh_com *head = nullptr;
    mh_data *mod = nullptr;
    errno = 0;
    if (_os_link(&n, &head, &mod, nullptr, nullptr) != 0) {
        if (errno == 0) errno = ENOENT;
        return nullptr;
    }
    // An unusable module's link is dropped with the others.
    links_.emplace_back().adopt(head, mod);
    if (vy_mod_check(mod, n) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    return mod;
}

std::string text_problem(std::string_view text, std::size_t max) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\'' || c == '"' || c == '`' || u < 0x20 || u == 0x7F)
            return "holds a quote or a control character";
    }
    if (text.size() > max) return "is longer than " + std::to_string(max) + " characters";
    return {};
}

bool check_module_name(int cn, const char *name) {
    if (name == nullptr || *name == '\0') {
        sv_printf(cn, "! No module name given\n");
        return false;
    }
    const std::string why = text_problem(name, ko::datamod::kMaxNameLength);
    if (why.empty()) return true;
    // A name with control characters is not echoed back to the session.
    if (why.front() == 'h')
        sv_printf(cn, "! Module name %s\n", why.c_str());
    else
        sv_printf(cn, "! Module name '%s' %s\n", name, why.c_str());
    return false;
}

bool check_label(int cn, const char *which, const char *label) {
    if (label == nullptr) return true;
    const std::string why = text_problem(label, kMaxLabelLength);
    if (why.empty()) return true;
    if (why.front() == 'h')
        sv_printf(cn, "! %s label %s\n", which, why.c_str());
    else
        sv_printf(cn, "! %s label '%s' %s\n", which, label, why.c_str());
    return false;
}

} // namespace ko::module

using ko::module::ModView;
using ko::module::range_fits;

namespace {

// One module slot; free while `taken` is false.  Only the main thread takes
// and frees a slot (a worker reads it only while its handle is open), but
// a read on any thread may switch the slot to the object its name gives
// now: `follow` guards img, head and earlier while the slot is taken.
struct ModSlot {
    bool taken = false;
    std::mutex follow;
    void *img = nullptr; // the module's address
    mh_com *head = nullptr;
    int elem_size = 0; // element size of the handle's unified type
    std::string title; // the handle's description, kept while the slot is taken
    // The handle follows the module's name: the name it was opened by, and
    // the shape and type it was opened with.
    std::string name;
    std::int64_t nx = 0, ny = 0, nt = 1;
    std::int32_t type = 0;
    bool three_d = false;
    // Links of objects the name gave before: kept until the slot is freed,
    // so that a read still under way on another thread never loses its
    // mapping.
    std::vector<mh_com *> earlier;
};

std::array<ModSlot, MODULE_SLOTS> mod_ptrs;

ModSlot *slot_of(int path) {
    if (path < 1 || path >= MODULE_SLOTS) return nullptr;
    ModSlot &s = mod_ptrs[static_cast<std::size_t>(path)];
    return s.taken ? &s : nullptr;
}

void free_slot(ModSlot &s) {
    {
        std::lock_guard lock(s.follow);
        if (s.head) munlink(s.head);
        for (mh_com *h : s.earlier) munlink(h);
        s.earlier.clear();
        s.img = nullptr;
        s.head = nullptr;
    }
    s.taken = false;
    s.elem_size = 0;
    s.title.clear();
    s.name.clear();
}

std::string shape_text(bool three_d, std::int64_t nx, std::int64_t ny, std::int64_t nt,
                       std::int32_t type) {
    const auto ll = [](std::int64_t v) { return static_cast<long long>(v); };
    return three_d ? ko::string_printf("(%lld, %lld, %lld) of data type %d", ll(nx), ll(ny), ll(nt),
                                       static_cast<int>(type))
                   : ko::string_printf("(%lld, %lld) of data type %d", ll(nx), ll(ny),
                                       static_cast<int>(type));
}

// A handle reads the module of its name: when the name gives another
// object now (the module was removed and made again), the slot takes that
// object if it is whole and of the shape and type the handle was opened
// with.  Empty when the slot's module is the one of its name, with `img` the
// address to read it at; else why the handle cannot read (the module is
// gone, or was made again otherwise).  Safe on any thread: reads of one
// handle on several threads (a worker's under the handle's lock, the main
// thread's without) switch the slot one at a time.
std::string follow_name(ModSlot &s, void *&img) {
    std::lock_guard lock(s.follow);
    img = s.img;
    if (ko::datamod::mapping_still_named(s.img)) return {};
    ko::module::ModuleLink link;
    if (!link.link(s.name.c_str()))
        return ko::string_printf("module '%s' was removed since the handle opened it (%s)",
                                 s.name.c_str(), ko::datamod::link_refusal(s.name.c_str()).c_str());
    std::string why;
    const std::optional<ModView> v = ko::module::view_module(link.mod(), s.name, &why);
    if (!v)
        return ko::string_printf("module '%s' was removed and made again, but %s", s.name.c_str(),
                                 why.c_str());
    if (v->three_d != s.three_d || v->type != s.type || v->nx != s.nx || v->ny != s.ny ||
        v->nt != s.nt)
        return ko::string_printf(
            "module '%s' was removed and made again with the shape %s, not the %s the handle was "
            "opened with: close the handle and open the module again",
            s.name.c_str(), shape_text(v->three_d, v->nx, v->ny, v->nt, v->type).c_str(),
            shape_text(s.three_d, s.nx, s.ny, s.nt, s.type).c_str());
    try {
        s.earlier.push_back(s.head);
    } catch (const std::bad_alloc &) {
        return "out of memory";
    }
    s.img = link.mod();
    s.head = link.release();
    img = s.img;
    return {};
}

int unified_type_of(std::int32_t data_type) {
    switch (data_type) {
    case DATA_LONG:
        return UNIF_LONG;
    case DATA_FLOAT:
        return UNIF_FLOAT;
    case DATA_DOUBLE:
        return UNIF_DOUBLE;
    default:
        return UNIF_NONE;
    }
}

enum class Op { read, clear };

// The view of a slot's module for one operation, with every check of the
// region; nullopt after a line on the standard error stream.
std::optional<ModView> checked_view(Op op, bool three_d, int path, int x, int y, int t, int dx,
                                    int dy, int dt) {
    const char *fn = op == Op::read ? "module_read" : "mod_clear";
    ModSlot *s = slot_of(path);
    if (!s) {
        std::fprintf(stderr, "Invalid path sent to %s value %d\n", fn, path);
        return std::nullopt;
    }
    void *img = nullptr;
    std::string why = follow_name(*s, img);
    if (!why.empty()) {
        std::fprintf(stderr, "%s: %s\n", fn, why.c_str());
        // Told to the session the read or clear is for (not the one that
        // opened the handle, which may be another, waiting for no line).
        if (const int to = unif_reading_session(); to >= 0) sv_printf(to, "! %s\n", why.c_str());
        return std::nullopt;
    }
    std::optional<ModView> v = ko::module::view_module(img, s->title, &why);
    if (!v) {
        std::fprintf(stderr, "%s: %s\n", fn, why.c_str());
        return std::nullopt;
    }
    if (unified_type_of(v->type) == UNIF_NONE) {
        std::fprintf(stderr, "Invalid data type in module_read, type %d\n", v->type);
        return std::nullopt;
    }
    if (v->es != s->elem_size) {
        std::fprintf(stderr, "%s: module '%s' changed its data type to %d since it was opened\n",
                     fn, s->title.c_str(), v->type);
        return std::nullopt;
    }
    bool ok = range_fits(x, dx, v->nx) && range_fits(y, dy, v->ny);
    if (three_d) ok = ok && range_fits(t, dt, v->nt);
    if (!ok) {
        std::fprintf(stderr,
                     "%s: region (%d, %d, %d) for (%d, %d, %d) lies outside module '%s' (%lld, "
                     "%lld, %lld)\n",
                     fn, x, y, t, dx, dy, dt, s->title.c_str(), static_cast<long long>(v->nx),
                     static_cast<long long>(v->ny), static_cast<long long>(v->nt));
        return std::nullopt;
    }
    return v;
}

// Rows of one frame, through the module access calls; false after a line
// on the standard error stream (the module shrank or shared memory is full).
bool copy_rows(const ModView &v, std::byte *&out, int x, int y, int t, int dx, int dy) {
    const std::int64_t row = std::int64_t{dx} * v.es;
    // Whole rows lie next to each other: one read for the frame's block.
    const bool whole = x == 0 && dx == v.nx;
    for (int j = 0; j < dy; whole ? j = dy : ++j) {
        const std::int64_t bytes = whole ? row * dy : row;
        const std::string why = v.read(v.offset_of(x, std::int64_t{y} + j, t), out, bytes);
        if (!why.empty()) {
            std::fprintf(stderr, "module_read: %s\n", why.c_str());
            return false;
        }
        out += bytes;
    }
    return true;
}

// The same for a clear; a large one asks the command's stop as it goes, and
// one stopped says so to the session it runs for.
bool zero_rows(const ModView &v, int x, int y, int t, int dx, int dy) {
    const std::int64_t row = std::int64_t{dx} * v.es;
    const bool whole = x == 0 && dx == v.nx;
    for (int j = 0; j < dy; whole ? j = dy : ++j) {
        std::string why;
        if (!v.zero_unless_asked_to_end(v.offset_of(x, std::int64_t{y} + j, t),
                                        whole ? row * dy : row, &why)) {
            if (const int cn = unif_reading_session(); cn >= 0)
                sv_printf(cn, "! STOPPED By ^c: the clear was given up\n");
            return false;
        }
        if (!why.empty()) {
            std::fprintf(stderr, "mod_clear: %s\n", why.c_str());
            return false;
        }
    }
    return true;
}

int open_failed(ModSlot &s) {
    free_slot(s);
    return -1;
}

} // namespace

int module_read(int path, void *to, int x, int y, int, int dx, int dy, int) {
    auto v = checked_view(Op::read, false, path, x, y, 0, dx, dy, 1);
    if (!v) return -1;
    auto *out = static_cast<std::byte *>(to);
    // A 2D module has one frame: its rows are read as frame 0.
    return copy_rows(*v, out, x, y, 0, dx, dy) ? 0 : -1;
}

int module_read3d(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    auto v = checked_view(Op::read, true, path, x, y, t, dx, dy, dt);
    if (!v) return -1;
    auto *out = static_cast<std::byte *>(to);
    for (int k = 0; k < dt; ++k)
        if (!copy_rows(*v, out, x, y, t + k, dx, dy)) return -1;
    return 0;
}

int mod_clear(int path, int x, int y, int, int dx, int dy, int) {
    auto v = checked_view(Op::clear, false, path, x, y, 0, dx, dy, 1);
    if (!v) return -1;
    return zero_rows(*v, x, y, 0, dx, dy) ? 0 : -1;
}

int mod_clear3d(int path, int x, int y, int t, int dx, int dy, int dt) {
    auto v = checked_view(Op::clear, true, path, x, y, t, dx, dy, dt);
    if (!v) return -1;
    for (int k = 0; k < dt; ++k)
        if (!zero_rows(*v, x, y, t + k, dx, dy)) return -1;
    return 0;
}

void module_destroy(int path, int) {
    ModSlot *s = slot_of(path);
    if (!s || !s->head) {
        std::fprintf(stderr, "Invalid path sent to module_destroy value %d\n", path);
        return;
    }
    free_slot(*s);
}

int module_slots_in_use() {
    int n = 0;
    for (const ModSlot &s : mod_ptrs) n += s.taken;
    return n;
}

bool module_region_hold(int handle, int x, int y, int t, int dx, int dy, int dt,
                        ModuleRegionHeld *out) {
    const _unif_open_tbl *rec = unif_get_handle(handle);
    if (!rec || rec->destroy != module_destroy || dx < 1 || dy < 1 || dt < 1) return false;
    const bool three_d = rec->read == module_read3d;
    ModSlot *s = slot_of(rec->path);
    // A module its name no longer gives is left to the read, which says why.
    void *img = nullptr;
    if (!s || !follow_name(*s, img).empty()) return false;
    std::optional<ModView> v = ko::module::view_module(img, s->title, nullptr);
    if (!v || unified_type_of(v->type) == UNIF_NONE || v->es != s->elem_size) return false;
    if (!three_d && (t != 0 || dt != 1)) return false;
    if (!range_fits(x, dx, v->nx) || !range_fits(y, dy, v->ny) || !range_fits(t, dt, v->nt))
        return false;
    const std::int64_t first = v->offset_of(x, y, t);
    const std::int64_t end =
        v->offset_of(std::int64_t{x} + dx - 1, std::int64_t{y} + dy - 1, std::int64_t{t} + dt - 1) +
        v->es;
    out->bytes = v->hold_resident(first, end - first);
    if (!out->bytes) return false;
    out->offset = first;
    out->row_pitch = v->nx * v->es;
    out->plane_pitch = v->nx * v->ny * v->es;
    return true;
}

int module_open(int cn, const char *modname, int header) {
    if (!header) {
        sv_printf(
            cn, "! Only headed modules accepted at the moment, please specify headed qualifier\n");
        return -1;
    }
    int path = 0;
    for (int i = 1; i < MODULE_SLOTS && path == 0; ++i) {
        if (!mod_ptrs[static_cast<std::size_t>(i)].taken) path = i;
    }
    if (path == 0) {
        sv_printf(cn, "! ERROR: no free module paths, please close some \n");
        return -1;
    }
    ko::module::ModuleLink link;
    if (!link.link(modname)) {
        // Why: gone, cut below any header, or what the system said.
        sv_printf(cn, "! Cannot open path to module %s: %s\n", modname ? modname : "",
                  ko::datamod::link_refusal(modname).c_str());
        return -1;
    }
    // Every header field comes from one copy taken through the object: another
    // process may truncate the module at any moment.
    ko::datamod::ModHeaderCopy hdr;
    std::int64_t room = 0;
    std::string why = ko::datamod::copy_header(link.mod(), hdr, room);
    if (why.empty() && room < 8) { // not even the type words
        why = ko::datamod::check_module(nullptr, room, modname ? modname : "");
    }
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    const std::int32_t type = hdr.h2.data_type;
    const int utype = unified_type_of(type);
    const std::uint32_t kind = mod_kind(&hdr);
    if (kind > 1) {
        sv_printf(cn, "! ERROR: module '%s' has an unknown header kind %u\n", modname,
                  static_cast<unsigned>(kind));
        return -1;
    }
    // A module cut below its header (or its data) is too short, whatever
    // type the part left of it shows.
    if (why = ko::datamod::check_module(&hdr, room, modname); !why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    if (utype == UNIF_NONE) {
        sv_printf(cn,
                  "! Cannot handle module data type %d: module '%s' is of another type (1 "
                  "32-bit integer, 3 float or 4 double can be opened)\n",
                  type, modname);
        return -1;
    }
    std::optional<ModView> v = ko::module::view_module(link.mod(), modname, &why);
    if (!v) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    const bool three_d = kind == 1;
    const char *title = three_d ? hdr.h3.title : hdr.h2.title;

    // The slot is filled before the handle exists, so a reader that gets the
    // handle number always finds its module.
    ModSlot &s = mod_ptrs[static_cast<std::size_t>(path)];
    try {
        s.title.assign(title, strnlen(title, MOD_LABEL_LEN));
    } catch (const std::bad_alloc &) {
        sv_printf(cn, "! Insufficient memory to open module '%s'\n", modname);
        return -1;
    }
    s.elem_size = bytesizeof[static_cast<std::size_t>(utype)];
    try {
        s.name = modname;
    } catch (const std::bad_alloc &) {
        sv_printf(cn, "! Insufficient memory to open module '%s'\n", modname);
        s.title.clear();
        return -1;
    }
    s.nx = v->nx;
    s.ny = v->ny;
    s.nt = v->nt;
    s.type = v->type;
    s.three_d = v->three_d;
    {
        std::lock_guard lock(s.follow);
        s.img = link.mod();
        s.head = link.release();
    }
    s.taken = true;
    const int handle =
        unified_open(cn, path, static_cast<unsigned>(v->nx), static_cast<unsigned>(v->ny),
                     static_cast<unsigned>(v->nt), utype, s.title.c_str(),
                     three_d ? module_read3d : module_read, module_destroy, nullptr, nullptr,
                     nullptr, three_d ? mod_clear3d : mod_clear, nullptr, nullptr);
    if (handle < 0) {
        sv_printf(cn, "! ERROR, run out of unified handles\n");
        return open_failed(s);
    }
    return handle;
}

int module_close(int cn, int handle) {
    const _unif_open_tbl *rec = unif_get_handle(handle);
    if (!rec) {
        std::fprintf(stderr, "Invalid path sent to module_destroy value %d\n",
                     unif_handle2path(handle));
        return 0;
    }
    if (rec->destroy != module_destroy) {
        sv_printf(cn, "! Handle %d is not a module handle\n", handle);
        return -1;
    }
    const int path = rec->path;
    // The handle goes first: that waits for a read in progress on a worker
    // thread, so the module is never unmapped under it.
    unified_close(handle);
    ModSlot *s = slot_of(path);
    if (!s || !s->head) {
        std::fprintf(stderr, "Invalid path sent to module_destroy value %d\n", path);
        return 0;
    }
    free_slot(*s);
    return 0;
}
