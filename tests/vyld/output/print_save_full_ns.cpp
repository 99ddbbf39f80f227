// "Print" and "Save-Excel" of vyld onto existing files in a working folder
// on a full file system (a small tmpfs in a private mount namespace; root
// only, skipped elsewhere): the old files keep their bytes and nothing else
// is left beside them; with room again both are replaced whole and keep
// their mode bits.

#include "../../klv3/private_shm.h"
#include "ko_test/eventually.h"
#include "ko_test/tempdir.h"
#include "module_writer.h"
#include "plot_files.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using ko_test::names_in;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vyld_test::ModuleWriter;

unsigned mode_of(const fs::path &p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct PrintSaveFull : ::testing::Test {
    ko_test::TempDir dir;
    fs::path small;
    void TearDown() override {
        if (!small.empty()) ::umount2(small.c_str(), MNT_DETACH);
    }
};

TEST_F(PrintSaveFull, AFullDiskKeepsTheOldFilesAndRoomReplacesThemWhole) {
    KO_REQUIRE_PRIVATE_SHM("64m");
    small = dir / "small";
    fs::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
        small.clear();
        GTEST_SKIP() << "tmpfs: " << std::strerror(errno);
    }
    const fs::path plot = small / "plot.hp", book = small / "test.xlsx";
    ko_test::write_file(plot, "old plot\n");
    ko_test::write_file(book, "old book\n");
    ASSERT_EQ(::chmod(plot.c_str(), 0604), 0);
    ASSERT_EQ(::chmod(book.c_str(), 0604), 0);

    xkit::Xvfb xs;
    ko_test::ServerProcess srv(VYLD_PATH, {}, xkit::vyld_options(xs, small));
    auto c = srv.connect();
    xkit::XConnection x{xs.display()};
    ModuleWriter m{DATA_FLOAT, 1024, 2};
    for (unsigned row = 0; row < 2; ++row)
        for (unsigned j = 0; j < 1024; ++j)
            m.set<float>(j, row, 0, static_cast<float>(row == 0 ? j : 1024 - j));
    ASSERT_EQ(c->command("module open " + m.name.q() + " display1d"), "* 0\n");
    ASSERT_TRUE(x.wait_for_toplevels(m.name.name, 1)) << srv.process().output();
    const xkit::Window top = x.toplevels(m.name.name).at(0);
    // Row `row` of the main window's File menu: 5 Print, 6 Save-Excel.
    const auto file_menu = [&](int row) {
        ASSERT_TRUE(xkit::choose_file_menu_row(xs.display(), top, row));
    };

    // Full: nothing but the filler can take a byte.
    {
        const int fd = ::open((small / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    file_menu(5);
    EXPECT_TRUE(srv.process().wait_for_output(
        "Cannot write output file plot.hp. Errno = 28: No space left on device"))
        << srv.process().output();
    if (x.wait_for_toplevels("vyld", 1)) x.send_delete(x.toplevels("vyld").at(0));
    EXPECT_TRUE(x.wait_for_toplevels("vyld", 0));
    file_menu(6);
    EXPECT_TRUE(ko_test::eventually([&] {
        const std::string out = srv.process().output();
        return out.find("Error in workbook_close() of test.xlsx") != std::string::npos ||
               out.find("Cannot write work book test.xlsx") != std::string::npos;
    })) << srv.process().output();
    EXPECT_EQ(ko_test::read_file(plot), "old plot\n");
    EXPECT_EQ(ko_test::read_file(book), "old book\n");
    EXPECT_EQ(names_in(small), (std::vector<std::string>{"filler", "plot.hp", "test.xlsx"}));

    // With room: each file replaced whole, its mode kept.
    fs::remove(small / "filler");
    file_menu(5);
    EXPECT_TRUE(ko_test::eventually([&] {
        const std::string t = ko_test::read_file(plot);
        return t.size() > 7 && t.substr(t.size() - 7) == "\033%1A!\n\f";
    })) << srv.process().output();
    file_menu(6);
    EXPECT_TRUE(ko_test::eventually([&] { return plot_files::Workbook(book).ok(); }))
        << srv.process().output();
    EXPECT_EQ(mode_of(plot), 0604u);
    EXPECT_EQ(mode_of(book), 0604u);
    EXPECT_EQ(names_in(small), (std::vector<std::string>{"plot.hp", "test.xlsx"}));

    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    srv.process().wait();
    EXPECT_TRUE(xkit::sanitizer_clean(srv.process().output())) << srv.process().output();
}

} // namespace
