// Phase 2 of measure-reset-tail (the event and glitch search of every reset
// window, with the accepted windows averaged) over a capture of 2^20
// samples of 8 channels (ADC and marks interleaved as the scope module holds
// them, 16 streams), 200 resets per channel, every other one with an event
// on its tail.  Beside it, in the same run, a plain loop over the same
// capture that only subtracts the phase-1 average from every reset window.
// The goal: phase 2 within 3 times the plain loop's time; the third
// benchmark runs both in turn and prints the ratio (median and quartiles).

#include "calib/resets/reset_tail.h"
#include "datamod/img_mod.h"
#include "datamod/mod_header.h"

#include "ko_test/fake_session.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kChans = 8, kStreams = 16, kNumT = 1 << 20, kResets = 200;
constexpr int kSpacing = kNumT / (kResets + 1);
constexpr int kPre = 120, kPost = 1168, kW = kPre + kPost;
constexpr int kCn = 5;

int reset_end(int k) {
    return 1000 + kSpacing * k;
}

struct Capture {
    // Channel c's ADC at [c + 16 t], every channel's reset mark in stream 8
    // (bit c).
    std::vector<std::uint16_t> w = std::vector<std::uint16_t>(std::size_t{kStreams} * kNumT, 0);
    Capture() {
        for (int c = 0; c < kChans; ++c) {
            auto at = [&](int t) -> std::uint16_t & {
                return w[static_cast<std::size_t>(c) + std::size_t{kStreams} * t];
            };
            for (int t = 0; t < kNumT; ++t) at(t) = 30000;
            for (int k = 0; k < kResets; ++k) {
                const int T = reset_end(k);
                for (int t = T - 20; t < T; ++t) {
                    at(t) = 0;
                    w[8 + std::size_t{kStreams} * t] |= static_cast<std::uint16_t>(1u << c);
                }
                // The tail, with a little noise, and an event on every other,
                // at different times.
                const int event = 300 + (37 * k + 11 * c) % 700;
                for (int t = T; t < T + kSpacing - 200 && t < kNumT; ++t) {
                    const int x = t - T;
                    at(t) = static_cast<std::uint16_t>(2000 + (x < 400 ? 400 - x : 0) +
                                                       ((t * 7 + c) % 5) +
                                                       (k % 2 && x >= event ? 700 : 0));
                }
            }
        }
    }
};

struct Setup {
    Capture cap;
    ko::calib::MeasureResetTail m;
    std::unique_ptr<ko::calib::ResetTail> rt;
    std::string root = "ko_rt_bench" + std::to_string(::getpid());
    Setup() {
        m.event_thres = 100;
        m.glitch_thres = -200;
        m.average = root;
        rt = std::make_unique<ko::calib::ResetTail>(kCn, m, kChans);
        if (!rt->make_modules()) throw std::runtime_error(ko_test::take_session_output(kCn));
        rt->scan(0, 0, channels(), true);
        rt->new_capture();
        rt->scan(1, 0, channels(), false);
        ko_test::clear_session_output(kCn);
    }
    ~Setup() {
        for (const std::string s : {"_raw_ave", "_ave", "_stdev"})
            ::shm_unlink(("/" + root + s).c_str());
        for (const char *s : {"/num_raw_ave8", "/num_ave8"}) ::shm_unlink(s);
    }
    std::vector<ko::calib::TailChannel> channels() const {
        std::vector<ko::calib::TailChannel> v;
        for (int c = 0; c < kChans; ++c) v.push_back({c, stream(c)});
        return v;
    }
    ko::calib::TailStream stream(int c) const {
        ko::calib::TailStream s;
        s.ana = cap.w.data() + c;
        s.dig = cap.w.data() + 8;
        s.inc = kStreams;
        s.num_t = kNumT;
        s.reset_mask = static_cast<std::uint16_t>(1u << c);
        return s;
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

// Phase 2 of every channel, as the command runs it after a new capture.
void phase2(Setup &s) {
    s.rt->new_capture(); // the mark stream's index is built in every pass
    s.rt->scan(1, 1, s.channels(), false);
}

// What phase 2 found (not timed).
void check(const Setup &s) {
    const std::string said = ko_test::take_session_output(kCn);
    if (s.rt->resets() != kChans * kResets || said.find("found event") == std::string::npos)
        throw std::runtime_error("unexpected scan: " + std::to_string(s.rt->resets()));
}

// Every reset window less the phase-1 average, summed.
void plain(const Setup &s, std::vector<double> &sums) {
    const std::vector<double> raw(kW, 1.0);
    for (int c = 0; c < kChans; ++c) {
        double *row = sums.data() + std::size_t{kW} * c;
        for (int k = 0; k < kResets; ++k) {
            const std::uint16_t *a =
                s.cap.w.data() + c + std::ptrdiff_t{kStreams} * (reset_end(k) - kPre);
            for (int x = 0; x < kW; ++x)
                row[x] += a[std::ptrdiff_t{kStreams} * x] - raw[static_cast<std::size_t>(x)];
        }
    }
    benchmark::DoNotOptimize(sums.data());
}

void BM_ResetTailPhase2(benchmark::State &state) {
    Setup &s = setup();
    for (auto _ : state) {
        phase2(s);
        state.PauseTiming();
        check(s);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t{kChans} * kResets * kW);
}

void BM_PlainSubtractAverage(benchmark::State &state) {
    const Setup &s = setup();
    std::vector<double> sums(std::size_t{kChans} * kW, 0.0);
    for (auto _ : state) plain(s, sums);
    state.SetItemsProcessed(state.iterations() * std::int64_t{kChans} * kResets * kW);
}

// The thread's CPU time in seconds: on a shared machine it counts only the
// time this thread ran.
double cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Both, one after the other in every iteration (so that both see the same
// load on a shared machine): the time is phase 2's CPU time; the counters
// give the ratio of CPU times phase 2 / plain loop as its median and the
// quartiles of the iterations.
void BM_Phase2OverPlain(benchmark::State &state) {
    Setup &s = setup();
    std::vector<double> sums(std::size_t{kChans} * kW, 0.0), ratios;
    for (auto _ : state) {
        const double t0 = cpu_seconds();
        phase2(s);
        const double t1 = cpu_seconds();
        check(s);
        const double t2 = cpu_seconds();
        plain(s, sums);
        const double t3 = cpu_seconds();
        state.SetIterationTime(t1 - t0);
        ratios.push_back((t1 - t0) / (t3 - t2));
    }
    std::sort(ratios.begin(), ratios.end());
    auto at = [&](double q) {
        return ratios[static_cast<std::size_t>(q * static_cast<double>(ratios.size() - 1))];
    };
    state.counters["ratio"] = at(0.5);
    state.counters["ratio_q1"] = at(0.25);
    state.counters["ratio_q3"] = at(0.75);
}

BENCHMARK(BM_ResetTailPhase2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSubtractAverage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Phase2OverPlain)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

} // namespace
