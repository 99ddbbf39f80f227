// The image store: numbers, links, read windows, conversions, the
// budgeted allocator and the row readers, over a small source of the
// test's own that counts how often it is asked for data.

#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/store/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Element values of the test source: element i of image n holds values[i]
// (the same for every image), and every fill is counted.
std::vector<DLong> values;
std::vector<DFloat> fvalues;
int fills = 0;

DLong *counted_getint(IMAGE *img, Coord x, Coord y, Coord num) {
    DLong *p = nullptr;
    if (new_region(img, x + img->num_x * y, num, glob_maxbuff, &p) == 1) {
        ++fills;
        for (int i = 0; i < img->int_size; ++i)
            img->int_ptr[i] = values[static_cast<std::size_t>(img->int_base + i)];
    }
    return p;
}

DFloat *counted_getfloat(IMAGE *img, Coord x, Coord y, Coord num) {
    DFloat *p = nullptr;
    if (new_fltreg(img, x + img->num_x * y, num, glob_maxbuff, &p) == 1) {
        ++fills;
        for (int i = 0; i < img->float_size; ++i)
            img->float_ptr[i] = fvalues[static_cast<std::size_t>(img->float_base + i)];
    }
    return p;
}

int no_update(IMAGE *) {
    return 0;
}

IMAGE *make_image(Coord nx, Coord ny) {
    IMAGE *img = img_create();
    if (!img) return nullptr;
    img->num_x = nx;
    img->num_y = ny;
    img->getintusr = img->getintsys = img->getintonb = counted_getint;
    img->getfloat = counted_getfloat;
    img->update = no_update;
    img->discard = no_update;
    return img;
}

class ImageStore : public testing::Test {
  protected:
    void SetUp() override {
        debug_mem = 1;
        max_ram_to_use = 6291456;
        max_img_buffer = glob_maxbuff = 1101004;
        fills = 0;
    }
    void TearDown() override {
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
        for (IMAGE *&u : img_used) u = nullptr;
        EXPECT_EQ(total_ram_used, 0) << "every block of the store is given back";
    }
};

TEST_F(ImageStore, NumbersAreTheLowestFreeUpTo2400AndReused) {
    CaptureStdout();
    IMAGE *first = img_create();
    const std::string out = GetCapturedStdout();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(out, "Allocating image number 0\n");
    // Defaults of a new image.
    EXPECT_STREQ(first->title, "IMAGE  = 0");
    EXPECT_STREQ(first->x_label, "X");
    EXPECT_STREQ(first->t_label, "TF");
    EXPECT_EQ(first->inum_tf0, 0);
    EXPECT_EQ(first->next_inum, -1);
    EXPECT_EQ(first->cal_inum, -1);
    EXPECT_EQ(first->float2i_c, 1.0);
    EXPECT_EQ(first->aspect, -1.0);
    EXPECT_EQ(first->child[19], -1);
    EXPECT_EQ(first->parent[3], -1);
    CaptureStderr();
    EXPECT_EQ(first->getintusr(first, 0, 0, 1), nullptr);
    EXPECT_EQ(first->update(first), 0);
    EXPECT_EQ(first->recalculate(first), 0);
    EXPECT_EQ(GetCapturedStderr(), "Missing image function called for image title IMAGE  = 0\n"
                                   "Missing image function called for image title IMAGE  = 0\n");

    CaptureStdout();
    for (int i = 1; i < VY_MAX_IMAGES; ++i) ASSERT_NE(img_create(), nullptr) << i;
    GetCapturedStdout();
    CaptureStderr();
    EXPECT_EQ(img_create(), nullptr);
    EXPECT_EQ(GetCapturedStderr(), "Cannot allocate any more images\n");

    EXPECT_EQ(img_discard(5), 0);
    CaptureStdout();
    IMAGE *again = img_create();
    GetCapturedStdout();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->inum, 5);
    EXPECT_STREQ(again->title, "IMAGE  = 5");

    struct {
        int inum;
        const char *error;
    } const bad[] = {
        {-1, "ERROR: Invalid image number -1\n"},
        {2400, "ERROR: Invalid image number 2400\n"},
    };
    for (const auto &b : bad) {
        CaptureStderr();
        EXPECT_EQ(img_discard(b.inum), -1);
        EXPECT_EQ(GetCapturedStderr(), b.error);
    }
    EXPECT_EQ(img_discard(7), 0);
    CaptureStderr();
    EXPECT_EQ(img_discard(7), -1);
    EXPECT_EQ(GetCapturedStderr(), "ERROR: None existant image number 7\n");
    EXPECT_STREQ(image_title(2400), "Bad Image Number");
    EXPECT_STREQ(image_title(7), "Bad Image Number");
    EXPECT_STREQ(image_title(6), "IMAGE  = 6");
}

TEST_F(ImageStore, DiscardTidiesEveryLinkToTheImage) {
    CaptureStdout();
    IMAGE *parent = make_image(2, 2);
    IMAGE *other = make_image(2, 2);
    IMAGE *img = make_image(2, 2);
    IMAGE *child = make_image(2, 2);
    GetCapturedStdout();
    // parent -> img -> child, and `other` refers to img as its calibration
    // and time image.
    parent->child[4] = img->inum;
    parent->child[5] = other->inum;
    img->parent[0] = parent->inum;
    img->child[0] = child->inum;
    child->parent[0] = img->inum;
    child->parent[1] = parent->inum;
    other->cal_inum = other->time_inum = img->inum;
    other->parent[0] = parent->inum;
    const int n = img->inum;
    EXPECT_EQ(img_discard(n), 0);
    EXPECT_EQ(images[n], nullptr);
    EXPECT_EQ(parent->child[4], -1);
    EXPECT_EQ(parent->child[5], other->inum) << "other links stay";
    EXPECT_EQ(child->parent[0], -1);
    EXPECT_EQ(child->parent[1], parent->inum);
    EXPECT_EQ(other->cal_inum, -1);
    EXPECT_EQ(other->time_inum, -1);
    EXPECT_EQ(other->parent[0], parent->inum);
}

TEST_F(ImageStore, ReadWindowsServeRunsInsideAndRefillAtTheImageEnd) {
    values.resize(100);
    for (int i = 0; i < 100; ++i) values[static_cast<std::size_t>(i)] = 1000 + i;
    CaptureStdout();
    IMAGE *img = make_image(10, 10); // 100 elements
    GetCapturedStdout();
    glob_maxbuff = 30;

    struct Read {
        Coord x, y, num;
        int fills_after;
        int base_after; // window start after the read
    } const reads[] = {
        {0, 0, 5, 1, 0},   // first read: window of 30 at element 0
        {5, 1, 10, 1, 0},  // elements 15..24 are inside: no read of the source
        {0, 2, 10, 1, 0},  // 20..29: the last of the window
        {5, 2, 10, 2, 25}, // 25..34 cross its end: refilled from 25
        {0, 9, 10, 3, 70}, // 90..99: the window ends at the last element
        {3, 8, 4, 3, 70},  // 83..86 inside that window
        {0, 0, 30, 4, 0},  // a whole window's length
    };
    for (const Read &r : reads) {
        const DLong *p = img->getintusr(img, r.x, r.y, r.num);
        ASSERT_NE(p, nullptr) << r.x << "," << r.y;
        EXPECT_EQ(fills, r.fills_after) << r.x << "," << r.y;
        EXPECT_EQ(img->int_base, r.base_after) << r.x << "," << r.y;
        for (Coord i = 0; i < r.num; ++i)
            ASSERT_EQ(p[i], 1000 + r.x + 10 * r.y + i) << r.x << "," << r.y << " +" << i;
    }

    // Runs that cannot be served: longer than a window, past the end.
    CaptureStdout();
    EXPECT_EQ(img->getintusr(img, 0, 0, 31), nullptr);
    EXPECT_EQ(img->getintusr(img, 5, 9, 10), nullptr);
    EXPECT_EQ(img->getintusr(img, 0, 0, 0), nullptr);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find(" Requested 31 words, but max buffer=30 words\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Read of 10 elements from element 95 is outside image 0 of 100 elements\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(fills, 4);

    // An image shorter than the window gets a window of its own length.
    glob_maxbuff = 1000;
    EXPECT_NE(img->getintusr(img, 9, 9, 1), nullptr);
    EXPECT_EQ(img->int_size, 100);
    EXPECT_EQ(img->int_base, 0);
}

TEST_F(ImageStore, ConversionsUseWindowsOfTheRequest) {
    values = {-3, 0, 7, 16777216, 2};
    fvalues = {-2.7f, 0.5f, 3.99f, 1e12f, -1e12f, std::nanf("")};
    CaptureStdout();
    IMAGE *ints = make_image(5, 1);
    IMAGE *floats = make_image(6, 1);
    GetCapturedStdout();
    ints->getfloat = img_int2flt;
    floats->getintusr = img_float2int;
    glob_maxbuff = 1000;

    const DFloat *f = ints->getfloat(ints, 1, 0, 3);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ints->float_size, 3);
    EXPECT_EQ(ints->float_base, 1);
    EXPECT_EQ(f[0], 0.0f);
    EXPECT_EQ(f[1], 7.0f);
    EXPECT_EQ(f[2], 16777216.0f);

    // integer = truncate(float x m + c), limited to the integer range.
    floats->float2i_m = 2.0;
    floats->float2i_c = 1.0;
    const DLong *i = floats->getintusr(floats, 0, 0, 6);
    ASSERT_NE(i, nullptr);
    const DLong expect[] = {-4, 2, 8, 2147483647, -2147483647 - 1, 0};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(i[k], expect[k]) << k;
}

TEST_F(ImageStore, EvictionUnderTheBudgetSparesImagesInUse) {
    values.assign(1000, 1);
    CaptureStdout();
    IMAGE *a = make_image(100, 10);
    IMAGE *b = make_image(100, 10);
    IMAGE *c = make_image(100, 10);
    for (IMAGE *img : {a, b, c}) ASSERT_NE(img->getintusr(img, 0, 0, 10), nullptr);
    GetCapturedStdout();
    ASSERT_EQ(a->int_size, 1000);

    // At the budget: the next block evicts windows in image order until it
    // fits; images in img_used keep theirs.
    max_ram_to_use = total_ram_used;
    img_used[0] = a;
    CaptureStdout();
    void *small = sfmalloc(100);
    std::string out = GetCapturedStdout();
    ASSERT_NE(small, nullptr);
    EXPECT_NE(a->int_ptr, nullptr);
    EXPECT_EQ(b->int_ptr, nullptr);
    EXPECT_EQ(b->int_base, -1);
    EXPECT_NE(c->int_ptr, nullptr) << "eviction stops once the block fits";
    EXPECT_EQ(out, "Discarding int buffer for image 1, size 4000\n");

    // Nothing left to evict but protected windows: the budget is soft.
    img_used[1] = c;
    CaptureStdout();
    void *big = sfmalloc(50000);
    out = GetCapturedStdout();
    ASSERT_NE(big, nullptr);
    EXPECT_NE(a->int_ptr, nullptr);
    EXPECT_NE(c->int_ptr, nullptr);
    EXPECT_EQ(out.find("Discarding"), std::string::npos) << out;
    EXPECT_NE(out.find("Malloced 50000 bytes"), std::string::npos) << out;
    EXPECT_EQ(sffree(small), 0);
    EXPECT_EQ(sffree(big), 0);
}

TEST_F(ImageStore, ConversionKeepsItsOwnWindowWhileTheSourceAllocates) {
    // Converting floats to integers allocates the integer window, then the
    // float read allocates the float window: at the budget, that must not
    // evict the integer window being filled.
    fvalues.assign(1000, 4.0f);
    CaptureStdout();
    IMAGE *img = make_image(100, 10);
    GetCapturedStdout();
    img->getintusr = img_float2int;
    max_ram_to_use = total_ram_used;
    glob_maxbuff = 1000;
    CaptureStdout();
    const DLong *p = img->getintusr(img, 0, 0, 1000);
    GetCapturedStdout();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, img->int_ptr);
    EXPECT_EQ(p[999], 5);
}

TEST_F(ImageStore, FreeingUnknownMemoryIsReportedAndLeftAlone) {
    void *foreign = std::malloc(16);
    CaptureStdout();
    EXPECT_EQ(sffree(foreign), -1);
    EXPECT_EQ(sffree(nullptr), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Cannot find this segment at 0x"), std::string::npos) << out;
    EXPECT_NE(out.find("losing_segments=0 => No excuse\n"), std::string::npos) << out;
    std::free(foreign); // still ours: the allocator did not free it

    void *mine = sfmalloc(64);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(total_ram_used, 64);
    EXPECT_EQ(sffree(mine), 0);
    CaptureStdout();
    EXPECT_EQ(sffree(mine), -1) << "a second free of the same block is refused";
    GetCapturedStdout();
}

TEST_F(ImageStore, MaximumMinimumAndRowAndColumnCopies) {
    // 3 x 2: row 0 all negative, row 1 mixed.
    values = {-5, -2, -9, 4, -1, 3};
    fvalues = {-5.f, -2.f, -9.f, 4.f, -1.f, 3.f};
    CaptureStdout();
    IMAGE *img = make_image(3, 2);
    GetCapturedStdout();
    DLong max = 99, min = 99;
    EXPECT_EQ(img_imaxmin(img, 0, &max, &min), 0);
    EXPECT_EQ(max, 0) << "the integer maximum starts at 0";
    EXPECT_EQ(min, -9);
    EXPECT_EQ(img_imaxmin(img, -1, &max, &min), 0);
    EXPECT_EQ(max, 4);
    EXPECT_EQ(min, -9);
    EXPECT_EQ(img_imaxmin(img, 2, &max, &min), 1);
    EXPECT_EQ(img_used[0], nullptr) << "the protection ends with the call";

    DFloat fmax = 0, fmin = 0;
    int as_int = -1;
    EXPECT_EQ(img_fmaxmin(img, 0, &fmax, &fmin, &as_int), 0);
    EXPECT_EQ(fmax, -2.f);
    EXPECT_EQ(fmin, -9.f);
    EXPECT_EQ(as_int, 0);
    struct {
        std::vector<DFloat> row;
        int as_int;
    } const cases[] = {
        {{0.f, 2.f, 3.f}, 1},
        {{0.f, 0.5f, 3.f}, 0},
        {{1.f, 2.f, 3e9f}, 0},
    };
    for (const auto &c : cases) {
        fvalues = c.row;
        fvalues.resize(6);
        img->update(img);
        img->float_base = 6; // invalidates the window
        EXPECT_EQ(img_fmaxmin(img, 0, &fmax, &fmin, &as_int), 0);
        EXPECT_EQ(as_int, c.as_int) << c.row[1] << " " << c.row[2];
    }

    fvalues = {1.f, 2.f, 3.f, 4.f, 5.f, 6.f};
    img->float_base = 6;
    float row[3] = {}, col[2] = {};
    EXPECT_EQ(img_hozsec(img, 1, row), 0);
    EXPECT_EQ(row[0], 4.f);
    EXPECT_EQ(row[2], 6.f);
    EXPECT_EQ(img_vertsec(img, 2, col), 0);
    EXPECT_EQ(col[0], 3.f);
    EXPECT_EQ(col[1], 6.f);
}

TEST_F(ImageStore, DoubleMaximumMinimumOfImagesOfEveryWidth) {
    // Each image reads its doubles from its own row-major values; widths
    // narrower and wider than the one before, so that a buffer kept from
    // an earlier call never lends it values.
    struct Case {
        Coord nx, ny;
        std::vector<double> values;
        Coord row;
        double max, min;
    };
    const double nan = std::nan("");
    const double inf = HUGE_VAL;
    const std::vector<Case> cases = {
        {4, 2, {1e300, -3, 2, 7, 0.5, 0.25, 9e-9, 1}, -1, 1e300, -3},
        {2, 1, {4, 5}, 0, 5, 4},
        {3, 2, {nan, -inf, 6, -2, nan, 8}, 0, 6, 6},
        {3, 2, {nan, -inf, 6, -2, nan, 8}, 1, 8, -2},
        {1, 1, {nan}, -1, 0, 0}, // nothing finite
        {5, 1, {-1, -2, -3, -4, -5}, 0, -1, -5},
    };
    for (const Case &c : cases) {
        CaptureStdout();
        IMAGE *img = make_image(c.nx, c.ny);
        GetCapturedStdout();
        ASSERT_NE(img, nullptr);
        img->data_ptr = const_cast<std::vector<double> *>(&c.values);
        img->getdouble = [](IMAGE *i, Coord x, Coord y, Coord num, double *out) {
            const auto &v = *static_cast<const std::vector<double> *>(i->data_ptr);
            std::copy_n(v.begin() + x + std::ptrdiff_t{i->num_x} * y, num, out);
            return 0;
        };
        double max = 42, min = 42;
        EXPECT_EQ(img_dmaxmin(img, c.row, &max, &min), 0);
        EXPECT_EQ(max, c.max) << c.nx << " x " << c.ny << " row " << c.row;
        EXPECT_EQ(min, c.min) << c.nx << " x " << c.ny << " row " << c.row;
        EXPECT_EQ(img_dmaxmin(img, c.ny, &max, &min), 1) << "a row outside the image";
        img_discard(img->inum);
    }
}

} // namespace
