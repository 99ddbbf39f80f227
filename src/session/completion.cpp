// The two completion sources: the session completion of editor mode, and
// the completion of the terminal session under the readline interface.
// Command names come from the application (user_complete_command), so the
// session server knows no command table.

#include "session/editor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <readline.h>

namespace {

// Candidates of the terminal completion, handed out one per generator call.
struct GeneratorState {
    std::vector<std::string> items;
    std::size_t next = 0;
};
GeneratorState command_names;
GeneratorState script_names;

// An allocated copy for the readline library, which frees it.
char *rl_copy(const std::string &s) {
    return ::strdup(s.c_str());
}

char *hand_out(GeneratorState &g) {
    if (g.next >= g.items.size()) {
        g.items.clear();
        return nullptr;
    }
    return rl_copy(g.items[g.next++]);
}

// Where the terminal line being completed ends (the cursor).
std::size_t line_end = 0;

} // namespace

void user_sv_ln_completion(const char *text, sv_linenoiseCompletions *lc) {
    const std::string_view line(text ? text : "");
    if (line.starts_with('~') || line.starts_with('@')) return;
    if (line.size() > SV_COMPLETION_MAX) return;
    const auto complete = sv_app().user_complete_command;
    if (!complete) return;
    std::size_t word_start = 0;
    std::vector<std::string> names;
    if (complete(line, word_start, names) != 1 || word_start > line.size()) return;
    const bool after_blank = word_start == line.size();
    for (const std::string &name : names) {
        std::string candidate(line.substr(0, word_start));
        candidate += name;
        if (after_blank) candidate += ' ';
        if (candidate.size() <= SV_COMPLETION_MAX) sv_linenoiseAddCompletion(lc, candidate.c_str());
    }
}

char *user_completion_generator(const char *text, int state) {
    if (state == 0) {
        command_names = {};
        const auto complete = sv_app().user_complete_command;
        const std::string_view buffer(rl_line_buffer ? rl_line_buffer : "");
        const std::string_view line = buffer.substr(0, std::min(line_end, buffer.size()));
        std::size_t word_start = 0;
        const int r = complete ? complete(line, word_start, command_names.items) : 0;
        // A command's arguments: the library completes file names.
        rl_attempted_completion_over = r == 0 ? 0 : 1;
        if (r != 1) command_names.items.clear();
        (void)text;
    }
    return hand_out(command_names);
}

char *script_completion_generator(const char *text, int state) {
    if (state == 0) {
        script_names = {};
        const std::string_view t(text ? text : "");
        const bool tilde = t.starts_with('~');
        const std::string path(tilde ? t.substr(1) : t);
        for (int st = 0;; ++st) {
            char *f = rl_filename_completion_function(path.c_str(), st);
            if (!f) break;
            const std::string name(f);
            std::free(f);
            if (name.size() > 4 && name.ends_with(".cmd")) {
                std::string item(tilde ? "~" : "");
                item.append(name, 0, name.size() - 4);
                script_names.items.push_back(std::move(item));
            }
        }
    }
    return hand_out(script_names);
}

char **user_rl_completion(const char *text, int start, int end) {
    (void)start;
    const char *p = rl_line_buffer ? rl_line_buffer : "";
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '~') {
        rl_attempted_completion_over = 1;
        return rl_completion_matches(text, script_completion_generator);
    }
    if (*p == '@') {
        rl_attempted_completion_over = 1;
        return nullptr;
    }
    line_end = end > 0 ? static_cast<std::size_t>(end) : 0;
    return rl_completion_matches(text, user_completion_generator);
}
