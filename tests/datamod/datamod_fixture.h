#pragma once
// Helpers of the data-module tests: unique module names that are removed
// when the test ends, raw objects made behind the library's back, and
// captured standard streams.

#include "ko_test/tempdir.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dm_test {

// A module name unique to this test run; its object is removed at the end.
struct ModuleName {
    std::string name = ko_test::unique_name("kodm");
    ModuleName() = default;
    ModuleName(const ModuleName &) = delete;
    ModuleName &operator=(const ModuleName &) = delete;
    ~ModuleName() { ::shm_unlink(object().c_str()); }
    std::string object() const { return "/" + name; }
    const char *c_str() const { return name.c_str(); }
    bool exists() const {
        struct stat st {};
        return ::stat(("/dev/shm/" + name).c_str(), &st) == 0;
    }
};

// Makes the object directly (as another program would) with `bytes` at its start.
inline void make_raw_object(const ModuleName &n, std::size_t size, const void *bytes = nullptr,
                            std::size_t len = 0) {
    int fd = ::shm_open(n.object().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    if (len > 0) {
        ASSERT_EQ(::pwrite(fd, bytes, len, 0), static_cast<ssize_t>(len));
    }
    ::close(fd);
}

inline std::string stop_capture_stderr() {
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

} // namespace dm_test
