#pragma once
// The read command: takes a region of any unified handle, converts its
// elements to the type the chosen output format needs, applies the
// handle's correction, swaps bytes when asked, and sends the result through
// the format (formats/unif_format.h) to the sink (sinks/unif_output.h).  Regions larger
// than unif_max_mem bytes (handles/unified.h) are read, converted and written block
// by block: whole planes, else whole lines, else runs of elements, so the
// working memory of one read stays at unif_max_mem plus 1024 bytes for any
// region size.
//
// The handler `cli_unified_read` decodes the qualifiers of the `read`
// command into a UnifReadRequest and hands it to `unified_read`, the
// pipeline, which other code and tests call directly.  Both return 0, or -1
// after an error line to the request's session; a read that fails after its
// sink was opened stops the format and aborts the sink (an unfinished local
// or remote file is removed, the data connection dropped), so partial output
// is never reported as success.
//
// Everything one read keeps (its format record, sink state and conversion
// range) belongs to that read; the read call-back of the handle is called
// without the handle's mutex, so reads run on the main thread.

#include "unified/formats/unif_format.h"
#include "unified/handles/unified.h"
#include "unified/sinks/unif_output.h"

// The argument signature of the `read` row of ko.server's root table; the
// handler's qualifier bits are derived from it.
inline constexpr char unif_read_args[] =
    "%d %d %d %d %d %d intel motorola raw long float gel otoko det from %d to-local-file %s "
    "to-remote-file %s on %s user %s password %s to-module %s no-header scale-c scale-m start-x %d "
    "start-y %d start-t %d clear-mod asc-col start-ang %g step-ang %g dtc preserve-socket fsync "
    "double = %d";

// One read: a region of a handle, the format to write it in and where the
// bytes go.
struct UnifReadRequest {
    int cn = 0;      // the session that receives messages (and the session's data)
    int handle = -1; // the unified handle read from
    int x = 0, y = 0, t = 0, dx = 0, dy = 0, dt = 0;
    UnifFormatType format = UnifFormatType::Ascii;
    // The column format: the first column as an angle from start_ang in
    // steps of step_ang.
    int use_ang = 0;
    double start_ang = 0.0, step_ang = 0.0;
    bool motorola = false; // big-endian output, for the formats that swap
    // The sink: `to` and the fields of that kind (see sinks/unif_output.h).
    // While the read runs it also holds the sink's state; the read leaves it
    // closed (or, with preserve_socket, the data connection open).
    UnifOutput output;
};

// Runs the read of `request`: 0, or -1 after an error line.
int unified_read(UnifReadRequest &request);

// The record of `handle` when it is open, else null after the read
// command's invalid-or-stale line to session `cn`.
_unif_open_tbl *unif_read_source(int cn, int handle);
