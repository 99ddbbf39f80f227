// Empty tables for the command sets that are not built yet.  When a set
// lands, its table is defined next to its handlers and removed from here.
#include "koserver/main_tree/main_parse_tree.h"

PARSE_TREE maths_tree[] = {PT_END};
PARSE_TREE ke2700_tree[] = {PT_END};
PARSE_TREE iseg_tree[] = {PT_END};
PARSE_TREE ke2410_tree[] = {PT_END};
