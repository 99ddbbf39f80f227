// `file open` and `file close`: the qualifiers decoded into a request for
// the unified file sources.

#include "koserver/files/file_open_cmds.h"

#include "lang/parse_tree.h"
#include "session_api/session_api.h"
#include "unified/sources/file_source.h"

namespace {

using ko::lang::pt_qual_bit;
constexpr int OPEN_DETFILE = pt_qual_bit(file_open_args, "detfile");
constexpr int OPEN_ASCII = pt_qual_bit(file_open_args, "ascii");
constexpr int OPEN_RAW_LONG = pt_qual_bit(file_open_args, "raw-long");
constexpr int OPEN_RAW_FLOAT = pt_qual_bit(file_open_args, "raw-float");
constexpr int OPEN_ASCII_VY = pt_qual_bit(file_open_args, "ascii-vy");
constexpr int OPEN_DOUBLE = pt_qual_bit(file_open_args, "double");

} // namespace

int file_open(int quals, int cn, const char *name, int nx, int ny, int nt) {
    // A full table is reported before the qualifiers are looked at.
    if (file_slots_in_use() >= FILE_SLOTS) {
        sv_printf(cn, "! Sorry, no more FILE paths available\n");
        return -1;
    }
    const int kinds =
        quals & (OPEN_DETFILE | OPEN_ASCII | OPEN_RAW_LONG | OPEN_RAW_FLOAT | OPEN_ASCII_VY);
    if (kinds == 0 || (kinds & (kinds - 1)) != 0) {
        sv_printf(cn, "! Must specify one of detfile, ascii, raw-long raw-float\n");
        return -1;
    }
    FileOpenRequest r;
    r.name = name;
    r.format = kinds == OPEN_DETFILE     ? FileFormat::det
               : kinds == OPEN_ASCII     ? FileFormat::ascii
               : kinds == OPEN_ASCII_VY  ? FileFormat::ascii_vy
               : kinds == OPEN_RAW_FLOAT ? FileFormat::raw_float
                                         : FileFormat::raw_long;
    r.doubles = (quals & OPEN_DOUBLE) != 0;
    r.given = OptionalArgumentCount; // the sizes given after the name
    r.nx = nx;
    r.ny = ny;
    r.nt = nt;
    return unif_file_open(cn, r);
}

int file_close(int, int cn, int handle) {
    return unif_file_close_handle(cn, handle);
}
