// Output sink: the calling session itself.

#include "lang/session_api.h"
#include "unified/sinks/sink.h"
#include "unified/sinks/sink_common.h"

namespace unif_sink {

int client_init(int, int, int, int) {
    return 0;
}

int client_term(int) {
    return 0;
}

void client_printf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    sv_vprintf(current_cn(), format, ap);
    va_end(ap);
}

int client_write(const void *data, int length) {
    const int cn = current_cn();
    return write_all(data, length, [cn](const char *p, long n) {
        return static_cast<ssize_t>(sv_write(cn, p, static_cast<std::size_t>(n)));
    });
}

} // namespace unif_sink
