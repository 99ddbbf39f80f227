// The `kelvane3` command tree: one row per command or subtree, in the order
// the tree lists them.

#include "koserver/klv3cmd/kelvane3_tree.h"

#include "koserver/klv3cmd/kelvane3_hist.h"

// clang-format off
PARSE_TREE kelvane3_tree[] = {
    PT_SUBTREE("hist", "Commands for histogram functionality", kelvane3_histogram_tree),
    PT_SUBTREE("dtc", "Commands for deadtime correction functionality", kelvane3_dtc_tree),
    PT_END,
};
// clang-format on
