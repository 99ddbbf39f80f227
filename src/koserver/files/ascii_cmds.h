#pragma once
// The `ascii` command set: text that follows a command on the session is
// written into a file.

#include "lang/parse_tree.h"

// Hung under the root table as `ascii`; its only entry is the subtree
// `write` (write_tree).
extern PARSE_TREE ascii_tree[];
extern PARSE_TREE write_tree[];

// ascii write file <name>: the session's following lines, up to a line that
// is exactly ":EOF" (not written) or the end of the input, go into the file,
// which is replaced.  0, or -1 after "! Cannot open file ..." or a failed
// write; the text is read up to ":EOF" in every case.
int do_write_file(int quals, int cn, const char *name);
