// Completion of command names from the command tables.

#include "lang/completion.h"

#include <strings.h>

namespace {

// The lengths are compared first because `word` is a view into the line with no terminator of its
// own; strncasecmp alone would also accept a row whose name merely starts with the word.
const PARSE_TREE *find_row(const PARSE_TREE *table, std::string_view word) {
    for (const PARSE_TREE *row = table; row->type != PT_TYPE_END; ++row)
        if (row->name && std::string_view(row->name).size() == word.size() &&
            strncasecmp(row->name, word.data(), word.size()) == 0)
            return row;
    return nullptr;
}

} // namespace

int pt_complete_command(const PARSE_TREE *root, std::string_view line, std::size_t &word_start,
                        std::vector<std::string> &names) {
    using ko::lang::pt_is_blank;
    using ko::lang::pt_is_letter;
    names.clear();
    word_start = 0;
    if (!root) return PT_COMPLETE_NONE;
    const PARSE_TREE *table = root;
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && pt_is_blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !pt_is_blank(line[i])) ++i;
        const std::string_view word = line.substr(start, i - start);
        // Only the end of the line can give an empty word here, since the blanks before it are
        // already skipped.
        if (!word.empty() && !pt_is_letter(word[0])) return PT_COMPLETE_NONE;
        // A word that touches the end is still being typed, even if it equals a row's name: in "ab
        // cd", "ab" is looked up and "cd" is completed with `word_start` 3.
        if (i == line.size()) {
            // The word being typed (empty after a blank or on an empty line).
            word_start = start;
            // An empty word compares zero characters, so every named row matches.
            for (const PARSE_TREE *row = table; row->type != PT_TYPE_END; ++row)
                if (row->name && std::string_view(row->name).size() >= word.size() &&
                    strncasecmp(row->name, word.data(), word.size()) == 0)
                    names.emplace_back(row->name);
            return PT_COMPLETE_NAMES;
        }
        const PARSE_TREE *row = find_row(table, word);
        // `i` is already past the unknown word, so the loop still advances.
        if (!row) continue;
        if (row->type != PT_TYPE_SUBTREE) return PT_COMPLETE_COMMAND;
        table = row->subtree;
        if (!table) return PT_COMPLETE_NONE;
    }
}
