// In-memory images and the images derived from them, in the test's own
// process: element conversions and appended rows, sections, cut
// rectangles, row copies, integrals in bands, centroids and box
// statistics, and curves derived from curves, on small images whose
// results the test knows; each derived image followed through changes of
// its parent, and a replacement that cannot get memory leaving the old
// image intact.

#include "gtk_in_process.h"
#include "module_writer.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/store/derived.h"
#include "vyld/store/mem_image.h"
#include "vyld/store/mod_image.h"
#include "vyld/views/graph/graph.h"
#include "vyld/views/image2d/box2d.h"
#include "vyld/views/image2d/palette.h"
#include "vyld/views/main_loop.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A new in-memory image of nx x ny elements (4 bytes each, or 8 for
// doubles) filled by value(x, y).
IMAGE *make(int nx, int ny, int data_type, const std::function<double(int, int)> &value,
            const char *title = "T") {
    const int es = data_type == 4 ? 8 : data_type == 2 ? 2 : 4;
    void *b = sfmalloc(nx * ny * es);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const double v = value(x, y);
            const int k = x + nx * y;
            switch (data_type) {
            case 1:
                static_cast<std::int32_t *>(b)[k] = static_cast<std::int32_t>(v);
                break;
            case 2:
                static_cast<std::int16_t *>(b)[k] = static_cast<std::int16_t>(v);
                break;
            case 3:
                static_cast<float *>(b)[k] = static_cast<float>(v);
                break;
            default:
                static_cast<double *>(b)[k] = v;
            }
        }
    IMAGE *img = mal_create(nx, ny, data_type, 1, b, title, 1.0);
    EXPECT_NE(img, nullptr);
    return img;
}

// Writes one element of an in-memory float or integer image.
void set(IMAGE *img, int x, int y, double v) {
    const int k = x + img->num_x * y;
    if (img->data_type == 1)
        static_cast<std::int32_t *>(img->data_ptr)[k] = static_cast<std::int32_t>(v);
    else
        static_cast<float *>(img->data_ptr)[k] = static_cast<float>(v);
    img_invalidate_windows(img);
}

float at(IMAGE *img, int x, int y) {
    const DFloat *p = img->getfloat(img, x, y, 1);
    EXPECT_NE(p, nullptr);
    return p ? *p : NAN;
}

std::vector<float> row_of(IMAGE *img, int y) {
    const DFloat *p = img->getfloat(img, 0, y, img->num_x);
    return p ? std::vector<float>(p, p + img->num_x) : std::vector<float>{};
}

IMAGE *child(IMAGE *img, int slot) {
    return get_image(img->child[slot]);
}

bool has(const std::string &out, const std::string &text) {
    return out.find(text) != std::string::npos;
}

struct Derived : ::testing::Test {
    void SetUp() override {
        gtkx::start();
        debug_mem = 0;
        num_from_one = 0;
        max_ram_to_use = 6291456;
        max_img_buffer = glob_maxbuff = 1101004;
    }
    void TearDown() override {
        for (auto &m : main_win)
            if (m) gtk_widget_destroy(m->gtk_window);
        gtkx::serve_pending();
        CaptureStdout();
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
        GetCapturedStdout();
        num_from_one = 0;
    }
};

// ---- In-memory images.

TEST_F(Derived, IntegerReadsOfEveryElementType) {
    struct Case {
        int data_type;
        double value, m, c;
        DLong want;
    } const cases[] = {
        {3, 2.5, 1, 1, 3},           // truncate(2.5 + 1)
        {3, -4.0, 1, 1, 0},          // floats below zero read as 0
        {4, -4.0, 1, 1, -3},         // doubles keep their sign
        {3, 1e12, 1, 1, INT_MAX},    // beyond the 32-bit range: the nearest limit
        {4, -1e12, 1, 1, INT_MIN},   //
        {3, NAN, 1, 1, 0},           // NaN reads as 0
        {4, NAN, 1, 1, 0},           //
        {3, 0.5, 255, 256, 383},     // a float view's own mapping
        {2, -7, 1, 1, -7},           // 16-bit values are sign-extended
        {1, -123456, 1, 1, -123456}, //
    };
    for (const Case &k : cases) {
        CaptureStdout();
        IMAGE *img =
            make(3, 2, k.data_type, [&](int x, int y) { return x == 1 && y == 1 ? k.value : 0; });
        GetCapturedStdout();
        img->float2i_m = k.m;
        img->float2i_c = k.c;
        const DLong *p = img->getintusr(img, 0, 1, 3);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[1], k.want) << "type " << k.data_type << " value " << k.value;
        if (k.data_type == 1) {
            EXPECT_EQ(p, static_cast<DLong *>(img->data_ptr) + 3); // the block itself
        }
        CaptureStdout();
        img_discard(img->inum);
        GetCapturedStdout();
    }
}

TEST_F(Derived, ReadsOutsideTheBlockAreRefused) {
    CaptureStdout();
    IMAGE *img = make(4, 4, 3, [](int, int) { return 1; });
    GetCapturedStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(img->getfloat(img, 2, 3, 3), nullptr);
    EXPECT_EQ(img->getintusr(img, -1, 0, 1), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(img->getfloat(img, 1, 3, 3), nullptr);
}

TEST_F(Derived, AppendedRows) {
    CaptureStdout();
    IMAGE *img = make(10, 2, 3, [](int x, int y) { return x + 10 * y; });
    std::vector<float> row(10);
    for (int i = 0; i < 10; ++i) row[i] = static_cast<float>(100 + i);
    EXPECT_EQ(mal_addrow(img, 10, row.data()), 0);
    EXPECT_EQ(img->num_y, 3);
    EXPECT_EQ(row_of(img, 2), row);
    EXPECT_EQ(at(img, 9, 1), 19);
    EXPECT_EQ(mal_addrow(img, 9, row.data()), 1);
    IMAGE *shorts = make(10, 1, 2, [](int, int) { return 1; });
    EXPECT_EQ(mal_addrow(shorts, 10, row.data()), 1);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(has(out, "New row must be same length as others\n")) << out;
    EXPECT_TRUE(has(out, "ERROR:  Cannot add row for data type 2\n")) << out;
    EXPECT_EQ(img->num_y, 3);
}

// ---- Sections, cut rectangle, row copy.

TEST_F(Derived, SectionsThroughAPointFollowTheirParent) {
    num_from_one = 1;
    CaptureStdout();
    IMAGE *img = make(
        16, 32, 1, [](int x, int y) { return x + 100 * y; }, "Sixteen");
    ASSERT_EQ(img_section(img, 4, 7, 0), 0);
    IMAGE *v = child(img, CHILD_VSECTION), *h = child(img, CHILD_HSECTION);
    ASSERT_TRUE(v && h);
    EXPECT_EQ(v->num_x, 32);
    EXPECT_EQ(h->num_x, 16);
    EXPECT_STREQ(v->title, "Section of Sixteen, X = 5");
    EXPECT_STREQ(h->title, "Section of Sixteen, Y = 8");
    EXPECT_EQ(v->parent[0], img->inum);
    EXPECT_EQ(at(v, 31, 0), 4 + 3100);
    EXPECT_EQ(at(h, 15, 0), 15 + 700);

    // A second request replaces in place, an appended one adds a row.
    const int vnum = v->inum;
    ASSERT_EQ(img_section(img, 2, 3, 0), 0);
    EXPECT_EQ(img->child[CHILD_VSECTION], vnum);
    EXPECT_EQ(v->num_y, 1);
    EXPECT_EQ(at(v, 1, 0), 102);
    for (int x = 3; x < 22; ++x) ASSERT_EQ(img_section(img, x % 16, 1, 1), 0);
    GetCapturedStdout();
    EXPECT_EQ(v->num_y, 20);
    EXPECT_EQ(v->img_priv.section.xy[3], 5);
    EXPECT_TRUE(has(v->title, ", X = 4")) << v->title;
    ASSERT_EQ(img_section(img, 9, 1, 1), 0); // the 21st row
    EXPECT_EQ(v->num_y, 21);

    // The parent changes: the first 20 rows follow, the 21st does not.
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 16; ++x) set(img, x, y, -(x + 100 * y));
    CaptureStdout();
    EXPECT_EQ(v->recalculate(v), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(has(out, "        Vertical section at x=3\n")) << out;
    EXPECT_EQ(at(v, 5, 0), -(2 + 500));
    EXPECT_EQ(at(v, 5, 19), -(5 + 500)); // the 20th row: x = 21 % 16
    EXPECT_EQ(at(v, 5, 20), 9 + 500);

    // A point outside the image makes no section.
    CaptureStdout();
    EXPECT_EQ(img_section(img, 16, 0, 0), 1);
    EXPECT_TRUE(has(GetCapturedStdout(), "Failed to create section\n"));
    // Without its parent the section reports it.
    CaptureStdout();
    img_discard(img->inum);
    EXPECT_EQ(v->recalculate(v), 1);
    EXPECT_TRUE(has(GetCapturedStdout(), "Cannot find parent of image"));
}

// Each kind of derived image of a module of unsigned 32-bit words takes
// its words whole, those above the signed range too (vyld's integer
// element would hold them as 2^31 - 1): a cut rectangle holding such a
// word is real, the others were already.  Made, then retaken from new
// words.
TEST_F(Derived, DerivedImagesOfUnsignedWordsKeepWordsAboveTheSignedRange) {
    const std::uint32_t words[2][4] = {{0, 2147483647u, 2147483648u, 4294967295u},
                                       {4294967295u, 2147483648u, 1, 0}};
    const auto w = [&](int x, int y) { return static_cast<double>(words[y][x]); };
    struct Case {
        const char *kind;
        std::function<IMAGE *(IMAGE *)> make;
        std::vector<std::array<int, 2>> at; // elements looked at
        std::function<double(int, int)> want;
    };
    const std::vector<std::array<int, 2>> row0 = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    const Case cases[] = {
        {"cut rectangle",
         [](IMAGE *m) {
             EXPECT_EQ(img_cutrect(m, 0, 0, 3, 1, 1), 0);
             return child(m, CHILD_CUTRECT);
         },
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}},
         w},
        {"vertical section",
         [](IMAGE *m) {
             EXPECT_EQ(img_section(m, 3, 0, 0), 0);
             return child(m, CHILD_VSECTION);
         },
         {{0, 0}, {1, 0}},
         [&](int x, int) { return w(3, x); }},
        {"horizontal section",
         [](IMAGE *m) {
             EXPECT_EQ(img_section(m, 3, 0, 0), 0);
             return child(m, CHILD_HSECTION);
         },
         row0, w},
        {"integral",
         [](IMAGE *m) {
             EXPECT_EQ(img_integrate(m, 0, 0, 3, 1, 0, 1, "1"), 0);
             return child(m, CHILD_INT_Y);
         },
         row0, [&](int x, int) { return w(x, 0) + w(x, 1); }},
        {"centroid",
         [](IMAGE *m) {
             EXPECT_EQ(img_centroid(m, 0, 0, 3, 1, 1, 1, "0"), 0);
             return child(m, CHILD_CENT_X);
         },
         {{0, 0}, {1, 0}},
         [&](int y, int) {
             double s0 = 0, s1 = 0;
             for (int x = 0; x < 4; ++x) s0 += w(x, y), s1 += x * w(x, y);
             return s1 / s0;
         }},
        {"sector integral",
         [](IMAGE *m) {
             EXPECT_EQ(sect_integrate(m, 0, 0, 0, 0, 1), 0);
             return child(m, 14);
         },
         {{1, 0}}, // distance 1 from (0, 0): 1 x the mean of (1, 0), (0, 1), (1, 1)
         [&](int, int) { return (w(1, 0) + w(0, 1) + w(1, 1)) / 3; }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.kind);
        vyld_test::ModuleWriter m(DATA_LONG, 4, 2);
        for (unsigned y = 0; y < 2; ++y)
            for (unsigned x = 0; x < 4; ++x) m.set<std::uint32_t>(x, y, 0, 7);
        CaptureStdout();
        const int inum = mod_defimg(m.name.c_str(), 1, DispModXY);
        ASSERT_GE(inum, 0);
        IMAGE *d = k.make(get_image(inum));
        ASSERT_NE(d, nullptr);
        for (unsigned y = 0; y < 2; ++y)
            for (unsigned x = 0; x < 4; ++x) m.set<std::uint32_t>(x, y, 0, words[y][x]);
        EXPECT_EQ(d->recalculate(d), 0);
        GetCapturedStdout();
        for (const auto &[x, y] : k.at) {
            const double want = k.want(x, y);
            EXPECT_NEAR(at(d, x, y), want, 1e-6 * want + 1e-6) << x << "," << y;
        }
        CaptureStdout();
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
        GetCapturedStdout();
    }
}

TEST_F(Derived, CutRectangleIsOrderedClippedAndRetaken) {
    CaptureStdout();
    IMAGE *img = make(
        16, 8, 1, [](int x, int y) { return x + 100 * y; }, "Ints");
    ASSERT_EQ(img_cutrect(img, 10, 5, 3, 2, 1), 0);
    IMAGE *cut = child(img, CHILD_CUTRECT);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->num_x, 8);
    EXPECT_EQ(cut->num_y, 4);
    EXPECT_EQ(cut->data_type, 1);
    EXPECT_STREQ(cut->title, "Region (3,2) to (10,5) of Ints");
    const DLong *p = cut->getintusr(cut, 0, 0, 32);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 203);
    EXPECT_EQ(p[31], 510);

    set(img, 10, 5, -1);
    EXPECT_EQ(cut->recalculate(cut), 0);
    EXPECT_EQ(cut->getintusr(cut, 7, 3, 1)[0], -1);

    // Corners beyond the image are clipped; the same number is replaced.
    const int cnum = cut->inum;
    ASSERT_EQ(img_cutrect(img, -5, 6, 100, 100, 1), 0);
    GetCapturedStdout();
    EXPECT_EQ(img->child[CHILD_CUTRECT], cnum);
    EXPECT_EQ(cut->num_x, 16);
    EXPECT_EQ(cut->num_y, 2);
    EXPECT_STREQ(cut->title, "Region (0,6) to (15,7) of Ints");
    EXPECT_EQ(at(cut, 15, 1), 715);

    // A float parent gives a float rectangle.
    CaptureStdout();
    IMAGE *f = make(4, 4, 4, [](int x, int y) { return x * 0.5 + y; });
    ASSERT_EQ(img_cutrect(f, 1, 1, 2, 2, 0), 0);
    GetCapturedStdout();
    EXPECT_EQ(child(f, CHILD_CUTRECT)->data_type, 3);
    EXPECT_EQ(at(child(f, CHILD_CUTRECT), 1, 1), 3.0f);
}

TEST_F(Derived, ManualRectangleEndsAtTheEndOfInput) {
    CaptureStdout();
    IMAGE *img = make(4, 4, 1, [](int, int) { return 1; });
    // The test's standard input is not a person: it ends at once.
    EXPECT_EQ(manual_rect(img, 0), 1);
    GetCapturedStdout();
    EXPECT_EQ(img->child[CHILD_CUTRECT], -1);
}

TEST_F(Derived, RowCopiesCollectRowsWithTheirSources) {
    num_from_one = 1;
    CaptureStdout();
    IMAGE *a = make(
        5, 3, 1, [](int x, int y) { return x + 10 * y; }, "A");
    IMAGE *b = make(
        5, 2, 3, [](int x, int) { return -x; }, "B");
    ASSERT_EQ(img_copy(a, 1, 0, nullptr), 0);
    IMAGE *c = child(a, CHILD_COPY);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->title, "Copy of A, row 2");
    ASSERT_EQ(img_copy(a, 2, 1, nullptr), 0);
    // b's copy slot is its own: rows from b are appended to b's copy, so
    // the copy image is handed over through the slot.
    b->child[CHILD_COPY] = c->inum;
    ASSERT_EQ(img_copy(b, 0, 1, nullptr), 0);
    for (int i = 0; i < 9; ++i) ASSERT_EQ(img_copy(b, 1, 1, nullptr), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(has(out, "Creating COPY")) << out;
    EXPECT_TRUE(has(out, "Appending COPY")) << out;
    EXPECT_EQ(c->num_y, 12);
    EXPECT_EQ(std::string(c->title).rfind("Copy of A, row 2, row 3, B row 1, row 2", 0), 0u)
        << c->title;
    EXPECT_EQ(std::strlen(c->title), 80u);
    EXPECT_EQ(c->img_priv.copy.row[2].parent, b->inum);
    EXPECT_EQ(c->img_priv.copy.row[9].row, 1);
    EXPECT_EQ(at(c, 4, 1), 24);
    EXPECT_EQ(at(c, 4, 11), -4);
    EXPECT_EQ(c->recalculate(c), 0); // a snapshot: nothing to follow
}

// ---- Integrals, centroids, statistics.

TEST_F(Derived, IntegralInBandsLeavesTheRemainderOut) {
    num_from_one = 1;
    CaptureStdout();
    // Columns 0..98 hold 1, column 99 holds 1000 and must be left out.
    IMAGE *img = make(
        100, 50, 1, [](int x, int y) { return x == 99 ? 1000 : 1 + 0 * y; }, "Box");
    ASSERT_EQ(img_integrate(img, 0, 0, 99, 49, 1, 1, "3"), 0);
    IMAGE *in = child(img, CHILD_INT_X);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->num_x, 50);
    EXPECT_EQ(in->num_y, 3);
    EXPECT_STREQ(in->title, "Integral wrt X, of Box (1,1) to (100, 50), 3 regions");
    for (int b = 0; b < 3; ++b) EXPECT_EQ(row_of(in, b), std::vector<float>(50, 33.0f)) << b;

    // With respect to y, in 2 bands of 25 rows each.
    ASSERT_EQ(img_integrate(img, 0, 0, 99, 49, 0, 1, "0x2"), 0);
    IMAGE *iy = child(img, CHILD_INT_Y);
    EXPECT_EQ(iy->num_x, 100);
    EXPECT_EQ(iy->num_y, 2);
    EXPECT_EQ(at(iy, 0, 1), 25);
    EXPECT_EQ(at(iy, 99, 0), 25000);

    // More bands than points: as many bands as points; fewer than 1: one.
    ASSERT_EQ(img_integrate(img, 2, 0, 5, 9, 1, 1, "10"), 0);
    EXPECT_EQ(in->num_y, 4);
    ASSERT_EQ(img_integrate(img, 2, 0, 5, 9, 1, 1, "-3"), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(has(out, "Cannot split only 4 points into 10 rows, reducing number of regions\n"));
    EXPECT_EQ(in->num_y, 1);
    EXPECT_EQ(at(in, 9, 0), 4);

    // The parent changes: the integral follows on recalculate.
    set(img, 3, 9, 11);
    CaptureStdout();
    EXPECT_EQ(in->recalculate(in), 0);
    EXPECT_TRUE(has(GetCapturedStdout(), "Re-integrating image Box (3,1) to (6,10) wrt x\n"));
    EXPECT_EQ(at(in, 9, 0), 14);

    // A box outside the image makes nothing.
    CaptureStdout();
    EXPECT_EQ(img_integrate(img, 0, 0, 100, 49, 0, 0, nullptr), 1);
    GetCapturedStdout();
}

TEST_F(Derived, CentroidsAndWidthsAboveAThreshold) {
    CaptureStdout();
    IMAGE *img = make(16, 16, 1, [](int x, int y) { return x == 7 && y == 3 ? 100 : 0; });
    ASSERT_EQ(img_centroid(img, 0, 0, 15, 15, 1, 1, "0"), 0);
    IMAGE *c = child(img, CHILD_CENT_X);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->num_x, 16);
    EXPECT_EQ(c->num_y, 2);
    EXPECT_EQ(at(c, 3, 0), 7);
    EXPECT_EQ(at(c, 3, 1), 0);
    EXPECT_EQ(at(c, 4, 0), 0); // a row with nothing above the threshold
    ASSERT_EQ(img_centroid(img, 0, 0, 15, 15, 0, 1, "0"), 0);
    EXPECT_EQ(at(child(img, CHILD_CENT_Y), 7, 0), 3);

    // Two values on one row: 10 at x = 2 and 30 at x = 6 give centroid 5
    // and width sqrt(3); with half the maximum as threshold only x = 6.
    set(img, 2, 3, 10);
    set(img, 6, 3, 30);
    set(img, 7, 3, 0);
    ASSERT_EQ(img_centroid(img, 0, 3, 15, 4, 1, 1, "0"), 0);
    EXPECT_FLOAT_EQ(at(c, 0, 0), 5.0f);
    EXPECT_FLOAT_EQ(at(c, 0, 1), std::sqrt(3.0f));
    ASSERT_EQ(img_centroid(img, 0, 3, 15, 4, 1, 1, "0.5"), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(has(out, "Using threshold = 15\n")) << out;
    EXPECT_FLOAT_EQ(at(c, 0, 0), 6.0f);
    EXPECT_FLOAT_EQ(at(c, 0, 1), 0.0f);

    // Negative values never count at threshold 0.
    set(img, 2, 3, -50);
    CaptureStdout();
    ASSERT_EQ(c->recalculate(c), 0);
    GetCapturedStdout();
    EXPECT_FLOAT_EQ(at(c, 0, 0), 6.0f);
}

TEST_F(Derived, BoxStatistics) {
    CaptureStdout();
    IMAGE *spot = make(16, 16, 1, [](int x, int y) { return x == 7 && y == 3 ? 100 : 0; });
    IMAGE *flat = make(8, 8, 3, [](int, int) { return 0.1; });
    IMAGE *zero = make(8, 8, 3, [](int, int) { return 0; });
    GetCapturedStdout();
    ANS_PEAK pk{};
    ASSERT_EQ(img_analyze_peak(spot, -1, 0, 0, 0, &pk), 0);
    EXPECT_EQ(pk.mean_x, 7);
    EXPECT_EQ(pk.mean_y, 3);
    EXPECT_EQ(pk.wid_x, 0);
    EXPECT_EQ(pk.wid_y, 0);
    EXPECT_EQ(pk.total, 100);
    EXPECT_DOUBLE_EQ(pk.mean, 100.0 / 256);

    ANS_FLAT fl{};
    ASSERT_EQ(img_analyze_flat(flat, 6, 6, 1, 1, &fl), 0);
    EXPECT_FLOAT_EQ(static_cast<float>(fl.mean), 0.1f);
    EXPECT_FALSE(std::isnan(fl.sd));
    EXPECT_EQ(fl.sd, 0.0); // a variance that rounds below zero
    EXPECT_FLOAT_EQ(static_cast<float>(fl.total), 3.6f);

    CaptureStdout();
    ASSERT_EQ(img_analyze_peak(zero, -1, 0, 0, 0, &pk), 0);
    EXPECT_TRUE(has(GetCapturedStdout(), "Dividing by zero not defined\n"));
    EXPECT_EQ(pk.mean_x, -1);
    EXPECT_EQ(pk.wid_y, -1);
    EXPECT_EQ(img_analyze_flat(flat, 0, 0, 8, 8, &fl), 1); // outside the image
    EXPECT_EQ(img_analyze_peak(nullptr, -1, 0, 0, 0, &pk), 1);
}

// ---- Curves from curves.

TEST_F(Derived, NormalisedCurves) {
    CaptureStdout();
    IMAGE *img = make(
        8, 2, 3, [](int x, int y) { return y == 0 ? (x < 4 ? 0 : x) : 2; }, "C");
    const int n = generic_1dto1d(img, 0, 5, 4, 1, CHILD_NORMALISE, do_normalise, 0, 0, 0, nullptr);
    ASSERT_GE(n, 0);
    IMAGE *r = get_image(n);
    EXPECT_STREQ(r->title, "Normalised C");
    EXPECT_FLOAT_EQ(at(r, 6, 0), 6 / 4.5f);
    // All-zero bins: unchanged, with the message.
    ASSERT_EQ(generic_1dto1d(img, 0, 0, 3, 1, CHILD_NORMALISE, do_normalise, 0, 0, 0, nullptr), n);
    EXPECT_TRUE(has(GetCapturedStdout(), "Cannot normalise image as total = 0\n"));
    EXPECT_EQ(at(r, 7, 0), 7);
    // A negative range is the whole row; a range beyond it is cut to it.
    CaptureStdout();
    ASSERT_EQ(generic_1dto1d(img, 1, -1, 3, 1, CHILD_NORMALISE, do_normalise, 0, 0, 0, nullptr), n);
    EXPECT_TRUE(has(GetCapturedStdout(), "x1=0, x2=7"));
    EXPECT_EQ(at(r, 3, 0), 1);
    CaptureStdout();
    ASSERT_EQ(
        generic_1dto1d(img, 0, 6, 1000000, 1, CHILD_NORMALISE, do_normalise, 0, 0, 0, nullptr), n);
    GetCapturedStdout();
    EXPECT_FLOAT_EQ(at(r, 7, 0), 7 / 6.5f);
    // The source changes: the result follows.
    set(img, 6, 0, 0);
    set(img, 7, 0, 10);
    CaptureStdout();
    EXPECT_EQ(r->recalculate(r), 0);
    GetCapturedStdout();
    EXPECT_FLOAT_EQ(at(r, 7, 0), 2.0f);
}

TEST_F(Derived, SuperimposedWires) {
    CaptureStdout();
    IMAGE *img = make(64, 1, 1, [](int x, int) { return (x % 16) * 10 + x / 16; });
    const int n =
        generic_1dto1d(img, 0, 0, 63, 1, CHILD_SUPERIMPOSE, do_superimpose, 16, 0, 0, nullptr);
    ASSERT_GE(n, 0);
    IMAGE *r = get_image(n);
    for (int i = 0; i < 64; ++i) EXPECT_FLOAT_EQ(at(r, i, 0), (i % 16) * 10 + 1.5f) << i;
    // Bins 5..20 hold no whole wire: widened by one and still not enough.
    EXPECT_EQ(
        generic_1dto1d(img, 0, 5, 20, 1, CHILD_SUPERIMPOSE, do_superimpose, 16, 0, 0, nullptr), -1);
    // Bins 0..20 hold one wire: widened at the end to two.
    ASSERT_EQ(
        generic_1dto1d(img, 0, 0, 20, 1, CHILD_SUPERIMPOSE, do_superimpose, 16, 0, 0, nullptr), n);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(has(out, "Not enough wires selected, widening selection \n")) << out;
    EXPECT_TRUE(has(out, "Still Not enough wires selected, giving up\n")) << out;
    EXPECT_FLOAT_EQ(at(r, 17, 0), 10.5f);
}

TEST_F(Derived, CombinedCurves) {
    CaptureStdout();
    IMAGE *a = make(
        6, 1, 3, [](int x, int) { return x + 1; }, "A");
    // The divisor: mean magnitude 1000/6; bins at or below a ten-thousandth
    // of it (0.0166) give 0.
    const double div[] = {0, 0.01, 0.02, 2, 1000 - 2.03, 0};
    IMAGE *b = make(
        6, 2, 3, [&](int x, int y) { return y == 1 ? div[x] : 3; }, "B");
    struct Case {
        int f;
        int brow;
        std::vector<float> want;
    } const cases[] = {
        {0, 0, {4, 5, 6, 7, 8, 9}},
        {1, 0, {-2, -1, 0, 1, 2, 3}},
        {2, 0, {3, 6, 9, 12, 15, 18}},
        {3, 1, {0, 0, 3 / 0.02f, 2, 5 / 997.97f, 0}},
    };
    for (const Case &k : cases) {
        const int n =
            generic_1dto1d(a, 0, 0, 0, 1, CHILD_BINARY_OP + k.f, do_binary_op, k.f, k.brow, 1.5, b);
        ASSERT_GE(n, 0) << k.f;
        std::vector<float> got = row_of(get_image(n), 0);
        for (std::size_t i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(got[i], k.want[i]) << k.f << " " << i;
    }
    IMAGE *shorter = make(5, 1, 3, [](int, int) { return 1; });
    EXPECT_EQ(generic_1dto1d(a, 0, 0, 0, 1, 10, do_binary_op, 0, 0, 1.5, shorter), -1);
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(has(out, "Subtracting 'B' row=0 from 'A' row=0\n")) << out;
    EXPECT_TRUE(has(out, "Sorry, images are not the same size, cannot do it")) << out;
    EXPECT_STREQ(get_image(a->child[CHILD_BINARY_OP + 3])->title, "A / B");
}

// ---- Replacements that cannot get memory.

// Fills the allocator's segment table so that the next sfmalloc fails.
struct Exhausted {
    std::vector<void *> held;
    Exhausted() {
        CaptureStdout();
        while (void *p = sfmalloc(1)) held.push_back(p);
        GetCapturedStdout();
    }
    ~Exhausted() {
        for (void *p : held) sffree(p);
        losing_segments = 0;
    }
};

TEST_F(Derived, FailedReplacementKeepsTheOldImage) {
    CaptureStdout();
    IMAGE *img = make(20, 10, 3, [](int x, int y) { return x + y; });
    ASSERT_EQ(img_integrate(img, 0, 0, 9, 4, 1, 1, "1"), 0);
    ASSERT_EQ(img_section(img, 3, 2, 0), 0);
    ASSERT_EQ(img_cutrect(img, 0, 0, 1, 1, 1), 0);
    const int n = generic_1dto1d(img, 0, 0, 19, 1, CHILD_NORMALISE, do_normalise, 0, 0, 0, nullptr);
    GetCapturedStdout();
    IMAGE *in = child(img, CHILD_INT_X), *sec = child(img, CHILD_HSECTION),
          *cut = child(img, CHILD_CUTRECT), *norm = get_image(n);
    const std::vector<float> in_before = row_of(in, 0), sec_before = row_of(sec, 0),
                             cut_before = row_of(cut, 1), norm_before = row_of(norm, 0);
    {
        Exhausted full;
        CaptureStdout();
        EXPECT_EQ(img_integrate(img, 0, 0, 9, 9, 1, 1, "1"), 1);
        EXPECT_EQ(img_section(img, 3, 7, 0), 1);
        EXPECT_EQ(img_cutrect(img, 0, 0, 5, 5, 1), 1);
        EXPECT_EQ(generic_1dto1d(img, 0, 0, 19, 1, CHILD_NORMALISE, do_normalise, 0, 0, 0, nullptr),
                  -1);
        GetCapturedStdout();
    }
    EXPECT_EQ(in->num_x, 5);
    EXPECT_EQ(row_of(in, 0), in_before);
    EXPECT_EQ(row_of(sec, 0), sec_before);
    EXPECT_EQ(cut->num_x, 2);
    EXPECT_EQ(row_of(cut, 1), cut_before);
    EXPECT_EQ(row_of(norm, 0), norm_before);
}

// ---- Following a data module under continuous update.

TEST_F(Derived, DerivedGraphsFollowAModuleUnderContinuousUpdate) {
    static const bool once = [] {
        ms_newreg();
        pal_lin_false_col(0);
        pal_popup();
        pal_graph();
        ACsetgraphcolours();
        return true;
    }();
    (void)once;
    vyld_test::ModuleWriter m(DATA_LONG, 8, 4);
    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) m.set<std::int32_t>(x, y, 0, 1);
    CaptureStdout();
    const int inum = mod_defimg(m.name.c_str(), 1, DispModXY);
    ASSERT_GE(inum, 0);
    IMAGE *img = get_image(inum);
    ASSERT_EQ(img_integrate(img, 0, 0, 7, 3, 0, 1, "1"), 0);
    ASSERT_EQ(img_section(img, 2, 1, 0), 0);
    IMAGE *in = child(img, CHILD_INT_Y), *sec = child(img, CHILD_HSECTION);
    ASSERT_GE(dis_1d(in->inum, -1), 0);
    ASSERT_GE(dis_1d(sec->inum, -1), 0);
    gtkx::serve_pending();
    EXPECT_EQ(at(in, 5, 0), 4);

    for (unsigned y = 0; y < 4; ++y)
        for (unsigned x = 0; x < 8; ++x) m.set<std::int32_t>(x, y, 0, int(x * 10 + y));
    enb_rt = 1;
    rt_pass(false);
    enb_rt = 0;
    const std::string out = GetCapturedStdout();
    EXPECT_TRUE(has(out, "Re-integrating image")) << out;
    EXPECT_EQ(at(in, 5, 0), 50 * 4 + 6);
    EXPECT_EQ(at(sec, 5, 0), 51);
}

// Continuous update recalculates every shown derived image in the pass
// after its module changed: silently (progress only with the debugging
// options, a lasting problem said once), and reading their common parent
// once per pass.
TEST_F(Derived, PassesRecalculateQuietlyReadingTheParentOnce) {
    static const bool once = [] {
        ms_newreg();
        pal_lin_false_col(0);
        pal_popup();
        pal_graph();
        ACsetgraphcolours();
        return true;
    }();
    (void)once;
    vyld_test::ModuleWriter m(DATA_LONG, 8, 4);
    const auto fill = [&](int scale) {
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 8; ++x) m.set<std::int32_t>(x, y, 0, scale * int(x * 10 + y));
    };
    fill(1);
    CaptureStdout();
    const int inum = mod_defimg(m.name.c_str(), 1, DispModXY);
    ASSERT_GE(inum, 0);
    IMAGE *img = get_image(inum);
    ASSERT_EQ(img_section(img, 2, 1, 0), 0);
    ASSERT_EQ(img_cutrect(img, 1, 1, 5, 2, 1), 0);
    ASSERT_EQ(img_integrate(img, 0, 0, 7, 3, 0, 1, "1"), 0);
    ASSERT_EQ(img_centroid(img, 0, 0, 7, 3, 0, 1, "0"), 0);
    ASSERT_EQ(sect_integrate(img, 0, 0, 0, 0, 1), 0);
    IMAGE *sec = child(img, CHILD_HSECTION), *cut = child(img, CHILD_CUTRECT);
    IMAGE *in = child(img, CHILD_INT_Y), *cen = child(img, CHILD_CENT_Y);
    IMAGE *sect = child(img, 14); // the sector integral's slot
    for (IMAGE *d : {sec, cut, in, cen, sect}) {
        ASSERT_NE(d, nullptr);
        ASSERT_GE(dis_1d(d->inum, -1), 0);
    }
    gtkx::serve_pending();
    GetCapturedStdout();

    // Every update of the parent is counted.
    static int (*update)(IMAGE *) = nullptr;
    static int updates = 0;
    update = img->update;
    img->update = [](IMAGE *i) {
        ++updates;
        return update(i);
    };
    fill(2);
    enb_rt = 1;
    updates = 0;
    CaptureStdout();
    for (int pass = 0; pass < 3; ++pass) rt_pass(false);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(out, "");
    EXPECT_EQ(updates, 3);
    EXPECT_EQ(at(sec, 5, 0), 2 * 51);
    EXPECT_EQ(at(cut, 4, 1), 2 * 52);
    EXPECT_EQ(at(in, 5, 0), 2 * (50 * 4 + 6));
    EXPECT_FLOAT_EQ(at(cen, 5, 0), 314.0f / 206); // sum(y v) / sum(v) down column 5
    // Distance 1 from (0, 0): 1 x the mean of (1, 0), (0, 1) and (1, 1).
    EXPECT_FLOAT_EQ(at(sect, 1, 0), 44.0f / 3);

    // With a debugging option a pass says what it recalculates: each of
    // them once the passes have seen the module change again (within a
    // sweep of its bands).
    const char *const lines[] = {"Retaking sections from image",
                                 "        Horizontal section at y=1\n",
                                 "Re taking region (1,1) to (5,2) of",
                                 "Re-integrating image",
                                 "Re-centroiding image",
                                 "Re-Sector-integrating image",
                                 "Cont. update"};
    fill(3);
    debug_2d = 1;
    out.clear();
    const auto all_said = [&] {
        return std::all_of(std::begin(lines), std::end(lines),
                           [&](const char *line) { return has(out, line); });
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!all_said() && std::chrono::steady_clock::now() < give_up) {
        CaptureStdout();
        rt_pass(false);
        out += GetCapturedStdout();
    }
    debug_2d = 0;
    for (const char *line : lines) EXPECT_TRUE(has(out, line)) << line << " in " << out;
    EXPECT_EQ(at(cut, 4, 1), 3 * 52);

    // Without their parent each says so once, however many passes follow;
    // a user's recalculation says it again.
    img_discard(inum);
    CaptureStdout();
    for (int pass = 0; pass < 4; ++pass) rt_pass(false);
    out = GetCapturedStdout();
    const auto count = [](const std::string &text, const std::string &what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(out, "Cannot find parent of image\n"), 1) << out;
    EXPECT_EQ(count(out, "Cannot find parent image\n"), 1) << out;
    EXPECT_EQ(count(out, "Parent image cannot be found \n"), 3) << out;
    EXPECT_EQ(count(out, "\n"), 5) << out;
    CaptureStdout();
    EXPECT_EQ(in->recalculate(in), 1);
    EXPECT_EQ(GetCapturedStdout(), "Parent image cannot be found \n");
    enb_rt = 0;
}

} // namespace
