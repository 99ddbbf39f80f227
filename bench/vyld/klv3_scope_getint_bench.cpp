// Reading a scope stream as vyld's integer read does it, against a plain
// copy: kelvane3_scope_getint fills 1 MiB samples (one image row) of a
// Kelvane3 Mini stream that carries 3 digital marks from the slot-5 stream,
// from a scope module made for the run; beside it a plain loop copies the
// same 16-bit samples (every third word, as the module interleaves them)
// into 32-bit integers.  Each is run a few times and the fastest runs are
// compared.  Goal: the read within 3 times the plain copy; the exit status
// is 0 when it is met.
//
//   vyld_klv3_scope_getint_bench [runs (default 10)]

#include "datamod/img_mod.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_raw.h"
#include "klv3/transport/kelvane3_error.h"
#include "vyld/shell/shell.h"
#include "vyld/store/image.h"
#include "vyld/views/klv3/scope_view.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSamples = 1 << 20;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Nibble k of a 32-bit word in the module's header at `offset`.
void put_nibble(KLV3ScopeModule *m, std::size_t offset, int k, std::uint32_t v) {
    std::uint32_t w;
    std::memcpy(&w, reinterpret_cast<char *>(m) + offset, 4);
    w = (w & ~(15u << (4 * k))) | (v << (4 * k));
    std::memcpy(reinterpret_cast<char *>(m) + offset, &w, 4);
}

} // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string name = "klv3_bench_" + std::to_string(::getpid());
    mh_com *link = nullptr;
    // Layout 12: six interleaved streams, num_t = words / 3.
    KLV3ScopeModule *mod = klv3_scope_mod_create(name.c_str(), 1, 3 * kSamples, &link, 12);
    if (!mod) {
        std::fprintf(stderr, "cannot make the scope module: %s\n", klv3_get_error_message());
        return 2;
    }
    const std::size_t card0 = offsetof(klv4_scope_module_head, card);
    put_nibble(mod, card0 + offsetof(klv4_scope_card, src_sel), 5, 9); // slot 5: "3 bit digital"
    std::uint16_t *s1 = klv3_scope_mod_get_ptr(mod, 0, 1);
    std::uint16_t *s5 = klv3_scope_mod_get_ptr(mod, 0, 5);
    const int inc = klv3_scope_mod_get_inc(mod);
    for (int t = 0; t < kSamples; ++t) {
        s1[std::size_t(t) * inc] = static_cast<std::uint16_t>(t * 3);
        s5[std::size_t(t) * inc] = static_cast<std::uint16_t>(t * 7);
    }

    max_ram_to_use = 64 << 20;
    kelvane3_sys[0].scope_mod = mod;
    kelvane3_sys[0].scope_num_x = kSamples;
    if (kelvane3_scope_set_shape(0) < 0) return 2;
    IMAGE *img = kelvane3_scope_search_image(mod, 0, 1);
    if (!img || img->nbits_dig != 3) {
        std::fprintf(stderr, "stream 1 is not shown with 3 digital bits\n");
        return 2;
    }

    std::vector<std::int32_t> plain(kSamples);
    Clock::duration best_read = Clock::duration::max(), best_copy = Clock::duration::max();
    long long check = 0;
    for (int r = 0; r < runs; ++r) {
        img_invalidate_windows(img);
        auto t0 = Clock::now();
        const DLong *v = kelvane3_scope_getint(img, 0, 0, kSamples);
        best_read = std::min(best_read, Clock::now() - t0);
        if (!v) {
            std::fprintf(stderr, "kelvane3_scope_getint failed\n");
            return 2;
        }
        check += v[kSamples - 1];

        t0 = Clock::now();
        const std::uint16_t *s = s1;
        for (int t = 0; t < kSamples; ++t, s += inc) plain[std::size_t(t)] = *s;
        best_copy = std::min(best_copy, Clock::now() - t0);
        check += plain[kSamples - 1];
    }
    const double ratio = ms(best_read) / std::max(ms(best_copy), 1e-6);
    std::printf("kelvane3_scope_getint of %d samples with 3 digital bits: %.3f ms\n", kSamples,
                ms(best_read));
    std::printf("plain copy of the same 16-bit samples:                 %.3f ms\n", ms(best_copy));
    std::printf("ratio %.2f (goal <= 3) %s  [check %lld]\n", ratio, ratio <= 3.0 ? "MET" : "MISSED",
                check);

    kelvane3_sys[0].scope_mod = nullptr;
    munlink_linux(link, ImgModUnlinkAll);
    return ratio <= 3.0 ? 0 : 1;
}
