#pragma once
// The `test` command set, hung under the root table as `test`.

#include "lang/parse_tree.h"

extern PARSE_TREE test_tree[];
