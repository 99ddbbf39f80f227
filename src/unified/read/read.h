#pragma once
// The read command: takes a region of any unified handle, converts its
// elements to the type the chosen output format needs, applies the
// handle's correction, swaps bytes when asked, and sends the result through
// the format (formats/unif_format.h) to the sink (sinks/unif_output.h).  Regions larger
// than unif_max_mem bytes (unified.h) are read, converted and written block
// by block: whole planes, else whole lines, else runs of elements, so the
// working memory of one read stays at unif_max_mem plus 1024 bytes for any
// region size.
//
// Qualifier k of the signature sets bit k of the mask; `from` (bit 8) names
// the handle and is mandatory.  Returns 0, or -1 after an error line; a read
// that fails after its sink was opened stops the format and aborts the sink
// (an unfinished local or remote file is removed, the data connection
// dropped), so partial output is never reported as success.
//
// One read at a time, on the main thread (the formats and sinks keep their
// per-read state per process).

#include "unified/handles/unified.h"

// The argument signature of the `read` row of ko.server's root table; the
// handler's qualifier bits are derived from it.
inline constexpr char unif_read_args[] =
    "%d %d %d %d %d %d intel motorola raw long float gel otoko det from %d to-local-file %s "
    "to-remote-file %s on %s user %s password %s to-module %s no-header scale-c scale-m start-x %d "
    "start-y %d start-t %d clear-mod asc-col start-ang %g step-ang %g dtc preserve-socket fsync "
    "double = %d";

int cli_unified_read(int quals, int cn, int x, int y, int t, int dx, int dy, int dt);
