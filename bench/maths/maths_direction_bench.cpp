// Time of the maths commands that run along one direction of the data, at
// a million and at ten million elements, run through the command
// interpreter as a session's lines, each beside a plain loop doing what an
// array library does with the same data in memory:
//   integrate ... x   the column sums of a float image (rows added one by
//                     one into the sums, vectorised along the row)
//   smooth2d          the raised-cosine weights of width 5 in their
//                     separable form: a pass along the rows, then one down
//                     the columns (vectorised along the row)
//   smooth            one row convolved with the raised-cosine weights of
//                     width 21 (outputs side by side), into another row, and
//                     in place (the command then reads the points it has
//                     already smoothed, one after another)
//   leastsqr-fit      the line through one row and its largest residual,
//                     the module linked by name by each command
// The commands keep the order of every sum (smooth2d the order of its
// separable form, smooth in place of floats works a block of points out
// at a time from the points before it); the loops keep theirs, so their
// results are the same within the float rounding of the sums.
// Command and loop run in turns; the table gives the fastest and the
// median of the rounds after the first, and the ratio of the medians.
//
//   maths_direction_bench [rounds]        (default 7 rounds after the first)

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "koserver/main_tree/main_parse_tree.h"
#include "lang/dispatch.h"
#include "maths/kernels.h"
#include "maths/smooth.h"
#include "unified/module/module_handle.h"

#include "ko_test/fake_session.h"

#include "bench_modules.h"

#include <algorithm>
#include <chrono>
#include <cmath>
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

// ---- The plain loops ----

__attribute__((noinline)) void plain_columns(const float *__restrict a, float *__restrict q, int nx,
                                             int ny) {
    for (int i = 0; i < nx; ++i) q[i] = 0.0f;
    for (int r = 0; r < ny; ++r) {
        const float *__restrict v = a + std::int64_t{r} * nx;
        for (int i = 0; i < nx; ++i) q[i] += v[i];
    }
}

// out[k] = sum over j of x[k + j] w[j], outputs side by side.
__attribute__((noinline)) void plain_taps(const float *__restrict x, std::int64_t n,
                                          const float *__restrict w, int nw,
                                          float *__restrict out) {
    constexpr std::int64_t kBlock = 512;
    for (std::int64_t k0 = 0; k0 < n; k0 += kBlock) {
        const std::int64_t m = std::min(kBlock, n - k0);
        float acc[kBlock] = {};
        for (int j = 0; j < nw; ++j)
            for (std::int64_t k = 0; k < m; ++k) acc[k] += x[k0 + k + j] * w[j];
        for (std::int64_t k = 0; k < m; ++k) out[k0 + k] = acc[k];
    }
}

// The separable form over the interior (the edges are a small part).
__attribute__((noinline)) void plain_separable(const float *__restrict a, float *__restrict tmp,
                                               float *__restrict out, int nx, int ny,
                                               const float *w, int nw) {
    for (int y = 0; y < ny; ++y)
        plain_taps(a + std::int64_t{y} * nx, nx - nw + 1, w, nw, tmp + std::int64_t{y} * nx);
    for (int y = 0; y + nw <= ny; ++y) {
        float *__restrict o = out + std::int64_t{y} * nx;
        for (int i = 0; i < nx; ++i) o[i] = 0.0f;
        for (int j = 0; j < nw; ++j) {
            const float *__restrict r = tmp + std::int64_t{y + j} * nx;
            for (int i = 0; i < nx; ++i) o[i] += r[i] * w[j];
        }
    }
}

// The least-squares line through (i, y[i]) and its largest residual, as
// leastsqr-fit sums them (in double, in the order of the points).
__attribute__((noinline)) double plain_line_fit(const float *y, int n) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < n; ++i) {
        const double x = i, v = y[i];
        sx += x;
        sy += v;
        sxx += x * x;
        sxy += x * v;
    }
    const double m = (n * sxy - sx * sy) / (n * sxx - sx * sx), c = (sy - m * sx) / n;
    double worst = 0;
    for (int i = 0; i < n; ++i) worst = std::max(worst, std::abs(y[i] - (m * i + c)));
    return worst;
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

void compare(const char *what, const std::string &size, int rounds,
             const std::function<void()> &command, const std::function<void()> &plain) {
    std::vector<double> c, p;
    for (int k = 0; k <= rounds; ++k) {
        const double tc = ms_of(command), tp = ms_of(plain);
        if (k == 0) continue;
        c.push_back(tc);
        p.push_back(tp);
    }
    const double mc = median(c), mp = median(p), ratio = mc / mp;
    std::printf("  %-12s %-22s %9.2f %9.2f %9.2f %9.2f %7.2fx  %s\n", size.c_str(), what,
                *std::min_element(c.begin(), c.end()), mc, *std::min_element(p.begin(), p.end()),
                mp, ratio, ratio <= 2.0 ? "goal 2x met" : "goal 2x NOT met");
    std::fflush(stdout);
}

std::string load() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

void fill(float *a, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) a[i] = static_cast<float>(i % 1009) + 0.25f;
}

void bench_image(int nx, int ny, int rounds) {
    const std::string size = std::to_string(nx) + " x " + std::to_string(ny);
    const std::int64_t count = std::int64_t{nx} * ny;
    Module<float> a("ko_mdb_a", nx, ny, DATA_FLOAT);
    fill(a.data, count);
    const int ha = module_open(kCn, a.name.c_str(), 1);
    if (ha < 0) throw std::runtime_error("cannot open the handle");
    Made q("ko_mdb_q"), s("ko_mdb_s");
    std::vector<float> cols(static_cast<std::size_t>(nx)), tmp(static_cast<std::size_t>(count)),
        out(static_cast<std::size_t>(count));
    const std::string A = std::to_string(ha);
    compare(
        "integrate x", size, rounds,
        [&] {
            run("maths integrate " + A + " 0 0 0 " + std::to_string(nx - 1) + " " +
                std::to_string(ny - 1) + " 0 x module '" + q.name + "'");
        },
        [&] { plain_columns(a.data, cols.data(), nx, ny); });
    RaisedCosineFilter f;
    f.build(5);
    compare(
        "smooth2d width 5", size, rounds,
        [&] { run("maths smooth2d '" + a.name + "' '" + s.name + "' 5"); },
        [&] { plain_separable(a.data, tmp.data(), out.data(), nx, ny, f.weights().data(), 5); });
    module_close(kCn, ha);
}

void bench_row(int n, int rounds) {
    const std::string size = "1 x " + std::to_string(n);
    Module<float> two("ko_mdb_r", n, 2, DATA_FLOAT), one("ko_mdb_o", n, 1, DATA_FLOAT);
    fill(two.data, std::int64_t{n} * 2);
    fill(one.data, n);
    RaisedCosineFilter f;
    f.build(21);
    std::vector<float> out(static_cast<std::size_t>(n));
    const std::string last = std::to_string(n - 1);
    compare(
        "smooth 21 to a row", size, rounds,
        [&] { run("maths smooth '" + two.name + "' 0 " + last + " 0 1 21"); },
        [&] { plain_taps(two.data, n - 20, f.weights().data(), 21, out.data()); });
    compare(
        "smooth 21 in place", size, rounds,
        [&] { run("maths smooth '" + one.name + "' 0 " + last + " 0 0 21"); },
        [&] { plain_taps(one.data, n - 20, f.weights().data(), 21, out.data()); });
    // A module this process does not hold a link of: each command links it
    // by name (and finds it mapped when an earlier one held it).
    Module<float> line("ko_mdb_l", n, 1, DATA_FLOAT);
    fill(line.data, n);
    const std::vector<float> copy(line.data, line.data + n);
    munlink(line.head);
    line.head = nullptr;
    volatile double sink = 0;
    compare(
        "leastsqr-fit", size, rounds,
        [&] { run("maths leastsqr-fit '" + line.name + "' 0 " + last + " 0 'mdb.'"); },
        [&] { sink = plain_line_fit(copy.data(), n); });
    (void)sink;
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    lang_install_application(ko_server_language());
    std::printf("maths along one direction, %d rounds after the first; load %s; vector set %s\n",
                rounds, load().c_str(), ko::maths::isa_in_use());
    std::printf("  %-12s %-22s %9s %9s %9s %9s %8s\n", "elements", "command", "fastest", "median",
                "loop min", "loop med", "ratio");
    try {
        bench_image(1000, 1000, rounds);
        bench_image(1000, 10000, rounds);
        bench_image(3163, 3163, rounds);
        bench_row(1000000, rounds);
        bench_row(10000000, rounds);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
