// The application hooks of ko.server, registered with the session server.

#include "koserver/startup.h"

#include "client/clients.h"
#include "client/inifile.h"
#include "lang/completion.h"
#include "lang/dispatch.h"
#include "lang/macros.h"
#include "lang/parse_tree.h"
#include "lang/secrets.h"
#include "lang/service.h"
#include "lang/variables.h"
#include "session_api/session_api.h"
#include "unified/handles/unified.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

int user_main(int argc, char **argv) {
    if (argc > 1) {
        for (int i = 1; i < argc; ++i)
            std::fprintf(stderr, "%s: unknown argument '%s'\n", argv[0], argv[i]);
        std::fprintf(stderr, "%s: Data acquisition program by the Kelvane3 DAQ developers.\n",
                     argv[0]);
        std::fprintf(stderr, "Usage:\n");
        std::fprintf(stderr, "\t%s [-options]\n", argv[0]);
        std::fprintf(stderr, "Options:\n");
        std::fprintf(stderr,
                     "\t-server?   Print usage of command arguments understood by server.\n");
        std::fprintf(stderr, "\t-h, --help Print the usage of every option and its form.\n");
        std::exit(1);
    }
    // The start-up file runs with no script arguments.
    TotalArgumentCount = 0;
    // The sub-server table: a wrong line in its ini file ends the program.
    ini_init();
    if (clients_init() != 0) std::exit(1);
    // DATA_DIR becomes the script variables DATA_DIR and data_dir.
    set_data_dir_variables(std::getenv("DATA_DIR"));
    return 0;
}

std::size_t occurrences(std::string_view text, std::string_view word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string_view::npos;
         at = text.find(word, at + 1))
        ++n;
    return n;
}

std::string loggable_line(std::string_view line) {
    // Password values never reach the logs: neither written on the line
    // itself nor brought in by a macro or a script call, whose expansion
    // is what runs.  A word of the line that the masking of the expansion
    // hides is hidden in the line as typed.
    std::string masked = mask_secrets(line);
    // A line the pre-processor refuses never runs: the line as typed is all.
    const std::optional<std::string> expansion = pre_process(line);
    if (!expansion || *expansion == line) return masked;
    const std::string &expanded = *expansion;
    const std::string masked_expanded = mask_secrets(expanded);
    if (masked_expanded == expanded) return masked;
    std::string out;
    std::size_t copied = 0;
    const std::string_view m(masked);
    for (auto [begin, end] : ko::lang::line_words(m)) {
        std::string_view w = m.substr(begin, end - begin);
        std::string_view inner = w;
        if (ko::lang::quoted_word(w)) inner = w.substr(1, w.size() - 2);
        if (inner.empty() || inner == "****") continue;
        if (occurrences(masked_expanded, inner) >= occurrences(expanded, inner)) continue;
        out.append(m.substr(copied, begin - copied));
        out += ko::lang::masked_word(w);
        copied = end;
    }
    out.append(m.substr(copied));
    return out;
}

// The unified handles a session opened go with it.
void user_disconnect(int cn) {
    unif_connection_lost(cn);
}

// TAB completes the names of the command tables, from the root table.
int complete_command(std::string_view line, std::size_t &word_start,
                     std::vector<std::string> &names) {
    return pt_complete_command(root_parse_tree(), line, word_start, names);
}

} // namespace

sv_application ko_server_application() {
    sv_application app;
    app.user_default_port = 1972;
    app.user_default_startup_file = ".ko.inc";
    app.user_service = user_service;
    app.user_service_script = user_service_script;
    app.loggable_line = loggable_line;
    app.loggable_text = [](std::string_view text) { return mask_secrets(text); };
    app.user_complete_command = complete_command;
    app.user_main = user_main;
    app.user_disconnect = user_disconnect;
    return app;
}
