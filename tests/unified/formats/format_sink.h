#pragma once
// A small output sink for format tests: text from printf and bytes from
// write collect in two buffers; writes can be made to fail.

#include "unified/formats/unif_format.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace format_test {

inline std::string g_text;      // everything printed
inline std::string g_bytes;     // everything written
inline long g_write_limit = -1; // writes beyond this many bytes fail (-1: none)

inline void sink_vprintf(UnifOutput &, const char *format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, ap);
    g_text.append(buf.data(), static_cast<std::size_t>(n));
}

inline int sink_write(UnifOutput &, const void *data, int length) {
    if (g_write_limit >= 0 && static_cast<long>(g_bytes.size()) + length > g_write_limit) return -1;
    g_bytes.append(static_cast<const char *>(data), static_cast<std::size_t>(length));
    return 0;
}

inline int sink_init(UnifOutput &, int, int, int, int) {
    return 0;
}
inline int sink_term(UnifOutput &, int) {
    return 0;
}
inline const UnifSinkOps test_sink{sink_init, sink_term, sink_vprintf, sink_write};

// A fresh sink for session cn with empty buffers.
inline UnifOutput test_output(int cn) {
    g_text.clear();
    g_bytes.clear();
    g_write_limit = -1;
    UnifOutput out;
    out.cn = cn;
    out.ops = &test_sink;
    return out;
}

template <typename T> std::string bytes_of(const std::vector<T> &v) {
    return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
}

// Element (x, y, t) of a region stored x fastest, then y, then t.
template <typename T> const T &at(const std::vector<T> &v, int nx, int ny, int x, int y, int t) {
    return v[static_cast<std::size_t>((t * ny + y) * nx + x)];
}

// Hands the region (nx, ny, nt) of `data` to the format in blocks of at
// most (bx, by, bt), in the read command's order: frames outermost for the
// normal order, columns outermost for the transposed one.  Returns the
// first negative write result, else 0.
template <typename T>
int write_in_blocks(UnifFormat &f, const std::vector<T> &data, int nx, int ny, int nt, int bx,
                    int by, int bt, bool transposed) {
    auto block = [&](int px, int py, int pt) {
        int dx = std::min(bx, nx - px), dy = std::min(by, ny - py), dt = std::min(bt, nt - pt);
        std::vector<T> buf;
        for (int t = 0; t < dt; ++t)
            for (int y = 0; y < dy; ++y)
                for (int x = 0; x < dx; ++x)
                    buf.push_back(at(data, nx, ny, px + x, py + y, pt + t));
        return f.writefn(&f, buf.data(), dx, dy, dt);
    };
    if (transposed) {
        for (int px = 0; px < nx; px += bx)
            for (int py = 0; py < ny; py += by)
                for (int pt = 0; pt < nt; pt += bt)
                    if (int r = block(px, py, pt); r < 0) return r;
    } else {
        for (int pt = 0; pt < nt; pt += bt)
            for (int py = 0; py < ny; py += by)
                for (int px = 0; px < nx; px += bx)
                    if (int r = block(px, py, pt); r < 0) return r;
    }
    return 0;
}

} // namespace format_test
