// The `ascii` command set.

#include "koserver/files/ascii_cmds.h"

#include "common/stdio_file.h"
#include "common/user_file.h"
#include "session_api/session_api.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

int do_write_file(int, int cn, const char *name) {
    // The file takes the old one's place only once the text is whole.
    ko::replacement_file out(name ? name : "");
    std::FILE *f = out.stream();
    if (!f) sv_printf(cn, "! Cannot open file %s: %s\n", name ? name : "", out.why().c_str());
    // The text is read up to its end even when it cannot be written, so
    // that none of its lines is taken for a command.  The session's input
    // lines are at most 1023 characters long.
    std::array<char, 1024> line{};
    bool failed = false;
    int error = 0;
    while (sv_getline(cn, line.data(), static_cast<int>(line.size()))) {
        if (std::strcmp(line.data(), ":EOF") == 0) break;
        if (!f || failed) continue;
        if (std::fputs(line.data(), f) < 0 || std::fputc('\n', f) == EOF) {
            failed = true;
            error = errno;
        }
    }
    if (!f) return -1;
    // Stopped (^C), or the session went (its connection failed, and it was
    // closed): the text is not whole and the old file stays (one written in
    // place is left empty, and the line says so).  A client that
    // only ended its input sent all it had: that text is written.
    if (!failed && (sv_should_stop() || sv_input_fd(cn) < 0)) {
        out.discard();
        sv_printf(cn, "! Error writing file %s: stopped before its end%s\n", name, out.loss());
        return -1;
    }
    if (!failed && !out.commit()) {
        failed = true;
        error = errno;
    }
    if (failed) {
        out.discard();
        sv_printf(cn, "! Error writing file %s, errno = %d: %s%s\n", name, error,
                  ko::user_file_detail::reason(error), out.loss());
        return -1;
    }
    return 0;
}

// clang-format off
PARSE_TREE write_tree[] = {
    PT_COMMAND("file", "write subsequent lines into an ASCII file, terminate with ':EOF'",
               "file name", "%s = %d", do_write_file),
    PT_END,
};

PARSE_TREE ascii_tree[] = {
    PT_SUBTREE("write", "write ASCII into a file or module", write_tree),
    PT_END,
};
// clang-format on
