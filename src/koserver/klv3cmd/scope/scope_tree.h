#pragma once
// The table of a subtree of the `kelvane3` command tree (tree.cpp hangs it
// from the root row).

#include "lang/parse_tree.h"

// `kelvane3 scope`: scope mode (its table in scope_files.cpp).
extern PARSE_TREE kelvane3_scope_tree[];
