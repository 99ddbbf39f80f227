// OTOKO output format: declared for the read command but not available.
// It refuses at start, so the read writes nothing and the sink is dropped.

#include "session_api/session_api.h"
#include "unified/formats/unif_format.h"
#include "unified/handles/unif_types.h"

#include <cstdio>

namespace {

// Refuses each use of the format: start and write tell the session and return -1, while stop
// returns 0 because there is nothing to complete. All three first log to stderr through this
// helper, which takes the line as an argument so that the message points at its caller.
void not_implemented(int line) {
    std::fprintf(stderr, "%s: Called function at line %d which is not yet implemented.\n",
                 "unifotoko", line);
}

int otoko_start(UnifFormat *, int, int, int, int, int, int, int, UnifOutput *output, int) {
    not_implemented(__LINE__);
    sv_printf(output->cn, "! The OTOKO file format is not available.\n");
    return -1;
}

int otoko_write(UnifFormat *f, const void *, int, int, int) {
    not_implemented(__LINE__);
    // otoko_start does not store the sink in the record, so output can still be null here.
    if (f->output) sv_printf(f->output->cn, "! The OTOKO file format is not available.\n");
    return -1;
}

int otoko_stop(UnifFormat *, int) {
    not_implemented(__LINE__);
    return 0;
}

constexpr UnifFormatOps kOtoko{.type = UnifFormatType::Otoko,
                               .startfn = otoko_start,
                               .stopfn = otoko_stop,
                               .writefn = otoko_write,
                               .needs_conversion = 1,
                               .data_type_required = UNIF_FLOAT,
                               .swapping = UnifSwapping::none,
                               .max_dimension = 3,
                               .transpose_read = 0};

} // namespace

// Overwrites only the operations part of the record.
void otoko_setup_format(UnifFormat *f) {
    static_cast<UnifFormatOps &>(*f) = kOtoko;
}
