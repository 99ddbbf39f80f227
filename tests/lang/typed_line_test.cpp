// Lines a library runs as if typed: they walk the root table the program
// installed, with the typing session's number, and give the line's result.

#include "common/typed_line.h"
#include "lang/dispatch.h"

#include "ko_test/fake_session.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int kCn = 4;
std::string g_seen;
int g_seen_cn = -1;

int record(int, int cn, const char *text, int n) {
    g_seen = text;
    g_seen_cn = cn;
    return n;
}

PARSE_TREE typed_tree[] = {
    PT_COMMAND("rec", "records its arguments", "text/number", "%s %d = %d", record),
    PT_END,
};

TEST(TypedLine, RunsThroughTheInstalledRootTable) {
    lang_install_application(lang_application{});
    ko_test::clear_session_output();
    // No table: the line finds no command and fails.
    EXPECT_LT(ko::run_as_typed(kCn, "rec 'a b' 7"), 0);

    lang_install_application({typed_tree, nullptr});
    g_seen.clear();
    EXPECT_EQ(ko::run_as_typed(kCn, "rec " + ko::typed_name("a_b") + " 7"), 7);
    EXPECT_EQ(g_seen, "a_b");
    EXPECT_EQ(g_seen_cn, kCn);
    // A failing line gives its negative result, never 0.
    EXPECT_LT(ko::run_as_typed(kCn, "rec"), 0);
    EXPECT_LT(ko::run_as_typed(kCn, "nosuch 1"), 0);
    lang_install_application(lang_application{});
    ko_test::clear_session_output();
}

// Every name typed_name accepts comes back whole to the command that the
// line runs, whatever quotes, blanks or line-language characters it holds;
// an ordinary name keeps the single quotes lines always had.
TEST(TypedLine, QuotedNamesReachTheCommandWhole) {
    struct Case {
        const char *name;
        const char *quoted; // nullptr: cannot be quoted
    } const cases[] = {
        {"module_1", "'module_1'"},
        {"dir/file.asc", "'dir/file.asc'"},
        {"a b", "'a b'"},
        {"it's", "\"it's\""},
        {"say\"", "'say\"'"},
        {"it's \"x\"", "`it's \"x\"`"},
        {"a;b %d $x #c @m", "'a;b %d $x #c @m'"},
        {"", nullptr},
        {"'\"`", nullptr},
        {"tab\there", nullptr},
        {"line\nend", nullptr},
        {"del\x7f", nullptr},
    };
    lang_install_application({typed_tree, nullptr});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ko::typed_name_ok(c.name), c.quoted != nullptr);
        if (!c.quoted) {
            EXPECT_EQ(ko::typed_name(c.name), "''");
            continue;
        }
        EXPECT_EQ(ko::typed_name(c.name), c.quoted);
        g_seen.clear();
        EXPECT_EQ(ko::run_as_typed(kCn, "rec " + ko::typed_name(c.name) + " 3"), 3);
        EXPECT_EQ(g_seen, c.name);
    }
    lang_install_application(lang_application{});
    ko_test::clear_session_output();
}

} // namespace
