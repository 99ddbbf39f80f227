#pragma once
// Helpers of the conversion, correction and read tests: headed data modules
// with unique names that are removed at the end, and in-memory sources
// opened as unified handles whose contents, range call-backs and failures
// a test chooses.

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "unified/handles/unified.h"

#include "ko_test/module_name.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace read_test {

// A headed module (2D when nt is 0, else 3D) with a unique name; the test
// holds one link, and the object is removed at the end.
class Module {
  public:
    Module(int nx, int ny, int nt, int data_type) {
        if (nt == 0) {
            mod_ = vy_mkmod(name_.c_str(), nx, ny, "X", "Y", data_type, &head_);
        } else {
            mod_ = vy_mkmod3d(name_.c_str(), nx, ny, nt, "X", "Y", "T", nullptr, data_type, &head_);
        }
        EXPECT_NE(mod_, nullptr) << name_.name;
    }
    ~Module() {
        if (head_) munlink(head_); // then name_ removes the object
    }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    const char *name() const { return name_.c_str(); }
    void *mod() const { return mod_; }
    // Element (x, y, t) as T.
    template <class T> void set(int x, int y, int t, T v) {
        std::memcpy(vy_get_ptr(mod_, x, y, t), &v, sizeof v);
    }
    template <class T> T get(int x, int y, int t) const {
        T v;
        std::memcpy(&v, vy_get_ptr(mod_, x, y, t), sizeof v);
        return v;
    }
    // Every column of row y of frame t set to v.
    template <class T> void fill_row(int y, int t, T v) {
        int nx = 0;
        vy_mod_get_shape(mod_, &nx, nullptr, nullptr);
        for (int x = 0; x < nx; ++x) set<T>(x, y, t, v);
    }

  private:
    ko_test::ModuleName name_;
    mh_com *head_ = nullptr;
    void *mod_ = nullptr;
};

// An in-memory source: nx x ny x nt elements of one unified type, x
// fastest.  Reads copy the region out; a test can make the n-th read fail,
// give the source range call-backs and count the reads.
struct MemSource {
    int nx = 0, ny = 0, nt = 0, type = 0, esize = 0;
    std::vector<unsigned char> bytes;
    int reads = 0;
    int fail_at_read = -1;      // this read (0-based) returns fail_result
    int fail_result = -1;       // any negative value
    long long largest_read = 0; // elements in the largest read call
    int handle = -1;
};

inline std::array<MemSource *, 8> g_sources{};

inline int mem_read(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    MemSource *s = g_sources.at(static_cast<std::size_t>(path));
    const int n = s->reads++;
    if (n == s->fail_at_read) return s->fail_result;
    s->largest_read = std::max<long long>(s->largest_read, 1ll * dx * dy * dt);
    auto *out = static_cast<unsigned char *>(to);
    const int nt = s->nt == 0 ? 1 : s->nt;
    for (int k = 0; k < dt; ++k)
        for (int j = 0; j < dy; ++j) {
            const long long src = ((1ll * ((t + k) % nt) * s->ny + (y + j)) * s->nx + x) * s->esize;
            std::memcpy(out, s->bytes.data() + src, static_cast<std::size_t>(dx) * s->esize);
            out += static_cast<std::size_t>(dx) * s->esize;
        }
    return 0;
}

template <class T> void minmax_of(const MemSource &s, T &lo, T &hi, double) {
    for (std::size_t i = 0; i < s.bytes.size(); i += sizeof(T)) {
        T v;
        std::memcpy(&v, s.bytes.data() + i, sizeof v);
        if (i == 0 || v < lo) lo = v;
        if (i == 0 || v > hi) hi = v;
    }
}

inline void mem_dminmax(int path, int, int, int, int, int, int, double *min, double *max) {
    const MemSource &s = *g_sources.at(static_cast<std::size_t>(path));
    if (s.type == 4) {
        float lo = 0, hi = 0;
        minmax_of(s, lo, hi, 0);
        *min = lo;
        *max = hi;
    } else {
        minmax_of(s, *min, *max, 0);
    }
}

inline void mem_iminmax(int path, int, int, int, int, int, int, int *min, int *max) {
    const MemSource &s = *g_sources.at(static_cast<std::size_t>(path));
    std::uint32_t lo = 0, hi = 0;
    minmax_of(s, lo, hi, 0);
    *min = static_cast<int>(lo);
    *max = static_cast<int>(hi);
}

// Opens `src` (filled by the caller) as a handle in slot `path` of the
// source table; with_range gives it the range call-backs of its type.
inline int open_source(int cn, int path, MemSource &src, bool with_range = false) {
    g_sources.at(static_cast<std::size_t>(path)) = &src;
    src.esize = bytesizeof[static_cast<std::size_t>(src.type)];
    const bool is_float = src.type == 4 || src.type == 6;
    src.handle = unified_open(
        cn, path, static_cast<unsigned>(src.nx), static_cast<unsigned>(src.ny),
        static_cast<unsigned>(src.nt), src.type, "memory source", mem_read, nullptr,
        with_range && !is_float ? mem_iminmax : nullptr,
        with_range && is_float ? mem_dminmax : nullptr, nullptr, nullptr, nullptr, nullptr);
    return src.handle;
}

// A source of T values, value(x, y, t) for every element.
template <class T, class F> MemSource make_source(int nx, int ny, int nt, int type, F value) {
    MemSource s;
    s.nx = nx;
    s.ny = ny;
    s.nt = nt;
    s.type = type;
    const int frames = nt == 0 ? 1 : nt;
    s.bytes.resize(static_cast<std::size_t>(nx) * ny * frames * sizeof(T));
    std::size_t i = 0;
    for (int t = 0; t < frames; ++t)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x, i += sizeof(T)) {
                const T v = value(x, y, t);
                std::memcpy(s.bytes.data() + i, &v, sizeof v);
            }
    return s;
}

template <class T> std::vector<T> as_vector(const std::string &bytes) {
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

} // namespace read_test
