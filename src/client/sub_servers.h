#pragma once
// What the two programs' tables of other command servers (sub-servers)
// share: the rows' hosts and ports from "ko.clients.ini" (else
// "/etc/ko.clients.ini", else the program's defaults), and the transfers
// over a sub-server's reverse data connection.  Each program keeps its own
// rows and keys, and where its messages go.  Main thread only.

#include <cstddef>
#include <span>
#include <string>

namespace ko {

// One row of a sub-server table.
struct SubServer {
    std::string name; // display name
    std::string host; // host name or address
    int port = 0;
};

// Fills `rows` with `defaults`, then with the hosts and ports the first
// regular file of "ko.clients.ini", "/etc/ko.clients.ini" gives: a line
// "key = host port" sets rows[i] for keys[i] (rows, defaults and keys are
// as long).  The file is read in pieces of at most 255 characters, line end
// included, each counted as a line.  The lines that say which file (or that
// there is none) go through `say`.  0, or -1 after a wrong line was
// reported and "Error in ini-file %s at line %d." written on the standard
// error stream.
int load_sub_servers(std::span<SubServer> rows, std::span<const SubServer> defaults,
                     std::span<const char *const> keys, void (*say)(const char *line));

// What a transfer over a data connection moved: `error` is the errno that
// ended it early, 0 when every byte moved or the peer closed the
// connection first (fewer `bytes`).
struct DataMoved {
    std::size_t bytes = 0;
    int error = 0;
};

// Reads num bytes from, or writes num bytes to, the data connection fd
// (what can move at once moves at once).  Each wait for the connection
// lasts at most the client library's reply time (error ETIMEDOUT) and no
// longer than the command runs (^C, its client gone: ECANCELED).
DataMoved receive_data(int fd, void *buffer, std::size_t num);
DataMoved send_data(int fd, const void *buffer, std::size_t num);

} // namespace ko
