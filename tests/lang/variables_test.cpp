// Script levels of the variable store, and the DATA_DIR start-up call,
// through the fake session.
#include "lang/dispatch.h"
#include "lang/variables.h"

#include "ko_test/command_fixture.h"
#include "ko_test/fake_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Session number that each call here passes; get_variable takes none, so lookups do not depend on
// it.
constexpr int kCn = 3;

// The variable store outlives a single test, so it is emptied before and after each one. Without
// that, a global or a script level left by one test would change what the next one reads.
class LangVariables : public ko_test::CommandFixture {
  protected:
    LangVariables() : CommandFixture(kCn) {}
    void SetUp() override {
        clear_all_variables();
        CommandFixture::SetUp();
    }
    void TearDown() override {
        CommandFixture::TearDown();
        clear_all_variables();
    }
};

// The type letter decides which field counts: 'd' the integer, 'f' the double, 's' the string. An
// 'f' value may therefore carry IntValue 0 and still read back as 2.5.
pt_value value(char type, int i, double d, std::string s) {
    pt_value v;
    v.type = type;
    v.IntValue = i;
    v.DoubleValue = d;
    v.StringValue = std::move(s);
    return v;
}

TEST_F(LangVariables, ScriptArgumentsAreLocalsOfTheNewLevel) {
    // The first argument chooses the scope: 0 makes a global, 1 a local of the current level.
    set_int_command(0, kCn, "x", 1);
    set_int_command(1, kCn, "x", 2); // a level-0 local shadows the global
    EXPECT_EQ(run("%x"), "* 2\n");

    const std::vector<pt_value> args = {value('d', 5, 5.0, ""), value('f', 0, 2.5, ""),
                                        value('s', 0, 0.0, "t")};
    // The new level gets the script name as 0, the arguments as 1 to 3, and their count as nargs.
    ASSERT_EQ(start_script(kCn, "s.cmd", args), 0);
    EXPECT_EQ(current_script_level(), 1);
    EXPECT_EQ(run("%0"), "* \"s.cmd\"\n");
    EXPECT_EQ(run("%1+1"), "* 6\n");
    EXPECT_EQ(run("%2*2"), "* 5\n");
    EXPECT_EQ(run("%3"), "* \"t\"\n");
    EXPECT_EQ(run("%nargs"), "* 3\n");
    // Locals of outer levels are not visible; the global is.
    EXPECT_EQ(run("%x"), "* 1\n");
    EXPECT_EQ(run("set-int 'y' 7 local"), "* 0\n");
    // The level-0 local x = 2 is absent from the listing: only globals and the running level's
    // locals appear.
    EXPECT_EQ(run("set-func"), "# Globals:\n# x                1\n# Current locals:\n"
                               "# 0                's.cmd'\n# 1                5\n"
                               "# 2                2.5\n# 3                't'\n"
                               "# nargs            3\n# y                7\n* 0\n");
    // Dropping level 1 uncovers the locals of level 0, which were kept meanwhile, so x reads 2
    // again.
    finish_script(kCn);
    EXPECT_EQ(current_script_level(), 0);
    EXPECT_EQ(get_variable("y"), nullptr);
    EXPECT_EQ(get_variable("nargs"), nullptr);
    EXPECT_EQ(run("%x"), "* 2\n");
    finish_script(kCn); // level 0 stays level 0, its locals go
    EXPECT_EQ(current_script_level(), 0);
    EXPECT_EQ(run("%x"), "* 1\n");
}

TEST_F(LangVariables, ThirtyTwoLevelsAtMost) {
    // Level 0 counts among KO_SCRIPT_LEVELS, so one start fewer than that number fits.
    for (int level = 1; level < KO_SCRIPT_LEVELS; ++level)
        ASSERT_EQ(start_script(kCn, "deep", {}), 0) << level;
    EXPECT_EQ(current_script_level(), KO_SCRIPT_LEVELS - 1);
    ko_test::clear_session_output(kCn);
    EXPECT_EQ(start_script(kCn, "deeper", {}), -1);
    EXPECT_EQ(ko_test::session_output(kCn),
              "! Script nesting too deep, not allocating new variables\n");
    EXPECT_EQ(current_script_level(), KO_SCRIPT_LEVELS - 1);
    // The refused start must leave the deepest level as it was, its name in %0 included.
    EXPECT_EQ(run("%0"), "* \"deep\"\n");
}

TEST_F(LangVariables, PointersSurviveNewVariables) {
    // Loops hold a pointer to their variable while the body makes others.
    Variable *i = make_variable(kCn, "i", 0);
    ASSERT_NE(i, nullptr);
    for (int k = 0; k < 1000; ++k)
        make_variable(kCn, std::string("v").append(std::to_string(k)), 0);
    // Asking for an existing name returns the same object, not a duplicate and not a moved copy.
    EXPECT_EQ(make_variable(kCn, "i", 0), i);
    EXPECT_EQ(get_variable("i"), i);
}

TEST_F(LangVariables, DataDirBecomesTwoVariables) {
    struct Case {
        const char *env;
        const char *value; // null: not set
    };
    // A slash is added only when the path ends in neither kind of slash. An empty or null path
    // counts as success but sets nothing.
    const Case cases[] = {
        {"/data", "/data/"}, {"/data/", "/data/"}, {"C:\\data\\", "C:\\data\\"},
        {"", nullptr},       {nullptr, nullptr},
    };
    for (const auto &k : cases) {
        clear_all_variables();
        EXPECT_EQ(set_data_dir_variables(k.env), 0);
        for (const char *name : {"DATA_DIR", "data_dir"}) {
            Variable *v = get_variable(name);
            if (!k.value) {
                EXPECT_EQ(v, nullptr) << (k.env ? k.env : "(null)");
                continue;
            }
            ASSERT_NE(v, nullptr) << k.env;
            EXPECT_EQ(v->type, vt_string);
            EXPECT_EQ(v->StringVar, k.value);
        }
    }
    clear_all_variables();
    // The limit applies to the path before the slash is added, so the stored value may be one
    // character longer than KO_MAX_DATA_DIR.
    const std::string longest(KO_MAX_DATA_DIR, 'd');
    EXPECT_EQ(set_data_dir_variables(longest.c_str()), 0);
    EXPECT_EQ(get_variable("DATA_DIR")->StringVar, longest + "/");
    clear_all_variables();
    // One character more is refused outright; no shortened path is stored.
    EXPECT_EQ(set_data_dir_variables((longest + "d").c_str()), -1);
    EXPECT_EQ(get_variable("DATA_DIR"), nullptr);
}

} // namespace

TEST_F(LangVariables, ResultVariablesJoinRootAndExtension) {
    EXPECT_EQ(set_var(kCn, "a", ".total", 9.5), 0);
    ASSERT_NE(get_variable("a.total"), nullptr);
    EXPECT_EQ(get_variable("a.total")->type, vt_double);
    EXPECT_EQ(get_variable("a.total")->DoubleVar, 9.5);
    EXPECT_EQ(set_var(kCn, nullptr, ".total", 1.0), -1);
    // A local of the running script is gone when the script ends.
    ASSERT_EQ(start_script(kCn, "f.inc", {}), 0);
    // Root and extension are joined with nothing between them: "fit" and "m" give "fitm".
    EXPECT_EQ(set_local_var(kCn, "fit", "m", 2.0), 0);
    EXPECT_EQ(get_variable("fitm")->DoubleVar, 2.0);
    finish_script(kCn);
    EXPECT_EQ(get_variable("fitm"), nullptr);
    // A joined name over 99 characters is refused and nothing is set.
    ko_test::take_session_output(kCn);
    // 95 characters plus the 6 of ".total" make 101, over the limit; the 93 used below make
    // exactly 99 and pass.
    const std::string root(95, 'r');
    EXPECT_EQ(set_var(kCn, root.c_str(), ".total", 1.0), -1);
    EXPECT_EQ(ko_test::take_session_output(kCn),
              "! Variable name '" + root + ".total' is longer than 99 characters\n");
    EXPECT_EQ(get_variable(root + ".total"), nullptr);
    EXPECT_EQ(set_var(kCn, std::string(93, 'r').c_str(), ".total", 1.0), 0);
}
