// The opener of files named by users, on real files of every kind: none of
// its opens waits, each refuses what it cannot use before anything is
// changed, and each makes only what it should.

#include "common/user_file.h"

#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ko_test::names_in;

enum Kind { missing, regular, fifo, device, directory, dangling, unreadable };

fs::path make(const fs::path &dir, Kind k) {
    const fs::path p = dir / ("k" + std::to_string(k));
    if (k == regular) ko_test::write_file(p, "old\n");
    if (k >= fifo) ko_test::make_special_file(p, static_cast<ko_test::SpecialFile>(k - fifo));
    return p;
}

TEST(UserFile, EveryOpenerRefusesWhatItCannotUseWithoutWaiting) {
    ko_test::TempDir dir;
    // For each kind: whether reading whole, appending and updating take it,
    // and the errno of a refusal.
    const struct {
        Kind kind;
        int read_errno, log_errno; // 0: taken
    } cases[] = {
        {missing, ENOENT, 0},        {regular, 0, 0},
        {fifo, EINVAL, ENXIO},       {device, EINVAL, EINVAL},
        {directory, EISDIR, EISDIR}, {dangling, ENOENT, ENOENT},
        {unreadable, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        const fs::path p = make(dir.path(), c.kind);
        const auto t0 = std::chrono::steady_clock::now();
        std::string why;
        errno = 0;
        ko::unique_fd r = ko::open_regular_file(p.c_str(), why);
        EXPECT_EQ(bool(r), c.read_errno == 0) << why;
        if (!r) EXPECT_EQ(errno, c.read_errno) << why;
        ko::unique_fd l = ko::open_log_file(p.c_str(), why);
        EXPECT_EQ(bool(l), c.log_errno == 0) << why;
        if (!l) EXPECT_EQ(errno, c.log_errno) << why;
        // An update open takes a FIFO's other end itself: refused by kind.
        ko::unique_fd u = ko::open_update_file(p.c_str(), why);
        EXPECT_EQ(bool(u), c.log_errno == 0) << why;
        if (!u && c.kind != fifo) EXPECT_EQ(errno, c.log_errno) << why;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        // Only a missing name is created; nothing through a dangling link.
        EXPECT_EQ(fs::exists(p), c.kind != dangling);
        EXPECT_FALSE(fs::exists(p.string() + ".missing"));
        if (c.kind == regular) EXPECT_EQ(ko_test::read_file(p), "old\n");
    }
}

TEST(UserFile, AWholeReadFailsOnAReadErrorAndOnAFileTooLarge) {
    ko_test::TempDir dir;
    std::string text, why;
    EXPECT_FALSE(ko::read_regular_file(make(dir.path(), unreadable).c_str(), text, why));
    EXPECT_FALSE(why.empty());
    const fs::path big = dir.path() / "big";
    ko_test::write_file(big, std::string(100, 'x'));
    EXPECT_FALSE(ko::read_regular_file(big.c_str(), text, why, 99));
    EXPECT_EQ(why, "is larger than 99 bytes");
    ASSERT_TRUE(ko::read_regular_file(big.c_str(), text, why, 100)) << why;
    EXPECT_EQ(text, std::string(100, 'x'));
}

TEST(UserFile, AnOutputFileReplacesLinksWritesDevicesInPlaceAndKeepsWhenAsked) {
    ko_test::TempDir dir;
    // A link is replaced by a new file; its target stays as it was.
    const fs::path target = dir.path() / "target";
    ko_test::write_file(target, "keep\n");
    const fs::path link = dir.path() / "link";
    fs::create_symlink(target, link);
    ko::replacement_file out(link.c_str());
    ASSERT_TRUE(out);
    EXPECT_FALSE(out.in_place());
    ASSERT_TRUE(out.commit());
    EXPECT_EQ(fs::symlink_status(link).type(), fs::file_type::regular);
    EXPECT_EQ(ko_test::read_file(target), "keep\n");
    // A FIFO without a reader is refused at once; a directory always.
    errno = 0;
    EXPECT_FALSE(ko::replacement_file(make(dir.path(), fifo).c_str()));
    EXPECT_EQ(errno, ENXIO);
    ko::replacement_file d(make(dir.path(), directory).c_str());
    EXPECT_FALSE(d);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(d.why(), "is a directory");
    // Without replace an existing file is never touched.
    EXPECT_FALSE(ko::replacement_file(target.c_str(), 0644, false));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ko_test::read_file(target), "keep\n");
    EXPECT_TRUE(ko::replacement_file((dir.path() / "new").c_str(), 0644, false));
}

// The names in a folder, sorted.
TEST(ReplacementFile, TheOldFileStaysUntilTheNewOneIsWholeAndKeepsItsMode) {
    ko_test::TempDir dir;
    const fs::path p = dir / "data.txt";
    ko_test::write_file(p, "old bytes\n");
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    {
        ko::replacement_file f(p.c_str());
        ASSERT_TRUE(f) << f.why();
        EXPECT_FALSE(f.in_place());
        std::FILE *s = f.stream("w");
        ASSERT_NE(s, nullptr);
        std::fputs("new", s);
        std::fflush(s);
        // Written, not yet committed: readers still see the old file whole.
        EXPECT_EQ(ko_test::read_file(p), "old bytes\n");
        EXPECT_EQ(names_in(dir.path()).size(), 2u);
        ASSERT_TRUE(f.commit()) << f.why();
    }
    EXPECT_EQ(ko_test::read_file(p), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.txt"});
    struct stat after {};
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_NE(after.st_ino, before.st_ino); // a new file, not the old one rewritten

    // Given up (no commit, or discard): the old file as it was, nothing else.
    for (bool explicit_discard : {false, true}) {
        ko::replacement_file f(p.c_str());
        ASSERT_TRUE(f);
        ASSERT_EQ(::write(f.fd(), "partial", 7), 7);
        if (explicit_discard) f.discard();
        f = ko::replacement_file();
        EXPECT_EQ(ko_test::read_file(p), "new");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.txt"});
    }

    // A new name gets the mode asked for; without replace an existing name
    // made meanwhile is kept and the new file removed.
    const fs::path fresh = dir / "fresh";
    ko::replacement_file f(fresh.c_str(), 0600, false);
    ASSERT_TRUE(f);
    EXPECT_FALSE(fs::exists(fresh));
    ko_test::write_file(fresh, "theirs");
    EXPECT_FALSE(f.commit());
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ko_test::read_file(fresh), "theirs");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"data.txt", "fresh"}));
    fs::remove(fresh);
    ko::replacement_file g(fresh.c_str(), 0600);
    ASSERT_TRUE(g.commit());
    ASSERT_EQ(::stat(fresh.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
}

// A file-size limit makes the writes fail part-way, as a full disk does.
TEST(ReplacementFile, AFailedWriteOrCloseKeepsTheOldFileAndLeavesNothingElse) {
    ko_test::TempDir dir;
    const fs::path p = dir / "data.bin";
    ko_test::write_file(p, "old");
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit lim = old_limit;
    lim.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    {
        // The last buffered data fail only at the commit.
        ko::replacement_file f(p.c_str());
        std::FILE *s = f.stream("wb");
        ASSERT_NE(s, nullptr);
        const std::string block(3000, 'x');
        std::fwrite(block.data(), 1, block.size(), s);
        std::fwrite(block.data(), 1, block.size(), s);
        EXPECT_FALSE(f.commit());
        EXPECT_EQ(errno, EFBIG);
        EXPECT_FALSE(f.why().empty());
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(ko_test::read_file(p), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.bin"});
}

// Root passes every permission check: the writer runs as an unprivileged
// user (a child process) where the test runs as root.
TEST(ReplacementFile, WithoutRoomForANewFileTheOldOneIsWrittenInPlace) {
    ko_test::TempDir dir;
    const fs::path ro = dir / "ro";
    fs::create_directory(ro);
    const fs::path p = ro / "data.txt";
    ko_test::write_file(p, "old");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(ro.c_str(), 0555), 0); // no new file can be made here
    ASSERT_EQ(::chmod(p.c_str(), 0666), 0);  // but the old one can be written
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        {
            ko::replacement_file f(p.c_str());
            if (!f || !f.in_place()) ::_exit(11);
            if (::write(f.fd(), "part", 4) != 4) ::_exit(12);
        } // given up: left empty, not partial
        if (ko_test::read_file(p) != "") ::_exit(13);
        ko::replacement_file f(p.c_str());
        if (::write(f.fd(), "new", 3) != 3 || !f.commit()) ::_exit(14);
        // A new name cannot be made at all: the reason is the system's.
        ko::replacement_file g((ro / "other").c_str());
        if (g || errno != EACCES || g.why() != std::strerror(EACCES)) ::_exit(15);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ko_test::read_file(p), "new");
    ASSERT_EQ(::chmod(ro.c_str(), 0755), 0);
}

} // namespace
