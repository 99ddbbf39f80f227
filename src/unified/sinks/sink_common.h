#pragma once
// Helpers shared by the output sinks (not for use outside them).

#include "unified/sinks/unif_output.h"

#include <cstdarg>
#include <string>
#include <sys/types.h>

namespace unif_sink {

// The text of a printf-style call, whatever its length.
std::string vformat(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));

// The sink state of `out` as the sink's own type, null before init.
template <class State> State *state_of(UnifOutput &out) {
    return static_cast<State *>(out.state.get());
}

// Writes all `length` bytes with `one_write` (a call that moves some bytes
// and returns how many, < 1 on failure), advancing past partial writes.
// 0, or -1 when a call moved nothing.  A length below 1 is 0 at once.
template <class F> int write_all(const void *data, long length, F &&one_write) {
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t n = one_write(p, length);
        if (n < 1) return -1;
        p += n;
        length -= n;
    }
    return 0;
}

} // namespace unif_sink
