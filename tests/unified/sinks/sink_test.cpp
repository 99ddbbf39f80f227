// The output sinks of the read command: the session, the data port, a
// local file and data modules, driven through the output record.

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "unified/handles/unif_types.h"
#include "unified/sinks/sink.h"
#include "unified/sinks/unif_output.h"

#include "ko_test/fake_session.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"
#include "sink_helpers.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <numeric>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ko_test::session_output;

namespace {

// Exercises one output record against each kind of sink and checks what reaches the far end:
// session text, socket bytes, a file or module memory. A test binds the record to a kind, fills in
// the fields that kind needs, then calls init, printf or write, and term, where 0 finishes the
// output and 1 abandons it. Fixtures derived from Sink add the far end: a listening socket, a
// temporary directory, a file-size limit or shared modules. Several tests run init again on the
// same record after term, so fields such as the start position carry over unless they are set
// anew.
constexpr int cn = 5;

using sink_test::contains;
using sink_test::set_text;

class Sink : public ::testing::Test {
  protected:
    void SetUp() override { ko_test::clear_session_output(); }
    std::string said() const { return session_output(cn); }

    // Makes `out` a fresh record of kind `to`, bound to its sink.
    void bind(int to) {
        // The reset comes first and the set-up last: all_setup_output picks the operations from
        // the kind, and fields a test assigns before bind would be lost.
        out = UnifOutput{};
        out.to = to;
        out.cn = cn;
        all_setup_output(&out);
    }

    UnifOutput out;
};

// ---------------------------------------------------------------- session

TEST_F(Sink, ClientSinkSendsTextAndBytesToTheSession) {
    bind(output_to_client);
    // The session sink has no descriptor of its own, so the field stays -1 and init answers 0.
    EXPECT_EQ(out.fd, -1);
    ASSERT_EQ(out.init(2, 2, 1, UNIF_LONG), 0);
    out.printf("value %d\n", 42);
    const std::string long_text(3000, 'q'); // longer than one formatting buffer
    out.printf("%s", long_text.c_str());
    const char bytes[] = {'a', '\0', '\r', 'b'};
    EXPECT_EQ(out.write(bytes, 4), 0);
    // An empty write succeeds and adds nothing, as the exact comparison below confirms.
    EXPECT_EQ(out.write(bytes, 0), 0);
    EXPECT_EQ(out.term(0), 0);
    EXPECT_EQ(said(), "value 42\n" + long_text + std::string(bytes, 4));
}

TEST_F(Sink, UnknownKindLeavesTheOperationsUnset) {
    // This local record hides the fixture's. Its descriptor starts at 7 to show that the set-up
    // resets it even for a kind it does not know.
    UnifOutput out;
    out.to = 9;
    out.fd = 7;
    all_setup_output(&out);
    EXPECT_EQ(out.fd, -1);
    EXPECT_EQ(out.ops, nullptr);
}

// -------------------------------------------------------------- data port

class DataPort : public Sink {
  protected:
    void SetUp() override {
        Sink::SetUp();
        // Announces the listener's port as the client's data port, which init then connects to.
        ko_test::set_fake_data_port(cn, listener.port());
    }
    void TearDown() override {
        // Withdraws the port, so that a later test on this connection number does not find one
        // whose listener is gone.
        ko_test::set_fake_data_port(cn, -1);
        Sink::TearDown();
    }
    ko_test::TcpListener listener;
};

TEST_F(DataPort, DeliversEveryByteAndClosesTheConnection) {
    std::vector<char> data(300000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    // The reader has to run beside the writes: 300000 bytes may not fit in the socket buffers, and
    // a write with nobody reading would then wait. It collects until end of file, so its result is
    // ready only after term closes the connection.
    auto reader = std::async(std::launch::async, [&] {
        ko::unique_fd fd = listener.accept();
        return ko_test::read_all(fd.get());
    });
    bind(output_to_data);
    int fd = out.init(1, 1, 1, UNIF_BYTE);
    // Here init returns the connected descriptor, where the session and file sinks return 0.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(out.fd, fd);
    for (std::size_t off = 0; off < data.size(); off += 70000) {
        // Five writes: four of 70000 bytes and a last one of 20000.
        int n = static_cast<int>(std::min<std::size_t>(70000, data.size() - off));
        ASSERT_EQ(out.write(data.data() + off, n), 0);
    }
    EXPECT_EQ(out.term(0), 0);
    EXPECT_EQ(reader.get(), std::string(data.begin(), data.end()));
    EXPECT_EQ(out.fd, -1);
}

TEST_F(DataPort, WithoutAnnouncedPortInitFails) {
    ko_test::set_fake_data_port(cn, -1);
    bind(output_to_data);
    EXPECT_EQ(out.init(1, 1, 1, UNIF_BYTE), -1);
}

TEST_F(DataPort, ClientThatClosesEarlyMakesTheWriteFail) {
    bind(output_to_data);
    ASSERT_GE(out.init(1, 1, 1, UNIF_BYTE), 0);
    listener.accept().reset(); // the client gives up at once
    // Wait until the server's end of the connection has seen the close.
    pollfd hup{out.fd, POLLRDHUP, 0};
    // Without this wait the write could run before the close arrives and succeed.
    ASSERT_EQ(::poll(&hup, 1, 10000), 1);
    // Ten bytes fit easily in the socket buffer, and TCP normally accepts a first send after the
    // peer's close. The -1 therefore depends on the sink noticing the close itself.
    const std::string small(10, 'x');
    EXPECT_EQ(out.write(small.data(), 10), -1);
    EXPECT_TRUE(contains(said(), "! The client closed its data port")) << said();
    out.term(1);
}

TEST_F(DataPort, ClientThatDropsUnreadDataIsReportedAtTerm) {
    bind(output_to_data);
    ASSERT_GE(out.init(1, 1, 1, UNIF_BYTE), 0);
    ko::unique_fd peer = listener.accept();
    const std::string block(1000, 'y');
    // Success means only that the kernel took the bytes, not that the client read them.
    ASSERT_EQ(out.write(block.data(), 1000), 0);
    // The client closes with the data unread (once it has arrived): its end
    // resets the connection.
    pollfd arrived{peer.get(), POLLIN, 0};
    // A close with data waiting unread sends a reset; closing before the data arrives would start
    // as an ordinary end of stream.
    ASSERT_EQ(::poll(&arrived, 1, 10000), 1);
    peer.reset();
    pollfd p{out.fd, POLLERR | POLLHUP, 0};
    // The reset must have reached this end before term looks at the connection, or the loss could
    // go unnoticed.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_EQ(out.term(0), -1);
    EXPECT_TRUE(contains(said(), "! The client's data connection failed")) << said();
}

TEST_F(DataPort, ClientThatStopsReadingMakesTheWriteFail) {
    bind(output_to_data);
    // Set after bind, which would restore the default, and before init opens the connection.
    out.data_timeout = 200ms;
    ASSERT_GE(out.init(1, 1, 1, UNIF_BYTE), 0);
    ko::unique_fd peer = listener.accept(); // connected, never reads
    const std::vector<char> chunk(1 << 20, 'z');
    int rc = 0;
    auto start = std::chrono::steady_clock::now();
    // Up to 256 MiB is offered, far more than the socket buffers are expected to hold, so a write
    // has to block and run into the 200 ms limit. The loop stops at the first failure.
    for (int i = 0; i < 256 && rc == 0; ++i) rc = out.write(chunk.data(), 1 << 20);
    EXPECT_EQ(rc, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(contains(said(), "! The client stopped reading")) << said();
    out.term(1);
}

// ------------------------------------------------------------- local file

class LocalFile : public Sink {
  protected:
    // Only prepares the record; the file system is not touched until init.
    void open_file(const fs::path &p, int fsync_flag = 0) {
        bind(output_to_local);
        set_text(out.filename, p.string());
        out.do_fsync = fsync_flag;
    }
    ko_test::TempDir dir;
};

TEST_F(LocalFile, ReplacesTheFileWithWhatWasWritten) {
    const fs::path p = dir / "out.dat";
    const fs::path elsewhere = dir / "elsewhere";
    // The first pass creates the target through the link, and the second replaces a file that
    // exists, with fsync off and then on.
    fs::create_symlink(elsewhere, p); // a dangling link: its target is made
    for (int fsync_flag : {0, 1}) {
        open_file(p, fsync_flag);
        ASSERT_EQ(out.init(3, 1, 1, UNIF_SHORT), 0);
        EXPECT_GE(out.fd, 0);
        out.printf("# header %d\n", fsync_flag);
        const char bin[] = {'\x01', '\0', '\xff'};
        ASSERT_EQ(out.write(bin, 3), 0);
        EXPECT_EQ(out.term(0), 0);
        EXPECT_EQ(out.fd, -1);
        EXPECT_EQ(ko_test::read_file(elsewhere),
                  "# header " + std::to_string(fsync_flag) + "\n" + std::string(bin, 3));
        // The new contents went to the target; putting a new file in place of the name itself
        // would have destroyed the link.
        EXPECT_TRUE(fs::is_symlink(p));
    }
    struct stat st {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
    // Made as the shell's `>` makes a file: 0644 less the creation mask,
    // never executable.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The mask can be read only by setting it, so it was set to 0 and put back at once. With a
    // mask of 022 the expected mode is 0644, with 077 it is 0600.
    EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);
}

TEST_F(LocalFile, AbortRemovesTheFile) {
    const fs::path p = dir / "aborted.dat";
    open_file(p);
    ASSERT_EQ(out.init(1, 1, 1, UNIF_BYTE), 0);
    // Three bytes are accepted although init was told of a single byte: a local file is not held
    // to the size of the region.
    ASSERT_EQ(out.write("abc", 3), 0);
    EXPECT_EQ(out.term(1), 0);
    EXPECT_FALSE(fs::exists(p));
}

TEST_F(LocalFile, UncreatableFileFailsWithTheSystemError) {
    open_file(dir / "no-such-dir" / "f");
    // Cleared so that the ENOENT checked below must come from init.
    errno = 0;
    EXPECT_EQ(out.init(1, 1, 1, UNIF_BYTE), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A file-size limit makes writes fail part-way, as a full disk would.
class LocalFileLimit : public LocalFile {
  protected:
    void SetUp() override {
        LocalFile::SetUp();
        // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
        // write fail with an error the sink can report.
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        rlimit lim = old_limit;
        // Only the soft limit is lowered. The hard limit stays, so TearDown can raise the soft one
        // again without privileges.
        lim.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    }
    void TearDown() override {
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        // The handler returns after the limit is lifted, so no write in between can raise the
        // signal with its default action. Both settings belong to the whole process and would
        // affect later tests.
        std::signal(SIGXFSZ, old_handler);
        LocalFile::TearDown();
    }
    rlimit old_limit{};
    void (*old_handler)(int) = nullptr;
};

TEST_F(LocalFileLimit, WriteThatFailsPartWayIsReportedAndTheFileRemoved) {
    const fs::path p = dir / "partial.dat";
    open_file(p);
    ASSERT_EQ(out.init(10000, 1, 1, UNIF_BYTE), 0);
    const std::string block(3000, 'b');
    ASSERT_EQ(out.write(block.data(), 3000), 0);
    // The first 3000 bytes fit under 4096; these would end at 6000, so at most 1096 of them can be
    // stored.
    EXPECT_EQ(out.write(block.data(), 3000), -1);
    EXPECT_TRUE(contains(said(), "! Error writing to local file")) << said();
    out.term(1); // what the read command does after a failed write
    EXPECT_FALSE(fs::exists(p));
}

// The close fails, and its line tells what became of the name: an old
// file is kept as it was, or no file was made.
TEST_F(LocalFileLimit, TextThatCannotBeWrittenFailsTheClose) {
    // The order matters for the count at the end: the directory is still empty after the first
    // pass and holds just the old file after the second.
    for (const bool old : {false, true}) {
        SCOPED_TRACE(old);
        const fs::path p = dir / (old ? "old.dat" : "text.dat");
        if (old) ko_test::write_file(p, "old text");
        open_file(p);
        ASSERT_EQ(out.init(1, 1, 1, UNIF_BYTE), 0);
        // With its newline the text is 5001 bytes, more than the 4096 allowed.
        const std::string line(5000, 't');
        out.printf("%s\n", line.c_str()); // printf has no result: the failure is kept
        EXPECT_EQ(out.term(0), -1);
        if (old) {
            EXPECT_EQ(ko_test::read_file(p), "old text");
            EXPECT_TRUE(contains(said(), "! Local file '" + p.string() +
                                             "' not written: the old file is kept unchanged.\n"))
                << said();
        } else {
            EXPECT_FALSE(fs::exists(p));
            EXPECT_TRUE(contains(said(), "! Local file '" + p.string() +
                                             "' not written: no file was made.\n"))
                << said();
        }
        // Counts the directory entries, so a leftover under some other name would be caught as
        // well.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
                  old ? 1 : 0)
            << "no new file is left beside the name";
    }
}

// ------------------------------------------------------------ data modules

// A module of the test, removed from the namespace when the test ends.
class ModuleSink : public Sink {
  protected:
    void TearDown() override {
        // Gives back the links still held. Modules checked with sink_kept_link are no longer in
        // this list, but their names are, so their objects are removed below too.
        for (auto &h : handles)
            for (int i = 0; i < h.links; ++i) munlink(h.head);
        for (auto &n : names) ::shm_unlink(ko::datamod::object_name(n).c_str());
        Sink::TearDown();
    }
    std::string new_name() {
        names.push_back(ko_test::unique_name("sinkmod"));
        return names.back();
    }
    // A plain block of bytes without an image header, for the sink that writes from the start of
    // the module.
    void *raw_module(std::int64_t size) {
        const std::string name = new_name();
        mh_data *mod = nullptr;
        mh_com *head = nullptr;
        // Creating the module leaves the test with one link, recorded here so that it is dropped
        // exactly once.
        EXPECT_EQ(_os_datmod(name.c_str(), size, nullptr, nullptr, 0644, &mod, &head), 0);
        handles.push_back({head, 1});
        return mod;
    }
    MOD_IMAGE *module2d(int nx, int ny, int type) {
        const std::string name = new_name();
        mh_com *head = nullptr;
        MOD_IMAGE *m = vy_mkmod(name.c_str(), nx, ny, nullptr, nullptr, type, &head);
        EXPECT_NE(m, nullptr);
        handles.push_back({head, 1}); // the caller's link is the only one
        return m;
    }
    MOD_IMAGE3D *module3d(int nx, int ny, int nt, int type) {
        const std::string name = new_name();
        mh_com *head = nullptr;
        const char *labels[] = {"r0", "r1", nullptr};
        MOD_IMAGE3D *m =
            vy_mkmod3d(name.c_str(), nx, ny, nt, nullptr, nullptr, nullptr, labels, type, &head);
        EXPECT_NE(m, nullptr);
        handles.push_back({head, 1}); // the caller's link is the only one
        return m;
    }
    // Aims the record at the module made last, so the module must exist before this call.
    void module_output(int headed) {
        bind(output_to_module);
        out.mod_header = headed;
        set_text(out.modulename, names.back());
        // bind has already run the set-up with the default mod_header; it runs again so that it
        // sees whether a headed module is wanted.
        all_setup_output(&out);
    }
    // Drops the test's own links and says whether the module is still
    // mapped here, i.e. whether the sink kept a link.
    bool sink_kept_link(void *mod) {
        // Works on the newest entry, so `mod` must be the module made last. Afterwards its memory
        // may be unmapped: the pointer serves only for the look-up and must not be read through.
        for (int i = 0; i < handles.back().links; ++i) munlink(handles.back().head);
        handles.pop_back();
        // A size of -1 means that no module is mapped at this address any more.
        return datamod_mod_size(mod) != -1;
    }

    std::vector<std::string> names;
    struct Held {
        mh_com *head;
        int links;
    };
    std::vector<Held> handles;
};

TEST_F(ModuleSink, RawModuleIsFilledFromItsStartAndNeverPastItsEnd) {
    auto *mod = static_cast<unsigned char *>(raw_module(1000));
    // The filler differs from the bytes written next to it, so an overrun would show.
    std::memset(mod, 0xEE, 1000);
    module_output(0);
    ASSERT_EQ(out.init(10, 10, 1, UNIF_LONG), 0); // 400 bytes of 1000
    EXPECT_TRUE(contains(said(), "with size 1000 bytes")) << said();
    std::vector<unsigned char> data(400);
    std::iota(data.begin(), data.end(), 0);
    ASSERT_EQ(out.write(data.data(), 400), 0);
    out.printf("hi");
    EXPECT_EQ(std::memcmp(mod, data.data(), 400), 0);
    EXPECT_EQ(std::memcmp(mod + 400, "hi", 2), 0);

    std::vector<unsigned char> more(700, 1);
    // The request is refused as a whole: the byte at 402, the next free place, keeps its filler
    // although 598 bytes were still free.
    EXPECT_EQ(out.write(more.data(), 700), -1); // 402 + 700 > 1000
    EXPECT_TRUE(contains(said(), "! Data module is too small.")) << said();
    EXPECT_EQ(mod[402], 0xEE);
    EXPECT_EQ(out.term(0), 0);
    EXPECT_FALSE(sink_kept_link(mod));
}

TEST_F(ModuleSink, RawModuleInitRefusals) {
    void *mod = raw_module(1000);
    module_output(0);
    EXPECT_EQ(out.init(20, 20, 1, UNIF_LONG), -1); // 1600 bytes
    EXPECT_TRUE(contains(said(), "! This data module will not be large enough")) << said();
    EXPECT_TRUE(contains(said(), "but we require 1600 bytes.")) << said();
    EXPECT_FALSE(sink_kept_link(mod)); // a failed init leaves nothing open

    ko_test::clear_session_output();
    // The same record is used again after the failed init, now with a name that does not exist.
    set_text(out.modulename, "no_such_module_for_sinks");
    EXPECT_EQ(out.init(1, 1, 1, UNIF_LONG), -1);
    EXPECT_TRUE(contains(said(), "! Can't link to a module called 'no_such_module_for_sinks'"))
        << said();
}

// Gives n consecutive values, so an element's value tells its position in the data written.
std::vector<std::uint32_t> sequence(std::size_t n, std::uint32_t first = 1) {
    std::vector<std::uint32_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Copies the element out by its coordinates; for a 2D module the frame stays 0.
template <class T> T at(void *mod, int x, int y, int t = 0) {
    T v;
    std::memcpy(&v, vy_get_ptr(mod, x, y, t), sizeof v);
    return v;
}

TEST_F(ModuleSink, HeadedRegionsLandWhereTheStartSays) {
    MOD_IMAGE *mod = module2d(100, 50, DATA_LONG);

    // 100 x 1 x 50 fills the module as 100 x 50.
    module_output(1);
    // With a height of 1 the third size takes the place of the rows. Element (x, y) then holds
    // 100y + x + 1, the background against which the later regions are checked.
    ASSERT_EQ(out.init(100, 1, 50, UNIF_LONG), 0);
    auto all = sequence(5000);
    for (int row = 0; row < 50; ++row) ASSERT_EQ(out.write(&all[row * 100], 400), 0);
    EXPECT_EQ(out.term(0), 0);
    EXPECT_EQ(at<std::uint32_t>(mod, 0, 0), 1u);
    EXPECT_EQ(at<std::uint32_t>(mod, 99, 49), 5000u);

    // 1 x 1 x 20 is one row of 20 at (start_x, start_y); odd pieces are fine.
    out.start_x = 5;
    out.start_y = 7;
    ASSERT_EQ(out.init(1, 1, 20, UNIF_LONG), 0);
    auto row = sequence(20, 900000);
    ASSERT_EQ(out.write(row.data(), 7 * 4), 0);
    // The first piece ends at column 11 and this one goes on at column 12, so the sink keeps its
    // position between writes.
    ASSERT_EQ(out.write(row.data() + 7, 13 * 4), 0);
    EXPECT_EQ(out.term(0), 0);
    // The neighbours at columns 4 and 25 keep the background values 705 and 726, so the row covers
    // exactly columns 5 to 24.
    EXPECT_EQ(at<std::uint32_t>(mod, 4, 7), 7 * 100 + 4 + 1u);
    EXPECT_EQ(at<std::uint32_t>(mod, 5, 7), 900000u);
    EXPECT_EQ(at<std::uint32_t>(mod, 24, 7), 900019u);
    EXPECT_EQ(at<std::uint32_t>(mod, 25, 7), 7 * 100 + 25 + 1u);

    // A narrow region refuses data beyond its rows and half elements.
    out.start_x = 10;
    out.start_y = 48;
    ASSERT_EQ(out.init(3, 2, 1, UNIF_LONG), 0);
    auto block = sequence(8, 700);
    // Six bytes are one and a half elements; nothing is stored and the position does not move, as
    // the next write shows.
    EXPECT_EQ(out.write(block.data(), 6), -1);
    EXPECT_TRUE(contains(said(), "Data must be supplied in blocks of complete element words"));
    EXPECT_EQ(out.write(block.data(), 8 * 4), -1); // 8 elements for a 3 x 2 region
    EXPECT_TRUE(contains(said(), "! Data module (2d) is too small.")) << said();
    // Unlike the headerless sink, this one stores what fits before it fails: 700 to 705 fill
    // columns 10 to 12 of rows 48 and 49, and the last two elements are refused.
    EXPECT_EQ(at<std::uint32_t>(mod, 12, 49), 705u);
    EXPECT_EQ(at<std::uint32_t>(mod, 13, 49), 49 * 100 + 13 + 1u);
    EXPECT_EQ(out.term(0), 0);
}

TEST_F(ModuleSink, SixteenBitRowsOfAnOddWidthModuleStartAtTheirRow) {
    MOD_IMAGE *mod = module2d(7, 9, DATA_SHORT);
    module_output(1);
    out.start_y = 3;
    // Row 3 starts 3 x 7 x 2 = 42 bytes into the data. That is no multiple of 4, so a start
    // counted in whole 32-bit words would miss it.
    ASSERT_EQ(out.init(7, 2, 1, UNIF_SHORT), 0);
    std::array<std::uint16_t, 14> v{};
    std::iota(v.begin(), v.end(), 100);
    ASSERT_EQ(out.write(v.data(), 28), 0);
    out.term(0);
    // Reads the elements directly rather than through vy_get_ptr, so the check does not rest on
    // that function's own row arithmetic.
    const auto *data = reinterpret_cast<const std::uint16_t *>(reinterpret_cast<char *>(mod) + 360);
    // The 14 values occupy elements 21 to 34; elements 20 and 35 on either side must still be
    // zero.
    EXPECT_EQ(data[3 * 7 - 1], 0);
    EXPECT_EQ(data[3 * 7], 100);
    EXPECT_EQ(data[3 * 7 + 13], 113);
    EXPECT_EQ(data[5 * 7], 0);
}

TEST_F(ModuleSink, ClearModZeroesOnlyWhenTheRegionIsSmaller) {
    MOD_IMAGE *mod = module2d(4, 3, DATA_LONG);
    auto fill = [&](std::uint32_t v) {
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) std::memcpy(vy_get_ptr(mod, x, y, 0), &v, 4);
    };
    module_output(1);
    out.clear_first = 1;

    fill(7);
    // A region that covers the whole module needs no clearing. No data is written either, so the
    // 7s stay.
    ASSERT_EQ(out.init(4, 3, 1, UNIF_LONG), 0); // the whole module
    out.term(0);
    EXPECT_FALSE(contains(said(), "# Clearing module")) << said();
    EXPECT_EQ(at<std::uint32_t>(mod, 3, 2), 7u);

    out.start_x = 1;
    // Two of the twelve elements are covered, so init zeroes the module first. Clearing any later
    // would wipe out the 5 and 6 written next.
    ASSERT_EQ(out.init(2, 1, 1, UNIF_LONG), 0);
    std::uint32_t two[2] = {5, 6};
    ASSERT_EQ(out.write(two, 8), 0);
    out.term(0);
    EXPECT_TRUE(contains(said(), "# Clearing module size 4, 3")) << said();
    EXPECT_EQ(at<std::uint32_t>(mod, 0, 0), 0u);
    EXPECT_EQ(at<std::uint32_t>(mod, 1, 0), 5u);
    EXPECT_EQ(at<std::uint32_t>(mod, 3, 2), 0u);
}

TEST_F(ModuleSink, HeadedInitRefusalsDropTheLink) {
    struct Case {
        int x, y, t, type, start_x, start_t;
        const char *line;
    };
    // Each row breaks one rule. In the first, 60 + 50 = 110 exceeds the width of 100; in the 2 x 2
    // x 2 row no size is 1, so the region cannot be laid out as rows and columns the way 100 x 1 x
    // 50 can.
    const Case cases[] = {
        {50, 1, 1, UNIF_LONG, 60, 0,
         "! Region start x (60) + width(50) is too wide for module width (100)"},
        {10, 51, 1, UNIF_LONG, 0, 0,
         "! Region start y(0) + height (51) is too tall for module height (50)"},
        {10, 1, 1, UNIF_FLOAT, 0, 0, "! EROR: Module '%s' is wrong data type=1, required=3."},
        {10, 1, 1, UNIF_BYTE, 0, 0, "! This data type is not supported by VY data modules."},
        {2, 2, 2, UNIF_LONG, 0, 0, "! VY does not support 3D images in data modules."},
        {10, 1, 1, UNIF_LONG, 0, 1, "! Start-T=1 does not fit in a 2d data module"},
        {10, 1, 1, UNIF_LONG, -1, 0, "! Region start (-1, 0, 0) lies outside module"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.line);
        ko_test::clear_session_output();
        // A new module for each case, because sink_kept_link gives up the test's link to the old
        // one.
        MOD_IMAGE *mod = module2d(100, 50, DATA_LONG);
        module_output(1);
        out.start_x = tc.start_x;
        out.start_t = tc.start_t;
        EXPECT_EQ(out.init(tc.x, tc.y, tc.t, tc.type), -1);
        char expected[200];
        // The expected line doubles as the format: one case has a place for the module's name, and
        // the others contain no percent sign.
        std::snprintf(expected, sizeof expected, tc.line, names.back().c_str());
        EXPECT_TRUE(contains(said(), expected)) << said();
        EXPECT_FALSE(sink_kept_link(mod));
    }
    ko_test::clear_session_output();
    module_output(1);
    // Text is refused even without an init, since the message comes from the operation itself.
    out.printf("text");
    EXPECT_TRUE(contains(said(), "! Cannot printf ASCII data into VY data modules")) << said();
}

TEST_F(ModuleSink, ThreeDimensionalRegions) {
    MOD_IMAGE3D *mod = module3d(4, 3, 5, DATA_FLOAT);
    module_output(1);

    // Whole planes: frames 2 and 3.
    out.start_t = 2;
    // Two planes of 4 x 3 are 24 elements, numbered from 1, so the last lands at (3, 2, 3).
    ASSERT_EQ(out.init(4, 3, 2, UNIF_FLOAT), 0);
    std::vector<float> planes(24);
    std::iota(planes.begin(), planes.end(), 1.0f);
    ASSERT_EQ(out.write(planes.data(), 24 * 4), 0);
    out.term(0);
    EXPECT_EQ(at<float>(mod, 0, 0, 2), 1.0f);
    EXPECT_EQ(at<float>(mod, 3, 2, 3), 24.0f);

    // A 2 x 3 x 2 block at (1, 0, 1): element runs, frame after frame.
    ko_test::clear_session_output();
    out.start_x = 1;
    out.start_t = 1;
    ASSERT_EQ(out.init(2, 3, 2, UNIF_FLOAT), 0);
    std::vector<float> block(12);
    std::iota(block.begin(), block.end(), 100.0f);
    ASSERT_EQ(out.write(block.data(), 5 * 4), 0);
    // The rows are two elements wide, so the first write stopped in the middle of the third row.
    // This one resumes at (2, 2, 1) with 105, then moves to frame 2 with 106.
    ASSERT_EQ(out.write(block.data() + 5, 7 * 4), 0);
    EXPECT_EQ(out.write(block.data(), 4), -1); // the region is full
    EXPECT_TRUE(contains(said(), "! Data module is too small.")) << said();
    out.term(0);
    EXPECT_EQ(at<float>(mod, 1, 0, 1), 100.0f);
    EXPECT_EQ(at<float>(mod, 2, 2, 1), 105.0f);
    EXPECT_EQ(at<float>(mod, 1, 0, 2), 106.0f);
    EXPECT_EQ(at<float>(mod, 2, 2, 2), 111.0f);
    EXPECT_EQ(at<float>(mod, 0, 0, 2), 1.0f); // outside the block: untouched

    ko_test::clear_session_output();
    out.start_x = 0;
    out.start_t = 4;
    // Frames 4 and 5 are asked for, but the last of the five frames is 4.
    EXPECT_EQ(out.init(4, 3, 2, UNIF_FLOAT), -1);
    EXPECT_TRUE(
        contains(said(), "! Region start t(4) + num_t (2) is too tall for module num_t (5)"))
        << said();
}

} // namespace
