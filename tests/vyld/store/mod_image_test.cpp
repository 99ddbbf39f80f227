// Data modules as images: the six display orders, every module data type
// through the integer and float reads, the link that the images of a
// module share, and reads that follow a writer who rewrites, reshapes and
// truncates the module.

#include "module_writer.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/store/mod_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using vyld_test::ModuleWriter;

// A used slot holds a non-null pointer, so each one adds 1. Tests compare the sum to show that a
// repeated open adds no image and a refused one leaves none behind.
int count_images() {
    int n = 0;
    for (IMAGE *img : images) n += img != nullptr;
    return n;
}

// Opens quietly; the image number or -1.
int open_module(const ModuleWriter &m, int order, std::string *out = nullptr) {
    // gtest keeps one stdout capturer at a time, so a caller must not have its own CaptureStdout
    // open when it calls this; a caller that wants the text passes out instead.
    CaptureStdout();
    const int inum = mod_defimg(m.name.c_str(), 1, order);
    const std::string text = GetCapturedStdout();
    if (out) *out = text;
    return inum;
}

// The options and the image table are process-wide, so every test sets the options itself and
// leaves an empty table. Without the clean-up, the image counts and the reuse of open images in
// one test would depend on the tests run before it.
class ModImage : public testing::Test {
  protected:
    void SetUp() override {
        debug_mem = 0;
        max_ram_to_use = 6291456;
        max_img_buffer = glob_maxbuff = 1101004;
    }
    void TearDown() override {
        // Each slot is looked at again just before its discard, so a slot emptied in the meantime
        // is skipped.
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
    }
};

// The three extents differ, so a swapped axis shows in the image size, and x + 10y + 100t gives
// each coordinate its own decimal digit: the last element (2, 3, 4) holds 432, and a wrong mapping
// gives other digits.
TEST_F(ModImage, SixDisplayOrdersOfA3DModule) {
    ModuleWriter m(DATA_LONG, 3, 4, 5);
    for (unsigned t = 0; t < 5; ++t)
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 3; ++x)
                m.set<std::int32_t>(x, y, t, int(x + 10 * y + 100 * t));

    using Map = std::function<int(int ix, int iy, int f)>; // module value at an image position
    // The value function turns an image position back into the module's element. In DispModTX, ix
    // is t, iy is x and the frame is y, so position (4, 2) of frame 3 gives 2 + 30 + 400 = 432.
    struct Order {
        int order;
        int num_x, num_y, frames;
        const char *x_label, *y_label, *frame_label;
        Map value;
    } const orders[] = {
        {DispModXY, 3, 4, 5, "XL", "YL", "TL",
         [](int ix, int iy, int f) { return ix + 10 * iy + 100 * f; }},
        {DispModXT, 3, 5, 4, "XL", "TL", "YL",
         [](int ix, int iy, int f) { return ix + 10 * f + 100 * iy; }},
        {DispModYX, 4, 3, 5, "YL", "XL", "TL",
         [](int ix, int iy, int f) { return iy + 10 * ix + 100 * f; }},
        {DispModYT, 4, 5, 3, "YL", "TL", "XL",
         [](int ix, int iy, int f) { return f + 10 * ix + 100 * iy; }},
        {DispModTX, 5, 3, 4, "TL", "XL", "YL",
         [](int ix, int iy, int f) { return iy + 10 * f + 100 * ix; }},
        {DispModTY, 5, 4, 3, "TL", "YL", "XL",
         [](int ix, int iy, int f) { return f + 10 * iy + 100 * ix; }},
    };
    for (const Order &o : orders) {
        SCOPED_TRACE("order " + std::to_string(o.order));
        const int inum0 = open_module(m, o.order);
        ASSERT_GE(inum0, 0);
        int frames = 0;
        // The frames are followed through next_inum until get_image gives null. Each one's tf must
        // equal the number passed so far, so the chain has to be in frame order; a chain that ends
        // early is caught by the count after the loop.
        for (IMAGE *img = get_image(inum0); img; img = get_image(img->next_inum), ++frames) {
            ASSERT_EQ(img->tf, frames);
            EXPECT_EQ(img->image_type, IMG_TYPE_MODULE3D);
            EXPECT_EQ(img->inum_tf0, inum0);
            EXPECT_EQ(img->num_x, o.num_x);
            EXPECT_EQ(img->num_y, o.num_y);
            EXPECT_STREQ(img->x_label, o.x_label);
            EXPECT_STREQ(img->y_label, o.y_label);
            EXPECT_EQ(std::string(img->title),
                      m.name.name + ":" + o.frame_label + "=" + std::to_string(frames));
            EXPECT_STREQ(img->stitle, img->title);
            // Element by element, and the whole frame as one run across rows.
            const int n = o.num_x * o.num_y;
            // The run starts at (0, 0) and goes on over the row ends, which puts element (ix, iy)
            // at ix + num_x * iy. It is copied because the single-element reads below are integer
            // reads too and may refill the memory it points into. The float run is used where it
            // is, which relies on integer reads leaving it alone.
            const DLong *all = img->getintusr(img, 0, 0, n);
            ASSERT_NE(all, nullptr);
            std::vector<DLong> whole(all, all + n);
            const DFloat *fall = img->getfloat(img, 0, 0, n);
            ASSERT_NE(fall, nullptr);
            for (int iy = 0; iy < o.num_y; ++iy) {
                for (int ix = 0; ix < o.num_x; ++ix) {
                    const int want = o.value(ix, iy, frames);
                    const DLong *one = img->getintusr(img, ix, iy, 1);
                    ASSERT_NE(one, nullptr);
                    EXPECT_EQ(*one, want) << ix << "," << iy;
                    EXPECT_EQ(whole[static_cast<std::size_t>(ix + o.num_x * iy)], want);
                    EXPECT_EQ(fall[ix + o.num_x * iy], static_cast<float>(want));
                }
            }
        }
        EXPECT_EQ(frames, o.frames);
        // The images of this order go before the next order is opened, so each order is checked on
        // images made for it.
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
    }
}

TEST_F(ModImage, EveryModuleDataTypeThroughIntegerAndFloatReads) {
    // The largest value of a fixed-point type: the low 32 - (code - 39) bits all set, in units of
    // 1/1024. A code of 42 keeps 29 bits, 536870911 / 1024, just under 524288. The code must be
    // above 39, since shifting a 32-bit word by 32 is undefined.
    const auto fixed = [](int code) {
        return float((double((1u << (32 - (code - 39))) - 1)) / 1024.0);
    };
    // One data type with what its three elements must read as: ints through getintusr and floats
    // through getfloat. The two lists differ where a type is limited, rounded or masked in only
    // one of the reads.
    struct Case {
        int code;
        std::function<void(ModuleWriter &)> write; // three elements of row 0
        DLong ints[3];
        DFloat floats[3];
    };
    std::vector<Case> cases = {
        // Unsigned words: above the signed range the integers hold their largest.
        {DATA_LONG,
         [](ModuleWriter &m) {
             m.set<std::uint32_t>(0, 0, 0, 7);
             // As a float this word rounds to 4294967296, and the expected literal rounds the same
             // way, so comparing for equality holds.
             m.set<std::uint32_t>(1, 0, 0, 4294967293u);
             m.set<std::uint32_t>(2, 0, 0, 100000);
         },
         {7, INT32_MAX, 100000},
         {7.f, 4294967293.f, 100000.f}},
        {DATA_SHORT,
         [](ModuleWriter &m) {
             m.set<std::int16_t>(0, 0, 0, -2);
             m.set<std::int16_t>(1, 0, 0, 300);
             m.set<std::int16_t>(2, 0, 0, 32767);
         },
         {-2, 300, 32767},
         {-2.f, 300.f, 32767.f}},
        // Floats become truncate(v x 1.0 + 1.0), and 0 when that is not positive.
        {DATA_FLOAT,
         [](ModuleWriter &m) {
             // Worked out: 2.5 + 1 = 3.5 gives 3, -1.5 + 1 = -0.5 is not positive and gives 0, and
             // 0.25 + 1 = 1.25 gives 1. The float read returns the elements unchanged.
             m.set<float>(0, 0, 0, 2.5f);
             m.set<float>(1, 0, 0, -1.5f);
             m.set<float>(2, 0, 0, 0.25f);
         },
         {3, 0, 1},
         {2.5f, -1.5f, 0.25f}},
        // Doubles without that limit (but within the integer range).
        {DATA_DOUBLE,
         [](ModuleWriter &m) {
             // The same sum without the cut at zero: -3.75 + 1 = -2.75 is truncated towards zero
             // to -2, where a float element would give 0. 1e20 is beyond the integers and stops at
             // INT_MAX.
             m.set<double>(0, 0, 0, 2.5);
             m.set<double>(1, 0, 0, -3.75);
             m.set<double>(2, 0, 0, 1e20);
         },
         {3, -2, INT_MAX},
         {2.5f, -3.75f, 1e20f}},
        // 16-bit detector words: sign-extended as integers, masked as floats.
        {DATA_DET15,
         [](ModuleWriter &m) {
             // The float read keeps the low 15 bits, so 0xffff gives 32767 and 0x8001 gives 1. The
             // integer read keeps the top bit as a sign, which makes 0x8001 into -32767.
             m.set<std::uint16_t>(0, 0, 0, 0xffff);
             m.set<std::uint16_t>(1, 0, 0, 0x8001);
             m.set<std::uint16_t>(2, 0, 0, 5);
         },
         {-1, -32767, 5},
         {32767.f, 1.f, 5.f}},
        {DATA_DET14,
         [](ModuleWriter &m) {
             // Here the float read keeps 14 bits: 0xffff gives 16383 and 0x4001 gives 1. As an
             // integer 0x4001 stays 16385, because bit 15 is clear and there is no sign to extend.
             m.set<std::uint16_t>(0, 0, 0, 0xffff);
             m.set<std::uint16_t>(1, 0, 0, 0x4001);
             m.set<std::uint16_t>(2, 0, 0, 5);
         },
         {-1, 16385, 5},
         {16383.f, 1.f, 5.f}},
    };
    for (int code = DATA_FIXED_FIRST; code <= DATA_FIXED_LAST; ++code) {
        // Tag bits above the value; the value in units of 1/1024.
        const std::uint32_t tag = ~((1u << (32 - (code - 39))) - 1);
        // The integer read returns the word with its tag bits, while the float read drops them and
        // divides by 1024, so tag | 1024 is 1.0. The lambda takes tag by copy because it runs
        // after this loop has ended.
        cases.push_back({code,
                         [tag](ModuleWriter &m) {
                             m.set<std::uint32_t>(0, 0, 0, 0xffffffffu);
                             m.set<std::uint32_t>(1, 0, 0, tag | 1024u);
                             // 3072 takes 12 bits. It reads as 3.0 only while the type has at
                             // least that many value bits, which means codes up to 59; a wider tag
                             // would need a smaller number here.
                             m.set<std::uint32_t>(2, 0, 0, 3072u);
                         },
                         {-1, static_cast<DLong>(tag | 1024u), 3072},
                         {fixed(code), 1.f, 3.f}});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE("data type " + std::to_string(c.code));
        ModuleWriter m(c.code, 3, 2);
        c.write(m);
        // XY, and YX through the reads of the other orders (row 0 becomes column 0).
        for (int order : {DispModXY, DispModYX}) {
            SCOPED_TRACE("order " + std::to_string(order));
            const int inum = open_module(m, order);
            ASSERT_GE(inum, 0);
            IMAGE *img = get_image(inum);
            for (int k = 0; k < 3; ++k) {
                // Element k of module row 0 is at (k, 0) in XY and at (0, k) in YX, so both orders
                // must give the same expected values.
                const Coord x = order == DispModXY ? k : 0, y = order == DispModXY ? 0 : k;
                const DLong *i = img->getintusr(img, x, y, 1);
                const DFloat *f = img->getfloat(img, x, y, 1);
                ASSERT_NE(i, nullptr);
                ASSERT_NE(f, nullptr);
                EXPECT_EQ(*i, c.ints[k]) << k;
                EXPECT_EQ(*f, c.floats[k]) << k;
            }
            // Only in XY do the three elements lie side by side in an image row. A YX row is two
            // elements wide here, so a run of three would go on into the next column's elements.
            if (order == DispModXY) {
                const DFloat *row = img->getfloat(img, 0, 0, 3);
                ASSERT_NE(row, nullptr);
                for (int k = 0; k < 3; ++k) EXPECT_EQ(row[k], c.floats[k]) << k;
            }
            img_discard(inum);
        }
    }
}

// Rows visited under one guard are those getintusr reads, in every display
// order, in place (32-bit integers) or converted (16-bit ones), for any
// part of a frame and any group of rows.
TEST_F(ModImage, RowsVisitedInGroupsAreTheImageRowsOfAnyOrderAndType) {
    // Both types take the same values, so a difference between them comes from how the rows are
    // read and not from the data.
    for (const int type : {DATA_LONG, DATA_SHORT}) {
        ModuleWriter m(type, 5, 4, 3);
        for (unsigned t = 0; t < 3; ++t)
            for (unsigned y = 0; y < 4; ++y)
                for (unsigned x = 0; x < 5; ++x) {
                    // The values run from -150 to 84. Stored as DATA_LONG, the negative ones are
                    // words above the signed range, so what is expected is taken from getintusr
                    // and not from v.
                    const int v = int(x + 10 * y + 100 * t) - 150;
                    if (type == DATA_LONG)
                        m.set<std::int32_t>(x, y, t, v);
                    else
                        m.set<std::int16_t>(x, y, t, static_cast<std::int16_t>(v));
                }
        for (const int order : {DispModXY, DispModXT, DispModYX, DispModYT, DispModTX, DispModTY}) {
            const int inum0 = open_module(m, order);
            ASSERT_GE(inum0, 0);
            for (IMAGE *img = get_image(inum0); img; img = get_image(img->next_inum)) {
                const int nx = img->num_x, ny = img->num_y;
                // A start, a width, a number of rows and the most rows one call may bring. Every
                // extent of the module is at least 3, so no part is empty or leaves the frame. The
                // group of 40 is larger than any frame is high, which shows that group is an upper
                // limit and need not be filled.
                struct Part {
                    Coord x, y, num, rows, group;
                } const parts[] = {{0, 0, nx, ny, 1},
                                   {1, 1, nx - 1, ny - 1, 2},
                                   {0, 1, 2, ny - 1, 3},
                                   {nx - 1, 0, 1, ny, 40}};
                for (const Part &p : parts) {
                    SCOPED_TRACE("type " + std::to_string(type) + " order " +
                                 std::to_string(order) + " frame " + std::to_string(img->tf) +
                                 " from " + std::to_string(p.x) + "," + std::to_string(p.y) +
                                 " group " + std::to_string(p.group));
                    // What getintusr reads, row by row.
                    std::vector<DLong> want;
                    for (Coord r = 0; r < p.rows; ++r) {
                        const DLong *row = img->getintusr(img, p.x, p.y + r, p.num);
                        ASSERT_NE(row, nullptr);
                        // Copied row by row, since the next read may reuse the memory that row
                        // points to.
                        want.insert(want.end(), row, row + p.num);
                    }
                    std::vector<DLong> got, buf;
                    Coord next = 0;
                    ASSERT_TRUE(mod23d_visit_int_rows(
                        img, p.x, p.y, p.num, p.rows, p.group, buf,
                        [&](const DLong *const *row, Coord count, Coord r) {
                            // The rows must come in order and without gaps: r has to be where the
                            // call before ended. The check of next after the visit finds rows
                            // missing at the end, which this one cannot see.
                            EXPECT_EQ(r, next);
                            EXPECT_TRUE(count >= 1 && count <= p.group) << count;
                            for (Coord k = 0; k < count; ++k)
                                got.insert(got.end(), row[k], row[k] + p.num);
                            next = r + count;
                        }));
                    EXPECT_EQ(next, p.rows);
                    EXPECT_EQ(got, want);
                }
            }
            for (int i = 0; i < VY_MAX_IMAGES; ++i)
                if (images[i]) img_discard(i);
        }
    }
}

// The bytes visited under a rectangle of a frame, in any display order,
// are those of its elements, each once: the elements hold distinct values,
// and the values read from the runs visited are those getintusr reads.  A
// rectangle outside the module now, or of a module whose data type
// changed, is refused quietly, before any run.
TEST_F(ModImage, TheBytesUnderARectangleAreThoseOfItsElementsInAnyOrder) {
    // x stays below 5 and y below 4, so x + 10y + 100t is different for every element, and an
    // element visited twice or left out changes the sorted list.
    ModuleWriter m(DATA_SHORT, 5, 4, 3);
    for (unsigned t = 0; t < 3; ++t)
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 5; ++x)
                m.set<std::int16_t>(x, y, t, static_cast<std::int16_t>(x + 10 * y + 100 * t));
    for (const int order : {DispModXY, DispModXT, DispModYX, DispModYT, DispModTX, DispModTY}) {
        const int inum0 = open_module(m, order);
        ASSERT_GE(inum0, 0);
        for (IMAGE *img = get_image(inum0); img; img = get_image(img->next_inum)) {
            const int nx = img->num_x, ny = img->num_y;
            // The whole frame, one without its first row and column, a narrow strip, the last
            // column and a single element of the last row. In some orders a row of the image is
            // contiguous in the module and in others it is spread out, so the same part leads to
            // different runs.
            struct Part {
                Coord x, y, num, rows;
            } const parts[] = {{0, 0, nx, ny},
                               {1, 1, nx - 1, ny - 1},
                               {0, 1, 2, ny - 1},
                               {nx - 1, 0, 1, ny},
                               {1, ny - 1, 1, 1}};
            for (const Part &p : parts) {
                SCOPED_TRACE("order " + std::to_string(order) + " frame " +
                             std::to_string(img->tf) + " from " + std::to_string(p.x) + "," +
                             std::to_string(p.y) + " size " + std::to_string(p.num) + "x" +
                             std::to_string(p.rows));
                std::vector<DLong> want;
                for (Coord r = 0; r < p.rows; ++r) {
                    const DLong *row = img->getintusr(img, p.x, p.y + r, p.num);
                    ASSERT_NE(row, nullptr);
                    want.insert(want.end(), row, row + p.num);
                }
                std::vector<DLong> got;
                ASSERT_TRUE(mod23d_visit_rect_bytes(
                    img, p.x, p.y, p.num, p.rows, [&](const std::byte *run, std::size_t length) {
                        // A run must hold whole 16-bit elements. A failed ASSERT in here leaves
                        // only the lambda: the visit goes on with the next run, and the failure
                        // still counts for the test.
                        ASSERT_EQ(length % 2, 0u);
                        for (std::size_t k = 0; k < length; k += 2) {
                            std::int16_t v;
                            // Copied out byte by byte because a std::byte pointer promises no
                            // alignment for a 16-bit read.
                            std::memcpy(&v, run + k, 2);
                            got.push_back(v);
                        }
                    }));
                // The visitor does not owe its runs in image order, so both lists are sorted and
                // only the set of elements is compared.
                std::sort(want.begin(), want.end());
                std::sort(got.begin(), got.end());
                EXPECT_EQ(got, want);
            }
        }
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
    }

    const int inum = open_module(m, DispModXY);
    IMAGE *img = get_image(inum);
    ASSERT_NE(img, nullptr);
    int runs = 0;
    const auto count = [&](const std::byte *, std::size_t) { ++runs; };
    CaptureStdout();
    // Rows 3 and 4 are asked for and the module has rows 0 to 3; the next call asks for columns 1
    // to 5 of 0 to 4. Both begin inside the shape, so the end of the rectangle has to be checked
    // and not only its start.
    EXPECT_FALSE(mod23d_visit_rect_bytes(img, 0, 3, 5, 2, count));
    EXPECT_FALSE(mod23d_visit_rect_bytes(img, 1, 0, 5, 1, count));
    // The image was opened with 16-bit elements. Even one element well inside the shape is refused
    // once the header names another type.
    m.header3d()->data_type = DATA_LONG;
    EXPECT_FALSE(mod23d_visit_rect_bytes(img, 0, 0, 1, 1, count));
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(runs, 0);
}

// A visit of rows outside the module now is refused before any row; one
// whose module is cut while it runs reads zeros from the cut on, never a
// fault, and is refused once the guard ends.
TEST_F(ModImage, AVisitOutsideTheModuleOrCutMeanwhileIsRefused) {
    ModuleWriter m(DATA_LONG, 64, 64);
    // The first element of each row is its number plus 1 and never 0, so a 0 found later can only
    // come from the cut.
    for (unsigned y = 0; y < 64; ++y) m.set<std::int32_t>(0, y, 0, int(y) + 1);
    const int inum = open_module(m, DispModXY);
    IMAGE *img = get_image(inum);
    ASSERT_NE(img, nullptr);
    std::vector<DLong> buf;
    int visits = 0;
    const auto count = [&](const DLong *const *, Coord, Coord) { ++visits; };
    CaptureStdout();
    // Rows 60 to 64 are asked for and the last is 63. As the visits stay at 0, rows 60 to 63 are
    // not handed out before the refusal.
    EXPECT_FALSE(mod23d_visit_int_rows(img, 0, 60, 64, 5, 1, buf, count));
    // Columns 1 to 64 pass the end of the row. The elements that follow belong to row 1 and are in
    // the module, but a visit, unlike a plain getintusr, does not run on across row ends.
    EXPECT_FALSE(mod23d_visit_int_rows(img, 1, 0, 64, 1, 1, buf, count));
    std::string out = GetCapturedStdout();
    EXPECT_EQ(visits, 0);
    EXPECT_NE(out.find("Read from (0, 60) for 64 now outside module shape (64, 64)"),
              std::string::npos)
        << out;

    // Cut to its first row during the visit of the first rows.
    std::vector<DLong> firsts;
    CaptureStdout();
    // The module is cut inside the first call, while the visit is under way. All 64 rows are still
    // handed out and only the result tells that they were not all read, so a caller must throw
    // away what it gathered when this returns false.
    const bool read = mod23d_visit_int_rows(img, 0, 0, 64, 64, 2, buf,
                                            [&](const DLong *const *row, Coord n, Coord r) {
                                                if (r == 0)
                                                    m.resize_object(MOD_HEADER_SIZE + 64 * 4);
                                                for (Coord k = 0; k < n; ++k)
                                                    firsts.push_back(row[k][0]);
                                            });
    out = GetCapturedStdout();
    EXPECT_FALSE(read);
    EXPECT_NE(out.find("Data module of image " + std::to_string(inum) + " cannot be read: "),
              std::string::npos)
        << out;
    ASSERT_EQ(firsts.size(), 64u);
    EXPECT_EQ(firsts[0], 1);
    EXPECT_EQ(firsts[63], 0) << "the rows cut read as zeros";

    // Whole again: read as it is.
    m.resize_object(m.size());
    // The cut dropped this row, so it is written again. There is no mod_update before the next
    // visit: the visit itself finds the module whole.
    m.set<std::int32_t>(0, 63, 0, 99);
    firsts.clear();
    CaptureStdout();
    EXPECT_TRUE(mod23d_visit_int_rows(img, 0, 0, 64, 64, 64, buf,
                                      [&](const DLong *const *row, Coord n, Coord) {
                                          for (Coord k = 0; k < n; ++k) firsts.push_back(row[k][0]);
                                      }));
    out = GetCapturedStdout();
    ASSERT_EQ(firsts.size(), 64u) << out;
    EXPECT_EQ(firsts[63], 99);
}

TEST_F(ModImage, ElementsOfTheReadTypeComeFreshFromTheModuleThroughAWindow) {
    // Nothing is handed out in place (another process may truncate the
    // module while a caller reads): runs come from the image's window,
    // filled from the module at every read of elements of the read's own
    // type.
    ModuleWriter m(DATA_FLOAT, 3, 2);
    m.set<float>(1, 0, 0, 1.5f);
    m.set<float>(2, 0, 0, 2.5f);
    IMAGE *img = get_image(open_module(m, DispModXY));
    ASSERT_NE(img, nullptr);
    const DFloat *inside = img->getfloat(img, 0, 0, 2);
    ASSERT_NE(inside, nullptr);
    // The pointer is the image's own float window and not an address in the shared mapping, so a
    // later cut of the module cannot take the memory away from a caller that still holds it.
    EXPECT_EQ(inside, img->float_ptr);
    EXPECT_EQ(inside[1], 1.5f);
    m.set<float>(1, 0, 0, 7.5f);
    const DFloat *to_end = img->getfloat(img, 1, 0, 2);
    ASSERT_NE(to_end, nullptr);
    // The run starts at x = 1 but is again placed at the start of the window, so element 0 is now
    // x = 1 and what inside pointed to has been overwritten. A returned pointer is good only until
    // the next read of its kind. The new 7.5 is seen without a mod_update.
    EXPECT_EQ(to_end, img->float_ptr);
    EXPECT_EQ(to_end[0], 7.5f);
    EXPECT_EQ(to_end[1], 2.5f);
}

TEST_F(ModImage, OpeningAgainFindsTheImagesAndTheLinkGoesWithTheLastFrame) {
    ModuleWriter two(DATA_LONG, 2, 2);
    std::string out;
    const int inum = open_module(two, DispModXY);
    ASSERT_GE(inum, 0);
    EXPECT_EQ(get_image(inum)->image_type, IMG_TYPE_MODULE);
    // The second open gives the number of the image already there and says so, and no second image
    // is made.
    EXPECT_EQ(open_module(two, DispModXY, &out), inum);
    EXPECT_EQ(out, "Already connected to module '" + two.name.name + "', updating description\n");
    EXPECT_EQ(count_images(), 1);
    // This reference is kept past the discard to ask what became of the mapping. Holding it does
    // not keep the module mapped: room() is -1 once the last image has gone.
    const ko::datamod::ModuleRef mod2 = get_image(inum)->img_priv.mod.module;
    EXPECT_EQ(img_discard(inum), 0);
    EXPECT_EQ(mod2.room(), -1) << "one image, one link: the mapping went with it";

    ModuleWriter three(DATA_LONG, 2, 2, 5);
    for (unsigned t = 0; t < 5; ++t) three.set<std::int32_t>(1, 1, t, int(t) + 1);
    const int first = open_module(three, DispModXY);
    ASSERT_GE(first, 0);
    EXPECT_EQ(count_images(), 5);
    EXPECT_EQ(open_module(three, DispModXY, &out), first);
    EXPECT_EQ(count_images(), 5);
    const ko::datamod::ModuleRef mod3 = get_image(first)->img_priv.mod.module;

    // Frames go one by one: the mapping stays while any is left.
    std::vector<int> frames;
    // The numbers are gathered first, because next_inum cannot be followed from an image that has
    // been discarded.
    for (IMAGE *img = get_image(first); img; img = get_image(img->next_inum))
        frames.push_back(img->inum);
    ASSERT_EQ(frames.size(), 5u);
    // Frames 0 to 3 go and frame 4 stays. It must still read its own element, t + 1 = 5, through
    // the mapping that all five frames shared.
    for (int k = 0; k < 4; ++k) ASSERT_EQ(img_discard(frames[static_cast<std::size_t>(k)]), 0);
    IMAGE *last = get_image(frames[4]);
    const DLong *v = last->getintusr(last, 1, 1, 1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, 5);
    EXPECT_GE(mod3.room(), 0);

    // Opening again while frame 4 lives: new frames 0..3 join it.
    const int again = open_module(three, DispModXY);
    ASSERT_GE(again, 0);
    EXPECT_EQ(count_images(), 5);
    // The new frames use the link that frame 4 kept alive, so old and new frames see the same
    // mapping. The chain of five checked next shows that the old frame was taken into it, rather
    // than left beside a new frame 4.
    EXPECT_TRUE(get_image(again)->img_priv.mod.module == mod3);
    int chained = 0;
    for (IMAGE *img = get_image(again); img; img = get_image(img->next_inum)) ++chained;
    EXPECT_EQ(chained, 5);
    for (int i = 0; i < VY_MAX_IMAGES; ++i) {
        if (images[i]) {
            EXPECT_EQ(img_discard(i), 0);
        }
    }
    EXPECT_EQ(mod3.room(), -1) << "both links went with the last frames";
}

TEST_F(ModImage, ReadsFollowTheWriterAndItsNewShape) {
    ModuleWriter m(DATA_LONG, 4, 3);
    IMAGE *img = get_image(open_module(m, DispModXY));
    ASSERT_NE(img, nullptr);
    const DLong *p = img->getintusr(img, 1, 1, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 0);
    // Unsigned 32-bit words are converted into a window as well, read
    // afresh at the next update.
    m.set<std::int32_t>(1, 1, 0, 42);
    EXPECT_EQ(mod_update(img), 0);
    EXPECT_EQ(*img->getintusr(img, 1, 1, 1), 42);

    // Converted reads come from a window until the next update.
    const DFloat *f = img->getfloat(img, 0, 1, 4);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f[1], 42.f);
    m.set<std::int32_t>(1, 1, 0, 43);
    EXPECT_EQ(img->getfloat(img, 0, 1, 4)[1], 42.f);
    EXPECT_EQ(mod_update(img), 0);
    EXPECT_EQ(img->getfloat(img, 0, 1, 4)[1], 43.f);

    // The entries are applied in turn to the same header and none is undone, so the last one
    // decides the shape that mod_update finds after the loop.
    struct Reshape {
        unsigned nx, ny;
        Coord x, y, num;
        bool readable;
        const char *report; // start of the line when refused
    } const reshapes[] = {
        // More than the object holds: refused, whatever the header claims.
        {4, 1000, 0, 500, 1, false, "Read from (0, 500) for 1 now outside module shape (4, 1000)"},
        {100, 3, 50, 2, 1, false, "Read from (50, 2) for 1 now outside module shape (100, 3)"},
        // Smaller: reads stay inside the new shape.
        {2, 3, 1, 2, 1, true, nullptr},
        {2, 3, 1, 2, 2, false, "Read from (1, 2) for 2 now outside module shape (2, 3)"},
        {2, 3, 2, 0, 1, false, "Read from (2, 0) for 1 now outside module shape (2, 3)"},
    };
    for (const Reshape &r : reshapes) {
        SCOPED_TRACE(std::to_string(r.nx) + "x" + std::to_string(r.ny));
        // Only the header changes; the object keeps its room for 4 x 3 elements, 48 bytes. With 4
        // x 1000 claimed, (0, 500) would be element 2000 at byte 8000. With 2 x 3, one element
        // from (1, 2) is the last of six and is read, while two would pass the end. (2, 0) is
        // refused for its column, although its offset would still be inside.
        m.header()->num_x = r.nx;
        m.header()->num_y = r.ny;
        CaptureStdout();
        const DLong *v = img->getintusr(img, r.x, r.y, r.num);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(v != nullptr, r.readable) << out;
        if (r.report) {
            // rfind with position 0 looks only at the start of the text, so this asks whether the
            // output begins with the report.
            EXPECT_EQ(out.rfind(r.report, 0), 0u) << out;
        }
    }
    // The reads checked the new header by themselves, but the size kept in the image follows only
    // at an update.
    EXPECT_EQ(mod_update(img), 0);
    EXPECT_EQ(img->num_x, 2);
    EXPECT_EQ(img->num_y, 3);

    // Truncated below its header: no longer available, and reads refused.
    m.resize_object(100);
    CaptureStdout();
    EXPECT_EQ(img->getintusr(img, 0, 0, 1), nullptr);
    EXPECT_EQ(img->getfloat(img, 0, 0, 1), nullptr);
    EXPECT_LT(mod_update(img), 0);
    GetCapturedStdout();
}

TEST_F(ModImage, FramesRefuseADataOffsetBeyondTheModule) {
    ModuleWriter m(DATA_FLOAT, 2, 2, 3);
    m.set<float>(1, 1, 2, 9.5f);
    const int first = open_module(m, DispModXY);
    ASSERT_GE(first, 0);
    IMAGE *frame2 = get_image(get_image(get_image(first)->next_inum)->next_inum);
    ASSERT_NE(frame2, nullptr);
    EXPECT_EQ(frame2->getfloat(frame2, 1, 1, 1)[0], 9.5f);
    // The shape is still (2, 2, 3), and (1, 1, 2) is inside it. The read is refused because the
    // offset moves the elements past the end of the object, though the message speaks of the
    // shape.
    m.header3d()->data_offset = 1 << 30;
    CaptureStdout();
    EXPECT_EQ(frame2->getfloat(frame2, 1, 1, 1), nullptr);
    EXPECT_EQ(frame2->getintusr(frame2, 0, 0, 1), nullptr);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find(" Read from (1, 1, 2) now outside module shape (2, 2, 3)\n"),
              std::string::npos)
        << out;
    // Other orders report in module terms.
    m.header3d()->data_offset = static_cast<std::int32_t>(MOD_HEADER3D_SIZE);
    const int yt = open_module(m, DispModYT);
    ASSERT_GE(yt, 0);
    // The image was opened with three steps of t, which are its rows in YT order, and now the
    // header admits two. Image position (0, 2) of frame 0 is y = 0, t = 2, x = 0, so the message
    // names module element (0, 0, 2).
    m.header3d()->num_t = 2;
    CaptureStdout();
    EXPECT_EQ(get_image(yt)->getintusr(get_image(yt), 0, 2, 1), nullptr);
    EXPECT_EQ(GetCapturedStdout(), "mod23d_nxy_getint: Read from Image (0, 2, 0) maps to Module "
                                   "(0, 0, 2) now outside module shape (2, 2, 2)\n");
}

TEST_F(ModImage, BadModulesAndOrdersAreRefused) {
    ModuleWriter two(DATA_LONG, 2, 2);
    // Data type 7 is one the images do not know. A 3-D module of that type is refused when it is
    // opened, a 2-D one only when it is read, so the 2-D one is left out of the table and tried
    // after it.
    ModuleWriter unknown3d(7, 2, 2, 2);
    ModuleWriter unknown2d(7, 2, 2);
    ko_test::ModuleName missing;
    struct {
        const char *name;
        int order;
        const char *out, *err;
    } const cases[] = {
        {missing.c_str(), DispModXY, "", "Cannot link to data module "},
        {two.name.c_str(), DispModXT,
         "2-D data module can only be displayed as X-Y or Y-X, not mode 1\n", ""},
        {two.name.c_str(), DispModTY,
         "2-D data module can only be displayed as X-Y or Y-X, not mode 5\n", ""},
        {unknown3d.name.c_str(), DispModXY, "Unknown module data type 7 => internal data type=0 \n",
         ""},
        {unknown3d.name.c_str(), 6, "Invalid display order 6 for 3-D data module", ""},
    };
    // The entry with order 6 also has the unknown data type, yet its output begins with the order
    // message: the order is checked before the type.
    for (const auto &c : cases) {
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(mod_defimg(c.name, 1, c.order), -1) << c.out;
        const std::string err = GetCapturedStderr();
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
        EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
    }
    EXPECT_EQ(count_images(), 0) << "no half-made image stays";

    // A 2D module of an unknown type opens, but its reads give nothing.
    IMAGE *img = get_image(open_module(unknown2d, DispModXY));
    ASSERT_NE(img, nullptr);
    CaptureStdout();
    EXPECT_EQ(img->getintusr(img, 0, 0, 1), nullptr);
    EXPECT_EQ(img->getfloat(img, 0, 0, 1), nullptr);
    // This reader serves 3-D modules in the orders other than XY. Called directly with a 2-D image
    // it has to refuse by the image type, before it maps any position.
    EXPECT_EQ(mod23d_nxy_getint(img, 0, 0, 1), nullptr);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Wrong image type, expected module-3d None XY display type\n"),
              std::string::npos)
        << out;
}

TEST_F(ModImage, FrameCountIsLimitedAndRowLabelsAreOffered) {
    ModuleWriter many(DATA_LONG, 1, 1, 2000);
    const int first = open_module(many, DispModXY);
    ASSERT_GE(first, 0);
    // The module has 2000 frames and 1024 images are made. The open still succeeds with the first
    // of them; the frames beyond are left out.
    EXPECT_EQ(count_images(), 1024);
    for (int i = 0; i < VY_MAX_IMAGES; ++i)
        if (images[i]) img_discard(i);

    ModuleWriter labelled(DATA_LONG, 2, 3, 2, {"alpha", "beta", "gamma"});
    // Two orders of one module are open side by side, and the second open does not hand back the
    // images of the first.
    IMAGE *xy = get_image(open_module(labelled, DispModXY));
    IMAGE *xt = get_image(open_module(labelled, DispModXT));
    ASSERT_NE(xy, nullptr);
    ASSERT_NE(xt, nullptr);
    ASSERT_NE(xy->getlabel, nullptr);
    EXPECT_STREQ(xy->getlabel(xy, 1), "beta");
    // There is one label for each of the three module rows, so row 3 is past the last and gives
    // null.
    EXPECT_EQ(xy->getlabel(xy, 3), nullptr);
    // In XT order the image rows are steps of t, and labels of y do not fit them. The function
    // pointer itself is null then, so a caller must test it before calling.
    EXPECT_EQ(xt->getlabel, nullptr);
}

} // namespace
