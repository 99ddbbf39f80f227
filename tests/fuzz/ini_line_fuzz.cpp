// libFuzzer harness: lines of ini files through ini_read.  The first byte
// picks the table: the sub-server table of ko.clients.ini ("<key> = <host>
// <port>") or a table using every field description (counts, ranges,
// quoted text, hexadecimal, doubles).  The rest is split at line ends into
// pieces of at most 255 characters, the way clients_init feeds its file.
#include "client/inifile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

namespace {

ini_values g_vals[6];

INIF g_clients[] = {
    {"vyld", "%s %d", &g_vals[0], 0, {}},
    {"motors", "%s %d", &g_vals[1], 0, {}},
    {nullptr, nullptr, nullptr, 0, {}},
};

INIF g_every[] = {
    {"one", "%d %i %u %x", &g_vals[2], 0, {}}, {"nums", "%x %u 2-3%g", &g_vals[0], 0, {}},
    {"flag", "", &g_vals[1], 0, {}},           {"reals", "2%f 1-3%g", &g_vals[3], 0, {}},
    {"words", "%s 1-4%s", &g_vals[4], 0, {}},  {"mixed", "%x 1-15%d", &g_vals[5], 0, {}},
    {nullptr, nullptr, nullptr, 0, {}},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    INIF *table = (data[0] & 1) ? g_every : g_clients;
    if (ini_select(table) != 0) std::abort();
    const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string piece;
    auto handle = [&] {
        const int r = ini_read(piece, 1);
        if (r < -2 || r >= 6) std::abort();
        if (r >= 0 && table == g_clients) {
            // The sub-server reader takes exactly a host and a port.
            const ini_values &v = *table[r].ptr;
            if (v.size() != 2 || !std::holds_alternative<std::string>(v[0]) ||
                !std::holds_alternative<int>(v[1]))
                std::abort();
        }
        piece.clear();
    };
    for (char ch : text) {
        piece.push_back(ch);
        if (ch == '\n' || piece.size() == 255) handle();
    }
    if (!piece.empty()) handle();
    return 0;
}
