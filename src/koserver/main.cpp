// ko.server: the data-acquisition command server.

#include "koserver/main_tree/main_parse_tree.h"
#include "koserver/startup.h"

int main(int argc, char **argv) {
    // Installed once: every line walks main_parse_tree.
    lang_install_application(ko_server_language());
    sv_set_application(ko_server_application());
    return sv_main(argc, argv);
}
