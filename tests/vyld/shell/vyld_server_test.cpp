// vyld's command server end to end: the real program under a private X
// server, sessions over TCP, its replies, logs and output.

#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sys/resource.h>

namespace {

using namespace std::chrono_literals;
using ko_test::ReplyCase;
using xkit::VyldRun;

std::string stdout_of(VyldRun &v) {
    return v.process().output();
}

// Shuts vyld down from a session: the session closes, the program ends
// with status 1 and without a sanitizer report.
void shut_down(VyldRun &v, ko_test::TcpClient &c) {
    c.send_line("shutdown");
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(v.process().wait(), 1);
    EXPECT_TRUE(xkit::sanitizer_clean(stdout_of(v))) << stdout_of(v);
}

TEST(VyldServer, AnswersTheLanguageAndDisplayCommandsAndLogsThem) {
    VyldRun v({"-log=cmd.log", "-vlog=verbose.log"});
    auto c = v.connect();
    const std::string long_shell(241, 'x');
    ko_test::expect_replies(
        *c,
        {
            {"echo 'hi'", "hi\n* 0\n"},
            {"radix", "* 10\n"},
            {"debug", "# Debugging is currently off.\n"},
            {"debug on off", "! Debugging cannot be both on and off.\n"},
            {"debug on", ""},
            {"debug", "# Debugging is currently on.\n"},
            {"ustatus", "! Unified system not implemented with vyld viewer\n* -1\n"},
            {"enc-password 'secret'",
             "! Unified system not implemented with vyld viewer\n* (null)\n"},
            {"display image 327680 3",
             "# Invalid main window specified, creating a new one\n* -1\n"},
            {"display image 0 3 2", "! Cannot find time frame 2 starting at image 3 =''\n* -1\n"},
            {"display image -1 3", "* -1\n"},
            {"display multi-image -1 0 1 dis4 dis9", "! Invalid combination of qualifiers\n* -1\n"},
            {"display multi-image -1 0 1", "! Invalid combination of qualifiers\n* -1\n"},
            {"display graph 655360 1 -1",
             "# Invalid main window specified, creating a new one\n* -1\n"},
            {"display update-image 5", "! Invalid image number 5\n* -1\n"},
            {"display autoscale-image 2400 all-tf", "! Invalid image number 2400\n* -1\n"},
            {"display update-window -1", "* 0\n"},
            {"display update-window 65537",
             "! Invalid Combined window num main win=1, window num=1\n* -1\n"},
            {"display autoscale-window 7",
             "! Invalid Combined window num main win=0, window num=7\n* -1\n"},
            {"display cont-update off on",
             "! ERROR: Please specify off or on with optionally rescale type and colection "
             "time\n* -1\n"},
            {"display cont-update", "! ERROR: Please specify off or on with optionally "
                                    "rescale type and colection time\n* -1\n"},
            // Shell output: the last line without a line feed is a line too.
            {"system 'printf \"one\\ntwo\"'", "# one\n# two\n* 0\n"},
            {"system '" + long_shell + "'",
             "! Shell command of 241 characters is too long (at most 240)\n* -1\n"},
        });
    // Bad image numbers are explained on the program's output.
    EXPECT_TRUE(v.process().wait_for_output("Bad Image Number 3"));

    // dir and ls take a directory name as a name, never as shell text.
    std::filesystem::create_directory(v.dir / "a b;touch pwned");
    ko_test::write_file(v.dir / "a b;touch pwned" / "inside.txt", "x");
    EXPECT_EQ(c->command("ls 'a b;touch pwned'"), "# inside.txt\n* 0\n");
    EXPECT_NE(c->command("dir 'a b;touch pwned'").find("inside.txt"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(v.dir / "pwned"));

    shut_down(v, *c);
    const std::string cmd_log = ko_test::read_file(v.dir / "cmd.log");
    const std::string verbose = ko_test::read_file(v.dir / "verbose.log");
    EXPECT_NE(cmd_log.find("0: echo 'hi' "), std::string::npos) << cmd_log;
    // Password values are masked in both logs.
    EXPECT_NE(cmd_log.find("enc-password '****'"), std::string::npos) << cmd_log;
    EXPECT_EQ(cmd_log.find("secret"), std::string::npos) << cmd_log;
    EXPECT_EQ(verbose.find("secret"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("0: echo 'hi'\n"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("0:Print:hi\n"), std::string::npos) << verbose;
}

TEST(VyldServer, AssemblesLinesByteByByte) {
    VyldRun v;
    auto c = v.connect();
    // CR LF, LF alone and CR alone each end a line; only an LF right after
    // a CR is swallowed, so a second CR is an empty line.
    c->send_raw("echo 'a'\r\necho 'b'\necho 'c'\recho 'd'\n\r\r");
    EXPECT_EQ(ko_test::crlf_to_lf(c->read_until("d\n* 0\n> > > ")),
              "a\n* 0\n> b\n* 0\n> c\n* 0\n> d\n* 0\n> > > ");

    // A line of 256 characters runs; a longer one is dropped whole with an
    // error line, and the next line runs.
    const std::string fits = "echo '" + std::string(249, 'x') + "'";
    ASSERT_EQ(fits.size(), 256u);
    EXPECT_EQ(c->command(fits), std::string(249, 'x') + "\n* 0\n");
    c->send_line("echo '" + std::string(300, 'y') + "'");
    EXPECT_EQ(ko_test::crlf_to_lf(c->read_until()),
              "! Input line longer than 256 characters ignored\n> ");
    EXPECT_EQ(c->command("echo 'next'"), "next\n* 0\n");
    EXPECT_TRUE(v.process().wait_for_output("server: Client input line is longer than 256 chars"));

    // Backspace removes the last character (none at the start of a line);
    // with echo on, each is echoed as "\b \b".
    c->send_raw("echo-on\r"); // a line feed after it would be echoed
    EXPECT_EQ(c->read_until(), "* 0\n> ");
    c->send_raw("\bech\x7fho 'x\by'\r");
    const std::string echoed = c->read_until();
    EXPECT_EQ(echoed.substr(0, 3), "\b \b");
    EXPECT_NE(echoed.find("\ry\n* 0\n> "), std::string::npos) << echoed;
    EXPECT_EQ(c->command("echo-off"), "echo-off\r* 0\n");

    // A command that reads further lines takes them from the same session.
    c->send_line("input 'Name? ' 'who' string");
    EXPECT_EQ(c->read_until("? \n"), "# Name? \n");
    // An answer that is too long is dropped the same way; the next one counts.
    c->send_line(std::string(300, 'z'));
    EXPECT_EQ(c->read_until("ignored\n"), "! Input line longer than 256 characters ignored\n");
    c->send_line("joe");
    c->read_until();
    EXPECT_EQ(c->command("echo %who"), "joe\n* 0\n");

    // The data port is the session's own setting.
    EXPECT_EQ(c->command("port 5"), "* 0\n");
    EXPECT_EQ(c->command("port 70000"), "! Data port 70000 is out of range (1 to 65535)\n* -1\n");
    c->send_line("quit");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_TRUE(v.process().wait_for_output("0: Disconnected"));
    auto c2 = v.connect();
    shut_down(v, *c2);
}

TEST(VyldServer, BadClientsNeverTakeTheServerDown) {
    VyldRun v;
    auto steady = v.connect();
    {
        // Random bytes, lines and all.
        auto noisy = v.connect();
        std::mt19937 rng(39);
        std::string junk(8192, '\0');
        for (auto &ch : junk) ch = static_cast<char>(rng());
        noisy->send_raw(junk);
        noisy->send_line("");
    }
    {
        // A client that goes while its command runs and prints.
        auto gone = v.connect();
        gone->send_line("sleep 0.3");
        gone->send_line("status");
    }
    {
        auto gone = v.connect();
        gone->send_line("status");
    }
    EXPECT_EQ(steady->command("echo 'still here'"), "still here\n* 0\n");
    const std::string status = steady->command("status");
    EXPECT_EQ(status.substr(0, 21), "# Connection status:\n");
    EXPECT_NE(status.find("#\t0\tOpen\t"), std::string::npos);
    EXPECT_NE(status.find("#\t1021\tClosed\n"), std::string::npos);
    shut_down(v, *steady);
}

TEST(VyldServer, ServesUpTo1022ClientsAndQueuesTheNext) {
    // Every client is a descriptor here and in vyld.
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max < 2200) GTEST_SKIP() << "open-file limit too low: " << lim.rlim_max;
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

    VyldRun v;
    std::vector<std::unique_ptr<ko_test::TcpClient>> clients;
    for (int i = 0; i < 1022; ++i) {
        clients.push_back(v.connect()); // each gets its prompt
    }
    EXPECT_EQ(clients[1021]->command("echo 'last'"), "last\n* 0\n");
    // The next one waits in the listen queue until a session closes.
    auto waiting = std::make_unique<ko_test::TcpClient>(v.port());
    EXPECT_EQ(waiting->read_some(300ms), "");
    clients[500]->send_line("quit");
    EXPECT_TRUE(clients[500]->wait_closed());
    EXPECT_EQ(waiting->read_until(), "> ");
    EXPECT_EQ(waiting->command("status").find("#\t500\tOpen\t") != std::string::npos, true);
    shut_down(v, *waiting);
}

TEST(VyldServer, AConnectionThatCannotBeTakenWaitsAndTheServerGoesOn) {
    // vyld runs short of descriptors: accept fails for the clients beyond.
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlimit normal = lim;
    lim.rlim_cur = 32;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    std::unique_ptr<VyldRun> v;
    try {
        v = std::make_unique<VyldRun>();
    } catch (...) {
        setrlimit(RLIMIT_NOFILE, &normal);
        throw;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &normal), 0);

    // Clients are served until vyld has no descriptor left; the next one waits.
    std::vector<std::unique_ptr<ko_test::TcpClient>> served;
    std::unique_ptr<ko_test::TcpClient> waiting;
    for (int i = 0; i < 60 && !waiting; ++i) {
        auto c = std::make_unique<ko_test::TcpClient>(v->port());
        try {
            c->read_until("> ", i == 0 ? 20s : 1s);
            served.push_back(std::move(c));
        } catch (const std::exception &) {
            waiting = std::move(c);
        }
    }
    ASSERT_TRUE(waiting);
    ASSERT_FALSE(served.empty());
    EXPECT_TRUE(v->process().wait_for_output("Error in accept when listening for new connections"));
    EXPECT_EQ(served.back()->command("echo 'busy'"), "busy\n* 0\n");
    // A session that closes makes room: the waiting client is served.
    served.front()->send_line("quit");
    EXPECT_TRUE(served.front()->wait_closed());
    EXPECT_EQ(waiting->read_until(), "> ");
    EXPECT_EQ(waiting->command("echo 'served'"), "served\n* 0\n");
    shut_down(*v, *waiting);
}

TEST(VyldServer, ContinuousUpdateRunsPassesInEachRescaleMode) {
    // With the debugging lines that count the passes.
    VyldRun v({"-debug-2d"});
    auto c = v.connect();
    // Jump rescaling with a collection time: the first pass clears.
    EXPECT_EQ(c->command("display cont-update jump col-time 10.0"), "* 0\n");
    EXPECT_TRUE(v.process().wait_for_output("Doing Clears"));
    EXPECT_TRUE(v.process().wait_for_output("Cont. update 3\n"));
    EXPECT_EQ(c->command("display cont-update off"), "* 1\n");
    EXPECT_TRUE(v.process().wait_for_output("Number of passes of update="));
    EXPECT_TRUE(v.process().wait_for_output(".. Number of expose2d     =0\n"));
    const struct {
        const char *line;
        const char *reply;
    } modes[] = {
        {"display cont-update on", "* 0\n"},   {"display cont-update on", "* 1\n"},
        {"display cont-update auto", "* 0\n"}, {"display cont-update none on", "* 0\n"},
        {"display cont-update off", "* 1\n"},  {"display cont-update off", "* 0\n"},
    };
    for (const auto &m : modes) EXPECT_EQ(c->command(m.line), m.reply) << m.line;
    shut_down(v, *c);
}

TEST(VyldServer, RunsTheStartUpFileInTerminalMode) {
    xkit::Xvfb x;
    ko_test::TempDir dir;
    ko_test::write_file(dir / "start.inc", "# a comment\n* another\necho 'from start-up'\n"
                                           "status\nsystem 'echo shell'\nshutdown\n");
    const auto r = xkit::run_vyld(x, dir.path(), {"-startup=start.inc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("Directly connected to the terminal."), std::string::npos);
    EXPECT_NE(r.output.find("Executing initialization commands from start.inc\n"
                            "from start-up\n# Not connected to the network.\n# shell\n"),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(xkit::sanitizer_clean(r.output)) << r.output;
}

} // namespace
