#pragma once
// The output sinks behind `UnifOutput` (unified/sinks/unif_output.h): the calling
// session, its data port, a local file, a remote file by FTP, a data module
// filled from its start as raw bytes, and a headed data module filled as a
// region.  `all_setup_output` binds a record to one of them; the record's
// operations then work on that current output.  The sink state is one set
// per process: one read at a time, on the main thread.

#include "unified/sinks/unif_output.h"

#include <chrono>

// How long the data-port sink waits for a client that has stopped reading
// before the write fails (default 60 seconds).  It also bounds later sends
// on the same data connection.
void unif_set_data_timeout(std::chrono::milliseconds timeout);

namespace unif_sink {

// The operations of each sink, as all_setup_output fills them in.
int client_init(int x, int y, int t, int data_type);
int client_term(int abort);
void client_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int client_write(const void *data, int length);

int data_init(int x, int y, int t, int data_type);
int data_term(int abort);
void data_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int data_write(const void *data, int length);

int local_init(int x, int y, int t, int data_type);
int local_term(int abort);
void local_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int local_write(const void *data, int length);

int remote_init(int x, int y, int t, int data_type);
int remote_term(int abort);
void remote_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int remote_write(const void *data, int length);

int module_init(int x, int y, int t, int data_type);
int module_term(int abort);
void module_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int module_write(const void *data, int length);

int hmodule_init(int x, int y, int t, int data_type);
int hmodule_term(int abort);
void hmodule_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int hmodule_write(const void *data, int length);

} // namespace unif_sink
