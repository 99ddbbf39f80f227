#pragma once
// The command tables vyld serves: its root table and the display subtree.

#include "lang/dispatch.h"
#include "lang/parse_tree.h"

extern PARSE_TREE main_parse_tree[];
extern PARSE_TREE display_tree[];
// vyld's own module subtree (ko.server has another table of this name).
namespace vyld {
extern PARSE_TREE module_tree[];
}

// What vyld installs into the command language at start-up.
lang_application vyld_language();

// Brings every view that shows image inum (with all_tf: or any image whose
// first time frame is inum) up to date, or auto-scales it; the number of
// views found, or -1 after "! Invalid image number" for a bad inum.
int update_by_inum(int cn, int inum, int all_tf);
int autoscale_by_inum(int cn, int inum, int all_tf);
