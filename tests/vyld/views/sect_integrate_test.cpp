// Sector integration in the test's own process: the runs of the mask for
// sectors below the centre, across 0 degrees and around everything but a
// wedge, an angle out of range, the radial profile of a uniform image
// (bin i holds i times the value), its recomputation when the image
// changes, and a replacement that cannot get memory leaving both images.

#include "gtk_in_process.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/store/mem_image.h"
#include "vyld/views/image2d/box2d.h"

#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

IMAGE *uniform(int n, int value) {
    auto *b = static_cast<std::int32_t *>(sfmalloc(n * n * 4));
    for (int i = 0; i < n * n; ++i) b[i] = value;
    return mal_create(n, n, 1, 1, b, "U", 1.0);
}

// The columns of mask row y that are in the sector, as a string of '#'
// and '.'.
std::string row(IMAGE *mask, int y) {
    std::string s;
    const DLong *p = mask->getintusr(mask, 0, y, mask->num_x);
    for (int x = 0; x < mask->num_x; ++x) s += p[x] >= 0 ? '#' : '.';
    return s;
}

struct Sector : ::testing::Test {
    void SetUp() override {
        gtkx::start();
        debug_mem = 0;
        num_from_one = 0;
        max_ram_to_use = 6291456;
        max_img_buffer = glob_maxbuff = 1101004;
    }
    void TearDown() override {
        CaptureStdout();
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
        GetCapturedStdout();
    }
};

TEST_F(Sector, MaskRunsOfSectors) {
    CaptureStdout();
    IMAGE *img = uniform(11, 1);
    struct Case {
        int start, stop;
        int y;
        const char *want;
    } const cases[] = {
        {60, 120, 10, "..######..."},  // 60 degrees below: rows past the centre
        {60, 120, 5, ".....#....."},   //
        {60, 120, 0, "..........."},   //
        {300, 60, 10, ".......####"},  // across 0 degrees, to the right
        {300, 60, 5, ".....######"},   //
        {300, 60, 0, ".......####"},   //
        {120, 60, 10, "###....####"},  // all but the wedge below
        {120, 60, 5, "###########"},   //
        {120, 60, 0, "###########"},   //
        {240, 300, 0, "..######..."},  // 60 degrees above
        {240, 300, 10, "..........."}, //
    };
    for (const Case &k : cases) {
        ASSERT_EQ(sect_integrate(img, 5, 5, k.start, k.stop, 1), 0);
        IMAGE *mask = get_image(img->child[15]);
        ASSERT_NE(mask, nullptr);
        EXPECT_EQ(row(mask, k.y), k.want) << k.start << ".." << k.stop << " row " << k.y;
    }
    GetCapturedStdout();
    CaptureStdout();
    ASSERT_EQ(sect_integrate(img, 5, 5, 400, 0, 1), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Expect Start ang in range 0..359, not 400\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Build mask centre (5, 5) ang 0=> 0\n"), std::string::npos) << out;
    EXPECT_EQ(row(get_image(img->child[15]), 0), "###########");
}

TEST_F(Sector, ProfileOfAUniformImageFollowsIt) {
    CaptureStdout();
    IMAGE *img = uniform(100, 3);
    ASSERT_EQ(sect_integrate(img, 50, 50, 0, 0, 1), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Build mask centre (50, 50) ang 0=> 0\n"), std::string::npos) << out;
    IMAGE *in = get_image(img->child[14]);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->num_x, 141);
    EXPECT_EQ(in->num_y, 2);
    EXPECT_STREQ(in->title, "Sect Integral of U centre (50,50)");
    const DFloat *p = in->getfloat(in, 0, 0, 141 * 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0.0f);
    EXPECT_EQ(p[141], 1.0f); // the centre alone
    for (int i = 1; i <= 50; ++i) EXPECT_FLOAT_EQ(p[i], 3.0f * i) << i;
    EXPECT_EQ(p[140], 0.0f);

    // The image changes: the profile follows on recalculate.
    for (int i = 0; i < 100 * 100; ++i) static_cast<std::int32_t *>(img->data_ptr)[i] = 5;
    CaptureStdout();
    ASSERT_EQ(in->recalculate(in), 0);
    GetCapturedStdout();
    p = in->getfloat(in, 0, 0, 141);
    EXPECT_FLOAT_EQ(p[20], 100.0f);
}

TEST_F(Sector, FailedReplacementKeepsBothImages) {
    CaptureStdout();
    IMAGE *img = uniform(20, 2);
    ASSERT_EQ(sect_integrate(img, 10, 10, 0, 0, 1), 0);
    GetCapturedStdout();
    IMAGE *in = get_image(img->child[14]), *mask = get_image(img->child[15]);
    const std::vector<float> before(in->getfloat(in, 0, 0, in->num_x),
                                    in->getfloat(in, 0, 0, in->num_x) + in->num_x);
    std::vector<void *> held;
    CaptureStdout();
    while (void *p = sfmalloc(1)) held.push_back(p);
    EXPECT_EQ(sect_integrate(img, 3, 3, 60, 120, 1), 1);
    GetCapturedStdout();
    for (void *p : held) sffree(p);
    losing_segments = 0;
    EXPECT_EQ(img->child[14], in->inum);
    EXPECT_EQ(img->child[15], mask->inum);
    EXPECT_EQ(mask->img_priv.sect_mask.xc, 10);
    const DFloat *p = in->getfloat(in, 0, 0, in->num_x);
    EXPECT_EQ(std::vector<float>(p, p + in->num_x), before);
    EXPECT_EQ(mask->getintusr(mask, 0, 0, 1)[0], 14); // (0,0) is 14.1 from the centre
}

} // namespace
