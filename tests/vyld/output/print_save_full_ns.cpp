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

// A graph shown in a vyld started by `program` (vyld, or a script that
// becomes it) working in `folder`, with its File menu at hand.
struct ShownGraph {
    ShownGraph(const std::string &program, const fs::path &folder)
        : srv(program, {}, xkit::vyld_options(xs, folder)), c(srv.connect()), x{xs.display()} {
        for (unsigned row = 0; row < 2; ++row)
            for (unsigned j = 0; j < 1024; ++j)
                m.set<float>(j, row, 0, static_cast<float>(row == 0 ? j : 1024 - j));
        EXPECT_EQ(c->command("module open " + m.name.q() + " display1d"), "* 0\n");
        EXPECT_TRUE(x.wait_for_toplevels(m.name.name, 1)) << srv.process().output();
        if (!x.toplevels(m.name.name).empty()) top = x.toplevels(m.name.name).at(0);
    }
    // Row `row` of the main window's File menu: 5 Print, 6 Save-Excel.
    bool file_menu(int row) { return xkit::choose_file_menu_row(xs.display(), top, row); }
    // Closes the error dialog of a failed output, when one came.
    void close_dialog() {
        if (x.wait_for_toplevels("vyld", 1)) x.send_delete(x.toplevels("vyld").at(0));
        EXPECT_TRUE(x.wait_for_toplevels("vyld", 0));
    }
    bool output_holds(const std::string &text) {
        return ko_test::eventually(
            [&] { return srv.process().output().find(text) != std::string::npos; });
    }

    xkit::Xvfb xs;
    ko_test::ServerProcess srv;
    std::unique_ptr<ko_test::TcpClient> c;
    xkit::XConnection x;
    ModuleWriter m{DATA_FLOAT, 1024, 2};
    xkit::Window top{};
};

// Print and Save-Excel onto FIFOs whose readers hold them open and never
// read (their pipes full): each gives up within the stall bound with a line
// naming the file and what its reader did, and the command port is served
// again.
TEST_F(PrintSaveFull, AFifoThatTakesNothingHoldsPrintAndSaveOnlyForTheBound) {
    KO_REQUIRE_PRIVATE_SHM("64m");
    std::vector<ko::unique_fd> held;
    for (const char *name : {"plot.hp", "test.xlsx"}) {
        const fs::path p = dir / name;
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
        held.emplace_back(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ko::unique_fd filler(::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(held.back() && filler);
        const std::string block(4096, 'f');
        while (::write(filler.get(), block.data(), block.size()) > 0) {
        }
        held.push_back(std::move(filler));
    }
    ShownGraph g(VYLD_PATH, dir.path());
    ASSERT_TRUE(g.file_menu(5));
    EXPECT_TRUE(g.output_holds("plot.hp. Errno = 110: its reader took nothing for 5 s"))
        << g.srv.process().output();
    EXPECT_EQ(g.c->command("echo 'served'", 60s), "served\n* 0\n");
    g.close_dialog();
    ASSERT_TRUE(g.file_menu(6));
    EXPECT_TRUE(g.output_holds("test.xlsx: the workbook cannot be written: its reader took "
                               "nothing for 5 s"))
        << g.srv.process().output();
    EXPECT_EQ(g.c->command("echo 'served'", 60s), "served\n* 0\n");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"plot.hp", "test.xlsx"}));
    EXPECT_TRUE(xkit::sanitizer_clean(g.srv.process().output())) << g.srv.process().output();
}

// Under a file-size limit (set on vyld's own process; its output reaches
// the log through a pipe) a plot past the limit fails with the reason and
// leaves the old file; vyld lives on.
TEST_F(PrintSaveFull, AFileSizeLimitFailsThePrintNotVyld) {
    KO_REQUIRE_PRIVATE_SHM("64m");
    const fs::path work = dir / "work", bin = dir / "bin";
    fs::create_directory(work);
    fs::create_directory(bin);
    const fs::path wrapper = bin / "limited";
    ko_test::write_file(wrapper, std::string("#!/bin/bash\nexec prlimit --fsize=4096:4096 -- '") +
                                     VYLD_PATH + "' \"$@\" > >(exec cat) 2>&1\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    const fs::path plot = work / "plot.hp";
    ko_test::write_file(plot, "old plot\n");
    ShownGraph g(wrapper.string(), work);
    ASSERT_TRUE(g.file_menu(5));
    EXPECT_TRUE(g.output_holds("plot.hp. Errno = 27: File too large")) << g.srv.process().output();
    g.close_dialog();
    EXPECT_EQ(g.c->command("echo 'served'", 60s), "served\n* 0\n");
    EXPECT_EQ(ko_test::read_file(plot), "old plot\n");
    EXPECT_EQ(names_in(work), std::vector<std::string>{"plot.hp"});
    EXPECT_TRUE(g.srv.process().running());
}

} // namespace
