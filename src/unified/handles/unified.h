#pragma once
// Unified data handles: the one way the server reads any source of data.
//
// The owner of a source (module handles, local files, test images, remote
// handles, the hardware commands' histograms, scalers and scope data) opens
// a handle by giving its shape, its element type (unif_types.h) and a set of
// call-backs; from then on everything addresses the data by handle number
// 0 .. UNIF_MAX_HANDLES-1.  The owner's own identifier of the source
// (`path`) is passed, uninterpreted, as the first argument of every
// call-back.
//
// Threads and lifetime.  The table belongs to the main thread: open, close,
// clear, enable, disable and the setters run there.  `app_unified_read` may
// be called from any thread (the maths, peak-fit and dead-time workers).  It
// holds the handle's mutex across its region check and the read call-back;
// every close (with or without destroy) and every change of the shape takes
// the same mutex.  So a slot is never freed, nor its source destroyed, while
// a read call-back of that slot runs: the close waits for the read to end,
// and a reader that gets the mutex after a close finds the slot free and
// fails with the "stale" message.  The owner's destroy runs after the slot
// is marked free, without the mutex.  The consequences for owners:
//   - a read call-back must not call app_unified_read on its own handle (the
//     mutex is not recursive);
//   - clear, enable and disable call-backs run on the main thread without
//     the mutex, so they may overlap a worker's read of the same source: an
//     owner whose source can be read by workers guards its own state;
//   - a handle number held across a close may, after the next open, name a
//     different source (numbers are reused); that is the documented meaning
//     of a stale number.
// The read command and other main-thread users that get the record with
// `unif_get_handle` call the read call-back without the mutex; that is safe
// against close because close runs on the same thread.

#include "datamod/img_mod.h"
#include "unified/handles/unif_types.h"

#include <mutex>

inline constexpr int UNIF_MAX_HANDLES = 20;
inline constexpr int UNIF_MAX_CLEAR_CALLBACKS = 10;

// Call-back types.  Region arguments: origin (x, y, t) and extent
// (dx, dy, dt); data are laid out x fastest, then y, then t.
using unif_read_fn = int (*)(int path, void *to, int x, int y, int t, int dx, int dy, int dt);
using unif_destroy_fn = void (*)(int path, int handle);
using unif_iminmax_fn = void (*)(int path, int x, int y, int t, int dx, int dy, int dt, int *min,
                                 int *max);
using unif_dminmax_fn = void (*)(int path, int x, int y, int t, int dx, int dy, int dt, double *min,
                                 double *max);
using unif_readgel_fn = int (*)(int path, int x, int y, int t, int dx, int dy, int dt, int *);
using unif_clear_fn = int (*)(int path, int x, int y, int t, int dx, int dy, int dt);
using unif_enable_fn = int (*)(int path);
using unif_disable_fn = int (*)(int path);
using unif_pre_post_fn = int (*)(int cn, int path, int frame, double *pre_scale,
                                 double *post_scale);
using unif_detfile_details_fn = void (*)(int handle, int path, int x, int y, int t, int dx, int dy,
                                         int dt, void *det);
// Told of every successful clear of any handle.
using unif_clear_callback_fn = int (*)(int handle, int x, int y, int t, int dx, int dy, int dt);

// Correction kinds of `corr_type`.
enum UnifCorrType : int {
    UNIF_CORR_NONE = 0,
    UNIF_CORR_MULT = 1,
    UNIF_CORR_DIV = 2,
    UNIF_CORR_POLY = 3,
    UNIF_CORR_CHEBYSHEV = 4,
};

// One handle.  A slot with valid == 0 is free and none of its other fields
// is meaningful.
struct _unif_open_tbl {
    int valid = 0;
    int cn = 0;                        // session that opened the handle
    int path = 0;                      // owner's identifier of the source
    int nx = 0, ny = 0, nt = 0;        // nt == 0: no frame axis
    int data_type = 0;                 // UnifType
    int elem_size = 0;                 // bytesizeof[data_type]
    const char *description = nullptr; // owned by the opener, may be null
    unif_read_fn read = nullptr;       // mandatory
    unif_destroy_fn destroy = nullptr;
    unif_iminmax_fn iminmax = nullptr;
    unif_dminmax_fn dminmax = nullptr;
    unif_readgel_fn readgel = nullptr; // stored only
    unif_clear_fn clear = nullptr;
    unif_enable_fn enable = nullptr;
    unif_disable_fn disable = nullptr;
    // Correction settings (set by the correction commands).
    int corr_type = UNIF_CORR_NONE;
    void *corr_data = nullptr;   // float row (mult/div) or double coefficient rows
    double corr_scaling = 1.0;   // Chebyshev input multiplier
    int corr_from_module = 0;    // non-zero while corr_head holds a link
    mh_data *corr_img = nullptr; // the linked correction module's contents
    mh_com *corr_head = nullptr; // the link of the correction module (munlink)
    int dtc_type = 0;
    int corr_order = 0;
    unif_pre_post_fn corr_pre_post_scal = nullptr;
    void *mmapped = nullptr; // owner's opaque attachment, only stored
    std::mutex mutex;        // serialises app_unified_read (see above)
    unif_detfile_details_fn detfile_details = nullptr;
};

// Largest region, in bytes, that the read command reads in one piece.
extern unsigned int unif_max_mem;

// ---- Functions for the owners of sources and other parts ----
// Unless said otherwise: 0 (or a handle) on success, -1 on failure; `cn`
// is the session that receives messages.

// Takes the lowest free slot; -1 (no message) when all are in use.  A null
// `read` is a programming error of the opener: refused with a message on
// the standard error stream and -1.
int unified_open(int cn, int path, unsigned nx, unsigned ny, unsigned nt, int data_type,
                 const char *description, unif_read_fn read, unif_destroy_fn destroy,
                 unif_iminmax_fn iminmax, unif_dminmax_fn dminmax, unif_readgel_fn readgel,
                 unif_clear_fn clear, unif_enable_fn enable, unif_disable_fn disable);
// Frees the slot without calling destroy (for owners whose close releases the
// source itself).  A bad or free handle is ignored.
void unified_close(int handle);
// Calls destroy, then frees the slot.  Bad handle: "! Invalid handle %d".
int unified_close_and_destroy(int cn, int handle);
// Closes (with destroy) every handle that session `cn` opened.
void unif_connection_lost(int cn);
// Prints the status line of one slot (nothing for a number outside the table).
void unif_display_status(int cn, int handle);

int unif_handle2path(int handle);
int unif_set_description(int handle, const char *text);
int unified_set_nx(int cn, int handle, int value);
int unified_set_ny(int cn, int handle, int value);
int unified_set_nt(int cn, int handle, int value);

// The checked, locked read for any thread; `to` holds dx*dy*dt*elem_size bytes.
int app_unified_read(int cn, int handle, void *to, int x, int y, int t, int dx, int dy, int dt);
// Checked clear, then the clear notifications.
int app_unified_clear(int cn, int handle, int x, int y, int t, int dx, int dy, int dt);

// The session that a read or clear call-back runs for on the calling
// thread (-1: none said), so that a source owner can tell it why the
// call-back failed.  app_unified_read and app_unified_clear say it, and the
// read command for its own calls, through UnifReadingFor.
int unif_reading_session();
class UnifReadingFor {
  public:
    explicit UnifReadingFor(int cn);
    ~UnifReadingFor();
    UnifReadingFor(const UnifReadingFor &) = delete;
    UnifReadingFor &operator=(const UnifReadingFor &) = delete;

  private:
    int before_;
};
int app_unified_enable(int cn, int handle);
int app_unified_disable(int cn, int handle);

int unified_set_clear_callback(int cn, unif_clear_callback_fn callback);
int unified_remove_clear_callback(int cn, unif_clear_callback_fn callback);

int unified_set_detfile_details_callback(int cn, int handle, unif_detfile_details_fn callback);
void unified_detfile_set_details(int handle, int x, int y, int t, int dx, int dy, int dt,
                                 void *det);
int unified_set_mmapped(int cn, int handle, void *pointer);

// Region check shared by the read, app-read and app-clear paths: the handle
// must be valid and the region inside its shape with non-zero extents
// (dt may be 0 when nt is 0).  `what` names the operation in the message.
// 0, or -1 after the message.  Does not lock; app_unified_read calls it with
// the handle's mutex held.
int unified_check_region(int cn, int handle, const char *what, int x, int y, int t, int dx, int dy,
                         int dt);

// Follows a refusal of a handle that is not open with the line that says
// how to get one.
void unified_say_how_to_open(int cn, int handle);

// The record of a valid handle, null otherwise.  For main-thread users (the
// read command, corrections, source owners checking their own handles).
_unif_open_tbl *unif_get_handle(int handle);

// Releases the correction-module link of a record when it holds one
// (munlink) and forgets it: corr_from_module, corr_head and corr_img are
// cleared; corr_type and corr_data are the caller's to reset.
void unif_drop_corr_link(_unif_open_tbl &rec);

// ---- Queries and commands on a handle ----
// A handle's width, height, time frames, data type and element byte size:
// -1 without a message for a bad or free handle.
int unified_get_nx(int handle);
int unified_get_ny(int handle);
int unified_get_nt(int handle);
int unified_get_type(int handle);
int unified_get_bsize(int handle);

// Clears a region of the handle chosen by the number of optional arguments
// given: 0 (all), 2 (first time frame, number of frames) or 6 (x, y, t, dx,
// dy, dt).  Any other count is refused with the usage lines.
int unif_clear_command(int cn, int handle, int optional_count, int a1, int a2, int a3, int a4,
                       int a5, int a6);
// Closes (with destroy) every open handle, whichever session opened it.
void unified_close_all();
