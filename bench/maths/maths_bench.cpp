// Elements per second of `maths binary-op A B div threshold 0.5` and of
// `maths integrate A ... xy` over float handles of 1024 x 1024 x 64 elements
// (256 MiB each, so the reader works in several chunks), run through the
// command interpreter as a session's line, beside a plain loop over the two
// mapped modules doing the same arithmetic, in the same run.  The goal: each
// command within 3 times its plain loop's time.

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "koserver/main_tree/main_parse_tree.h"
#include "lang/dispatch.h"
#include "unified/module/module_handle.h"

#include "ko_test/fake_session.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int kNx = 1024, kNy = 1024, kNt = 64;
constexpr std::int64_t kElems = std::int64_t{kNx} * kNy * kNt;
constexpr int kCn = 3;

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
    ~Module() { ::shm_unlink(("/" + name).c_str()); }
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
        // command and its plain loop both write into existing pages.
        std::fill(out.data, out.data + kElems, 0.0f);
        std::fill(proj.data, proj.data + std::int64_t{kNx} * kNy, 0.0f);
        ha = module_open(0, kCn, a.name.c_str(), 1);
        hb = module_open(0, kCn, b.name.c_str(), 1);
        if (ha < 0 || hb < 0) throw std::runtime_error("cannot open the handles");
    }
    void run(const std::string &line) {
        service_line(kCn, line.c_str(), nullptr, 0, nullptr, nullptr, nullptr);
        const std::string said = ko_test::take_session_output(kCn);
        if (said.find("! ") != std::string::npos) throw std::runtime_error(said);
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

void BM_BinaryOpDivCommand(benchmark::State &state) {
    Setup &s = setup();
    const std::string line = "maths binary-op " + std::to_string(s.ha) + " " +
                             std::to_string(s.hb) + " div threshold 0.5 module '" + s.out.name +
                             "'";
    for (auto _ : state) s.run(line);
    state.SetItemsProcessed(state.iterations() * kElems);
}

void BM_BinaryOpDivPlainLoop(benchmark::State &state) {
    Setup &s = setup();
    const float thr = 0.5f;
    for (auto _ : state) {
        const float *__restrict a = s.a.data;
        const float *__restrict b = s.b.data;
        float *__restrict q = s.out.data;
        for (std::int64_t i = 0; i < kElems; ++i) q[i] = b[i] > thr ? a[i] / b[i] : 0.0f;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kElems);
}

void BM_IntegrateXYCommand(benchmark::State &state) {
    Setup &s = setup();
    const std::string line = "maths integrate " + std::to_string(s.ha) + " 0 0 0 " +
                             std::to_string(kNx - 1) + " " + std::to_string(kNy - 1) + " " +
                             std::to_string(kNt - 1) + " xy module '" + s.proj.name + "'";
    for (auto _ : state) s.run(line);
    state.SetItemsProcessed(state.iterations() * kElems);
}

void BM_IntegrateXYPlainLoop(benchmark::State &state) {
    Setup &s = setup();
    constexpr std::int64_t plane = std::int64_t{kNx} * kNy;
    for (auto _ : state) {
        float *__restrict q = s.proj.data;
        std::fill(q, q + plane, 0.0f);
        for (int t = 0; t < kNt; ++t) {
            const float *__restrict a = s.a.data + t * plane;
            for (std::int64_t i = 0; i < plane; ++i) q[i] += a[i];
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kElems);
}

BENCHMARK(BM_BinaryOpDivCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryOpDivPlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntegrateXYCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntegrateXYPlainLoop)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
