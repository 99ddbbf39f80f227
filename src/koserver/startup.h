#pragma once
// The application hooks of ko.server.

#include "session/server.h"

// ko.server's hooks for the session server: its default port and start-up
// file, the interpreter as the line handler, start-up (refuses stray
// arguments, sets DATA_DIR), and the end of a session (its unified handles
// close).  user_connect and user_exit do nothing in ko.server.
sv_application ko_server_application();
