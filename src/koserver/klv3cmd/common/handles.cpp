// The table of unified handles that serve Kelvane3 paths, and their
// resizing after a change of the output format.

#include "koserver/klv3cmd/common/handles.h"

#include "klv3/scalers/kelvane3_scaler.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "session_api/session_api.h"

// Keeps the unified data handles of a path in step with its output format.
// kelvane3_format_update_paths reads the path's formats, channel count and scaler dimensions, and
// passes the resulting shapes to kelvane3_unif_resize, which searches the shared handle table for
// valid entries of that path and type. Closing a handle clears its valid mark, so later resizes
// pass it by.
std::array<Kelvane3UnifHandle, UNIF_MAX_HANDLES> kelvane3_unif_handle{};

namespace {

// Calibration histograms always have this many energy bins.
constexpr int kCalibBins = 1024;

struct HistFormat {
    int eng = 0, aux1 = 0, aux2 = 0, tf = 0;
};

// Channel 0's format (diag 0 histogram, 1 diagnostic histogram) and the
// channel count; false after an error line.
bool hist_format(int cn, int path, int diag, HistFormat &f, int &num_chan) {
    // Channel 0's format is taken for the whole path; callers multiply its rows by num_chan.
    if (klv3_get_format_diag(path, 0, diag, &f.eng, &f.aux1, &f.aux2, &f.tf) < 0) {
        sv_printf(cn, "! ERROR: Cannot get format : %s\n", klv3_get_error_message());
        return false;
    }
    num_chan = klv3_get_num_chan(path);
    if (num_chan < 0) {
        sv_printf(cn, "! ERROR: Cannot get num_chan : %s\n", klv3_get_error_message());
        return false;
    }
    return true;
}

} // namespace

void kelvane3_close(int, int handle) {
    if (handle >= 0 && handle < UNIF_MAX_HANDLES)
        kelvane3_unif_handle[static_cast<std::size_t>(handle)].valid = 0;
}

int kelvane3_unif_resize(int cn, int path, int type, int nx, int ny, int nt) {
    sv_printf(cn, "# kelvane3 resize type=%d, (%d, %d, %d)\n", type, nx, ny, nt);
    for (int handle = 0; handle < UNIF_MAX_HANDLES; ++handle) {
        const Kelvane3UnifHandle &e = kelvane3_unif_handle[static_cast<std::size_t>(handle)];
        if (!e.valid || e.klv3_path != path || e.type != type) continue;
        // A path with no time frames collapses to 1 x 1 x 0 whatever nx and ny say. A negative nt
        // does not come this way and leaves the frame count alone.
        if (nt == 0) {
            unified_set_nx(cn, handle, 1);
            unified_set_ny(cn, handle, 1);
            unified_set_nt(cn, handle, 0);
            continue;
        }
        if (nx >= 0) unified_set_nx(cn, handle, nx);
        if (ny >= 0) unified_set_ny(cn, handle, ny);
        if (nt > 0) unified_set_nt(cn, handle, nt);
    }
    return 0;
}

int kelvane3_format_update_paths(int cn, int path) {
    const int generation = klv3_get_generation(path, 0);
    if (generation < 0) {
        sv_printf(cn, "! ERROR Determining kelvane3 generation : %s\n", klv3_get_error_message());
        return -1;
    }

    HistFormat f;
    int num_chan = 0;
    if (!hist_format(cn, path, 0, f, num_chan)) return -1;
    // The row count covers every channel: aux1 of 2, 8 channels and aux2 of 1 give 16 rows.
    kelvane3_unif_resize(cn, path, Kelvane3Path_MCA, f.eng, f.aux1 * num_chan * f.aux2, f.tf);
    kelvane3_unif_resize(cn, path, Kelvane3Path_Calib, kCalibBins, f.aux1 * num_chan * f.aux2,
                         f.tf);

    // Zero scaler frames is accepted and collapses the scaler handles, while fewer than one
    // sub-frame is an error. By now the histogram and calibration handles already have their new
    // shapes.
    const int scaler_tf = klv3_scaler_get_num_tf(path);
    if (scaler_tf < 0) {
        sv_printf(cn, "! ERROR: Error reading number of scalar time frames: %s\n",
                  klv3_get_error_message());
        return -1;
    }
    const int sub_frames = klv3_scaler_get_num_sub_frames(path);
    if (sub_frames < 1) {
        sv_printf(cn, "! ERROR: Error reading number of scalar sub-frames (%d): %s\n", sub_frames,
                  klv3_get_error_message());
        return -1;
    }
    kelvane3_unif_resize(cn, path, Kelvane3Path_Scalars, KLV3_NUM_SCALERS, sub_frames * num_chan,
                         scaler_tf);

    // Diagnostic histograms have a format of their own, so it is read separately, and just for
    // this generation.
    if (generation == KelvaneGen3Mini) {
        HistFormat d;
        if (!hist_format(cn, path, 1, d, num_chan)) return -1;
        kelvane3_unif_resize(cn, path, Kelvane3Path_Diag, d.eng, num_chan * d.aux1 * d.aux2, d.tf);
    }
    return 0;
}
