// Cost of the interpreter itself for typical lines, over the stand-in
// session API of the tests (what is printed is dropped after every line).
#include "koserver/main_tree/main_parse_tree.h"
#include "lang/dispatch.h"
#include "session_api/session_api.h"

#include "ko_test/fake_session.h"

#include <benchmark/benchmark.h>

namespace {

void run_line(benchmark::State &state, const char *line) {
    lang_install_application(ko_server_language());
    for (auto _ : state) {
        benchmark::DoNotOptimize(service_line(0, line, nullptr, 1, nullptr, nullptr, nullptr));
        ko_test::clear_session_output(0);
    }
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
