#pragma once
// The session API: how the command language and every command handler talk
// to the session that issued a command.  Each program that serves sessions
// (ko.server, vyld) links its own implementation of these calls; the
// command language depends only on this header.
//
// `cn` is the session number (0 .. the program's session count - 1).  A
// negative `cn` means the standard output where a call allows it.

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Number of interrupts (^C at the terminal or from the session's client,
// the client gone) since the current command line began; reset before each
// line.  Only the program's watch, its ^C handler and the mask rules of
// include files use it; everything else asks sv_should_stop.
extern std::atomic<int> sv_quit;

// Whether the running command should stop: ^C came (at the server's
// terminal or from the client), or the command's client has gone.  Every
// loop that can run long asks it.
bool sv_should_stop();

// Output.  Reply lines carry their class: "* " result, "! " error,
// "# " information, "@ " progress, "~ " question.
int sv_printf(int cn, const char *format, ...) __attribute__((format(printf, 2, 3)));
int sv_vprintf(int cn, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
int sv_writeln(int cn, const char *buffer, std::size_t length);
int sv_write(int cn, const void *buffer, std::size_t length);
int sv_timebar(int cn, int done, int outoff, const char *message);
void sv_prerr(int cn, int errcode);
void sv_display_server_status(int cn);
// Runs `command` through the shell and relays its output as "# " lines.
int sv_fork_command(int cn, const char *command);
// Runs argv[0] with the NULL-terminated argument vector (no shell) and relays
// its output as "# " lines.
int sv_fork_argv(int cn, const char *const argv[]);
int sv_wait_retry(int cn);

// Input.
char *sv_getline(int cn, char *buffer, int len);
char *sv_getline_top(int cn, char *buffer, int len);
int sv_getc(int cn);
long sv_lseek(int cn, long posn, int place);
int sv_get_include_lvl(int cn);
// Runs the open descriptor `fd` as an include file of session `cn`.
int sv_include_file(int cn, int fd, int echo, int exit_on_error, int show_return, int mask_sv_quit);
// Set by `return` to end the innermost include file after the current line.
extern int sv_break_include;

// Settings.
void sv_set_radix(int cn, int radix);
int sv_get_radix(int cn);
void sv_set_echo(int cn, int mode);
void sv_get_hostname(int cn, char *name_return, std::size_t size);

// Reverse data port.
void sv_data_setport(int cn, int port);
int sv_data_open(int cn);
int sv_data_write(int cn, const void *data, int length);
int sv_data_read(int cn, void *data, int length);
int sv_get_data_sock(int cn);
void sv_data_close(int cn);
void sv_data_abort(int cn);

// Signals.
int sv_signal(int cn, int signum, int not_if_path0);
int sv_release(int cn, int not_if_path0);
// For a command that waits for the operator together with other
// descriptors: the descriptor on which session cn's own input arrives (also
// while include files run), -1 for a free slot; and 1 when bytes of that
// input were received already, so that sv_getc returns one at once.
int sv_input_fd(int cn);
int sv_input_buffered(int cn);

// Session control.
void sv_disconnect_client(int cn);
void sv_stop_server();
