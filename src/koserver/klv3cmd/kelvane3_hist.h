#pragma once
// The histogram commands of the `kelvane3` tree (the `hist` subtree and
// `open-mca`) and the operations of the MCA data handles.

#include "lang/parse_tree.h"

// `kelvane3 hist`.
extern PARSE_TREE kelvane3_histogram_tree[];
