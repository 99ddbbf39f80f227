#pragma once
// The argument help of every command row of a set of tables against the
// row's signature: one '/'-separated piece per argument and qualifier.

#include "lang/parse_tree.h"

#include <string>
#include <vector>

namespace ko_test {

// "path: N pieces for M arguments and qualifiers" for each command row
// reachable from `table` whose help does not match its signature (or whose
// signature does not compile).
inline void help_mismatches(PARSE_TREE *table, const std::string &path,
                            std::vector<std::string> &out) {
    for (PARSE_TREE *row = table; row && row->type != PT_TYPE_END; ++row) {
        const std::string name = path.empty() ? row->name : path + " " + row->name;
        if (row->type == PT_TYPE_SUBTREE) {
            help_mismatches(row->subtree, name, out);
            continue;
        }
        if (row->type != PT_TYPE_COMMAND) continue;
        const _pt_args *a = _xx_parse_args(row);
        if (!a) {
            out.push_back(name + ": signature does not compile");
            continue;
        }
        const std::size_t pieces =
            ko::lang::pt_help_pieces(row->arghelp ? row->arghelp : "").size();
        const auto expected = static_cast<std::size_t>(a->nr_args + a->nr_quals);
        if (pieces != expected)
            out.push_back(name + ": " + std::to_string(pieces) + " pieces for " +
                          std::to_string(expected) + " arguments and qualifiers\n  \"" +
                          (row->raw_args ? row->raw_args : "") + "\"\n  \"" +
                          (row->arghelp ? row->arghelp : "") + "\"");
    }
}

// "path qualifier: help" for each plain flag (a qualifier that takes no
// value) whose help speaks of a default value, as if it took one.
inline void flags_helped_as_values(PARSE_TREE *table, const std::string &path,
                                   std::vector<std::string> &out) {
    for (PARSE_TREE *row = table; row && row->type != PT_TYPE_END; ++row) {
        const std::string name = path.empty() ? row->name : path + " " + row->name;
        if (row->type == PT_TYPE_SUBTREE) {
            flags_helped_as_values(row->subtree, name, out);
            continue;
        }
        if (row->type != PT_TYPE_COMMAND) continue;
        const _pt_args *a = _xx_parse_args(row);
        if (!a) continue;
        const auto pieces = ko::lang::pt_help_pieces(row->arghelp ? row->arghelp : "");
        for (int q = 0; q < a->nr_quals; ++q) {
            const auto at = static_cast<std::size_t>(a->nr_args + q);
            if (a->qtype[static_cast<std::size_t>(q)] != 0 || at >= pieces.size()) continue;
            // "(default: binary)" names what the flag's absence means;
            // "(default: 0)" a value it would take.
            const std::string_view p = pieces[at];
            const auto d = p.find("(default: ");
            const char next = d == std::string_view::npos || d + 10 >= p.size() ? 'x' : p[d + 10];
            if ((next >= '0' && next <= '9') || next == '-' || next == '.')
                out.push_back(name + " " + a->name[static_cast<std::size_t>(q)] + ": \"" +
                              std::string(pieces[at]) + "\"");
        }
    }
}

inline std::vector<std::string> flags_helped_as_values(PARSE_TREE *table) {
    std::vector<std::string> out;
    flags_helped_as_values(table, "", out);
    return out;
}

inline std::vector<std::string> help_mismatches(PARSE_TREE *table) {
    std::vector<std::string> out;
    help_mismatches(table, "", out);
    return out;
}

} // namespace ko_test
