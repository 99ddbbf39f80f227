// Qualifier values of the handlers' signatures.

#include "lang/qualifier_values.h"

namespace ko::lang {

std::optional<std::string> qual_string(int quals, int bit, int index) {
    if (!(quals & bit)) return std::nullopt;
    return std::string(Qualifier[index].StringArg);
}

} // namespace ko::lang
