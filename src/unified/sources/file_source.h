#pragma once
// Local files as unified data handles: det files, text files of numbers in
// three layouts and raw files of 32-bit integers or floats, opened with
// `file open` and released with `file close` (or `close`).  Each open file
// has a slot of a table of FILE_SLOTS; the slot number is the path that the
// unified layer passes back to the read and destroy operations.
//
// The `file` command set (`file_tree`) lives here because its first rows,
// open and close, make unified handles; its other rows (VKM header files and
// the run index) are handlers of the files library (files/file_cmds.h).
//
// Slots change on the main thread only.  A read operation touches its own
// slot, which cannot be freed while the read runs (unified/handles/unified.h).

#include "lang/parse_tree.h"

#include <cstdint>
#include <string>

inline constexpr int FILE_SLOTS = 20;

// Kinds of a file slot.
enum class FileKind : int { free = 0, det = 1, ascii = 2, raw_long = 3, raw_float = 4 };

// Text files: longest line, its newline included.
inline constexpr std::size_t FILE_TEXT_LINE_MAX = 30999;

// A shape found for `count` elements.
struct FileShape {
    int nx = 0, ny = 0, nt = 0;
};

// The shape of `count` elements (one-column text files, raw files) from the
// sizes given: `given` is 0 (guess all), 1 (nx), 2 (nx, ny) or 3 (nx, ny,
// nt).  With nothing given a count above 65535 that is a perfect square
// becomes a square image, any other count one row.  Given sizes must be
// above 0.  The product of the sizes, computed in 64 bits, must equal
// `count`; false (and the sizes tried in `tried`) otherwise.
bool file_shape_of_count(std::int64_t count, int given, int nx, int ny, int nt, FileShape &out);

// The argument signature of `file open`; the handler's qualifier bits are
// derived from it.
inline constexpr char file_open_args[] =
    "%s + %d %d %d detfile ascii raw-long raw-float ascii-vy double = %d";

// ---- Command handlers ----
// `file open <name> [nx [ny [nt]]] <kind> [double]`: the handle, or -1 after
// an error line.
int file_open(int quals, int cn, const char *name, int nx, int ny, int nt);
// `file close <handle>`: 0, or -1 for a handle that is not a file handle.
int file_close(int quals, int cn, int handle);

// The destroy operation of file handles: closes the file and frees its slot.
void unif_file_close(int path, int handle);

// Slots in use now (for status and tests).
int file_slots_in_use();
