// Binary output formats: raw elements as handed over, and the 32-bit
// integer, 32-bit float and 64-bit float forms the read command converts to.

#include "session_api/session_api.h"
#include "unified/formats/unif_format.h"
#include "unified/handles/unif_types.h"

#include <algorithm>
#include <cstdint>

namespace {

// Largest piece handed to the sink's write at once.
constexpr unsigned long long kMaxPiece = 1ull << 30;

// UNIF_NONE and anything below it are refused even if unif_type_valid accepts them, because the
// caller goes on to use the type as an index into bytesizeof.
bool element_type_ok(UnifOutput *output, int data_type, const char *format_name) {
    if (data_type > UNIF_NONE && unif_type_valid(data_type)) return true;
    sv_printf(output->cn, "! %s output cannot carry data of type %d.\n", format_name, data_type);
    return false;
}

// Success returns the element size, whereas the other start functions here return 0. A caller must
// therefore take only a negative result as failure.
int raw_start(UnifFormat *f, int, int, int, int, int, int, int data_type, UnifOutput *output, int) {
    if (!element_type_ok(output, data_type, "Raw")) return -1;
    f->output = output;
    f->data_type = data_type;
    f->size = bytesizeof[static_cast<std::size_t>(data_type)];
    return f->size;
}

// Does no type check of its own: the size is right because the table rows using it require
// UNIF_FLOAT with 4 bytes and UNIF_DOUBLE with 8.
int fixed_start(UnifFormat *f, int data_type, UnifOutput *output, int size) {
    f->output = output;
    f->data_type = data_type;
    f->size = size;
    return 0;
}

int float32_start(UnifFormat *f, int, int, int, int, int, int, int data_type, UnifOutput *output,
                  int) {
    return fixed_start(f, data_type, output, 4);
}

int float64_start(UnifFormat *f, int, int, int, int, int, int, int data_type, UnifOutput *output,
                  int) {
    return fixed_start(f, data_type, output, 8);
}

// Negative extents are refused before the casts, which would turn them into huge counts. The
// product is formed in 64 bits: 2048 x 2048 x 600 floats are 10066329600 bytes, far beyond int. A
// zero extent writes nothing and succeeds.
int binary_write(UnifFormat *f, const void *data, int dx, int dy, int dt) {
    if (dx < 0 || dy < 0 || dt < 0) return -1;
    unsigned long long bytes =
        static_cast<unsigned long long>(dx) * static_cast<unsigned long long>(dy) *
        static_cast<unsigned long long>(dt) * static_cast<unsigned long long>(f->size);
    return unif_format_write_bytes(f->output, data, bytes);
}

int nothing_stop(UnifFormat *, int) {
    return 0;
}

// Builds the table row shared by the four binary formats, which differ only in type, conversion,
// required element type and start function.
constexpr UnifFormatOps binary_row(UnifFormatType type, int needs_conversion, int required,
                                   decltype(UnifFormatOps::startfn) start) {
    return {.type = type,
            .startfn = start,
            .stopfn = nothing_stop,
            .writefn = binary_write,
            .needs_conversion = needs_conversion,
            .data_type_required = required,
            .swapping = UnifSwapping::from_quals,
            .max_dimension = 3,
            .transpose_read = 0};
}
constexpr UnifFormatOps kRaw = binary_row(UnifFormatType::Raw, 0, UNIF_NONE, raw_start);
// raw_start serves here too, since it takes the element size from the type it is given, and this
// row requires UNIF_LONG.
constexpr UnifFormatOps kLong = binary_row(UnifFormatType::Long, 1, UNIF_LONG, raw_start);
constexpr UnifFormatOps kFloat32 =
    binary_row(UnifFormatType::Float32, 1, UNIF_FLOAT, float32_start);
constexpr UnifFormatOps kFloat64 =
    binary_row(UnifFormatType::Float64, 1, UNIF_DOUBLE, float64_start);

} // namespace

// The sink takes its length as int, so the data goes out in pieces of at most 1 GiB: 2.5 GiB
// becomes two full pieces and one of half a GiB. A negative result stops the loop with -1, and the
// pieces before it have already been handed over. Length 0 never touches data or the sink.
int unif_format_write_bytes(UnifOutput *output, const void *data, unsigned long long length) {
    const auto *p = static_cast<const unsigned char *>(data);
    while (length > 0) {
        unsigned long long piece = std::min(length, kMaxPiece);
        if (output->write(p, static_cast<int>(piece)) < 0) return -1;
        p += piece;
        length -= piece;
    }
    return 0;
}

// Like the other setup functions, this replaces only the operations; the start function must still
// run before the first write, which needs output and size.
void raw_setup_format(UnifFormat *f) {
    static_cast<UnifFormatOps &>(*f) = kRaw;
}

void long_setup_format(UnifFormat *f) {
    static_cast<UnifFormatOps &>(*f) = kLong;
}

void float32_setup_format(UnifFormat *f) {
    static_cast<UnifFormatOps &>(*f) = kFloat32;
}

void float64_setup_format(UnifFormat *f) {
    static_cast<UnifFormatOps &>(*f) = kFloat64;
}
