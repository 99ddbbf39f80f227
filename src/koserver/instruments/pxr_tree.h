#pragma once
// The PXR time frame generator's command table.  No local generator is
// supported: every handler refuses until `config` is given `remote`, after
// which it forwards to the remote PXR client (instruments/pxr/rpxr.h).  The
// table keeps the set-up summary `pxr_summary` for the run log and holds the
// motor scan paced by the generator.  The root table hangs no row for it.

#include "lang/parse_tree.h"

extern PARSE_TREE pxr_tree[];

// The generation in use: 1 none configured, 2 local PXR2, 50 local ZEMP
// integrated PXR, 100 remote server (only `config` with remote sets it).
int pxr_table_version();

// Resets `pxr_summary` to the one line "PXR Setup Unknown".
void pxr_summary_clear();

// The scan of `scan motor` with a set function called as
// set(0, cn, position, option) at each position; 0, or -1.
using pxr_set_fn = int (*)(int quals, int cn, int position, int option);
int pxrgen_scan(int quals, int cn, int first, int last, int step, double time, pxr_set_fn set,
                int option);
// Moves motor number `option` to `position`.
int set_motor(int quals, int cn, int position, int option);
// Sets this table's start counter to 0 (a clear callback nothing registers).
int pxrgen_clear(int handle, int x, int y, int t, int dx, int dy, int dt);
// Writes the eight bits of the low byte of `port` into `text` as '0' and '1',
// bit 7 first, then the end of the text (9 bytes); 0.
int pxrgen_int2binary(int port, char *text);
