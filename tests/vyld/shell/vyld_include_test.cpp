// Include files through vyld's session API: nesting limit, the end of one
// file by `return`, comment lines and seeking, files that never end a line
// or cannot be read, in terminal mode (session 0 writes to the standard
// output).

#include "ko_test/tempdir.h"
#include "lang/dispatch.h"
#include "lang/parse_tree.h"
#include "session_api/session_api.h"
#include "vyld/shell/server.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// The include row of this test's table: runs the named file in the session.
int include_file(int, int cn, const char *name) {
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        sv_printf(cn, "! Cannot open %s\n", name);
        return -1;
    }
    const int r = sv_include_file(cn, fd, 0, 0, 0, 0);
    ::close(fd);
    return r;
}

int say(int, int cn, const char *text) {
    sv_printf(cn, "%s\n", text);
    return 0;
}

// As the ^C handler does.
int interrupt(int, int) {
    sv_quit = sv_quit + 1;
    return 0;
}

int end_file(int, int) {
    sv_break_include = 1;
    return 0;
}

// Seeks back to the start of the file that runs, the first time only.
int rewinds = 0;
int seek_start(int, int cn) {
    return rewinds++ == 0 ? static_cast<int>(sv_lseek(cn, 0, SEEK_SET)) : 0;
}

// clang-format off
PARSE_TREE test_tree[] = {
    PT_COMMAND("inc", "run a file", "name", "%s = %d", include_file),
    PT_COMMAND("say", "print", "text", "%s = %d", say),
    PT_COMMAND("ret", "end the file", "", "= %d", end_file),
    PT_COMMAND("ctrlc", "as a ^C", "", "= %d", interrupt),
    PT_COMMAND("rewind", "seek to the start of the file", "", "= %d", seek_start),
    PT_END,
};
// clang-format on

struct IncludeFiles : ::testing::Test {
    ko_test::TempDir dir;
    void SetUp() override {
        lang_application app;
        app.root = test_tree;
        lang_install_application(app);
        start_server(); // no port: terminal mode, session 0 on the standard output
    }
    std::string run(const std::string &name) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        result = include_file(0, 0, (dir / name).c_str());
        std::fflush(stdout);
        errors = testing::internal::GetCapturedStderr();
        return testing::internal::GetCapturedStdout();
    }
    std::string errors;
    int result = 0;
};

TEST_F(IncludeFiles, NestEightDeepAtMost) {
    ko_test::write_file(dir / "self.inc",
                        "say 'level'\ninc '" + (dir / "self.inc").string() + "'\n");
    std::string out = run("self.inc");
    std::size_t levels = 0;
    for (auto p = out.find("level"); p != std::string::npos; p = out.find("level", p + 1)) ++levels;
    EXPECT_EQ(levels, 8u) << out;
    EXPECT_EQ(errors, "server: Current maximum include depth (8) exceeded\n");
    EXPECT_EQ(sv_get_include_lvl(0), 0);
}

TEST_F(IncludeFiles, ReturnEndsOnlyTheFileThatRuns) {
    ko_test::write_file(dir / "inner.inc", "say 'in inner'\r\nret\nsay 'never'\n");
    ko_test::write_file(dir / "outer.inc", "# a comment\n* another\ninc '" +
                                               (dir / "inner.inc").string() +
                                               "'\nsay 'after inner'");
    EXPECT_EQ(run("outer.inc"), "in inner\nafter inner\n");
}

TEST_F(IncludeFiles, SeekOnlyWithinAFile) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(sv_lseek(0, 0, SEEK_SET), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "! Not include file, Cannot lsek\n");
    // A file that seeks back runs its lines again from there.
    ko_test::write_file(dir / "again.inc", "say 'top'\nrewind\nsay 'end'\n");
    EXPECT_EQ(run("again.inc"), "top\ntop\nend\n");
}

TEST_F(IncludeFiles, AFileEndedByCtrlCFails) {
    // The line that took the ^C answered 0; the file still fails.
    ko_test::write_file(dir / "stopped.inc", "say 'first'\nctrlc\nsay 'never'\n");
    EXPECT_EQ(run("stopped.inc"), "first\n! Include file aborted with ^C\n");
    EXPECT_EQ(result, -1);
    sv_quit = 0;
}

TEST_F(IncludeFiles, AFileThatNeverEndsALineOrCannotBeReadFails) {
    std::filesystem::create_symlink("/dev/zero", dir / "zero.inc");
    std::filesystem::create_symlink("/proc/self/mem", dir / "mem.inc");
    EXPECT_EQ(run("zero.inc"), "! Include file line runs past 1048576 bytes without a line end\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(run("mem.inc"), "! An error occurred rading the include file\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(sv_get_include_lvl(0), 0);
}

} // namespace
