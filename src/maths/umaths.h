#pragma once
// The machinery shared by the volume commands of `maths`:
//  - the volume reader (UMaths): a region of a unified handle handed out one
//    row at a time: rows of a module in this process's memory are pointers
//    into its mapping (read in place, under a guard against another process
//    truncating it); any other source is read through a bounded buffer;
//  - the module writer (UMathsOutput): the destination module of a command,
//    linked or made from the command's output keywords, handed out row by
//    row.
// Both are objects of one command: their destructors free the buffer and
// drop the module link on every path.  Main thread only.

#include "common/mapping.h"
#include "datamod/access.h"
#include "datamod/mod_header.h"
#include "unified/module/module_handle.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// Largest buffer of a reader, in bytes.
inline constexpr std::int64_t kUMathsMaxBytes = 0x10000000;

// A region of a handle given by two inclusive corners in any order.
struct UMathsRegion {
    int handle = -1;
    int x1 = 0, y1 = 0, t1 = 0, x2 = 0, y2 = 0, t2 = 0;
    // Origin (low corner) and extent along each axis (in 64 bits: corners
    // far apart do not overflow).
    std::int64_t x() const { return x1 < x2 ? x1 : x2; }
    std::int64_t y() const { return y1 < y2 ? y1 : y2; }
    std::int64_t t() const { return t1 < t2 ? t1 : t2; }
    std::int64_t dx() const { return extent(x1, x2); }
    std::int64_t dy() const { return extent(y1, y2); }
    std::int64_t dt() const { return extent(t1, t2); }
    static std::int64_t extent(int a, int b) {
        const std::int64_t d = std::int64_t{a} - b;
        return (d < 0 ? -d : d) + 1;
    }
};

// The buffer of a reader.  Its memory is kept for the next reader when this
// one ends (a buffer of hundreds of megabytes is costly to make: the kernel
// clears every page of it), so a command after another of the same size
// starts with its pages made; two buffers at most are kept, and a reader never
// shares its buffer with another.
class UMathsBuffer {
  public:
    UMathsBuffer() = default;
    explicit UMathsBuffer(ko::mapping m) : m_(std::move(m)) {}
    UMathsBuffer(const UMathsBuffer &) = delete;
    UMathsBuffer &operator=(const UMathsBuffer &) = delete;
    UMathsBuffer(UMathsBuffer &&o) noexcept = default;
    UMathsBuffer &operator=(UMathsBuffer &&o) noexcept {
        if (this != &o) {
            reset();
            m_ = std::move(o.m_);
        }
        return *this;
    }
    ~UMathsBuffer() { reset(); }

    std::byte *bytes() const { return m_.bytes(); }
    std::size_t size() const { return m_.size(); }
    explicit operator bool() const { return static_cast<bool>(m_); }
    // Hands the memory back for a later reader.
    void reset();

  private:
    ko::mapping m_;
};

// A buffer of exactly `bytes` bytes: the kept one when it is that size, else
// fresh memory; empty when the system has none to give.
UMathsBuffer umaths_buffer(std::size_t bytes);

struct UMaths {
    int utype = 0;
    int x = 0, y = 0, t = 0;
    int dx = 0, dy = 0, dt = 0;
    UMathsBuffer ptr; // the buffer, handed back with the reader
    int elem_size = 0;
    int num_lines = 0;
    int num_planes = 0;
    int current_line = -1;
    int current_plane = -1;
    int handle = -1;
    bool quiet = false; // no "# " progress lines
    // Reads made through the handle (for tests of the buffering); a region
    // read in place counts the blocks it hands out the same way.
    int reads = 0;
    // In place: the region's first element in the module's mapping, the
    // bytes from one row and from one plane to the next, and the guard armed
    // over the region for the reader's life.
    const std::byte *mem = nullptr;
    std::int64_t row_pitch = 0, plane_pitch = 0;
    std::int64_t buffer_bytes = 0; // the buffer the region would need
    std::unique_ptr<ko::datamod::HeldBytes> held;

    UMaths() = default;
    UMaths(const UMaths &) = delete;
    UMaths &operator=(const UMaths &) = delete;

    bool in_place() const { return mem != nullptr; }
    // Row `row` of plane `plane` as elements of T (the caller matches T to
    // utype); null on failure.
    template <class T> const T *line(int cn, int row, int plane);
    // The end of the reading: false after an error line when the module
    // read in place was truncated meanwhile (the rows read since then read
    // as zeros).  The reader's guard is disarmed.
    bool finish(int cn);
};

// Sets up `ctl` for the region with origin (x, y, t) and extent (dx, dy, dt)
// of `handle`; `all_types` lifts the restriction to long, float and double
// data; the buffer holds at most `max_bytes` bytes.  0, or -1 after an
// error line.
int umaths_start_any(int cn, std::int64_t x, std::int64_t y, std::int64_t t, std::int64_t dx,
                     std::int64_t dy, std::int64_t dt, int handle, UMaths *ctl, int quiet,
                     int all_types, std::int64_t max_bytes = kUMathsMaxBytes);
int umaths_start(int cn, std::int64_t x, std::int64_t y, std::int64_t t, std::int64_t dx,
                 std::int64_t dy, std::int64_t dt, int handle, UMaths *ctl, int quiet,
                 std::int64_t max_bytes = kUMathsMaxBytes);
// The same over a region given by its corners.
int umaths_start_region(int cn, const UMathsRegion &r, UMaths *ctl, int quiet, int all_types,
                        std::int64_t max_bytes = kUMathsMaxBytes);
// The first of dx elements of row `row` (0..dy-1) of plane `plane`
// (0..dt-1), valid until the next call that misses the buffer; null after
// an error line.
const void *umaths_get_line(int cn, int row, int plane, UMaths *ctl);

// The same, with the rows after it that the reader holds now: `*count`
// rows (at least 1) of plane `plane`, `*pitch` bytes apart, valid together
// until the next call that misses.
const void *umaths_get_rows(int cn, int row, int plane, UMaths *ctl, int *count,
                            std::int64_t *pitch);

template <class T> const T *UMaths::line(int cn, int row, int plane) {
    return static_cast<const T *>(umaths_get_line(cn, row, plane, this));
}

// ---- The module writer ----

struct UMathsOutput;
// A reader of the module that the writer writes reads through the buffer
// from now on, so that a result never feeds the rows still to be read (as
// when the buffer holds the block being worked on).  Called before the
// first row is read; 0, or -1 after an error line.
int umaths_read_apart(int cn, UMaths *ctl, const UMathsOutput &out);

enum UMOutputType { UMO_Unused = 0, UMO_Module = 1, UMO_DetFile = 2, UMO_QM200 = 3, UMO_MEM0 = 4 };
enum RWMode { RW_Write = 0, RW_WriteRead = 1, RW_ReadWrite = 2 };

// The output keywords of a command: "module %s", "detfile %s", "qm200",
// "mem0", "start-x %d", "start-y %d", "start-t %d".
struct UMathsOutputSpec {
    bool module = false, detfile = false, qm200 = false, mem0 = false;
    std::string name;
    bool has_start_x = false, has_start_y = false, has_start_t = false;
    int start_x = 0, start_y = 0, start_t = 0;
};

struct UMathsOutput {
    UMOutputType type = UMO_Unused;
    int nx = 0, ny = 0, nt = 0;
    int start_x = 0, start_y = 0, start_t = 0;
    int full_x = 0, full_y = 0, full_t = 0;
    int data_float = 0;
    RWMode rw_mode = RW_Write;
    std::string name; // module name with its suffix
    ko::module::ModuleLink link;
    ko::module::ModView view;
    // Whether the module's mapping was held from an earlier command (its
    // pages in place; ko::datamod::hold_mapping).
    bool pages_held = false;
    // The guard over the result's bytes while they are written.
    std::unique_ptr<ko::datamod::HeldBytes> held;

    UMathsOutput() = default;
    ~UMathsOutput();
    UMathsOutput(const UMathsOutput &) = delete;
    UMathsOutput &operator=(const UMathsOutput &) = delete;

    // Row `row` of result plane `plane` as elements of T (matching
    // data_float); null after an error line.
    template <class T> T *row(int cn, int r, int plane);
};

// Links or makes the destination for a result of (nx, ny, nt) elements;
// `mod_suffix` (may be null) is appended to the module name.  0, or -1
// after an error line.
int umaths_start_output_spec(int cn, const UMathsOutputSpec &spec, int nx, int ny, int nt,
                             UMathsOutput *ctl, RWMode rw_mode, int data_float,
                             const char *mod_suffix);
void *umaths_get_output(int cn, int row, int plane, UMathsOutput *ctl);
// Drops the module link; 0, or -1 for an output kind other than none or
// module, or after an error line when the module was cut short while the
// result was written.
int umaths_stop_output(int cn, UMathsOutput *ctl);

template <class T> T *UMathsOutput::row(int cn, int r, int plane) {
    return static_cast<T *>(umaths_get_output(cn, r, plane, this));
}

// The module data type of a data_float selector (0 long, 1 float, 2 double).
int umaths_data_type(int data_float);

// The "! Only support module mode output at the moment" check of commands
// that test the output keywords before the writer is set up.
bool umaths_module_output_only(int cn, const UMathsOutputSpec &spec);
