// vyld under test with a real ko.server: the ini file of other servers at
// start-up, and the Hardware menu's "Remote server" entries driven through
// X with xdotool.

#include "ko_test/eventually.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using xkit::Window;

TEST(VyldRemoteIni, AFaultyLineEndsTheProgramAtStartUp) {
    xkit::Xvfb x;
    struct Case {
        std::string file;
        int line;
    } cases[] = {
        {"lux localhost 2000\n", 1},               // no "="
        {"# ko.server's own\nmotors = h 1\n", 2},  // a key vyld does not know
        {"lux = h 2000\nluy = h 2000 extra\n", 2}, // a field too many
        {"corr = h\n", 1},                         // a field missing
    };
    for (const Case &c : cases) {
        ko_test::TempDir dir;
        ko_test::write_file(dir / "ko.clients.ini", c.file);
        const auto r = xkit::run_vyld(x, dir.path(), {});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_NE(r.output.find("Error in ini-file ko.clients.ini at line " +
                                std::to_string(c.line) + ".\n"),
                  std::string::npos)
            << c.file << r.output;
    }
}

struct RemoteMenu : ::testing::Test {
    ko_test::TempDir kodir;
    ko_test::ServerProcess ko{
        KO_SERVER_PATH, {"-log=" + (kodir / "cmd.log").string()}, ko_test::in_folder(kodir.path())};
    std::unique_ptr<ko_test::TcpClient> session = ko.connect();
    xkit::VyldRun v{{"-num-from-one"}};
    std::unique_ptr<ko_test::TcpClient> c = v.connect();
    xkit::XConnection x{v.x.display()};

    void focus(Window w) {
        ASSERT_TRUE(xkit::xdotool(v.x.display(), {"windowfocus", "--sync", std::to_string(w)}));
    }
    void keys(std::vector<std::string> names) {
        names.insert(names.begin(), {"key", "--delay", "40"});
        ASSERT_TRUE(xkit::xdotool(v.x.display(), names));
    }
    void type(const std::string &text) {
        ASSERT_TRUE(xkit::xdotool(v.x.display(), {"type", "--delay", "20", text}));
    }
    bool logged(const std::string &line) {
        return ko_test::eventually(
            [&] { return ko_test::read_file(kodir / "cmd.log").find(line) != std::string::npos; },
            20s);
    }
    // Hardware > Remote server > the entry this many rows down.
    void remote_entry(const std::string &window, int down) {
        ASSERT_TRUE(x.wait_for_toplevels(window, 1)) << v.process().output();
        focus(x.toplevels(window).at(0));
        keys({"F10", "Right", "Down", "Right"});
        for (int i = 0; i < down; ++i) keys({"Down"});
        keys({"Return"});
    }
};

TEST_F(RemoteMenu, ConnectTypeAndShowAServersSourceThenClearIt) {
    ASSERT_EQ(session->command("test open 64 64 10 long"), "* 0\n");
    // Connect remote system: name, host and port typed into the dialog.
    remote_entry("Vyld Viewer", 6);
    ASSERT_TRUE(x.wait_for_toplevels("Choose Remote System", 1)) << v.process().output();
    focus(x.toplevels("Choose Remote System").at(0));
    keys({"ctrl+a", "BackSpace"});
    type("ko");
    keys({"Tab", "Tab", "ctrl+a", "BackSpace"});
    type(std::to_string(ko.port()));
    keys({"Return"});
    ASSERT_TRUE(v.process().wait_for_output("# Connected to ko on localhost port " +
                                            std::to_string(ko.port()) + ".\n"))
        << v.process().output();
    ASSERT_TRUE(x.wait_for_toplevels("Remote Servers", 1)) << v.process().output();
    const Window rw = x.toplevels("Remote Servers").at(0);

    // A command typed into the tab's command line (at the window's foot).
    int wx = 0, wy = 0, ww = 0, wh = 0;
    ASSERT_TRUE(x.geometry(rw, wx, wy, ww, wh));
    focus(rw);
    ASSERT_TRUE(xkit::xdotool(v.x.display(),
                              {"mousemove", "--window", std::to_string(rw), std::to_string(ww / 2),
                               std::to_string(wh - 14), "click", "1"}));
    type("echo 'typed in a tab'");
    keys({"Return"});
    EXPECT_TRUE(logged("echo 'typed in a tab'")) << v.process().output();

    // Display unified: one source offered; picked, "Display 2D".
    focus(rw);
    keys({"F10", "Right"});
    for (int i = 0; i < 8; ++i) keys({"Down"});
    keys({"Return"});
    ASSERT_TRUE(x.wait_for_toplevels("Pick data Source", 1)) << v.process().output();
    const Window form = x.toplevels("Pick data Source").at(0);
    ASSERT_FALSE(x.grab(form).empty());
    int fx = 0, fy = 0, fw = 0, fh = 0;
    ASSERT_TRUE(x.geometry(form, fx, fy, fw, fh));
    // The list's first line, then "Display 2D" (grid column 12 of the
    // bottom row).
    for (const auto &[px, py] : {std::pair{30, 100}, std::pair{274, 14}})
        ASSERT_TRUE(xkit::xdotool(v.x.display(),
                                  {"mousemove", "--window", std::to_string(form),
                                   std::to_string(px), std::to_string(fh - 1 - py), "click", "1"}));
    ASSERT_TRUE(v.process().wait_for_output("Opening remote images 2-d for 10 time-frames\n"))
        << v.process().output();
    // The 2D view reads its pixels from the server.
    EXPECT_TRUE(logged("read 0 0 0 64 64 1 from 0 intel long")) << v.process().output();

    // Remote > "Clear all", then "Stop, Clear tf0, Start".
    for (int down : {4, 1}) {
        ASSERT_TRUE(x.wait_for_toplevels("Remote Servers", 1));
        focus(x.toplevels("Remote Servers").at(0));
        keys({"F10", "Right"});
        for (int i = 0; i < down; ++i) keys({"Down"});
        keys({"Return"});
        EXPECT_TRUE(logged(down == 4 ? "clear 0 =>" : "enable 0")) << v.process().output();
    }
    const std::string log = ko_test::read_file(kodir / "cmd.log");
    const auto cleared = log.find("clear 0 =>");
    const auto d = log.find("disable 0", cleared);
    const auto c0 = log.find("clear 0 0 1", d);
    EXPECT_NE(cleared, std::string::npos) << log;
    EXPECT_NE(d, std::string::npos) << log;
    EXPECT_NE(c0, std::string::npos) << log;
    EXPECT_NE(log.find("enable 0", c0), std::string::npos) << log;
    EXPECT_EQ(c->command("echo 'served'"), "served\n* 0\n");
}

} // namespace
