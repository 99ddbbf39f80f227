// The run index (index.txt, koserver.log) through the real dispatcher and
// ko.server's root table, on real files in a temporary folder.

#include "common/line_report.h"
#include "files/run_index.h"
#include "lang/variables.h"

#include "dated.h"
#include "ko_test/command_fixture.h"
#include "ko_test/lock_holder.h"
#include "ko_test/tempdir.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace files_test;
using ko_test::read_file;
using ko_test::write_file;

namespace {

// The fixture and the direct start_script and finish_script calls share this number, so a script
// begun by a test is the one its commands find running.
constexpr int CN = 5;

TEST(RunIndexParse, ReadsNumbersWithAutomaticBaseAndRefusesGarbage) {
    struct Case {
        std::string text;
        RunIndexParse result;
        int last, digits;
        std::string prefix;
    };
    // Empty or blank text counts as last number -1 with 3 digits, so the first index drawn is 0.
    // The base follows the C prefixes: "010" is 8 and "0x10" is 16. -1 is accepted and -5 is not,
    // and 2147483648 is one more than a 32-bit int holds. The text with a NUL is built with its
    // length, 5, because a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"", RunIndexParse::ok, -1, 3, ""},
        {" \n", RunIndexParse::ok, -1, 3, ""},
        {"7", RunIndexParse::ok, 7, 3, ""},
        {"7 5\nrun1\n", RunIndexParse::ok, 7, 5, "run1"},
        {"010 3\n", RunIndexParse::ok, 8, 3, ""},
        {"0x10 4\n", RunIndexParse::ok, 16, 4, ""},
        {"-1 3\n", RunIndexParse::ok, -1, 3, ""},
        {"4 2\nab cd\n", RunIndexParse::ok, 4, 2, "ab"},
        {"abc\n", RunIndexParse::bad_number, 0, 0, ""},
        {"12abc 3\n", RunIndexParse::bad_number, 0, 0, ""},
        {"99999999999999999999 3\n", RunIndexParse::bad_number, 0, 0, ""},
        {"2147483648 3\n", RunIndexParse::bad_number, 0, 0, ""},
        {"-5 3\n", RunIndexParse::bad_number, 0, 0, ""},
        {std::string("5\0 3\n", 5), RunIndexParse::bad_number, 0, 0, ""},
        {"5 xyz\n", RunIndexParse::bad_digits, 0, 0, ""},
        {"5 -1\n", RunIndexParse::bad_digits, 0, 0, ""},
        {"5 1000\n", RunIndexParse::bad_digits, 0, 0, ""},
        {"5 3x\n", RunIndexParse::bad_digits, 0, 0, ""},
    };
    for (const Case &c : cases) {
        RunIndexState st;
        // No accepted row yields 42, so the value shows whether a parse wrote to the state.
        st.last = 42;
        EXPECT_EQ(run_index_parse(c.text, st), c.result) << c.text;
        // The last three columns mean something only for accepted rows; a refused row is checked
        // for leaving 42 in place.
        if (c.result == RunIndexParse::ok) {
            EXPECT_EQ(st.last, c.last) << c.text;
            EXPECT_EQ(st.digits, c.digits) << c.text;
            EXPECT_EQ(st.prefix, c.prefix) << c.text;
        } else {
            EXPECT_EQ(st.last, 42) << "a refused text changes nothing: " << c.text;
        }
    }
    RunIndexState st;
    // With the third argument true, a CR before the newline is not taken as garbage after the
    // number.
    EXPECT_EQ(run_index_parse("12\r\n", st, true), RunIndexParse::ok);
    EXPECT_EQ(st.last, 12);
}

TEST(RunIndexLog, EntryLinesAtAFixedTime) {
    // Months count from 0 and years from 1900, so these fields are Sunday 13 December 2026. The
    // log prints a two-digit year and pads minutes and seconds but not the hour: 9:05:07.
    std::tm tm{};
    tm.tm_wday = 0;
    tm.tm_mday = 13;
    tm.tm_mon = 11;
    tm.tm_year = 2026 - 1900;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 7;
    RunIndexRequest req;
    req.script_name = "run.inc";
    req.comments = {"first", "second"};
    req.file_suffix = "dat";
    RunIndexState st;
    st.digits = 5;
    st.prefix = "run1";
    // True starts a new entry, with the rule of 79 "=" and the Index line. The file name is
    // prefix, padded number, "_" and suffix: "run1" + "00007" + "_dat". The last argument ends
    // each line.
    EXPECT_EQ(run_index_log_entry(true, 7, tm, req, st, "\r\n"),
              std::string(79, '=') +
                  "\r\nIndex 7 Created on Sunday 13/12/26 at 9:05:07\r\nscript-name=run.inc\r\n"
                  "first\r\nsecond\r\nFile:run100007_dat\r\n");
    // False adds to an entry already begun, so the rule and the Index line are left out and the
    // time does not show.
    EXPECT_EQ(run_index_log_entry(false, 7, tm, req, st, "\n"),
              "script-name=run.inc\nfirst\nsecond\nFile:run100007_dat\n");
}

// Each test sends whole command lines through the dispatcher and then reads index.txt and
// koserver.log back from its own temporary folder, so both the reply and the files left behind are
// checked.
class RunIndexCommand : public ko_test::CommandFixture {
  protected:
    RunIndexCommand() : CommandFixture(CN) {}
    // Variables are looked up by name alone, without a session, so they are cleared here lest a
    // later test find an "f" or "n" it did not set.
    void TearDown() override {
        clear_all_variables();
        CommandFixture::TearDown();
    }
    // The text of rest follows the closing quote directly, so it must be empty or begin with a
    // space.
    std::string cmd(const std::string &rest) {
        return run("file get-next-index '" + d() + "'" + rest);
    }
    std::string d() const { return dir.path().string(); }
    std::string index() const { return read_file(dir / "index.txt"); }
    std::string log() const { return read_file(dir / "koserver.log"); }
    bool has_log() const { return fs::exists(dir / "koserver.log"); }
    std::string string_var(const char *name) {
        Variable *v = get_variable(name);
        return v && v->type == vt_string ? v->StringVar : "<none>";
    }
    ko_test::TempDir dir;
};

TEST_F(RunIndexCommand, FirstCallsInAnEmptyDirectory) {
    Clock c;
    EXPECT_EQ(cmd(""), "* 0\n");
    EXPECT_EQ(index(), "0 3\n");
    EXPECT_EQ(cmd(" 'gain 3' 'beam on'"), "* 1\n");
    EXPECT_EQ(index(), "1 3\n");
    // The entry for index 0 had no comments and is just the rule and the Index line. Entries hold
    // the time they were made, so the expected text is built from the tm that expected_at passes
    // in.
    const std::string got = log();
    EXPECT_EQ(got, expected_at(c, got, [](const std::tm &tm) {
                  return rule + index_line(0, tm) + rule + index_line(1, tm) + "gain 3\nbeam on\n";
              }));
}

TEST_F(RunIndexCommand, QueryInAnEmptyDirectoryMakesNoIndex) {
    // The reply is the last number used, -1 when there is none, and the variable is set to it as
    // well.
    EXPECT_EQ(cmd(" query var 'n'"), "* -1\n");
    EXPECT_FALSE(fs::exists(dir / "index.txt"));
    EXPECT_FALSE(has_log());
    Variable *v = get_variable("n");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->IntVar, -1);
}

TEST_F(RunIndexCommand, SetMovesTheNextIndexForwardOnly) {
    write_file(dir / "index.txt", "4 3\n");
    // The file keeps the last number used, not the next: set 10 stores 9, and the following draw
    // gives 10. The reply to set is a plain 0, and nothing is logged.
    EXPECT_EQ(cmd(" set 10"), "* 0\n");
    EXPECT_EQ(index(), "9 3\n");
    EXPECT_FALSE(has_log());
    EXPECT_EQ(cmd(""), "* 10\n");
    // Numbers up to 10 are taken by now, so going back to 3 would hand out 3 to 10 a second time.
    EXPECT_EQ(cmd(" set 3"),
              "! ERROR: Setting sequence 3 would overwrite files from 3 to 10\n* -2\n");
    EXPECT_EQ(cmd(" set -1"), "! ERROR: Expected next sequence number to be >= 0, not -1\n* -2\n");
    EXPECT_EQ(index(), "10 3\n");
}

TEST_F(RunIndexCommand, PrefixDigitsSuffixAndFullName) {
    write_file(dir / "index.txt", "6 3\n");
    Clock c;
    EXPECT_EQ(cmd(" set-prefix 'run1' set-digits 5 file-suffix 'dat' get-fname 'f' get-prefix 'p' "
                  "var 'n'"),
              "* 7\n");
    // The new digits and prefix are written with the number, but the suffix is not. It belongs to
    // the one request, which is why the next full name, run100008, has none.
    EXPECT_EQ(index(), "7 5\nrun1\n");
    const std::string got = log();
    EXPECT_EQ(got, expected_at(c, got, [](const std::tm &tm) {
                  return rule + index_line(7, tm) + "File:run100007_dat\n";
              }));
    EXPECT_EQ(string_var("f"), d() + "/run100007_dat");
    EXPECT_EQ(string_var("p"), "run1");
    EXPECT_EQ(get_variable("n")->IntVar, 7);
    // Prefix and digits stay with the index.
    EXPECT_EQ(cmd(" get-fname 'g'"), "* 8\n");
    EXPECT_EQ(string_var("g"), d() + "/run100008");
}

TEST_F(RunIndexCommand, OctalIndexAndLongFile) {
    // The leading 0 makes this octal 8, so 9 comes next, and it is written back in decimal.
    write_file(dir / "index.txt", "010 3\n");
    EXPECT_EQ(cmd(""), "* 9\n");
    EXPECT_EQ(index(), "9 3\n");
    // The text is 5 + 4 + 200 = 209 characters. Cutting it short loses only blanks, since number,
    // digits and prefix stand at the front, so the command warns and still draws 21.
    write_file(dir / "index.txt", "20 4\nabc\n" + std::string(200, ' '));
    EXPECT_EQ(cmd(""), "# Warning Index file is too long 209,expected < 100, truncating\n* 21\n");
    EXPECT_EQ(index(), "21 4\nabc\n");
}

TEST_F(RunIndexCommand, AppendAddsToTheCurrentEntry) {
    write_file(dir / "index.txt", "3 3\n");
    // Append draws no number: it replies with the current one, leaves index.txt alone and writes
    // its lines without a rule or Index line.
    EXPECT_EQ(cmd(" 'more' append file-suffix 'x'"), "* 3\n");
    EXPECT_EQ(index(), "3 3\n");
    EXPECT_EQ(log(), "more\nFile:003_x\n");
    EXPECT_EQ(cmd(" 'again' append-if 1"), "* 3\n");
    EXPECT_EQ(cmd(" append-if 0"), "* 4\n");
    // A value other than 0 after append-if, here 2, counts as append, so it is refused together
    // with set options too. The index is still 4 after all three refusals.
    const std::string combine = "! Do combine set-* options with append. Set between entries or "
                                "at beginning of new entry\n* -1\n";
    EXPECT_EQ(cmd(" append set-prefix 'x'"), combine);
    EXPECT_EQ(cmd(" append-if 2 set 9"), combine);
    EXPECT_EQ(cmd(" append set-digits 4"), combine);
    EXPECT_EQ(index(), "4 3\n");
}

TEST_F(RunIndexCommand, ScriptNameIsLoggedFromTheRunningScript) {
    ASSERT_EQ(start_script(CN, "setup.inc", {}), 0);
    Clock c;
    const std::string reply = cmd(" 'c1' script-name");
    finish_script(CN);
    EXPECT_EQ(reply, "* 0\n");
    const std::string got = log();
    EXPECT_EQ(got, expected_at(c, got, [](const std::tm &tm) {
                  return rule + index_line(0, tm) + "script-name=setup.inc\nc1\n";
              }));
    // Typed at the session (no script): no script-name line.
    EXPECT_EQ(cmd(" append script-name"), "* 0\n");
    // No script is running and the request has no comments or suffix, so the append has nothing to
    // write.
    EXPECT_EQ(log(), got);
}

TEST_F(RunIndexCommand, SaveScriptCopiesTheScriptWithoutAShell) {
    // The script name is full of shell syntax: none of it may run.
    const fs::path old_cwd = fs::current_path();
    // The commands name relative folders, and a file touched by a shell would land in the working
    // folder, so this puts both where the checks below look.
    fs::current_path(dir.path());
    fs::create_directory("data");
    fs::create_directory("saved");
    const std::string script = "run$(touch PWNED1);touch PWNED2 & x|touch PWNED3 'q'.inc";
    // The body is longer than 64 KiB, so a copy that stopped after one block of that size would
    // fail the comparison.
    const std::string body(70000, 's');
    write_file(dir / script, body);
    ASSERT_EQ(start_script(CN, script.c_str(), {}), 0);
    const std::string reply = run("file get-next-index 'data' 'take' save-script 'saved' "
                                  "set-prefix 'r' file-suffix 'x'");
    // A missing save directory is reported; the index is still handed out.
    const std::string reply2 = run("file get-next-index 'data' save-script 'nodir'");
    finish_script(CN);
    // The working folder belongs to the whole process, so it is put back before the checks, which
    // use full paths.
    fs::current_path(old_cwd);
    EXPECT_EQ(reply, "* 0\n");
    // The copy is named by prefix, number, "_" and script name; the file suffix appears only in
    // the log's File line.
    EXPECT_EQ(read_file(dir / "saved" / ("r000_" + script)), body);
    for (const char *f : {"PWNED1", "PWNED2", "PWNED3"}) EXPECT_FALSE(fs::exists(dir / f)) << f;
    const std::string log = read_file(dir / "data" / "koserver.log");
    EXPECT_NE(log.find("\nscript-name=" + script + "\ntake\nFile:r000_x\n"), std::string::npos)
        << log;
    // The prefix "r" was kept in index.txt by the first request, so the second one's copy would be
    // r001_ and the script name.
    EXPECT_TRUE(reply2.starts_with("! ERROR: Cannot save script '" + script + "' as 'nodir/r001_" +
                                   script + "': "))
        << reply2;
    EXPECT_TRUE(reply2.ends_with("* 1\n")) << reply2;
}

TEST_F(RunIndexCommand, GarbageInTheIndexIsAnErrorAndChangesNothing) {
    struct Case {
        std::string text, reply;
    };
    // Replies quote the file's text with control bytes escaped, so a newline shows as \n and a NUL
    // as \x00, and the reply stays on one line.
    const std::string f = d() + "/index.txt";
    const std::vector<Case> cases = {
        {"garbage\n",
         "! Cannot read sequence number from local file '" + f + "', string='garbage\\n'\n* -2\n"},
        {"99999999999 3\n", "! Cannot read sequence number from local file '" + f +
                                "', string='99999999999 3\\n'\n* -2\n"},
        {std::string("\x01\x00\x00\x00", 4), "! Cannot read sequence number from local file '" + f +
                                                 "', string='\\x01\\x00\\x00\\x00'\n* -2\n"},
        {"5 many\n",
         "! Cannot read number of digits from local file '" + f + "', string='5 many\\n'\n* -2\n"},
    };
    for (const Case &c : cases) {
        write_file(dir / "index.txt", c.text);
        // Drawing and querying must fail alike, with the file's bytes untouched and no log begun.
        EXPECT_EQ(cmd(""), c.reply);
        EXPECT_EQ(cmd(" query"), c.reply);
        EXPECT_EQ(index(), c.text);
        EXPECT_FALSE(has_log());
    }
}

TEST_F(RunIndexCommand, ArgumentErrors) {
    EXPECT_EQ(cmd(" on 'host' user 'u'"),
              "! Must specify all of on machine user uid password xxx for ftp\n* -2\n");
    EXPECT_EQ(
        run("file get-next-index '/nonexistent/dir'"),
        "! ERROR: Cannot open or create index file '/nonexistent/dir/index.txt': No such file or "
        "directory\n* -2\n");
    EXPECT_EQ(cmd(" set-digits 65"),
              "! ERROR: Number of digits must be at most 64, not 65\n* -2\n");
    // A directory, prefix and suffix too long for a file name (the
    // directory comes from a variable: a command line is too short for it).
    std::string long_dir = d();
    // Each folder name is 220 characters, short enough for one path component. Only the whole is
    // too long: 4 x 221 = 884 for the folders, then a name of 80 + 3 + 1 + 100 = 184, all behind
    // the temporary folder's path.
    for (char c : {'d', 'e', 'f', 'g'}) long_dir += "/" + std::string(220, c);
    fs::create_directories(long_dir);
    ASSERT_EQ(run("set-string 'D' '" + long_dir + "'"), "* 0\n");
    EXPECT_EQ(run("file get-next-index %D set-prefix '" + std::string(80, 'p') + "' file-suffix '" +
                  std::string(100, 's') + "' get-fname 'f'"),
              "! ERROR: File name too long\n* -2\n");
    EXPECT_EQ(string_var("f"), "<none>");
    // The index was taken all the same.
    EXPECT_EQ(read_file(fs::path(long_dir) / "index.txt"), "0 3\n" + std::string(80, 'p') + "\n");
}

// The library tells its caller, not a session: the lines of a request go to
// the report the caller gives, and the wait for a lock that another process
// holds ends when the report's stop says so, with the index as it was.
TEST(RunIndexReport, LinesGoToTheCallersReportAndItsStopEndsTheLockWait) {
    ko_test::TempDir dir;
    const fs::path index = dir / "index.txt";
    write_file(index, "4 3\n");
    std::vector<std::string> lines;
    int asked = 0;
    // The second function is the stop: it counts how often it is asked and says yes from the third
    // time on.
    const ko::LineReport rep{[&](const std::string &s) { lines.push_back(s); },
                             [&] { return ++asked >= 3; }};

    RunIndexRequest bad;
    bad.dir = dir.path().string();
    bad.set = -1;
    RunIndexResult res;
    EXPECT_EQ(run_index_request(rep, bad, res), -2);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "! ERROR: Expected next sequence number to be >= 0, not -1\n"});
    // The bad argument is refused before any wait for the lock, so the stop was never asked.
    EXPECT_EQ(asked, 0);

    // Another process holds the lock until the test closes its pipe.
    ko_test::LockHolder holder(index.string());
    // If the lock were not held, the request below would simply draw 5 and the stop would go
    // untested.
    ASSERT_TRUE(holder.held());

    lines.clear();
    RunIndexRequest req;
    req.dir = dir.path().string();
    // A stopped wait returns -1, unlike the -2 of a refused argument.
    EXPECT_EQ(run_index_request(rep, req, res), -1);
    EXPECT_TRUE(holder.let_go());
    // The first yes ends the wait; the stop is not asked a fourth time.
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(lines, std::vector<std::string>{
                         "! ERROR: Stopped while waiting for the lock of index file '" +
                         index.string() + "'\n"});
    EXPECT_EQ(read_file(index), "4 3\n");
    EXPECT_FALSE(fs::exists(dir / "koserver.log"));
}

} // namespace
