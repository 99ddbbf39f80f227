// Binding an output record to its sink, and the helpers of every sink.

#include "unified/sinks/sink_common.h"

#include "common/string_printf.h"
#include "unified/sinks/sink.h"

#include <cstdio>
#include <vector>

namespace unif_sink {

// Picks the sink operations that match an output's destination and sends printf-style calls
// through them. all_setup_output binds ops, and UnifOutput::printf then calls through it without a
// null test.
std::string vformat(const char *format, va_list ap) {
    return ko::string_vprintf(format, ap);
}

} // namespace unif_sink

void UnifOutput::printf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    ops->vprintf(*this, format, ap);
    va_end(ap);
}

void all_setup_output(UnifOutput *outp) {
    if (!outp) return;
    // Clears any earlier descriptor; a sink that has one sets it in its init.
    outp->fd = -1;
    switch (outp->to) {
    case output_to_client:
        outp->ops = &unif_client_sink;
        break;
    case output_to_data:
        outp->ops = &unif_data_sink;
        std::fprintf(stderr, "Setting output for data connection\n");
        break;
    case output_to_local:
        outp->ops = &unif_local_sink;
        break;
    case output_to_remote:
        outp->ops = &unif_remote_sink;
        break;
    case output_to_module:
        outp->ops = outp->mod_header ? &unif_hmodule_sink : &unif_module_sink;
        break;
    default:
        // An unlisted destination leaves ops null, so callers must test it before using the
        // output.
        outp->ops = nullptr;
        break;
    }
}
