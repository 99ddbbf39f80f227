// Qualifier values of the handlers' signatures.

#include "koserver/klv3cmd/calib/quals.h"

namespace ko::klv3cmd {

std::optional<std::string> qual_string(int quals, int bit, int index) {
    if (!(quals & bit)) return std::nullopt;
    return std::string(Qualifier[index].StringArg);
}

} // namespace ko::klv3cmd
