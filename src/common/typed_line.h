#pragma once
// Lines run "as if typed": a few operations run a command line for their
// session as though its user had typed it (a fit after a scan, a playback
// set-up, a save through `read`).  The libraries build the line and hand it
// to ko::run_as_typed; the program that embeds the command language
// installs the interpreter that runs it when it installs its root table
// (lang_install_application), so no library calls the interpreter itself
// and none depends on a program's root table at link time.

#include <atomic>
#include <string>
#include <string_view>

namespace ko {

// Runs `line` for session `cn` as if typed; the line's result.
using TypedLineRunner = int (*)(int cn, const std::string &line);

inline std::atomic<TypedLineRunner> g_typed_line_runner{nullptr};

inline void install_typed_line_runner(TypedLineRunner run) {
    g_typed_line_runner.store(run);
}

// The line's result, or -1 when no interpreter is installed.
inline int run_as_typed(int cn, const std::string &line) {
    const TypedLineRunner run = g_typed_line_runner.load();
    return run ? run(cn, line) : -1;
}

// A name (a module, a file) on a typed line goes in single quotes, so it
// must hold no quote, blank or control character: true when it may.
inline bool typed_name_ok(std::string_view name) {
    for (const unsigned char c : name)
        if (c <= ' ' || c == 0x7F || c == '\'' || c == '"') return false;
    return !name.empty();
}

// The name as it goes onto a typed line: in single quotes.
inline std::string typed_name(std::string_view name) {
    return "'" + std::string(name) + "'";
}

} // namespace ko
