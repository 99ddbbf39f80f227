#pragma once
// The `ftp` command set: files moved between this server and another
// machine (by default the machine the session comes from) with the FTP
// client, and the client's debug output.

#include "lang/parse_tree.h"

extern PARSE_TREE ftp_tree[];

// The password used when the command gives none.
inline constexpr char ftp_cmds_anonymous_password[] = "ko.server@localhost";

// ---- Command handlers (qualifier mask, session, arguments) ----
// ftp put <file> [<name on server>] [host h] [user u] [password p] [ascii]:
// fetches <file> from the target machine into <name on server> (default
// <file>).  0, or -1 after "! FTP error: ...".
int do_put(int quals, int cn, const char *file, const char *server_name);
// ftp get <file on server> [<name there>] ...: sends the server's file to
// the target machine as <name there> (default the same name).
int do_get(int quals, int cn, const char *file, const char *remote_name);
// ftp set-debug <level> [<file>]: the client's log goes to the standard
// output, or appended to <file>; a log file opened here before is closed.
int ftp_set_debug(int quals, int cn, int level, const char *file);
