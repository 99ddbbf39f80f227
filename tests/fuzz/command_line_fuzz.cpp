// libFuzzer harness: command lines through ko.server's root table over the
// fake session.  Each input is split into lines, run one after another as
// one session would type them; variables, macros, unified handles and the
// radix start afresh for every input.
//
// Commands whose purpose is to act on the machine are left out of the
// table the fuzzer sees, so that it never writes files, changes directory,
// runs programs, sleeps, creates shared memory, connects anywhere or runs
// files: chd, cd, chx, dir, ls, system, shutdown, quit, sleep, input, port,
// include, the module subtree and test timebar.  printf refuses `file`, and
// read refuses its file, FTP and module sinks and regions of more than a few
// thousand elements.  Each line also goes through the password masking of the logs.
#include "koserver/main_tree/main_parse_tree.h"
#include "lang/builtins.h"
#include "lang/dispatch.h"
#include "lang/macros.h"
#include "lang/parse_tree.h"
#include "lang/secrets.h"
#include "lang/service.h"
#include "lang/variables.h"
#include "session_api/session_api.h"
#include "unified/handles/unified.h"

#include "ko_test/fake_session.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kCn = 3;

pt_invoker g_printf = nullptr;
pt_invoker g_read = nullptr;

pt_result refuse() {
    pt_result r;
    r.type = 'd';
    r.IntValue = -1;
    r.StringValue = std::nullopt;
    return r;
}

pt_result safe_printf(int quals, int cn, std::span<const pt_value> args) {
    if (quals & 2) { // file %s
        pt_result r;
        r.type = 's';
        return r;
    }
    return g_printf(quals, cn, args);
}

pt_result safe_read(int quals, int cn, std::span<const pt_value> args) {
    constexpr int sinks =
        (1 << 9) | (1 << 10) | (1 << 14); // to-local-file, to-remote-file, to-module
    if (quals & sinks) return refuse();
    long long elements = 1;
    for (std::size_t k = 3; k < 6 && k < args.size(); ++k) {
        const long long n = args[k].IntValue;
        if (n < -4096 || n > 4096) return refuse();
        elements *= n < 0 ? -n : (n == 0 ? 1 : n);
    }
    if (elements > 4096) return refuse();
    return g_read(quals, cn, args);
}

bool denied(std::string_view table, std::string_view name) {
    static const char *const root[] = {"chd",    "cd",       "chx",    "dir",   "ls",
                                       "system", "shutdown", "quit",   "sleep", "input",
                                       "port",   "module",   "include"};
    if (table == "root") {
        for (const char *n : root)
            if (name == n) return true;
    }
    return table == "test" && name == "timebar";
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
        if (table == "root" && std::strcmp(r->name, "read") == 0) {
            g_read = fn.call;
            fn.call = safe_read;
        }
        rows.push_back(PARSE_TREE{r->type, sub, r->name, r->help, r->arghelp, r->raw_args,
                                  r->cmd_flags, nullptr, fn, r->file, r->line});
    }
    g_tables.push_back(std::move(rows));
    return g_tables.back().data();
}

FILE *g_log = nullptr;
PARSE_TREE *g_root = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // ko.server's settings of the language, with the filtered copy as root.
    g_root = filtered(main_parse_tree, "root");
    g_log = std::fopen("/dev/null", "w");
    lang_install_application({g_root, unif_display_status});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    clear_all_variables();
    clear_all_macros();
    ko_test::clear_session_output();
    ko_test::set_fake_radix(kCn, 10);
    debug = 0;
    sv_quit = 0;
    std::string_view in(reinterpret_cast<const char *>(data), size);
    while (!in.empty()) {
        const std::size_t nl = in.find('\n');
        std::string line(in.substr(0, nl));
        in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
        line = line.c_str(); // the session hands over C strings
        mask_secrets(line);  // as the session server does before logging it
        service_line(kCn, line.c_str(), nullptr, 1, g_log, g_log, nullptr);
        ko_test::clear_session_output();
    }
    unified_close_all();
    ko_test::clear_session_output();
    return 0;
}
