#pragma once
// vyld's command server: a TCP listener and up to 1022 sessions watched by
// GLib inside the GTK main loop (one thread), the assembly of command lines
// and their hand-over to the command language, the command and verbose
// logs, and the state behind vyld's session API.

#include "common/gone_watch.h"
#include "common/session_io.h"

#include <atomic>
#include <glib.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <string_view>

inline constexpr int VY_MAX_CLIENTS = 1022;
// Longest command line a session may send.
inline constexpr std::size_t VY_MAX_INPUT = 256;
inline constexpr int VY_MAX_INCLUDE_DEPTH = 8;
// Longest shell command sv_fork_command runs.
inline constexpr std::size_t VY_MAX_SHELL_COMMAND = 240;

struct vy_client {
    int valid = 0;
    int in = 0;  // commands are read from here: the socket, or an include file
    int out = 1; // replies: the socket, or the standard output in terminal mode
    sockaddr_in addr{};
    std::string input;     // the line being assembled
    bool overflow = false; // the line grew past VY_MAX_INPUT: it is dropped at its end
    int include_lvl = 0;
    int include_top_path = -1;
    int data_port = -1;
    int data = -1;
    int radix = 10;
    int echo_mode = 0;
    int crstate = 0;
    // Where the input is in a telnet command (a telnet client's interrupt,
    // options, sub-negotiations): its bytes are no part of a line.
    ko::InterruptScan telnet;
    int data_pending = 0;
    GIOChannel *in_chan = nullptr;
    guint watch = 0; // the input watch; removed while the session's own command runs
    // Bytes received from the socket and not yet taken: the main loop
    // receives what comes between commands, the watch of the running
    // command while it runs (the bytes it looked at had their ^C counted,
    // see common/gone_watch.h).
    ko::SessionInput rin;
    // Output the client has not taken yet, sent as it takes it (out_watch
    // waits for room meanwhile); under out_mutex, which the watch of the
    // running command takes too (it sends what waits while the command
    // prints nothing).
    std::mutex out_mutex;
    ko::OutputQueue outq;
    // The client took no output for the stall time, left more than the
    // bound untaken, or its connection failed: nothing more is sent, and
    // the session closes.
    bool out_dropped = false;
    // Telnet's requests for a timing mark that the watch of the running
    // command took and could not answer yet (the command held the output):
    // the next output to the session answers them first.
    std::atomic<int> marks_owed{0};
    // A telnet client's ^C asked for the output it has not taken to be
    // dropped, and the watch could not do it yet: the next output does it.
    std::atomic<bool> discard_owed{false};
    guint out_watch = 0;
    guint out_timer = 0; // looks at the stall clock while output waits
    // The stall clock of the data connection (sv_data_write).
    ko::OutputStall data_stall;
    // The session's own command runs (nested: a count); the watch of the
    // running command reads it too.
    std::atomic<int> running{0};
};

extern vy_client client[VY_MAX_CLIENTS];
extern int nr_conns;
extern int use_network;
extern int listen_socket;

// Starts the listener (with a port) or terminal mode with the start-up
// file, as the server options say.  Socket failures end the program.
void start_server();
void print_title();
void include_startup();
void client_struct_init(int cn);

// True when cn is a slot that holds an open session.
bool vy_valid(int cn);
// True when the client of the command running now was seen gone.
bool vy_command_client_gone();
// Reads one line for a command of session cn (from its include file, or from
// its connection; `top` reads the connection even while an include file
// runs).  False when the session was lost.
bool vy_read_line(int cn, bool top, std::string &line);
// The next byte of the session's connection (waiting for it); -1 when the
// session was lost.
int vy_read_byte(int cn);
// Writes all bytes to the session's output: what the client's connection
// cannot take now waits for it (see ko::OutputQueue), and only the
// session's own command waits for its client, while much waits (within the
// stall time).  A client that takes nothing for the stall time, or whose
// output passes its bound, is dropped.  `relayed`: a program's output,
// which a telnet client's ^C drops for the rest of its command
// (ko::OutputQueue::drop_relayed_output).  -1 when it fails.
int vy_write_all(int cn, const void *data, std::size_t length, bool relayed = false);
// Prints each line of `block` after `prefix` to session cn, as sv_printf
// prints (logged), formatted in `buf` (reused from block to block: a
// program's output relayed a block at a time costs no formatting per line).
int sv_print_lines(int cn, std::string_view block, std::string_view prefix, std::string &buf);

// vyld does no telnet negotiation: -1.
int sv_tn_negotiate();
