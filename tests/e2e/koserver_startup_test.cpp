// The ko.server application's start-up: the environment it turns into
// script variables, and what its logs keep of a session's lines.

#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

using namespace ko_test;

TEST(KoServerStartup, DataDirBecomesTwoScriptVariablesEndingInSlash) {
    ProcessOptions opts;
    opts.env = {"DATA_DIR=/data/run7"};
    ServerProcess srv(KO_SERVER_PATH, {}, opts);
    auto c = srv.connect();
    EXPECT_EQ(c->command("%DATA_DIR"), "* \"/data/run7/\"\n");
    EXPECT_EQ(c->command("%data_dir"), "* \"/data/run7/\"\n");
}

TEST(KoServerStartup, LogsNeverHoldPasswordValues) {
    TempDir dir;
    const auto log = dir / "cmd.log";
    const auto vlog = dir / "verbose.log";
    write_file(dir / "script.inc", "enc-password 'inscript-secret'\n");
    ServerProcess srv(KO_SERVER_PATH, {"-log=" + log.string(), "-vlog=" + vlog.string(),
                                       "-startup=" + (dir / "script.inc").string()});
    auto c = srv.connect();
    EXPECT_NE(c->command("enc-password 'typed-secret'").find("* \""), std::string::npos);
    c->command("read 0 0 0 1 1 1 to-remote-file 'f' user 'u' password 'qualifier-secret'");
    // Shortened or mistyped qualifiers, and a macro's password that
    // macro-list shows to the session (and so to the verbose log).
    c->command("read 0 0 0 1 1 1 to-remote-file 'f' user 'u' pass 'short-secret'");
    c->command("read 0 0 0 1 1 1 to-remote-file 'f' user 'u' password'glued-secret'");
    EXPECT_EQ(c->command("macro 'up' \"read 0 0 0 1 1 1 to-remote-file 'f' user 'u' password "
                         "'macro-secret'\""),
              "* 0\n");
    EXPECT_NE(c->command("macro-list").find("macro-secret"), std::string::npos);
    c->send_line("quit");
    ASSERT_TRUE(c->wait_closed());
    const std::string logs = read_file(log) + read_file(vlog);
    EXPECT_NE(logs.find("enc-password"), std::string::npos) << logs;
    EXPECT_NE(logs.find("macro-list"), std::string::npos) << logs;
    for (const char *secret : {"typed-secret", "qualifier-secret", "inscript-secret",
                               "short-secret", "glued-secret", "macro-secret"})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in:\n" << logs;
}
