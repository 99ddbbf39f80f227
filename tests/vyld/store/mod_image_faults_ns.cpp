// Reads of a data module that fault under the shared-memory guard: the
// module's pages were never written, and the shared-memory file system
// (a small tmpfs of the test's own mount namespace; root only, skipped
// elsewhere) is full, so a read through the mapping cannot make them.
// Each of the image's readers refuses the read, says so once while the
// fault lasts, reads again once there is room, and says a later fault
// again.

#include "../../klv3/private_shm.h"
#include "module_writer.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/store/mod_image.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using vyld_test::ModuleWriter;

constexpr unsigned kNx = 1024; // one row of 32-bit elements: a page

// Fills /dev/shm until nothing more fits; removed by free_room().
const char *const kFiller = "/dev/shm/filler";

void fill_room() {
    const int fd = ::open(kFiller, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
}

void free_room() {
    ASSERT_EQ(::unlink(kFiller), 0);
}

struct Reader {
    const char *name;
    // Reads row `row` whole after an update (so nothing comes from a
    // window read before): true when it was read.
    std::function<bool(IMAGE *, int row)> read;
};

TEST(ModImageFaults, EveryReaderSaysAFaultOnceAndAgainAfterItRecovered) {
    KO_REQUIRE_PRIVATE_SHM("1m");
    debug_mem = 0;
    max_ram_to_use = 6291456;
    max_img_buffer = glob_maxbuff = 1101004;
    // Only the header is written: every page of the elements is yet to be made.
    ModuleWriter m(DATA_LONG, kNx, 16);
    CaptureStdout();
    const int inum = mod_defimg(m.name.c_str(), 1, DispModXY);
    GetCapturedStdout();
    IMAGE *img = get_image(inum);
    ASSERT_NE(img, nullptr);

    std::vector<double> doubles(kNx);
    const Reader readers[] = {
        {"integers", [](IMAGE *i, int row) { return i->getintusr(i, 0, row, kNx) != nullptr; }},
        {"floats", [](IMAGE *i, int row) { return i->getfloat(i, 0, row, kNx) != nullptr; }},
        {"doubles",
         [&](IMAGE *i, int row) { return i->getdouble(i, 0, row, kNx, doubles.data()) == 0; }},
    };
    const std::string said = "Data module of image " + std::to_string(inum) + " cannot be read: ";
    const auto count = [](const std::string &text, const std::string &what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    int row = 1;
    for (const Reader &r : readers) {
        SCOPED_TRACE(r.name);
        // Rows two apart share no page with the rows read before.
        const int first = row, second = row + 2;
        row += 4;
        const auto step = [&](int at, bool readable, int messages) {
            CaptureStdout();
            ASSERT_EQ(img->update(img), 0);
            EXPECT_EQ(r.read(img, at), readable) << "row " << at;
            const std::string out = GetCapturedStdout();
            EXPECT_EQ(count(out, said), messages) << out;
        };
        fill_room();
        step(first, false, 1);
        step(first, false, 0); // the same fault, still there: said once
        free_room();
        step(first, true, 0);
        fill_room();
        step(second, false, 1); // a new fault after a good read is said again
        free_room();
        step(second, true, 0);
    }
    // The elements read as the zeros they are.
    ASSERT_EQ(img->getdouble(img, 0, 3, kNx, doubles.data()), 0);
    EXPECT_EQ(doubles[0], 0.0);
    EXPECT_EQ(doubles[kNx - 1], 0.0);
    EXPECT_EQ(img_discard(inum), 0);
}

} // namespace
