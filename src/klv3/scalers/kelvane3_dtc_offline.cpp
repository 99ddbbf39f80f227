// The offline dead-time correction between two data modules.

#include "klv3/scalers/kelvane3_dtc_offline.h"

#include "datamod/mod_header.h"
#include "klv3/scalers/kelvane3_dtc.h"
#include "klv3/transport/kelvane3_error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace klv3::scalers {

namespace {

using ko::datamod::ModuleView;

// Type codes from DATA_FIXED_FIRST to DATA_FIXED_LAST, both ends included, pass as well as
// DATA_LONG. The type is not looked at again: dtc_offline reads the words by byte offset straight
// into std::uint32_t.
bool is_32bit_integer(std::int32_t type) {
    return type == DATA_LONG || (type >= DATA_FIXED_FIRST && type <= DATA_FIXED_LAST);
}

// The modules' shapes against each other and the system, and the frames to
// correct; false after the error line.
bool offline_shapes(int num_chan, const ModuleView &scal, const ModuleView &corr,
                    std::optional<int> limit, const ko::LineReport &report, int &frames) {
    if (scal.nx != kDtcOfflineScalers) {
        report.printf("! ERROR: Expected scalar_mod num_x to be be %d not %d\n", kDtcOfflineScalers,
                      static_cast<int>(scal.nx));
        return false;
    }
    if (corr.nx != num_chan) {
        report.printf("! ERROR: Expected corr_mod num_x to be be %d not %d\n", num_chan,
                      static_cast<int>(corr.nx));
        return false;
    }
    if (scal.ny != num_chan) {
        report.printf("! ERROR: Mismatch on number of channels. System %d, scalar_mod %d\n",
                      num_chan, static_cast<int>(scal.ny));
        return false;
    }
    // Time frames are the third dimension of the readings but the second of the corrections, whose
    // third holds the two result planes, so nt is compared with ny here.
    if (scal.nt != corr.ny) {
        report.printf("! ERROR: Expected data modules to cover same number of time frames "
                      "scalar=%d, corr=%d\n",
                      static_cast<int>(scal.nt), static_cast<int>(corr.ny));
        return false;
    }
    if (corr.nt != 2) {
        report.printf("! ERROR: Expected corr mod num_t=2, not %d\n", static_cast<int>(corr.nt));
        return false;
    }
    if (!is_32bit_integer(scal.type)) {
        report.printf("! ERROR: Expected scalar_mod to hold 32-bit integers, not data type %d\n",
                      scal.type);
        return false;
    }
    if (corr.type != DATA_DOUBLE) {
        report.printf(
            "! ERROR: Expected corr_mod to hold doubles (data type %d), not data type %d\n",
            DATA_DOUBLE, corr.type);
        return false;
    }
    frames = static_cast<int>(scal.nt);
    // The limit takes frames from the start of the module. With 100 frames, a limit of 10 corrects
    // frames 0 to 9, while 0 and 101 are refused rather than clamped.
    if (limit) {
        if (*limit < 1 || *limit > frames) {
            report.printf(
                "! ERROR: Expected number of time frames to be in range 1 ...%d, not %d\n", frames,
                *limit);
            return false;
        }
        frames = *limit;
    }
    return true;
}

} // namespace

// The results module is written only after the shapes, the read and the calculation have all
// succeeded, so an earlier failure leaves its contents as they were.
int dtc_offline(int path, int num_chan, const ModuleView &scal, const ModuleView &corr,
                std::optional<int> limit, const ko::LineReport &report) {
    int frames = 0;
    if (!offline_shapes(num_chan, scal, corr, limit, report, frames)) return -1;
    const std::size_t entries =
        static_cast<std::size_t>(frames) * static_cast<std::size_t>(num_chan);
    // Time is the slowest dimension, so the wanted frames are one block at the start of the data.
    // For 2 frames of 4 channels that is 8 entries, 72 words and 288 bytes.
    std::vector<std::uint32_t> readings(entries * kDtcOfflineScalers);
    const std::int64_t scal_bytes =
        static_cast<std::int64_t>(readings.size() * sizeof(std::uint32_t));
    std::string why = scal.read(scal.data_offset, readings.data(), scal_bytes);
    if (!why.empty()) {
        report.printf("! ERROR: %s\n", why.c_str());
        return -1;
    }
    std::vector<double> factor(entries), estimate(entries);
    const int rc = klv3_calculateDeadtimeCorrectionFactors(path, readings.data(), factor.data(),
                                                           estimate.data(), frames, 0, num_chan);
    // The calculation's own negative code is passed on, so a caller can see values other than the
    // -1 of the refusals above.
    if (rc < 0) {
        report.printf("! ERROR: DTC calculation failed: %s\n", klv3_get_error_message());
        return rc;
    }
    // The factors in the first plane, the estimates in the second.
    const std::int64_t plane = corr.ny * corr.nx * static_cast<std::int64_t>(sizeof(double));
    const std::int64_t offset = corr.data_offset;
    // The byte count covers the corrected frames only, while a plane spans all the frames of the
    // module. With 4 channels, 100 frames and a limit of 10, each write is 320 bytes and the
    // estimates start 3200 bytes after the factors; the rest of both planes keeps its old values.
    const std::int64_t bytes = static_cast<std::int64_t>(entries * sizeof(double));
    why = corr.write(offset, factor.data(), bytes);
    // This runs only if the factors were written. If it fails, the new factors stay in the module
    // beside the old estimates.
    if (why.empty()) why = corr.write(offset + plane, estimate.data(), bytes);
    if (!why.empty()) {
        report.printf("! ERROR: %s\n", why.c_str());
        return -1;
    }
    return 0;
}

} // namespace klv3::scalers
