// ko.server's root command table.  The rows keep the order of the "Choices"
// listing; each command set adds its rows in their place as it lands:
//
//   chd cd chx dir ls echo echo-on echo-off help include port quit radix rem
//   retrieve-tree shutdown status system ustatus macro macro-list set-func
//   set-int set-double set-string set-qualifier input for for-each next
//   printf return if do while eval sleep enc-password read enable disable
//   clear unif-get-nx unif-get-ny unif-get-nt unif-get-type unif-get-bsize
//   close close-all unif-set-correction unif-set-dtc-mod debug ascii client
//   ftp module motor kelvane3 send test maths peak-fit file remote-open vyld
//   ke2700 iseg ke2410
#include "koserver/main_tree/main_parse_tree.h"

#include "koserver/client/client_tree.h"
#include "koserver/client/vyld_tree.h"
#include "koserver/files/ascii_cmds.h"
#include "koserver/files/file_tree.h"
#include "koserver/files/ftp_cmds.h"
#include "koserver/klv3cmd/tree.h"
#include "koserver/module/module_cmds.h"
#include "koserver/read/read_command.h"
#include "koserver/test/test_tree.h"
#include "lang/builtins.h"
#include "lang/macros.h"
#include "lang/scripts.h"
#include "lang/variables.h"
#include "unified/handles/unified.h"
#include "unified/read/corrections.h"
#include "unified/read/read.h"
#include "unified/sources/file_source.h"
#include "unified/sources/remote_source.h"
#include "unified/sources/test_source.h"

// clang-format off
PARSE_TREE main_parse_tree[] = {
    PT_COMMAND("chd", "change current working directory", "directory", "%s = %d", simple_do_chd),
    PT_COMMAND("cd", "change current working directory", "directory", "%s = %d", simple_do_chd),
    PT_COMMAND("chx", "change current execution directory", "directory", "%s = %d", simple_do_chx),
    PT_COMMAND("dir", "list current working directory", "optional directory to list", "+%s = %d", simple_do_dir),
    PT_COMMAND("ls", "list current working directory", "optional directory to list", "+%s = %d", simple_do_ls),
    PT_COMMAND("echo", "echo the given string on the screen", "text to echo", "%s = %d", simple_do_echo),
    PT_COMMAND("echo-on", "switch server echo on", "", "= %d", simple_do_echo_on),
    PT_COMMAND("echo-off", "switch server echo off", "", "= %d", simple_do_echo_off),
    PT_COMMAND("help", "provide help with the user interface", "", "= %d", simple_do_help),
    PT_COMMAND("include", "include a command file at this point", "file name/value 1/value 2/value 3/value 4/value 5/value 6/value 7/value 8/value 9/value 10/value 11/value 12/value 13/value 14/value 15/value 16/value 17/value 18/value 19/value 20/value 21/value 22/value 23/value 24/value 25/value 26/value 27/value 28/value 29/value 30/value 31/value 32/print each line before it runs/go on after a failing line/print the result of each line/^C ends only this file, which returns 0/^C ends only this file, which returns -1", kIncludeArgs, simple_do_include),
    PT_COMMAND("port", "set the client's data port", "TCP port of the client's data port", "%d = %d", simple_do_port),
    PT_COMMAND("quit", "quit this session (can also use ^D)", "", "", simple_do_quit),
    PT_COMMAND("radix", "get/set the output radix for blocks of ASCII", "optional radix: 2, 10 or 16", "+%d = %d", simple_do_radix),
    PT_COMMAND("rem", "ignored, does nothing", "optional comment", "+%s = %d", simple_do_rem),
    PT_COMMAND("retrieve-tree", "retrieve the command tree (used only by 'zurm' program)", "guard number", "%d = %d", simple_do_retrieve_tree),
    PT_COMMAND("shutdown", "shutdown all sessions and exit the server", "", "", simple_do_shutdown),
    PT_COMMAND("status", "display the status of the server", "", "= %d", simple_do_status),
    PT_COMMAND("system", "execute an OS command on the local machine", "command for the system shell", "%s = %d", simple_do_system),
    PT_COMMAND("ustatus", "print details about currently open unified read handles", "only this handle", kUstatusArgs, simple_do_ustatus),
    PT_COMMAND("macro", "define a macro to be inserted using @macro_name", "name/text", "%s %s = %d", simple_macro_command),
    PT_COMMAND("macro-list", "list macros", "", "= %d", simple_macro_list_command),
    PT_COMMAND("set-func", "set a variable to the result of a command, or list the variables", "variable name/command text/make the variable local to the script/print 0 instead of the result", kSetFuncArgs, set_command),
    PT_COMMAND("set-int", "set an integer variable", "variable name/value/make the variable local to the script", kSetIntArgs, set_int_command),
    PT_COMMAND("set-double", "set a double variable", "variable name/value/make the variable local to the script", kSetDoubleArgs, set_double_command),
    PT_COMMAND("set-string", "set a string variable", "variable name/value/make the variable local to the script", kSetStringArgs, set_string_command),
    PT_COMMAND("set-qualifier", "set a qualifier variable", "variable name/value/make the variable local to the script", kSetQualifierArgs, set_qualifier_command),
    PT_COMMAND("input", "read a variable's value from the session", "message to show/variable name/make the variable local to the script/read an integer/read a double/read a string/read a qualifier", kInputArgs, input_command),
    PT_COMMAND("for", "loop up to next, counting a variable from first to last", "variable name/first value/last value/step (default +1 or -1)/make the variable local to the script (default)/make the variable global", kForArgs, for_command),
    PT_COMMAND("for-each", "loop up to next, setting a variable to each string in turn", "variable name/string 1/string 2/string 3/string 4/string 5/string 6/string 7/string 8/string 9/string 10/string 11/string 12/string 13/string 14/string 15/string 16/string 17/string 18/string 19/string 20/string 21/string 22/string 23/string 24/string 25/string 26/string 27/string 28/string 29/string 30/string 31/string 32/string 33/string 34/string 35/string 36/string 37/string 38/string 39/string 40/make the variable local to the script (default)/make the variable global", kForEachArgs, foreach_command),
    PT_COMMAND("next", "end of a for or for-each loop", "", kNextArgs, next_command),
    PT_COMMAND("printf", "format values into a string", "format/value 1/value 2/value 3/value 4/value 5/value 6/value 7/value 8/value 9/value 10/value 11/value 12/value 13/value 14/value 15/value 16/value 17/value 18/value 19/value 20/value 21/value 22/value 23/value 24/value 25/value 26/value 27/value 28/value 29/value 30/value 31/value 32/value 33/value 34/value 35/value 36/value 37/value 38/value 39/value 40/value 41/value 42/also print the text/write the text to this file/append to the file", kPrintfArgs, printf_command),
    PT_COMMAND("return", "end this command file, giving a value", "optional value (default 0)", kReturnArgs, simple_return_command),
    PT_COMMAND("if", "run a command if a value is not 0", "value/command text", kIfArgs, if_command),
    PT_COMMAND("do", "start of a loop that ends with while", "", kDoArgs, do_command),
    PT_COMMAND("while", "end of a do loop: go round again while the value is not 0", "value", kWhileArgs, while_command),
    PT_SUBTREE("eval", "Evaluate various types, for set command", eval_tree),
    PT_COMMAND("sleep", "sleep for a number of seconds", "seconds (fractions allowed)/no output", kSleepArgs, simple_sleep),
    PT_COMMAND("enc-password", "encode a password for FTP", "password", "%s = %s", enc_password),
    PT_COMMAND("read", "unified read command", "x/y/time/width/height/timeframes/perform byte swapping if appropriate/send the data verbatim/send the data without processing it/turn data into longs/turn data into floats/turn the data into a GEL file/turn the data into an OTOKO file/turn the data into a DET file/specify the file handle/send the data to a file on the server/send the data to you by FTP/target machine for FTP/specify username for FTP/specify password for FTP/put the data into a module/Raw module with no header /flag, no effect (was: scaling constant)/flag, no effect (was: scaling multiplic. factor)/Starting x in target module/Starting y in target module/Starting t in target 3d module/Clear data module first/ASCII columns foramt/Start angle for ASCII COL Format/Angle step for ASCII COL FORMAT/Apply current dead time correction/Preserve Data Socket, don't close/Perform fsync after to-local-file write/turn data into doubles", unif_read_args, cli_unified_read),
    PT_COMMAND("enable", "unified enable command", "handle", "%d = %d", cli_unified_enable),
    PT_COMMAND("disable", "unified disable command", "handle", "%d = %d", cli_unified_disable),
    PT_COMMAND("clear", "unified clear command", "handle/First tf or X/Num Tf or y/t/dx/dy/dt", "%d + %d %d %d %d %d %d = %d", cli_unified_clear),
    PT_COMMAND("unif-get-nx", "Unified get image width", "handle", "%d = %d", unified_get_nx),
    PT_COMMAND("unif-get-ny", "Unified get image height", "handle", "%d = %d", unified_get_ny),
    PT_COMMAND("unif-get-nt", "Unified get number of tfs", "handle", "%d = %d", unified_get_nt),
    PT_COMMAND("unif-get-type", "Unified get data type", "handle", "%d = %d", unified_get_type),
    PT_COMMAND("unif-get-bsize", "Unified get element byte size", "handle", "%d = %d", unified_get_bsize),
    PT_COMMAND("close", "Close unified path", "handle", "%d = %d", cli_unified_close),
    PT_COMMAND("close-all", "Close all open unified paths", "", "= %d", cli_unified_close_all),
    PT_COMMAND("unif-set-correction", "Enable or disable Flat Field or linearity correction on unified path", "handle/Module name/Module time dimension (default 0)/Multiply 1D image by module/Divide   1D image by module/Polynomial per point in 1D/Chebyshev Polynomial in 1D with multiplier to -1 to 1 range", unif_set_correction_args, cli_unif_set_corr_module),
    PT_COMMAND("unif-set-dtc-mod", "Set the name of the pxr_times module for dead time correction", "Module name", "%s = %d", unified_set_dtc_module),
    PT_COMMAND("debug", "set debugging on or off", "switch debugging on/switch debugging off", kDebugArgs, do_debug),
    PT_SUBTREE("ascii", "prefix for ASCII-specific functions", ascii_tree),
    PT_SUBTREE("client", "prefix for commands to other servers", clients_tree),
    PT_SUBTREE("ftp", "prefix for FTP-specific functions", ftp_tree),
    PT_SUBTREE("module", "prefix for module-specific functions", module_tree),
    PT_SUBTREE("motor", "prefix for stepper-motor-specific functions", motor_tree),
    PT_SUBTREE("kelvane3", "prefix for KELVANE3 functions", kelvane3_tree),
    PT_SUBTREE("send", "prefix to send commands directly to servers", send_tree),
    PT_SUBTREE("test", "prefix for test functions", test_tree),
    PT_SUBTREE("maths", "Functions to perform maths on unified data objects", maths_tree),
    PT_SUBTREE("peak-fit", "Functions to perfrom peak fitting", peak_fit_tree),
    PT_SUBTREE("file", "Open/Close unified path to files", file_tree),
    PT_COMMAND("remote-open", "Open a unified path on a remote server", "Open String to pass to remote server/Use ADCx/Use ADCY/Use Lookup X/Use Lookup Y/Use Corr/Use Motor server/Pulse Generator server/vyld remote control/ZEVUZOR)/ZEVUZOR1/Use User1/User User2/Remote PXR server", remote_open_args, remote_open),
    PT_SUBTREE("vyld", "prefix for Vyld Viewer functions", vyld_tree),
    PT_SUBTREE("ke2700", "prefix for keithly2700 functions", ke2700_tree),
    PT_SUBTREE("iseg", "prefix for ISEG-NHQ functions", iseg_tree),
    PT_SUBTREE("ke2410", "prefix for Keithley 2410 functions", ke2410_tree),
    PT_END,
};
// clang-format on
