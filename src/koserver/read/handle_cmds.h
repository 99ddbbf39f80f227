#pragma once
// Handlers of the root rows that query, enable, disable, clear and close
// unified handles (unified/handles/unified.h).

// unif-get-nx|ny|nt|type|bsize handle: -1 for a bad or free handle.
int cli_unified_get_nx(int quals, int cn, int handle);
int cli_unified_get_ny(int quals, int cn, int handle);
int cli_unified_get_nt(int quals, int cn, int handle);
int cli_unified_get_type(int quals, int cn, int handle);
int cli_unified_get_bsize(int quals, int cn, int handle);
// enable handle, disable handle
int cli_unified_enable(int quals, int cn, int handle);
int cli_unified_disable(int quals, int cn, int handle);
// clear handle [first frames | x y t dx dy dt]: the region is chosen by the
// number of optional arguments given (0, 2 or 6).
int cli_unified_clear(int quals, int cn, int handle, int a1, int a2, int a3, int a4, int a5,
                      int a6);
// close handle, close-all
int cli_unified_close(int quals, int cn, int handle);
int cli_unified_close_all(int quals, int cn);
