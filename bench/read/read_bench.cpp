// Throughput of the read command for a 256 MiB float region of a data
// module, as raw floats to a local file and to a data-port listener, beside
// a plain copy (`cat` of a file of the same size into the same kind of sink)
// measured in the same run.  The summary at the end gives each read's
// throughput as a fraction of its plain copy's, and the largest piece the
// read asked its source for (the working memory does not grow with the
// region).
//
// The session API is the tests' stand-in: the data port connects to the
// benchmark's own listener, and the text a read prints is dropped after each
// benchmark.

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "session_api/session_api.h"
#include "unified/handles/unified.h"
#include "unified/read/read.h"

#include "ko_test/fake_session.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int kNx = 4096, kNy = 4096, kNt = 4; // 256 MiB of floats
constexpr std::int64_t kBytes = std::int64_t{kNx} * kNy * kNt * 4;

// The module the reads take their data from, filled once.
struct Source {
    std::string name = "ko_read_bench_" + std::to_string(::getpid());
    mh_com *head = nullptr;
    void *mod = nullptr;
    int handle = -1;
    std::atomic<long long> largest_piece{0};

    Source() {
        mod = vy_mkmod3d(name.c_str(), kNx, kNy, kNt, "X", "Y", "T", nullptr, DATA_FLOAT, &head);
        if (!mod) throw std::runtime_error("cannot create the source module");
        auto *data = static_cast<float *>(vy_get_ptr(mod, 0, 0, 0));
        for (std::int64_t i = 0; i < std::int64_t{kNx} * kNy * kNt; ++i)
            data[i] = static_cast<float>(i % 100003);
    }
    ~Source() {
        if (handle >= 0) unified_close(handle);
        if (head) munlink(head);
        ::shm_unlink(ko::datamod::object_name(name).c_str());
    }
};
Source *g_source = nullptr;

// Reads rows of the module, as a module handle does.
int read_rows(int, void *to, int x, int y, int t, int dx, int dy, int dt) {
    auto *out = static_cast<unsigned char *>(to);
    const std::size_t row = static_cast<std::size_t>(dx) * 4;
    long long piece = static_cast<long long>(row) * dy * dt;
    long long seen = g_source->largest_piece.load();
    while (piece > seen && !g_source->largest_piece.compare_exchange_weak(seen, piece)) {
    }
    for (int k = 0; k < dt; ++k)
        for (int j = 0; j < dy; ++j, out += row)
            std::memcpy(out, vy_get_ptr(g_source->mod, x, y + j, t + k), row);
    return 0;
}

// A folder of scratch files removed at the end.
struct Scratch {
    std::string dir;
    Scratch() {
        char tmpl[] = "/tmp/ko_read_bench_XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir = tmpl;
    }
    ~Scratch() {
        for (const char *f : {"/plain.src", "/plain.dst", "/read.dst"}) ::unlink((dir + f).c_str());
        ::rmdir(dir.c_str());
    }
    std::string path(const char *f) const { return dir + "/" + f; }
};
Scratch *g_scratch = nullptr;

// A listener on loopback that drains one connection per round and counts
// its bytes; the thread of each round is joined by `finish`.
struct Drain {
    int listen_fd = -1;
    int port = 0;
    std::thread thread;
    std::atomic<long long> bytes{0};

    Drain() {
        listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_fd, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
            ::listen(listen_fd, 4) != 0 ||
            ::getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            throw std::runtime_error("cannot listen");
        port = ntohs(a.sin_port);
    }
    ~Drain() {
        if (thread.joinable()) thread.join();
        ::close(listen_fd);
    }
    void start() {
        bytes = 0;
        thread = std::thread([this] {
            const int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) return;
            std::vector<char> buf(1 << 20);
            for (;;) {
                const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                bytes += n;
            }
            ::close(fd);
        });
    }
    long long finish() {
        thread.join();
        return bytes;
    }
};
Drain *g_drain = nullptr;

// Runs `cat src` with its standard output on `out_fd`; true on success.
bool cat_into(const std::string &src, int out_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    const char *argv[] = {"cat", src.c_str(), nullptr};
    pid_t pid = 0;
    const int rc =
        posix_spawnp(&pid, "cat", &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A raw read of the whole module (`frames` frames) into a local file, or to
// the data port when `file` is empty.
int run_read(const std::string &file, int frames) {
    UnifReadRequest rq;
    rq.handle = g_source->handle;
    rq.dx = kNx, rq.dy = kNy, rq.dt = frames;
    rq.format = UnifFormatType::Raw;
    if (file.empty()) {
        rq.output.to = output_to_data;
    } else {
        rq.output.to = output_to_local;
        std::snprintf(rq.output.filename, sizeof rq.output.filename, "%s", file.c_str());
    }
    return unified_read(rq);
}

void record(benchmark::State &state, std::int64_t bytes) {
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["largest_piece_KiB"] =
        static_cast<double>(g_source->largest_piece.load()) / 1024.0;
}

void BM_ReadToLocalFile(benchmark::State &state) {
    const int frames = static_cast<int>(state.range(0));
    const std::string dst = g_scratch->path("read.dst");
    g_source->largest_piece = 0;
    for (auto _ : state) {
        if (run_read(dst, frames) != 0) state.SkipWithError("read failed");
    }
    ko_test::clear_session_output();
    record(state, std::int64_t{kNx} * kNy * frames * 4);
}

void BM_CatToLocalFile(benchmark::State &state) {
    const std::string src = g_scratch->path("plain.src");
    const std::string dst = g_scratch->path("plain.dst");
    for (auto _ : state) {
        ::unlink(dst.c_str());
        const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        const bool ok = fd >= 0 && cat_into(src, fd);
        if (fd >= 0) ::close(fd);
        if (!ok) state.SkipWithError("cat failed");
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_ReadToDataPort(benchmark::State &state) {
    g_source->largest_piece = 0;
    sv_data_setport(0, g_drain->port);
    for (auto _ : state) {
        g_drain->start();
        const int rc = run_read("", kNt);
        if (g_drain->finish() != kBytes || rc != 0) state.SkipWithError("transfer incomplete");
    }
    ko_test::clear_session_output();
    record(state, kBytes);
}

void BM_CatToDataPort(benchmark::State &state) {
    const std::string src = g_scratch->path("plain.src");
    for (auto _ : state) {
        g_drain->start();
        const int fd = connect_to(g_drain->port);
        const bool ok = fd >= 0 && cat_into(src, fd);
        if (fd >= 0) ::close(fd);
        if (g_drain->finish() != kBytes || !ok) state.SkipWithError("transfer incomplete");
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

// Region sizes 16 MiB and 256 MiB: the largest piece stays the same.
BENCHMARK(BM_ReadToLocalFile)->Arg(1)->Arg(kNt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatToLocalFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadToDataPort)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatToDataPort)->Unit(benchmark::kMillisecond)->UseRealTime();

// Collects each run's throughput for the summary.
class Summary : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end() && r.run_type == Run::RT_Iteration)
                rate[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rate;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Scratch scratch;
    g_scratch = &scratch;
    Source source;
    g_source = &source;
    source.handle = unified_open(0, 0, kNx, kNy, kNt, 4, "bench module", read_rows, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The plain copy's file holds the same bytes.
    {
        const int fd =
            ::open(scratch.path("plain.src").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const auto *data = static_cast<const char *>(vy_get_ptr(source.mod, 0, 0, 0));
        for (std::int64_t off = 0; off < kBytes;) {
            const ssize_t n = ::write(fd, data + off, static_cast<std::size_t>(kBytes - off));
            if (n <= 0) return 1;
            off += n;
        }
        ::close(fd);
    }
    Drain drain;
    g_drain = &drain;
    Summary reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char *read, const char *plain) {
        auto a = reporter.rate.find(read), b = reporter.rate.find(plain);
        if (a != reporter.rate.end() && b != reporter.rate.end() && b->second > 0)
            std::printf("%-40s %.2f of %s\n", read, a->second / b->second, plain);
    };
    ratio("BM_ReadToLocalFile/4/real_time", "BM_CatToLocalFile/real_time");
    ratio("BM_ReadToDataPort/real_time", "BM_CatToDataPort/real_time");
    benchmark::Shutdown();
    return 0;
}
