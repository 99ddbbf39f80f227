// The unified handle table: open, close, region checks, the locked read,
// clear with its notifications, enable and disable, the status line, and the
// small commands that query and operate handles.  See unified.h for the
// threading rules.

#include "unified/handles/unified.h"

#include "session_api/session_api.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

// Keeps a fixed table of data sources, where a handle is simply the index of a slot. An owner
// registers its functions with unified_open; reads, clears and enable or disable requests then
// check the handle and pass the owner's path to those functions. A slot's mutex is held while the
// slot is filled, resized, freed or read, so a region that passed its check still fits when the
// read runs. Closing frees the slot first and calls the owner's destroy afterwards.
unsigned int unif_max_mem = 0x20000;

namespace {

// Only the main thread changes the table; it does so with the slot's mutex
// held, which is what readers on other threads take.
std::array<_unif_open_tbl, UNIF_MAX_HANDLES> opentbl;

// Null entries are free. Removal leaves a gap that the next registration fills, so the calling
// order is the order of entries, not of registration.
std::array<unif_clear_callback_fn, UNIF_MAX_CLEAR_CALLBACKS> clear_callback{};

bool in_range(int handle) {
    return handle >= 0 && handle < UNIF_MAX_HANDLES;
}

// Valid handle, read on the main thread (which alone changes `valid`) or with
// the slot's mutex held.
_unif_open_tbl *valid_slot(int handle) {
    // Comes before the indexing, as a negative handle cast to size_t would point far outside the
    // table.
    if (!in_range(handle)) return nullptr;
    _unif_open_tbl &rec = opentbl[static_cast<std::size_t>(handle)];
    return rec.valid ? &rec : nullptr;
}

// Prints the request and then the real size; what is the word naming the request, such as
// app-read.
void boundary_message(int cn, const char *what, int x, int y, int t, int dx, int dy, int dt,
                      const _unif_open_tbl &rec) {
    sv_printf(cn,
              "! This %s request does not lie within the boundaries of the image, read (%d, %d, "
              "%d) for (%d, %d, %d)\n",
              what, x, y, t, dx, dy, dt);
    sv_printf(cn, "# The size of the image is %dx%dx%d.\n", rec.nx, rec.ny, rec.nt);
}

// Origin plus extent inside [0, n], with the arguments taken as unsigned
// 32-bit values and the sum formed without wrapping.
bool inside(int origin, int extent, int n) {
    // A negative origin becomes a huge number and fails: -1 turns into 4294967295. With origin 10,
    // extent -1 and n = 20 the 64-bit sum is 4294967305 and is refused, where a 32-bit sum would
    // wrap to 9 and pass. An extent of 0 does pass, and unified_check_region deals with it.
    const std::uint64_t o = static_cast<std::uint32_t>(origin);
    const std::uint64_t e = static_cast<std::uint32_t>(extent);
    const std::uint64_t lim = static_cast<std::uint32_t>(n);
    return o < lim && o + e <= lim;
}

// Frees slot `handle`: marks it free under its mutex, so that no read
// call-back of it is running or can start, and drops the correction link;
// then runs the owner's destroy outside the lock (destroy may itself call
// unified_close on its handle, which then finds the slot free).
void free_slot(int handle, bool call_destroy) {
    // Function and path are copied out under the lock, because once it is released the slot may be
    // given to a new owner.
    _unif_open_tbl &rec = opentbl[static_cast<std::size_t>(handle)];
    unif_destroy_fn destroy = nullptr;
    int path = 0;
    {
        std::lock_guard lock(rec.mutex);
        // Tested again under the mutex, which makes freeing a free slot a harmless no-op and keeps
        // destroy from running twice for one opening.
        if (!rec.valid) return;
        destroy = call_destroy ? rec.destroy : nullptr;
        path = rec.path;
        unif_drop_corr_link(rec);
        rec.corr_type = UNIF_CORR_NONE;
        rec.corr_data = nullptr;
        rec.valid = 0;
    }
    if (destroy) destroy(path, handle);
}

// One lookup for the query functions below, with the field chosen by a pointer to member. The
// answer is -1 when the handle is not open.
int get_field(int handle, int _unif_open_tbl::*field) {
    _unif_open_tbl *rec = valid_slot(handle);
    return rec ? rec->*field : -1;
}

// Changes one dimension under the slot's mutex. app_unified_read holds the same mutex from its
// region check to the end of the read, so the size cannot change in between.
int set_dimension(int cn, int handle, int value, int _unif_open_tbl::*field, const char *name) {
    if (in_range(handle)) {
        _unif_open_tbl &rec = opentbl[static_cast<std::size_t>(handle)];
        std::lock_guard lock(rec.mutex);
        if (rec.valid) {
            rec.*field = value;
            return 0;
        }
    }
    sv_printf(cn, "! %s: Invalid handle %d\n", name, handle);
    return -1;
}

// Steps shared by enable and disable.
int switch_source(int cn, int handle, bool on) {
    _unif_open_tbl *rec = valid_slot(handle);
    if (!rec) {
        sv_printf(cn, "! Device handle is stale (passed %d).\n", handle);
        return -1;
    }
    const char *what = on ? "enable" : "disable";
    // A source without width or height has nothing to switch. It is reported as a 1 x 1 x 1
    // request at the origin that does not fit; nt may be 0.
    if (rec->nx == 0 || rec->ny == 0) {
        boundary_message(cn, what, 0, 0, 0, 1, 1, 1, *rec);
        return -1;
    }
    unif_enable_fn fn = on ? rec->enable : rec->disable;
    if (!fn) {
        sv_printf(cn, "! No %s function is defined for handle %d.\n", what, handle);
        return -1;
    }
    // The owner's result is passed on unchanged, so a positive value also reaches the caller.
    int r = fn(rec->path);
    if (r < 0) sv_printf(cn, "! Device %s failed.\n", what);
    return r;
}

} // namespace

// Gives the link back with munlink only if it came from a module; other pointers are just
// forgotten. Clearing the fields makes a second call do nothing. free_slot calls this with the
// slot's mutex held.
void unif_drop_corr_link(_unif_open_tbl &rec) {
    if (rec.corr_from_module && rec.corr_head) munlink(rec.corr_head);
    rec.corr_from_module = 0;
    rec.corr_head = nullptr;
    rec.corr_img = nullptr;
}

// Takes the lowest free slot and returns its index, or -1 without a message to the session when
// the table is full. Only read is required; clear, enable, disable and destroy are tested for null
// before use. The description is kept as a pointer, so its text must outlive the handle or be
// replaced through unif_set_description.
int unified_open(int cn, int path, unsigned nx, unsigned ny, unsigned nt, int data_type,
                 const char *description, unif_read_fn read, unif_destroy_fn destroy,
                 unif_iminmax_fn iminmax, unif_dminmax_fn dminmax, unif_readgel_fn readgel,
                 unif_clear_fn clear, unif_enable_fn enable, unif_disable_fn disable) {
    if (!read) {
        // A programming error of the opener: refused, the server goes on.
        std::fputs("unified: unified_open: A read function must be specified.\n", stderr);
        return -1;
    }
    if (!unif_type_valid(data_type)) {
        std::fprintf(stderr, "unified: unified_open: Unknown data type %d.\n", data_type);
        return -1;
    }
    for (int h = 0; h < UNIF_MAX_HANDLES; ++h) {
        _unif_open_tbl &rec = opentbl[static_cast<std::size_t>(h)];
        // Waits for a read that is running on this slot, even if the slot then proves to be taken.
        std::lock_guard lock(rec.mutex);
        if (rec.valid) continue;
        rec.cn = cn;
        rec.path = path;
        rec.nx = static_cast<int>(nx);
        rec.ny = static_cast<int>(ny);
        rec.nt = static_cast<int>(nt);
        rec.data_type = data_type;
        // Follows from the type, for example 6 bytes for UNIF_INT48.
        rec.elem_size = bytesizeof[static_cast<std::size_t>(data_type)];
        rec.description = description;
        rec.read = read;
        rec.destroy = destroy;
        rec.iminmax = iminmax;
        rec.dminmax = dminmax;
        rec.readgel = readgel;
        rec.clear = clear;
        rec.enable = enable;
        rec.disable = disable;
        // Correction settings start afresh, so that nothing of the slot's previous owner carries
        // over.
        rec.corr_type = UNIF_CORR_NONE;
        rec.corr_data = nullptr;
        rec.corr_scaling = 1.0;
        rec.corr_from_module = 0;
        rec.corr_img = nullptr;
        rec.corr_head = nullptr;
        rec.dtc_type = 0;
        rec.corr_order = 0;
        rec.corr_pre_post_scal = nullptr;
        rec.mmapped = nullptr;
        rec.detfile_details = nullptr;
        rec.valid = 1;
        return h;
    }
    return -1;
}

// For the owner itself: destroy is not called, and a handle that is out of range or already free
// is ignored.
void unified_close(int handle) {
    if (in_range(handle)) free_slot(handle, false);
}

// Closes on behalf of a user, so a bad handle is reported and the owner's destroy is run.
int unified_close_and_destroy(int cn, int handle) {
    if (!valid_slot(handle)) {
        sv_printf(cn, "! Invalid handle %d\n", handle);
        unified_say_how_to_open(cn, handle);
        return -1;
    }
    free_slot(handle, true);
    return 0;
}

// Frees the slots opened by session cn. Each slot is looked up afresh, because the destroy of one
// handle may already have closed another.
void unif_connection_lost(int cn) {
    for (int h = 0; h < UNIF_MAX_HANDLES; ++h) {
        _unif_open_tbl *rec = valid_slot(h);
        if (rec && rec->cn == cn) free_slot(h, true);
    }
}

// Prints one line in pieces, ended by the last call. A handle out of range prints nothing, while a
// free slot shows as Unused.
void unif_display_status(int cn, int handle) {
    if (!in_range(handle)) return;
    sv_printf(cn, "# %2d ", handle);
    if (_unif_open_tbl *rec = valid_slot(handle)) {
        sv_printf(cn, "%4d x %4d x %4d ", rec->nx, rec->ny, rec->nt);
        // Copied into a string because %s needs a terminating null, which a string_view does not
        // promise.
        const std::string name(nameof[static_cast<std::size_t>(rec->data_type)]);
        sv_printf(cn, "%-6s ", name.c_str());
        if (rec->description) sv_printf(cn, "%s", rec->description);
    } else {
        sv_printf(cn, "Unused");
    }
    sv_printf(cn, "\n");
}

int unif_handle2path(int handle) {
    _unif_open_tbl *rec = valid_slot(handle);
    return rec ? rec->path : -1;
}

// Stores the pointer, not the text, so the caller has to keep the text alive.
int unif_set_description(int handle, const char *text) {
    _unif_open_tbl *rec = valid_slot(handle);
    if (!rec) return -1;
    rec->description = text;
    return 0;
}

int unified_set_nx(int cn, int handle, int value) {
    return set_dimension(cn, handle, value, &_unif_open_tbl::nx, "unified_set_nx");
}
int unified_set_ny(int cn, int handle, int value) {
    return set_dimension(cn, handle, value, &_unif_open_tbl::ny, "unified_set_ny");
}
int unified_set_nt(int cn, int handle, int value) {
    return set_dimension(cn, handle, value, &_unif_open_tbl::nt, "unified_set_nt");
}

// Returns 0 for a region that fits and -1 after an error line. With nx = 512, x = 500 and dx = 12
// fit, while dx = 13 does not.
int unified_check_region(int cn, int handle, const char *what, int x, int y, int t, int dx, int dy,
                         int dt) {
    _unif_open_tbl *rec = valid_slot(handle);
    if (!rec) {
        sv_printf(cn, "! Device handle is stale (passed %d).\n", handle);
        return -1;
    }
    bool ok = inside(x, dx, rec->nx) && inside(y, dy, rec->ny);
    // nt = 0 means the source has no time axis, and t and dt are then not checked at all.
    if (rec->nt != 0) ok = ok && inside(t, dt, rec->nt);
    if (!ok) {
        boundary_message(cn, what, x, y, t, dx, dy, dt, *rec);
        return -1;
    }
    // Zero extents get past inside() and are caught here; dt = 0 is accepted only where nt is 0.
    if (dx == 0 || dy == 0 || (dt == 0 && rec->nt != 0)) {
        sv_printf(cn, "! dx, dy and dt must all be greater than zero.\n");
        return -1;
    }
    return 0;
}

namespace {
// The session whose read or clear runs on this thread, or -1 outside of one. Being per thread,
// parallel reads do not disturb each other.
thread_local int reading_session = -1;
} // namespace

int unif_reading_session() {
    return reading_session;
}

// Remembers the previous session, so that a nested read or clear gives the outer one back when it
// ends.
UnifReadingFor::UnifReadingFor(int cn) : before_(std::exchange(reading_session, cn)) {}

UnifReadingFor::~UnifReadingFor() {
    reading_session = before_;
}

// Holds the slot's mutex while the owner's read function runs. That function must not read, resize
// or close the same handle, since std::mutex is not recursive and the thread would wait for
// itself.
int app_unified_read(int cn, int handle, void *to, int x, int y, int t, int dx, int dy, int dt) {
    if (!in_range(handle)) {
        sv_printf(cn, "! Device handle is stale (passed %d).\n", handle);
        return -1;
    }
    _unif_open_tbl &rec = opentbl[static_cast<std::size_t>(handle)];
    // Deferred so that a failing lock() can be caught and reported to the session; the early
    // returns below release the lock through its destructor.
    std::unique_lock<std::mutex> lock(rec.mutex, std::defer_lock);
    try {
        lock.lock();
    } catch (const std::system_error &e) {
        sv_printf(cn, "! ERROR app_unified_read: acquiring lock, r=%d\n", e.code().value());
        return -1;
    }
    // Checked with the lock held, so that the slot cannot be freed or
    // reshaped between the check and the read.
    if (unified_check_region(cn, handle, "app-read", x, y, t, dx, dy, dt) < 0) return -1;
    const UnifReadingFor reading_for(cn);
    int r = rec.read(rec.path, to, x, y, t, dx, dy, dt);
    lock.unlock();
    if (r < 0) sv_printf(cn, "! Device read failed.\n");
    return r;
}

int app_unified_clear(int cn, int handle, int x, int y, int t, int dx, int dy, int dt) {
    if (unified_check_region(cn, handle, "app-clear", x, y, t, dx, dy, dt) < 0) return -1;
    _unif_open_tbl &rec = opentbl[static_cast<std::size_t>(handle)];
    if (!rec.clear) {
        sv_printf(cn, "! No clear function is defined for handle %d.\n", handle);
        return -1;
    }
    int r = 0;
    {
        // This block ends the session mark before the call-backs run, so they are not taken as
        // part of the clear.
        const UnifReadingFor clearing_for(cn);
        r = rec.clear(rec.path, x, y, t, dx, dy, dt);
    }
    if (r < 0) {
        sv_printf(cn, "! Device clear failed.\n");
        return r;
    }
    // Reached only after a successful clear. The table has a fixed size and does not shift, so a
    // call-back may remove itself during the loop.
    for (unif_clear_callback_fn fn : clear_callback) {
        if (fn) fn(handle, x, y, t, dx, dy, dt);
    }
    return r;
}

int app_unified_enable(int cn, int handle) {
    return switch_source(cn, handle, true);
}

int app_unified_disable(int cn, int handle) {
    return switch_source(cn, handle, false);
}

int unified_set_clear_callback(int cn, unif_clear_callback_fn callback) {
    // The whole table is searched before a free entry is taken, because the same call-back may sit
    // behind a gap. Registering it again succeeds without a second entry, so it is still called
    // once per clear.
    for (unif_clear_callback_fn fn : clear_callback) {
        if (fn == callback) return 0;
    }
    for (unif_clear_callback_fn &fn : clear_callback) {
        if (!fn) {
            fn = callback;
            return 0;
        }
    }
    sv_printf(cn, "! ERROR: Too many clear call backs registered, cannot register this one\n");
    return -1;
}

// Clears the single entry that registration allows for a call-back; an unknown one is an error.
int unified_remove_clear_callback(int cn, unif_clear_callback_fn callback) {
    for (unif_clear_callback_fn &fn : clear_callback) {
        if (fn == callback) {
            fn = nullptr;
            return 0;
        }
    }
    sv_printf(cn, "! ERROR: Cannot find clear callback to remove\n");
    return -1;
}

int unified_set_detfile_details_callback(int cn, int handle, unif_detfile_details_fn callback) {
    _unif_open_tbl *rec = valid_slot(handle);
    if (!rec) {
        sv_printf(cn, "! unified_set_detfile_details_callback: Invalid handle %d\n", handle);
        return -1;
    }
    // A null callback turns the details off again, as unified_detfile_set_details tests for it.
    rec->detfile_details = callback;
    return 0;
}

// Adds the owner's path to the arguments and calls the handle's own call-back. A stale handle or
// an unset call-back leaves the header as it is, without a message.
void unified_detfile_set_details(int handle, int x, int y, int t, int dx, int dy, int dt,
                                 void *det) {
    _unif_open_tbl *rec = valid_slot(handle);
    if (rec && rec->detfile_details)
        rec->detfile_details(handle, rec->path, x, y, t, dx, dy, dt, det);
}

int unified_set_mmapped(int cn, int handle, void *pointer) {
    _unif_open_tbl *rec = valid_slot(handle);
    if (!rec) {
        sv_printf(cn, "! Invalid handle %d\n", handle);
        return -1;
    }
    rec->mmapped = pointer;
    return 0;
}

// The pointer leads into the table itself. After a close the same record may serve another owner,
// so it should not be kept beyond the handle's life.
_unif_open_tbl *unif_get_handle(int handle) {
    return valid_slot(handle);
}

// ---- Queries and commands on a handle ----

int unified_get_nx(int handle) {
    return get_field(handle, &_unif_open_tbl::nx);
}
int unified_get_ny(int handle) {
    return get_field(handle, &_unif_open_tbl::ny);
}
int unified_get_nt(int handle) {
    return get_field(handle, &_unif_open_tbl::nt);
}
int unified_get_type(int handle) {
    return get_field(handle, &_unif_open_tbl::data_type);
}
int unified_get_bsize(int handle) {
    return get_field(handle, &_unif_open_tbl::elem_size);
}

void unified_say_how_to_open(int cn, int handle) {
    sv_printf(cn,
              "! No handle %d is open: open one first ('module open', 'file open', "
              "'kelvane3 open-mca' ...) and give the number it answers\n",
              handle);
}

// optional_count is the number of arguments after the handle and decides what a1 to a6 mean. For a
// 512 x 1 x 100 source, the arguments 10 and 5 clear the region 512 x 1 x 5 starting at frame 10.
int unif_clear_command(int cn, int handle, int optional_count, int a1, int a2, int a3, int a4,
                       int a5, int a6) {
    _unif_open_tbl *rec = valid_slot(handle);
    if (!rec) {
        sv_printf(cn, "! Invalid handle passed to unified clear\n");
        unified_say_how_to_open(cn, handle);
        return -1;
    }
    switch (optional_count) {
    case 0:
        // For a source with nt = 0 this passes dt = 0, which unified_check_region accepts in that
        // case.
        return app_unified_clear(cn, handle, 0, 0, 0, rec->nx, rec->ny, rec->nt);
    case 2:
        return app_unified_clear(cn, handle, 0, 0, a1, rec->nx, rec->ny, a2);
    case 6:
        return app_unified_clear(cn, handle, a1, a2, a3, a4, a5, a6);
    default:
        sv_printf(cn, "! unified_clear requires either\n");
        sv_printf(cn, "! 1 argument  (handle)                         => clear all\n");
        sv_printf(cn, "! 3 arguments (handle, first, num time frames) => clear time frames\n");
        sv_printf(cn, "! 7 arguments (handle, x, y, t, dx, dy, dt)    => clear volume\n");
        return -1;
    }
}

// Runs the owner's destroy for each open handle, whichever session opened it.
void unified_close_all() {
    for (int h = 0; h < UNIF_MAX_HANDLES; ++h) {
        if (valid_slot(h)) free_slot(h, true);
    }
}
