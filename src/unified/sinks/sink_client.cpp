// Output sink: the calling session itself.

#include "session_api/session_api.h"
#include "unified/sinks/sink.h"
#include "unified/sinks/sink_common.h"

namespace {

// Hands text and bytes straight to the session in the output's cn; with no state kept between
// calls, init and term simply succeed.
int client_init(UnifOutput &, int, int, int, int) {
    return 0;
}

int client_term(UnifOutput &, int) {
    return 0;
}

void client_vprintf(UnifOutput &out, const char *format, va_list ap) {
    sv_vprintf(out.cn, format, ap);
}

int client_write(UnifOutput &out, const void *data, int length) {
    const int cn = out.cn;
    // If sv_write takes 300 of 1000 bytes, the next call gets the remaining 700.
    return unif_sink::write_all(data, length, [cn](const char *p, long n) {
        return static_cast<ssize_t>(sv_write(cn, p, static_cast<std::size_t>(n)));
    });
}

} // namespace

const UnifSinkOps unif_client_sink{client_init, client_term, client_vprintf, client_write};
