// Stand-ins for the two session calls the motor watch uses to wait for the
// operator, for programs whose session provider does not offer them (the
// unit tests' stand-in session): no session input is watched there, so a
// move stops only on ^C or when it ends.  A provider's own definitions take
// precedence.

#include "lang/session_api.h"

__attribute__((weak)) int sv_input_fd(int) {
    return -1;
}

__attribute__((weak)) int sv_input_buffered(int) {
    return 0;
}
