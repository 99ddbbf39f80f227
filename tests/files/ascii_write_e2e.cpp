// End-to-end: ascii write file in a real ko.server writes the session's
// following lines into a file up to ":EOF".

#include "ko_test/e2e_helpers.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace ko_test;

namespace {

// Sends the command and the text lines and returns the reply.
std::string write_text(TcpClient &c, const std::string &command,
                       const std::vector<std::string> &lines) {
    c.send_line(command);
    for (const std::string &l : lines) c.send_line(l);
    return crlf_to_lf(c.read_until());
}

TEST(AsciiWriteE2e, TheLinesUpToEofBecomeTheFile) {
    TempDir work;
    ServerProcess srv(KO_SERVER_PATH, {}, in_folder(work.path()));
    auto c = srv.connect();
    EXPECT_EQ(
        write_text(*c, "ascii write file 'notes.txt'",
                   {"first line", "  second, with 'quotes' and :EOF inside", ":EOF ", "", ":EOF"}),
        "* 0\n> ");
    EXPECT_EQ(read_file(work / "notes.txt"),
              "first line\n  second, with 'quotes' and :EOF inside\n:EOF \n\n");
    // A second write replaces the file; an empty text makes an empty file.
    EXPECT_EQ(write_text(*c, "ascii write file 'notes.txt'", {"only", ":EOF"}), "* 0\n> ");
    EXPECT_EQ(read_file(work / "notes.txt"), "only\n");
    EXPECT_EQ(write_text(*c, "ascii write file 'notes.txt'", {":EOF"}), "* 0\n> ");
    EXPECT_EQ(read_file(work / "notes.txt"), "");
    // A file that cannot be made: the text is still taken up to its end and
    // none of it runs as a command.
    EXPECT_EQ(
        write_text(*c, "ascii write file 'no/such/folder/f.txt'", {"echo 'must not run'", ":EOF"}),
        "! Cannot open file no/such/folder/f.txt: No such file or directory\n* -1\n> ");
    EXPECT_EQ(c->command("1"), "* 1\n");
}

// A text ends at ":EOF" or where the client ended its input (all it sent is
// the file); a client that leaves before (its connection reset) leaves the
// old file as it was.
TEST(AsciiWriteE2e, AClientThatLeavesBeforeItsTextEndsKeepsTheOldFile) {
    TempDir work;
    write_file(work / "kept.txt", "old text\n");
    ServerProcess srv(KO_SERVER_PATH, {"-log"}, in_folder(work.path()));
    {
        auto c = srv.connect();
        c->send_line("ascii write file 'kept.txt'");
        ASSERT_TRUE(srv.process().wait_for_output("ascii write file 'kept.txt'", 10s));
        c->send_line("half of it");
        // The command has read the line.
        ASSERT_TRUE(srv.process().wait_for_output(": half of it\n", 10s));
        c->reset();
    }
    ASSERT_TRUE(srv.process().wait_for_output("Disconnected", 10s));
    EXPECT_EQ(read_file(work / "kept.txt"), "old text\n");
    auto c = srv.connect();
    c->send_raw("ascii write file 'kept.txt'\r\nall it sent\r\n");
    c->end_input();
    EXPECT_EQ(crlf_to_lf(read_all(c->fd(), 20s)), "* 0\n> ");
    EXPECT_EQ(read_file(work / "kept.txt"), "all it sent\n");
    // Nothing of the writes is left beside the file.
    EXPECT_EQ(names_in(work.path()), std::vector<std::string>{"kept.txt"});
}

} // namespace
