// Script variables that instrument readings are stored in.

#include "instruments/instrument_vars.h"

#include "lang/session_api.h"
#include "lang/variables.h"

#include <string>

namespace ko::instruments {

namespace {
constexpr std::size_t MAX_NAME = 99;
}

int set_local_var(int cn, const char *root, const char *suffix, double value) {
    if (!root || !*root) return -1;
    const std::string name = std::string(root) + (suffix ? suffix : "");
    if (name.size() > MAX_NAME) {
        sv_printf(cn, "! Cannot create new variable\n");
        return -1;
    }
    // make_variable prints its own line when it fails.
    Variable *v = make_variable(cn, name, 0);
    if (!v) return -1;
    v->type = vt_double;
    v->DoubleVar = value;
    return 0;
}

} // namespace ko::instruments
