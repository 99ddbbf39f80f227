#pragma once
// Handlers of the module set's rows that open and close a module as a
// unified handle, copy a module and copy one from a sub-server
// (unified/module/module_handle.h, module_copy.h, module_get_remote.h).

// The argument signatures of the rows; the handlers' qualifier bits and
// numbers are derived from them.
inline constexpr char module_open_args[] = "%s header  = %d";
// (with its trailing blank)
inline constexpr char module_copy_args[] =
    "%s %s transpose src-x %d dst-x %d num-x %d src-y %d dst-y %d num-y %d src-t %d dst-t %d "
    "num-t %d max-x %d max-y %d max-t %d quiet verbose scale %g add = %d ";
inline constexpr char module_get_remote_args[] =
    "%s +%s adc-x adc-y lku-x lku-y corr motor user1 user2 display1d display2d  = %d";

// open <module> [header]
int cli_module_open(int quals, int cn, const char *modname);
// close <handle>
int cli_module_close(int quals, int cn, int handle);
// copy <old> <new> [transpose] [src-x|dst-x|num-x|max-x <n>] ... [quiet|verbose]
//   [scale <factor>] [add]: the qualifiers decoded into a copy request.
int cli_module_copy(int quals, int cn, const char *src_name, const char *dst_name);
// get-remote <remote name> [<local name>] <one source qualifier>
//   [display1d | display2d].  0, or -1 after an error line.
int cli_module_get_remote(int quals, int cn, const char *rname, const char *lname);
