#pragma once
// A running 64-bit digest of what a view is drawn from, so that continuous
// update can leave a view as it is while that stays the same.

#include "vyld/store/image.h"

#include <cstdint>
#include <cstring>
#include <vector>

struct Digest {
    std::uint64_t h = 14695981039346656037ull;
    static constexpr std::uint64_t kPrime = 1099511628211ull;
    // FNV-1a over the bytes given.
    void bytes(const void *p, std::size_t n) {
        const auto *b = static_cast<const unsigned char *>(p);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * kPrime;
    }
    template <class T> void add(const T &v) { bytes(&v, sizeof v); }
    void text(const char *s) { bytes(s, std::strlen(s) + 1); }
    // Many values, a word at a time (any one value changed changes it):
    // four interleaved runs, whose steps do not wait on each other, joined
    // at the end.  Each step is one to one in the run's state, so a value
    // changed changes its run, and the join is one to one in each run.
    void values(const std::int64_t *v, std::size_t n) {
        std::uint64_t run[4] = {h, h ^ 1, h ^ 2, h ^ 3};
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4)
            for (std::size_t j = 0; j < 4; ++j)
                run[j] = (run[j] ^ static_cast<std::uint64_t>(v[i + j])) * kPrime;
        for (; i < n; ++i) run[0] = (run[0] ^ static_cast<std::uint64_t>(v[i])) * kPrime;
        h = run[0];
        for (std::size_t j = 1; j < 4; ++j) h = (h ^ run[j]) * kPrime;
    }
    // A row's values; a row that cannot be read counts as such.
    void row(IMAGE *img, int row, std::vector<double> &buf) {
        add(img ? img->num_x : -1);
        if (!img || img->num_x < 1 || row < 0 || row >= img->num_y) return;
        buf.resize(static_cast<std::size_t>(img->num_x));
        const bool read = img_read_doubles(img, 0, row, img->num_x, buf.data());
        add(read);
        if (read) bytes(buf.data(), buf.size() * sizeof(double));
    }
    // Never 0, which stands for "nothing drawn yet".
    std::uint64_t value() const { return h ? h : 1; }
};
