#pragma once
// Copying a data module of another command server (a sub-server) into a
// local module: the module is opened there as a unified handle, its first
// frame is read over the reverse data port into a local 2D module of the
// same shape and type, and the remote handle is closed again.  When
// explicit display forwarding is on, the display program can then be asked
// to show the copy.

// The copy: `client` is a sub-server index,
// `display` 0 (none), 1 or 2 (ask the display program for a 1D or 2D view).
// 0 when every byte arrived and the remote side reported success, else -1
// after one error line; the remote handle is closed in every case, a local
// module already made is kept.
int app_module_get_remote(int quals, int cn, const char *rname, const char *lname, int client,
                          int display);
