// The library's error text.

#include "klv3/transport/kelvane3_error.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

char error_message[KLV3_ERROR_MESSAGE_SIZE];
// Writers from several threads (library calls and readout threads) must not
// interleave their texts inside the buffer.
std::mutex error_mutex;
// The transport's reason for the failure of this thread's current call.
thread_local std::string transport_reason;
// What to do about this thread's current failure (a line of its own).
thread_local std::string error_hint;

std::string vformat(const char *fmt, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    std::string out;
    if (n < 0) {
        out = fmt;
    } else if (static_cast<std::size_t>(n) < sizeof small) {
        out.assign(small, static_cast<std::size_t>(n));
    } else {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(ap2);
    return out;
}

} // namespace

const char *klv3_get_error_message() {
    return error_message;
}

namespace klv3 {

void set_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    // Callers print the message inside lines of their own ("! ERROR ... '%s'
    // : %d\n"): a text that ends in a newline would split such a line and
    // leave its tail without a line prefix.
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (!transport_reason.empty() && text.find(transport_reason) == std::string::npos)
        text += ": " + transport_reason;
    if (!error_hint.empty() && text.find(error_hint) == std::string::npos)
        text += "\n! " + error_hint;
    std::size_t n = std::min(text.size(), KLV3_ERROR_MESSAGE_SIZE - 1);
    std::lock_guard lock(error_mutex);
    std::memcpy(error_message, text.data(), n);
    error_message[n] = '\0';
}

void set_transport_reason(std::string reason) {
    transport_reason = std::move(reason);
}

void clear_transport_reason() {
    transport_reason.clear();
}

void set_error_hint(std::string hint) {
    error_hint = std::move(hint);
}

void clear_error_hint() {
    error_hint.clear();
}

std::string error_text() {
    std::lock_guard lock(error_mutex);
    return error_message;
}

} // namespace klv3
