// The command line of vyld.

#include "vyld/frame/options.h"

#include "common/checked_number.h"
#include "common/user_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

// Turns the command line into the settings, file names and server options that the rest of the
// program reads. Two passes share argv: get_server_args takes the server's words out and closes
// the gaps, then do_args hands what is left to process, which looks each word up in optlist or
// gives it to the next row of arglist. The server pass has to come first, since process would
// refuse -port and its like as unknown. A -z word sends process through take_from_file, which
// calls process again one level deeper for the lines it reads.
int monitor_type = 1;
// The hide- options can only clear these switches. vis_qm100, vis_mz452, vis_tac2mem and
// vis_tamvik have no row in optlist, so the command line leaves them at 0.
int vis_qm100 = 0, vis_qm200 = 1, vis_rqm200 = 1, vis_pda = 1, vis_pxr = 1, vis_mz452 = 0,
    vis_tac2mem = 0, vis_tamvik = 0, vis_tac = 1, vis_csim = 1, vis_disk = 1, vis_data_mod = 1,
    vis_write = 1, vis_house_keeping = 1, vis_clear = 1;
int num_from_one = 0;
int max_ram_megs = 0;
int debug_mem = 1;
int debug_1d = 0;
int debug_2d = 0;

server_options sv_options;

// With num_from_one at 1 a typed 5 gives 4, and with 0 it stays 5. The comparison comes before the
// subtraction because INT_MIN - 1 would overflow an int.
int typed_index(int typed) {
    return typed < INT_MIN + num_from_one ? INT_MIN : typed - num_from_one;
}
std::array<std::string, VY_MAX_FILE_NAMES> file_names;
// At 0 all the names are optional: print_usage opens its bracket before the first name, and the
// check at the end of do_args cannot fail.
int nr_mandatory_arguments = 0;

namespace {

// A flag option: no value allowed.
template <int *Flag, int Value> int set_flag(const char *value) {
    // A non-null value means the word had an '=', so "-tft=1" is refused, and so is "-tft=", whose
    // value is an empty string and not null.
    if (value) return 1;
    *Flag = Value;
    return 0;
}

// An option that needs a decimal value (not understood without one, or
// with a text that is no number).
template <int *Setting> int set_number(const char *value) {
    // The 1 makes process report failure, which ends the program in do_args or take_from_file.
    return value && ko::parse_integer(value, *Setting) ? 0 : 1;
}

// Accepted with or without a value; changes nothing.
int accept_any(const char *) {
    // Keeps a command line that still carries these options working, where an unknown word would
    // end the program.
    return 0;
}

// A name goes into the first empty slot, so names keep the order in which they were met, on the
// command line and in argument files alike. A full array is reported but is not an error, hence
// the 0.
int set_fn(const char *name) {
    for (auto &slot : file_names) {
        if (slot.empty()) {
            slot = name;
            return 0;
        }
    }
    std::printf("Can only handle %d file name at the moment\n", VY_MAX_FILE_NAMES);
    return 0;
}

const char *program_title = "Vyld Viewer";

// The left column of the usage text: exactly 30 characters, the last one
// always a blank.
std::string column(std::string s) {
    // "-hide-house-keep" behind its four blanks is 20 characters and gets 10 more. A text of 30 or
    // more is cut to 29 so that a blank still separates it from the help text.
    if (s.size() >= 30)
        s = s.substr(0, 29) + " ";
    else
        s.resize(30, ' ');
    return s;
}

} // namespace

// clang-format off
optlist_t optlist[] = {
    {"low-scan", 'l', "Low  scan speed (32 MHz Xtal RVQ7)", set_flag<&monitor_type, 0>},
    // (-h asks for the help, so high-scan has no short name.)
    {"high-scan", 0, "High scan speed (64 MHz Xtal RVQ7)", set_flag<&monitor_type, 1>},
    {"big", 'b', "Higher resolution for big monitors", set_flag<&monitor_type, 2>},
    {"tft", 't', "1024x768 for TFT or LCD monitor", set_flag<&monitor_type, 3>},
    {"hide-qm200", 0, "Hide QM200 Menu", set_flag<&vis_qm200, 0>},
    {"hide-rqm200", 0, "Hide Remote QM200 Menu", set_flag<&vis_rqm200, 0>},
    {"hide-pda", 0, "Hide PDA Memory Memnu", set_flag<&vis_pda, 0>},
    {"hide-tac", 0, "Hide VME TAC to Qm200 Menu", set_flag<&vis_tac, 0>},
    {"hide-pxr", 0, "Hide VME PXR Menu", set_flag<&vis_pxr, 0>},
    {"hide-csim", 0, "Hide Chamber Simulator Menu", set_flag<&vis_csim, 0>},
    {"hide-disk", 0, "Hide Disk Images Menu", set_flag<&vis_disk, 0>},
    {"hide-data-mod", 0, "Hide Data Module Menu", set_flag<&vis_data_mod, 0>},
    {"hide-write", 0, "Hide Write Images Functions", set_flag<&vis_write, 0>},
    {"hide-house-keep", 0, "Hide HouseKeeping Functions", set_flag<&vis_house_keeping, 0>},
    {"hide-mem", 0, "Hide memory stop, clear, start", set_flag<&vis_clear, 0>},
    {"num-from-one", '1', "Number positions and time frame 1 not 0", set_flag<&num_from_one, 1>},
    {"cc-mcs", 0, "Set Calibration Channels from MZ417", accept_any},
    {"cc-mcs32", 0, "Set Cal. Chans from 32bit mod MZ417", accept_any},
    {"psp", 0, "Screen dump to named B/W PS printer", accept_any},
    {"cpsp", 0, "Screen dump to named Colour PS printer", accept_any},
    {"hpgl", 0, "Print 1D graphs to named HPGL/2 printer", accept_any},
    {"mem", 'm', "Limit RAM used to # Megabytes", set_number<&max_ram_megs>},
    {"debug-mem", 0, "Set debug message level 0..2+", set_number<&debug_mem>},
    {"debug-1d", 0, "Debugging messages for 1D Plotting etc", set_flag<&debug_1d, 1>},
    {"debug-2d", 0, "Debugging messages for 2D Plotting etc", set_flag<&debug_2d, 1>},
    {nullptr, 0, nullptr, nullptr},
};

// One row for each slot of file_names, so the number of rows has to follow VY_MAX_FILE_NAMES. The
// null row ends the table for print_usage, which tests the name, and for process, which tests the
// call.
arglist_t arglist[] = {
    {"file_name0", "File or Module name", set_fn}, {"file_name1", "File or Module name", set_fn},
    {"file_name2", "File or Module name", set_fn}, {"file_name3", "File or Module name", set_fn},
    {"file_name4", "File or Module name", set_fn}, {"file_name5", "File or Module name", set_fn},
    {"file_name6", "File or Module name", set_fn}, {"file_name7", "File or Module name", set_fn},
    {"file_name8", "File or Module name", set_fn}, {"file_name9", "File or Module name", set_fn},
    {nullptr, nullptr, nullptr},
};
// clang-format on

namespace {

// The stream is a parameter because the same text is an error output for server_usage and ordinary
// output for help_if_asked.
void print_server_usage(FILE *out) {
    std::fprintf(out,
                 "The following arguments are understood by the server directly, and not passed\n");
    std::fprintf(out, "to the main program:\n");
    std::fprintf(out, "  -port[=<nn>]      Start up in server mode on port nn (default: %d)\n",
                 user_default_port);
    std::fprintf(out, "  -startup[=<name>] Execute given start-up file (default: %s)\n",
                 user_default_startup_file);
    std::fprintf(out, "  -log[=<name>]     Log commands to stdout or to the given file\n");
    std::fprintf(out, "  -vlog[=<name>]    Verbose Log commands to stdout or to the given file\n");
    std::fprintf(out, "  -detach           Detach from the terminal (only in server mode)\n");
}

[[noreturn]] void server_usage() {
    print_server_usage(stderr);
    std::exit(1);
}

// The port of "-port=<nn>": a TCP port (0..65535, as ko.server takes it);
// anything else ends the program rather than listen on a port cut to 16
// bits.
int port_option(const char *program, const char *text) {
    int value = -1;
    if (!ko::parse_integer(text, value) || value < 0 || value > 65535) {
        std::fprintf(stderr, "%s: invalid port number '%s'\n", program, text);
        std::fprintf(stderr, "%s: the form is -port=<nn>, nn from 0 to 65535\n", program);
        std::exit(1);
    }
    return value;
}

// A log named by "-log=<name>": the file opened for writing, or none.
FILE *open_log(const char *name) {
    // A log that cannot be opened does not stop the start: the message is printed and the null
    // goes into sv_options, the same value as when no log was asked for.
    std::string why;
    std::FILE *f = ko::fopen_fresh_log(name, why);
    if (!f) std::fprintf(stderr, "vyld: cannot open log file '%s': %s\n", name, why.c_str());
    return f;
}

bool starts_with(const char *s, const char *prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

} // namespace

// Compacts argv in place while it walks, and gives the new count both through argcp and as the
// result. When an option is repeated, the last one sets the value.
int get_server_args(int *argcp, char **argv) {
    int argc = *argcp;
    for (int i = 1; i < argc;) {
        const char *a = argv[i];
        bool taken = true;
        // The forms with a value are matched by prefix and the bare ones as whole words, so
        // "-portal" matches neither and stays in argv for do_args. The offset added to a is the
        // length of the prefix, 6 for "-port=".
        if (starts_with(a, "-port="))
            sv_options.port = port_option(argv[0], a + 6);
        else if (std::strcmp(a, "-port") == 0)
            sv_options.port = user_default_port;
        else if (starts_with(a, "-startup="))
            sv_options.startup_file = a + 9;
        else if (std::strcmp(a, "-startup") == 0)
            sv_options.startup_file = user_default_startup_file;
        else if (starts_with(a, "-log="))
            sv_options.log_file = open_log(a + 5);
        else if (std::strcmp(a, "-log") == 0)
            sv_options.log_file = stdout;
        else if (starts_with(a, "-vlog="))
            sv_options.vlog_file = open_log(a + 6);
        else if (std::strcmp(a, "-vlog") == 0)
            sv_options.vlog_file = stdout;
        else if (std::strcmp(a, "-detach") == 0)
            sv_options.detach = 1;
        else if (std::strcmp(a, "-server?") == 0)
            server_usage();
        else
            taken = false;
        if (taken) {
            // With {prog, -detach, x} the x moves down to index 1, the count drops from 3 to 2 and
            // argv[2] becomes null, so the vector stays null-terminated. The index i is not
            // advanced, because the word now at i has not been looked at yet.
            for (int j = i; j < argc - 1; ++j) argv[j] = argv[j + 1];
            argv[--argc] = nullptr;
        } else {
            ++i;
        }
    }
    *argcp = argc;
    return argc;
}

void init_arguments() {}

namespace {

// Builds the synopsis and the lists from optlist and arglist themselves, so a new row shows up
// here without further change. The -z line is written by hand because process handles it outside
// the table.
void print_usage(FILE *out, const char *progname) {
    std::fprintf(out, "%s:\n", progname);
    std::fprintf(out, "    %s\n", program_title);
    std::string line = "    " + std::string(basename(progname)) + " [-options]";
    int rows = 0;
    for (const arglist_t *a = arglist; a->name; ++a, ++rows) {
        // The bracket opens before the first optional name; with two mandatory names it would
        // stand before the third.
        if (rows == nr_mandatory_arguments) line += " [";
        line += " ";
        line += a->name;
    }
    if (rows > nr_mandatory_arguments) line += "]";
    std::fprintf(out, "Usage:\n%s\n", line.c_str());
    std::fprintf(out, "Options:\n");
    for (const optlist_t *o = optlist; o->name; ++o) {
        std::string left = "    -" + std::string(o->name);
        if (o->alias) left += std::string(" (-") + o->alias + ")";
        // The help text is cut at 49 characters, which together with the left column keeps a line
        // within 79.
        std::fprintf(out, "%s%.49s\n", column(left).c_str(), o->help);
    }
    std::fprintf(out, "    -z[=file]                 Take arguments from stdin or file\n");
    if (rows > 0) {
        std::fprintf(out, "Arguments:\n");
        for (const arglist_t *a = arglist; a->name; ++a)
            std::fprintf(out, "%s%.49s\n", column("    " + std::string(a->name)).c_str(), a->help);
    }
}

} // namespace

// Reached through "-?", which therefore ends with status 1 and writes to the standard error,
// unlike -h and --help.
void usage(const char *progname) {
    print_usage(stderr, progname);
    std::exit(1);
}

// Matches whole words only, at any position, and looks at no other argument, so a wrong option
// elsewhere does not keep the help from being shown.
void help_if_asked(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") != 0 && std::strcmp(argv[i], "--help") != 0) continue;
        print_usage(stdout, argv[0]);
        std::fprintf(stdout, "    -? (-h, --help)           Print this help\n");
        print_server_usage(stdout);
        std::fprintf(stdout, "  -server?          Print the server's arguments on the standard "
                             "error\n");
        std::exit(0);
    }
}

namespace {

// The option row `word` (an argument without its '-') names, and where its
// value starts (after the name, at '=' or the end); null for no row.
const optlist_t *find_option(const char *word, const char *&after) {
    // For the word "mem=64" the name row matches because '=' follows its three letters, and after
    // points at "=64"; "m=64" matches the same row by its alias. "memory" matches neither way,
    // since a name has to be followed by '=' or the end.
    for (const optlist_t *o = optlist; o->name; ++o) {
        const std::size_t n = std::strlen(o->name);
        after = nullptr;
        if (std::strncmp(word, o->name, n) == 0 && (word[n] == '\0' || word[n] == '='))
            after = word + n;
        else if (o->alias && word[0] == o->alias && (word[1] == '\0' || word[1] == '='))
            after = word + 1;
        if (after) return o;
    }
    return nullptr;
}

void refuse_option(const char *progname, const char *arg) {
    std::fprintf(stderr, "%s: Don't understand '%s'\n", progname, arg);
    std::fprintf(stderr, "%s: %s --help lists the options and their forms\n", progname, progname);
    std::exit(1);
}

} // namespace

// Looks at names and not at values, and neither calls a row nor opens an argument file, so it
// changes no setting.
void refuse_unknown_options(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') continue;
        // The server's own options are taken before the others.
        bool server_option =
            std::strcmp(argv[i], "-detach") == 0 || std::strcmp(argv[i], "-server?") == 0;
        // The character after the name has to be '=' or the end, so that "-login" does not pass as
        // "-log".
        for (const char *name : {"-port", "-startup", "-log", "-vlog"})
            server_option = server_option || std::strcmp(argv[i], name) == 0 ||
                            (starts_with(argv[i], name) && argv[i][std::strlen(name)] == '=');
        if (server_option) continue;
        const char *word = argv[i] + 1;
        const char *after = nullptr;
        // These are the words that process accepts beyond the table, and the two lists have to
        // stay in step.
        if (find_option(word, after) || std::strcmp(word, "?") == 0 || starts_with(word, "z=") ||
            std::strcmp(word, "z") == 0)
            continue;
        refuse_option(argv[0], argv[i]);
    }
}

int process(int level, const char *progname, const char *arg, int *arguments) {
    // Command line words have level 0 and the lines of a file one more than the word that named
    // it. Level 7 is still accepted and 8 ends the program, which also stops a file that names
    // itself.
    if (level > VY_MAX_ARG_LEVEL) {
        std::fprintf(stderr, "%s: Argument processing is nested too deeply.\n", progname);
        std::exit(1);
    }
    if (arg[0] == '-') {
        const char *word = arg + 1;
        const char *after = nullptr;
        // The row gets the text after '=', or null when there was none: "-mem=64" passes "64" and
        // "-tft" passes null.
        if (const optlist_t *o = find_option(word, after))
            return o->call(*after == '=' ? after + 1 : nullptr);
        if (std::strcmp(word, "?") == 0) usage(progname);
        if (starts_with(word, "z=")) {
            const char *name = word + 2;
            std::string why;
            FILE *fp = ko::fopen_regular_file(name, why);
            if (!fp) {
                // Saved before the message is printed, because fprintf may change errno, and it
                // becomes the exit status.
                const int err = errno;
                std::fprintf(stderr, "%s: Can't open file '%s' (aborting).\n", progname, name);
                std::exit(err);
            }
            // The same counter goes down into the file, so names found there continue the
            // numbering of those before it.
            take_from_file(level, progname, fp, name, arguments);
            std::fclose(fp);
            return 0;
        }
        if (std::strcmp(word, "z") == 0) {
            take_from_file(level, progname, stdin, "<stdin>", arguments);
            return 0;
        }
        return 1;
    }
    // The counter moves only while a row has a call, so it stops at the null row and never indexes
    // past the table. A further word is reported and skipped, and the 0 lets the parse go on.
    const arglist_t &row = arglist[*arguments];
    if (row.call) {
        ++*arguments;
        return row.call(arg);
    }
    std::fprintf(stderr, " Unexpected argument %s\n", arg);
    return 0;
}

// A line is one argument as a whole: blanks are neither trimmed nor taken as separators. The
// caller keeps ownership of fp and closes it if need be.
void take_from_file(int level, const char *progname, FILE *fp, const char *filename,
                    int *arguments) {
    std::string line;
    int line_no = 0;
    for (;;) {
        line.clear();
        int c;
        while ((c = std::fgetc(fp)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        // Only an empty remainder ends the loop here, so a last line without a line feed is still
        // processed, and the test at the bottom of the loop then ends it.
        if (c == EOF && line.empty()) break;
        ++line_no;
        // Removed before the length is measured, so a line of 159 characters with a CR LF ending
        // still fits.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A word longer than a line may hold is an error, never split in two.
        const bool too_long = line.size() > VY_MAX_ARG_LINE;
        // Lines skipped as empty or as comments have been counted already, so the number in an
        // error message is the one an editor shows.
        if (!too_long && (line.empty() || line[0] == '*' || line[0] == '!' || line[0] == '#'))
            continue;
        if (too_long || process(level + 1, progname, line.c_str(), arguments) != 0) {
            std::fprintf(stderr, "%s: %s: Error at line %d.\n", progname, filename, line_no);
            std::exit(1);
        }
        if (c == EOF) break;
    }
}

void do_args(int argc, char **argv) {
    init_arguments();
    // Counts the names taken so far over all words and nested files, and serves as the index into
    // arglist.
    int arguments = 0;
    for (int i = 1; i < argc; ++i) {
        if (process(0, argv[0], argv[i], &arguments) != 0) refuse_option(argv[0], argv[i]);
    }
    if (arguments < nr_mandatory_arguments) {
        std::fprintf(stderr, "%s: You must specify more arguments. Use -? for help.\n", argv[0]);
        std::exit(1);
    }
}
