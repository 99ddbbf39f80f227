// The module access calls: spans checked against the object as it is now,
// reads and clears that keep a sparse module sparse, writes into reserved
// pages; touching the mapping under a guard, so that an object truncated
// in the middle of an access is a refusal, not a fault.

#include "datamod/access.h"
#include "datamod/img_mod.h"

#include "datamod_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace ko::datamod;
using dm_test::ModuleName;

namespace {

constexpr std::int64_t kSize = std::int64_t{64} << 20; // 64 MiB, sparse

// Bytes of shared memory the object holds now.
std::int64_t allocated(const ModuleName &n) {
    struct stat st {};
    if (::stat(("/dev/shm/" + n.name).c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_blocks) * 512;
}

struct Linked {
    mh_com *head = nullptr;
    void *mod = nullptr;
    ~Linked() {
        if (head) munlink(head);
    }
};

TEST(ModuleAccess, AMadeModuleHasEveryPageAndClearingKeepsThem) {
    const ModuleName n;
    Linked m;
    ASSERT_EQ(_os_datmod(n.c_str(), kSize, nullptr, nullptr, 0644, &m.mod, &m.head), 0);
    EXPECT_GE(allocated(n), kSize);
    std::memset(m.mod, 0x55, 8 << 20);
    EXPECT_EQ(zero_span(m.mod, 100, (8 << 20) - 200), "");
    EXPECT_GE(allocated(n), kSize);
    const auto *b = static_cast<const unsigned char *>(m.mod);
    EXPECT_EQ(b[99], 0x55);
    EXPECT_EQ(b[100], 0);
    EXPECT_EQ(b[(8 << 20) - 101], 0);
    EXPECT_EQ(b[(8 << 20) - 100], 0x55);
}

TEST(ModuleAccess, ReadsWritesAndClearsKeepASparseModuleSparse) {
    const ModuleName n;
    Linked m;
    ASSERT_EQ(create_object(n.c_str(), kSize, Pages::sparse, &m.mod, &m.head, nullptr), 0);
    EXPECT_LT(allocated(n), 1 << 20);

    // A read of never-written bytes gives zeros and makes no pages.
    std::vector<char> buf(1 << 20, 'x');
    EXPECT_EQ(read_span(m.mod, kSize / 2, buf.data(), std::ssize(buf)), "");
    EXPECT_EQ(std::count(buf.begin(), buf.end(), '\0'), std::ssize(buf));
    EXPECT_LT(allocated(n), 1 << 20);

    // A write makes only the pages it writes.
    const std::string text = "hello";
    EXPECT_EQ(write_span(m.mod, kSize - 5, text.data(), 5), "");
    EXPECT_EQ(std::memcmp(static_cast<char *>(m.mod) + kSize - 5, "hello", 5), 0);
    EXPECT_EQ(reserve_span(m.mod, 0, 8 << 20), "");
    EXPECT_GE(allocated(n), 8 << 20);
    EXPECT_LT(allocated(n), 9 << 20);

    // Clearing releases the whole pages and zeroes the partial ones.
    std::memset(m.mod, 0x55, 8 << 20);
    EXPECT_EQ(zero_span(m.mod, 100, (8 << 20) - 200), "");
    EXPECT_LT(allocated(n), 1 << 20);
    const auto *b = static_cast<const unsigned char *>(m.mod);
    EXPECT_EQ(b[99], 0x55);
    EXPECT_EQ(b[100], 0);
    EXPECT_EQ(b[(8 << 20) - 101], 0);
    EXPECT_EQ(b[(8 << 20) - 100], 0x55);
}

TEST(ModuleAccess, AShrunkObjectIsRefusedBeforeAnythingIsTouched) {
    const ModuleName n;
    Linked m;
    ASSERT_EQ(_os_datmod(n.c_str(), 1 << 20, nullptr, nullptr, 0644, &m.mod, &m.head), 0);
    EXPECT_EQ(module_room(m.mod), 1 << 20);
    EXPECT_EQ(datamod_mod_size(m.mod), 1 << 20);
    // Every page is in use in this process before the object shrinks.
    const std::vector<char> ones(1 << 20, 1);
    ASSERT_EQ(write_span(m.mod, 0, ones.data(), std::ssize(ones)), "");
    // Another process truncates the object.
    const std::string path = "/dev/shm/" + n.name;
    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
    EXPECT_EQ(module_room(m.mod), 4096);
    EXPECT_EQ(datamod_mod_size(m.mod), 4096);

    char buf[16] = {};
    EXPECT_EQ(check_span(m.mod, 0, 4096), "");
    EXPECT_EQ(read_span(m.mod, 4080, buf, 16), "");
    EXPECT_EQ(guarded(m.mod, 4080, 16, [] {}), "");
    bool touched = false;
    for (const std::string &why :
         {check_span(m.mod, 4090, 16), read_span(m.mod, 8192, buf, 16),
          read_span(m.mod, 4090, buf, 16), write_span(m.mod, 8192, buf, 16),
          reserve_span(m.mod, 4000, 200), zero_span(m.mod, 0, 1 << 20),
          guarded(m.mod, 4090, 16, [&] { touched = true; }),
          guarded(m.mod, 0, -1, [&] { touched = true; })}) {
        EXPECT_NE(why.find("module '" + n.name + "' has shrunk to 4096 bytes"), std::string::npos)
            << why;
    }
    EXPECT_FALSE(touched);
    // Nothing grew back.
    EXPECT_EQ(module_room(m.mod), 4096);
    // The calls that copy or check the bytes themselves see a shrink to
    // within a page as well.
    ASSERT_EQ(::truncate(path.c_str(), 4000), 0);
    EXPECT_EQ(read_span(m.mod, 3984, buf, 16), "");
    for (const std::string &why : {check_span(m.mod, 3990, 16), read_span(m.mod, 3990, buf, 16),
                                   write_span(m.mod, 3990, buf, 16)}) {
        EXPECT_NE(why.find("module '" + n.name + "' has shrunk to 4000 bytes"), std::string::npos)
            << why;
    }
    // The refused guards left the mapping the object's: once the object
    // has grown back, a write through the mapping reaches it.
    ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0);
    auto *bytes = static_cast<char *>(m.mod);
    EXPECT_EQ(guarded(m.mod, 8192, 3, [&] { std::memcpy(bytes + 8192, "abc", 3); }), "");
    EXPECT_EQ(read_span(m.mod, 8192, buf, 3), "");
    EXPECT_EQ(std::string(buf, 3), "abc");
    // Spans outside the mapping, and addresses never mapped, are refused too.
    EXPECT_NE(check_span(m.mod, -1, 4), "");
    EXPECT_NE(check_span(m.mod, 0, std::int64_t{2} << 20), "");
    int local = 0;
    EXPECT_EQ(check_span(&local, 0, 4), "the module is not linked in this process");
    EXPECT_EQ(module_room(&local), -1);
}

// Large spans whose pages are all in memory are copied from the mapping:
// the bytes are the object's, and the object's exact size still decides.
TEST(ModuleAccess, LargeResidentSpansReadExactlyAndStopAtTheObjectsEnd) {
    const ModuleName n;
    Linked m;
    constexpr std::int64_t size = 2 << 20;
    ASSERT_EQ(_os_datmod(n.c_str(), size, nullptr, nullptr, 0644, &m.mod, &m.head), 0);
    std::vector<unsigned char> data(size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    ASSERT_EQ(write_span(m.mod, 0, data.data(), size), "");

    std::vector<unsigned char> got(size, 0);
    EXPECT_EQ(read_span(m.mod, 5, got.data(), size - 5), "");
    EXPECT_TRUE(std::equal(data.begin() + 5, data.end(), got.begin()));

    // Another process cuts the object within a page: the span that
    // reaches past the new end is refused, the one before it still reads.
    const std::int64_t cut = (1 << 20) + 100;
    ASSERT_EQ(::truncate(("/dev/shm/" + n.name).c_str(), cut), 0);
    const std::string why = read_span(m.mod, 0, got.data(), cut + 50);
    EXPECT_NE(why.find("has shrunk to " + std::to_string(cut) + " bytes"), std::string::npos)
        << why;
    std::fill(got.begin(), got.end(), 0);
    EXPECT_EQ(read_span(m.mod, 0, got.data(), cut), "");
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + cut, got.begin()));
}

// The checks that need only the object's size look it up by its name
// without opening it; they must agree with the calls that open it, also
// when the name is gone or names another object now.
TEST(ModuleAccess, ChecksWithAndWithoutOpeningTheObjectAgree) {
    const ModuleName n;
    Linked m;
    ASSERT_EQ(_os_datmod(n.c_str(), 1 << 20, nullptr, nullptr, 0644, &m.mod, &m.head), 0);
    char buf[16] = {};
    // An access that opens the object comes first (as in a process that has
    // done any read).
    ASSERT_EQ(read_span(m.mod, 0, buf, 16), "");
    const std::string path = "/dev/shm/" + n.name;
    // Spans by the checks that open the object (read) and those that do not
    // (check, guard, room).
    auto agree = [&](std::int64_t offset, bool ok, const std::string &what) {
        const std::string read = read_span(m.mod, offset, buf, 16);
        const std::string check = check_span(m.mod, offset, 16);
        const std::string guard = guarded(m.mod, offset, 16, [] {});
        EXPECT_EQ(read.empty(), ok) << what << ": " << read;
        EXPECT_EQ(check, read) << what;
        EXPECT_EQ(guard, read) << what;
    };
    ASSERT_EQ(::truncate(path.c_str(), 8192), 0);
    agree(8176, true, "inside the truncated object");
    agree(8192, false, "beyond the truncated object");
    EXPECT_EQ(module_room(m.mod), 8192);

    // Another object under the name: the checks still see ours (through
    // the descriptor kept with the mapping), not the newcomer of 4096 bytes.
    ASSERT_EQ(::shm_unlink(("/" + n.name).c_str()), 0);
    const int other = ::shm_open(("/" + n.name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::ftruncate(other, 4096), 0);
    ::close(other);
    EXPECT_EQ(module_room(m.mod), 8192);
    agree(8176, true, "ours, with another object under its name");
    agree(8192, false, "beyond ours, with another object under its name");
    // No object under the name at all.
    ASSERT_EQ(::shm_unlink(("/" + n.name).c_str()), 0);
    EXPECT_EQ(module_room(m.mod), 8192);
    agree(8192, false, "beyond ours, with no name left");
}

// A process that maps more modules than it keeps descriptors for finds the
// others by name: the checks agree with the kept ones, and a module whose
// name is gone is used at the size it was mapped with.
TEST(ModuleAccess, ModulesBeyondTheKeptDescriptorsAreCheckedByName) {
    std::vector<ModuleName> names(300);
    std::vector<Linked> mods(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(
            _os_datmod(names[i].c_str(), 8192, nullptr, nullptr, 0644, &mods[i].mod, &mods[i].head),
            0);
    for (std::size_t i : {std::size_t{0}, names.size() - 1}) {
        const std::string path = "/dev/shm/" + names[i].name;
        ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
        EXPECT_EQ(module_room(mods[i].mod), 4096) << i;
        EXPECT_EQ(check_span(mods[i].mod, 4080, 16), "") << i;
        EXPECT_NE(check_span(mods[i].mod, 4096, 16), "") << i;
        char buf[16];
        EXPECT_NE(read_span(mods[i].mod, 4096, buf, 16), "") << i;
    }
    const std::string last = "/" + names.back().name;
    ASSERT_EQ(::shm_unlink(last.c_str()), 0);
    EXPECT_EQ(module_room(mods.back().mod), 8192);
}

// The object as another process sees it: `n` bytes from `offset`.
std::string object_bytes(const ModuleName &name, off_t offset, std::size_t n) {
    const int fd = ::shm_open(("/" + name.name).c_str(), O_RDONLY, 0);
    std::string out(n, '?');
    const ssize_t got = fd >= 0 ? ::pread(fd, out.data(), n, offset) : -1;
    if (fd >= 0) ::close(fd);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
}

TEST(ModuleAccess, ATruncationDuringAGuardedAccessIsARefusalNotAFault) {
    const ModuleName n;
    Linked m;
    constexpr std::int64_t kMod = 1 << 20;
    ASSERT_EQ(_os_datmod(n.c_str(), kMod, nullptr, nullptr, 0644, &m.mod, &m.head), 0);
    auto *bytes = static_cast<unsigned char *>(m.mod);
    const std::string path = "/dev/shm/" + n.name;

    // Another process truncates the object while the module is written and
    // read through the mapping: the access runs to its end and is refused.
    long sum = 0;
    const std::string why = guarded(m.mod, 0, kMod, [&] {
        std::memset(bytes, 0x7f, 4096);
        ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
        std::memset(bytes, 0x7f, kMod);
        for (std::int64_t i = 0; i < kMod; i += 4096) sum += bytes[i];
    });
    EXPECT_NE(why.find("module '" + n.name + "' shrank while it was used"), std::string::npos)
        << why;
    // What lay inside the object was written to it; it did not grow back.
    EXPECT_EQ(object_bytes(n, 0, 4096), std::string(4096, '\x7f'));
    EXPECT_EQ(module_room(m.mod), 4096);
    // The calls of this file refuse it as before.
    EXPECT_NE(write_span(m.mod, 8192, "xyz", 3), "");

    // The mapping is the object's again: once it has grown back, a write
    // reaches the object.
    ASSERT_EQ(::truncate(path.c_str(), kMod), 0);
    EXPECT_EQ(write_span(m.mod, 8192, "xyz", 3), "");
    EXPECT_EQ(object_bytes(n, 8192, 3), "xyz");
    EXPECT_EQ(guarded(m.mod, 8192, 3, [&] { bytes[8193] = 'Y'; }), "");
    EXPECT_EQ(object_bytes(n, 8192, 3), "xYz");

    // Guards nest; each refuses only what faulted inside its own span.
    std::string inner;
    const std::string outer = guarded(m.mod, 0, 4096, [&] {
        inner = guarded(m.mod, 4096, kMod - 4096, [&] {
            ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
            bytes[kMod - 1] = 1;
        });
        bytes[0] = 2;
    });
    EXPECT_EQ(outer, "");
    EXPECT_NE(inner, "");
    EXPECT_EQ(object_bytes(n, 0, 1), std::string(1, '\x02'));
}

TEST(ModuleAccess, AFaultOutsideAnyGuardStillEndsTheProcess) {
    const ModuleName n;
    Linked m;
    ASSERT_EQ(_os_datmod(n.c_str(), 1 << 20, nullptr, nullptr, 0644, &m.mod, &m.head), 0);
    // A guard has put the fault handler in place.
    EXPECT_EQ(guarded(m.mod, 0, 1, [&] {}), "");
    ASSERT_EQ(::truncate(("/dev/shm/" + n.name).c_str(), 4096), 0);
    auto *bytes = static_cast<volatile unsigned char *>(m.mod);
    // The child touches the lost pages without a guard, and does not survive
    // it (a sanitizer build reports it and exits with an error).
    EXPECT_EXIT(
        {
            bytes[8192] = 1;
            std::exit(0);
        },
        [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
}

} // namespace
