#pragma once
// Checks of a card's firmware that several kelvane3 command sets make
// before they change a feature: each says why with its "! " line.

#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"

// The trigger-C type of the firmware of `chan` on `path` (1 or more), or
// the command's negative result after its line: the query's failure, or -1
// when the firmware has no trigger C.
inline int kelvane3_trigger_c_type(int cn, int path, int chan) {
    const int type = klv3_has_trigger_c(path, chan);
    if (type < 0) {
        sv_printf(cn, "! ERROR determining trigger-C type : %s\n", klv3::error_text().c_str());
        return type;
    }
    if (type == 0) {
        sv_printf(cn, "! ERROR: Setting trigger-C, but firmware does not support trigger-C\n");
        return -1;
    }
    return type;
}
