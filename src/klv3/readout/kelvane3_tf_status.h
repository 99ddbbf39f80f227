#pragma once
// The frame status modules of a path: "klv3_tf_status%d" (the path's first
// card index), and on a Kelvane3 Mini that sends scalers also
// "klv3_scalar_tf_status%d".  3D modules of 32-bit words: x the frame slot
// (scaler_num_tf, "WrappedTF"), y the row ("Used", "TimeFrame", "TFTop32",
// "Markers"; kelvane3_hist_hgt64.h names them), t the system channel
// (num_chan, "Channel").  The receive threads write them in place.

#include <cstddef>
#include <cstdint>

// The status of one time frame.
struct Klv3TFStatus {
    std::int32_t state; // 1 while the frame is in use (circular mode)
    std::int32_t pad0;
    std::int64_t time_frame;
    std::int32_t markers;
    std::int32_t pad1;
};
static_assert(sizeof(Klv3TFStatus) == 24);
static_assert(offsetof(Klv3TFStatus, time_frame) == 8);
static_assert(offsetof(Klv3TFStatus, markers) == 16);

// Creates the modules the path lacks (num_tf is not used: the frame count
// is the path's scaler_num_tf).  0, -2 invalid path, -1 when a module cannot
// be made.
int klv3_config_tf_status(int path, int num_tf);
