#pragma once
// Private network namespaces for tests that need fixed ports, per-card
// addresses or loopback aliases: the test process moves into a namespace of
// its own (as `unshare -n` does; root only), brings lo up and adds the
// 127.0.0.x aliases it asks for.  Child processes started afterwards (the
// board simulator, the programs) share that namespace.  Such tests carry
// the CTest label "netns" and skip where namespaces are not allowed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ko_test {

// Enters a fresh network namespace with lo up and the given loopback
// addresses ("127.0.0.2", ...) on it.  Empty on success, else why not.
std::string enter_private_netns(const std::vector<std::string> &loopback_aliases = {});

} // namespace ko_test

// Skips the test, with the reason, unless it now runs in a private network
// namespace.
#define KO_REQUIRE_PRIVATE_NETNS(...)                                                              \
    do {                                                                                           \
        std::string ko_netns_why = ko_test::enter_private_netns({__VA_ARGS__});                    \
        if (!ko_netns_why.empty())                                                                 \
            GTEST_SKIP() << "needs a private network namespace (unshare -n as root): "             \
                         << ko_netns_why;                                                          \
    } while (0)
