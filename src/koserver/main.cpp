// ko.server: the data-acquisition command server.

#include "common/user_file.h"
#include "koserver/main_tree/main_parse_tree.h"
#include "koserver/startup.h"

int main(int argc, char **argv) {
    // A file past the file-size limit or a reader that has gone fails the
    // write that met it (EFBIG, EPIPE), never the whole server.
    ko::ignore_write_signals();
    // Installed once: every line walks main_parse_tree.
    lang_install_application(ko_server_language());
    sv_set_application(ko_server_application());
    return sv_main(argc, argv);
}
