#pragma once
// A private /dev/shm for tests whose data modules have fixed names (the
// hardware library's "klv3_sys0_chan0", ...): the test process moves into a
// mount namespace of its own (as `unshare -m` does; root only) with a fresh
// tmpfs on /dev/shm.  Child processes started afterwards see the same.
// Such tests carry the CTest label "private_ns" and skip where namespaces
// are not allowed.

#include <gtest/gtest.h>

#include <string>

namespace ko_test {

// Empty on success, else why not.  `size` is the tmpfs size ("256m").
std::string enter_private_shm(const char *size = "256m");

} // namespace ko_test

#define KO_REQUIRE_PRIVATE_SHM(...)                                                                \
    do {                                                                                           \
        std::string ko_shm_why = ko_test::enter_private_shm(__VA_ARGS__);                          \
        if (!ko_shm_why.empty())                                                                   \
            GTEST_SKIP() << "needs a private /dev/shm (unshare -m as root): " << ko_shm_why;       \
    } while (0)
