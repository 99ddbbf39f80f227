#pragma once
// The sub-servers: the fixed table of the 13 other command servers this
// server drives, read from "ko.clients.ini" (else "/etc/ko.clients.ini",
// else built-in defaults), their connections (opened on demand, kept open),
// the routing of their messages to the session that used them last, and the
// link operations every command module uses to talk to them.
//
// Every operation takes the caller's session `cn` first (a negative session
// sends its lines to the standard output) and reports failures there.
// Main thread only.

#include "client/sub_servers.h"

#include <optional>
#include <string>

// Sub-server indices (`clientcode`).
enum : int {
    CLIENT_LUX = 0,
    CLIENT_LUY = 1,
    CLIENT_CORR = 2,
    CLIENT_ADCX = 3,
    CLIENT_ADCY = 4,
    CLIENT_MOTORS = 5,
    CLIENT_PGEN = 6,
    CLIENT_VYLD = 7,
    CLIENT_ZEVUZOR0 = 8,
    CLIENT_ZEVUZOR1 = 9,
    CLIENT_USER1 = 10,
    CLIENT_USER2 = 11,
    CLIENT_PXR = 12,
};
inline constexpr int NUM_CLIENTS = 13;

// One sub-server entry: its display name, host and port.
using cconfig_t = ko::SubServer;

// Loads the table once; later calls do nothing.  0, or -1 after reporting a
// line of the ini file that is wrong ("Error in ini-file %s at line %d."):
// a program that loads it at start-up then ends with status 1.
int clients_init();
// The working entry of a sub-server (index 0 .. NUM_CLIENTS - 1).
const cconfig_t &client_config(int clientcode);
const char *name_of(int cn, int clientcode);
// 1 while the sub-server's connection is open.
int client_connected(int clientcode);

// Link operations.  They connect on demand and fail (-1, nullopt, 0) when
// that fails.
int send_wait(int cn, int clientcode, const char *command);
int send_wait_double(int cn, int clientcode, double *data, const char *command);
std::optional<std::string> send_wait_string(int cn, int clientcode, const char *command);
int send_nowait(int cn, int clientcode, const char *command);
int send_string(int cn, int clientcode, const char *command);
int wait_for(int cn, int clientcode);
int client_signal(int cn, int clientcode, int signum);
int client_release(int cn, int clientcode);
int clients_init_data(int cn, int clientcode);
// Accepts the sub-server's data connection and reads num bytes; 0 only
// when all of them arrived (a connection that ends early is a failure; the
// bytes that came stay in the buffer).
int clients_get_data(int cn, int clientcode, void *buffer, int num);
int clients_send_data(int cn, int clientcode, const void *buffer, int num);
int connected_to(int cn, int clientcode);
void disconnect_from(int cn, int clientcode);
int client_redefine(int cn, int index, const char *host, int port);
int try_connection(int cn, int clientcode, int seq);
// Closes every open link with a "quit" line (the disconnect command).
void clients_disconnect_all(int cn);

// For a command that waits on the link together with other descriptors:
// the connection's socket (-1 when not connected) and whether reply bytes
// already wait in the library's buffer.
int client_socket(int clientcode);
int client_buffered(int clientcode);
