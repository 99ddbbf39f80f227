#pragma once
// A running 64-bit digest of what a view is drawn from, so that continuous
// update can leave a view as it is while that stays the same.

#include "common/hot_loop.h"
#include "vyld/store/image.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

struct Digest {
    static constexpr std::uint64_t kBasis = 14695981039346656037ull;
    static constexpr std::uint64_t kPrime = 1099511628211ull;
    std::uint64_t h = kBasis;
    // FNV-1a over the bytes given.
    void bytes(const void *p, std::size_t n) {
        const auto *b = static_cast<const unsigned char *>(p);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * kPrime;
    }
    template <class T> void add(const T &v) { bytes(&v, sizeof v); }
    void text(const char *s) { bytes(s, std::strlen(s) + 1); }
    // Many values, a word at a time (any one value changed changes it):
    // four interleaved runs, whose steps do not wait on each other, each
    // begun afresh and folded into the digest at the end.  Each step is one
    // to one in the run's state and in its word, and each fold is one to
    // one in the digest so far and in the run: a value changed here, or
    // anything digested before, changes the result.  (Runs begun from the
    // digest so far and joined to each other would cancel most of it out.)
    void values(const std::int64_t *v, std::size_t n) {
        std::uint64_t run[4] = {kBasis, kBasis ^ 1, kBasis ^ 2, kBasis ^ 3};
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4)
            for (std::size_t j = 0; j < 4; ++j)
                run[j] = (run[j] ^ static_cast<std::uint64_t>(v[i + j])) * kPrime;
        for (; i < n; ++i) run[0] = (run[0] ^ static_cast<std::uint64_t>(v[i])) * kPrime;
        fold(run);
    }
    // Many bytes, as values() takes its values: eight at a time in four
    // interleaved runs, the last few one by one.
    void words(const std::byte *p, std::size_t n) {
        std::uint64_t run[4] = {kBasis, kBasis ^ 1, kBasis ^ 2, kBasis ^ 3};
        const std::size_t i = word_runs(p, n, run);
        fold(run);
        bytes(p + i, n - i);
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

  private:
    // The runs of words() over the whole words of p[0, n) in fours: how
    // many bytes they took.  A still view looks at every byte under it
    // several times a second, mostly in a module's shared memory.
    KO_SHARED_MEMORY_SCAN
    static std::size_t word_runs(const std::byte *p, std::size_t n, std::uint64_t (&run)[4]) {
        std::size_t i = 0;
        for (; i + 32 <= n; i += 32)
            for (std::size_t j = 0; j < 4; ++j) {
                std::uint64_t w;
                std::memcpy(&w, p + i + 8 * j, sizeof w);
                run[j] = (run[j] ^ w) * kPrime;
            }
        return i;
    }
    void fold(const std::uint64_t (&run)[4]) {
        for (const std::uint64_t r : run) h = (h ^ r) * kPrime;
    }
};
