// Det output format: a 2048-byte det header composed on a dummy det handle,
// then the converted elements, little-endian as the host holds them.

#include "files/detfile.h"
#include "lang/session_api.h"
#include "unified/formats/unif_format.h"
#include "unified/handles/unif_types.h"

#include <bit>

static_assert(std::endian::native == std::endian::little,
              "the det format sends INTEL data without swapping");

namespace {

// State of the running read: the header's handle and whether the header
// has been sent.
struct DetState {
    det_ptr det;
    bool first_write = false;
};
DetState g_det;

unif_detfile_details_hook g_details_hook = nullptr;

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
    g_det = DetState{};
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
    if (rc == 0 && g_details_hook) {
        // The source may add its own lines: compose again to include them.
        g_details_hook(handle, x, y, t, dx, dy, dt, det.get());
        rc = det_build_header(det.get());
    }
    if (rc != 0) {
        sv_printf(output->cn, "! Cannot compose a DET header for a region of %d x %d x %d.\n", dx,
                  dy, dt);
        return -1;
    }
    f->output = output;
    f->data_type = data_type;
    f->size = bytesizeof[static_cast<std::size_t>(data_type)];
    g_det.det = std::move(det);
    g_det.first_write = true;
    return 0;
}

int det_write_block(UnifFormat *f, const void *data, int dx, int dy, int dt) {
    if (!g_det.det || dx < 0 || dy < 0 || dt < 0) return -1;
    if (g_det.first_write) {
        if (unif_format_write_bytes(f->output, g_det.det->header.data(), DET_HEADER_SIZE) != 0)
            return -1;
        g_det.first_write = false;
    }
    unsigned long long bytes =
        static_cast<unsigned long long>(dx) * static_cast<unsigned long long>(dy) *
        static_cast<unsigned long long>(dt) * static_cast<unsigned long long>(f->size);
    return unif_format_write_bytes(f->output, data, bytes);
}

int det_stop(UnifFormat *, int) {
    g_det = DetState{};
    return 0;
}

} // namespace

void unif_format_set_detfile_details_hook(unif_detfile_details_hook hook) {
    g_details_hook = hook;
}

void det_setup_format(UnifFormat *f, int handle_type) {
    f->type = UnifFormatType::Det;
    f->startfn = det_start;
    f->writefn = det_write_block;
    f->stopfn = det_stop;
    f->needs_conversion = 1;
    f->data_type_required = handle_type == UNIF_DOUBLE  ? UNIF_DOUBLE
                            : handle_type == UNIF_SHORT ? UNIF_SHORT
                                                        : UNIF_FLOAT;
    f->swapping = UnifSwapping::to_intel;
    f->max_dimension = 3;
}
