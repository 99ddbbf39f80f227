// libFuzzer harness: the lines vyld's Remote Servers window takes from
// outside, taken apart as the window takes them.  The first byte chooses:
// bit 0 clear, the lines of a ".buttons" file; set, the lines of a server's
// `ustatus` list.  The rest is split into lines at line feeds.  Button
// names and commands never hold a tab and stay within the 2047-character
// cut; a handle's description never starts with a blank.
#include "vyld/remote/remote_lines.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const bool ustatus = data[0] & 1;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (ustatus) {
            const auto u = parse_ustatus_line(line);
            if (u && !u->text.empty() && (u->text[0] == ' ' || u->text[0] == '\t')) std::abort();
            continue;
        }
        std::string why;
        const auto b = parse_button_line(line, why);
        if (!b) continue;
        if (b->name.find('\t') != std::string::npos || b->command.find('\t') != std::string::npos)
            std::abort();
        if (b->name.size() + b->command.size() + (b->args ? b->args->size() : 0) > 2047)
            std::abort();
    }
    return 0;
}
