// ko.server's root table: its rows compile and keep the listed order, and
// once installed every line of user_service walks it.
#include "koserver/main_tree/main_parse_tree.h"
#include "lang/dispatch.h"
#include "lang/service.h"

#include "ko_test/fake_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Checks a command table in two ways: by walking its rows directly, and by running lines through
// the dispatcher and comparing what the session printed. The walk follows subtrees for compilation
// but holds only the root rows to this list, which gives their permitted names and relative order.
// The dispatcher cases share the installed application and the recorded output of one session
// number, so each installs the language and clears the output before its first line, then installs
// an empty application at the end.
const std::vector<std::string> kRootOrder = {"chd",
                                             "cd",
                                             "chx",
                                             "dir",
                                             "ls",
                                             "echo",
                                             "echo-on",
                                             "echo-off",
                                             "help",
                                             "include",
                                             "port",
                                             "quit",
                                             "radix",
                                             "rem",
                                             "retrieve-tree",
                                             "shutdown",
                                             "status",
                                             "system",
                                             "ustatus",
                                             "macro",
                                             "macro-list",
                                             "set-func",
                                             "set-int",
                                             "set-double",
                                             "set-string",
                                             "set-qualifier",
                                             "input",
                                             "for",
                                             "for-each",
                                             "next",
                                             "printf",
                                             "return",
                                             "if",
                                             "do",
                                             "while",
                                             "eval",
                                             "sleep",
                                             "enc-password",
                                             "read",
                                             "enable",
                                             "disable",
                                             "clear",
                                             "unif-get-nx",
                                             "unif-get-ny",
                                             "unif-get-nt",
                                             "unif-get-type",
                                             "unif-get-bsize",
                                             "close",
                                             "close-all",
                                             "unif-set-correction",
                                             "unif-set-dtc-mod",
                                             "debug",
                                             "ascii",
                                             "client",
                                             "ftp",
                                             "module",
                                             "motor",
                                             "kelvane3",
                                             "send",
                                             "test",
                                             "maths",
                                             "peak-fit",
                                             "file",
                                             "remote-open",
                                             "vyld",
                                             "ke2700",
                                             "iseg",
                                             "ke2410"};

// Every row compiles; the rows of the root table itself (not its
// subtrees, whose texts their command sets keep) have one help piece per
// argument and qualifier.
int compile_all(PARSE_TREE *table, int depth) {
    // Counts the rows of this table alone: the result of the recursive call is dropped, so the
    // caller's limit applies to root rows and not to commands inside subtrees.
    int rows = 0;
    // The end row is the only stop, so a table without one would be read past its last element.
    for (PARSE_TREE *row = table; row->type != PT_TYPE_END; ++row, ++rows) {
        if (row->type == PT_TYPE_SUBTREE) {
            EXPECT_NE(row->subtree, nullptr) << row->name;
            // EXPECT_NE records a failure and carries on, so the pointer is tested again before it
            // is followed. The depth limit makes the walk finish even if a table led back to
            // itself.
            if (row->subtree && depth < 8) compile_all(row->subtree, depth + 1);
        } else if (const _pt_args *a = _xx_parse_args(row)) {
            // One per argument and then one per qualifier, so that `?`
            // shows each against its own argument or qualifier.
            if (depth > 0) continue;
            // A null help text counts as an empty one, which is right only for a row with no
            // arguments and no qualifiers.
            const std::string_view help = row->arghelp ? row->arghelp : "";
            // Pieces are separated by '/', so "a/b/c" has two slashes and three pieces. Empty text
            // has to be a case of its own, since the sum would give it one piece. A slash inside a
            // description would count as a separator too.
            const auto pieces = help.empty() ? 0 : std::count(help.begin(), help.end(), '/') + 1;
            EXPECT_EQ(pieces, a->nr_args + a->nr_quals) << row->name << ": " << help;
        } else {
            // Reached at any depth, because the depth test comes after the row has compiled.
            ADD_FAILURE() << row->name << " does not compile";
        }
    }
    return rows;
}

TEST(KoserverMainTree, RowsCompileAndKeepTheListedOrder) {
    // 68 is the length of kRootOrder. A smaller count passes, so the table may lack listed rows.
    EXPECT_LE(compile_all(main_parse_tree, 0), 68);
    std::size_t next = 0;
    for (PARSE_TREE *row = main_parse_tree; row->type != PT_TYPE_END; ++row) {
        // The search begins after the previous match, so gaps are accepted but repeats and
        // reversals are not. After "cd" at index 1, next is 2; "dir" is found at index 3 and next
        // becomes 4, so a later "chx" at index 2 would be missed.
        const auto it =
            std::find(kRootOrder.begin() + static_cast<long>(next), kRootOrder.end(), row->name);
        // This has to be an ASSERT: carrying on from end() would set next to 69, and the following
        // search would start beyond the end of the list.
        ASSERT_NE(it, kRootOrder.end()) << row->name << " is out of order or not a root row";
        next = static_cast<std::size_t>(it - kRootOrder.begin()) + 1;
    }
}

TEST(KoserverMainTree, UserServiceRunsLinesForTheSession) {
    constexpr int cn = 7;
    lang_install_application(ko_server_language());
    ko_test::clear_session_output(cn);
    char empty[] = "";
    // An empty line returns 0 and prints nothing, as the expected output below begins with the
    // reply to the second line.
    EXPECT_EQ(user_service(cn, empty, 1, nullptr, nullptr), 0);
    char value[] = "3*4";
    EXPECT_EQ(user_service(cn, value, 1, nullptr, nullptr), 12);
    int was = 0;
    char script[] = "'a'+'b'";
    // The script form returns 0 here while the joined string appears only in the output; the flag
    // goes from 0 to 1.
    EXPECT_EQ(user_service_script(cn, script, 1, nullptr, nullptr, &was), 0);
    EXPECT_EQ(was, 1);
    char sub[] = "maths";
    // The word alone is an incomplete line, so the call fails. The flag still holds 1 from the
    // call before, so reading 0 afterwards shows that a failing call writes it too.
    EXPECT_EQ(user_service_script(cn, sub, 1, nullptr, nullptr, &was), -1);
    EXPECT_EQ(was, 0);
    // All four replies are compared at once, which also fixes their order. The caret has six
    // blanks before it, one after the '#' and five for the letters of "maths", so it points just
    // past the word.
    EXPECT_EQ(ko_test::session_output(cn), "* 12\n* \"ab\"\n#      ^\n"
                                           "! Line of input finished unexpectedly\n* -1\n");
    // The checks above are all EXPECTs, so a failed one still lets this line run and the language
    // does not stay installed for a later case.
    lang_install_application(lang_application{});
}

TEST(KoserverMainTree, HelpShowsEachPieceAgainstItsOwnArgumentOrQualifier) {
    constexpr int cn = 7;
    lang_install_application(ko_server_language());
    ko_test::clear_session_output(cn);
    char line[] = "printf ?";
    // Asking for help returns -1 and prints "* -1" like a failed command, although the help text
    // is complete.
    EXPECT_EQ(user_service(cn, line, 1, nullptr, nullptr), -1);
    const std::string out = ko_test::session_output(cn);
    std::string want = "# The printf command function is :\n# format values into a string\n"
                       "# And expects arguments of the following types:\n"
                       "# <string>  format\n# Optional arguments\n";
    // The type word and its padding fill ten columns: "<?>" with seven blanks, "<string>" with
    // two. One format, 42 values and three qualifiers make 46 help pieces, so a shifted piece
    // would show up against the wrong entry.
    for (int k = 1; k <= 42; ++k) want += "# <?>       value " + std::to_string(k) + "\n";
    // Qualifier names are padded to eleven columns, ahead of the ten for the type word.
    want += "# Zero or more of the following qualifiers may appear after the arguments:\n"
            // A plain flag: ten blanks where a value's type word and a blank go.
            "# direct     " +
            std::string(10, ' ') + "also print the text\n" +
            "# file       <string>  write the text to this file\n" + "# append     " +
            std::string(10, ' ') + "append to the file\n" +
            "# This command returns <string> .\n* -1\n";
    EXPECT_EQ(out, want);
    lang_install_application(lang_application{});
}

} // namespace
