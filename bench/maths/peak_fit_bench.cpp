// Peak fits of 4096-channel spectra: the whole solver (all passes and the
// refinement) with and without the work curves, beside a plain baseline
// that makes the same sequence of lmdif1_ calls (the same starting
// vectors, points, parameters and tolerances, taken once from the solver's
// own seeding) with a residual function written directly over the window
// and no module writes.  Then `peak-fit unified` over 1024 spectra of one
// line on one thread and on every core this process may use.  Fits per
// second per core are the counters "fits/s/core".  BM_UnifiedPerCore runs
// the two in turn and gives, per pair of turns, the rate per core with all
// cores over the single-thread rate (goal: 0.8 or more): the median, and
// the least and greatest of the pairs.

#include "datamod/mod_header.h"
#include "lang/parse_tree.h"
#include "maths/peakfit/peak_fit.h"
#include "maths/peakfit/peak_fit_commands.h"
#include "maths/peakfit/peak_fit_model.h"
#include "maths/peakfit/peak_fit_modules.h"
#include "maths/peakfit/peak_fit_solver.h"
#include "session_api/session_api.h"
#include "unified/module/module_handle.h"

#include <benchmark/benchmark.h>
#include <minpack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kChannels = 4096;
constexpr int kCn = 0;

std::string bench_name(const std::string &what) {
    return "kobench_pf_" + what + "_" + std::to_string(::getpid());
}

// A module made here and removed at the end.
struct Module {
    std::string name;
    mh_com *link = nullptr;
    void *mod = nullptr;
    ~Module() {
        if (link) munlink(link);
        ::shm_unlink(("/" + name).c_str());
    }
};

struct Case {
    PeakFitConstraint c;
    std::vector<float> data;
};

// Fe-55 (2 peaks), platinum (4) and Fe-55 with eight user peaks (10), at
// 200 channels per keV, pure Gaussian peaks of sigma 10.
Case make_case(int which) {
    Case k;
    PeakFitConstraint c = peak_fit_tables[which == 1 ? 2 : 0].table;
    c.fit_flags |= PEAK_FIT_NO_LOR;
    if (which == 2)
        for (int i = 0; i < 8; ++i)
            c.peak[static_cast<std::size_t>(c.num_peaks++)] = {7.2 + 0.9 * i, 0.3, 0};
    k.c = c;
    std::vector<PeakFitPeak> peaks;
    for (int i = 0; i < c.num_peaks; ++i)
        peaks.push_back({c.peak[static_cast<std::size_t>(i)].rel_posn * 200.0,
                         1000.0 * c.peak[static_cast<std::size_t>(i)].rel_hgt, 10.0, 1.0, 0.0});
    k.data.resize(kChannels);
    for (int e = 0; e < kChannels; ++e)
        k.data[static_cast<std::size_t>(e)] =
            static_cast<float>(peak_fit_calc_point(e, c.num_peaks, peaks.data()));
    return k;
}

struct FitModules {
    Module work, result;
    explicit FitModules(const std::string &tag) {
        static const char *const labels[] = {"Data", "Seed", "Fit", "Residuals", nullptr};
        work.name = bench_name("work_" + tag);
        result.name = bench_name("res_" + tag);
        work.mod = vy_mkmod3d(work.name.c_str(), kChannels, 4, 15, "Energy", "Func", "Pass", labels,
                              DATA_FLOAT, &work.link);
        result.mod =
            vy_mkmod(result.name.c_str(), 1, 16, "Point", "Function", DATA_FLOAT, &result.link);
    }
    void load(const std::vector<float> &d) {
        ko::maths::PeakFitWork w;
        w.attach(work.mod);
        for (int p = 0; p < 15; ++p) w.write_row(p, 0, d);
    }
};

void BM_Solver(benchmark::State &state) {
    const Case k = make_case(static_cast<int>(state.range(0)));
    FitModules m("solver" + std::to_string(state.range(0)) + std::to_string(state.range(1)));
    m.load(k.data);
    PeakFitSolverArgs a;
    a.cn = kCn;
    a.work_module = m.work.mod;
    a.result_module = m.result.mod;
    a.constraint = &k.c;
    a.save_fit = state.range(1) != 0;
    for (auto _ : state) benchmark::DoNotOptimize(peak_fit_run_solver(a));
    state.counters["fits/s/core"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The baseline: one window of data and a residual over it.
thread_local const float *bl_data = nullptr;
thread_local int bl_start = 0;
thread_local const PeakFitConstraint *bl_c = nullptr;
thread_local int bl_n_no_lor = 0;

void bl_residuals(int *m, int *n, double *x, double *fvec, int *) {
    PeakFitPeak peaks[PEAK_FIT_MAX_PEAKS];
    peak_fit_x_to_trial_peak(*bl_c, x, peaks, *n != bl_n_no_lor);
    for (int i = 0; i < *m; ++i)
        fvec[i] = peak_fit_calc_point(bl_start + i, bl_c->num_peaks, peaks) - bl_data[i];
}

struct Call {
    std::vector<double> x0;
    int n = 0;
    double tol = 0;
};

double bl_solve(int m, std::vector<double> &x, int n, double tol, std::vector<double> &fvec) {
    int mm = m, nn = n, info = 0, lwa = (m + 5) * n + m;
    std::vector<double> wa(static_cast<std::size_t>(lwa));
    std::vector<int> iwa(static_cast<std::size_t>(n));
    lmdif1_(bl_residuals, &mm, &nn, x.data(), fvec.data(), &tol, &info, iwa.data(), wa.data(),
            &lwa);
    double r = 0;
    for (int i = 0; i < m; ++i)
        r += fvec[static_cast<std::size_t>(i)] * fvec[static_cast<std::size_t>(i)];
    return r;
}

void BM_Baseline(benchmark::State &state) {
    const Case k = make_case(static_cast<int>(state.range(0)));
    FitModules m("base" + std::to_string(state.range(0)));
    m.load(k.data);
    ko::maths::PeakFitWork w;
    w.attach(m.work.mod);
    PeakFitWindow win;
    peak_fit_search(kCn, 0, k.data, w, 0, kChannels - 1, k.c, -1.0, 0, win);
    const PeakFitCounts counts = peak_fit_counts(k.c);
    const int n = counts.n;
    bl_data = k.data.data() + win.start;
    bl_start = win.start;
    bl_c = &k.c;
    bl_n_no_lor = counts.n_no_lor;
    // The solver's sequence of calls, seeded once outside the timing.
    std::vector<Call> calls;
    std::vector<std::vector<double>> store(12, std::vector<double>(static_cast<std::size_t>(n)));
    std::vector<double> fvec(static_cast<std::size_t>(win.m));
    double resid[12] = {};
    int best = 0;
    for (int p = 0; p <= 11; ++p) {
        if (p == 9) best = static_cast<int>(std::min_element(resid, resid + 9) - resid);
        const int np = peak_fit_seed(kCn, p, win.centre, win.hw, win.value, k.c,
                                     store[static_cast<std::size_t>(best)].data(),
                                     store[static_cast<std::size_t>(p)].data(), 0);
        const double tol = p >= 9 ? 1e-5 : 1e-4;
        calls.push_back({store[static_cast<std::size_t>(p)], np, tol});
        resid[p] = bl_solve(win.m, store[static_cast<std::size_t>(p)], np, tol, fvec);
    }
    best = static_cast<int>(std::min_element(resid, resid + 12) - resid);
    calls.push_back({store[static_cast<std::size_t>(best)], n, 1e-6});
    for (auto _ : state) {
        std::vector<std::vector<double>> x(12);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            std::vector<double> v = calls[i].x0;
            benchmark::DoNotOptimize(bl_solve(win.m, v, calls[i].n, calls[i].tol, fvec));
        }
    }
    state.counters["fits/s/core"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The cores this process may run on.
int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return std::min(64, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::min(64u, std::thread::hardware_concurrency())));
}

// A module of 1024 Fe-55 spectra of one line, open as a handle, and the
// names of the work modules the fit makes (removed at the end).
struct UnifiedLine {
    Module src, res;
    std::vector<std::unique_ptr<Module>> work;
    int handle = -1;
    explicit UnifiedLine(const std::string &tag, const Case &k) {
        src.name = bench_name("line" + tag);
        src.mod = vy_mkmod(src.name.c_str(), kChannels, 1024, "E", "Y", DATA_FLOAT, &src.link);
        for (int y = 0; y < 1024; ++y)
            std::memcpy(static_cast<char *>(src.mod) + MOD_HEADER_SIZE +
                            std::int64_t{y} * kChannels * 4,
                        k.data.data(), kChannels * 4);
        handle = module_open(kCn, src.name.c_str(), 1);
        res.name = bench_name("lineres" + tag);
        for (int t = 0; t < 64; ++t) {
            work.push_back(std::make_unique<Module>());
            work.back()->name = "peak_fit" + std::to_string(kChannels) + "p" +
                                std::to_string(::getpid()) + "ch" + std::to_string(t);
        }
    }
    ~UnifiedLine() { module_close(kCn, handle); }
    // Seconds of one `peak-fit unified` over the line with `threads` at most.
    double fit(int threads) {
        peak_fit_max_threads = threads;
        PeakFitUnifiedOptions options;
        options.x = true;
        options.constraint.no_lor = true;
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(peak_fit_unified_run(options, kCn, handle, 0, 0, 0, kChannels - 1,
                                                      1023, 0, res.name.c_str()));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

// `peak-fit unified` over 1024 Fe-55 spectra of one line.
void BM_UnifiedLine(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    UnifiedLine line(std::to_string(threads), make_case(0));
    for (auto _ : state) line.fit(threads);
    state.counters["fits/s/core"] = benchmark::Counter(
        1024.0 * static_cast<double>(state.iterations()) / threads, benchmark::Counter::kIsRate);
}

// The plain baseline of the per-core ratio: a fixed amount of independent
// arithmetic (exponentials and square roots, as in a fit, with no memory
// traffic and no sharing) split over `threads` threads; its wall time.
double plain_parallel(int threads, long total) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    std::vector<double> sums(static_cast<std::size_t>(threads));
    for (int w = 0; w < threads; ++w)
        workers.emplace_back([&sums, w, n = total / threads] {
            double s = 0;
            for (long i = 1; i <= n; ++i)
                s += std::exp(-1.0 / static_cast<double>(i)) * std::sqrt(static_cast<double>(i));
            sums[static_cast<std::size_t>(w)] = s;
        });
    for (auto &t : workers) t.join();
    benchmark::DoNotOptimize(sums.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One thread and every core in turn: the per-core rate ratio of each pair,
// beside the same ratio of the plain parallel loop (what the cores give to
// work that shares nothing).
void BM_UnifiedPerCore(benchmark::State &state) {
    const int cores = usable_cores();
    const int pairs = static_cast<int>(state.range(0));
    UnifiedLine line("pc", make_case(0));
    std::vector<double> ratios, one, all, plain_ratios;
    for (auto _ : state) {
        for (int i = 0; i < pairs; ++i) {
            one.push_back(line.fit(1));
            all.push_back(line.fit(cores));
            // (1024 / (all * cores)) / (1024 / one)
            ratios.push_back(one.back() / (all.back() * cores));
            constexpr long kPlainWork = 60'000'000;
            const double plain_one = plain_parallel(1, kPlainWork);
            const double plain_all = plain_parallel(cores, kPlainWork);
            plain_ratios.push_back(plain_one / (plain_all * cores));
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    };
    state.counters["cores"] = cores;
    state.counters["1-thread fits/s"] = 1024.0 / median(one);
    state.counters["fits/s/core"] = 1024.0 / (median(all) * cores);
    state.counters["per-core ratio"] = median(ratios);
    state.counters["ratio min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio max"] = *std::max_element(ratios.begin(), ratios.end());
    std::printf("peak-fit unified, 1024 spectra: per core on %d cores / 1 thread = %.2f "
                "(%.2f .. %.2f over %d pairs; goal: 0.8 or more)\n",
                cores, median(ratios), state.counters["ratio min"].value,
                state.counters["ratio max"].value, pairs);
    state.counters["plain per-core ratio"] = median(plain_ratios);
    std::printf("plain parallel loop on the same cores: per core / 1 thread = %.2f (%.2f .. %.2f); "
                "peak-fit / plain loop = %.2f\n",
                median(plain_ratios), *std::min_element(plain_ratios.begin(), plain_ratios.end()),
                *std::max_element(plain_ratios.begin(), plain_ratios.end()),
                median(ratios) / median(plain_ratios));
}

} // namespace

BENCHMARK(BM_Solver)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"case", "curves"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline)->Arg(0)->Arg(1)->Arg(2)->ArgName("case")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnifiedLine)
    ->Arg(1)
    ->Arg(usable_cores())
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_UnifiedPerCore)
    ->Arg(5)
    ->ArgName("pairs")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
