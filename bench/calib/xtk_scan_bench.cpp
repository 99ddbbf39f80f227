// Samples per second of the crosstalk trigger scan of measure-resets2 in
// hardware-event mode: one source over a capture of 2^20 samples of 16
// channels (ADC and digital words interleaved as the scope module holds
// them, 16 streams), with 2000 events of the source, each averaged into
// the 16 destinations' average modules with its counts, aggressor heights
// and height histograms.  Beside it, in the same run, a plain loop over the
// same capture that only finds the rising event marks and adds each
// destination's window once into a row of sums.  The goal: the scan within
// 4 times the plain loop's time.

#include "calib/resets/measure_resets2.h"
#include "datamod/img_mod.h"
#include "datamod/mod_header.h"

#include "ko_test/fake_session.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kChans = 16, kNumT = 1 << 20, kEvents = 2000, kSpacing = 520, kFirst = 2000;
constexpr int kPre = 200, kPost = 160, kTotal = kPre + kPost, kExtra = kTotal / 4;
constexpr std::uint16_t kEventBit = 1, kResetBit = 2;
constexpr int kCn = 3;

struct Module {
    std::string name;
    mh_com *head = nullptr;
    void *mod = nullptr;
    Module(const std::string &stem, int nx, int ny, int nt, std::int32_t type)
        : name(stem + std::to_string(::getpid())) {
        mod = nt > 1 ? static_cast<void *>(vy_mkmod3d(name.c_str(), nx, ny, nt, "X", "Y", "T",
                                                      nullptr, type, &head))
                     : static_cast<void *>(vy_mkmod(name.c_str(), nx, ny, "X", "Y", type, &head));
        if (!mod) throw std::runtime_error("cannot create module " + name);
    }
    ~Module() { ::shm_unlink(("/" + name).c_str()); }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
};

struct Capture {
    // Channel c's sample t at [c + 16 t].
    std::vector<std::uint16_t> adc = std::vector<std::uint16_t>(std::size_t{kChans} * kNumT),
                               dig = std::vector<std::uint16_t>(std::size_t{kChans} * kNumT);
    Capture() {
        for (int t = 0; t < kNumT; ++t)
            for (int c = 0; c < kChans; ++c)
                adc[static_cast<std::size_t>(c + kChans * t)] = c == 0 ? 10000 : 20000;
        // Source 0: a step of 1500 lasting 260 samples, marked for 10;
        // every other channel a step of 5 two samples later.
        for (int k = 0; k < kEvents; ++k) {
            const int e = kFirst + kSpacing * k;
            for (int t = e; t < e + 260; ++t)
                for (int c = 0; c < kChans; ++c)
                    if (c == 0 || t >= e + 2)
                        adc[static_cast<std::size_t>(c + kChans * t)] += c == 0 ? 1500 : 5;
            for (int t = e; t < e + 10; ++t) dig[static_cast<std::size_t>(kChans * t)] |= kEventBit;
        }
    }
};

struct Setup {
    Capture cap;
    ko::calib::MeasureResets2 m;
    std::vector<std::unique_ptr<Module>> averages;
    Module counts{"ko_xtk_bench_n", kChans, kChans, 1, DATA_LONG};
    Module aggressor{"ko_xtk_bench_a", kChans, kChans, 1, DATA_DOUBLE};
    Module hist{"ko_xtk_bench_h", 4096, kChans, 2, DATA_LONG};
    ko::calib::XtkScan scan{kCn, m};
    Setup() {
        m.pre = kPre;
        m.post = kPost;
        m.average = "bench";
        m.hw_event = true;
        ko::calib::XtkPhase ph;
        ph.persist.assign(kChans, nullptr);
        ph.debug.assign(kChans, nullptr);
        for (int d = 0; d < kChans; ++d) {
            averages.push_back(std::make_unique<Module>("ko_xtk_bench_" + std::to_string(d) + "_",
                                                        kTotal, kChans + 2, 1, DATA_DOUBLE));
            ph.average.push_back(static_cast<MOD_IMAGE *>(averages.back()->mod));
        }
        ph.counts = static_cast<MOD_IMAGE *>(counts.mod);
        ph.aggressor = static_cast<MOD_IMAGE *>(aggressor.mod);
        ph.hist = static_cast<MOD_IMAGE3D *>(hist.mod);
        scan.ph = {ph};
        scan.n = kChans;
        scan.cpc = kChans;
        scan.num_t = kNumT;
        scan.inc = kChans;
        scan.total = kTotal;
        scan.extra = kExtra;
        scan.persist_rows = 2048;
        for (int c = 0; c < kChans; ++c)
            scan.ch.push_back({0, cap.adc.data() + c, cap.dig.data() + c, kResetBit, kEventBit, 0});
        for (auto *v : {&scan.near_min, &scan.near_max, &scan.ends_min, &scan.ends_max})
            v->assign(kChans, -1.0);
        scan.scatter.assign(kChans, nullptr);
        scan.offsets.assign(1, 0);
        scan.timing.assign(3 * kChans, {});
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

// The scan range of the measurement.
constexpr int kFrom = kPre + kExtra + 1000, kTo = kNumT - (kPost + kExtra + 1000) - 1;

void BM_XtkScan(benchmark::State &state) {
    Setup &s = setup();
    for (auto _ : state) {
        if (!s.scan.source(0)) throw std::runtime_error("interrupted");
        state.PauseTiming();
        const std::string said = ko_test::take_session_output(kCn);
        if (said.find("num_good_height=2000") == std::string::npos)
            throw std::runtime_error("unexpected scan: " + said);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t{kTo - kFrom});
}

void BM_PlainEdgesAndWindows(benchmark::State &state) {
    const Setup &s = setup();
    const std::uint16_t *adc = s.cap.adc.data(), *dig = s.cap.dig.data();
    std::vector<double> sums(std::size_t{kChans} * kTotal, 0.0);
    for (auto _ : state) {
        int found = 0;
        for (int t = kFrom; t < kTo; ++t) {
            if (!(dig[kChans * t] & kEventBit) || (dig[kChans * (t - 1)] & kEventBit)) continue;
            ++found;
            for (int d = 1; d < kChans; ++d) {
                double *row = sums.data() + std::size_t{kTotal} * d;
                const std::uint16_t *a = adc + d + std::ptrdiff_t{kChans} * (t - kPre);
                for (int x = 0; x < kTotal; ++x) row[x] += a[std::ptrdiff_t{kChans} * x];
            }
        }
        benchmark::DoNotOptimize(sums.data());
        if (found != kEvents) throw std::runtime_error("events missed");
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t{kTo - kFrom});
}

BENCHMARK(BM_XtkScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainEdgesAndWindows)->Unit(benchmark::kMillisecond);

} // namespace
