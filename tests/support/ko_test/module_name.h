#pragma once
// A unique name for a data module made by a test or by the server it
// drives.  Modules outlive the processes that made them, so the
// shared-memory object is removed when the name goes.

#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ko_test {

struct ModuleName {
    std::string name = unique_name("komod");
    ModuleName() = default;
    explicit ModuleName(std::string n) : name(std::move(n)) {}
    ModuleName(const ModuleName &) = delete;
    ModuleName &operator=(const ModuleName &) = delete;
    ~ModuleName() { ::shm_unlink(object().c_str()); }

    const char *c_str() const { return name.c_str(); }
    // The shared-memory object ("/<name>").
    std::string object() const { return "/" + name; }
    // The name quoted for a command line.
    std::string q() const { return "'" + name + "'"; }
    bool exists() const {
        struct stat st {};
        return ::stat(("/dev/shm/" + name).c_str(), &st) == 0;
    }
    // Size of the object in bytes (0 when there is none).
    std::size_t size() const {
        struct stat st {};
        return ::stat(("/dev/shm/" + name).c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size)
                                                              : 0;
    }
};

// Makes the object directly (as another program would) with `bytes` at its
// start; this process keeps no link to it.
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

} // namespace ko_test
