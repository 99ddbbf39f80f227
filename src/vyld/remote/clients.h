#pragma once
// vyld's table of other command servers: ten slots, seven of them built in
// (overridable from "ko.clients.ini", else "/etc/ko.clients.ini") and three
// free for servers added at run time, over the client library.  Every
// connection opens on demand together with its reverse data port; the
// message lines a server sends go to its tab of the Remote Servers window
// and, while asked for, into the slot's list of saved messages.
//
// Single-threaded: the GUI thread only.  The calls block until the server's
// prompt, reply or data arrive (or the client library gives up).

#include <string>
#include <vector>

struct RemoteTab;

inline constexpr int VY_MAX_CLIENTS = 10;

// One saved message line: 1 an error ("! "), 2 information ("# ").
struct MessageList {
    std::string line;
    int type = 0;
};

// Registers the message handlers and loads the table once per run; an
// error in the ini file ends the program with status 1.
void clients_init();
// 0, or -1 after "Error in ini-file %s at line %d." on the error stream.
int load_config();

// The code of the slot for (host, port), taken and connected when needed;
// -1 when all slots are connected or the data port failed.  A slot whose
// server has a tab in the Remote Servers window is never taken for another.
int client_define(const char *name, const char *host, int port);
// The slot client_define takes, without connecting; -1 after "Too many
// clients, please tidy up".
int client_take(const char *name, const char *host, int port);
const char *clients_get_name(int code);
const char *clients_get_host(int code);
int clients_get_port(int code);
const char *name_of(int code);
int clients_set_window(int code, RemoteTab *rtab);

// 1 connected (opened now when needed), 0 the connection failed, -1 it
// opened but the data port could not be set up.
int connected_to(int code);
int send_wait(int code, const char *command);
int send_nowait(int code, const char *command);
int wait_for(int code);
void disconnect_from(int code);
// A peer that closes early still gives 0; `received` (when given) tells
// how many bytes came.
int clients_get_data(int code, void *buffer, int num, int *received = nullptr);
int clients_send_data(int code, const void *buffer, int num);
int clients_printf(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));

int clients_save_messages(int code);
int clients_stop_messages(int code);
const std::vector<MessageList> &clients_get_messages(int code);
int clients_free_messages(int code);
