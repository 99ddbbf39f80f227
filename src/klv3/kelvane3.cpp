#include "klv3/kelvane3.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

char error_message[KLV3_ERROR_MESSAGE_SIZE];
// Writers from several threads (one per card connection) must not
// interleave their texts inside the buffer.
std::mutex error_mutex;

} // namespace

const char *klv3_get_error_message() {
    return error_message;
}

namespace klv3 {

void set_error(const char *fmt, ...) {
    std::lock_guard lock(error_mutex);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(error_message, sizeof error_message, fmt, ap);
    va_end(ap);
}

} // namespace klv3
