// ko.server's interpreter entry points: each line walks main_parse_tree.
#include "lang/dispatch.h"
#include "lang/main_tree/main_parse_tree.h"
#include "lang/service.h"

int user_service(int cn, char *line, int show_return, FILE *log_file, FILE *vlog_file) {
    set_root_parse_tree(main_parse_tree);
    return service_line(cn, line, nullptr, show_return, log_file, vlog_file, nullptr);
}

int user_service_script(int cn, char *line, int show_return, FILE *log_file, FILE *vlog_file,
                        int *was_assignment) {
    set_root_parse_tree(main_parse_tree);
    return service_line(cn, line, nullptr, show_return, log_file, vlog_file, was_assignment);
}
