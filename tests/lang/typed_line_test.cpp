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

TEST(TypedLine, NamesThatCannotGoInQuotesAreRefused) {
    struct Case {
        const char *name;
        bool ok;
    } const cases[] = {
        {"module_1", true}, {"dir/file.asc", true}, {"", false},          {"a b", false},
        {"it's", false},    {"say\"", false},       {"tab\there", false}, {"del\x7f", false},
    };
    for (const Case &c : cases) EXPECT_EQ(ko::typed_name_ok(c.name), c.ok) << c.name;
    EXPECT_EQ(ko::typed_name("m1"), "'m1'");
}

} // namespace
