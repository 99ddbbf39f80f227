// det files as images, in the test's process: frames, byte orders, 16-bit
// data, folded very wide files, refused data types, a file opened twice
// and data rewritten under an image.  Fixtures are written with the det
// library's own writer.

#include "files/detfile.h"
#include "ko_test/tempdir.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/store/det_image.h"
#include "vyld/store/image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Ends the capture that CaptureStdout() began and returns its text. Each CaptureStdout() needs
// this call before the next one, since gtest allows a single stdout capture at a time.
std::string captured_stdout() {
    std::fflush(stdout);
    return GetCapturedStdout();
}

// Writes width x height x num_t values of `local` type into a det file of `type`.
template <class T>
void write_det(const std::filesystem::path &p, int type, int width, int height, int num_t,
               const std::vector<T> &values, int local) {
    // `type` is the layout on disk and `local` the layout of `values` in memory, so one int32
    // vector can serve for files of either byte order. A failed ASSERT leaves just this helper,
    // not the test that called it.
    DETFILE *det = det_open(p.c_str(), "w");
    ASSERT_NE(det, nullptr);
    det->width = width;
    det->height = height;
    det->num_t = num_t;
    det->data_type = type;
    det->x_lab = "Channel";
    ASSERT_EQ(det_write3d(det, 0, 0, 0, width, height, num_t, values.data(), local), 0);
    ASSERT_EQ(det_close(det), 0);
}

// Counts the used slots of the global image table, which shows how many images a define left
// behind.
int image_count() {
    int n = 0;
    for (IMAGE *img : images) n += img != nullptr;
    return n;
}

struct DetImages : ::testing::Test {
    ko_test::TempDir dir;
    void SetUp() override {
        // The limits are set just when they are not yet positive, so a value already in place is
        // kept.
        if (glob_maxbuff <= 0) glob_maxbuff = 1 << 20;
        if (max_ram_to_use <= 0) max_ram_to_use = 256 << 20;
    }
    // The image table is global and outlives the fixture. Emptying it here, also after a failed
    // ASSERT, lets the next test count from zero.
    void TearDown() override {
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
    }
};

TEST_F(DetImages, FramesOfBothByteOrdersReadTheirValues) {
    std::vector<std::int32_t> v;
    // Each value tells its frame, row and column: t=1, y=2, x=3 gives 100000 + 20 + 3 - 5 =
    // 100018. The -5 makes the first values negative, so the sign is tested too.
    for (int t = 0; t < 2; ++t)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x) v.push_back(100000 * t + 10 * y + x - 5);
    for (int type : {INTEL_INT32, MOTOROLA_INT32}) {
        // The type in the name gives each pass its own path, because defining the same path again
        // returns the existing image.
        const auto p = dir / ("frames" + std::to_string(type) + ".det");
        write_det(p, type, 4, 3, 2, v, INTEL_INT32);
        CaptureStdout();
        const int first = detfile_defimg(p.c_str());
        const std::string out = captured_stdout();
        ASSERT_GE(first, 0) << out;
        IMAGE *f0 = get_image(first);
        ASSERT_NE(f0, nullptr);
        IMAGE *f1 = get_image(f0->next_inum);
        ASSERT_NE(f1, nullptr);
        EXPECT_EQ(f0->num_x, 4);
        EXPECT_EQ(f0->num_y, 3);
        EXPECT_EQ(f1->tf, 1);
        EXPECT_EQ(f1->inum_tf0, first);
        EXPECT_EQ(std::string(f0->x_label), "Channel");
        // The arguments after the image are x, y and the number of values, so this reads all of
        // row 2 and looks at x=3.
        EXPECT_EQ(f1->getintusr(f1, 0, 2, 4)[3], 100000 + 23 - 5) << type;
        EXPECT_EQ(f0->getintusr(f0, 0, 0, 1)[0], -5);
        EXPECT_FLOAT_EQ(f1->getfloat(f1, 1, 1, 1)[0], 100000 + 11 - 5);
        // Frame numbers in titles follow num_from_one: the second frame shows as 1 when it is 0
        // and as 2 when it is 1.
        const std::string tf2 = ":TF=" + std::to_string(1 + num_from_one);
        EXPECT_NE(std::string(f1->title).find(tf2), std::string::npos) << f1->title;
        EXPECT_NE(out.find("Detfile Size (4x3) => Setting size = (4x3)\n"), std::string::npos);
        // The same file again: its first frame's image.
        EXPECT_EQ(detfile_defimg(p.c_str()), first);
    }
}

TEST_F(DetImages, SixteenBitKindsReadAsUnsigned) {
    // -1 becomes the bits 0xFFFF and must read back as 65535 even from the signed kind. 0x1234 has
    // two different bytes, so a missed swap would show as 0x3412.
    const std::vector<std::int32_t> v{-1, 0x1234, 65535, 7};
    for (int type : {INTEL_INT16, MOTOROLA_UINT16}) {
        const auto p = dir / ("half" + std::to_string(type) + ".det");
        write_det(p, type, 4, 1, 1, v, INTEL_INT32);
        CaptureStdout();
        const int inum = detfile_defimg(p.c_str());
        captured_stdout();
        ASSERT_GE(inum, 0);
        IMAGE *img = get_image(inum);
        const DLong *row = img->getintusr(img, 0, 0, 4);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row[0], 65535);
        EXPECT_EQ(row[1], 0x1234);
        EXPECT_EQ(row[3], 7);
        EXPECT_EQ(img->disp_type, 3);
    }
}

TEST_F(DetImages, FloatDataAndRewrittenDataAfterAnUpdate) {
    const auto p = dir / "float.det";
    write_det(p, MOTOROLA_IEEEFLOAT, 2, 2, 1, std::vector<float>{0.5f, 1.5f, -2.25f, 8.f},
              INTEL_IEEEFLOAT);
    CaptureStdout();
    const int inum = detfile_defimg(p.c_str());
    captured_stdout();
    ASSERT_GE(inum, 0);
    IMAGE *img = get_image(inum);
    EXPECT_EQ(img->data_type, 3);
    EXPECT_FLOAT_EQ(img->getfloat(img, 0, 1, 2)[0], -2.25f);
    // Another process writes new data in place: the next update reads it.
    const int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const unsigned char nine[4] = {0x41, 0x10, 0, 0}; // 9.0f big-endian
    // Offset 8 past the header is the third 4-byte float, at x=0, y=1, which held -2.25 until now.
    ASSERT_EQ(::pwrite(fd, nine, 4, DET_HEADER_SIZE + 8), 4);
    ::close(fd);
    img->update(img);
    EXPECT_FLOAT_EQ(img->getfloat(img, 0, 1, 1)[0], 9.f);
}

TEST_F(DetImages, VeryWideFilesAreFoldedIntoLinesOf16384) {
    const auto p = dir / "wide.det";
    const int width = 200000;
    std::vector<std::int32_t> v(static_cast<std::size_t>(width) * 3);
    // The 600000 values run from 1 to 600000 without wrapping, so none is zero and the zero
    // padding can't be mistaken for data.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int32_t>(i % 1000000 + 1);
    write_det(p, INTEL_INT32, width, 1, 3, v, INTEL_INT32);
    CaptureStdout();
    const int first = detfile_defimg(p.c_str());
    const std::string out = captured_stdout();
    ASSERT_GE(first, 0);
    // Each frame stays one image however many lines it is folded into.
    EXPECT_EQ(image_count(), 3);
    EXPECT_NE(out.find("Very wide/long image (num_x=200000), Chunking into 16384 lines\n"),
              std::string::npos);
    IMAGE *f1 = get_image(get_image(first)->next_inum);
    ASSERT_NE(f1, nullptr);
    EXPECT_EQ(f1->num_x, 16384);
    // 200000 / 16384 is a little over 12, so 13 lines are needed. Twelve full lines hold 196608
    // values, which leaves 3392 for the last.
    EXPECT_EQ(f1->num_y, 13);
    const DLong *last = f1->getintusr(f1, 0, 12, 16384);
    ASSERT_NE(last, nullptr);
    // The last line holds 3392 values of the row, then zeros.
    EXPECT_EQ(last[3391], v[static_cast<std::size_t>(width) + 12 * 16384 + 3391]);
    EXPECT_EQ(last[3392], 0);
    EXPECT_EQ(last[16383], 0);
    EXPECT_NE(std::string(f1->title).find(":y=0"), std::string::npos) << f1->title;
}

TEST_F(DetImages, RefusedFilesLeaveNoImageAndNoOpenFile) {
    const auto p = dir / "double.det";
    write_det(p, INTEL_IEEEDOUBLE, 2, 1, 1, std::vector<double>{1.0, 2.0}, INTEL_IEEEDOUBLE);
    // POSIX open() returns the lowest free descriptor, so this number is the mark to compare with
    // after the refused opens.
    const int before = ::open("/dev/null", O_RDONLY);
    ::close(before);
    CaptureStdout();
    EXPECT_EQ(detfile_defimg(p.c_str()), -1);
    EXPECT_EQ(detfile_defimg((dir / "missing.det").c_str()), -1);
    // The capture holds descriptors of its own and has to end before the second probe below.
    const std::string out = captured_stdout();
    EXPECT_NE(out.find("unknown data type 3 for file " + p.string() + "\n"), std::string::npos);
    EXPECT_EQ(image_count(), 0);
    // The descriptor the refused file used is free again.
    const int after = ::open("/dev/null", O_RDONLY);
    EXPECT_EQ(after, before);
    ::close(after);
}

TEST_F(DetImages, TheSharedHandleClosesWithTheLastFrame) {
    const auto p = dir / "two.det";
    write_det(p, INTEL_INT32, 2, 2, 2, std::vector<std::int32_t>(8, 3), INTEL_INT32);
    CaptureStdout();
    const int first = detfile_defimg(p.c_str());
    captured_stdout();
    ASSERT_GE(first, 0);
    const int second = get_image(first)->next_inum;
    // Number and descriptor are read before the discard, while the first image can still be looked
    // up.
    const int fd = get_image(first)->img_priv.det_file.fd;
    img_discard(first);
    // F_GETFD fails on a closed descriptor, so this shows that the second frame still keeps the
    // file open.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(get_image(second)->getintusr(get_image(second), 0, 0, 1)[0], 3);
    img_discard(second);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

} // namespace
