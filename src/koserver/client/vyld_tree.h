#pragma once
// The `vyld` command table, which switches the display forwarding
// (client/vyld_forward.h).

#include "client/vyld_forward.h"
#include "lang/parse_tree.h"

extern PARSE_TREE vyld_tree[];

// vyld enable [reset] [all] [config] [set-shape] [auto-display] [display]
// [pxr]: reset clears the mask first, the others add their bits.  Returns 0.
int vyld_enable(int quals, int cn);
