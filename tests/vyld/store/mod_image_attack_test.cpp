// Another process attacks a module vyld shows as an image: every few
// milliseconds it truncates it to nothing, to half or below its header,
// removes it and makes it again twice as large, overwrites its header with
// random bytes, or writes it back.  vyld's reads (also of rows in place,
// as a view reads them) and updates go on meanwhile and are refused or
// answered, never a fault; once the module is whole again under its name
// the image reads it again without being opened again.  KO_ATTACK_SECONDS
// sets how long (default 3).

#include "module_writer.h"
#include "vyld/frame/options.h"
#include "vyld/shell/shell.h"
#include "vyld/store/mod_image.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int attack_seconds() {
    const char *s = std::getenv("KO_ATTACK_SECONDS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 3;
}

void write_back(const std::string &path, const std::vector<char> &first, off_t size) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) return;
    if (::ftruncate(fd, size) == 0 && ::pwrite(fd, first.data(), first.size(), 0) < 0) {
    }
    ::close(fd);
}

[[noreturn]] void attack(const std::string &path, const std::vector<char> &first, off_t size) {
    std::mt19937 rng(4242);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(attack_seconds());
    std::vector<char> noise(360);
    while (std::chrono::steady_clock::now() < end) {
        switch (rng() % 7) {
        case 0:
            (void)::truncate(path.c_str(), 0);
            break;
        case 1:
            (void)::truncate(path.c_str(), size / 2);
            break;
        case 2:
            (void)::truncate(path.c_str(), 300);
            break;
        case 3:
            (void)::unlink(path.c_str());
            break;
        case 4:
            (void)::unlink(path.c_str());
            write_back(path, first, 2 * size);
            break;
        case 5: {
            for (char &c : noise) c = static_cast<char>(rng());
            const int fd = ::open(path.c_str(), O_RDWR);
            if (fd >= 0) {
                (void)::pwrite(fd, noise.data(), noise.size(), 0);
                ::close(fd);
            }
            break;
        }
        default:
            write_back(path, first, size);
            break;
        }
        ::usleep(1000 + rng() % 7000);
    }
    write_back(path, first, size);
    ::_exit(0);
}

TEST(ModImageAttack, ReadsAndUpdatesOutliveAnAttackAndReadTheModuleWholeAgain) {
    debug_mem = 0;
    max_ram_to_use = 6291456;
    max_img_buffer = glob_maxbuff = 1101004;
    vyld_test::ModuleWriter m(DATA_LONG, 64, 16);
    m.set<std::int32_t>(1, 0, 0, 77);
    const std::string path = "/dev/shm" + m.name.object();
    std::vector<char> first(static_cast<std::size_t>(MOD_HEADER_SIZE + 64 * 4));
    {
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pread(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
        ::close(fd);
    }
    testing::internal::CaptureStdout();
    const int inum = mod_defimg(m.name.c_str(), 1, DispModXY);
    IMAGE *img = get_image(inum);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(img, nullptr);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) attack(path, first, static_cast<off_t>(m.size()));
    int passes = 0, refused = 0, status = 0;
    std::vector<DLong> buf;
    std::int64_t sum = 0, rows = 0; // rows visited as a view reads them
    const auto add = [&](const DLong *const *row, Coord n, Coord) {
        for (Coord k = 0; k < n; ++k) sum += row[k][0] + row[k][63];
        rows += n;
    };
    testing::internal::CaptureStdout();
    while (::waitpid(child, &status, WNOHANG) == 0) {
        refused += img->getintusr(img, 0, 15, 64) == nullptr;
        refused += img->getfloat(img, 0, 0, 64) == nullptr;
        refused += !mod23d_visit_int_rows(img, 0, 0, 64, 16, 3, buf, add);
        refused += mod_update(img) < 0;
        ++passes;
    }
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GT(passes, 10);
    EXPECT_GT(refused, 0) << "the attack was never seen";
    EXPECT_GT(rows, 0) << sum;

    // Whole again, under its name and with its shape: read again as it is.
    testing::internal::CaptureStdout();
    EXPECT_EQ(mod_update(img), 0);
    const DLong *v = img->getintusr(img, 0, 0, 2);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(v, nullptr) << out;
    EXPECT_EQ(v[1], 77);
    img_discard(inum);
}

} // namespace
