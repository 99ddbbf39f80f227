// ko.server's settings of the command language: its root table, and the
// unified handle table that `ustatus` shows.
#include "koserver/main_tree/main_parse_tree.h"

#include "unified/handles/unified.h"

lang_application ko_server_language() {
    lang_application app;
    app.root = main_parse_tree;
    app.unif_display_status = unif_display_status;
    return app;
}
