#pragma once
// Calls the histogram control makes into the scaler and progress code
// (kelvane3_soft_scaler, the progress module): declared here until that code
// is part of the library; kelvane3_hist_joins_standin.cpp stands in for them.

// Zeroes the software scalers of channels first_chan .. first_chan +
// num_chan - 1 and frames first_frame .. first_frame + num_frames - 1; the
// ranges are explicit (negative values are refused).
int klv3_soft_scaler_clear(int path, int first_chan, int first_frame, int num_chan, int num_frames);
// Records a circular-buffer acknowledgement in the path's progress module.
int klv3_progress_update_ack(int path, int chan, int tf, int num_chan, int num_tf);
