#pragma once
// Output formats of the read command.  The read command picks one format,
// fills its record with the format's setup function, then calls
//   startfn once (after the output sink is initialised),
//   writefn once per block (dx x dy x dt elements, x fastest, then y, t),
//   stopfn once at the end (error non-zero when the read failed).
// Formats write only through the record's output sink; their error lines
// go to the sink's session.
//
// Each format is one constant row of operations and properties
// (UnifFormatOps); its setup function copies the row into the read's own
// format record.  What a format keeps between start and stop (the det
// header, the TIFF file) lives in that record, so every read has its own.

#include "unified/sinks/unif_output.h"

#include <memory>

enum class UnifFormatType : int {
    Ascii = 0,
    Raw = 1,
    Gel = 2,
    Otoko = 3,
    Det = 4,
    Long = 5,
    Float32 = 6,
    Float64 = 7,
    Ascii_col = 8,
};

// How the read command byte-swaps for a format: never; never, because the
// format's data are little-endian like the host; or to big-endian when the
// `motorola` qualifier is given.
enum class UnifSwapping : int { none = 0, to_intel = 1, from_quals = 2 };

// The axis that runs down the first column of the column format.
enum class UnifFirstCol : int { fc_x = 0, fc_y = 1, fc_t = 2 };

struct UnifAscColumns {
    int use_ang = 0; // first column is an angle
    double start_ang = 0.0, step_ang = 0.0;
    int cx = 0, cy = 0, ct = 0; // offsets of the next block within the region
    UnifFirstCol first_col = UnifFirstCol::fc_x;
};

struct UnifFormat;

// What one format keeps between its start and its stop; each format derives
// its own.  Released with the record at the latest.
struct UnifFormatState {
    virtual ~UnifFormatState() = default;
};

// Hook through which the source of a handle adds its own details to a det
// header being written (`det` is the DETFILE being composed).
using unif_detfile_details_hook = void (*)(int handle, int x, int y, int t, int dx, int dy, int dt,
                                           void *det);

// One format: its operations and what the read command needs to know of it.
struct UnifFormatOps {
    UnifFormatType type = UnifFormatType::Ascii;
    // -1 on failure, after an error line to the sink's session.
    int (*startfn)(UnifFormat *format, int x, int y, int t, int dx, int dy, int dt, int data_type,
                   UnifOutput *output, int handle) = nullptr;
    // 0, or -1 when the output could not be completed (the gel format only
    // writes its file here).  The read command reports a failure after it.
    int (*stopfn)(UnifFormat *format, int error) = nullptr;
    // Negative when the block could not be written.
    int (*writefn)(UnifFormat *format, const void *data, int dx, int dy, int dt) = nullptr;
    int needs_conversion = 0;   // convert to data_type_required before writefn
    int data_type_required = 0; // unified element type
    UnifSwapping swapping = UnifSwapping::none;
    int max_dimension = 3;  // region axes longer than 1 the format accepts
    int transpose_read = 0; // deliver blocks of whole columns (column format)
};

// The format record of one read: the format's row, then what its start
// operation keeps.
struct UnifFormat : UnifFormatOps {
    union Specific {
        UnifAscColumns asc;
        Specific() : asc() {}
    } specific;
    int nx = 0, ny = 0, nt = 0;
    int data_type = 0; // unified type of the data as delivered
    int size = 0;      // its element size in bytes
    UnifOutput *output = nullptr;
    // Called by the det format with the header it composes; unset, the det
    // format adds nothing.  The read command installs the handle table's
    // unified_detfile_set_details.
    unif_detfile_details_hook detfile_details = nullptr;
    std::unique_ptr<UnifFormatState> state; // the format's own state while started
};

void raw_setup_format(UnifFormat *format);
void ascii_setup_format(UnifFormat *format);
void ascii_col_setup_format(UnifFormat *format);
void gel_setup_format(UnifFormat *format);
void long_setup_format(UnifFormat *format);
void float32_setup_format(UnifFormat *format);
void float64_setup_format(UnifFormat *format);
void otoko_setup_format(UnifFormat *format);
// `handle_type` is the unified type of the handle being read.
void det_setup_format(UnifFormat *format, int handle_type);

// For formats: passes `length` bytes to the sink's write in pieces it can
// take; 0, or -1 when the sink refused one.
int unif_format_write_bytes(UnifOutput *output, const void *data, unsigned long long length);
