// Elements per second of `maths binary-op A B div threshold 0.5` and of
// `maths integrate A ... xy` over float handles of 1024 x 1024 x 64 elements
// (256 MiB each: the reader's buffer is at its cap), run through the command
// interpreter as a session's line, beside a plain loop over the two mapped
// modules doing the same arithmetic.  The goal: each command within 3 times
// its plain loop's time.
//
// The two are run in turns (command, loop, command, loop ...) so that a
// change of load on the machine falls on both alike.  The table gives the
// first run of each apart (it pays for memory the process makes on first
// use), then the median, minimum and spread of the later runs, the minor
// page faults per run and the ratio of the medians with the range of the
// ratios of single turns.  A reader's buffer of 256 MiB made in huge pages
// costs about 130 faults; made in small pages (no huge page free) about
// 65000, and every later pass over it is slow as well.
//
//   maths_bench [rounds]        (default 9 rounds after the first)

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "koserver/main_tree/main_parse_tree.h"
#include "lang/dispatch.h"
#include "unified/module/module_handle.h"

#include "ko_test/fake_session.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kNx = 1024, kNy = 1024, kNt = 64;
constexpr std::int64_t kPlane = std::int64_t{kNx} * kNy;
constexpr std::int64_t kElems = kPlane * kNt;
constexpr int kCn = 3;
constexpr float kThreshold = 0.5f;

struct Module {
    std::string name;
    mh_com *head = nullptr;
    float *data = nullptr;
    Module(const std::string &stem, int nt) : name(stem + std::to_string(::getpid())) {
        void *mod =
            vy_mkmod3d(name.c_str(), kNx, kNy, nt, "X", "Y", "T", nullptr, DATA_FLOAT, &head);
        if (!mod) throw std::runtime_error("cannot create module " + name);
        data = static_cast<float *>(vy_get_ptr(mod, 0, 0, 0));
    }
    ~Module() {
        if (head) munlink(head);
        ::shm_unlink(("/" + name).c_str());
    }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
};

struct Setup {
    Module a{"ko_maths_bench_a", kNt}, b{"ko_maths_bench_b", kNt};
    Module out{"ko_maths_bench_q", kNt}, proj{"ko_maths_bench_p", 1};
    int ha = -1, hb = -1;
    Setup() {
        lang_install_application(ko_server_language());
        for (std::int64_t i = 0; i < kElems; ++i) {
            a.data[i] = static_cast<float>(i % 1009);
            b.data[i] = static_cast<float>(i % 7) * 0.25f;
        }
        // The destinations' pages are made before any run, so that the
        // command and its plain loop both write into existing pages (the
        // bench keeps them linked, as a display of the results would).
        std::fill(out.data, out.data + kElems, 0.0f);
        std::fill(proj.data, proj.data + kPlane, 0.0f);
        ha = module_open(kCn, a.name.c_str(), 1);
        hb = module_open(kCn, b.name.c_str(), 1);
        if (ha < 0 || hb < 0) throw std::runtime_error("cannot open the handles");
    }
    void run(const std::string &line) {
        service_line(kCn, line.c_str(), nullptr, 0, nullptr, nullptr, nullptr);
        const std::string said = ko_test::take_session_output(kCn);
        if (said.find("! ") != std::string::npos) throw std::runtime_error(said);
    }
};

// The plain loops: the same arithmetic over the mapped modules, written so
// that the compiler vectorises them.
__attribute__((noinline)) void plain_div(const float *__restrict a, const float *__restrict b,
                                         float *__restrict q, std::int64_t n) {
    // q = a / b where b > threshold, else 0, as a mask (a branch would keep
    // the compiler from vectorising the division).
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint32_t keep = b[i] > kThreshold ? 0xFFFFFFFFu : 0u;
        q[i] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(a[i] / b[i]) & keep);
    }
}

__attribute__((noinline)) void plain_integrate_xy(const float *__restrict a, float *__restrict q) {
    std::fill(q, q + kPlane, 0.0f);
    for (int t = 0; t < kNt; ++t) {
        const float *__restrict p = a + t * kPlane;
        for (std::int64_t i = 0; i < kPlane; ++i) q[i] += p[i];
    }
}

struct Sample {
    double ms = 0;
    long faults = 0;
};

Sample timed(const std::function<void()> &f) {
    rusage r0{}, r1{};
    ::getrusage(RUSAGE_SELF, &r0);
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    ::getrusage(RUSAGE_SELF, &r1);
    return {std::chrono::duration<double, std::milli>(t1 - t0).count(),
            r1.ru_minflt - r0.ru_minflt};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct Series {
    Sample first;
    std::vector<Sample> later;
    std::vector<double> ms() const {
        std::vector<double> v;
        for (const Sample &s : later) v.push_back(s.ms);
        return v;
    }
    void print(const char *what) const {
        const std::vector<double> v = ms();
        double mean = 0, var = 0;
        for (double x : v) mean += x;
        mean /= static_cast<double>(v.size());
        for (double x : v) var += (x - mean) * (x - mean);
        const double cv =
            v.size() > 1 ? std::sqrt(var / static_cast<double>(v.size() - 1)) / mean : 0.0;
        long faults = 0;
        for (const Sample &s : later) faults += s.faults;
        const double med = median(v);
        std::printf("  %-14s %9.1f %9.1f %9.1f %6.1f %10.0f %7ld %7ld\n", what, first.ms, med,
                    *std::min_element(v.begin(), v.end()), 100.0 * cv,
                    static_cast<double>(kElems) / (med * 1e-3) / 1e6, first.faults,
                    faults / static_cast<long>(later.size()));
    }
};

void compare(const char *title, int rounds, const std::function<void()> &command,
             const std::function<void()> &plain) {
    Series c, p;
    std::vector<double> ratios;
    for (int k = 0; k <= rounds; ++k) {
        const Sample sc = timed(command);
        const Sample sp = timed(plain);
        if (k == 0) {
            c.first = sc;
            p.first = sp;
            continue;
        }
        c.later.push_back(sc);
        p.later.push_back(sp);
        ratios.push_back(sc.ms / sp.ms);
    }
    std::printf("%s\n  %-14s %9s %9s %9s %6s %10s %7s %7s\n", title, "", "first ms", "median ms",
                "min ms", "cv %", "Melem/s", "faults", "/run");
    c.print("command");
    p.print("plain loop");
    const double ratio = median(c.ms()) / median(p.ms());
    std::printf("  command / plain loop: %.2fx (single turns %.2fx .. %.2fx)  goal 3x: %s\n\n",
                ratio, *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), ratio <= 3.0 ? "met" : "not met");
}

std::string load() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    try {
        Setup s;
        std::printf("maths commands over float handles of %d x %d x %d (%lld MiB each), %d rounds "
                    "after the first; load %s\n\n",
                    kNx, kNy, kNt, static_cast<long long>(kElems * 4 >> 20), rounds,
                    load().c_str());
        const std::string div = "maths binary-op " + std::to_string(s.ha) + " " +
                                std::to_string(s.hb) + " div threshold 0.5 module '" + s.out.name +
                                "'";
        compare(
            "binary-op A B div threshold 0.5", rounds, [&] { s.run(div); },
            [&] { plain_div(s.a.data, s.b.data, s.out.data, kElems); });
        const std::string integrate = "maths integrate " + std::to_string(s.ha) + " 0 0 0 " +
                                      std::to_string(kNx - 1) + " " + std::to_string(kNy - 1) +
                                      " " + std::to_string(kNt - 1) + " xy module '" + s.proj.name +
                                      "'";
        compare(
            "integrate A onto xy", rounds, [&] { s.run(integrate); },
            [&] { plain_integrate_xy(s.a.data, s.proj.data); });
        std::printf("load at the end %s\n", load().c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "maths_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
