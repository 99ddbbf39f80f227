// Output sink: a data module filled from its very start as raw bytes
// (whatever the module held there, a header included, is overwritten).

#include "datamod/access.h"
#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "session_api/session_api.h"
#include "unified/handles/unif_types.h"
#include "unified/sinks/sink.h"
#include "unified/sinks/sink_common.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The module linked for one output; the link is dropped when it goes.
struct ModuleState : UnifSinkState {
    mh_com *modheader = nullptr;
    void *moddata = nullptr; // the module, for the access calls
    std::int64_t modoffset = 0;
    std::int64_t modsize = 0;
    ~ModuleState() override {
        if (modheader) munlink(modheader);
    }
};

// Copies into the module at the current offset; false (after the two
// error lines) when it does not fit.
bool copy_in(int cn, ModuleState &m, const void *data, std::int64_t length) {
    if (!m.moddata) return false;
    if (m.modoffset + length > m.modsize) {
        sv_printf(cn, "! Data module is too small.\n");
        sv_printf(cn, "! Trying to write %lld bytes from offset %lld, with module size %lld\n",
                  static_cast<long long>(length), static_cast<long long>(m.modoffset),
                  static_cast<long long>(m.modsize));
        return false;
    }
    // Checked against the object as it is now, into reserved pages.
    const std::string why = ko::datamod::write_span(m.moddata, m.modoffset, data, length);
    if (!why.empty()) {
        sv_printf(cn, "! %s\n", why.c_str());
        return false;
    }
    m.modoffset += length;
    return true;
}

int module_init(UnifOutput &out, int x, int y, int t, int data_type) {
    const int cn = out.cn;
    out.state.reset();
    auto m = std::make_unique<ModuleState>();
    const char *name = out.modulename;
    mh_data *mod = nullptr;
    if (_os_link(&name, &m->modheader, &mod, nullptr, nullptr) != 0) {
        int err = errno;
        sv_printf(cn, "! Can't link to a module called '%s' (errno %d).\n", out.modulename, err);
        m->modheader = nullptr;
        errno = err;
        return -1;
    }
    m->moddata = mod;
    m->modsize = datamod_mod_size(mod); // 64-bit: no truncation for large modules
    m->modoffset = 0;
    std::fprintf(stderr, "modsize=%lld\n", static_cast<long long>(m->modsize));

    if (data_type <= UNIF_NONE || !unif_type_valid(data_type) || x < 0 || y < 0 || t < 0) {
        sv_printf(cn, "! This data type is not supported by VY data modules.\n");
        return -1;
    }
    // Held above the largest module size instead of wrapping for huge regions.
    const std::int64_t need = ko::datamod::module_bytes(0, bytesizeof[data_type], x, y, t);
    if (need > m->modsize) {
        sv_printf(cn, "! This data module will not be large enough to store this image.\n");
        sv_printf(cn,
                  "# Module size %lld bytes, Amount avaiable for data = %lld, but we require "
                  "%lld bytes.\n",
                  static_cast<long long>(m->modsize),
                  static_cast<long long>(m->modsize - m->modoffset), static_cast<long long>(need));
        return -1;
    }
    sv_printf(cn, "# Linked to module '%s' with size %lld bytes.\n", out.modulename,
              static_cast<long long>(m->modsize));
    out.state = std::move(m);
    return 0;
}

int module_term(UnifOutput &out, int) {
    if (!unif_sink::state_of<ModuleState>(out)) return -1;
    out.state.reset(); // drops the link
    return 0;
}

void module_vprintf(UnifOutput &out, const char *format, va_list ap) {
    std::string text = unif_sink::vformat(format, ap);
    if (auto *m = unif_sink::state_of<ModuleState>(out))
        copy_in(out.cn, *m, text.data(), static_cast<std::int64_t>(text.size()));
}

int module_write(UnifOutput &out, const void *data, int length) {
    if (length < 1) return 0;
    auto *m = unif_sink::state_of<ModuleState>(out);
    return m && copy_in(out.cn, *m, data, length) ? 0 : -1;
}

} // namespace

const UnifSinkOps unif_module_sink{module_init, module_term, module_vprintf, module_write};
