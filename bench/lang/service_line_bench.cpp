// Cost of the interpreter itself for typical lines, with a session API that
// discards what is printed.
#include "lang/dispatch.h"
#include "lang/main_tree/main_parse_tree.h"
#include "lang/session_api.h"

#include <benchmark/benchmark.h>

#include <cstdarg>

volatile std::sig_atomic_t sv_quit = 0;
int sv_printf(int, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char buf[1024];
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    benchmark::DoNotOptimize(buf);
    return n;
}
int sv_writeln(int, const char *, std::size_t length) {
    return static_cast<int>(length);
}
int sv_get_radix(int) {
    return 10;
}

namespace {

void run_line(benchmark::State &state, const char *line) {
    set_root_parse_tree(main_parse_tree);
    for (auto _ : state)
        benchmark::DoNotOptimize(service_line(0, line, nullptr, 1, nullptr, nullptr, nullptr));
}

void BM_NoOp(benchmark::State &state) {
    run_line(state, "0");
}
void BM_Expression(benchmark::State &state) {
    run_line(state, "(1+2)*3<<2|$f0==#11110000");
}
void BM_Command(benchmark::State &state) {
    run_line(state, "macro-list");
}
void BM_UnknownCommand(benchmark::State &state) {
    run_line(state, "no-such-command 1 2");
}

} // namespace

BENCHMARK(BM_NoOp);
BENCHMARK(BM_Expression);
BENCHMARK(BM_Command);
BENCHMARK(BM_UnknownCommand);
BENCHMARK_MAIN();
