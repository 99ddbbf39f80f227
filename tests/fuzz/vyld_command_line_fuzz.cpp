// libFuzzer harness: command lines through vyld's own table (its display
// and module subtrees and the language's rows), without a display.  Each
// input is split into lines, run one after another as one session would
// type them; variables and macros start afresh for every input.
//
// Left out of the table the fuzzer sees: the rows that act on the machine
// (chd, cd, chx, dir, ls, system, shutdown, quit, sleep, input, port,
// include) and the ones that open windows (display image, multi-image and
// graph); `module open` runs without its display qualifiers and printf
// refuses `file`.
#include "lang/builtins.h"
#include "lang/dispatch.h"
#include "lang/macros.h"
#include "lang/parse_tree.h"
#include "lang/service.h"
#include "lang/variables.h"
#include "session_api/session_api.h"
#include "vyld/frame/program.h"
#include "vyld/shell/commands.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kCn = -1; // no session: what a command prints goes nowhere

pt_invoker g_printf = nullptr;
pt_invoker g_open = nullptr;

pt_result safe_printf(int quals, int cn, std::span<const pt_value> args) {
    if (quals & 2) { // file %s
        pt_result r;
        r.type = 's';
        return r;
    }
    return g_printf(quals, cn, args);
}

pt_result open_without_display(int, int cn, std::span<const pt_value> args) {
    return g_open(0, cn, args);
}

bool denied(std::string_view table, std::string_view name) {
    static const char *const root[] = {"chd",      "cd",   "chx",   "dir",   "ls",   "system",
                                       "shutdown", "quit", "sleep", "input", "port", "include"};
    static const char *const display[] = {"image", "multi-image", "graph"};
    for (const char *n : root)
        if (table == "root" && name == n) return true;
    for (const char *n : display)
        if (table == "display" && name == n) return true;
    return false;
}

std::deque<std::vector<PARSE_TREE>> g_tables;

PARSE_TREE *filtered(PARSE_TREE *src, std::string_view table) {
    std::vector<PARSE_TREE> rows;
    for (PARSE_TREE *r = src;; ++r) {
        if (r->type == PT_TYPE_END) {
            rows.push_back(PARSE_TREE{r->type, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                      nullptr, pt_handler{}, r->file, r->line});
            break;
        }
        if (denied(table, r->name)) continue;
        PARSE_TREE *sub = r->subtree ? filtered(r->subtree, r->name) : nullptr;
        pt_handler fn = r->fn;
        if (table == "root" && std::strcmp(r->name, "printf") == 0) {
            g_printf = fn.call;
            fn.call = safe_printf;
        }
        if (table == "module" && std::strcmp(r->name, "open") == 0) {
            g_open = fn.call;
            fn.call = open_without_display;
        }
        rows.push_back(PARSE_TREE{r->type, sub, r->name, r->help, r->arghelp, r->raw_args,
                                  r->cmd_flags, nullptr, fn, r->file, r->line});
    }
    g_tables.push_back(std::move(rows));
    return g_tables.back().data();
}

FILE *g_log = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    lang_application app = vyld_language();
    app.root = filtered(app.root, "root");
    lang_install_application(app);
    g_log = std::fopen("/dev/null", "w");
    max_ram_to_use = 64 << 20;
    glob_maxbuff = 1 << 16;
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    clear_all_variables();
    clear_all_macros();
    debug = 0;
    sv_quit = 0;
    std::string_view in(reinterpret_cast<const char *>(data), size);
    while (!in.empty()) {
        const std::size_t nl = in.find('\n');
        std::string line(in.substr(0, nl));
        in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
        line = line.c_str(); // the session hands over C strings
        service_line(kCn, line.c_str(), nullptr, 1, g_log, g_log, nullptr);
    }
    return 0;
}
