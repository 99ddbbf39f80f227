#pragma once
// The frame status modules of a path: "klv3_tf_status%d" (the path's first
// card index), and on a Kelvane3 Mini that sends scalers also
// "klv3_scalar_tf_status%d".  3D modules of 32-bit words: x the frame slot
// (scaler_num_tf, "WrappedTF"), y the row ("Used", "TimeFrame", "TFTop32",
// "Markers"; kelvane3_hist_hgt64.h names them), t the system channel
// (num_chan, "Channel").  The receive threads write them in place.

// Creates the modules the path lacks (num_tf is not used: the frame count
// is the path's scaler_num_tf).  0, -2 invalid path, -1 when a module cannot
// be made.
int klv3_config_tf_status(int path, int num_tf);
