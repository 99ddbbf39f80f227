// The `test` command table: synthetic sources and fixed results for
// exercising the server and its clients without hardware.

#include "koserver/test/test_tree.h"

#include "koserver/test/test_cmds.h"

// clang-format off
PARSE_TREE test_tree[] = {
    PT_COMMAND("config", "configure the test routines (dummy command)", "", "= %d", do_config),
    PT_COMMAND("open", "open a test image of the supplied size and type",
               "width/height/timeframes/Make data as 8 bit/16 bit/32 bit/32 float/64 bit float/"
               "Alternative pattern/Mimic Microgap quad/64 int",
               kTestOpenArgs, do_open),
    PT_COMMAND("close", "close a previous test image", "file handle", "%d = %d", do_close),
    PT_COMMAND("ok", "print a comment and return the supplied code", "return code", "%d = %d",
               do_ok),
    PT_COMMAND("error", "print an error message and return -1", "", "= %d", do_error),
    PT_COMMAND("timebar", "print 11 timebar messages, 0-100%, one per second", "", "= %d",
               do_timebar),
    PT_COMMAND("return-ok-string", "return a string successfully", "", "= %s",
               do_return_ok_string),
    PT_COMMAND("return-error-string", "return a NULL string (would indicate error)", "", "= %s",
               do_return_error_string),
    PT_COMMAND("print-double1", "print a double", "Value to print", "%s = %d", test_print_double1),
    PT_COMMAND("print-double2", "print a double", "Value to print/Unused integer 1", "%s %d = %d",
               test_print_double2),
    PT_COMMAND("print-double3", "print a double", "Value to print/Unused integer 1/Unused integer 2", "%s %d %d = %d",
               test_print_double3),
    PT_COMMAND("print-double4", "print a double", "Value to print/Unused integer 1/Unused integer 2/Unused integer 3", "%s %d %d %d = %d",
               test_print_double4),
    PT_COMMAND("print-double5", "print a double", "Value to print/Unused integer 1/Unused integer 2/Unused integer 3/Unused string", "%s %d %d %d %s = %d",
               test_print_double5),
    PT_COMMAND("print-double6", "print a double", "Value to print/Unused integer 1/Unused integer 2/Unused integer 3/Unused integer 4/Unused string", "%s %d %d %d %d %s = %d",
               test_print_double6),
    PT_COMMAND("print-double7", "print a double", "Value to print/Unused integer 1/Unused integer 2/Unused integer 3/Unused integer 4/Unused integer 5/Unused string", "%s %d %d %d %d %d %s = %d",
               test_print_double7),
    PT_COMMAND("print-double8", "print a double", "Value to print/Unused integer 1/Unused integer 2/Unused integer 3/Unused integer 4/Unused integer 5/Unused integer 6/Unused string", "%s %d %d %d %d %d %d %s = %d", test_print_double8),
    PT_END,
};
// clang-format on
