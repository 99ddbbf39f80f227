// libFuzzer harness: settings directories made from the input, restored
// into a dummy system of two cards.  The first input byte chooses which
// files are written (bit 0 the sync mode file, bit 1 the current dead-time
// file, bit 2 the older one); the rest is cut in three and becomes their
// contents.  A restore must succeed or fail with a text, never read past
// what a file holds.
#include "klv3/setup/kelvane3_save_restore.h"
#include "klv3/system/kelvane3.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string g_dir;
int g_path = -1;

void put(const char *name, bool present, const std::uint8_t *data, std::size_t size) {
    const std::string file = g_dir + "/" + name;
    if (!present) {
        unlink(file.c_str());
        return;
    }
    std::FILE *f = std::fopen(file.c_str(), "wb");
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

void setup() {
    char tmpl[] = "/tmp/fuzz_settings_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    g_path = klv3_config_tcp(nullptr, 0, 2, -1, 0, KelvaneDummy4);
    if (g_path < 0) std::abort();
    std::atexit([] {
        for (const char *n : {"sync_mode.dat", "dtc_parameters2.dat", "dtc_parameters.dat"})
            unlink((g_dir + "/" + n).c_str());
        rmdir(g_dir.c_str());
        klv3_close(g_path, Klv3UnlinkNone);
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (g_path < 0) setup();
    if (size == 0) return 0;
    const unsigned which = data[0];
    ++data;
    --size;
    const std::size_t third = size / 3;
    put("sync_mode.dat", which & 1, data, third);
    put("dtc_parameters2.dat", which & 2, data + third, third);
    put("dtc_parameters.dat", which & 4, data + 2 * third, size - 2 * third);
    const int rc = klv3_restore_settings(g_path, g_dir.c_str(), which & 8);
    if (rc != 0 && klv3_get_error_message()[0] == '\0') std::abort();
    return 0;
}
