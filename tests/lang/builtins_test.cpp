// Built-in commands that need no real session: printf's format checks, the
// password masking of logged lines, and ustatus through the installed handle status.
#include "koserver/main_tree/main_parse_tree.h"
#include "lang/builtins.h"
#include "lang/dispatch.h"
#include "lang/format_check.h"
#include "lang/secrets.h"
#include "session_api/session_api.h"

#include "ko_test/fake_session.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <cmath>

#include <chrono>
#include <string>
#include <vector>

namespace {

constexpr int kCn = 4;

pt_value num(int i) {
    pt_value v;
    v.type = 'd';
    v.IntValue = i;
    v.DoubleValue = i;
    return v;
}
pt_value dbl(double d) {
    pt_value v;
    v.type = 'f';
    v.DoubleValue = d;
    return v;
}
pt_value str(std::string s) {
    pt_value v;
    v.type = 's';
    v.StringValue = std::move(s);
    return v;
}

TEST(LangBuiltins, PrintfFormatsOnlyWhatMatchesItsValues) {
    struct Case {
        std::string format;
        std::vector<pt_value> values;
        const char *text; // null: refused with a "! " line
    };
    const std::vector<Case> cases = {
        {"%i %o %u %X", {num(-1), num(8), num(-1), num(255)}, "-1 10 4294967295 FF"},
        {"%e|%E|%G", {num(1), dbl(2.5), dbl(1e-10)}, "1.000000e+00|2.500000E+00|1E-10"},
        {"%+05d|%-3s|% d|%#x|%'d",
         {num(42), str("ab"), num(3), num(255), num(1)},
         "+0042|ab | 3|0xff|1"},
        {"%.3s", {str("abcdef")}, "abc"},
        {"%d", {dbl(-2.9)}, "-2"},
        {"100%%", {}, "100%"},
        {"", {}, ""},
        // Refused: unknown or unsafe conversions, flags a conversion lacks,
        // length modifiers, wide fields, values that do not match.
        {"%c", {num(65)}, nullptr},
        {"%p", {num(1)}, nullptr},
        {"%hd", {num(1)}, nullptr},
        {"%ld", {num(1)}, nullptr},
        {"%0s", {str("a")}, nullptr},
        {"%#d", {num(1)}, nullptr},
        {"%.*d", {num(1), num(2)}, nullptr},
        {"%12345d", {num(1)}, nullptr},
        {"%1$d", {num(1)}, nullptr},
        {"abc%", {num(1)}, nullptr},
        {"%d", {dbl(3e10)}, nullptr},
        {"%f", {str("1.5")}, nullptr},
        {"%s %s", {str("a")}, nullptr},
        {"%s", {str("a"), str("b")}, nullptr},
        {std::string(1000, 'x'), {}, nullptr},
        {std::string(999, 'x'), {}, "x"}, // checked by length below
    };
    for (const auto &k : cases) {
        ko_test::clear_session_output(kCn);
        const auto out = ko_format_values(kCn, k.format.c_str(), k.values);
        const std::string said = ko_test::session_output(kCn);
        if (!k.text) {
            EXPECT_FALSE(out) << k.format << " gave " << out.value_or("");
            EXPECT_EQ(said.rfind("! printf: ", 0), 0u) << k.format << ": " << said;
            continue;
        }
        ASSERT_TRUE(out) << k.format << ": " << said;
        EXPECT_EQ(said, "") << k.format;
        if (k.format.size() == 999)
            EXPECT_EQ(*out, k.format);
        else
            EXPECT_EQ(*out, k.text) << k.format;
    }
}

TEST(LangBuiltins, FormattedCastKeepsItsOneConversionRule) {
    for (const char *ok : {"%d", "%5.2f", "x=%-8s", "%%%x", "%'d", "%#o"})
        EXPECT_TRUE(pe_format_is_safe(ok)) << ok;
    for (const char *bad : {"%d%d", "%d ", "%n", "%s%%", "%#s", "%0s", "%hd", "%", "no conv"})
        EXPECT_FALSE(pe_format_is_safe(bad)) << bad;
}

// A ^C counted before the sleep began (its signal had no wait to end yet)
// ends the sleep at once, not when its time is up.
TEST(LangBuiltins, SleepEndsAtAnInterruptCountedBeforeItBegan) {
    using namespace std::chrono_literals;
    sv_quit = 1;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(simple_sleep(0, kCn, 60), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, ko_test::late(0s));
    sv_quit = 0;
    EXPECT_EQ(simple_sleep(0, kCn, 0.01), 0);
}

// A time that is no positive number (NaN from 0.0/0.0, below 0, 0, minus
// infinity) sleeps not at all; a huge one is cut to the longest sleep.
TEST(LangBuiltins, SleepOfNoPositiveTimeEndsAtOnce) {
    using namespace std::chrono_literals;
    for (const double t : {std::nan(""), -std::nan(""), -1.0, 0.0, -HUGE_VAL}) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(simple_sleep(0, kCn, t), 0) << t;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, ko_test::late(0s)) << t;
    }
}

TEST(LangBuiltins, PasswordsAreMaskedInLoggedLines) {
    struct Case {
        const char *line;
        const char *logged;
    };
    const Case cases[] = {
        {"enc-password 'secret'", "enc-password '****'"},
        {"  ENC-PASSWORD \"my pass\"  ", "  ENC-PASSWORD \"****\"  "},
        {"read 0 0 0 1 1 1 to-remote-file 'f' on 'h' user 'u' password 'c2VjcmV0'",
         "read 0 0 0 1 1 1 to-remote-file 'f' on 'h' user 'u' password '****'"},
        {"ftp put 'a' host 'h' PASSWORD %pw ascii", "ftp put 'a' host 'h' PASSWORD **** ascii"},
        {"set-func 'pw' \"enc-password 'secret'\"", "set-func 'pw' \"enc-password '****'\""},
        {"if 1 \"read 0 0 0 1 1 1 password 'x y'\"", "if 1 \"read 0 0 0 1 1 1 password '****'\""},
        // Nothing else is touched.
        {"echo 'password'", "echo 'password'"},
        // Any quoted text that reads as such a command is masked: it may be
        // a command text sent on to another server.
        {"echo 'enc-password x'", "echo 'enc-password ****'"},
        {"set-string 'password' 'x'", "set-string 'password' 'x'"},
        {"read 1 password", "read 1 password"},
        {"", ""},
    };
    for (const auto &k : cases) EXPECT_EQ(mask_secrets(k.line), k.logged) << k.line;
}

std::vector<std::pair<int, int>> g_shown;
void record_status(int cn, int handle) {
    g_shown.emplace_back(cn, handle);
}

TEST(LangBuiltins, UstatusShowsHandlesThroughTheHook) {
    auto run = [](const char *line) {
        ko_test::clear_session_output(kCn);
        const int r = service_line(kCn, line, nullptr, 1, nullptr, nullptr, nullptr);
        return std::to_string(r) + ":" + ko_test::session_output(kCn);
    };
    lang_install_application({main_parse_tree, nullptr});
    EXPECT_EQ(run("ustatus of 3"),
              "-1:! Unified handles are not available in this program\n* -1\n");
    lang_install_application({main_parse_tree, record_status});
    g_shown.clear();
    EXPECT_EQ(run("ustatus of 3"), "0:* 0\n");
    EXPECT_EQ(g_shown, (std::vector<std::pair<int, int>>{{kCn, 3}}));
    g_shown.clear();
    EXPECT_EQ(run("ustatus"), "0:* 0\n");
    ASSERT_EQ(g_shown.size(), 20u);
    EXPECT_EQ(g_shown.front(), std::make_pair(kCn, 0));
    EXPECT_EQ(g_shown.back(), std::make_pair(kCn, 19));
    g_shown.clear();
    EXPECT_EQ(run("ustatus of 20"),
              "-1:! Invalid image handle. Valid handles are in the range 0 .. 19.\n* -1\n");
    EXPECT_TRUE(g_shown.empty());
    lang_install_application(lang_application{});
}

} // namespace
