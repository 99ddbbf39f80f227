/*
 * Turns the signature text of a command row into a `_pt_args` record the first time it is asked
 * for, and keeps that record in the row for later calls. A row that fails a check is described on
 * stderr and yields null. Argument help is split separately, into views of the caller's text. The
 * shared argument counts, types and qualifier values have their storage here too.
 */
#include "lang/parse_tree.h"

#include <cstdio>
#include <string_view>

_qualtype Qualifier[PT_MAX_QUALIFIERS];
int TotalArgumentCount = 0;
int OptionalArgumentCount = 0;
char ArgumentType[PT_MAX_ARGUMENTS];

namespace {

const _pt_args *programming_error(const PARSE_TREE *cmd, int pos, const char *why) {
    const char *sig = cmd->raw_args ? cmd->raw_args : "";
    std::fprintf(stderr, "parser: Programming error in file %s, line %d\n",
                 cmd->file ? cmd->file : "?", cmd->line);
    std::fprintf(stderr, "\"%s\"\n", sig);
    if (pos >= 0) {
        std::string blanks(static_cast<std::size_t>(pos), ' ');
        std::fprintf(stderr, "%s^ %s\n", blanks.c_str(), why);
    } else {
        std::fprintf(stderr, "%s\n", why);
    }
    return nullptr;
}

} // namespace

const _pt_args *_xx_parse_args(PARSE_TREE *cmd) {
    // A failed row leaves `args` null, so it is parsed and reported again on each call.
    if (cmd->args) return cmd->args.get();
    using namespace ko::lang;
    const pt_signature s = pt_parse_signature(cmd->raw_args ? cmd->raw_args : "");
    if (s.error) return programming_error(cmd, s.error_pos, s.error);
    if (!cmd->fn.call) return programming_error(cmd, -1, "command row without a handler");
    if (const char *why = pt_signature_mismatch(s, cmd->fn.params, cmd->fn.returns))
        return programming_error(cmd, -1, why);

    auto a = std::make_unique<_pt_args>();
    a->nr_args = s.nr_args;
    // Without a "+" this is one past the last argument, so no argument counts as optional.
    a->opt_start = s.opt_start < 0 ? s.nr_args : s.opt_start;
    a->type.assign(s.type.data(), static_cast<std::size_t>(s.nr_args));
    for (char t : a->type)
        if (t == 's' || t == 'v') ++a->nr_strings;
    // Size of an argument block of 8 bytes per argument, in 32-byte steps.
    a->stack_size = (s.nr_args * 8 + 31) / 32 * 32;
    a->nr_quals = s.nr_quals;
    for (int j = 0; j < s.nr_quals; ++j) {
        // The parsed names are views into `raw_args`; the record keeps its own copies.
        a->name.emplace_back(s.names[static_cast<std::size_t>(j)]);
        a->qtype.push_back(s.qtype[static_cast<std::size_t>(j)]);
    }
    a->return_type = s.return_type;
    cmd->args = std::move(a);
    return cmd->args.get();
}

std::vector<std::string_view> ko::lang::pt_help_pieces(std::string_view arghelp) {
    std::vector<std::string_view> pieces;
    if (arghelp.empty()) return pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < arghelp.size(); ++i) {
        const char c = arghelp[i];
        if (c == '(') {
            // A closed group "( ... )" with no other '(' inside is text
            // whole; an opening bracket that is never closed is just text.
            const std::size_t next = arghelp.find_first_of("()", i + 1);
            // In "(a(b/c)/d)" the outer bracket meets another '(' first and stays plain text, the
            // inner group is skipped whole, and the '/' after it cuts, giving "(a(b/c)" and "d)".
            if (next != std::string_view::npos && arghelp[next] == ')') i = next;
        } else if (c == '/') {
            // Two slashes in a row give an empty piece, which keeps the later pieces in step with
            // their arguments.
            pieces.push_back(arghelp.substr(start, i - start));
            start = i + 1;
        }
    }
    // A '/' at the very end closes the last piece rather than opening an
    // empty one.
    if (start < arghelp.size()) pieces.push_back(arghelp.substr(start));
    return pieces;
}
