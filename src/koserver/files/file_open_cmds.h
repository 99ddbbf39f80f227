#pragma once
// Handlers of the `file` rows that open and close local files as unified
// handles (unified/sources/file_source.h).

// The argument signature of `file open`; the handler's qualifier bits are
// derived from it.
inline constexpr char file_open_args[] =
    "%s + %d %d %d detfile ascii raw-long raw-float ascii-vy double = %d";

// `file open <name> [nx [ny [nt]]] <kind> [double]`: the handle, or -1 after
// an error line.
int file_open(int quals, int cn, const char *name, int nx, int ny, int nt);
// `file close <handle>`: 0, or -1 for a handle that is not a file handle.
int file_close(int quals, int cn, int handle);
