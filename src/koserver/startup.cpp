// The application hooks of ko.server, called by the session server.

#include "client/clients.h"
#include "client/inifile.h"
#include "lang/variables.h"
#include "session/server.h"
#include "unified/unified.h"

#include <cstdio>
#include <cstdlib>

const int user_default_port = 1972;
const char *const user_default_startup_file = ".ko.inc";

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
    // The sub-server table: a wrong line in its ini file ends the program.
    ini_init();
    if (clients_init() != 0) std::exit(1);
    // DATA_DIR becomes the script variables DATA_DIR and data_dir.
    set_data_dir_variables(std::getenv("DATA_DIR"));
    return 0;
}

void user_connect(int) {}

// The unified handles a session opened go with it.
void user_disconnect(int cn) {
    unif_connection_lost(cn);
}

void user_exit() {}
