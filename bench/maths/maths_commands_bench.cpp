// Time of the volume maths commands on 2D float (and 32-bit integer)
// modules of 1, 16 and 64 MiB, run through the command interpreter as a
// session's lines, each beside a plain loop doing what an array library
// does with the same data in memory:
//   accumulate (float)    the sum in double, eight partial sums (vectorised)
//   accumulate (int32)    the sum in 64-bit integers
//   binary-op add, mult   c = a + b, c = a * b into an array kept between runs
//   integrate y           each row's sum (eight partial sums per row)
//   search-outliers       the indices outside the limits, written as the
//                         command writes them
// The commands keep their own order of summation (a float accumulate is one
// chain of additions in double), the loops do not.  The destination modules
// are linked by the commands alone, as a script's commands would; the
// loops write into memory of their own whose pages exist.  Command and loop
// run in turns; the table gives the medians of the rounds after the first,
// their ratio, and the goal (2x) for accumulate, add, integrate y and
// search-outliers.
//
//   maths_commands_bench [rounds]        (default 7 rounds after the first)

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "koserver/main_tree/main_parse_tree.h"
#include "lang/dispatch.h"
#include "maths/kernels.h"
#include "unified/module/module_handle.h"

#include "ko_test/fake_session.h"

#include "bench_modules.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using maths_bench::kCn;
using maths_bench::Made;
using maths_bench::Module;
using maths_bench::run;

constexpr float kBelow = -1.0f, kAbove = 2000.0f;

// ---- The plain loops ----

__attribute__((noinline)) double plain_sum(const float *a, std::int64_t n) {
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) s[k] += static_cast<double>(a[i + k]);
    for (; i < n; ++i) s[0] += static_cast<double>(a[i]);
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

__attribute__((noinline)) std::int64_t plain_sum(const std::int32_t *a, std::int64_t n) {
    std::int64_t s = 0;
    for (std::int64_t i = 0; i < n; ++i) s += a[i];
    return s;
}

__attribute__((noinline)) void plain_add(const float *__restrict a, const float *__restrict b,
                                         float *__restrict c, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) c[i] = a[i] + b[i];
}

__attribute__((noinline)) void plain_mult(const float *__restrict a, const float *__restrict b,
                                          float *__restrict c, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) c[i] = a[i] * b[i];
}

__attribute__((noinline)) void plain_rows(const float *__restrict a, float *__restrict q, int nx,
                                          int ny) {
    for (int r = 0; r < ny; ++r) {
        const float *v = a + std::int64_t{r} * nx;
        float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        int i = 0;
        for (; i + 8 <= nx; i += 8)
            for (int k = 0; k < 8; ++k) s[k] += v[i + k];
        for (; i < nx; ++i) s[0] += v[i];
        q[r] = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    }
}

__attribute__((noinline)) int plain_outliers(const float *a, int nx, int ny, const char *path) {
    std::FILE *f = std::fopen(path, "w");
    if (!f) throw std::runtime_error("cannot write " + std::string(path));
    int index = 0;
    const std::int64_t n = std::int64_t{nx} * ny;
    constexpr std::int64_t kBlock = 64;
    for (std::int64_t i = 0; i < n; i += kBlock) {
        const std::int64_t end = std::min(n, i + kBlock);
        bool any = false;
        for (std::int64_t j = i; j < end; ++j) any |= (a[j] < kBelow) | (a[j] > kAbove);
        if (!any) continue;
        for (std::int64_t j = i; j < end; ++j)
            if (a[j] < kBelow || a[j] > kAbove)
                std::fprintf(f, "%d\t%d\t%d\t%d\t%g\n", index++, static_cast<int>(j % nx),
                             static_cast<int>(j / nx), 0, static_cast<double>(a[j]));
    }
    std::fclose(f);
    return index;
}

double ms_of(const std::function<void()> &f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void compare(const char *what, int mib, int rounds, bool goal, const std::function<void()> &command,
             const std::function<void()> &plain) {
    std::vector<double> c, p;
    for (int k = 0; k <= rounds; ++k) {
        const double tc = ms_of(command), tp = ms_of(plain);
        if (k == 0) continue;
        c.push_back(tc);
        p.push_back(tp);
    }
    const double mc = median(c), mp = median(p), ratio = mc / mp;
    std::printf("  %3d MiB  %-20s %9.2f %9.2f %7.2fx  %s\n", mib, what, mc, mp, ratio,
                goal ? (ratio <= 2.0 ? "goal 2x met" : "goal 2x NOT met") : "");
    std::fflush(stdout);
}

std::string load() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

void bench_size(int n, int rounds) {
    const int mib = static_cast<int>((std::int64_t{n} * n * 4) >> 20);
    Module<float> a("ko_mcb_a", n, n, DATA_FLOAT), b("ko_mcb_b", n, n, DATA_FLOAT);
    Module<std::int32_t> l("ko_mcb_l", n, n, DATA_LONG);
    const std::int64_t count = std::int64_t{n} * n;
    for (std::int64_t i = 0; i < count; ++i) {
        a.data[i] = static_cast<float>(i % 1009);
        b.data[i] = static_cast<float>(i % 7) * 0.25f + 0.5f;
        l.data[i] = static_cast<std::int32_t>((i * 2654435761u) >> 7);
    }
    // A few outliers, spread over the image.
    for (int k = 0; k < 16; ++k) a.data[(count / 17) * (k + 1)] = 5000.0f;
    const int ha = module_open(kCn, a.name.c_str(), 1);
    const int hb = module_open(kCn, b.name.c_str(), 1);
    const int hl = module_open(kCn, l.name.c_str(), 1);
    if (ha < 0 || hb < 0 || hl < 0) throw std::runtime_error("cannot open the handles");
    Made q("ko_mcb_q"), p("ko_mcb_p");
    const std::string file = "/tmp/ko_mcb_outliers" + std::to_string(::getpid());
    const std::string file_plain = file + "_plain";
    std::vector<float> c(static_cast<std::size_t>(count), 0.0f), rows(static_cast<std::size_t>(n));
    const std::string box = " 0 0 0 " + std::to_string(n - 1) + " " + std::to_string(n - 1) + " 0";
    const std::string A = std::to_string(ha), B = std::to_string(hb), L = std::to_string(hl);
    volatile double sink = 0;

    compare(
        "accumulate float", mib, rounds, true, [&] { run("maths accumulate " + A + box); },
        [&] { sink = plain_sum(a.data, count); });
    compare(
        "accumulate int32", mib, rounds, true, [&] { run("maths accumulate " + L + box); },
        [&] { sink = static_cast<double>(plain_sum(l.data, count)); });
    compare(
        "binary-op add", mib, rounds, true,
        [&] { run("maths binary-op " + A + " " + B + " add module '" + q.name + "'"); },
        [&] { plain_add(a.data, b.data, c.data(), count); });
    compare(
        "binary-op mult", mib, rounds, false,
        [&] { run("maths binary-op " + A + " " + B + " mult module '" + q.name + "'"); },
        [&] { plain_mult(a.data, b.data, c.data(), count); });
    compare(
        "integrate y", mib, rounds, true,
        [&] { run("maths integrate " + A + box + " y module '" + p.name + "'"); },
        [&] { plain_rows(a.data, rows.data(), n, n); });
    compare(
        "search-outliers", mib, rounds, true,
        [&] {
            run("maths search-outliers " + A + box + " '" + file + "' quiet below " +
                std::to_string(kBelow) + " above " + std::to_string(kAbove));
        },
        [&] { sink = plain_outliers(a.data, n, n, file_plain.c_str()); });
    ::unlink(file.c_str());
    ::unlink(file_plain.c_str());
    for (int h : {ha, hb, hl}) module_close(kCn, h);
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    try {
        lang_install_application(ko_server_language());
        std::printf("volume maths commands beside plain loops, medians of %d rounds after the "
                    "first; loops in %s; load %s\n\n",
                    rounds, ko::maths::isa_in_use(), load().c_str());
        std::printf("  %7s  %-20s %9s %9s %8s\n", "size", "", "command", "loop", "ratio");
        for (int n : {512, 2048, 4096}) bench_size(n, rounds);
        std::printf("\nload at the end %s\n", load().c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "maths_commands_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
