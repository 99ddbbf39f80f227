// ko.server's root table: its rows compile and keep the listed order, and
// once installed every line of user_service walks it.
#include "koserver/main_tree/main_parse_tree.h"
#include "lang/dispatch.h"
#include "lang/service.h"

#include "ko_test/fake_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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

int compile_all(PARSE_TREE *table, int depth) {
    int rows = 0;
    for (PARSE_TREE *row = table; row->type != PT_TYPE_END; ++row, ++rows) {
        if (row->type == PT_TYPE_SUBTREE) {
            EXPECT_NE(row->subtree, nullptr) << row->name;
            if (row->subtree && depth < 8) compile_all(row->subtree, depth + 1);
        } else {
            EXPECT_NE(_xx_parse_args(row), nullptr) << row->name;
        }
    }
    return rows;
}

TEST(KoserverMainTree, RowsCompileAndKeepTheListedOrder) {
    EXPECT_LE(compile_all(main_parse_tree, 0), 68);
    std::size_t next = 0;
    for (PARSE_TREE *row = main_parse_tree; row->type != PT_TYPE_END; ++row) {
        const auto it =
            std::find(kRootOrder.begin() + static_cast<long>(next), kRootOrder.end(), row->name);
        ASSERT_NE(it, kRootOrder.end()) << row->name << " is out of order or not a root row";
        next = static_cast<std::size_t>(it - kRootOrder.begin()) + 1;
    }
}

TEST(KoserverMainTree, UserServiceRunsLinesForTheSession) {
    constexpr int cn = 7;
    lang_install_application(ko_server_language());
    ko_test::clear_session_output(cn);
    char empty[] = "";
    EXPECT_EQ(user_service(cn, empty, 1, nullptr, nullptr), 0);
    char value[] = "3*4";
    EXPECT_EQ(user_service(cn, value, 1, nullptr, nullptr), 12);
    int was = 0;
    char script[] = "'a'+'b'";
    EXPECT_EQ(user_service_script(cn, script, 1, nullptr, nullptr, &was), 0);
    EXPECT_EQ(was, 1);
    char sub[] = "maths";
    EXPECT_EQ(user_service_script(cn, sub, 1, nullptr, nullptr, &was), -1);
    EXPECT_EQ(was, 0);
    EXPECT_EQ(ko_test::session_output(cn), "* 12\n* \"ab\"\n#      ^\n"
                                           "! Line of input finished unexpectedly\n* -1\n");
    lang_install_application(lang_application{});
}

} // namespace
