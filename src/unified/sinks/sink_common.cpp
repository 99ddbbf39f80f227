// Binding an output record to its sink, and the helpers of every sink.

#include "unified/sinks/sink_common.h"
#include "unified/sinks/sink.h"

#include <cstdio>
#include <vector>

namespace unif_sink {

namespace {
UnifOutput *g_output = nullptr;
} // namespace

UnifOutput *current_output() {
    return g_output;
}

int current_cn() {
    return g_output ? g_output->cn : -1;
}

std::string vformat(const char *format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, ap);
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

} // namespace unif_sink

void all_setup_output(UnifOutput *outp) {
    using namespace unif_sink;
    g_output = outp;
    if (!outp) return;
    outp->fd = -1;
    switch (outp->to) {
    case output_to_client:
        outp->init = client_init;
        outp->term = client_term;
        outp->printf = client_printf;
        outp->write = client_write;
        break;
    case output_to_data:
        outp->init = data_init;
        outp->term = data_term;
        outp->printf = data_printf;
        outp->write = data_write;
        std::printf("Setting output for data connection\n");
        std::fflush(stdout);
        break;
    case output_to_local:
        outp->init = local_init;
        outp->term = local_term;
        outp->printf = local_printf;
        outp->write = local_write;
        break;
    case output_to_remote:
        outp->init = remote_init;
        outp->term = remote_term;
        outp->printf = remote_printf;
        outp->write = remote_write;
        break;
    case output_to_module:
        if (outp->mod_header) {
            outp->init = hmodule_init;
            outp->term = hmodule_term;
            outp->printf = hmodule_printf;
            outp->write = hmodule_write;
        } else {
            outp->init = module_init;
            outp->term = module_term;
            outp->printf = module_printf;
            outp->write = module_write;
        }
        break;
    default:
        break;
    }
}
