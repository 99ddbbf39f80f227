// The opener of files named by users, on real files of every kind: none of
// its opens waits, each refuses what it cannot use before anything is
// changed, and each makes only what it should.

#include "common/user_file.h"

#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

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
    ko::output_file out = ko::open_output_file(link.c_str());
    ASSERT_TRUE(out);
    EXPECT_TRUE(out.created);
    EXPECT_EQ(fs::symlink_status(link).type(), fs::file_type::regular);
    EXPECT_EQ(ko_test::read_file(target), "keep\n");
    // A FIFO without a reader is refused at once; a directory always.
    errno = 0;
    EXPECT_FALSE(ko::open_output_file(make(dir.path(), fifo).c_str()));
    EXPECT_EQ(errno, ENXIO);
    EXPECT_FALSE(ko::open_output_file(make(dir.path(), directory).c_str()));
    EXPECT_EQ(errno, EISDIR);
    // Without replace an existing file is never touched.
    EXPECT_FALSE(ko::open_output_file(target.c_str(), 0644, false));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ko_test::read_file(target), "keep\n");
    EXPECT_TRUE(ko::open_output_file((dir.path() / "new").c_str(), 0644, false));
}

} // namespace
