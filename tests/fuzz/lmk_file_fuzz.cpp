// libFuzzer harness: LMK61E2 register files ("R<index> <value>" lines) as
// the clock commands read them, through the parser the file loader calls.
// A file taken gives one register write per line, never more than the
// device's 60; a file refused leaves an error text naming the loader.
#include "klv3/card/kelvane3_i2c.h"
#include "klv3/transport/kelvane3_error.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::istringstream in(text);
    std::vector<Klv3I2CAddrData> pairs;
    klv3::set_error("%s", "");
    if (klv3::lmk61e2_parse(in, pairs) != 0) {
        if (klv3::error_text().rfind("klv3_lmk61e2_prog_from_file: ", 0) != 0) std::abort();
        return 0;
    }
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (!text.empty() && text.back() != '\n') ++lines;
    if (pairs.size() != lines || pairs.size() > KLV3_LMK61E2_MAX_LINES) std::abort();
    return 0;
}
