// VKM header files and their data files as images, in the test's process:
// the header's line ends, data files of both byte orders with their frames
// and labels, one data file chosen by name, a file opened twice, the
// descriptor shared by the frames, and headers and names refused with
// their message, no image and no open file.

#include "ko_test/tempdir.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/store/image.h"
#include "vyld/store/vkm_image.h"

#include <bit>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

std::string captured_stdout() {
    std::fflush(stdout);
    return GetCapturedStdout();
}

int image_count() {
    int n = 0;
    for (IMAGE *img : images) n += img != nullptr;
    return n;
}

// The lowest free descriptor: equal before and after when nothing stayed open.
int free_fd() {
    const int fd = ::open("/dev/null", O_RDONLY);
    ::close(fd);
    return fd;
}

// Floats 0.5 + i, little- or big-endian.
void write_floats(const std::filesystem::path &p, int count, bool little) {
    std::ofstream out(p, std::ios::binary);
    for (int i = 0; i < count; ++i) {
        std::uint32_t w = std::bit_cast<std::uint32_t>(0.5f + static_cast<float>(i));
        if (!little) w = __builtin_bswap32(w);
        out.write(reinterpret_cast<const char *>(&w), 4);
    }
}

struct VkmImages : ::testing::Test {
    ko_test::TempDir dir;
    void SetUp() override {
        if (glob_maxbuff <= 0) glob_maxbuff = 1 << 20;
        if (max_ram_to_use <= 0) max_ram_to_use = 256 << 20;
    }
    void TearDown() override {
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
    }
    // A header listing X01001.ABC (3 x 2, 2 frames, little-endian) and
    // X01004.ABC (4 x 2, 1 frame, big-endian), then text that must be
    // ignored after the last data file.
    std::filesystem::path header() {
        const auto h = dir / "X01000.ABC";
        std::ofstream(h, std::ios::binary) << "Run 17 of the test\r\nsecond line\r\n"
                                              "3 2 2 1 0 0 0 0 0 1\r\nX01001.ABC\r\n"
                                              "4 2 1 0 0 0 0 0 0 0\r\nX01004.ABC\r\n"
                                              "not an indicator line\r\n";
        write_floats(dir / "X01001.ABC", 12, true);
        write_floats(dir / "X01004.ABC", 8, false);
        return h;
    }
};

TEST_F(VkmImages, HeaderOpensEveryDataFileWithFramesLabelsAndByteOrder) {
    const auto h = header();
    CaptureStdout();
    EXPECT_EQ(vkm_open(h.c_str(), nullptr, 0), 0);
    const std::string out = captured_stdout();
    EXPECT_NE(out.find("Processing VKM header file line '3 2 2 1 0 0 0 0 0 1'\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("not an indicator line"), std::string::npos) << out;
    EXPECT_NE(out.find("Opening images for VKM header '" + h.string() + "'\n"), std::string::npos);
    ASSERT_EQ(image_count(), 3);

    // X01001.ABC: two frames chained, each 3 x 2; frame 1 starts at float 6.
    IMAGE *f0 = get_image(0), *f1 = get_image(1), *d4 = get_image(2);
    const std::string p1 = (dir / "X01001.ABC").string();
    EXPECT_EQ(f0->next_inum, 1);
    EXPECT_EQ(f1->inum_tf0, 0);
    EXPECT_EQ(std::string(f0->title), p1 + " : TF=0");
    EXPECT_EQ(std::string(f1->stitle), "X01001.ABC:1");
    EXPECT_EQ(f0->disp_type, 1);
    EXPECT_DOUBLE_EQ(f0->aspect, 2.0 / 3.0);
    EXPECT_EQ(std::string(f0->y_label), "Y");
    const DFloat *row = f1->getfloat(f1, 0, 1, 3);
    ASSERT_NE(row, nullptr);
    EXPECT_FLOAT_EQ(row[0], 9.5f);
    EXPECT_FLOAT_EQ(row[2], 11.5f);
    EXPECT_EQ(f1->getintusr(f1, 2, 1, 1)[0], 12); // 11.5 x 1 + 1

    // X01004.ABC: big-endian words swapped; a single frame wider than high
    // is a graph; the "4" file's labels.
    EXPECT_EQ(std::string(d4->title), (dir / "X01004.ABC").string());
    EXPECT_EQ(d4->disp_type, 3);
    EXPECT_DOUBLE_EQ(d4->aspect, -1.0);
    EXPECT_EQ(std::string(d4->x_label), "Time Frame");
    EXPECT_EQ(std::string(d4->y_label), "Dead/Live");
    EXPECT_EQ(std::string(d4->z_label), "Time Duration");
    const DFloat *all = d4->getfloat(d4, 0, 0, 8);
    ASSERT_NE(all, nullptr);
    EXPECT_FLOAT_EQ(all[0], 0.5f);
    EXPECT_FLOAT_EQ(all[7], 7.5f);

    // Choosing a data file opens that one only: here it is open already.
    CaptureStdout();
    EXPECT_EQ(vkm_open((dir / "X01001.ABC").c_str(), nullptr, 0), 0);
    EXPECT_NE(captured_stdout().find("Already opened file '" + p1 + "' frame 0\n"),
              std::string::npos);
    EXPECT_EQ(image_count(), 3);
}

TEST_F(VkmImages, ADataFileByNameAndItsDescriptorClosedWithTheLastFrame) {
    header();
    const int before = free_fd();
    CaptureStdout();
    EXPECT_EQ(vkm_open((dir / "X01001.ABC").c_str(), nullptr, 0), 0);
    captured_stdout();
    ASSERT_EQ(image_count(), 2);
    const int fd = get_image(0)->img_priv.vkm_file.fd;
    EXPECT_EQ(get_image(1)->img_priv.vkm_file.fd, fd);
    img_discard(0);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    EXPECT_FLOAT_EQ(get_image(1)->getfloat(get_image(1), 0, 0, 1)[0], 6.5f);
    img_discard(1);
    EXPECT_EQ(free_fd(), before);
}

TEST_F(VkmImages, EveryKindOfLineEndReadsTheSameHeader) {
    struct Case {
        const char *name;
        std::string text;
    };
    const Case cases[] = {
        {"LF", "t1\nt2\n1 2 3 1 0 0 0 0 0 0\nX01003.ABC\n"},
        {"CR", "t1\rt2\r1 2 3 1 0 0 0 0 0 0\rX01003.ABC\r"},
        {"LF CR", "t1\n\rt2\n\r1 2 3 1 0 0 0 0 0 0\n\rX01003.ABC\n\r"},
        {"CR CR LF first", "t1\r\r\nt2\r\n1 2 3 1 0 0 0 0 0 0\r\nX01003.ABC"},
    };
    for (const Case &c : cases) {
        const auto p = dir / "H.txt";
        std::ofstream(p, std::ios::binary) << c.text;
        auto h = std::make_unique<VKM_HEADER>();
        CaptureStdout();
        EXPECT_EQ(read_vkm_header(p.c_str(), h.get(), 0, 0), 0) << c.name;
        captured_stdout();
        EXPECT_STREQ(h->text1, "t1") << c.name;
        EXPECT_STREQ(h->text2, "t2") << c.name;
        ASSERT_EQ(h->num_dfile, 1) << c.name;
        EXPECT_EQ(h->dfile[0].num_t, 3) << c.name;
        EXPECT_STREQ(h->dfile[0].name, "X01003.ABC") << c.name;
        EXPECT_EQ(h->waxs_dfile, 0) << c.name;
        EXPECT_EQ(h->time_dfile, -1) << c.name;
    }
    // A line of more than 99 characters ends the reading; what came
    // before it is kept.
    const auto p = dir / "long.txt";
    std::ofstream(p, std::ios::binary)
        << "t1\nt2\n1 1 1 1 0 0 0 0 0 1\nX01001.ABC\n" + std::string(120, '7') + "\n";
    auto h = std::make_unique<VKM_HEADER>();
    CaptureStdout();
    EXPECT_EQ(read_vkm_header(p.c_str(), h.get(), 0, 0), 0);
    captured_stdout();
    EXPECT_EQ(h->num_dfile, 1);
}

TEST_F(VkmImages, RefusedNamesAndHeadersLeaveNoImageAndNoOpenFile) {
    write_floats(dir / "Y02001.ABC", 1, true);
    std::string many = "a\nb\n";
    for (int i = 0; i < 101; ++i) many += "1 1 1 1 0 0 0 0 0 1\nY02001.ABC\n";
    std::ofstream(dir / "Y02000.ABC", std::ios::binary) << many;
    std::ofstream(dir / "Z03000.ABC", std::ios::binary) << "a\nb\n1 1 one 1 0 0 0 0 0 0\nZ\n";
    struct Case {
        std::string name, message;
    };
    const std::string d = dir.path().string() + "/";
    const Case cases[] = {
        {d + "X0100.ABC",
         "name '" + d + "X0100.ABC' does not appear to be as Valid VKM file name\n"},
        {d + "X01a01.ABC",
         "name '" + d + "X01a01.ABC' does not appear to be as Valid VKm file name\n"},
        {d + "Q09001.ABC", "Cannot open VKM header file " + d + "Q09000.ABC\n"},
        {d + "Y02000.ABC", "Too many data files in VKM header file " + d + "Y02000.ABC\n"},
        {d + "Z03000.ABC",
         "Cannot process VKM indicator line '1 1 one 1 0 0 0 0 0 0'\n from file '" + d +
             "Z03000.ABC'\n"},
    };
    const int before = free_fd();
    for (const Case &c : cases) {
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(vkm_open(c.name.c_str(), nullptr, 0), -1) << c.name;
        captured_stdout();
        const std::string err = GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    EXPECT_EQ(image_count(), 0);
    EXPECT_EQ(free_fd(), before);
}

} // namespace
