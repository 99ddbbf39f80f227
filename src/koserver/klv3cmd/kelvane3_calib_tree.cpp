// The `kelvane3 calib` subtree: the calibration commands hang here.

#include "koserver/klv3cmd/kelvane3_tree.h"

// clang-format off
PARSE_TREE kelvane3_calib_tree[] = {
    PT_END,
};
// clang-format on
