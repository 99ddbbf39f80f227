#pragma once
// Entry points of the command interpreter: a program hands them to its
// session server as the line handlers (ko.server: sv_application).  Every
// line walks the root table installed with lang_install_application.

#include <cstdio>

// Runs one command line typed by session `cn`; prints the result when
// `show_return` is set and appends it to the command and verbose logs.
int user_service(int cn, char *line, int show_return, FILE *log_file, FILE *vlog_file);
// The same for a line of an include file; `was_assignment` (may be null) is
// set to 1 when the line was a bare value.
int user_service_script(int cn, char *line, int show_return, FILE *log_file, FILE *vlog_file,
                        int *was_assignment);
