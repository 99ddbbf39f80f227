#pragma once
// The table of a subtree of the `kelvane3` command tree (tree.cpp hangs it
// from the root row).

#include "lang/parse_tree.h"

// `kelvane3 trigger-b` and `trigger-c`: single trigger settings and their
// replay scripts (trigger_b_cmds.cpp, trigger_c_cmds.cpp).
extern PARSE_TREE kelvane3_trigger_b_tree[];
extern PARSE_TREE kelvane3_trigger_c_tree[];
