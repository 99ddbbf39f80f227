#pragma once
// The dispatcher: runs one command line against the command tables.

#include "lang/parse_tree.h"

#include <cstdio>

struct Variable;

// Runs one command line for session `cn`.  `var`, when not null, receives
// the result instead of it being printed; `show_return` prints the result;
// the logs (may be null) get the result appended; `was_assignment` (may be
// null) is set to 1 when the line was a bare value.  Returns the handler's
// int result for "= %d" rows and bare integers, 0 for double results,
// non-null strings, rows without a result and empty lines, and -1 for a
// null string result and after every error (a negative result of a row
// without a return type is passed on as well).
int service_line(int cn, const char *line, Variable *var, int show_return, FILE *log_file,
                 FILE *vlog_file, int *was_assignment);

// For the include command, which names the place in a script file where a
// failure happened once (the innermost file of a nest): true when the
// command line that ended last failed (-1, not a bare value) and no place
// has been named since a line started; naming it with
// lang_failure_place_named().
bool lang_failure_place_unnamed();
void lang_failure_place_named();

// Called by a handler whose result is a secret (a coded password): the
// result is still shown to the session, but the command and verbose logs
// get "****" in its place.
void pt_mark_result_secret();

// Prints the help of one command row.
void help(int cn, PARSE_TREE *cmd);
// Prints a caret under the place where scanning stopped.
void locate(int cn);
// Prints the prompt "> ".
void user_prompt(int cn);

// What a program that embeds the language supplies to it, installed once at
// start-up with lang_install_application (ko.server: its root table
// main_parse_tree and unif_display_status).
struct lang_application {
    // The table the walk of every line starts from; null: an empty table.
    PARSE_TREE *root = nullptr;
    // Shows the status of one unified handle (`ustatus`); null: the
    // program has no unified handles.
    void (*unif_display_status)(int cn, int handle) = nullptr;
};
void lang_install_application(const lang_application &app);
const lang_application &lang_installed_application();
// The root table installed (an empty table when none is).
PARSE_TREE *root_parse_tree();

// Longest command line the dispatcher accepts, after macro expansion.
inline constexpr std::size_t KO_MAX_LINE = 1023;
// Deepest nesting of command lines run from within commands (set-func,
// if, include files); a deeper line is refused with an error.
inline constexpr int KO_MAX_NESTED_LINES = 64;
