// Det output format: a 2048-byte det header composed on a dummy det handle,
// then the converted elements, little-endian as the host holds them.

#include "files/detfile.h"
#include "session_api/session_api.h"
#include "unified/formats/unif_format.h"
#include "unified/handles/unif_types.h"

#include <bit>
#include <memory>

// The write function passes elements on byte for byte, while the header declares them as INTEL
// types, so a big-endian host must not compile this.
static_assert(std::endian::native == std::endian::little,
              "the det format sends INTEL data without swapping");

namespace {

// What a det read keeps: the header's handle and whether the header has
// been sent.
struct DetState : UnifFormatState {
    // Owns the handle whose header is sent with the first block; it is closed when the state is
    // destroyed.
    det_ptr det;
    bool first_write = false;
};

// DET_NONE is the answer for every type the format cannot hold, and det_start refuses the read on
// it.
int det_type_for(int unif_type) {
    switch (unif_type) {
    case UNIF_SHORT:
        return INTEL_UINT16;
    case UNIF_FLOAT:
        return INTEL_IEEEFLOAT;
    case UNIF_DOUBLE:
        return INTEL_IEEEDOUBLE;
    default:
        return DET_NONE;
    }
}

int det_start(UnifFormat *f, int x, int y, int t, int dx, int dy, int dt, int data_type,
              UnifOutput *output, int handle) {
    // Drops what an earlier read left behind. If this start then fails, the handle has no state
    // and det_write_block returns -1 instead of sending an old header.
    f->state.reset();
    int type = det_type_for(data_type);
    if (type == DET_NONE) {
        sv_printf(output->cn, "! DET files may only contain 16-bit [u]int, 32-bit or 64-bit "
                              "floating point information.\n");
        return -1;
    }
    det_ptr det(det_open(nullptr, "w"));
    if (!det) {
        sv_printf(output->cn, "! Cannot open dummy DET file for output.\n");
        return -1;
    }
    det->data_type = type;
    // A region that is flat in x or y is described as a single image of its two other axes: 1 x
    // 512 x 100 becomes width 512, height 100 and num_t 1. The elements need no reordering,
    // because an axis of length 1 does not affect their order. x is tested first, so 1 x 1 x 100
    // gives width 1 and height 100.
    if (dx == 1) {
        det->width = dy;
        det->height = dt;
        det->num_t = 1;
    } else if (dy == 1) {
        det->width = dx;
        det->height = dt;
        det->num_t = 1;
    } else {
        det->width = dx;
        det->height = dy;
        det->num_t = dt;
    }
    det->title = "DET file produced by Vadozov ovuz avedod.";
    det_set_date_time(det.get());
    int rc = det_build_header(det.get());
    // The callback runs only after a first successful build, and the result of the second build
    // then decides whether the start succeeds.
    if (rc == 0 && f->detfile_details) {
        // The source may add its own lines: compose again to include them.
        f->detfile_details(handle, x, y, t, dx, dy, dt, det.get());
        rc = det_build_header(det.get());
    }
    if (rc != 0) {
        sv_printf(output->cn, "! Cannot compose a DET header for a region of %d x %d x %d.\n", dx,
                  dy, dt);
        return -1;
    }
    // The handle is filled in only now that the header is complete, so the failing paths above
    // leave these fields alone.
    f->output = output;
    f->data_type = data_type;
    f->size = bytesizeof[static_cast<std::size_t>(data_type)];
    auto st = std::make_unique<DetState>();
    st->det = std::move(det);
    st->first_write = true;
    // From here on the handle owns the det state, until det_stop or the next det_start resets it.
    f->state = std::move(st);
    return 0;
}

// Sends the header ahead of the first block, then the elements as they are. Without a successful
// det_start there is no state and the call fails; negative extents are refused before they are
// cast to unsigned.
int det_write_block(UnifFormat *f, const void *data, int dx, int dy, int dt) {
    auto *st = static_cast<DetState *>(f->state.get());
    if (!st || !st->det || dx < 0 || dy < 0 || dt < 0) return -1;
    if (st->first_write) {
        if (unif_format_write_bytes(f->output, st->det->header.data(), DET_HEADER_SIZE) != 0)
            return -1;
        // Cleared only after the header has gone out, so later blocks carry elements alone.
        st->first_write = false;
    }
    unsigned long long bytes =
        static_cast<unsigned long long>(dx) * static_cast<unsigned long long>(dy) *
        static_cast<unsigned long long>(dt) * static_cast<unsigned long long>(f->size);
    return unif_format_write_bytes(f->output, data, bytes);
}

int det_stop(UnifFormat *f, int) {
    f->state.reset(); // closes the dummy det handle
    return 0;
}

// The required type is the handle's: see det_setup_format.
constexpr UnifFormatOps kDet{.type = UnifFormatType::Det,
                             .startfn = det_start,
                             .stopfn = det_stop,
                             .writefn = det_write_block,
                             .needs_conversion = 1,
                             .data_type_required = UNIF_FLOAT,
                             .swapping = UnifSwapping::to_intel,
                             .max_dimension = 3,
                             .transpose_read = 0};

} // namespace

// The table must be copied first, because it sets the required type to UNIF_FLOAT, which the next
// step may replace. Double and short handles keep their own type; all others, such as UNIF_LONG,
// stay with float. Each of the three possible results is a type that det_type_for accepts.
void det_setup_format(UnifFormat *f, int handle_type) {
    static_cast<UnifFormatOps &>(*f) = kDet;
    if (handle_type == UNIF_DOUBLE || handle_type == UNIF_SHORT)
        f->data_type_required = handle_type;
}
