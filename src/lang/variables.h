#pragma once
// Script variables: named, typed values of the command language.  Globals
// live for the whole run; locals belong to one script level (the include
// file now running; level 0 holds the locals of typed commands).  Lookup
// prefers the current level's locals over the globals; locals of outer
// levels are not visible.  Names are case-sensitive.
//
// Also the commands that write variables (set-*, input), the eval subtree
// that computes a value for set-func, and the password encoder.
//
// Main thread only: commands never overlap, so the lists need no lock.

#include "lang/parse_tree.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

enum var_type { vt_int = 0, vt_double = 1, vt_string = 2, vt_qualifier = 3 };

struct Variable {
    var_type type = vt_int;
    std::string name;
    int IntVar = 0;
    double DoubleVar = 0.0;
    std::string StringVar; // vt_string and vt_qualifier
};

// Number of script levels (level 0 and 31 nested scripts).
inline constexpr int KO_SCRIPT_LEVELS = 32;
// Longest variable name: the longest name an expression can refer to.
inline constexpr std::size_t KO_MAX_VAR_NAME = 255;
// Longest string `eval string` builds and `input` reads.
inline constexpr std::size_t KO_MAX_EVAL_STRING = 999;
// Longest raw password `enc-password` can code into its 64-character area.
inline constexpr std::size_t KO_MAX_RAW_PASSWORD = 45;
// Longest value of the environment variable DATA_DIR taken at start-up.
inline constexpr std::size_t KO_MAX_DATA_DIR = 4096;

// The variable of that name in the current level's locals, else in the
// globals, else null.
Variable *get_variable(std::string_view name);
// Finds the variable in the globals (make_global non-zero) or in the current
// level's locals and empties its string value, or creates it there (as int
// 0).  Null after printing a "! " line to session cn (a name longer than
// KO_MAX_VAR_NAME, or no memory).  Pointers stay valid until the variable's
// level ends.
Variable *make_variable(int cn, std::string_view name, int make_global);

// Opens a new script level for an include file and binds its arguments:
// local "0" = the file name, "1".."n" = the values given after it (each of
// its scanned type), "nargs" = n.  -1 (with a message) when every level is
// in use; the level is then unchanged.
int start_script(int cn, const char *includefile, std::span<const pt_value> args);
// Drops every local of the current level and returns to the previous level
// (not below 0).
void finish_script(int cn);
// The level of the innermost running script (0 when none runs).
int current_script_level();

// Argument signatures of the variable commands: the rows (of the root table
// and of eval_tree) and the handlers' qualifier bits both come from these.
inline constexpr char kSetFuncArgs[] = "+ %s %s local hide = %d";
inline constexpr char kSetIntArgs[] = "%s %d local = %d";
inline constexpr char kSetDoubleArgs[] = "%s %g local = %d";
inline constexpr char kSetStringArgs[] = "%s %s local = %d";
inline constexpr char kSetQualifierArgs[] = "%s %s local = %d";
inline constexpr char kInputArgs[] = "%s %s local int double string qualifier";
inline constexpr char kEvalIntArgs[] = "%d + %d add sub mult div mod equal not-equal = %d";
inline constexpr char kEvalDoubleArgs[] = "%g + %g add sub mult div = %g";

// Command handlers (rows of the root table).
int set_command(int quals, int cn, const char *name, const char *command);
int set_int_command(int quals, int cn, const char *name, int value);
int set_double_command(int quals, int cn, const char *name, double value);
int set_string_command(int quals, int cn, const char *name, const char *value);
int set_qualifier_command(int quals, int cn, const char *name, const char *value);
int input_command(int quals, int cn, const char *message, const char *name);
std::optional<std::string> enc_password(int quals, int cn, const char *raw);

int eval_int(int quals, int cn, int i, int j);
double eval_double(int quals, int cn, double x, double y);
std::optional<std::string> eval_string(int quals, int cn, const char *s1, const char *s2,
                                       const char *s3, const char *s4, const char *s5,
                                       const char *s6, const char *s7, const char *s8);
std::string eval_qualifier(int quals, int cn, const char *s);
// The eval subtree: int, double, string, qualifier.
extern PARSE_TREE eval_tree[];

// Start-up: turns the value of the environment variable DATA_DIR (may be
// null) into the global string variables DATA_DIR and data_dir, with a "/"
// appended unless it ends in '/' or '\\'.  Nothing happens for a null or
// empty value; a value longer than KO_MAX_DATA_DIR is refused with a
// message on the standard error (-1).
int set_data_dir_variables(const char *value);

// Drops every variable and returns to level 0 (for tests).
void clear_all_variables();

// Result variables of commands: set the double variable named root + ext
// (root "pk" and ext ".x_mean" name pk.x_mean), global with set_var, local
// to the running script with set_local_var.  -1 for a null root; -1 after a
// "! " line when the joined name is longer than KO_MAX_RESULT_VAR_NAME
// (nothing is set then); otherwise set_double_command's result.
inline constexpr std::size_t KO_MAX_RESULT_VAR_NAME = 99;
int set_var(int cn, const char *root_name, const char *ext, double value);
int set_local_var(int cn, const char *root_name, const char *ext, double value);
