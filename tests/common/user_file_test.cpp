// The opener of files named by users, on real files of every kind: none of
// its opens waits, each refuses what it cannot use before anything is
// changed, and each makes only what it should.

#include "common/user_file.h"

#include "ko_test/tempdir.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using ko_test::names_in;

// Writes past `bytes` fail (EFBIG, as a full disk fails them) while it
// lives; SIGXFSZ is ignored meanwhile.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
        rlimit lim{};
        if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
        lim = old_;
        lim.rlim_cur = bytes;
        set_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() {
        if (set_) ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, handler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    bool set() const { return set_; }

  private:
    rlimit old_{};
    bool set_ = false;
    void (*handler_)(int);
};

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
        if (!r) {
            EXPECT_EQ(errno, c.read_errno) << why;
        }
        ko::unique_fd l = ko::open_log_file(p.c_str(), why);
        EXPECT_EQ(bool(l), c.log_errno == 0) << why;
        if (!l) {
            EXPECT_EQ(errno, c.log_errno) << why;
        }
        // An update open takes a FIFO's other end itself: refused by kind.
        ko::unique_fd u = ko::open_update_file(p.c_str(), why);
        EXPECT_EQ(bool(u), c.log_errno == 0) << why;
        if (!u && c.kind != fifo) {
            EXPECT_EQ(errno, c.log_errno) << why;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, ko_test::late(std::chrono::seconds(0)));
        // Only a missing name is created; nothing through a dangling link.
        EXPECT_EQ(fs::exists(p), c.kind != dangling);
        EXPECT_FALSE(fs::exists(p.string() + ".missing"));
        if (c.kind == regular) {
            EXPECT_EQ(ko_test::read_file(p), "old\n");
        }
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

TEST(UserFile, AnOutputFileWritesThroughLinksWritesDevicesInPlaceAndKeepsWhenAsked) {
    ko_test::TempDir dir;
    // A link is followed: its target gets the data, the link stays.
    const fs::path target = dir.path() / "target";
    ko_test::write_file(target, "keep\n");
    const fs::path link = dir.path() / "link";
    fs::create_symlink(target, link);
    ko::replacement_file out(link.c_str());
    ASSERT_TRUE(out);
    EXPECT_FALSE(out.in_place());
    ASSERT_EQ(::write(out.fd(), "new\n", 4), 4);
    ASSERT_TRUE(out.commit());
    EXPECT_EQ(fs::symlink_status(link).type(), fs::file_type::symlink);
    EXPECT_EQ(ko_test::read_file(target), "new\n");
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
    EXPECT_EQ(ko_test::read_file(target), "new\n");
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

// An append that fails part-way (a file-size limit, as a full disk) leaves
// no file it made; a file that was there keeps what it had, and an append
// that works keeps the file it made.
TEST(OutputStream, AFailedAppendLeavesNoFileItMade) {
    ko_test::TempDir dir;
    const fs::path made = dir / "made.txt", kept = dir / "kept.txt", good = dir / "good.txt";
    ko_test::write_file(kept, "old\n");
    {
        const FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.set());
        const std::string block(6000, 'x');
        for (const fs::path &p : {made, kept}) {
            ko::output_stream f(p.c_str(), true);
            ASSERT_TRUE(f) << f.why();
            std::fwrite(block.data(), 1, block.size(), f.get());
            EXPECT_FALSE(f.commit()) << p;
            EXPECT_NE(f.error(), 0) << p;
        }
        {
            // Given up without a commit.
            ko::output_stream f((dir / "dropped.txt").c_str(), true);
            ASSERT_TRUE(f);
        }
        {
            ko::output_stream f(good.c_str(), true);
            std::fputs("line\n", f.get());
            EXPECT_TRUE(f.commit()) << f.why();
        }
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_FALSE(fs::exists(dir / "dropped.txt"));
    EXPECT_EQ(ko_test::read_file(kept).substr(0, 4), "old\n");
    EXPECT_EQ(ko_test::read_file(good), "line\n");
}

// A file-size limit makes the writes fail part-way, as a full disk does.
TEST(ReplacementFile, AFailedWriteOrCloseKeepsTheOldFileAndLeavesNothingElse) {
    ko_test::TempDir dir;
    const fs::path p = dir / "data.bin";
    ko_test::write_file(p, "old");
    {
        const FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.set());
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

// Each case: what is there before, what the writer then does.  Links are
// followed to their final target (relative ones from their own folder), as
// the shell's `>` does; the target keeps its mode, owner and other names.
TEST(ReplacementFile, ALinkIsFollowedToItsFinalTargetWhichKeepsItsModeOwnerAndLinks) {
    ko_test::TempDir dir;
    const fs::path a = dir / "a", b = dir / "b";
    fs::create_directory(a);
    fs::create_directory(b);
    const fs::path target = a / "target";
    ko_test::write_file(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    fs::create_hard_link(target, a / "hard");
    fs::create_symlink("../a/target", b / "rel");         // relative, another folder
    fs::create_symlink(b / "rel", b / "chain");           // a link to a link
    fs::create_symlink("../a/made", b / "dangling");      // names a file not there yet
    fs::create_symlink("/dev/null", b / "null");          // a device: written in place
    fs::create_symlink("../a/nofolder/x", b / "nowhere"); // its folder is missing
    struct Case {
        const char *name;
        fs::path written;
    };
    for (const Case &c : {Case{"rel", target}, Case{"chain", target}, Case{"dangling", a / "made"},
                          Case{"null", "/dev/null"}}) {
        SCOPED_TRACE(c.name);
        ko::replacement_file f((b / c.name).c_str());
        ASSERT_TRUE(f) << f.why();
        EXPECT_EQ(f.in_place(), c.written == "/dev/null");
        ASSERT_EQ(::write(f.fd(), "new", 3), 3);
        ASSERT_TRUE(f.commit()) << f.why();
        EXPECT_EQ(fs::symlink_status(b / c.name).type(), fs::file_type::symlink);
        if (c.written != "/dev/null") {
            EXPECT_EQ(ko_test::read_file(c.written), "new");
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(ko_test::read_file(a / "hard"), "old"); // another name keeps the old file
    ASSERT_EQ(::lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(names_in(a), (std::vector<std::string>{"hard", "made", "target"}));
    EXPECT_EQ(names_in(b),
              (std::vector<std::string>{"chain", "dangling", "nowhere", "null", "rel"}));
    // A log started afresh is written through the link too, in place.
    std::string why;
    {
        ko::unique_fd log = ko::open_fresh_log((b / "chain").c_str(), why);
        ASSERT_TRUE(log) << why;
        ASSERT_EQ(::write(log.get(), "log", 3), 3);
    }
    EXPECT_EQ(ko_test::read_file(target), "log");
    EXPECT_EQ(fs::symlink_status(b / "chain").type(), fs::file_type::symlink);
    // A target whose folder is missing: the system's reason; a loop: ELOOP.
    ko::replacement_file nowhere((b / "nowhere").c_str());
    EXPECT_FALSE(nowhere);
    EXPECT_EQ(nowhere.why(), std::strerror(ENOENT));
    fs::create_symlink("loop2", b / "loop1");
    fs::create_symlink("loop1", b / "loop2");
    ko::replacement_file loop((b / "loop1").c_str());
    EXPECT_FALSE(loop);
    EXPECT_EQ(errno, ELOOP);
}

// Runs `body` in a child as the unprivileged user 65534 (as the test itself
// where it is not root): its exit status, 0 when every check held.
int as_nobody(const std::function<int()> &body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// What the writer may do is what the shell's `>` may: a file it may not
// open for writing is refused with the system's reason; a file it may
// write but not replace as it is (of another user, in a sticky folder) is
// written in place.  Root may write every file, and replaces it keeping its
// owner.
TEST(ReplacementFile, AFileIsWrittenOnlyWhereTheWriterMayWriteItAndKeepsItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of two users";
    ko_test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path own = dir / "own", open = dir / "open", sticky = dir / "sticky";
    for (const fs::path &d : {own, open, sticky}) fs::create_directory(d);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    struct Case {
        const char *name;
        fs::path file;
        uid_t owner;
        mode_t mode;
        int refused;   // errno of the refusal as nobody, 0 when written
        bool in_place; // as nobody
    };
    const std::vector<Case> cases = {
        {"own 0444 file", own / "ro", 65534, 0444, EACCES, false},
        {"root's 0644 file, open folder", open / "theirs", 0, 0644, EACCES, false},
        {"root's 0666 file, open folder", open / "shared", 0, 0666, 0, true},
        {"root's 0666 file, sticky folder", sticky / "shared", 0, 0666, 0, true},
        {"own 0600 file, sticky folder", sticky / "mine", 65534, 0600, 0, false},
    };
    for (const Case &c : cases) {
        ko_test::write_file(c.file, "old");
        ASSERT_EQ(::chown(c.file.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(c.file.c_str(), c.mode), 0);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int status = as_nobody([&] {
            ko::replacement_file f(c.file.c_str());
            if (c.refused)
                return f || errno != c.refused || f.why() != std::strerror(c.refused) ? 1 : 0;
            if (!f || f.in_place() != c.in_place) return 2;
            if (::write(f.fd(), "new", 3) != 3 || !f.commit()) return 3;
            return 0;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ko_test::read_file(c.file), c.refused ? "old" : "new");
        struct stat st {};
        ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    // Root writes them all, each replaced and keeping owner and mode.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ko::replacement_file f(c.file.c_str());
        ASSERT_TRUE(f) << f.why();
        EXPECT_FALSE(f.in_place());
        ASSERT_EQ(::write(f.fd(), "root", 4), 4);
        ASSERT_TRUE(f.commit()) << f.why();
        EXPECT_EQ(ko_test::read_file(c.file), "root");
        struct stat st {};
        ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
}

// A file written in place that fails is left empty, never partial, and the
// reason says that its old contents are lost; given the size to be
// written, one that cannot fit is refused before anything is emptied.
TEST(ReplacementFile, AFileWrittenInPlaceIsLeftEmptyNeverPartialAndTooBigIsRefusedFirst) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    ko_test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path sticky = dir / "sticky";
    fs::create_directory(sticky);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const fs::path p = sticky / "shared";
    ko_test::write_file(p, "old contents");
    ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
    const int status = as_nobody([&] {
        {
            // Far more than any disk holds: refused, the old file kept.
            ko::replacement_file f(p.c_str(), 0644, true, 1LL << 60);
            if (f || errno != ENOSPC || f.why().find("the old file is kept") == std::string::npos)
                return 1;
            if (ko_test::read_file(p) != "old contents") return 2;
        }
        // The writes fail part-way (a file-size limit, as a full disk): the
        // buffered data that fail only at the commit leave nothing behind.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
        ko::replacement_file f(p.c_str(), 0644, true, 100);
        if (!f || !f.in_place()) return 4;
        std::FILE *s = f.stream("wb");
        const std::string block(3000, 'x');
        std::fwrite(block.data(), 1, block.size(), s);
        std::fwrite(block.data(), 1, block.size(), s);
        if (f.commit() || errno != EFBIG) return 5;
        if (f.why().find(std::strerror(EFBIG)) != 0 ||
            f.why().find("old contents are lost") == std::string::npos)
            return 6;
        return ko_test::read_file(p).empty() ? 0 : 7;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ko_test::read_file(p), "");
    EXPECT_EQ(names_in(sticky), std::vector<std::string>{"shared"});
}

} // namespace

namespace {

// A FIFO with its reader held open here (never read): a writer meets a
// reader that takes nothing.
struct IdleFifo {
    explicit IdleFifo(const fs::path &p) : path(p) {
        if (::mkfifo(p.c_str(), 0600) == 0)
            reader.reset(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    fs::path path;
    ko::unique_fd reader;
};

// The stop question answers "stop" while it lives (restored after).
bool always_stop() {
    return true;
}
struct StopAsked {
    StopAsked() : before(ko::install_stop_question(always_stop)) {}
    ~StopAsked() { ko::install_stop_question(before); }
    ko::StopQuestion before;
};

} // namespace

// A FIFO whose reader takes nothing is written within the stall bound, as
// stream and as descriptor: the write fails with ETIMEDOUT and a reason
// that says what the reader did; a reader that has gone fails it with
// EPIPE (no signal) and a stop ends it at once.  Nothing is left beside
// the FIFO.
TEST(ReplacementFile, AFifoIsWrittenWithinItsBoundAndNeverPastAStop) {
    ko::ignore_write_signals();
    ko_test::TempDir dir;
    IdleFifo fifo(dir / "fifo");
    ASSERT_TRUE(fifo.reader);
    const std::string block(256 << 10, 'x');
    const auto t0 = std::chrono::steady_clock::now();
    {
        ko::replacement_file f(fifo.path.c_str());
        std::FILE *s = f.stream("wb");
        ASSERT_NE(s, nullptr) << f.why();
        std::fwrite(block.data(), 1, block.size(), s);
        EXPECT_FALSE(f.commit());
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_NE(f.why().find("its reader took nothing"), std::string::npos) << f.why();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    {
        const StopAsked stop;
        ko::replacement_file f(fifo.path.c_str());
        ASSERT_TRUE(f) << f.why();
        EXPECT_FALSE(f.write(block.data(), block.size()));
        EXPECT_EQ(errno, EINTR);
        EXPECT_NE(f.why().find("stopped"), std::string::npos) << f.why();
    }
    {
        ko::replacement_file f(fifo.path.c_str());
        ASSERT_TRUE(f) << f.why();
        fifo.reader.reset();
        EXPECT_FALSE(f.write("x", 1));
        EXPECT_EQ(errno, EPIPE);
        EXPECT_NE(f.why().find("its reader has gone"), std::string::npos) << f.why();
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"fifo"});
}

// An append follows links as the shell's `>>` does: a dangling link makes
// its target, a link to a device or FIFO writes it in place, a link to a
// file appends to it; a folder is refused.
TEST(OutputStream, AnAppendFollowsLinksAsTheShellDoes) {
    ko::ignore_write_signals();
    ko_test::TempDir dir;
    ko_test::write_file(dir / "file", "old\n");
    IdleFifo fifo(dir / "fifo");
    ASSERT_TRUE(fifo.reader);
    fs::create_directory(dir / "folder");
    fs::create_symlink("file", dir / "to-file");
    fs::create_symlink("made", dir / "dangling");
    fs::create_symlink("/dev/null", dir / "to-null");
    fs::create_symlink("fifo", dir / "to-fifo");
    fs::create_symlink("folder", dir / "to-folder");
    for (const char *name : {"to-file", "dangling", "to-null", "to-fifo"}) {
        SCOPED_TRACE(name);
        ko::output_stream f((dir / name).c_str(), true);
        ASSERT_TRUE(f) << f.why();
        std::fputs("new\n", f.get());
        EXPECT_TRUE(f.commit()) << f.why();
        EXPECT_TRUE(fs::is_symlink(dir / name));
    }
    EXPECT_EQ(ko_test::read_file(dir / "file"), "old\nnew\n");
    EXPECT_EQ(ko_test::read_file(dir / "made"), "new\n");
    char got[8] = {};
    EXPECT_EQ(::read(fifo.reader.get(), got, sizeof got), 4);
    EXPECT_EQ(std::string(got, 4), "new\n");
    ko::output_stream refused((dir / "to-folder").c_str(), true);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error(), EISDIR);
}
