// The unified-handle rows of the root table: each calls the unified library.

#include "koserver/read/handle_cmds.h"

#include "lang/parse_tree.h"
#include "unified/handles/unified.h"

// This layer prints nothing and ignores the qualifiers and the connection, as the four getters
// below do; the library's answer becomes the command's result unchanged.
int cli_unified_get_nx(int, int, int handle) {
    return unified_get_nx(handle);
}
int cli_unified_get_ny(int, int, int handle) {
    return unified_get_ny(handle);
}
int cli_unified_get_nt(int, int, int handle) {
    return unified_get_nt(handle);
}
int cli_unified_get_type(int, int, int handle) {
    return unified_get_type(handle);
}
int cli_unified_get_bsize(int, int, int handle) {
    return unified_get_bsize(handle);
}

int cli_unified_enable(int, int cn, int handle) {
    return app_unified_enable(cn, handle);
}

int cli_unified_disable(int, int cn, int handle) {
    return app_unified_disable(cn, handle);
}

// OptionalArgumentCount comes from the interpreter, not from a parameter. The library needs it
// because the values a1 to a6 alone cannot show which of them were typed.
int cli_unified_clear(int, int cn, int handle, int a1, int a2, int a3, int a4, int a5, int a6) {
    return unif_clear_command(cn, handle, OptionalArgumentCount, a1, a2, a3, a4, a5, a6);
}

int cli_unified_close(int, int cn, int handle) {
    return unified_close_and_destroy(cn, handle);
}

// The result is 0 whatever the library call does.
int cli_unified_close_all(int, int) {
    unified_close_all();
    return 0;
}
