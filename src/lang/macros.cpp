/*
 * Rewrites a command line before it is dispatched and keeps the table of macros it draws on. The
 * first nonblank character decides: '@' puts a macro's value in place of its name, '~' builds an
 * include command, and other lines pass unchanged. Expansion happens once, so a value that itself
 * starts with '@' is not expanded again here. Refusals in this step go back as text for the caller
 * to print, while the macro commands print on their session.
 */
#include "lang/macros.h"

#include "common/typed_line.h"
#include "lang/dispatch.h"
#include "lang/parse_tree.h"
#include "session_api/session_api.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Macro {
    std::string name;
    std::string value;
};
// Names are unique, because defining an existing name replaces its value in place; this also keeps
// its position in the list.
std::vector<Macro> g_macros; // in definition order

using ko::lang::pt_is_blank;

std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && pt_is_blank(s[i])) ++i;
    return i;
}
std::size_t word_end(std::string_view s, std::size_t i) {
    while (i < s.size() && !pt_is_blank(s[i])) ++i;
    return i;
}

// A name pasted between quotes into a command line must not end the quote
// or carry a line end or other control character into it.
bool pastable(std::string_view name) {
    for (const char c : name) {
        // Compared as unsigned so that bytes from 0x80 up, negative where char is signed, do not
        // count as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\'' || c == '"' || c == '`' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

// The result is always empty, so callers can return it directly; a null error just loses the
// reason.
std::optional<std::string> refuse(std::string *error, std::string text) {
    if (error) *error = std::move(text);
    return std::nullopt;
}

std::optional<std::string> checked_length(std::string line, std::string *error) {
    if (line.size() <= KO_MAX_LINE) return line;
    char text[128];
    std::snprintf(text, sizeof text, "! Command line of %zu characters is too long (at most %zu)\n",
                  line.size(), KO_MAX_LINE);
    return refuse(error, text);
}

std::optional<std::string> expand(std::string_view line, std::string *error) {
    std::size_t i = skip_blanks(line, 0);
    if (i >= line.size() || (line[i] != '@' && line[i] != '~')) return std::string(line);
    const char kind = line[i];
    // Blanks may stand between the sign and the name, so "@ go" means the same as "@go".
    i = skip_blanks(line, i + 1);
    const std::size_t end = word_end(line, i);
    const std::string_view name = line.substr(i, end - i);
    if (kind == '@') {
        if (name.size() > KO_MAX_MACRO_NAME) {
            char text[128];
            std::snprintf(text, sizeof text,
                          "! Macro name of %zu characters is too long (at most %zu)\n", name.size(),
                          KO_MAX_MACRO_NAME);
            return refuse(error, text);
        }
        // The rest of the line keeps its leading blank: with go defined as "move 1", "@go 5"
        // becomes "move 1 5".
        for (const auto &m : g_macros)
            if (m.name == name) return m.value + std::string(line.substr(end));
        if (!pastable(name))
            return refuse(error, "! Macro name holds a quote or a control character\n");
        // An unknown macro is not a refusal: it turns into an echo command that prints the message
        // when dispatched.
        return "echo " + ko::typed_name("! macro " + std::string(name) + " not found");
    }
    if (!pastable(name))
        return refuse(error, "! Script name holds a quote or a control character\n");
    // Skips the one blank after the name, since the include line adds its own.
    const std::string_view args = end < line.size() ? line.substr(end + 1) : std::string_view{};
    const std::size_t slash = name.rfind('/');
    // Only the last path part is searched for a dot, so "a.d/run" becomes "a.d/run.cmd" while
    // "run.txt" stays as it is.
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const char *ext = last.find('.') == std::string_view::npos ? ".cmd" : "";
    return "include " + ko::typed_name(std::string(name) + ext) + " " + std::string(args);
}

} // namespace

std::optional<std::string> pre_process(std::string_view line, std::string *error) {
    // An overlong line is refused before any expansion work; the second check catches a line that
    // grew past the limit through its macro or script name.
    if (line.size() > KO_MAX_LINE) return checked_length(std::string(line), error);
    std::optional<std::string> text = expand(line, error);
    if (!text) return text;
    return checked_length(std::move(*text), error);
}

int simple_macro_command(int, int cn, const char *name, const char *value) {
    const std::string_view n(name ? name : "");
    if (n.size() > KO_MAX_MACRO_NAME) {
        sv_printf(cn, "! Macro name of %zu characters is too long (at most %zu)\n", n.size(),
                  KO_MAX_MACRO_NAME);
        return -1;
    }
    // The value's length is not limited here; pre_process checks it as part of the expanded line.
    const std::string v(value ? value : "");
    for (auto &m : g_macros) {
        if (m.name == n) {
            sv_printf(cn, "# Overwriting macro %s with value %s\n", m.name.c_str(), v.c_str());
            m.value = v;
            return 0;
        }
    }
    g_macros.push_back({std::string(n), v});
    return 0;
}

int simple_macro_list_command(int, int cn) {
    for (const auto &m : g_macros) sv_printf(cn, "# '%s'\t'%s'\n", m.name.c_str(), m.value.c_str());
    return 0;
}

void clear_all_macros() {
    g_macros.clear();
}
