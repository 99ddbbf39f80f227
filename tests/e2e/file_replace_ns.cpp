// Every ko.server command that writes a named file afresh, onto an existing
// file: on a full file system the old file keeps its bytes and nothing else
// is left in the folder; with room the file is replaced whole and keeps its
// mode bits; in a folder that cannot be written the error line names the
// file and the system's reason.  The folders are small tmpfs mounts of a
// private mount namespace (root only; skipped elsewhere).

#include "ko_test/e2e_helpers.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include "../klv3/private_shm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

using namespace ko_test;
namespace fs = std::filesystem;

namespace {

// A writer: its command lines with "@" for the file's name (one reply, to
// the last), and the result line of its failure.
struct Writer {
    const char *name;
    std::vector<std::string> lines;
    const char *failed = "* -1\n";
};

std::string with_file(std::string line, const std::string &file) {
    for (std::size_t at; (at = line.find('@')) != std::string::npos;) line.replace(at, 1, file);
    return line;
}

// Fills the file system of `dir` with one file of the test's own.
void fill(const fs::path &dir) {
    const fs::path filler = dir / "filler";
    const int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
    struct statvfs s {};
    ASSERT_EQ(::statvfs(dir.c_str(), &s), 0);
    EXPECT_EQ(s.f_bavail, 0u);
}

class FileReplace : public ::testing::Test {
  protected:
    void TearDown() override {
        c.reset();
        srv.reset();
        for (const fs::path &m : mounts) ::umount2(m.c_str(), MNT_DETACH);
    }
    // A tmpfs of `size` on a fresh folder.
    fs::path small_folder(const char *name, const char *size) {
        const fs::path p = work.path() / name;
        fs::create_directory(p);
        const std::string options = std::string("size=") + size;
        if (::mount("tmpfs", p.c_str(), "tmpfs", 0, options.c_str()) != 0) return {};
        mounts.push_back(p);
        return p;
    }
    void start() {
        srv = std::make_unique<ServerProcess>(KO_SERVER_PATH);
        c = srv->connect();
        ASSERT_EQ(c->command("module create 'src' 64 64 header"), "* 0\n");
        ASSERT_EQ(c->command("test open 20 20 1 long"), "* 0\n");
    }
    // Runs the writer's lines; its reply.
    std::string run(const Writer &w, const std::string &file) {
        for (const std::string &l : w.lines) c->send_line(with_file(l, file));
        std::string reply = crlf_to_lf(c->read_until());
        if (reply.ends_with("> ")) reply.resize(reply.size() - 2);
        return reply;
    }

    TempDir work;
    std::vector<fs::path> mounts;
    std::unique_ptr<ServerProcess> srv;
    std::unique_ptr<TcpClient> c;

    const std::vector<Writer> writers = {
        {"module save", {"module save 'src' '@'"}},
        {"module save raw", {"module save 'src' '@' raw"}},
        {"read", {"read 0 0 0 20 20 1 from 0 raw to-local-file '@'"}},
        {"read ascii", {"read 0 0 0 20 20 1 from 0 to-local-file '@'"}},
        {"read gel", {"read 0 0 0 20 20 1 from 0 gel to-local-file '@'"}},
        {"ascii write file", {"ascii write file '@'", "new line", ":EOF"}},
        {"printf file", {"printf 'new %d' 7 file '@'"}, "* \"ERROR\"\n"},
        {"maths search-outliers", {"maths search-outliers 0 0 0 0 19 19 0 '@' below 1e9 quiet"}},
    };
};

TEST_F(FileReplace, EveryWriterKeepsTheOldFileOnAFullDiskAndReplacesItWholeWithRoom) {
    KO_REQUIRE_PRIVATE_SHM("64m");
    const fs::path dir = small_folder("small", "256k");
    if (dir.empty()) GTEST_SKIP() << "tmpfs: " << std::strerror(errno);
    start();
    const fs::path keep = dir / "keep.txt";
    const std::string old = "old bytes that must stay\n";
    for (const Writer &w : writers) {
        SCOPED_TRACE(w.name);
        write_file(keep, old);
        ASSERT_EQ(::chmod(keep.c_str(), 0604), 0);
        fill(dir);
        const std::string reply = run(w, keep.string());
        EXPECT_TRUE(has_error_line(reply)) << reply;
        EXPECT_NE(reply.find(keep.string()), std::string::npos) << reply;
        EXPECT_NE(reply.find(std::strerror(ENOSPC)), std::string::npos) << reply;
        EXPECT_EQ(result_line(reply), w.failed) << reply;
        EXPECT_EQ(read_file(keep), old);
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"filler", "keep.txt"}));

        // With room: the new file whole in the old one's place, its mode kept.
        fs::remove(dir / "filler");
        const std::string done = run(w, keep.string());
        EXPECT_FALSE(has_error_line(done)) << done;
        EXPECT_NE(result_line(done), w.failed) << done;
        const std::string now = read_file(keep);
        EXPECT_NE(now, old);
        EXPECT_FALSE(now.empty());
        struct stat st {};
        ASSERT_EQ(::stat(keep.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0604u);
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"keep.txt"});
    }
    EXPECT_EQ(c->command("42"), "* 42\n");
}

TEST_F(FileReplace, AFolderThatCannotBeWrittenIsNamedWithTheReason) {
    KO_REQUIRE_PRIVATE_SHM("64m");
    const fs::path dir = small_folder("ro", "64k");
    if (dir.empty()) GTEST_SKIP() << "tmpfs: " << std::strerror(errno);
    write_file(dir / "keep.txt", "old\n");
    ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    start();
    for (const Writer &w : writers) {
        SCOPED_TRACE(w.name);
        for (const char *name : {"keep.txt", "new.txt"}) {
            const std::string file = (dir / name).string();
            const std::string reply = run(w, file);
            EXPECT_TRUE(has_error_line(reply)) << reply;
            EXPECT_NE(reply.find(file), std::string::npos) << reply;
            EXPECT_NE(reply.find(std::strerror(EROFS)), std::string::npos) << reply;
            EXPECT_EQ(result_line(reply), w.failed) << reply;
        }
        EXPECT_EQ(read_file(dir / "keep.txt"), "old\n");
    }
    EXPECT_EQ(c->command("42"), "* 42\n");
}

// A name that is a symbolic link is written through it, as the shell's `>`
// writes: the link's target in another folder gets the data and keeps its
// mode, a dangling link makes its target, a link to /dev/null sends the
// data nowhere; nothing is left beside the target.
TEST_F(FileReplace, EveryWriterWritesThroughALinkToItsTarget) {
    KO_REQUIRE_PRIVATE_SHM("64m");
    const fs::path data = work.path() / "data", links = work.path() / "links";
    fs::create_directory(data);
    fs::create_directory(links);
    start();
    const fs::path target = data / "target", made = data / "made";
    fs::create_symlink("../data/target", links / "to-file");
    fs::create_symlink(made, links / "dangling");
    fs::create_symlink("/dev/null", links / "to-null");
    for (const Writer &w : writers) {
        SCOPED_TRACE(w.name);
        write_file(target, "old bytes\n");
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
        fs::remove(made);
        for (const char *link : {"to-file", "dangling", "to-null"}) {
            SCOPED_TRACE(link);
            const std::string reply = run(w, (links / link).string());
            EXPECT_FALSE(has_error_line(reply)) << reply;
            EXPECT_NE(result_line(reply), w.failed) << reply;
            EXPECT_TRUE(fs::is_symlink(links / link));
        }
        const std::string now = read_file(target);
        EXPECT_NE(now, "old bytes\n");
        EXPECT_FALSE(now.empty());
        EXPECT_EQ(read_file(made), now);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        ASSERT_EQ(::stat("/dev/null", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(names_in(data), (std::vector<std::string>{"made", "target"}));
        EXPECT_EQ(names_in(links), (std::vector<std::string>{"dangling", "to-file", "to-null"}));
    }
    EXPECT_EQ(c->command("42"), "* 42\n");
}

// A numbered save on a full disk records nothing: the index is not spent,
// the run log gets no entry for a file that does not exist, and no index or
// log of its own is left; with room, the same index is taken and logged.
TEST_F(FileReplace, ANumberedSaveOnAFullDiskSpendsNoIndexAndLogsNothing) {
    KO_REQUIRE_PRIVATE_SHM("64m");
    const fs::path dir = small_folder("runs", "256k");
    if (dir.empty()) GTEST_SKIP() << "tmpfs: " << std::strerror(errno);
    start();
    const std::string save = "module save 'src' '" + dir.string() + "' ";
    fill(dir);
    for (const char *how : {"next-file 'sfx'", "current-file 'sfx'"}) {
        SCOPED_TRACE(how);
        const std::string reply = crlf_to_lf(c->command(save + how));
        EXPECT_TRUE(has_error_line(reply)) << reply;
        EXPECT_EQ(result_line(reply), "* -1\n") << reply;
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"filler"});
    }
    fs::remove(dir / "filler");
    ASSERT_EQ(result_line(crlf_to_lf(c->command(save + "next-file 'sfx'"))), "* 0\n");
    const std::string index = read_file(dir / "index.txt");
    const std::string log = read_file(dir / "koserver.log");
    fill(dir);
    const std::string reply = crlf_to_lf(c->command(save + "next-file 'sfx'"));
    EXPECT_EQ(result_line(reply), "* -1\n") << reply;
    EXPECT_EQ(read_file(dir / "index.txt"), index);
    EXPECT_EQ(read_file(dir / "koserver.log"), log);
    EXPECT_EQ(names_in(dir),
              (std::vector<std::string>{"000_sfx", "filler", "index.txt", "koserver.log"}));
    fs::remove(dir / "filler");
    ASSERT_EQ(result_line(crlf_to_lf(c->command(save + "next-file 'sfx'"))), "* 0\n");
    EXPECT_TRUE(fs::exists(dir / "001_sfx"));
    EXPECT_EQ(read_file(dir / "koserver.log").find("File:002"), std::string::npos);
}

// The same writers in a server run as an unprivileged user, as the shell's
// `>` would write: its own 0444 file is refused with the system's reason;
// root's 0666 file in a sticky folder (which it may write but not replace)
// is written in place and keeps its owner; and on a full disk that file is
// never left partial: kept whole where the size is known beforehand, else
// left empty with a line that says its old contents are lost (or written
// whole, where the new contents fit in the room the emptied file gave).
TEST_F(FileReplace, AnUnprivilegedServerWritesOnlyWhereTheShellWouldAndNeverHalf) {
    KO_REQUIRE_PRIVATE_SHM("64m");
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
    ASSERT_EQ(::chmod(work.path().c_str(), 0755), 0);
    const fs::path dir = small_folder("shared", "256k");
    if (dir.empty()) GTEST_SKIP() << "tmpfs: " << std::strerror(errno);
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    const fs::path home = work.path() / "home";
    fs::create_directory(home);
    ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
    const fs::path wrapper = work.path() / "as-nobody";
    write_file(wrapper, std::string("#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 "
                                    "--clear-groups '") +
                            KO_SERVER_PATH + "' \"$@\"\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    srv = std::make_unique<ServerProcess>(wrapper.string(), std::vector<std::string>{},
                                          in_folder(home));
    c = srv->connect();
    ASSERT_EQ(c->command("module create 'src' 64 64 header"), "* 0\n");
    ASSERT_EQ(c->command("test open 20 20 1 long"), "* 0\n");
    const fs::path ro = dir / "ro", theirs = dir / "theirs";
    for (const Writer &w : writers) {
        SCOPED_TRACE(w.name);
        write_file(ro, "old\n");
        ASSERT_EQ(::chown(ro.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
        std::string reply = run(w, ro.string());
        EXPECT_NE(reply.find(std::strerror(EACCES)), std::string::npos) << reply;
        EXPECT_EQ(result_line(reply), w.failed) << reply;
        EXPECT_EQ(read_file(ro), "old\n");

        write_file(theirs, "old bytes\n");
        ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
        reply = run(w, theirs.string());
        EXPECT_FALSE(has_error_line(reply)) << reply;
        const std::string now = read_file(theirs);
        EXPECT_NE(now, "old bytes\n");
        EXPECT_FALSE(now.empty());
        struct stat st {};
        ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0666u);

        write_file(theirs, "old bytes\n");
        fill(dir);
        reply = run(w, theirs.string());
        const std::string after = read_file(theirs);
        if (has_error_line(reply)) {
            EXPECT_EQ(result_line(reply), w.failed) << reply;
            EXPECT_TRUE(after == "old bytes\n" || after.empty()) << after.size() << " bytes left";
            if (after.empty())
                EXPECT_NE(reply.find("its old contents are lost"), std::string::npos) << reply;
        } else {
            // It fitted in the room the emptied file gave back: whole.
            EXPECT_NE(result_line(reply), w.failed) << reply;
            EXPECT_EQ(after, now);
        }
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"filler", "ro", "theirs"}));
        fs::remove(dir / "filler");
    }
    EXPECT_EQ(c->command("42"), "* 42\n");
}

// A FIFO whose reader holds it open and never reads: its pipe is full, so
// every writer meets a reader that takes nothing.  Each fails within the
// stall bound with an error line that names the file and what its reader
// did; another session waiting meanwhile is served; nothing is left beside
// the FIFO.
TEST_F(FileReplace, AFifoWhoseReaderTakesNothingFailsEveryWriterWithinTheBound) {
    KO_REQUIRE_PRIVATE_SHM("64m");
    start();
    const fs::path fifo = work.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const ko::unique_fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const ko::unique_fd filler(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader && filler);
    const std::string block(4096, 'f');
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    auto other = srv->connect();
    for (const Writer &w : writers) {
        if (std::string_view(w.name) == "read ascii" || std::string_view(w.name) == "module save")
            continue; // the same writes as the others: each costs the bound
        SCOPED_TRACE(w.name);
        const auto start = std::chrono::steady_clock::now();
        for (const std::string &l : w.lines) c->send_line(with_file(l, fifo.string()));
        // Waits behind the writer, then is served.
        EXPECT_EQ(other->command("42", 60s), "* 42\n");
        std::string reply = crlf_to_lf(c->read_until("> ", 60s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
        EXPECT_NE(reply.find("! "), std::string::npos) << reply;
        EXPECT_NE(reply.find(fifo.string()), std::string::npos) << reply;
        EXPECT_NE(reply.find("its reader took nothing for 5 s"), std::string::npos) << reply;
        EXPECT_EQ(result_line(reply.substr(0, reply.size() - 2)), w.failed) << reply;
    }
    EXPECT_EQ(names_in(work.path()), std::vector<std::string>{"fifo"});
}

// ^C ends a write that waits for a FIFO's reader at once: the line says it
// stopped, not that the reader took nothing.
TEST_F(FileReplace, CtrlCEndsAWriteThatWaitsForAFifo) {
    KO_REQUIRE_PRIVATE_SHM("64m");
    start();
    const fs::path fifo = work.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const ko::unique_fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    const int room = ::fcntl(reader.get(), F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    ASSERT_EQ(c->command("test open 300 300 1 long"), "* 1\n");
    c->send_line("read 0 0 0 300 300 1 from 1 raw to-local-file '" + fifo.string() + "'");
    // The pipe full: the server waits for its reader.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    for (int queued = 0; queued < room;) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << queued << " of " << room;
        ASSERT_EQ(::ioctl(reader.get(), FIONREAD, &queued), 0);
        if (queued < room) ::usleep(10000);
    }
    c->send_raw("\x03");
    const std::string reply = crlf_to_lf(c->read_until("> ", 60s));
    EXPECT_NE(reply.find("! Error writing to local file '" + fifo.string() + "': stopped"),
              std::string::npos)
        << reply;
    EXPECT_TRUE(reply.ends_with("* -1\n> ")) << reply;
    EXPECT_EQ(c->command("42"), "* 42\n");
}

// Every long write asks the stop question as it goes (a save and a read in
// the column format between blocks, a search for outliers between rows):
// ^C ends it with a STOPPED line and -1, and the file it was making goes.
TEST_F(FileReplace, CtrlCStopsALongWriteAndLeavesNoFile) {
    KO_REQUIRE_PRIVATE_SHM("64m");
    start();
    ASSERT_EQ(c->command("module create 'big' 2000 2000 header"), "* 0\n");
    ASSERT_EQ(c->command("module open 'big' header"), "* 1\n");
    const fs::path dir = work.path() / "out";
    fs::create_directory(dir);
    for (const char *line : {"module save 'big' '@' asc-col",
                             "read 0 0 0 2000 2000 1 from 1 asc-col to-local-file '@'",
                             "maths search-outliers 1 0 0 0 1999 1999 0 '@' below 1e9 quiet"}) {
        SCOPED_TRACE(line);
        c->send_line(with_file(line, (dir / "o.asc").string()));
        // The new file beside the old name is being written.
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        for (bool writing = false; !writing;) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up);
            for (const fs::directory_entry &e : fs::directory_iterator(dir))
                writing = writing || (e.is_regular_file() && e.file_size() > 0);
            if (!writing) ::usleep(10000);
        }
        c->send_raw("\x03");
        const std::string reply = crlf_to_lf(c->read_until("> ", 60s));
        EXPECT_NE(reply.find("! STOPPED"), std::string::npos) << reply;
        EXPECT_TRUE(reply.ends_with("* -1\n> ")) << reply;
        EXPECT_TRUE(names_in(dir).empty());
    }
    EXPECT_EQ(c->command("42"), "* 42\n");
}

// Under a file-size limit (set on the server's process) a write past it
// fails with the file named and the limit's reason, the new file goes and
// the old one stays; a module that cannot grow to its size is refused.
// The server lives on.
TEST_F(FileReplace, AFileSizeLimitFailsTheWriteNotTheServer) {
    KO_REQUIRE_PRIVATE_SHM("64m");
    const fs::path wrapper = work.path() / "limited";
    write_file(wrapper, std::string("#!/bin/sh\nexec prlimit --fsize=512000:512000 '") +
                            KO_SERVER_PATH + "' \"$@\"\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    const fs::path dir = work.path() / "out";
    fs::create_directory(dir);
    srv = std::make_unique<ServerProcess>(wrapper.string());
    c = srv->connect();
    ASSERT_EQ(c->command("module create 'm' 300 300 header"), "* 0\n");
    const fs::path big = dir / "big.bin";
    write_file(big, "old\n");
    for (const std::string &line :
         {"module save 'm' '" + big.string() + "' double",
          "read 0 0 0 300 300 1 from 0 double to-local-file '" + big.string() + "'"}) {
        SCOPED_TRACE(line);
        if (line.starts_with("read")) {
            ASSERT_EQ(c->command("module open 'm' header"), "* 0\n");
        }
        const std::string reply = crlf_to_lf(c->command(line));
        EXPECT_NE(reply.find(big.string()), std::string::npos) << reply;
        EXPECT_NE(reply.find("! "), std::string::npos) << reply;
        EXPECT_NE(reply.find(std::strerror(EFBIG)), std::string::npos) << reply;
        EXPECT_EQ(result_line(reply), "* -1\n") << reply;
        EXPECT_EQ(read_file(big), "old\n");
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"big.bin"});
    }
    const std::string refused = crlf_to_lf(c->command("module create 'n' 400 400 header"));
    EXPECT_TRUE(has_error_line(refused)) << refused;
    EXPECT_NE(refused.find("file-size limit"), std::string::npos) << refused;
    EXPECT_EQ(result_line(refused), "* -1\n") << refused;
    EXPECT_EQ(c->command("42"), "* 42\n");
}

// An append is made as the shell's `>>` makes it: through a link to its
// target, a dangling link making it, a link to /dev/null written; and a
// file a read or a save makes has the mode the shell's `>` gives (0644
// less the creation mask).
TEST_F(FileReplace, AppendsFollowLinksAndNewFilesHaveTheShellsMode) {
    KO_REQUIRE_PRIVATE_SHM("64m");
    const fs::path data = work.path() / "data", links = work.path() / "links";
    fs::create_directory(data);
    fs::create_directory(links);
    start();
    fs::create_symlink("../data/target", links / "to-file");
    fs::create_symlink(data / "made", links / "dangling");
    fs::create_symlink("/dev/null", links / "to-null");
    const std::vector<Writer> appenders = {
        {"printf append", {"printf 'new %d' 7 file '@' append"}, "* \"ERROR\"\n"},
        {"maths search-outliers append",
         {"maths search-outliers 0 0 0 0 19 19 0 '@' below 1e9 quiet append"}},
    };
    for (const Writer &w : appenders) {
        SCOPED_TRACE(w.name);
        write_file(data / "target", "old bytes\n");
        fs::remove(data / "made");
        for (const char *link : {"to-file", "dangling", "to-null"}) {
            SCOPED_TRACE(link);
            const std::string reply = run(w, (links / link).string());
            EXPECT_FALSE(has_error_line(reply)) << reply;
            EXPECT_NE(result_line(reply), w.failed) << reply;
        }
        const std::string now = read_file(data / "target");
        EXPECT_TRUE(now.starts_with("old bytes\n") && now.size() > 10) << now;
        EXPECT_FALSE(read_file(data / "made").empty());
        EXPECT_EQ(names_in(links), (std::vector<std::string>{"dangling", "to-file", "to-null"}));
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const std::string &line :
         {std::string("module save 'src' '@'"),
          std::string("read 0 0 0 20 20 1 from 0 raw to-local-file '@'")}) {
        SCOPED_TRACE(line);
        fs::remove(data / "new");
        EXPECT_EQ(result_line(crlf_to_lf(c->command(with_file(line, (data / "new").string())))),
                  "* 0\n");
        struct stat st {};
        ASSERT_EQ(::stat((data / "new").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);
    }
}

} // namespace
