// Checked module accesses from many threads at once, while other threads
// map and drop modules: every access sees its own bytes and the module's
// true size.

#include "datamod/access.h"
#include "datamod/img_mod.h"

#include "datamod_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace ko::datamod;
using dm_test::ModuleName;

namespace {

TEST(ModuleAccessThreads, AccessesOfManyThreadsWhileModulesComeAndGo) {
    constexpr int kWorkers = 6, kRow = 4096, kRounds = 400;
    const ModuleName n;
    void *mod = nullptr;
    mh_com *head = nullptr;
    ASSERT_EQ(
        _os_datmod(n.c_str(), std::int64_t{kWorkers} * kRow, nullptr, nullptr, 0644, &mod, &head),
        0);
    std::vector<ModuleName> others(2);
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        // Each worker writes, reads back and touches its own row.
        for (int t = 0; t < kWorkers; ++t) {
            threads.emplace_back([&, t] {
                const std::int64_t at = std::int64_t{t} * kRow;
                std::vector<unsigned char> row(kRow), back(kRow);
                auto *bytes = static_cast<unsigned char *>(mod);
                for (int i = 0; i < kRounds; ++i) {
                    std::memset(row.data(), (t * 31 + i) & 0xff, row.size());
                    unsigned sum = 0;
                    if (!write_span(mod, at, row.data(), kRow).empty() ||
                        !read_span(mod, at, back.data(), kRow).empty() || back != row ||
                        !guarded(mod, at, kRow, [&] { sum = bytes[at] + bytes[at + kRow - 1]; })
                             .empty() ||
                        sum != 2u * row[0] || module_room(mod) != std::int64_t{kWorkers} * kRow ||
                        !check_span(mod, at, kRow).empty())
                        ++failures;
                }
            });
        }
        // Meanwhile modules are made, linked and dropped (the last link of
        // each goes, and its record with it).
        for (std::size_t k = 0; k < others.size(); ++k) {
            threads.emplace_back([&, k] {
                for (int i = 0; i < kRounds / 4; ++i) {
                    void *p = nullptr, *q = nullptr;
                    mh_com *h = nullptr, *h2 = nullptr;
                    const char *name = others[k].c_str();
                    if (_os_datmod(name, 8192, nullptr, nullptr, 0644, &p, &h) != 0 ||
                        _os_link(&name, &h2, &q, nullptr, nullptr) != 0 || p != q ||
                        !write_span(p, 100, "x", 1).empty() || munlink(h2) != 0 ||
                        munlink_linux(h, ImgModUnlinkCreated) != 0)
                        ++failures;
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(munlink(head), 0);
}

} // namespace
