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
//
// The language's standard rows (chd to system, macro to sleep, debug) come
// from lang/standard_rows.h in their places.
#include "koserver/main_tree/main_parse_tree.h"

#include "koserver/client/client_tree.h"
#include "koserver/client/vyld_tree.h"
#include "koserver/files/ascii_cmds.h"
#include "koserver/files/file_tree.h"
#include "koserver/files/ftp_cmds.h"
#include "koserver/instruments/instrument_trees.h"
#include "koserver/klv3cmd/tree.h"
#include "koserver/maths/maths_cmds.h"
#include "koserver/maths/peak_fit_tree.h"
#include "koserver/module/module_cmds.h"
#include "koserver/read/corrections_cmds.h"
#include "koserver/read/handle_cmds.h"
#include "koserver/read/read_command.h"
#include "koserver/read/remote_open_cmds.h"
#include "koserver/test/test_tree.h"
#include "lang/builtins.h"
#include "lang/standard_rows.h"
#include "unified/handles/unified.h"
#include "unified/read/corrections.h"
#include "unified/read/read.h"
#include "unified/sources/file_source.h"
#include "unified/sources/remote_source.h"
#include "unified/sources/test_source.h"

// clang-format off
PARSE_TREE main_parse_tree[] = {
    KO_LANG_SESSION_ROWS,
    PT_COMMAND("ustatus", "print details about currently open unified read handles", "only this handle", kUstatusArgs, simple_do_ustatus),
    KO_LANG_SCRIPT_ROWS,
    PT_COMMAND("enc-password", "encode a password for FTP", "password", "%s = %s", enc_password),
    PT_COMMAND("read", "unified read command", "x/y/time/width/height/timeframes/perform byte swapping if appropriate/send the data verbatim/send the data without processing it/turn data into longs/turn data into floats/turn the data into a GEL file/turn the data into an OTOKO file/turn the data into a DET file/specify the file handle/send the data to a file on the server/send the data to you by FTP/target machine for FTP/specify username for FTP/specify password for FTP/put the data into a module/Raw module with no header /flag, no effect (was: scaling constant)/flag, no effect (was: scaling multiplic. factor)/Starting x in target module/Starting y in target module/Starting t in target 3d module/Clear data module first/ASCII columns foramt/Start angle for ASCII COL Format/Angle step for ASCII COL FORMAT/Apply current dead time correction/Preserve Data Socket, don't close/Perform fsync after to-local-file write/turn data into doubles", unif_read_args, cli_unified_read),
    PT_COMMAND("enable", "unified enable command", "handle", "%d = %d", cli_unified_enable),
    PT_COMMAND("disable", "unified disable command", "handle", "%d = %d", cli_unified_disable),
    PT_COMMAND("clear", "unified clear command", "handle/First tf or X/Num Tf or y/t/dx/dy/dt", "%d + %d %d %d %d %d %d = %d", cli_unified_clear),
    PT_COMMAND("unif-get-nx", "Unified get image width", "handle", "%d = %d", cli_unified_get_nx),
    PT_COMMAND("unif-get-ny", "Unified get image height", "handle", "%d = %d", cli_unified_get_ny),
    PT_COMMAND("unif-get-nt", "Unified get number of tfs", "handle", "%d = %d", cli_unified_get_nt),
    PT_COMMAND("unif-get-type", "Unified get data type", "handle", "%d = %d", cli_unified_get_type),
    PT_COMMAND("unif-get-bsize", "Unified get element byte size", "handle", "%d = %d", cli_unified_get_bsize),
    PT_COMMAND("close", "Close unified path", "handle", "%d = %d", cli_unified_close),
    PT_COMMAND("close-all", "Close all open unified paths", "", "= %d", cli_unified_close_all),
    PT_COMMAND("unif-set-correction", "Enable or disable Flat Field or linearity correction on unified path", "handle/Module name/Module time dimension (default 0)/Multiply 1D image by module/Divide   1D image by module/Polynomial per point in 1D/Chebyshev Polynomial in 1D with multiplier to -1 to 1 range", unif_set_correction_args, cli_unif_set_corr_module),
    PT_COMMAND("unif-set-dtc-mod", "Set the name of the pxr_times module for dead time correction", "Module name", "%s = %d", unified_set_dtc_module),
    KO_LANG_DEBUG_ROW,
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
