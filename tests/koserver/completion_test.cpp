// TAB completion of command names walks ko.server's own tables.
#include "koserver/main_tree/main_parse_tree.h"
#include "lang/completion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Walk {
    int result;
    std::size_t word_start;
    std::vector<std::string> names;
};

Walk walk(const std::string &line) {
    Walk w{};
    w.result = pt_complete_command(main_parse_tree, line, w.word_start, w.names);
    return w;
}

// The names of a table's rows, in order.
std::vector<std::string> rows_of(const PARSE_TREE *table) {
    std::vector<std::string> v;
    for (const PARSE_TREE *r = table; r->type != PT_TYPE_END; ++r) v.emplace_back(r->name);
    return v;
}

const PARSE_TREE *subtree(const char *name) {
    for (const PARSE_TREE *r = main_parse_tree; r->type != PT_TYPE_END; ++r)
        if (std::string(r->name) == name) return r->subtree;
    return nullptr;
}

} // namespace

TEST(KoserverCompletion, WalksTheRootTableAndItsSubtrees) {
    using V = std::vector<std::string>;
    struct Case {
        std::string line;
        int result;
        std::size_t word_start;
        V names;
    };
    const PARSE_TREE *module = subtree("module");
    ASSERT_NE(module, nullptr);
    const std::vector<Case> cases = {
        {"mod", PT_COMPLETE_NAMES, 0, V{"module"}},
        {"mo", PT_COMPLETE_NAMES, 0, V{"module", "motor"}},
        // Case does not matter, table order is kept.
        {"  ECHO-O", PT_COMPLETE_NAMES, 2, V{"echo-on", "echo-off"}},
        {"", PT_COMPLETE_NAMES, 0, rows_of(main_parse_tree)},
        {"module ", PT_COMPLETE_NAMES, 7, rows_of(module)},
        {"MODULE  cl", PT_COMPLETE_NAMES, 8, V{"clear", "close"}},
        // An unknown word leaves the table as it is.
        {"nosuch mod", PT_COMPLETE_NAMES, 7, V{"module"}},
        {"zz", PT_COMPLETE_NAMES, 0, V{}},
        // A command row ends the walk: its arguments follow.
        {"echo ", PT_COMPLETE_COMMAND, 0, V{}},
        {"module create x", PT_COMPLETE_COMMAND, 0, V{}},
        // Words must start with a letter.
        {"1 mo", PT_COMPLETE_NONE, 0, V{}},
        {"module 'x", PT_COMPLETE_NONE, 0, V{}},
        {"~run", PT_COMPLETE_NONE, 0, V{}},
    };
    for (const auto &tc : cases) {
        Walk w = walk(tc.line);
        EXPECT_EQ(w.result, tc.result) << tc.line;
        if (tc.result != PT_COMPLETE_NAMES) continue;
        EXPECT_EQ(w.word_start, tc.word_start) << tc.line;
        EXPECT_EQ(w.names, tc.names) << tc.line;
    }
}
