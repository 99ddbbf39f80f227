#pragma once
// Helpers of the data-module tests: unique module names that are removed
// when the test ends (the shared ko_test::ModuleName), raw objects made
// behind the library's back, and captured standard streams.

#include "ko_test/module_name.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace dm_test {

using ko_test::ModuleName;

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
