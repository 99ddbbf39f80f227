#pragma once
// The `read` command of the root table.

// Decodes the qualifiers into a request (unified/read/read.h) and runs it.
int cli_unified_read(int quals, int cn, int x, int y, int t, int dx, int dy, int dt);
