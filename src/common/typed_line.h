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

// Names on a typed line.  Every line run as if typed is built here: a name
// (a module, a file) goes onto it through typed_name, the one quoting rule,
// and never between quotes a caller writes itself (scripts/check-layers
// fails on a hand-quoted name in a file that runs typed lines).
//
// The scanner reads a string from a quote to the next quote of the same
// kind, with no escapes.  So a name goes in single quotes, as every line
// always had it; in double quotes when it holds a single quote; in back
// quotes when it holds both.

// The quote typed_name puts around `name`, or 0 when none can hold it: a
// name holding all three quote kinds, a control character, or nothing.
inline char typed_name_quote(std::string_view name) {
    if (name.empty()) return 0;
    bool single = false, dbl = false, back = false;
    for (const unsigned char c : name) {
        if (c < ' ' || c == 0x7F) return 0;
        single |= c == '\'';
        dbl |= c == '"';
        back |= c == '`';
    }
    return !single ? '\'' : !dbl ? '"' : !back ? '`' : 0;
}

// True when typed_name can put `name` onto a line so that the command reads
// it back whole.
inline bool typed_name_ok(std::string_view name) {
    return typed_name_quote(name) != 0;
}

// The name as it goes onto a typed line, quoted (see above).  A name that
// cannot be quoted (!typed_name_ok) gives an empty quoted string, which no
// command takes for a module or file: callers check names first.
inline std::string typed_name(std::string_view name) {
    const char q = typed_name_quote(name);
    if (q == 0) return "''";
    std::string out;
    out.reserve(name.size() + 2);
    out += q;
    out += name;
    out += q;
    return out;
}

} // namespace ko
