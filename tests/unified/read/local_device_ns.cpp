// A device node at a local file's name is written in place, never removed
// and replaced by a regular file.  The node (/dev/null's numbers) lives on
// a tmpfs of a private mount namespace, so that a fault cannot reach the
// machine's /dev/null; where the namespace, the mount or the node is
// refused the test is skipped.

#include "ko_test/command_fixture.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

class LocalDevice : public ko_test::CommandFixture {
  protected:
    LocalDevice() : CommandFixture(6) {}
};

TEST_F(LocalDevice, ADeviceNodeIsWrittenInPlaceAndStays) {
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "unshare: " << std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "making / private: " << std::strerror(errno);
    ko_test::TempDir dir;
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "tmpfs: " << std::strerror(errno);
    const std::string node = (dir / "null").string();
    if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        ::umount(dir.path().c_str());
        GTEST_SKIP() << "mknod: " << std::strerror(errno);
    }
    ASSERT_EQ(run("test open 20 20 1 long"), "* 0\n");
    for (const char *format : {" raw", " otoko"}) {
        // The second fails after the node is open: the abort leaves it too.
        run("read 0 0 0 20 20 1 from 0" + std::string(format) + " to-local-file '" + node + "'");
        struct stat st {};
        ASSERT_EQ(::lstat(node.c_str(), &st), 0) << format;
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << format;
        EXPECT_EQ(st.st_rdev, makedev(1, 3)) << format;
    }
    EXPECT_TRUE(
        run("read 0 0 0 20 20 1 from 0 raw to-local-file '" + node + "'").ends_with("* 0\n"));
    ::umount(dir.path().c_str());
}

} // namespace
