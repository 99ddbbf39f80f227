#pragma once
// The table of a subtree of the `kelvane3` command tree (tree.cpp hangs it
// from the root row).

#include "lang/parse_tree.h"

// `kelvane3 dma`: debug and DMA commands (dma_cmds.cpp).
extern PARSE_TREE kelvane3_dma_tree[];
