// Command lines found by fuzzing the interpreter that once crashed it or
// misbehaved, run through ko.server's root table over the fake session.
#include "lang/dispatch.h"
#include "lang/macros.h"
#include "lang/service.h"
#include "lang/variables.h"

#include "ko_test/command_fixture.h"
#include "ko_test/fake_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int kCn = 7;

class FuzzRegressions : public ko_test::CommandFixture {
  protected:
    FuzzRegressions() : CommandFixture(kCn) {}
    void SetUp() override {
        CommandFixture::SetUp();
        clear_all_variables();
        clear_all_macros();
        ko_test::clear_session_output(kCn);
    }
    void TearDown() override {
        clear_all_variables();
        clear_all_macros();
        CommandFixture::TearDown();
    }
    // Runs the lines in order; the result of the last.
    int run(const std::vector<std::string> &lines) {
        int r = 0;
        for (const auto &l : lines) {
            std::string line = l;
            r = user_service(kCn, line.data(), 1, nullptr, nullptr);
        }
        return r;
    }
    static std::string out() { return ko_test::session_output(kCn); }
};

// A command text that runs itself again, through a variable or a macro, used
// to recurse until the stack ran out.  It is now refused at a fixed depth,
// and the session goes on.
TEST_F(FuzzRegressions, SelfRunningCommandTextsStopAtTheNestingLimit) {
    struct Case {
        std::vector<std::string> lines;
        int result; // hide hides a result, never a failure
    };
    const std::vector<Case> cases = {
        {{"set-string 's' \"set-func 'y' %s\"", "set-func 'y' %s"}, -1},
        {{"macro 'm' \"set-func 'y' '@m'\"", "@m"}, -1},
        {{"set-string 's' \"set-func 'y' %s hide\"", "set-func 'y' %s hide"}, -1},
    };
    for (const auto &[lines, result] : cases) {
        SetUp();
        EXPECT_EQ(run(lines), result) << lines.back();
        const std::string text = out();
        EXPECT_NE(text.find("! Command lines nested too deeply (more than 64 levels)\n"),
                  std::string::npos)
            << lines.back();
        ko_test::clear_session_output(kCn);
        EXPECT_EQ(run({"echo 'still here'"}), 0);
        EXPECT_EQ(out(), "still here\n* 0\n");
    }
}

TEST_F(FuzzRegressions, CommandTextsNestedWithinTheLimitStillRun) {
    // Three levels of set-func, each storing the result of the next.
    EXPECT_EQ(run({"set-string 'c' \"set-func 'b' 'eval int 6 7 mult'\"", "set-func 'a' %c"}), 42);
    EXPECT_EQ(get_variable("b")->IntVar, 42);
    // A chain of 60 variables, each running the next, ends in eval.
    std::vector<std::string> lines = {"set-string 'v60' 'eval int 5'"};
    for (int i = 59; i >= 1; --i)
        lines.push_back("set-string 'v" + std::to_string(i) + "' \"set-func 'r" +
                        std::to_string(i) + "' %v" + std::to_string(i + 1) + "\"");
    lines.push_back("set-func 'r0' %v1");
    EXPECT_EQ(run(lines), 5);
    EXPECT_EQ(get_variable("r0")->IntVar, 5);
}

} // namespace
