// The volume reader and the module writer of the maths commands.

#include "maths/umaths.h"

#include "datamod/access.h"
#include "datamod/img_mod.h"
#include "session_api/session_api.h"
#include "unified/handles/unified.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <vector>

// ---- Reader ----

namespace {

// The buffers kept between readers: two, since a command may read two
// handles at once.  Readers run on the main thread; the lock keeps the
// hand-over sound from any other.
std::mutex kept_lock;
ko::mapping kept[2];

// Private anonymous memory, in huge pages where the system gives them, so
// that a buffer of hundreds of megabytes costs a few hundred page faults
// rather than tens of thousands.  Empty on failure.
ko::mapping fresh_buffer(std::size_t bytes) {
    void *p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return {};
    ::madvise(p, bytes, MADV_HUGEPAGE);
    return ko::mapping(p, bytes);
}

} // namespace

void UMathsBuffer::reset() {
    if (!m_) return;
    ko::mapping old;
    {
        std::lock_guard<std::mutex> g(kept_lock);
        // The latest buffers are kept: the next command is most likely the
        // same shape as the last one.
        old = std::move(kept[1]);
        kept[1] = std::move(kept[0]);
        kept[0] = std::move(m_);
    }
}

UMathsBuffer umaths_buffer(std::size_t bytes) {
    ko::mapping old[2];
    {
        std::lock_guard<std::mutex> g(kept_lock);
        for (auto &k : kept)
            if (k && k.size() == bytes) return UMathsBuffer(std::move(k));
        for (int i = 0; i < 2; ++i) old[i] = std::move(kept[i]);
    }
    // Kept buffers of other sizes are unmapped before the new one is made,
    // so they never stand in its way.
    for (auto &o : old) o.reset();
    return UMathsBuffer(fresh_buffer(bytes));
}

int umaths_start_any(int cn, std::int64_t x, std::int64_t y, std::int64_t t, std::int64_t dx,
                     std::int64_t dy, std::int64_t dt, int handle, UMaths *ctl, int quiet,
                     int all_types, std::int64_t max_bytes) {
    ctl->ptr.reset();
    ctl->quiet = quiet != 0;
    const int nx = unified_get_nx(handle);
    const int ny = unified_get_ny(handle);
    // A handle without a frame axis has one frame.
    const int nt = std::max(unified_get_nt(handle), 1);
    const int type = unified_get_type(handle);
    const int elem_size = unified_get_bsize(handle);
    if (nx < 0) {
        sv_printf(cn, "! Invalid unified handle\n");
        return -1;
    }
    if (x < 0 || y < 0 || t < 0 || dx < 1 || dy < 1 || dt < 1 || x + dx > nx || y + dy > ny ||
        t + dt > nt) {
        sv_printf(cn,
                  "! ERROR: Requested region (%lld, %lld, %lld) + (%lld, %lld, %lld) does not fit "
                  "in memory (%d, %d, %d)\n",
                  static_cast<long long>(x), static_cast<long long>(y), static_cast<long long>(t),
                  static_cast<long long>(dx), static_cast<long long>(dy),
                  static_cast<long long>(dt), nx, ny, nt);
        return -1;
    }
    if (!all_types && type != 3 && type != 4 && type != 6) {
        sv_printf(cn, "! Can only handle float or long and some double data for umaths\n");
        return -1;
    }
    if (elem_size < 1) {
        sv_printf(cn, "! Can only handle float or long and some double data for umaths\n");
        return -1;
    }
    // A module's region whose pages are all in memory is read in place:
    // rows are pointers into the mapping, under a guard for the reader's
    // life.  Any other region is copied into the buffer, as much of it at
    // a time as the buffer holds.
    ctl->held.reset();
    ctl->mem = nullptr;
    ModuleRegionHeld in_memory;
    if (module_region_hold(handle, static_cast<int>(x), static_cast<int>(y), static_cast<int>(t),
                           static_cast<int>(dx), static_cast<int>(dy), static_cast<int>(dt),
                           &in_memory)) {
        ctl->held = std::move(in_memory.bytes);
        ctl->mem = ctl->held->bytes().at_offset(in_memory.offset);
        ctl->row_pitch = in_memory.row_pitch;
        ctl->plane_pitch = in_memory.plane_pitch;
    }
    // The region now lies inside the handle, so every extent fits an int;
    // the products are formed in 64 bits.  A region read in place is handed
    // out in the same blocks as the buffer would hold.
    const std::int64_t plane = dx * dy;
    std::int64_t size = std::min(plane * dt, max_bytes / elem_size);
    std::int64_t planes = 0, lines = 0, elems = 0;
    for (;;) {
        planes = size / plane;
        if (planes >= 1) {
            lines = 0;
            elems = planes * plane;
        } else {
            lines = size / dx;
            elems = lines * dx;
        }
        if (elems < dx) {
            ctl->held.reset();
            ctl->mem = nullptr;
            sv_printf(cn, "! Insufficient memory to make a buffer for umaths\n");
            return -1;
        }
        ctl->buffer_bytes = elems * elem_size;
        if (ctl->mem) break;
        ctl->ptr = umaths_buffer(static_cast<std::size_t>(elems * elem_size));
        if (ctl->ptr) break;
        size = elems / 2;
        if (size < dx) {
            sv_printf(cn, "! Insufficient memory to make a buffer for umaths\n");
            return -1;
        }
    }
    ctl->current_line = -1;
    ctl->current_plane = -1;
    ctl->x = static_cast<int>(x);
    ctl->y = static_cast<int>(y);
    ctl->t = static_cast<int>(t);
    ctl->dx = static_cast<int>(dx);
    ctl->dy = static_cast<int>(dy);
    ctl->dt = static_cast<int>(dt);
    ctl->elem_size = elem_size;
    ctl->utype = type;
    ctl->num_lines = static_cast<int>(lines);
    ctl->num_planes = static_cast<int>(planes);
    ctl->handle = handle;
    ctl->reads = 0;
    if (!ctl->quiet)
        sv_printf(cn, "# umaths_start gives num_lines = %d, num_planes = %d\n", ctl->num_lines,
                  ctl->num_planes);
    return 0;
}

int umaths_start(int cn, std::int64_t x, std::int64_t y, std::int64_t t, std::int64_t dx,
                 std::int64_t dy, std::int64_t dt, int handle, UMaths *ctl, int quiet,
                 std::int64_t max_bytes) {
    return umaths_start_any(cn, x, y, t, dx, dy, dt, handle, ctl, quiet, 0, max_bytes);
}

int umaths_start_region(int cn, const UMathsRegion &r, UMaths *ctl, int quiet, int all_types,
                        std::int64_t max_bytes) {
    return umaths_start_any(cn, r.x(), r.y(), r.t(), r.dx(), r.dy(), r.dt(), r.handle, ctl, quiet,
                            all_types, max_bytes);
}

const void *umaths_get_rows(int cn, int row, int plane, UMaths *ctl, int *count,
                            std::int64_t *pitch) {
    if ((!ctl->ptr && !ctl->mem) || row < 0 || row >= ctl->dy || plane < 0 || plane >= ctl->dt) {
        sv_printf(cn, "! Attempt to read illegal row %d, plane %d\n", row, plane);
        return nullptr;
    }
    const std::int64_t dx = ctl->dx, dy = ctl->dy;
    const std::int64_t es = ctl->elem_size;
    // Rows in the buffer lie one after another; in place, as in the module.
    const std::int64_t rp = ctl->mem ? ctl->row_pitch : dx * es;
    const std::int64_t pp = ctl->mem ? ctl->plane_pitch : dy * dx * es;
    *pitch = rp;
    // The block from (first_row, first_plane) on: in the buffer, its start.
    const auto block = [&](int first_row, int first_plane) {
        return ctl->mem ? ctl->mem + std::int64_t{first_plane} * pp + std::int64_t{first_row} * rp
                        : ctl->ptr.bytes();
    };
    if (ctl->num_planes > 0) {
        *count = ctl->dy - row;
        if (ctl->current_plane >= 0 && plane >= ctl->current_plane &&
            plane < ctl->current_plane + ctl->num_planes)
            return block(0, ctl->current_plane) + (std::int64_t{plane} - ctl->current_plane) * pp +
                   row * rp;
        const int n = std::min(ctl->num_planes, ctl->dt - plane);
        if (!ctl->quiet) sv_printf(cn, "# Reading %d planes from handle %d \n", n, ctl->handle);
        ctl->current_plane = -1;
        ++ctl->reads;
        if (!ctl->mem && app_unified_read(cn, ctl->handle, ctl->ptr.bytes(), ctl->x, ctl->y,
                                          ctl->t + plane, ctl->dx, ctl->dy, n) < 0)
            return nullptr;
        ctl->current_plane = plane;
        return block(0, plane) + row * rp;
    }
    if (plane == ctl->current_plane && ctl->current_line >= 0 && row >= ctl->current_line &&
        row < ctl->current_line + ctl->num_lines) {
        *count = ctl->current_line + ctl->num_lines - row;
        if (*count > ctl->dy - row) *count = ctl->dy - row;
        return block(ctl->current_line, plane) + (std::int64_t{row} - ctl->current_line) * rp;
    }
    const int n = std::min(ctl->num_lines, ctl->dy - row);
    if (!ctl->quiet) sv_printf(cn, "# Reading %d lines \n", n);
    ctl->current_plane = -1;
    ctl->current_line = -1;
    ++ctl->reads;
    if (!ctl->mem && app_unified_read(cn, ctl->handle, ctl->ptr.bytes(), ctl->x, ctl->y + row,
                                      ctl->t + plane, ctl->dx, n, 1) < 0)
        return nullptr;
    ctl->current_plane = plane;
    ctl->current_line = row;
    *count = n;
    return block(row, plane);
}

const void *umaths_get_line(int cn, int row, int plane, UMaths *ctl) {
    int count = 0;
    std::int64_t pitch = 0;
    return umaths_get_rows(cn, row, plane, ctl, &count, &pitch);
}

int umaths_read_apart(int cn, UMaths *ctl, const UMathsOutput &out) {
    if (!ctl->mem || !out.link || !ctl->held->bytes().view().same_module(out.view)) return 0;
    ctl->held.reset();
    ctl->mem = nullptr;
    ctl->current_line = -1;
    ctl->current_plane = -1;
    ctl->ptr = umaths_buffer(static_cast<std::size_t>(ctl->buffer_bytes));
    if (ctl->ptr) return 0;
    sv_printf(cn, "! Insufficient memory to make a buffer for umaths\n");
    return -1;
}

bool UMaths::finish(int cn) {
    if (!held) return true;
    const std::string why = held->finish();
    held.reset();
    mem = nullptr;
    if (why.empty()) return true;
    sv_printf(cn, "! %s\n", why.c_str());
    return false;
}

// ---- Writer ----

int umaths_data_type(int data_float) {
    return data_float == 0 ? DATA_LONG : data_float == 2 ? DATA_DOUBLE : DATA_FLOAT;
}

bool umaths_module_output_only(int cn, const UMathsOutputSpec &spec) {
    if (spec.module && !spec.detfile && !spec.qm200 && !spec.mem0) return true;
    sv_printf(cn, "! Only support module mode output at the moment\n");
    return false;
}

UMathsOutput::~UMathsOutput() {
    held.reset();
}

namespace {

// The extent a module needs for a result and its offsets, in 64 bits: a
// result and its offsets must still fit a module.  A 2D module holds the
// planes of a result one below the other.
struct OutputNeed {
    std::int64_t x = 0, y = 0, t = 0;
    std::int64_t y_2d = 0;
};

OutputNeed output_need(const UMathsOutput &ctl) {
    OutputNeed n;
    n.x = std::int64_t{ctl.nx} + ctl.start_x;
    n.y = std::int64_t{ctl.ny} + ctl.start_y;
    n.t = std::int64_t{ctl.nt} + ctl.start_t;
    n.y_2d = std::int64_t{ctl.start_y} + std::int64_t{ctl.ny} * ctl.nt;
    return n;
}

bool offsets_not_negative(int cn, const UMathsOutput &ctl) {
    if (ctl.start_x >= 0 && ctl.start_y >= 0 && ctl.start_t >= 0) return true;
    const char *which = ctl.start_x < 0 ? "start-x" : ctl.start_y < 0 ? "start-y" : "start-t";
    const int v = ctl.start_x < 0 ? ctl.start_x : ctl.start_y < 0 ? ctl.start_y : ctl.start_t;
    sv_printf(cn, "! Output offset %s must not be negative, not %d\n", which, v);
    return false;
}

// Makes the missing module: 2D for a result of one plane without start-t,
// else 3D.  False after an error line.
bool make_output_module(int cn, const UMathsOutputSpec &spec, UMathsOutput *ctl,
                        const OutputNeed &need, int want) {
    const char *name = ctl->name.c_str();
    if (ctl->rw_mode == RW_ReadWrite) {
        sv_printf(cn,
                  "! UMATHS OUTPUT, specified Read then write, but cannot link to module '%s'\n",
                  name);
        return false;
    }
    if (need.x > INT32_MAX || need.y > INT32_MAX || need.t > INT32_MAX) {
        sv_printf(cn, "! Module '%s' would be too large (%lld, %lld, %lld)\n", name,
                  static_cast<long long>(need.x), static_cast<long long>(need.y),
                  static_cast<long long>(need.t));
        return false;
    }
    mh_com *head = nullptr;
    void *mod = nullptr;
    if (!spec.has_start_t && ctl->nt < 2) {
        sv_printf(cn, "# Module '%s' not found, making it as 2D module\n", name);
        const auto rq = ko::datamod::make_request(name, static_cast<int>(need.x),
                                                  static_cast<int>(need.y), "X", "Y", want);
        // Held by umaths_start_output_spec once checked, as a linked one.
        const auto r = ko::datamod::make_module(rq, &head);
        if (r.status != ko::datamod::MakeStatus::created &&
            r.status != ko::datamod::MakeStatus::existed) {
            sv_printf(cn, "! Cannot create data module \"%s\", errno = %d.\n", name, errno);
            return false;
        }
        mod = r.mod;
    } else {
        sv_printf(cn, "# Module '%s' not found, making it as 3D module\n", name);
        // Held by umaths_start_output_spec once checked.
        mod = app_mkmod3d(cn, name, static_cast<int>(need.x), static_cast<int>(need.y),
                          static_cast<int>(need.t), "X", "y", "T", nullptr, ctl->data_float, &head);
        if (!mod) return false;
    }
    ctl->link.adopt(head, mod);
    return true;
}

// The module's dimensions, size and type against the result.  False after
// an error line.
bool check_output_module(int cn, const UMathsOutput &ctl, const ko::module::ModView &view,
                         const OutputNeed &need, int want) {
    const char *name = ctl.name.c_str();
    if (!view.three_d) {
        if (ctl.start_t != 0) {
            sv_printf(cn, "! Module '%s' is  only 2D, do not specify start t\n", name);
            return false;
        }
        if (view.nx < need.x || view.ny < need.y_2d) {
            sv_printf(cn,
                      "! Error, module '%s' exists but is too small (%lld,%lld)\n! Require at "
                      "least (%lld, %lld)\n",
                      name, static_cast<long long>(view.nx), static_cast<long long>(view.ny),
                      static_cast<long long>(need.x), static_cast<long long>(need.y_2d));
            return false;
        }
    } else if (view.nx < need.x || view.ny < need.y || view.nt < need.t) {
        sv_printf(cn,
                  "! Error, module '%s' exists but is too small (%lld,%lld,%lld)\n! Require at "
                  "least (%lld, %lld,%lld)\n",
                  name, static_cast<long long>(view.nx), static_cast<long long>(view.ny),
                  static_cast<long long>(view.nt), static_cast<long long>(need.x),
                  static_cast<long long>(need.y), static_cast<long long>(need.t));
        return false;
    }
    if (view.type != want) {
        sv_printf(cn, "! Error, module '%s' exists but is wrong data type %d not %d\n", name,
                  view.type, want);
        return false;
    }
    return true;
}

// The pages the result goes to are made now (a full shared-memory file
// system is a refusal here, not a fault later), from its first element to
// its last.  False after an error line.
bool reserve_output_pages(int cn, UMathsOutput &ctl, const ko::module::ModView &view,
                          const OutputNeed &need) {
    const std::int64_t first = view.offset_of(ctl.start_x, ctl.start_y, ctl.start_t);
    const std::int64_t last = view.three_d ? view.offset_of(need.x - 1, need.y - 1, need.t - 1)
                                           : view.offset_of(need.x - 1, need.y_2d - 1, 0);
    std::string why = view.reserve(first, last + view.es - first);
    if (why.empty()) {
        // The pages go into this process's mapping now, in one call, rather
        // than by a fault at the first write of each (a module linked
        // afresh has none of them mapped).  Where the call is unknown the
        // writes map them as before.
        // A mapping held from an earlier command has its pages in place.
        if (!ctl.pages_held) view.map_pages(first, last + view.es - first, true);
        // The result is written in place under a guard kept until the
        // writer stops.
        ctl.held = view.hold(first, last + view.es - first, &why);
        if (ctl.held) return true;
    }
    sv_printf(cn, "! %s\n", why.c_str());
    return false;
}

} // namespace

int umaths_start_output_spec(int cn, const UMathsOutputSpec &spec, int nx, int ny, int nt,
                             UMathsOutput *ctl, RWMode rw_mode, int data_float,
                             const char *mod_suffix) {
    const int want = umaths_data_type(data_float);
    if (!umaths_module_output_only(cn, spec)) return -1;
    ctl->held.reset();
    ctl->link.reset();
    ctl->type = UMO_Module;
    ctl->name = spec.name;
    if (mod_suffix) ctl->name += mod_suffix;
    ctl->start_x = spec.start_x;
    ctl->start_y = spec.start_y;
    ctl->start_t = spec.start_t;
    ctl->nx = nx;
    ctl->ny = ny;
    ctl->nt = nt;
    ctl->data_float = data_float;
    ctl->rw_mode = rw_mode;
    if (!offsets_not_negative(cn, *ctl)) return -1;
    if (!ko::module::check_module_name(cn, ctl->name.c_str())) return -1;
    const OutputNeed need = output_need(*ctl);
    // Held by hold_mapping below, once the module is checked.
    if (!ctl->link.link(ctl->name.c_str()) && !make_output_module(cn, spec, ctl, need, want))
        return -1;
    std::string why;
    auto view = ko::module::view_module(ctl->link.mod(), ctl->name.c_str(), &why);
    if (!view) {
        sv_printf(cn, "! %s\n", why.c_str());
        ctl->link.reset();
        return -1;
    }
    ctl->view = *view;
    if (!check_output_module(cn, *ctl, *view, need, want)) {
        ctl->link.reset();
        return -1;
    }
    // Scripts write the same destinations again and again: the next
    // command finds the mapping with its pages in place.
    ctl->pages_held = ko::datamod::hold_mapping(ctl->link.head());
    if (!reserve_output_pages(cn, *ctl, *view, need)) {
        ctl->link.reset();
        return -1;
    }
    ctl->full_x = static_cast<int>(view->nx);
    ctl->full_y = static_cast<int>(view->ny);
    ctl->full_t = static_cast<int>(view->nt);
    return 0;
}

void *umaths_get_output(int cn, int row, int plane, UMathsOutput *ctl) {
    if (ctl->type != UMO_Module || !ctl->link) {
        sv_printf(cn, "! Unknown output type %d\n", static_cast<int>(ctl->type));
        return nullptr;
    }
    if (!ctl->held) {
        sv_printf(cn, "! Unknown output type %d\n", static_cast<int>(ctl->type));
        return nullptr;
    }
    const ko::module::ModView &v = ctl->view;
    std::int64_t line = 0, frame = 0;
    if (v.three_d) {
        line = std::int64_t{ctl->start_y} + row;
        frame = std::int64_t{ctl->start_t} + plane;
        if (row < 0 || plane < 0 || line >= v.ny || frame >= v.nt) {
            sv_printf(cn, "! Tried to write past end of image\n");
            return nullptr;
        }
    } else {
        line = std::int64_t{ctl->start_y} + row + std::int64_t{plane} * ctl->ny;
        if (row < 0 || plane < 0 || line >= v.ny) {
            sv_printf(cn, "! Tried to write past end of image\n");
            return nullptr;
        }
    }
    return ctl->held->bytes().at(ctl->start_x, line, frame);
}

int umaths_stop_output(int cn, UMathsOutput *ctl) {
    if (ctl->type == UMO_Unused) return 0;
    if (ctl->type != UMO_Module) return -1;
    // A module cut short while the result went in: the writes from the
    // fault on went nowhere.
    const std::string why = ctl->held ? ctl->held->finish() : std::string();
    ctl->held.reset();
    if (!why.empty()) {
        sv_printf(cn, "! %s\n", why.c_str());
        ctl->link.reset();
        ctl->type = UMO_Unused;
        return -1;
    }
    ctl->link.reset();
    ctl->type = UMO_Unused;
    return 0;
}
