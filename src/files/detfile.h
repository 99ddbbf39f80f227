#pragma once
// Det files: the system's own image file.  A fixed 2048-byte text header of
// KEY=VALUE lines (CR LF ends, NUL padded) followed by raw elements of one
// type and byte order, x fastest, then rows, then frames.
//
// The C-style entry points below are the public face used by the read
// command's det format, the det-file data source and the playback loader.
// A handle comes from det_open / det_fpopen and is released by det_close /
// det_fpclose; C++ callers may hold it in a det_ptr.  The library prints its
// diagnostics on the standard error stream and reports failure by a null
// handle or -1; it never talks to a session.

#include "common/user_file.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Size of the header block; the data start at this offset.
inline constexpr int DET_HEADER_SIZE = 2048;
// The identifier line that opens every det file (53 characters).
inline constexpr std::string_view DET_MAGIC =
    "Quillmoor Laboratory Detector Group Image File Format";
static_assert(DET_MAGIC.size() == 53);
// Slots for comment lines and for unrecognised lines kept from a header.
inline constexpr int DET_MAX_COMMENTS = 32;
inline constexpr int DET_MAX_UNKNOWN = 32;
// Longest label and value kept while parsing; longer ones are cut.
inline constexpr int DET_MAX_LABEL = 63;
inline constexpr int DET_MAX_VALUE = 255;

// Data type codes: the low four bits give the base type, bit 4 the byte
// order (clear: little-endian "INTEL", set: big-endian "MOTOROLA").
enum DetDataType : int {
    DET_NONE = 0,
    INTEL_IEEEFLOAT = 1,
    INTEL_INT32 = 2,
    INTEL_IEEEDOUBLE = 3,
    INTEL_UINT16 = 4,
    INTEL_INT16 = 5,
    MOTOROLA_IEEEFLOAT = 17,
    MOTOROLA_INT32 = 18,
    MOTOROLA_IEEEDOUBLE = 19,
    MOTOROLA_UINT16 = 20,
    MOTOROLA_INT16 = 21,
};
inline constexpr int DET_BASE_MASK = 0x0f;
inline constexpr int DET_MOTOROLA_BIT = 0x10;
inline constexpr int DET_NUM_TYPE_NAMES = 22;

enum class DetHeaderState : int {
    empty = 0,   // nothing composed or read yet
    hs_read = 1, // parsed from the file
    built = 2,   // text composed in `header`
    written = 3, // written to the file
};

enum DetScopeType : int {
    DetScopeNone = 0,
    DetScopeKelvane3 = 1,
    DetScopeKelvane3Mini = 2,
    DetScopeRowfexADQ14 = 3,
    DetScopeRowfexZynq = 4,
};

struct DetScopeData {
    int chan_sel[2] = {};
    int src_sel[2] = {};
    int alt[2] = {};
};

// A header line that is not one of the known keys, kept for rewriting.
struct DetUnknown {
    std::string label;
    std::optional<std::string> value; // empty for a line without "="
};

// One open det file.
struct DETFILE {
    FILE *fp = nullptr; // null for a dummy handle used only to compose a header
    char mode = 'r';    // 'r' or 'w'
    long filepos = 0;   // offset the library believes the stream is at
    DetHeaderState header_state = DetHeaderState::empty;
    int width = 0, height = 0;
    double aspect = -1.0;
    int data_type = DET_NONE;
    std::optional<std::string> x_lab, y_lab, z_lab, title, date, time;
    std::vector<std::string> comment; // at most DET_MAX_COMMENTS
    std::vector<DetUnknown> unknown;  // at most DET_MAX_UNKNOWN
    std::array<char, DET_HEADER_SIZE> header{};
    std::vector<unsigned char> priv; // row buffer of converting or swapping writes
    int num_t = 1;
    DetScopeType scope_data_type = DetScopeNone;
    std::array<DetScopeData, 10> scope_data{};
    // A file det_open made afresh: it takes the old file's place only when
    // det_close completes it.
    std::unique_ptr<ko::replacement_file> replacing;
};

// Open and close.  det_open takes a file name (null: a dummy write handle
// that has no file) and a mode beginning with 'r' or 'w'.  det_fpopen takes
// a stream and a mode of exactly "r", "rb", "w" or "wb"; read modes parse
// the header.  det_fpclose writes a pending header and frees the handle but
// leaves the stream open; det_close also closes the stream.  Both return 0,
// or -1 when writing the pending header or closing the stream failed.
DETFILE *det_open(const char *filename, const char *mode);
DETFILE *det_fpopen(FILE *stream, const char *mode);
int det_fpclose(DETFILE *det);
int det_close(DETFILE *det);

// The names the hardware library's playback loader opens and closes det
// files by: mode exactly "r" or "w" (anything else is refused with the
// text det_open prints).
DETFILE *klv3_det_open(const char *filename, const char *mode);
void klv3_det_close(DETFILE *det);

// Header.  det_build_header composes the text into `header`;
// det_write_header composes it (unless already built) and writes it at
// offset 0.  det_set_date_time stores the current local date and time.
int det_build_header(DETFILE *det);
int det_write_header(DETFILE *det);
int det_set_date_time(DETFILE *det);

// Regions.  `data` holds width x height x num_t elements of `local_type`
// (a det data type code), x fastest.  Reads swap and widen from the file's
// type; writes convert and swap into it.  0 or -1.
int det_read3d(DETFILE *det, int x, int y, int t, int width, int height, int num_t, void *data,
               int local_type);
int det_read(DETFILE *det, int x, int y, int width, int height, void *data, int local_type);
int det_write3d(DETFILE *det, int x, int y, int t, int width, int height, int num_t,
                const void *data, int local_type);
int det_write(DETFILE *det, int x, int y, int width, int height, const void *data, int local_type);

// Utilities.
int det_size_of(int data_type);
const char *det_type_name(int data_type); // "(none)", "(unknown)" or the code's name
// Bytes of the data of a handle's declared shape, or -1 when the shape is
// unset, negative or too large to address.
std::int64_t det_data_bytes(const DETFILE *det);
void det_bswap(void *dst, const void *src, std::size_t n);  // n 4-byte elements
void det_bswap2(void *dst, const void *src, std::size_t n); // n 2-byte elements
void det_bswap8(void *dst, const void *src, std::size_t n); // n 8-byte elements
void det_dump_header(const DETFILE *det, FILE *stream);

// Owning pointer for C++ callers: closes the handle (and its stream).
struct DetCloser {
    void operator()(DETFILE *det) const { det_close(det); }
};
using det_ptr = std::unique_ptr<DETFILE, DetCloser>;
