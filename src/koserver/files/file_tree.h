#pragma once
// The `file` command set, hung under the root table as `file`: local files
// opened and closed as unified handles, then the VKM header and run index
// rows.

#include "lang/parse_tree.h"

extern PARSE_TREE file_tree[];
