// The module access calls: spans checked against the object as it is now,
// reads and clears that keep a sparse module sparse, writes into reserved
// pages.

#include "datamod/access.h"
#include "datamod/img_mod.h"

#include "datamod_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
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

TEST(ModuleAccess, ReadsWritesAndClearsKeepTheModuleSparse) {
    const ModuleName n;
    Linked m;
    ASSERT_EQ(_os_datmod(n.c_str(), kSize, nullptr, nullptr, 0644, &m.mod, &m.head), 0);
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
    // Another process truncates the object.
    ASSERT_EQ(::truncate(("/dev/shm/" + n.name).c_str(), 4096), 0);
    EXPECT_EQ(module_room(m.mod), 4096);
    EXPECT_EQ(datamod_mod_size(m.mod), 4096);

    char buf[16] = {};
    EXPECT_EQ(check_span(m.mod, 0, 4096), "");
    EXPECT_EQ(read_span(m.mod, 4080, buf, 16), "");
    for (const std::string &why :
         {check_span(m.mod, 4090, 16), read_span(m.mod, 8192, buf, 16),
          write_span(m.mod, 8192, buf, 16), reserve_span(m.mod, 4000, 200),
          zero_span(m.mod, 0, 1 << 20)}) {
        EXPECT_NE(why.find("module '" + n.name + "' has shrunk to 4096 bytes"), std::string::npos)
            << why;
    }
    // Nothing grew back.
    EXPECT_EQ(module_room(m.mod), 4096);
    // Spans outside the mapping, and addresses never mapped, are refused too.
    EXPECT_NE(check_span(m.mod, -1, 4), "");
    EXPECT_NE(check_span(m.mod, 0, std::int64_t{2} << 20), "");
    int local = 0;
    EXPECT_EQ(check_span(&local, 0, 4), "the module is not linked in this process");
    EXPECT_EQ(module_room(&local), -1);
}

} // namespace
