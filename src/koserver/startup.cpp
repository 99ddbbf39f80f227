// The application hooks of ko.server, registered with the session server.

#include "koserver/startup.h"

#include "client/clients.h"
#include "client/inifile.h"
#include "lang/completion.h"
#include "lang/dispatch.h"
#include "lang/parse_tree.h"
#include "lang/secrets.h"
#include "lang/service.h"
#include "lang/variables.h"
#include "unified/handles/unified.h"

#include <cstdio>
#include <cstdlib>

namespace {

int user_main(int argc, char **argv) {
    if (argc > 1) {
        std::fprintf(stderr, "%s: Data acquisition program by the Kelvane3 DAQ developers.\n",
                     argv[0]);
        std::fprintf(stderr, "Usage:\n");
        std::fprintf(stderr, "\t%s [-options]\n", argv[0]);
        std::fprintf(stderr, "Options:\n");
        std::fprintf(stderr,
                     "\t-server?   Print usage of command arguments understood by server.\n");
        std::exit(1);
    }
    // The start-up file runs with no script arguments.
    TotalArgumentCount = 0;
    // The sub-server table: a wrong line in its ini file ends the program.
    ini_init();
    if (clients_init() != 0) std::exit(1);
    // DATA_DIR becomes the script variables DATA_DIR and data_dir.
    set_data_dir_variables(std::getenv("DATA_DIR"));
    return 0;
}

std::string loggable_line(std::string_view line) {
    // Password values never reach the logs.
    return mask_secrets(line);
}

// The unified handles a session opened go with it.
void user_disconnect(int cn) {
    unif_connection_lost(cn);
}

// TAB completes the names of the command tables, from the root table.
int complete_command(std::string_view line, std::size_t &word_start,
                     std::vector<std::string> &names) {
    return pt_complete_command(root_parse_tree(), line, word_start, names);
}

} // namespace

sv_application ko_server_application() {
    sv_application app;
    app.user_default_port = 1972;
    app.user_default_startup_file = ".ko.inc";
    app.user_service = user_service;
    app.user_service_script = user_service_script;
    app.loggable_line = loggable_line;
    app.user_complete_command = complete_command;
    app.user_main = user_main;
    app.user_disconnect = user_disconnect;
    return app;
}
