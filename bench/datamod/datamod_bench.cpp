// Data modules: cost of create, link and drop, and element addressing
// against a plain loop over the mapped array.

#include "datamod/mod_header.h"

#include <benchmark/benchmark.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::int64_t kMiB = 1 << 20;

// The process id in the name, as in kobench_link_4242, keeps runs going on at the same time apart.
// The name has no leading slash; callers add it for shm_unlink.
std::string bench_name(const char *what) {
    return std::string("kobench_") + what + "_" + std::to_string(::getpid());
}

// A 1 MiB module made here and no longer mapped by this process; removed
// at the end.
struct UnmappedModule {
    std::string name;
    // Stays false when creation fails, so the destructor removes nothing and the benchmarks can
    // stop before their loops.
    bool made = false;
    explicit UnmappedModule(const char *what) : name(bench_name(what)) {
        void *mod = nullptr;
        mh_com *creation = nullptr;
        if (_os_datmod(name.c_str(), kMiB, nullptr, nullptr, 0644, &mod, &creation) != 0) return;
        // Gives up the creating link but leaves the shared memory name in place, so a later
        // _os_link has to map the module anew.
        munlink(creation);
        made = true;
    }
    ~UnmappedModule() {
        if (made) ::shm_unlink(("/" + name).c_str());
    }
};

void BM_CreateModule1MiB(benchmark::State &state) {
    const std::string name = bench_name("create");
    for (auto _ : state) {
        void *mod = nullptr;
        mh_com *head = nullptr;
        if (_os_datmod(name.c_str(), kMiB, nullptr, nullptr, 0644, &mod, &head) != 0) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError("cannot create module");
            break;
        }
        // Removal is kept off the clock, and the name has to go as well as the mapping, or the
        // next pass would not start from a missing module.
        state.PauseTiming();
        munlink(head);
        ::shm_unlink(("/" + name).c_str());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CreateModule1MiB);

// Linking a module this process has not mapped yet (open, stat, map, record).
void BM_LinkModule1MiB(benchmark::State &state) {
    UnmappedModule m("link");
    if (!m.made) return state.SkipWithError("cannot create module");
    const char *n = m.name.c_str();
    void *mod = nullptr;
    for (auto _ : state) {
        mh_com *head = nullptr;
        if (_os_link(&n, &head, &mod, nullptr, nullptr) != 0) {
            state.SkipWithError("cannot link module");
            break;
        }
        // The link is dropped untimed so that the next pass finds the module unmapped again.
        state.PauseTiming();
        munlink(head);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LinkModule1MiB);

// Dropping the last link of a module (unmap and free the record).
void BM_UnlinkModule1MiB(benchmark::State &state) {
    UnmappedModule m("unlink");
    if (!m.made) return state.SkipWithError("cannot create module");
    const char *n = m.name.c_str();
    void *mod = nullptr;
    for (auto _ : state) {
        // Only munlink is measured; the link it drops is made anew while the clock is stopped.
        state.PauseTiming();
        mh_com *head = nullptr;
        _os_link(&n, &head, &mod, nullptr, nullptr);
        state.ResumeTiming();
        munlink(head);
    }
}
BENCHMARK(BM_UnlinkModule1MiB);

// A 64 MiB float module of 4096 x 4096 elements, made once.
struct FloatModule {
    std::string name = bench_name("fill");
    mh_com *head = nullptr;
    MOD_IMAGE *mod = nullptr;
    FloatModule() {
        mod = vy_mkmod(name.c_str(), 4096, 4096, nullptr, nullptr, DATA_FLOAT, &head);
        if (mod) vy_clear_mod(mod); // fault the pages in before timing
    }
    ~FloatModule() {
        if (mod) {
            munlink(head);
            munlink(head);
        }
        ::shm_unlink(("/" + name).c_str());
    }
};

// Calls vy_get_ptr for each of the 4096 * 4096 = 16777216 elements per pass; BM_FillPlainLoop64MiB
// stores the same values without those calls.
void BM_FillAddressed64MiB(benchmark::State &state) {
    FloatModule m;
    if (!m.mod) return state.SkipWithError("cannot make module");
    const int nx = static_cast<int>(m.mod->num_x), ny = static_cast<int>(m.mod->num_y);
    for (auto _ : state) {
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                *static_cast<float *>(vy_get_ptr(m.mod, x, y, 0)) = static_cast<float>(x + y);
        // Makes the compiler treat the stores as seen, so it cannot drop a pass that the next one
        // overwrites.
        benchmark::ClobberMemory();
    }
    // The product needs 64 bits: a pass writes 67108864 bytes, so 32 passes already reach 2^31.
    state.SetBytesProcessed(state.iterations() * std::int64_t{nx} * ny * 4);
}
BENCHMARK(BM_FillAddressed64MiB)->Unit(benchmark::kMillisecond);

void BM_FillPlainLoop64MiB(benchmark::State &state) {
    FloatModule m;
    if (!m.mod) return state.SkipWithError("cannot make module");
    const int nx = static_cast<int>(m.mod->num_x), ny = static_cast<int>(m.mod->num_y);
    // The address is looked up once, before timing. The loop then relies on rows lying back to
    // back: x = 2, y = 1 is element 4098.
    auto *data = static_cast<float *>(vy_get_ptr(m.mod, 0, 0, 0));
    for (auto _ : state) {
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) data[std::int64_t{y} * nx + x] = static_cast<float>(x + y);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{nx} * ny * 4);
}
BENCHMARK(BM_FillPlainLoop64MiB)->Unit(benchmark::kMillisecond);

} // namespace
