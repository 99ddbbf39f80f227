// Another process attacks the modules the per-event accumulators add into:
// every few milliseconds it truncates one to nothing, to half or below its
// header, removes it and makes it again twice as large, overwrites its
// header with random bytes, or writes its first bytes back.  The
// accumulators run meanwhile, event after event, and the process lives; a
// module made whole again under its name takes exact sums afterwards.
// KO_ATTACK_SECONDS sets how long the attack runs (default 3).

#include "calib/common/calib_accum.h"
#include "ko_test/module_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int attack_seconds() {
    const char *s = std::getenv("KO_ATTACK_SECONDS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 3;
}

struct Kept {
    std::string path;
    off_t size = 0;
    std::vector<char> first;
};

Kept keep(const ko_test::ModuleName &n) {
    Kept k;
    k.path = "/dev/shm" + n.object();
    struct stat st {};
    if (::stat(k.path.c_str(), &st) == 0) k.size = st.st_size;
    k.first.resize(4096);
    const int fd = ::open(k.path.c_str(), O_RDONLY);
    if (fd >= 0) {
        const ssize_t got = ::pread(fd, k.first.data(), k.first.size(), 0);
        k.first.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        ::close(fd);
    }
    return k;
}

void write_back(const Kept &k, off_t size) {
    const int fd = ::open(k.path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) return;
    if (::ftruncate(fd, size) == 0 && ::pwrite(fd, k.first.data(), k.first.size(), 0) < 0) {
    }
    ::close(fd);
}

// The attacker, in a child process: returns only in the child's _exit.
[[noreturn]] void attack(const std::vector<Kept> &kept, int seconds) {
    std::mt19937 rng(12345);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<char> noise(360);
    while (std::chrono::steady_clock::now() < end) {
        const Kept &k = kept[rng() % kept.size()];
        switch (rng() % 7) {
        case 0:
            (void)::truncate(k.path.c_str(), 0);
            break;
        case 1:
            (void)::truncate(k.path.c_str(), k.size / 2);
            break;
        case 2:
            (void)::truncate(k.path.c_str(), 300);
            break;
        case 3:
            (void)::unlink(k.path.c_str());
            break;
        case 4:
            (void)::unlink(k.path.c_str());
            write_back(k, 2 * k.size);
            break;
        case 5: {
            for (char &c : noise) c = static_cast<char>(rng());
            const int fd = ::open(k.path.c_str(), O_RDWR);
            if (fd >= 0) {
                (void)::pwrite(fd, noise.data(), noise.size(), 0);
                ::close(fd);
            }
            break;
        }
        default:
            write_back(k, k.size);
            break;
        }
        ::usleep(1000 + rng() % 7000);
    }
    for (const Kept &k : kept) write_back(k, k.size);
    ::_exit(0);
}

TEST(CalibAccumAttack, AccumulatorsOutliveModulesCutAndRewrittenByAnotherProcess) {
    constexpr int kPre = 20, kPost = 44, kLen = kPre + kPost, kRows = 14;
    ko_test::ModuleName ave_name, sq_name, persist_name, stops_name;
    mh_com *ave_head = nullptr, *sq_head = nullptr, *persist_head = nullptr, *stops_head = nullptr;
    MOD_IMAGE *ave = vy_mkmod(ave_name.c_str(), kLen, 4, "t", "row", DATA_DOUBLE, &ave_head);
    MOD_IMAGE *sq = vy_mkmod(sq_name.c_str(), kLen, 4, "t", "row", DATA_DOUBLE, &sq_head);
    MOD_IMAGE *persist =
        vy_mkmod(persist_name.c_str(), kLen, 64, "t", "adc", DATA_LONG, &persist_head);
    MOD_IMAGE *stops =
        vy_mkmod(stops_name.c_str(), 4, kRows, "chan", "what", DATA_DOUBLE, &stops_head);
    ASSERT_TRUE(ave && sq && persist && stops);
    const std::vector<Kept> kept = {keep(ave_name), keep(sq_name), keep(persist_name),
                                    keep(stops_name)};

    // An event: a step of 100 on a baseline of 1000, with its digital mark.
    std::vector<std::uint16_t> ana(kLen + 16, 1000), dig(kLen + 16, 0);
    for (int i = kPre; i < kLen + 16; ++i) ana[static_cast<std::size_t>(i)] = 1100;
    dig[kPre] = 0x8000;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) attack(kept, attack_seconds());
    int events = 0, status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        kelvane3_accumulate_ave(ana.data(), kPre, ave, sq, kPre, kPost, events % 4, 1000.0, 1);
        kelvane3_accumulate_persist(0, dig.data(), ana.data(), kPre, persist, kPre, kPost, 1000, 4,
                                    0, 0x8000, 0, 0, 1, 0, 0);
        kelvane3_reset_stop_start(stops, nullptr, events % 4, events % 2, 1000 + events % 50);
        if (events % 16 == 0) {
            kelvane3_div_average_and_stdev(ave, sq, events % 4, 16);
            kelvane3_calc_stop_start(stops, nullptr, 0, 3);
        }
        ++events;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(events, 100);

    // The modules whole again under their names: linked afresh, cleared, they
    // take exact sums.
    mh_com *head = nullptr;
    MOD_IMAGE *again = vy_mkmod(ave_name.c_str(), kLen, 4, "t", "row", DATA_DOUBLE, &head);
    ASSERT_TRUE(again);
    ASSERT_EQ(vy_clear_mod(again), 0);
    for (int k = 0; k < 3; ++k)
        kelvane3_accumulate_ave(ana.data(), kPre, again, nullptr, kPre, kPost, 1, 1000.0, 1);
    ASSERT_EQ(kelvane3_divide_average(again, 1, 3), 0);
    double first = -1, last = -1;
    const int fd = ::open(kept[0].path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pread(fd, &first, 8, MOD_HEADER_SIZE + 8 * kLen), 8);
    ASSERT_EQ(::pread(fd, &last, 8, MOD_HEADER_SIZE + 8 * (2 * kLen - 1)), 8);
    ::close(fd);
    EXPECT_EQ(first, 0.0);
    EXPECT_EQ(last, 100.0);
    munlink(head);
    for (mh_com *h : {ave_head, sq_head, persist_head, stops_head}) munlink(h);
}

} // namespace
