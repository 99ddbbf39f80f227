#pragma once
// The instrument command tables that the root table hangs by name: `iseg`,
// `ke2410` and `ke2700` (the `pxr` table is in pxr_tree.h).

#include "lang/parse_tree.h"

extern PARSE_TREE iseg_tree[];
extern PARSE_TREE ke2410_tree[];
extern PARSE_TREE ke2700_tree[];
