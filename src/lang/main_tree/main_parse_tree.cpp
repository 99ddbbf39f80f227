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
#include "lang/main_tree/main_parse_tree.h"

#include "lang/macros.h"

// clang-format off
PARSE_TREE main_parse_tree[] = {
    PT_COMMAND("macro", "define a macro to be inserted using @macro_name", "name/text", "%s %s = %d", simple_macro_command),
    PT_COMMAND("macro-list", "list macros", "", "= %d", simple_macro_list_command),
    PT_SUBTREE("kelvane3", "prefix for KELVANE3 functions", kelvane3_tree),
    PT_SUBTREE("maths", "Functions to perform maths on unified data objects", maths_tree),
    PT_SUBTREE("peak-fit", "Functions to perfrom peak fitting", peak_fit_tree),
    PT_SUBTREE("ke2700", "prefix for keithly2700 functions", ke2700_tree),
    PT_SUBTREE("iseg", "prefix for ISEG-NHQ functions", iseg_tree),
    PT_SUBTREE("ke2410", "prefix for Keithley 2410 functions", ke2410_tree),
    PT_END,
};
// clang-format on
