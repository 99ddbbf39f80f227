#pragma once
// Remote data handles: a unified handle of another command server (one of
// the sub-servers) used through the local unified layer like any local
// source.  The other server opens its own handle; this server learns its
// shape and type and opens a local handle whose read, close, clear, enable
// and disable forward to it over the text protocol.  A read's data come
// back through the reverse data port.
//
// The operations talk to the sub-server with session -1: the link's
// messages go to the standard output, the sub-server's to the standard
// error stream.  The client library is single-threaded: the operations
// serialise their use of the links, so readers on worker threads (while the
// main thread waits for them) take turns.

inline constexpr int REMOTE_PATHS = 20;

// Sends the open string (a command line whose integer result is a unified
// handle there) to sub-server `client` and opens a local handle of the same
// shape.  Remote types long, float and double are accepted.  The local
// handle, or -1 after an error line; a refused open leaves nothing open
// here or there.
int unif_remote_open(int cn, int client, const char *open_string);

// ---- Operations of a remote handle (path: the local remote-path slot) ----
// A read fails (-1) unless every byte of the region arrived and the remote
// read reported success.
int remote_read(int path, void *to, int x, int y, int t, int dx, int dy, int dt);
void remote_close(int path, int handle);
int remote_clear(int path, int x, int y, int t, int dx, int dy, int dt);
int remote_enable(int path);
int remote_disable(int path);

// Remote-path slots in use (for status and tests).
int remote_paths_in_use();
