#pragma once
// Local files as unified data handles: det files, text files of numbers in
// three layouts and raw files of 32-bit integers or floats, opened with
// `file open` and released with `file close` (or `close`).  Each open file
// has a slot of a table of FILE_SLOTS; the slot number is the path that the
// unified layer passes back to the read and destroy operations.
//
// Slots change on the main thread only.  A read operation touches its own
// slot, which cannot be freed while the read runs (unified/handles/unified.h).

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

// The formats a file is read in.
enum class FileFormat : int {
    det,       // a det file
    ascii,     // text: one column, or one image row a line
    ascii_vy,  // text: one image column a line
    raw_long,  // 32-bit integers
    raw_float, // 32-bit floats
};

// What to open: the file, its format and the sizes given for it.
struct FileOpenRequest {
    const char *name = "";
    FileFormat format = FileFormat::det;
    bool doubles = false; // text values kept as doubles (else floats)
    int given = 0;        // how many of nx, ny, nt were given (0..3)
    int nx = 0, ny = 0, nt = 0;
};

// Opens a local file as a unified handle: the handle, or -1 after an error
// line.
int unif_file_open(int cn, const FileOpenRequest &r);
// Closes a handle unif_file_open gave: 0, or -1 after an error line for a
// handle that is not a file handle.
int unif_file_close_handle(int cn, int handle);

// The destroy operation of file handles: closes the file and frees its slot.
void unif_file_close(int path, int handle);

// Slots in use now (for status and tests).
int file_slots_in_use();
