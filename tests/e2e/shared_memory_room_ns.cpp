// A shared memory with little or no room left, in a private /dev/shm: a
// module that does not fit is refused when it is made (an error line, -1,
// nothing left behind), a command writing a new module never faults, a page
// that cannot be made is not called a truncation, a command reading a sparse
// scope module ends in an error instead of a crash, and the server keeps no
// memory for the module names a script has used.

#include "ko_test/e2e_helpers.h"
#include "ko_test/tcp.h"

#include "private_shm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

std::string object(const std::string &name) {
    return "/dev/shm/" + name;
}

bool exists(const std::string &name) {
    struct stat st {};
    return ::stat(object(name).c_str(), &st) == 0;
}

// Bytes of shared memory the object holds, and its size.
std::int64_t allocated(const std::string &name) {
    struct stat st {};
    return ::stat(object(name).c_str(), &st) == 0 ? std::int64_t{st.st_blocks} * 512 : -1;
}
std::int64_t size_of(const std::string &name) {
    struct stat st {};
    return ::stat(object(name).c_str(), &st) == 0 ? std::int64_t{st.st_size} : -1;
}

// Fills /dev/shm with a file of the test's own so that `room` bytes stay free.
void leave_room(std::int64_t room) {
    const std::string filler = object("filler");
    ::unlink(filler.c_str());
    struct statvfs s {};
    ASSERT_EQ(::statvfs("/dev/shm", &s), 0);
    const std::int64_t free_bytes = std::int64_t(s.f_bavail) * std::int64_t(s.f_frsize);
    ASSERT_GE(free_bytes, room);
    if (free_bytes == room) return;
    const int fd = ::open(filler.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::posix_fallocate(fd, 0, free_bytes - room), 0);
    ::close(fd);
}

// A number of kB from /proc/<pid>/status ("VmRSS", "RssShmem").
std::int64_t status_kb(int pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
    return -1;
}

// Mappings of the process `pid` of objects whose name starts with `prefix`.
int mappings_of(int pid, const std::string &prefix) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(object(prefix)) != std::string::npos;
    return n;
}

// ko.server in a private /dev/shm of `size`; the shared memory is emptied
// again when the test ends.
class SharedMemoryRoom : public ::testing::Test {
  protected:
    void TearDown() override {
        c.reset();
        srv.reset();
        if (private_shm)
            for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
                std::filesystem::remove(e.path());
    }
    std::unique_ptr<ServerProcess> srv;
    std::unique_ptr<TcpClient> c;
    bool private_shm = false;

    void start() {
        private_shm = true;
        srv = std::make_unique<ServerProcess>(KO_SERVER_PATH);
        c = srv->connect();
    }
    void expect_alive() {
        EXPECT_EQ(c->command("42"), "* 42\n");
        EXPECT_TRUE(srv->process().running());
    }
};

TEST_F(SharedMemoryRoom, AModuleWithoutRoomIsRefusedWhenItIsMadeAndLeavesNothing) {
    KO_REQUIRE_PRIVATE_SHM("8m");
    start();
    ASSERT_EQ(c->command("module create 'src' 64 2 header"), "* 0\n");
    ASSERT_EQ(c->command("module create 'half' 512 1024 header"), "* 0\n"); // 2 MiB
    // A module that is made has every page: writing it cannot fault.
    EXPECT_GE(allocated("half"), size_of("half"));
    leave_room(1 << 20);

    const struct {
        const char *line;
        const char *name; // of the module that would have been made
    } cases[] = {
        {"module headed 'big' 2048 2048", "big"},
        {"module create 'big' 2048 2048 header", "big"},
        {"module create 'big' 600 600 header num-t 4", "big"},
        {"module create 'raw' size 1000000", "raw"},
        {"maths histogram 'src' 'hist' hist-x 1024 hist-y 1024", "hist"},
        {"maths smooth2d 'half' 'smooth' 3", "smooth"},
        {"module copy 'half' 'copy' quiet", "copy"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.line);
        const std::string r = c->command(k.line, 30s);
        EXPECT_TRUE(ko_test::has_error_line(r)) << r;
        EXPECT_NE(r.find("no room in shared memory"), std::string::npos) << r;
        EXPECT_EQ(ko_test::result_line(r), "* -1\n") << r;
        EXPECT_FALSE(exists(k.name)) << "a half-made module stays behind";
    }
    // What fits is made, whole.
    EXPECT_EQ(c->command("module create 'fits' 128 128 header"), "* 0\n");
    EXPECT_GE(allocated("fits"), size_of("fits"));
    EXPECT_EQ(c->command("maths histogram 'src' 'hist' hist-x 64 hist-y 64"), "* 0\n");
    expect_alive();
}

TEST_F(SharedMemoryRoom, SmoothingIntoANewModuleOnANearlyFullSharedMemoryDoesNotFault) {
    KO_REQUIRE_PRIVATE_SHM("4m");
    start();
    ASSERT_EQ(c->command("module headed 'src' 512 64"), "* 0\n");
    ASSERT_EQ(c->command("module set-point 'src' 100 30 1000"), "* 0\n");
    leave_room(64 << 10); // less than the 128 KiB the result needs
    std::string r = c->command("maths smooth2d 'src' 'o3' 5", 30s);
    EXPECT_TRUE(ko_test::has_error_line(r)) << r;
    EXPECT_EQ(ko_test::result_line(r), "* -1\n") << r;
    EXPECT_FALSE(exists("o3"));
    expect_alive();

    leave_room(1 << 20);
    r = c->command("maths smooth2d 'src' 'o3' 5", 30s);
    EXPECT_EQ(ko_test::result_line(r), "* 0\n") << r;
    EXPECT_FALSE(ko_test::has_error_line(r)) << r;
    EXPECT_EQ(c->command("module get-point 'o3' 100 30 'v'"), "* 0\n");
    EXPECT_NE(c->command("%v"), "* 0\n") << "the smoothed peak is in the new module";
    expect_alive();
}

TEST_F(SharedMemoryRoom, APageWithoutRoomIsNotCalledATruncation) {
    KO_REQUIRE_PRIVATE_SHM("4m");
    start();
    ASSERT_EQ(c->command("module headed 'm' 512 64"), "* 0\n");
    // Another program takes pages out of the middle of the module (the
    // module keeps its size) and fills the shared memory.
    {
        const int fd = ::open(object("m").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4096, 64 << 10), 0);
        ::close(fd);
    }
    leave_room(0);
    // Row 1 of the module lies in the pages taken out: writing it finds no
    // room, which is said as such.
    std::string r = c->command("maths smooth 'm' 0 511 0 1 5", 30s);
    EXPECT_TRUE(ko_test::has_error_line(r)) << r;
    EXPECT_NE(r.find("no room in shared memory"), std::string::npos) << r;
    EXPECT_EQ(r.find("shrank"), std::string::npos) << r;
    EXPECT_EQ(r.find("truncated"), std::string::npos) << r;
    EXPECT_EQ(ko_test::result_line(r), "* -1\n") << r;
    expect_alive();

    // A real truncation is refused with the size the object has now.
    ASSERT_EQ(::truncate(object("m").c_str(), 4096), 0);
    r = c->command("maths smooth 'm' 0 511 0 1 5", 30s);
    EXPECT_TRUE(ko_test::has_error_line(r)) << r;
    EXPECT_NE(r.find("holds 4096 bytes"), std::string::npos) << r;
    EXPECT_EQ(r.find("no room"), std::string::npos) << r;
    EXPECT_EQ(ko_test::result_line(r), "* -1\n") << r;
    expect_alive();
}

TEST_F(SharedMemoryRoom, AClearOfASparseModuleTakesNoPageOfItsMiddle) {
    KO_REQUIRE_PRIVATE_SHM("96m");
    start();
    // A 64 MiB module whose data another program released (it keeps its
    // size), cleared with a few pages of room: a large clear goes in
    // pieces, and none of their bounds may cost a page.
    const struct {
        const char *what;
        std::string (*line)(TcpClient &c);
    } cases[] = {
        {"module clear", [](TcpClient &) { return std::string("module clear 'big'"); }},
        {"the clear of a handle",
         [](TcpClient &c) {
             const std::string r = c.command("module open 'big' header");
             EXPECT_TRUE(r.starts_with("* ")) << r;
             return "clear " + r.substr(2, r.size() - 3);
         }},
    };
    ASSERT_EQ(c->command("module create 'big' 1024 16384 header"), "* 0\n");
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string line = k.line(*c);
        {
            const int fd = ::open(object("big").c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 8192,
                                  size_of("big") - 8192),
                      0);
            ::close(fd);
        }
        const std::int64_t before = allocated("big");
        leave_room(4 * 4096);
        const std::string r = c->command(line, 30s);
        EXPECT_FALSE(ko_test::has_error_line(r)) << r;
        EXPECT_EQ(ko_test::result_line(r), "* 0\n") << r;
        EXPECT_LE(allocated("big"), before + 4096);
    }
    expect_alive();
}

TEST_F(SharedMemoryRoom, ManyModuleNamesKeepTheServersMemoryFlat) {
    KO_REQUIRE_PRIVATE_SHM("256m");
    start();
    const std::string t = c->command("test open 16 16 1 long");
    ASSERT_TRUE(t.starts_with("* ")) << t;
    const std::string h = t.substr(2, t.size() - 3);
    const int pid = srv->process().pid();
    // Each name is a module made by a command and given up by it.
    auto use_names = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            const std::string n = std::to_string(i);
            ASSERT_EQ(ko_test::result_line(c->command("maths integrate " + h +
                                                      " 0 0 0 15 15 0 x module 'u" + n + "'")),
                      "* 0\n");
            ASSERT_EQ(c->command("module create 'v" + n + "' 16 16 header"), "* 0\n");
        }
    };
    use_names(0, 200);
    const std::int64_t rss = status_kb(pid, "VmRSS"), shmem = status_kb(pid, "RssShmem");
    ASSERT_GT(rss, 0);
    use_names(200, 2200);
    // 2000 names kept mapped would hold 16 MB of shared pages.  The maths
    // commands keep the links of their last few destinations (4), so that
    // a command repeated into the same module finds its pages in place;
    // no other name stays mapped.
    EXPECT_EQ(mappings_of(pid, "v"), 0);
    EXPECT_LE(mappings_of(pid, "u"), 4);
    EXPECT_LT(status_kb(pid, "RssShmem") - shmem, 1024);
    EXPECT_LT(status_kb(pid, "VmRSS") - rss, 12 * 1024);
    expect_alive();
}

} // namespace

TEST_F(SharedMemoryRoom, CommandsOnASparseScopeModuleWithoutRoomReadItsHolesWithoutPages) {
    KO_REQUIRE_PRIVATE_SHM("8m");
    start();
    // A dummy system's scope module is large and left sparse.  The scope
    // commands and the playback analysis copy the streams they read out of
    // the module through its object: its holes read as zeros and take no
    // page, so they run to their end when shared memory has no room left.
    ASSERT_EQ(c->command("kelvane3 config 1 1 0 dummy3 nchan 4", 30s), "* 0\n");
    const char *cases[] = {
        "kelvane3 scope search 0 0 0 0 0 0 rise2",
        "kelvane3 scope search-ts 0 0 1 10",
        "kelvane3 playback analyse-gen-mod 0 'gen' num-sep 2 num-hgt 2",
    };
    for (const char *line : cases) {
        SCOPED_TRACE(line);
        leave_room(384 * 1024);
        const std::string r = c->command(line, 60s);
        EXPECT_FALSE(ko_test::has_error_line(r)) << r;
        EXPECT_EQ(ko_test::result_line(r), "* 0\n") << r;
        expect_alive();
    }
}
