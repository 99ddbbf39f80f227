#pragma once
// Which unified data handles serve which Kelvane3 path and kind of data, and
// the resizing that keeps those handles' shapes in step with the path's
// current output format.
//
// The table belongs to the server's main thread: the commands that open
// histogram, diagnostic, calibration and scaler handles enter them here,
// the unified layer's destroy call (`kelvane3_close`) frees an entry, and
// the commands that change a path's format resize its handles.

#include "unified/handles/unified.h"

#include <array>

enum Kelvane3UnifType : int {
    Kelvane3Path_MCA = 0,
    Kelvane3Path_Scalars = 1,
    Kelvane3Path_Scope = 2, // scope handles are never entered in the table
    Kelvane3Path_Diag = 3,
    Kelvane3Path_Calib = 4,
};

struct Kelvane3UnifHandle {
    int valid = 0;     // 1 while the unified handle serves a Kelvane3 path
    int klv3_path = 0; // the library path
    Kelvane3UnifType type = Kelvane3Path_MCA;
};

// One entry per unified handle number.
extern std::array<Kelvane3UnifHandle, UNIF_MAX_HANDLES> kelvane3_unif_handle;

// The destroy call given to `unified_open` for every histogram, diagnostic,
// calibration and scaler handle: frees the handle's entry.  The first
// argument is the value the unified layer passes (unused).
void kelvane3_close(int cn, int handle);

// Resizes every open handle of `path` to the path's current formats:
// histograms (energy bins, aux1 x channels x aux2, frames), calibration
// histograms (1024, the same rows and frames), scalers (9, sub-frames x
// channels, scaler frames) and, on a Kelvane3 Mini, diagnostic histograms.
// 0, or -1 after an error line on session `cn` (handles resized before the
// failure keep their new shapes).
int kelvane3_format_update_paths(int cn, int path);

// Sets the shape of every open handle of `path` and `type`: nt == 0 makes
// them 1 x 1 x 0; otherwise nx and ny when 0 or more, nt when above 0 (a
// negative value leaves that dimension).  Prints the new shape; always 0.
int kelvane3_unif_resize(int cn, int path, int type, int nx, int ny, int nt);
