#pragma once
// The command line of vyld: the server options shared with ko.server, the
// program's own option table, up to ten file or module names and argument
// files, and the settings they write.

#include <array>
#include <cstdio>
#include <string>

// One row of the option table.  `call` takes the value after '=' (null
// when there is none) and returns 0 when it accepts it.
struct optlist_t {
    const char *name;
    char alias; // 0: none
    const char *help;
    int (*call)(const char *value);
};

// One row of the positional arguments.
struct arglist_t {
    const char *name;
    const char *help;
    int (*call)(const char *value);
};

inline constexpr int VY_MAX_FILE_NAMES = 10;
// Deepest nesting of argument files.
inline constexpr int VY_MAX_ARG_LEVEL = 7;
// Longest line of an argument file.
inline constexpr std::size_t VY_MAX_ARG_LINE = 159;

extern optlist_t optlist[];
extern arglist_t arglist[];
extern int nr_mandatory_arguments;

// Names given on the command line, in order; the first empty one ends them.
extern std::array<std::string, VY_MAX_FILE_NAMES> file_names;

// Settings written by the options.
extern int monitor_type;
extern int vis_qm100, vis_qm200, vis_rqm200, vis_pda, vis_pxr, vis_mz452, vis_tac2mem, vis_tamvik,
    vis_tac, vis_csim, vis_disk, vis_data_mod, vis_write, vis_house_keeping, vis_clear;
extern int num_from_one;
// A row, frame or image number the user typed, as an index from 0: one
// less while numbers count from one; the lowest int stays the lowest.
int typed_index(int typed);
extern int max_ram_megs;
extern int debug_mem;
extern int debug_1d;
extern int debug_2d;

// Server options (taken out of the argument vector by get_server_args).
inline constexpr int user_default_port = 1970;
inline constexpr const char *user_default_startup_file = ".ko.inc";
struct server_options {
    int port = 0; // 0: terminal mode
    std::string startup_file;
    FILE *log_file = nullptr;
    FILE *vlog_file = nullptr;
    int detach = 0;
};
extern server_options sv_options;

// Removes the server options from argv; returns the count left.
int get_server_args(int *argcp, char **argv);
// Parses the rest: options and names.  Ends the program with status 1 (or
// the system error number of an argument file that cannot be opened) on
// an error, after its message on the standard error.
void do_args(int argc, char **argv);
// One argument word at nesting `level`; returns the error count.
int process(int level, const char *progname, const char *arg, int *arguments);
void take_from_file(int level, const char *progname, FILE *fp, const char *filename,
                    int *arguments);
[[noreturn]] void usage(const char *progname);
// With -h or --help anywhere on the command line: the usage (options,
// names and the server's arguments) on the standard output and the end of
// the program with status 0, before anything needs a display.
void help_if_asked(int argc, char **argv);
// Exits with the refusal of the first option word (a word starting with
// '-') that names no option of vyld or its server; for a start that
// cannot open the display (which takes its own options out of argv first).
void refuse_unknown_options(int argc, char **argv);
void init_arguments();
