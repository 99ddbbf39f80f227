#pragma once
// The language's standard rows, which both programs' root tables take in
// their places.  Each block is a run of rows as the "Choices" listing shows
// them; a root table writes a block where the run belongs, followed by a
// comma, and keeps its own rows (ustatus and enc-password, whose handlers
// are the program's) between the blocks:
//
//     PARSE_TREE main_parse_tree[] = {
//         KO_LANG_SESSION_ROWS,
//         PT_COMMAND("ustatus", ...),
//         KO_LANG_SCRIPT_ROWS,
//         PT_COMMAND("enc-password", ...),
//         ...
//         KO_LANG_DEBUG_ROW,
//         ...
//         PT_END,
//     };

#include "lang/builtins.h"
#include "lang/macros.h"
#include "lang/parse_tree.h"
#include "lang/scripts.h"
#include "lang/variables.h"

// clang-format off

// The working directory, listings, text output, include files and the
// session's own settings: chd to system.
#define KO_LANG_SESSION_ROWS \
    PT_COMMAND("chd", "change current working directory", "directory", "%s = %d", simple_do_chd), \
    PT_COMMAND("cd", "change current working directory", "directory", "%s = %d", simple_do_chd), \
    PT_COMMAND("chx", "change current execution directory", "directory", "%s = %d", simple_do_chx), \
    PT_COMMAND("dir", "list current working directory", "optional directory to list", "+%s = %d", simple_do_dir), \
    PT_COMMAND("ls", "list current working directory", "optional directory to list", "+%s = %d", simple_do_ls), \
    PT_COMMAND("echo", "echo the given string on the screen", "text to echo", "%s = %d", simple_do_echo), \
    PT_COMMAND("echo-on", "switch server echo on", "", "= %d", simple_do_echo_on), \
    PT_COMMAND("echo-off", "switch server echo off", "", "= %d", simple_do_echo_off), \
    PT_COMMAND("help", "provide help with the user interface", "", "= %d", simple_do_help), \
    PT_COMMAND("include", "include a command file at this point", "file name/value 1/value 2/value 3/value 4/value 5/value 6/value 7/value 8/value 9/value 10/value 11/value 12/value 13/value 14/value 15/value 16/value 17/value 18/value 19/value 20/value 21/value 22/value 23/value 24/value 25/value 26/value 27/value 28/value 29/value 30/value 31/value 32/print each line before it runs/go on after a failing line/print the result of each line/^C ends only this file, which returns 0/^C ends only this file, which returns -1", kIncludeArgs, simple_do_include), \
    PT_COMMAND("port", "set the client's data port", "TCP port of the client's data port", "%d = %d", simple_do_port), \
    PT_COMMAND("quit", "quit this session (can also use ^D)", "", "", simple_do_quit), \
    PT_COMMAND("radix", "get/set the output radix for blocks of ASCII", "optional radix: 2, 10 or 16", "+%d = %d", simple_do_radix), \
    PT_COMMAND("rem", "ignored, does nothing", "optional comment", "+%s = %d", simple_do_rem), \
    PT_COMMAND("retrieve-tree", "retrieve the command tree (used only by 'zurm' program)", "guard number", "%d = %d", simple_do_retrieve_tree), \
    PT_COMMAND("shutdown", "shutdown all sessions and exit the server", "", "", simple_do_shutdown), \
    PT_COMMAND("status", "display the status of the server", "", "= %d", simple_do_status), \
    PT_COMMAND("system", "execute an OS command on the local machine", "command for the system shell", "%s = %d", simple_do_system)

// Macros, variables, loops, conditionals, printf, eval and sleep: macro to
// sleep.
#define KO_LANG_SCRIPT_ROWS \
    PT_COMMAND("macro", "define a macro to be inserted using @macro_name", "name/text", "%s %s = %d", simple_macro_command), \
    PT_COMMAND("macro-list", "list macros", "", "= %d", simple_macro_list_command), \
    PT_COMMAND("set-func", "set a variable to the result of a command, or list the variables", "variable name/command text/make the variable local to the script/print 0 instead of the result", kSetFuncArgs, set_command), \
    PT_COMMAND("set-int", "set an integer variable", "variable name/value/make the variable local to the script", kSetIntArgs, set_int_command), \
    PT_COMMAND("set-double", "set a double variable", "variable name/value/make the variable local to the script", kSetDoubleArgs, set_double_command), \
    PT_COMMAND("set-string", "set a string variable", "variable name/value/make the variable local to the script", kSetStringArgs, set_string_command), \
    PT_COMMAND("set-qualifier", "set a qualifier variable", "variable name/value/make the variable local to the script", kSetQualifierArgs, set_qualifier_command), \
    PT_COMMAND("input", "read a variable's value from the session", "message to show/variable name/make the variable local to the script/read an integer/read a double/read a string/read a qualifier", kInputArgs, input_command), \
    PT_COMMAND("for", "loop up to next, counting a variable from first to last", "variable name/first value/last value/step (default +1 or -1)/make the variable local to the script (default)/make the variable global", kForArgs, for_command), \
    PT_COMMAND("for-each", "loop up to next, setting a variable to each string in turn", "variable name/string 1/string 2/string 3/string 4/string 5/string 6/string 7/string 8/string 9/string 10/string 11/string 12/string 13/string 14/string 15/string 16/string 17/string 18/string 19/string 20/string 21/string 22/string 23/string 24/string 25/string 26/string 27/string 28/string 29/string 30/string 31/string 32/string 33/string 34/string 35/string 36/string 37/string 38/string 39/string 40/make the variable local to the script (default)/make the variable global", kForEachArgs, foreach_command), \
    PT_COMMAND("next", "end of a for or for-each loop", "", kNextArgs, next_command), \
    PT_COMMAND("printf", "format values into a string", "format/value 1/value 2/value 3/value 4/value 5/value 6/value 7/value 8/value 9/value 10/value 11/value 12/value 13/value 14/value 15/value 16/value 17/value 18/value 19/value 20/value 21/value 22/value 23/value 24/value 25/value 26/value 27/value 28/value 29/value 30/value 31/value 32/value 33/value 34/value 35/value 36/value 37/value 38/value 39/value 40/value 41/value 42/also print the text/write the text to this file/append to the file", kPrintfArgs, printf_command), \
    PT_COMMAND("return", "end this command file, giving a value", "optional value (default 0)", kReturnArgs, simple_return_command), \
    PT_COMMAND("if", "run a command if a value is not 0", "value/command text", kIfArgs, if_command), \
    PT_COMMAND("do", "start of a loop that ends with while", "", kDoArgs, do_command), \
    PT_COMMAND("while", "end of a do loop: go round again while the value is not 0", "value", kWhileArgs, while_command), \
    PT_SUBTREE("eval", "Evaluate various types, for set command", eval_tree), \
    PT_COMMAND("sleep", "sleep for a number of seconds", "seconds (fractions allowed)/no output", kSleepArgs, simple_sleep)

// The program-wide debugging switch.
#define KO_LANG_DEBUG_ROW \
    PT_COMMAND("debug", "set debugging on or off", "switch debugging on/switch debugging off", kDebugArgs, do_debug)

// clang-format on
