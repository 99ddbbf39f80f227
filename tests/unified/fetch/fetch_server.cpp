// A command server for end-to-end tests of the table fetch: `fetch <size>
// <type> <source qualifiers>` fetches a table and prints its elements, one
// "# " line each.

#include "lang/builtins.h"
#include "lang/dispatch.h"
#include "lang/parse_tree.h"
#include "lang/service.h"
#include "session/server.h"
#include "session_api/session_api.h"
#include "unified/fetch/write_get.h"
#include "unified/handles/unif_types.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Runs a command server whose fetch command passes its qualifiers to unified_write_get and prints
// the table it gets back. The command table ties each command to its argument pattern and handler,
// and main installs it and the session callbacks before sv_main starts serving. The table belongs
// to fetch_table once the fetch succeeds.
constexpr char kFetchArgs[] = "%d %d binary swap from-local-file %s from-remote-file %s on %s "
                              "user %s password %s from-module %s header %s zero = %d";

int fetch_table(int quals, int cn, int size, int type) {
    void *table = nullptr;
    if (unified_write_get(quals, cn, 0, size, type, &table) < 0) return -1;
    const auto *p = static_cast<const unsigned char *>(table);
    for (int i = 0; i < size; ++i) {
        // Elements are packed bytesizeof[type] apart in raw bytes, so values are copied out with
        // memcpy and not read through a cast pointer.
        const unsigned char *e = p + static_cast<std::size_t>(i) * bytesizeof[type];
        if (type == UNIF_FLOAT || type == UNIF_DOUBLE) {
            double v = 0;
            if (type == UNIF_FLOAT) {
                float f;
                std::memcpy(&f, e, 4);
                v = f;
            } else {
                std::memcpy(&v, e, 8);
            }
            sv_printf(cn, "# %g\n", v);
        } else {
            // Starting from zero matters because a narrower element fills only some of the 8
            // bytes. On a little-endian machine the value is then zero-extended and prints
            // unsigned: -3 in a 4-byte element shows as 4294967293.
            std::uint64_t v = 0;
            std::memcpy(&v, e, static_cast<std::size_t>(bytesizeof[type]));
            sv_printf(cn, "# %llu\n", static_cast<unsigned long long>(v));
        }
    }
    // Reached only after a successful fetch; the early return above leaves the table pointer
    // alone.
    std::free(table);
    return 0;
}

// clang-format off
PARSE_TREE fetch_root[] = {
    PT_COMMAND("fetch", "fetch a table", "elements/unified type/binary/swap/local file/remote file/machine/user/password/module/header/zeros", kFetchArgs, fetch_table),
    PT_COMMAND("port", "set the client's data port", "port", "%d = %d", simple_do_port),
    PT_COMMAND("shutdown", "shutdown all sessions and exit the server", "", "", simple_do_shutdown),
    PT_END,
};
// clang-format on

} // namespace

int main(int argc, char **argv) {
    lang_application lang;
    lang.root = fetch_root;
    lang_install_application(lang);
    sv_application app;
    app.user_default_port = 0;
    app.user_service = user_service;
    app.user_service_script = user_service_script;
    sv_set_application(app);
    return sv_main(argc, argv);
}
