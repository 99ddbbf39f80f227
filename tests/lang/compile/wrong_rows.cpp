// Table rows that must not compile: the build of a program with one of
// them stops, and the compiler's message names the reason.  Compiled (only
// for its messages) by the test lang_wrong_rows.
#include "lang/parse_tree.h"

namespace {
int two_ints(int, int, int, int) {
    return 0;
}
double one_int(int, int, int) {
    return 0;
}
} // namespace

// The second argument is a string, the handler takes an int.
PARSE_TREE wrong_parameters[] = {PT_COMMAND("x", "h", "a", "%d %s = %d", two_ints), PT_END};
// The handler gives a double, the row promises an int.
PARSE_TREE wrong_result[] = {PT_COMMAND("y", "h", "a", "%d = %d", one_int), PT_END};
// A qualifier bit of a name that the signature does not list.
constexpr const char kSig[] = "%d quiet = %d";
constexpr int kLoud = ko::lang::pt_qual_bit(kSig, "loud");
