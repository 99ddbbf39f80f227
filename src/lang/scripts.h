#pragma once
// Scripts: the include command (script files found in the working directory
// or along KOPATH, run line by line as the including session), and the
// control commands that work inside them: for, for-each and next, do and
// while, if, return.
//
// Loops record the read position of the running script just after their
// own line (sv_lseek); the closing command moves the script back there to
// run the body again.  One loop stack serves every session and script
// level; each record remembers the include depth that opened it.
//
// The rows of a program's root table use the signatures and handlers
// below, so that every program embedding the language offers the same
// commands:
//
//     PT_COMMAND("include", "include a command file at this point", "...",
//                kIncludeArgs, simple_do_include),
//
// Main thread only: commands never overlap, so nothing here needs a lock.

#include "lang/parse_tree.h"

#include <cstddef>
#include <span>
#include <string>

// Deepest nesting of include files.
inline constexpr int KO_MAX_INCLUDE_DEPTH = 8;
// Most values given to a script after its name (%1 .. %32).
inline constexpr int KO_MAX_SCRIPT_ARGS = 32;
// Most directories taken from KOPATH.
inline constexpr std::size_t KO_MAX_KOPATH_DIRS = 20;
// Longest path made of a KOPATH directory, "/" and the file name.
inline constexpr std::size_t KO_MAX_INCLUDE_PATH = 1024;
// Size of the loop stack: at most KO_LOOP_STACK_SIZE - 1 loops are open.
inline constexpr int KO_LOOP_STACK_SIZE = 30;
// Most strings for-each takes.
inline constexpr int KO_MAX_FOREACH_ITEMS = 40;

// Argument signatures: the root-table rows and the handlers' qualifier bits
// both come from these.
inline constexpr char kIncludeArgs[] =
    "%s + %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v %v "
    "%v %v %v echo no-exit-error show-returns mask-cntrl-c cntrl-c-ret-neg = %d";
inline constexpr char kForArgs[] = "%s %d %d + %d local global";
inline constexpr char kForEachArgs[] =
    "%s %s + %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s %s "
    "%s %s %s %s %s %s %s %s %s %s %s local global = %d";
inline constexpr char kNextArgs[] = "";
inline constexpr char kReturnArgs[] = "+%d = %d";
inline constexpr char kIfArgs[] = "%d %s = %d";
inline constexpr char kDoArgs[] = "= %d";
inline constexpr char kWhileArgs[] = "%d = %d";

// include file-name [up to 32 values] [echo] [no-exit-error] [show-returns]
// [mask-cntrl-c] [cntrl-c-ret-neg]: runs the script with %0 = its name,
// %1.. = the values, %nargs = their number.  The result is the value given
// to `return` in the script (0 without one), or -1 when the script failed
// or could not run.
int simple_do_include(int quals, int cn, const char *includefile, std::span<const pt_value> values);

// After a failing line of the innermost script of session `cn` when that
// script goes on after failing lines (no-exit-error): names the file, the
// line's number and the line.  False, saying nothing, otherwise.
bool name_failed_line_of_going_script(int cn);

// for name first last [step] [local] [global]: a counted loop up to `next`.
int for_command(int quals, int cn, const char *name, int first, int last, int step);
// for-each name s0 [s1 .. s39] [local] [global]: a loop over the strings.
int foreach_command(int quals, int cn, const char *name, const char *s0, const char *s1,
                    const char *s2, const char *s3, const char *s4, const char *s5, const char *s6,
                    const char *s7, const char *s8, const char *s9, const char *s10,
                    const char *s11, const char *s12, const char *s13, const char *s14,
                    const char *s15, const char *s16, const char *s17, const char *s18,
                    const char *s19, const char *s20, const char *s21, const char *s22,
                    const char *s23, const char *s24, const char *s25, const char *s26,
                    const char *s27, const char *s28, const char *s29, const char *s30,
                    const char *s31, const char *s32, const char *s33, const char *s34,
                    const char *s35, const char *s36, const char *s37, const char *s38,
                    const char *s39);
// next: the end of a for or for-each body.
int next_command(int quals, int cn);
// do: the start of a body that runs until `while` finds its flag 0.
int do_command(int quals, int cn);
// while flag: the end of a do body.
int while_command(int quals, int cn, int flag);
// if value command-text: runs the command text when value is not 0.
int if_command(int quals, int cn, int value, const char *command);
// return [value]: ends the innermost running script after this line; the
// script's include gives the value.
int simple_return_command(int quals, int cn, int value);

// After a script ends: drops the loops it left open (each with a note to
// session cn).
void loopstack_finish_script(int cn);
// Drops, without a note, loops of scripts deeper than session cn's running
// one: loops that a script which ended without this tidy-up (the start-up
// file) left behind.  A new loop or script never takes them for its own.
void drop_stale_loops(int cn);
