// Result variables: commands leave numbers in script variables named by
// the user (a root) and by the command (an extension).

#include "lang/variables.h"
#include "session_api/session_api.h"

#include <string>

namespace {

int set_result(int cn, const char *root_name, const char *ext, double value, int local) {
    if (root_name == nullptr) return -1;
    std::string name = root_name;
    if (ext) name += ext;
    if (name.size() > KO_MAX_RESULT_VAR_NAME) {
        sv_printf(cn, "! Variable name '%s' is longer than %zu characters\n", name.c_str(),
                  KO_MAX_RESULT_VAR_NAME);
        return -1;
    }
    return set_double_command(local ? ko::lang::pt_qual_bit(kSetDoubleArgs, "local") : 0, cn,
                              name.c_str(), value);
}

} // namespace

int set_var(int cn, const char *root_name, const char *ext, double value) {
    return set_result(cn, root_name, ext, value, 0);
}

int set_local_var(int cn, const char *root_name, const char *ext, double value) {
    return set_result(cn, root_name, ext, value, 1);
}
