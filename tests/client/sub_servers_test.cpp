// The pieces both programs' sub-server tables share: the rows from
// ko.clients.ini (read in pieces of 255 characters, each a line), and the
// transfers over a data connection (all, a peer that closes early, ^C).

#include "client/sub_servers.h"

#include "ko_test/tempdir.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// Checks how the sub-server table is loaded from ko.clients.ini and how bytes move over a data
// connection. Loader cases go through load(), which gives each text its own folder and collects
// the announcement in said and the errors from stderr. Transfer cases use a connected socket pair
// and set sv_quit to stand for ^C. said, the working directory and sv_quit are shared by the whole
// process, so each is cleared or put back.
extern std::atomic<int> sv_quit;

using namespace ko_test;

namespace {

std::string said;
void say(const char *line) {
    said += line;
}

// Keys and defaults match by position: lux sets row 0, vyld row 1. A row that no line sets keeps
// its default.
constexpr std::array<const char *, 2> kKeys = {"lux", "vyld"};
const std::array<ko::SubServer, 2> kDefaults = {{{"Lux", "here", 1}, {"Display", "there", 2}}};

// Loads the two rows from a ko.clients.ini of `text` in a folder of its own.
int load(const std::string &text, std::array<ko::SubServer, 2> &rows, std::string &err) {
    TempDir dir;
    write_file(dir / "ko.clients.ini", text);
    const auto old = std::filesystem::current_path();
    // load_sub_servers gets no path, so the test moves to the file's folder, and has to move back
    // before dir removes it.
    std::filesystem::current_path(dir.path());
    said.clear();
    testing::internal::CaptureStderr();
    const int r = ko::load_sub_servers(rows, kDefaults, kKeys, say);
    err = testing::internal::GetCapturedStderr();
    std::filesystem::current_path(old);
    return r;
}

TEST(SubServerTable, LinesSetTheirRowsAndAWrongLineIsNamedByItsNumber) {
    const struct {
        const char *what;
        std::string text;
        int result;
        const char *lux_host, *error;
    } cases[] = {
        {"a key in capitals, a comment", "# c\nLUX = 'a host' 7 # c\n", 0, "a host", ""},
        {"a last line without its end", "\nlux = far 9", 0, "far", ""},
        {"an unknown key", "lux = far 9\nmotors = x 1\n", -1, "far",
         "Error in ini-file ko.clients.ini at line 2."},
        {"a line longer than a piece is two lines",
         "# " + std::string(300, 'c') + "\nlux = far 9\n", -1, "here",
         "Error in ini-file ko.clients.ini at line 2."},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        std::array<ko::SubServer, 2> rows;
        std::string err;
        EXPECT_EQ(load(k.text, rows, err), k.result);
        EXPECT_EQ(said, "Configuring sub-servers from file ko.clients.ini.\n");
        EXPECT_EQ(rows[0].host, k.lux_host);
        EXPECT_EQ(rows[0].name, "Lux");
        EXPECT_EQ(rows[1].host, "there");
        EXPECT_NE(err.find(k.error), std::string::npos) << err;
    }
}

// A connected pair of sockets: [0] the data connection, [1] its peer.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

TEST(SubServerData, MovesAllEndsShortWhenThePeerClosesAndStopsAtCtrlC) {
    {
        Pair p;
        const std::string sent(200000, 'x');
        std::vector<char> got(sent.size());
        // 200000 bytes may not fit in the socket's buffer, so the sender has its own thread; on a
        // single thread send_data could block with nobody reading.
        std::thread peer([&] { ko::send_data(p.fd[1], sent.data(), sent.size()); });
        const ko::DataMoved m = ko::receive_data(p.fd[0], got.data(), got.size());
        peer.join();
        EXPECT_EQ(m.bytes, sent.size());
        EXPECT_EQ(m.error, 0);
        EXPECT_EQ(std::string(got.begin(), got.end()), sent);
    }
    {
        Pair p;
        // The three bytes stay readable after the close, so receive_data returns 3 of 10 without
        // an error. The -1 stored for the closed descriptor keeps ~Pair from closing it twice.
        ASSERT_EQ(::write(p.fd[1], "abc", 3), 3);
        ::close(std::exchange(p.fd[1], -1));
        char buf[10];
        const ko::DataMoved m = ko::receive_data(p.fd[0], buf, sizeof buf);
        EXPECT_EQ(m.bytes, 3u);
        EXPECT_EQ(m.error, 0);
    }
    {
        // A silent peer: ^C ends the wait long before the reply time.
        Pair p;
        sv_quit = 1;
        char buf[10];
        const auto start = std::chrono::steady_clock::now();
        const ko::DataMoved m = ko::receive_data(p.fd[0], buf, sizeof buf);
        // Reset before the checks, so that later transfers are not cancelled too.
        sv_quit = 0;
        EXPECT_EQ(m.error, ECANCELED);
        EXPECT_LT(std::chrono::steady_clock::now() - start, ko_test::late(std::chrono::seconds(0)));
    }
}

} // namespace
