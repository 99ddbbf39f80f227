// The built-in commands of ko.server through real TCP sessions: text output,
// radix, directories and listings, shell commands, printf, sleep and ^C,
// status, debug and the command-tree export.

#include "ko_test/e2e_helpers.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

using namespace ko_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Splits text at each newline. The newline ends a line and does not start another, so "a\nb\n"
// gives two entries. A last line without a newline is still kept, blank lines in between come out
// as empty strings, and empty text gives no entries.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        // Treating the end of the text as a newline moves start past the end, which stops the loop
        // after the unfinished last line.
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

} // namespace

// The radix belongs to the session, so the rows depend on their order: each result is printed in
// the radix that the rows before it left behind. A row inserted in the middle has to expect its
// result in that radix.
TEST(BuiltinsCommands, TextOutputRadixAndHelp) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    // In radix 16 a result shows as its 32-bit pattern, so the failure result -1 of "radix 8"
    // reads $ffffffff and the radix itself, 16, reads $10. Asking for 255 before and after the
    // refused radix gives $ff both times, which shows that the refusal left the setting alone.
    expect_replies(*c, {
                           {"echo 'hi'", "hi\n* 0\n"},
                           {"echo 'a  b'", "a  b\n* 0\n"},
                           {"rem 'anything at all'", "* 0\n"},
                           {"rem", "* 0\n"},
                           {"chx '/tmp'", "! chx has no meaning on linux\n* -1\n"},
                           // Without an argument radix is its result, in its own radix.
                           {"radix", "* 10\n"},
                           {"radix 16", "* $0\n"},
                           {"radix", "* $10\n"},
                           {"255", "* $ff\n"},
                           // Other radices are refused and change nothing.
                           {"radix 8", "! Radix 8 is not one of 2, 10 and 16\n* $ffffffff\n"},
                           {"255", "* $ff\n"},
                           {"radix 2", "* #00000000000000000000000000000000\n"},
                           {"5", "* #00000000000000000000000000000101\n"},
                           {"radix 10", "* 0\n"},
                           {"radix 1", "! Radix 1 is not one of 2, 10 and 16\n* -1\n"},
                           {"radix 0", "* 10\n"},
                           // A data port is a TCP port: 1 to 65535.
                           {"port 0", "! Data port 0 is out of range (1 to 65535)\n* -1\n"},
                           {"port -5", "! Data port -5 is out of range (1 to 65535)\n* -1\n"},
                           {"port 65536", "! Data port 65536 is out of range (1 to 65535)\n* -1\n"},
                           {"port 70000", "! Data port 70000 is out of range (1 to 65535)\n* -1\n"},
                           {"port 1", "* 0\n"},
                           {"port 65535", "* 0\n"},
                           {"echo 'hello' there",
                            "#                   ^\n! Qualifier there not found.\n* -1\n"},
                       });
    // The notes hold "<-> ", so read up to the result and the prompt.
    c->send_line("help");
    const std::string help = crlf_to_lf(c->read_until("* 0\r\n> "));
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means
    // "starts with". The same form is used for the other prefix checks here.
    EXPECT_EQ(help.rfind("# Help notes:\n# 1. Strings. All strings need to be quoted", 0), 0u)
        << help;
    EXPECT_NE(help.find("\n# \t*, / ; +, - ; <, >, <=, >= ; ==, != ; ?\n"), std::string::npos);
    EXPECT_NE(help.find("# by a space and a '?'.\n* 0\n> "), std::string::npos);
    // The count includes the result line and the prompt. The prompt "> " has no newline, but
    // lines_of keeps an unfinished last line, so 25 entries are 23 lines of notes plus those two.
    EXPECT_EQ(lines_of(help).size(), 25u);
}

// The server is started inside the temporary folder, so the relative names in the commands and the
// paths built from dir meet in the same place. Files made along the way show up in later listings,
// which makes the order of the steps part of the expectations.
TEST(BuiltinsCommands, DirectoriesAndListings) {
    TempDir dir;
    fs::create_directory(dir / "sub");
    write_file(dir / "sub" / "inner.txt", "x");
    write_file(dir / "top.txt", "y");
    ServerProcess srv(KO_SERVER_PATH, {}, in_folder(dir.path()));
    auto c = srv.connect();

    EXPECT_EQ(c->command("ls"), "# sub\n# top.txt\n* 0\n");
    EXPECT_EQ(c->command("ls 'sub'"), "# inner.txt\n* 0\n");
    const std::string dir_listing = c->command("dir 'sub'");
    EXPECT_EQ(dir_listing.rfind("# total", 0), 0u) << dir_listing;
    EXPECT_NE(dir_listing.find(" inner.txt\n* 0\n"), std::string::npos) << dir_listing;

    // A name is only ever a name: no shell sees it, and a leading '-' is no option.
    const std::string injected = c->command("ls '; touch injected'");
    // The message quotes the whole argument, semicolon included, so ls received it as one file
    // name. The missing file "injected" below confirms that the second half was not run as a
    // command.
    EXPECT_NE(injected.find("# ls: cannot access '; touch injected'"), std::string::npos)
        << injected;
    // The result is the wait status and not the plain exit code. The exit code sits in the second
    // byte, so 2 becomes 2 * 256 = 512.
    EXPECT_EQ(injected.substr(injected.size() - 6), "* 512\n") << injected; // exit status 2
    EXPECT_FALSE(fs::exists(dir / "injected"));
    write_file(dir / "-l", "");
    // Taken as an option, -l would list the whole folder in long form, starting with a "# total"
    // line as dir does. The single line "# -l" shows that the file of that name was listed.
    EXPECT_EQ(c->command("ls '-l'"), "# -l\n* 0\n");

    // The name must fit the 256-byte command line of "ls -l <name>".
    EXPECT_EQ(c->command("dir '" + std::string(250, 'd') + "'"),
              "! Directory name of 250 characters is too long (at most 249)\n* -1\n");
    // "ls " takes 3 of the 256 bytes and the terminating NUL one, which leaves 252 for the name.
    // "ls -l " takes 6, which leaves 249 for dir. Both cases use a name one character over its
    // limit.
    EXPECT_EQ(c->command("ls '" + std::string(253, 'd') + "'"),
              "! Directory name of 253 characters is too long (at most 252)\n* -1\n");

    // The working directory is the server's: later commands see the change.
    EXPECT_EQ(c->command("cd 'sub'"), "* 0\n");
    EXPECT_EQ(c->command("ls"), "# inner.txt\n* 0\n");
    EXPECT_EQ(c->command("chd '..'"), "* 0\n");
    // A failed change answers -1 without a message and leaves the working directory where it was;
    // the listing that follows still shows the top folder.
    EXPECT_EQ(c->command("chd '/nonexistent/dir'"), "* -1\n");
    EXPECT_EQ(c->command("ls"), "# -l\n# sub\n# top.txt\n* 0\n");
}

// Here the text does go to a shell, so redirections and several commands in one string work, and
// files are made relative to the server's working folder.
TEST(BuiltinsCommands, SystemRunsTheShellAndRelaysItsOutput) {
    TempDir dir;
    ServerProcess srv(KO_SERVER_PATH, {}, in_folder(dir.path()));
    auto c = srv.connect();
    // Standard error is relayed in the same "# " form as standard output. The result is again a
    // wait status: exit code 3 gives 3 * 256 = 768.
    EXPECT_EQ(c->command("system 'echo one; echo two >&2; exit 3'"), "# one\n# two\n* 768\n");
    EXPECT_EQ(c->command("system 'echo made > f.txt'"), "* 0\n");
    EXPECT_EQ(read_file(dir / "f.txt"), "made\n");
}

// The formatted text is itself the result, as a quoted string, and "direct" also prints it as a "#
// " line. A format that does not match its values is refused with a null result, while a file that
// cannot be opened gives the text "ERROR". Numbers are converted to suit the conversion: 2 prints
// as 2.00 under %5.2f, and 7.9 is cut to 7 under %-4d.
TEST(BuiltinsCommands, PrintfToSessionAndFiles) {
    TempDir dir;
    ServerProcess srv(KO_SERVER_PATH, {}, in_folder(dir.path()));
    auto c = srv.connect();
    expect_replies(
        *c,
        {
            {"printf '%d-%s' 3 'x'", "* \"3-x\"\n"},
            {"printf '%d-%s' 3 'x' direct", "# 3-x\n* \"3-x\"\n"},
            {"printf '%5.2f|%-4d|%x|%%' 2 7.9 255", "* \" 2.00|7   |ff|%\"\n"},
            {"printf 'plain text'", "* \"plain text\"\n"},
            {"printf '%s' 3", "! printf: conversion 1 ('%s') cannot format an integer\n* (null)\n"},
            {"printf '%d' 'x'", "! printf: conversion 1 ('%d') cannot format a string\n* (null)\n"},
            {"printf '%d %d' 1", "! printf: conversion 2 ('%d') has no value\n* (null)\n"},
            {"printf '%d' 1 2", "! printf: 2 values given but the format uses 1\n* (null)\n"},
            {"printf '%n' 1",
             "! printf: conversion 1 at '%n' is not one of %d %i %o %u %x %X %e %E %f %F %g %G "
             "%s with flags, width and precision\n* (null)\n"},
            {"printf '%*d' 1 2",
             "! printf: conversion 1 at '%*d' is not one of %d %i %o %u %x %X %e %E %f %F %g %G "
             "%s with flags, width and precision\n* (null)\n"},
            {"printf '%9999d' 1",
             "! printf: the text would be longer than 999 characters\n* (null)\n"},
            {"printf 'a' file 'out.txt'", "* \"a\"\n"},
            {"printf '%d' 2 file 'out.txt' append", "* \"2\"\n"},
            {"printf 'b' file 'no/such/dir/out.txt'",
             "! Cannont open File no/such/dir/out.txt in mode w: No such file or directory\n* "
             "\"ERROR\"\n"},
        });
    // Each text written to a file gets a newline of its own. The first write made the file with
    // "a", and the one with "append" added "2" after it.
    EXPECT_EQ(read_file(dir / "out.txt"), "a\n2\n");
    // Without "append" the file is started afresh, so both earlier lines are gone.
    EXPECT_EQ(c->command("printf 'c' file 'out.txt'"), "* \"c\"\n");
    EXPECT_EQ(read_file(dir / "out.txt"), "c\n");
}

TEST(BuiltinsCommands, SleepEndsEarlyOnInterrupt) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c->command("sleep 0.25"), "* 0\n");
    // Only the lower bound is checked, because a busy machine may take longer than the sleep
    // itself.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
    EXPECT_EQ(c->command("sleep 0 quiet"), "* 0\n");

    // ^C at the server's terminal raises the interrupt counter.  A signal
    // that arrives before the command starts is reset with the counter, so
    // keep sending until the sleep answers.
    t0 = std::chrono::steady_clock::now();
    // The line is sent without waiting for its reply, since the signals have to go out while the
    // sleep is still running.
    c->send_line("sleep 60");
    std::string reply;
    // The loop ends when the prompt arrives or after 20 seconds. That is well short of the 60
    // asked for, so a prompt seen here can only come from a sleep that was cut short.
    while (reply.find("> ") == std::string::npos && std::chrono::steady_clock::now() - t0 < 20s) {
        srv.process().signal(SIGINT);
        reply += c->read_some(50ms);
    }
    // The comparison is exact: an interrupted sleep answers -1, with no message and just one
    // prompt, however many signals were sent.
    EXPECT_EQ(crlf_to_lf(reply), "* -1\n> ");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    // Signals may still arrive after the sleep has answered, so this checks that they end neither
    // the server nor the session.
    EXPECT_EQ(c->command("echo 'still here'"), "still here\n* 0\n");
}

TEST(BuiltinsCommands, StatusDebugAndUnifiedHandleNumbers) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    const std::string status = c->command("status");
    EXPECT_EQ(status.rfind("# Connection status:\n", 0), 0u) << status;
    // Entries 1 and 338 are checked as closed, and 338 is followed directly by the result, which
    // fixes it as the last entry. Entry 0 is open while this session is connected.
    EXPECT_NE(status.find("\n#\t1\tClosed\n"), std::string::npos);
    EXPECT_NE(status.find("\n#\t338\tClosed\n* 0\n"), std::string::npos);
    EXPECT_NE(status.find("\n#\t0\tOpen\t"), std::string::npos);
    // The debug rows answer with their message or nothing at all, since that command has no result
    // line. The refused "on off" changes nothing: after "debug off" the state reads as off again.
    // Handles 20 and -1 lie just outside the range 0 to 19, and 2.5 is refused as an argument,
    // with a caret line, before any handle is looked up.
    expect_replies(
        *c,
        {
            {"debug", "# Debugging is currently off.\n"},
            {"debug on", ""},
            {"debug", "# Debugging is currently on.\n"},
            {"debug on off", "! Debugging cannot be both on and off.\n"},
            {"debug off", ""},
            {"debug", "# Debugging is currently off.\n"},
            {"ustatus of 3", "#  3 Unused\n* 0\n"},
            {"ustatus of 20", "! Invalid image handle. Valid handles are in the range 0 .. 19.\n"
                              "* -1\n"},
            {"ustatus of -1", "! Invalid image handle. Valid handles are in the range 0 .. 19.\n"
                              "* -1\n"},
            {"ustatus of 2.5", "#               ^\n! This qualifier takes an argument of type "
                               "'%d': of takes an integer, not the number 2.5\n* -1\n"},
        });
    const std::string all = c->command("ustatus");
    EXPECT_EQ(all.rfind("#  0 Unused\n#  1 Unused\n", 0), 0u) << all;
    // The expected ending is 16 characters long: 12 for the line of handle 19, the highest valid
    // one, and 4 for the result.
    EXPECT_EQ(all.substr(all.size() - 16), "# 19 Unused\n* 0\n") << all;
}

// quit ends one session and shutdown ends the server. Session b is used after a has closed, to
// show that it was not affected, and the process must then exit with status 0.
TEST(BuiltinsCommands, SessionControl) {
    ServerProcess srv(KO_SERVER_PATH);
    auto a = srv.connect();
    auto b = srv.connect();
    TcpListener data;
    // The listener supplies a port number that is really in use on this machine, so the command
    // gets a realistic value in the valid range.
    EXPECT_EQ(a->command("port " + std::to_string(data.port())), "* 0\n");
    a->send_line("quit");
    EXPECT_TRUE(a->wait_closed());
    EXPECT_EQ(b->command("echo 'b'"), "b\n* 0\n");
    b->send_line("shutdown");
    EXPECT_TRUE(b->wait_closed());
    EXPECT_EQ(srv.process().wait(), 0);
}

namespace {

// Walks one table of the export: SIZE, then per row a subtree or a command.
// Returns false (with a failure) when the records do not follow the layout.
bool walk_table(const std::vector<std::string> &r, std::size_t &i, int &commands) {
    // Reads the record at i, which must look like * "TAG value", and returns its value. The index
    // moves on only after a match; on a mismatch the failure is recorded, i stays put and the
    // result is empty. An empty result can also be a genuine empty value, as in the AHLP record of
    // quit.
    auto take = [&](const std::string &tag) -> std::string {
        if (i >= r.size() || r[i].rfind("* \"" + tag + " ", 0) != 0 || r[i].back() != '"') {
            ADD_FAILURE() << "record " << i << " is not " << tag << ": "
                          << (i < r.size() ? r[i] : "<end>");
            return {};
        }
        // Three characters precede the tag and a space follows it, so the value starts at 4 plus
        // the tag length; the closing quote makes the overhead 5. For * "SIZE 4", 10 characters
        // long, that is one character from position 8: "4".
        std::string v = r[i].substr(4 + tag.size(), r[i].size() - 5 - tag.size());
        ++i;
        return v;
    };
    const int size = std::stoi(take("SIZE"));
    for (int row = 0; row < size; ++row) {
        // A subtree row has its own SIZE record right after SUBT and HELP, so the same function
        // reads it. Both i and commands are references, so the outer table carries on where the
        // inner one stopped.
        if (i < r.size() && r[i].rfind("* \"SUBT ", 0) == 0) {
            take("SUBT");
            take("HELP");
            if (!walk_table(r, i, commands)) return false;
            continue;
        }
        // An empty name means a wrong record or a nameless command, and either one ends the walk.
        if (take("COMM").empty()) return false;
        take("HELP");
        take("AHLP");
        const int argc = std::stoi(take("ARGC"));
        for (int k = 0; k < argc; ++k) {
            const std::string t = take("ARGT");
            EXPECT_TRUE(t == "100" || t == "102" || t == "103" || t == "115" || t == "118") << t;
        }
        const int quac = std::stoi(take("QUAC"));
        for (int k = 0; k < quac; ++k) {
            take("QUAL");
            take("QUAT");
        }
        take("RETN");
        take("OPTS");
        ++commands;
        // EXPECT and ADD_FAILURE do not leave the function, so the walk is stopped here after the
        // first bad command; otherwise one misplaced record would set off a failure for each one
        // after it.
        if (::testing::Test::HasFailure()) return false;
    }
    return true;
}

} // namespace

TEST(BuiltinsCommands, RetrieveTreeExportsEveryTableDepthFirst) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    // With 5 as the argument the command succeeds but exports no records; 731 below produces the
    // tree.
    EXPECT_EQ(c->command("retrieve-tree 5"), "* 0\n");
    const std::string text = c->command("retrieve-tree 731");
    std::vector<std::string> r = lines_of(text);
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r.back(), "* 0");
    // The final result line is not a record, so it is removed before the walk.
    r.pop_back();
    std::size_t i = 0;
    int commands = 0;
    ASSERT_TRUE(walk_table(r, i, commands));
    // The root table must use up the records exactly. A SIZE, ARGC or QUAC that is too small would
    // leave some over, or make the next tag wrong.
    EXPECT_EQ(i, r.size()) << "records after the root table";
    // A lower bound is enough here, so adding a command does not break the test.
    EXPECT_GT(commands, 30);

    // Records of a few rows, as the front-end program reads them.
    auto has = [&text](const std::string &block) {
        // Each block is searched for as one piece, newlines included, so the order of the records
        // and their being adjacent are checked along with their values.
        EXPECT_NE(text.find(block), std::string::npos) << block;
    };
    has("* \"COMM echo\"\n* \"HELP echo the given string on the screen\"\n"
        "* \"AHLP text to echo\"\n* \"ARGC 1\"\n* \"ARGT 115\"\n* \"QUAC 0\"\n"
        "* \"RETN 100\"\n* \"OPTS 1\"\n");
    has("* \"COMM ustatus\"\n* \"HELP print details about currently open unified read "
        "handles\"\n* \"AHLP only this handle\"\n* \"ARGC 0\"\n* \"QUAC 1\"\n* \"QUAL of\"\n"
        "* \"QUAT 100\"\n* \"RETN 100\"\n* \"OPTS 0\"\n");
    has("* \"COMM quit\"\n* \"HELP quit this session (can also use ^D)\"\n* \"AHLP \"\n"
        "* \"ARGC 0\"\n* \"QUAC 0\"\n* \"RETN 0\"\n* \"OPTS 0\"\n");
    has("* \"COMM sleep\"\n* \"HELP sleep for a number of seconds\"\n"
        "* \"AHLP seconds (fractions allowed)/no output\"\n* \"ARGC 1\"\n* \"ARGT 103\"\n"
        "* \"QUAC 1\"\n* \"QUAL quiet\"\n* \"QUAT 0\"\n* \"RETN 100\"\n* \"OPTS 1\"\n");
    has("* \"SUBT eval\"\n* \"HELP Evaluate various types, for set command\"\n* \"SIZE 4\"\n"
        "* \"COMM int\"\n");
    has("* \"COMM enc-password\"\n");
    has("* \"COMM qualifier\"\n* \"HELP Evaluate a string as a qualifier value\"\n"
        "* \"AHLP qualifier value\"\n* \"ARGC 1\"\n* \"ARGT 115\"\n* \"QUAC 0\"\n"
        "* \"RETN 113\"\n* \"OPTS 1\"\n");
    // printf: the format, then 42 optional values of any type.
    const std::size_t p = text.find("* \"COMM printf\"\n");
    ASSERT_NE(p, std::string::npos);
    // The text is cut at the first OPTS after the name, so the searches in printf_rec cannot match
    // records of another command.
    const std::string printf_rec = text.substr(p, text.find("* \"OPTS", p) - p);
    // 43 arguments are the format plus its 42 values. The first type code, 115, is the one echo
    // has for its string, and 118 starts the values.
    EXPECT_NE(printf_rec.find("* \"ARGC 43\"\n* \"ARGT 115\"\n* \"ARGT 118\"\n"),
              std::string::npos);
    EXPECT_NE(printf_rec.find("* \"QUAL file\"\n* \"QUAT 115\"\n"), std::string::npos);
    EXPECT_NE(text.find("* \"RETN 115\"\n* \"OPTS 1\"\n", p), std::string::npos);
}
