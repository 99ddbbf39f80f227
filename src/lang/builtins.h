#pragma once
// The built-in commands of the root table: session settings, the working
// directory, listings and shell commands, text output, sleep, status, the
// debug switch, and the export of the command tree for the front-end
// program.  Each handler follows the table convention (qualifier mask,
// session number, typed arguments).

#include "lang/parse_tree.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>

// The program-wide debugging switch (0 at start), set by `debug on|off`.
extern int debug;

// The number `retrieve-tree` must be given before it exports the tree.
inline constexpr int KO_RETRIEVE_TREE_GUARD = 731;
// Highest unified handle number that `ustatus` shows.
inline constexpr int KO_MAX_UNIF_HANDLE = 19;
// The formatted text of `printf` holds at most this many characters.
inline constexpr std::size_t KO_MAX_PRINTF = 999;
// `dir` and `ls` accept a directory name that fits their 256-byte command
// line: "ls -l " or "ls ", the name and the terminator.
inline constexpr std::size_t KO_MAX_LIST_LINE = 255;

// A copy of a string that outlives a command (free with std::free, which
// the holder does); null after "! Insufficient memory to store string".
struct sv_free_deleter {
    void operator()(char *p) const { std::free(p); }
};
using sv_string = std::unique_ptr<char, sv_free_deleter>;
sv_string sv_strsave(int cn, const char *str);

// Argument signatures of the built-in rows that take qualifiers: the rows
// of the root table and the handlers' qualifier bits both come from these.
inline constexpr char kUstatusArgs[] = "of %d = %d";
inline constexpr char kSleepArgs[] = "%g quiet = %d";
inline constexpr char kPrintfArgs[] =
    "%s + %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v "
    "%v %v %v %v %v %v %v %v %v %v %v %v %v direct file %s append = %s";
inline constexpr char kDebugArgs[] = "on off";

int simple_do_chd(int quals, int cn, const char *dir);
int simple_do_chx(int quals, int cn, const char *dir);
int simple_do_dir(int quals, int cn, const char *dir);
int simple_do_ls(int quals, int cn, const char *dir);
int simple_do_echo(int quals, int cn, const char *text);
int simple_do_echo_on(int quals, int cn);
int simple_do_echo_off(int quals, int cn);
int simple_do_help(int quals, int cn);
int simple_do_port(int quals, int cn, int port);
void simple_do_quit(int quals, int cn);
int simple_do_radix(int quals, int cn, int radix);
int simple_do_rem(int quals, int cn, const char *text);
int simple_do_retrieve_tree(int quals, int cn, int guard);
void simple_do_shutdown(int quals, int cn);
int simple_do_status(int quals, int cn);
int simple_do_system(int quals, int cn, const char *command);
int simple_do_ustatus(int quals, int cn);
int simple_sleep(int quals, int cn, double seconds);
std::optional<std::string> printf_command(int quals, int cn, const char *format,
                                          std::span<const pt_value> values);
int do_debug(int quals, int cn);

// The formatted text of printf, or null after a "! " line when the format
// and the values do not match or the text is longer than KO_MAX_PRINTF.
std::optional<std::string> ko_format_values(int cn, const char *format,
                                            std::span<const pt_value> values);
