// The scaler data handles: `open-scalers` and the read operations it
// registers.  A region's y is channel x Q + sub-frame (Q the path's scaler
// sub-frames); with Q of 2 or more the sub-frame region rule splits it into
// the library's sub-frame reads.  Clear, enable and disable change nothing
// in the hardware (the scalers are cleared with the histograms).

#include "koserver/klv3cmd/hist/scaler_handles.h"

#include "klv3/control/kelvane3_dtc_read.h"
#include "klv3/readout/kelvane3_subframe_region.h"
#include "klv3/scalers/kelvane3_dtc.h"
#include "klv3/scalers/kelvane3_scaler.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "koserver/klv3cmd/common/handles.h"
#include "lang/parse_tree.h"
#include "session_api/session_api.h"
#include "unified/handles/unified.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

// Offers a system's scalers as a unified handle and serves the reads made on it. The open handler
// asks the library for the channel, frame and sub-frame counts, lets the qualifiers choose one
// read function with its data type, and registers both; later reads then arrive at that function.
// The plain and the dead-time corrected read share one template, which asks for the sub-frame
// count afresh at each read. Failures while opening are printed to the session `cn`; failures of a
// read go to stderr, because the read functions receive no `cn`.
constexpr int SC_DTC = ko::lang::pt_qual_bit(kOpenScalersArgs, "dtc");
constexpr int SC_DIRECT = ko::lang::pt_qual_bit(kOpenScalersArgs, "direct");

unsigned u(int v) {
    return static_cast<unsigned>(v);
}

// A read of elements T through the whole-frame call `whole` (Q below 2) or
// the sub-frame call `sub` (Q of 2 or more); `name` and `whole_name` label
// the error lines.
template <typename T, typename Whole, typename Sub>
int read_scalers(const char *name, const char *whole_name, Whole whole, Sub sub, int path,
                 void *buffer, int x, int y, int t, int dx, int dy, int dt) {
    // T has to agree with the type given to unified_open: 32-bit words with UNIF_LONG, doubles
    // with UNIF_DOUBLE. The buffer arrives as void, so the compiler cannot notice a mismatch.
    auto *out = static_cast<T *>(buffer);
    const int q = klv3_scaler_get_num_sub_frames(path);
    // With fewer than 2 sub-frames, y is simply the channel and the region goes to the library in
    // one call. A negative count takes this branch too.
    if (q < 2) {
        const int rc = whole(path, out, u(x), u(y), u(t), u(dx), u(dy), u(dt));
        if (rc < 0)
            std::fprintf(stderr, "ERROR Calling %s(path=%d, %d, %d, %d, %d, %d, %d) : %s\n",
                         whole_name, path, x, y, t, dx, dy, dt, klv3_get_error_message());
        return rc;
    }
    // Example with Q = 4: y = 13 means channel 3, sub-frame 1, since 13 = 3 x 4 + 1. A region that
    // starts or ends inside a channel may need several reads, and the lambda is what carries out
    // each of them.
    return klv3_subframe_region(y, dy, t, dt, q, [&](const Klv3SubframeRead &r) {
        // r.entry counts rows of dx elements, so entry 5 with dx = 9 starts at element 45. The
        // pointer is already typed as T, so the offset is in elements and not in bytes.
        const int rc = sub(path, out + r.entry * static_cast<std::size_t>(dx), u(x), u(r.first_sf),
                           u(r.chan), u(r.t), u(dx), u(r.n_sf), u(r.n_chan), u(r.dt));
        // A region served by a single read needs no piece in its error line; otherwise the line
        // also names the piece and frame index, while the coordinates printed remain those of the
        // caller's whole region.
        if (rc < 0 && r.piece == Klv3SubframeRead::Single)
            std::fprintf(stderr, "ERROR %s(path=%d, %d, %d, %d, %d, %d, %d) : %s\n", name, path, x,
                         y, t, dx, dy, dt, klv3_get_error_message());
        else if (rc < 0)
            std::fprintf(stderr, "ERROR %s(path=%d, %d, %d, %d, %d, %d, %d) : %s, i=%d: %s\n", name,
                         path, x, y, t, dx, dy, dt, klv3_subframe_piece_text(r.piece),
                         r.frame_index, klv3_get_error_message());
        return rc;
    });
}

int kelvane3_scaler_unif_read_sf(int path, void *buffer, int x, int y, int t, int dx, int dy,
                                 int dt) {
    return read_scalers<std::uint32_t>("kelvane3_scaler_unif_read_sf", "klv3_scaler_read",
                                       klv3_scaler_read, klv3_scaler_read_sf, path, buffer, x, y, t,
                                       dx, dy, dt);
}

int kelvane3_scaler_unif_read_dtc_sf(int path, void *buffer, int x, int y, int t, int dx, int dy,
                                     int dt) {
    return read_scalers<double>("kelvane3_scaler_unif_read_dtc_sf", "klv3_scaler_dtc_read",
                                klv3_scaler_dtc_read, klv3_scaler_dtc_read_sf, path, buffer, x, y,
                                t, dx, dy, dt);
}

// Straight from the card: y is the channel, sub-frames are not split.
int kelvane3m_scaler_unif_read_direct(int path, void *buffer, int x, int y, int t, int dx, int dy,
                                      int dt) {
    const int rc = klv3m_scaler_read(path, static_cast<std::uint32_t *>(buffer), u(x), u(y), u(t),
                                     u(dx), u(dy), u(dt));
    if (rc < 0)
        std::fprintf(stderr,
                     "ERROR Calling klv3m_scaler_read(path=%d, %d, %d, %d, %d, %d, %d) : %s\n",
                     path, x, y, t, dx, dy, dt, klv3_get_error_message());
    return rc;
}

int kelvane3_scaler_unif_clear(int, int, int, int, int, int, int) {
    return 0;
}
int kelvane3_scaler_unif_enable(int) {
    return 0;
}
int kelvane3_scaler_unif_disable(int) {
    return 0;
}

} // namespace

int kelvane3_open_scaler(int quals, int cn, int path) {
    const int nchan = klv3_get_num_chan(path);
    // Each query is skipped once an earlier one has failed, so no further library call comes
    // between the failure and the message printed for it.
    const int frames = nchan < 0 ? -1 : klv3_scaler_get_num_tf(path);
    const int q = frames < 0 ? 0 : klv3_scaler_get_num_sub_frames(path);
    if (nchan < 0 || frames < 0 || q < 1) {
        sv_printf(cn, "! ERROR Getting scaler configuration : %s\n", klv3_get_error_message());
        return -1;
    }
    // Read function, type and description are changed together below. These defaults are the plain
    // 32-bit read.
    unif_read_fn read = kelvane3_scaler_unif_read_sf;
    int type = UNIF_LONG;
    const char *description = "Kelvane3 System - scaler Mode";
    // `direct` is tested first, so `dtc direct` opens the direct read with 32-bit words and `dtc`
    // has no effect. The generation is that of card 0.
    if (quals & SC_DIRECT) {
        if (klv3_get_generation(path, 0) != KelvaneGen3Mini) {
            sv_printf(cn, "! Direct readout only supported on Kelvane3 mini\n");
            return -1;
        }
        read = kelvane3m_scaler_unif_read_direct;
        description = "Kelvane3 System - scalar direct from Zynq mode";
    } else if (quals & SC_DTC) {
        read = kelvane3_scaler_unif_read_dtc_sf;
        type = UNIF_DOUBLE;
        description = "Kelvane3 System - scaler dtc Mode";
    }
    // The y size is channels times sub-frames: 8 channels with 4 sub-frames give 32 rows, numbered
    // as read_scalers takes them apart.
    const int h = unified_open(
        cn, path, 9, static_cast<unsigned>(nchan * q), static_cast<unsigned>(frames), type,
        description, read, kelvane3_close, nullptr, nullptr, nullptr, kelvane3_scaler_unif_clear,
        kelvane3_scaler_unif_enable, kelvane3_scaler_unif_disable);
    if (h < 0) {
        sv_printf(cn, "! Unified open command failed.\n");
        return -1;
    }
    // h is the index into the table, so the entry may be written only after the test for a
    // negative handle.
    kelvane3_unif_handle[static_cast<std::size_t>(h)] = {1, path, Kelvane3Path_Scalars};
    return h;
}
