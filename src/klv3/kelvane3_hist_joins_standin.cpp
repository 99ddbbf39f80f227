// Stand-ins for the software scaler clear and the progress acknowledgement,
// which come with the scaler code: until then a clear on a path with
// software scalers fails, and acknowledgements are not recorded in a
// progress module (no path has one yet).

#include "klv3/kelvane3.h"
#include "klv3/kelvane3_hist_joins.h"

int klv3_soft_scaler_clear(int, int, int, int, int) {
    klv3::set_error("klv3_soft_scaler_clear: software scalers are not available yet");
    return -1;
}

int klv3_progress_update_ack(int, int, int, int, int) {
    return 0;
}
