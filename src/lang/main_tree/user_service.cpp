// ko.server's interpreter entry points: each line walks main_parse_tree.
#include "lang/builtins.h"
#include "lang/dispatch.h"
#include "lang/main_tree/main_parse_tree.h"
#include "lang/service.h"
#include "unified/handles/unified.h"

namespace {

// ko.server's own settings of the language: its root table, and the
// unified handle table that ustatus shows.
void use_server_tables() {
    set_root_parse_tree(main_parse_tree);
    ustatus_display_hook = unif_display_status;
}

} // namespace

int user_service(int cn, char *line, int show_return, FILE *log_file, FILE *vlog_file) {
    use_server_tables();
    return service_line(cn, line, nullptr, show_return, log_file, vlog_file, nullptr);
}

int user_service_script(int cn, char *line, int show_return, FILE *log_file, FILE *vlog_file,
                        int *was_assignment) {
    use_server_tables();
    return service_line(cn, line, nullptr, show_return, log_file, vlog_file, was_assignment);
}
