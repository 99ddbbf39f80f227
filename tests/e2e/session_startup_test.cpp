// ko.server start-up: options, the start-up file, the terminal session.

#include "ko_test/process.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

// Hits may overlap, because the search resumes one character after the last hit: "aa" in "aaa"
// counts 2. An empty needle matches at each position and gives the length plus 1.
std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Options for a child whose standard input is a pipe, so a test can type lines into it or close it
// to end the input.
ProcessOptions terminal() {
    ProcessOptions o;
    o.pipe_stdin = true;
    return o;
}

} // namespace

TEST(SessionStartup, TerminalSessionRunsLinesUntilQuit) {
    ChildProcess p({KO_SERVER_PATH}, terminal());
    ASSERT_TRUE(p.wait_for_output("Directly connected to the terminal."));
    p.write_stdin("42\n");
    EXPECT_TRUE(p.wait_for_output("* 42"));
    // ^C while the server waits for the next line does not end it.
    ASSERT_TRUE(p.wait_sleeping());
    p.signal(SIGINT);
    // 1500 digits pass the 1023-character limit reported below. The 43 travels in the same write,
    // so its answer shows that reading picks up again after the newline of the ignored line.
    p.write_stdin(std::string(1500, '9') + "\n43\n");
    EXPECT_TRUE(p.wait_for_output("* 43"));
    p.write_stdin("quit\n");
    EXPECT_EQ(p.wait(), 0);
    std::string out = p.output();
    // Only the last 70 dashes and the line end are matched, so a longer rule would pass as well.
    EXPECT_NE(out.find(std::string(70, '-') + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Use ^C to quit scripts, wait etc, ^\\ to really quit the server\n"),
              std::string::npos);
    EXPECT_NE(out.find("! Input line longer than 1023 characters ignored"), std::string::npos);
}

TEST(SessionStartup, TerminalSessionEndsAtEndOfInput) {
    ChildProcess p({KO_SERVER_PATH}, terminal());
    ASSERT_TRUE(p.wait_for_output("Directly connected to the terminal."));
    // No quit is sent here: the end of input alone has to end the server, again with status 0.
    p.close_stdin();
    EXPECT_EQ(p.wait(), 0);
}

TEST(SessionStartup, StartupFileRunsBeforeTheFirstSession) {
    TempDir dir;
    // Four kinds of line: a # comment, a * comment, an unknown command and a blank line. Only the
    // third may produce an error, hence the count of 1 below.
    write_file(dir / "start.inc", "# a comment\n*note\nbogus-command\n   \n");
    ServerProcess srv(KO_SERVER_PATH, {"-startup=" + (dir / "start.inc").string()});
    auto c = srv.connect();
    EXPECT_EQ(c->command("5"), "* 5\n");
    // Taken after a client has had its answer, so the output of the start-up file, which runs
    // before the first session, is already there.
    std::string out = srv.process().output();
    EXPECT_NE(out.find("Executing initialization commands from " + (dir / "start.inc").string()),
              std::string::npos)
        << out;
    // Only the command failed; the comments ran nothing.
    EXPECT_EQ(count_of(out, "! "), 1u) << out;
    EXPECT_EQ(out.find("note"), std::string::npos);
    // The file's session 0 was lent: the first client gets slot 0.
    EXPECT_NE(out.find("0: New connection established"), std::string::npos) << out;
}

TEST(SessionStartup, ShutdownInStartupFileEndsBeforeServing) {
    TempDir dir;
    write_file(dir / "stop.inc", "shutdown\n");
    ServerProcess srv(KO_SERVER_PATH, {"-startup=" + (dir / "stop.inc").string()});
    // The test connects no client and types nothing, so the exit has to come from the shutdown
    // line in the file.
    EXPECT_EQ(srv.process().wait(), 0);
    EXPECT_EQ(srv.process().output().find("New connection"), std::string::npos);
}

TEST(SessionStartup, BareStartupOptionRunsDotKoIncWithUnterminatedLastLine) {
    TempDir dir;
    // If the last line were dropped for want of a newline, shutdown would not run and the server
    // would have no reason to exit.
    write_file(dir / ".ko.inc", "shutdown"); // no line end
    ProcessOptions o = terminal();
    // The default name is relative, so the child has to run in the folder that holds the file.
    o.cwd = dir.path();
    ChildProcess p({KO_SERVER_PATH, "-startup"}, o);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(p.output().find("Executing initialization commands from .ko.inc"), std::string::npos);
}

TEST(SessionStartup, OverlongStartupLineFailsWhole) {
    TempDir dir;
    // The first line has 5 + 1500 = 1505 characters. Cut at 1023, its other 482 would run as an
    // unknown command and add a second "! " line. The shutdown after it must still run, or the
    // server would not end.
    write_file(dir / "long.inc", "bogus" + std::string(1500, 'x') + "\nshutdown\n");
    ChildProcess p({KO_SERVER_PATH, "-startup=" + (dir / "long.inc").string()}, terminal());
    EXPECT_EQ(p.wait(), 0);
    std::string out = p.output();
    EXPECT_NE(out.find("! Include file line longer than 1023 characters"), std::string::npos);
    // No piece of the line ran as a command of its own.
    EXPECT_EQ(count_of(out, "! "), 1u) << out;
}

TEST(SessionStartup, AStartupFileThatCannotBeOpenedIsWarnedOf) {
    TempDir dir;
    const std::string missing = (dir / "missing.inc").string();
    ServerProcess srv(KO_SERVER_PATH, {"-startup=" + missing});
    auto c = srv.connect();
    EXPECT_EQ(c->command("3"), "* 3\n");
    // The text stops at the opening bracket, which leaves the reason behind it unchecked.
    EXPECT_TRUE(
        srv.process().wait_for_output("Warning: cannot open start-up file " + missing + " ("))
        << srv.process().output();
}

TEST(SessionStartup, RefusedArguments) {
    // args follow the program path and need at least one entry, since the failure message reads
    // args[0]. text is a fragment to be found anywhere in the output.
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    // A bare -port takes no value from the next argument, so "two" is the first one refused and
    // "words" is not the one named. 70000 lies above 65535, the highest TCP port.
    const std::vector<Case> cases = {
        {{"extra"}, "Usage:\n"},
        {{"-bogus"}, "unknown argument '-bogus'\n"},
        {{"-port", "two", "words"}, "unknown argument 'two'\n"},
        {{"-port=abc"}, "invalid port number 'abc'"},
        {{"-port=70000"}, "invalid port number"},
        {{"-log=/nonexistent-dir/x.log"}, "cannot open log file"},
    };
    for (const auto &tc : cases) {
        std::vector<std::string> argv{KO_SERVER_PATH};
        argv.insert(argv.end(), tc.args.begin(), tc.args.end());
        ChildProcess p(argv, terminal());
        EXPECT_EQ(p.wait(), 1) << tc.args[0];
        EXPECT_NE(p.output().find(tc.text), std::string::npos) << p.output();
    }
}

// Asked for, the usage is printed and the program ends well: -server? on
// the standard error, -h and --help on the standard output.
TEST(SessionStartup, UsageAskedForEndsWell) {
    for (const char *flag : {"-server?", "-h", "--help"}) {
        ChildProcess p({KO_SERVER_PATH, flag}, terminal());
        EXPECT_EQ(p.wait(), 0) << flag;
        const std::string out = p.output();
        for (const char *line :
             {"  -port[=<nn>]      Start up in server mode on port nn (default: 1972)\n",
              "  -startup[=<name>] Execute given start-up file (default: .ko.inc)\n",
              "  -detach           Detach from the terminal (only in server mode)\n"})
            EXPECT_NE(out.find(line), std::string::npos) << flag << "\n" << out;
        // The character after the first dash tells the flags apart: 's' for -server?, 'h' for -h,
        // '-' for --help. Only the last two must also print the "Usage: " heading.
        if (flag[1] != 's') {
            EXPECT_NE(out.find("Usage: "), std::string::npos) << out;
        }
    }
}

TEST(SessionStartup, DetachedServerSaysNothingAndServes) {
    ServerProcess srv(KO_SERVER_PATH, {"-detach"});
    auto c = srv.connect();
    EXPECT_EQ(c->command("3"), "* 3\n");
    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(srv.process().wait(), 0);
    // Only what start-up prints before the server detaches: the sub-server
    // notice (no ko.clients.ini here).
    EXPECT_EQ(srv.process().output(), "Sub-server configuration file not in:\r\n"
                                      "    ko.clients.ini\r\n"
                                      "    /etc/ko.clients.ini\r\n"
                                      "Loading default configuration instead.\r\n");
}
