// Output sink: a data module filled from its very start as raw bytes
// (whatever the module held there, a header included, is overwritten).

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "lang/session_api.h"
#include "unified/handles/unif_types.h"
#include "unified/sinks/sink.h"
#include "unified/sinks/sink_common.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

mh_com *g_modheader = nullptr;
std::byte *g_moddata = nullptr;
std::int64_t g_modoffset = 0;
std::int64_t g_modsize = 0;

void drop_link() {
    if (g_modheader) munlink(g_modheader);
    g_modheader = nullptr;
    g_moddata = nullptr;
    g_modoffset = g_modsize = 0;
}

// Copies into the module at the current offset; false (after the two
// error lines) when it does not fit.
bool copy_in(int cn, const void *data, std::int64_t length) {
    if (!g_moddata) return false;
    if (g_modoffset + length > g_modsize) {
        sv_printf(cn, "! Data module is too small.\n");
        sv_printf(cn, "! Trying to write %lld bytes from offset %lld, with module size %lld\n",
                  static_cast<long long>(length), static_cast<long long>(g_modoffset),
                  static_cast<long long>(g_modsize));
        return false;
    }
    std::memcpy(g_moddata + g_modoffset, data, static_cast<std::size_t>(length));
    g_modoffset += length;
    return true;
}

} // namespace

namespace unif_sink {

int module_init(int x, int y, int t, int data_type) {
    UnifOutput *out = current_output();
    if (!out) return -1;
    const int cn = out->cn;
    drop_link();
    const char *name = out->modulename;
    mh_data *mod = nullptr;
    if (_os_link(&name, &g_modheader, &mod, nullptr, nullptr) != 0) {
        int err = errno;
        sv_printf(cn, "! Can't link to a module called '%s' (errno %d).\n", out->modulename, err);
        g_modheader = nullptr;
        errno = err;
        return -1;
    }
    g_moddata = static_cast<std::byte *>(mod);
    g_modsize = datamod_mod_size(mod); // 64-bit: no truncation for large modules
    g_modoffset = 0;
    std::printf("modsize=%lld\n", static_cast<long long>(g_modsize));
    std::fflush(stdout);

    if (data_type <= UNIF_NONE || !unif_type_valid(data_type) || x < 0 || y < 0 || t < 0) {
        sv_printf(cn, "! This data type is not supported by VY data modules.\n");
        drop_link();
        return -1;
    }
    // Held above the largest module size instead of wrapping for huge regions.
    const std::int64_t need = ko::datamod::module_bytes(0, bytesizeof[data_type], x, y, t);
    if (need > g_modsize) {
        sv_printf(cn, "! This data module will not be large enough to store this image.\n");
        sv_printf(cn,
                  "# Module size %lld bytes, Amount avaiable for data = %lld, but we require "
                  "%lld bytes.\n",
                  static_cast<long long>(g_modsize),
                  static_cast<long long>(g_modsize - g_modoffset), static_cast<long long>(need));
        drop_link();
        return -1;
    }
    sv_printf(cn, "# Linked to module '%s' with size %lld bytes.\n", out->modulename,
              static_cast<long long>(g_modsize));
    return 0;
}

int module_term(int) {
    if (!g_modheader) return -1;
    drop_link();
    return 0;
}

void module_printf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = vformat(format, ap);
    va_end(ap);
    copy_in(current_cn(), text.data(), static_cast<std::int64_t>(text.size()));
}

int module_write(const void *data, int length) {
    if (length < 1) return 0;
    return copy_in(current_cn(), data, length) ? 0 : -1;
}

} // namespace unif_sink
