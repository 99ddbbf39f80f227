// The volume reader and the module writer as library objects, on modules
// opened as unified handles, printing to the fake session.

#include "maths/binop.h"
#include "maths/measures.h"
#include "maths/umaths.h"

#include "koserver/files/file_open_cmds.h"
#include "lang/parse_tree.h"
#include "unified/sources/file_source.h"

#include "ko_test/tempdir.h"
#include "maths_fixture.h"

#include <fcntl.h>
#include <fstream>
#include <numeric>
#include <sys/mman.h>
#include <unistd.h>

using namespace maths_test;
using ko_test::take_session_output;

namespace {

// Checks the volume reader, the module writer and some commands built on them, against
// shared-memory modules, raw files and a source written here. The data mostly follow a formula of
// their position, so a wrong row, plane or offset shows up as a wrong number. A reader or writer
// is started on a region, asked for rows by row and plane, and then compared on values, read
// counts and the exact text printed. Taking the session output also empties it, so tests take it
// just before a step whose own text they check.
class UMathsTest : public ko_test::CommandFixture {
  protected:
    UMathsTest() : CommandFixture(CN) {}
};

} // namespace

TEST_F(UMathsTest, PlaneModeKeepsWholePlanesAndServesAnyOrder) {
    ModuleName m;
    std::vector<float> v(4 * 3 * 5);
    // Each element holds its own index, so the value at column x, row y, plane t is 12 t + 4 y +
    // x.
    std::iota(v.begin(), v.end(), 0.0f);
    ASSERT_TRUE(make_module(m, 4, 3, 5, 1, v));
    const int h = module_open(CN, m.c_str(), 1);
    ASSERT_GE(h, 0);
    take_session_output(CN);
    UMaths rd;
    // Columns 1..3 of every row and plane; the buffer holds two planes.
    UMathsRegion r{h, 3, 2, 4, 1, 0, 0};
    // The cap is 72 bytes: 2 planes of 3 rows of 3 columns of 4-byte floats. A third plane would
    // need 108.
    ASSERT_EQ(umaths_start_region(CN, r, &rd, 0, 0, 2 * 3 * 3 * 4), 0);
    EXPECT_EQ(take_session_output(CN), "# umaths_start gives num_lines = 0, num_planes = 2\n");
    struct Step {
        // Here reads is the running total expected after the step, not the reads of that step
        // alone.
        int row, plane, reads;
    };
    // Misses refill from the plane asked for; hits read nothing.
    const Step steps[] = {{1, 0, 1}, {2, 1, 1}, {0, 3, 2}, {2, 4, 2}, {0, 1, 3},
                          {1, 2, 3}, {2, 2, 3}, {0, 4, 4}, {1, 3, 5}};
    for (const Step &s : steps) {
        const float *row = rd.line<float>(CN, s.row, s.plane);
        ASSERT_NE(row, nullptr);
        // The extra 1 is the region's first column: the row handed out starts at column 1 of the
        // module, not at column 0.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(row[i], static_cast<float>(s.plane * 12 + s.row * 4 + 1 + i))
                << s.row << "," << s.plane;
        EXPECT_EQ(rd.reads, s.reads) << s.row << "," << s.plane;
    }
    // One message for each refill, in the order of the steps. Asking for plane 0, 3 or 1 loads two
    // planes; plane 4 is the last, so its refill loads one; going back to plane 3 loads 3 and 4
    // again.
    std::string want;
    for (int n : {2, 2, 2, 1, 2})
        want +=
            "# Reading " + std::to_string(n) + " planes from handle " + std::to_string(h) + " \n";
    EXPECT_EQ(take_session_output(CN), want);
    // Row 3 and plane 5 are each one past the end. The reader answers with a null pointer and a
    // message, so callers must test the pointer before use.
    EXPECT_EQ(rd.line<float>(CN, 3, 0), nullptr);
    EXPECT_EQ(rd.line<float>(CN, 0, 5), nullptr);
    EXPECT_EQ(take_session_output(CN), "! Attempt to read illegal row 3, plane 0\n"
                                       "! Attempt to read illegal row 0, plane 5\n");
}

TEST_F(UMathsTest, LineModeReadsEachPlaneInBlocksOfRows) {
    // The 10000 x 10000 x 3 example scaled by 100: a cap of 6710 elements
    // holds 67 rows of 100, so each plane is read as 67 and 33 rows.
    ModuleName m;
    std::vector<std::uint32_t> v(100 * 100 * 3);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint32_t>(i);
    ASSERT_TRUE(make_module(m, 100, 100, 3, 0, v));
    const int h = module_open(CN, m.c_str(), 1);
    ASSERT_GE(h, 0);
    UMaths rd;
    // The 3 bytes beyond 6710 elements do not make up another element. 26843 bytes hold 67 rows of
    // 400 bytes, and a whole plane needs 40000, so the reader falls back to blocks of rows and
    // leaves num_planes at 0.
    ASSERT_EQ(umaths_start(CN, 0, 0, 0, 100, 100, 3, h, &rd, 0, 6710 * 4 + 3), 0);
    EXPECT_EQ(rd.num_lines, 67);
    EXPECT_EQ(rd.num_planes, 0);
    take_session_output(CN);
    for (int p = 0; p < 3; ++p)
        for (int r = 0; r < 100; ++r) {
            const std::int32_t *row = rd.line<std::int32_t>(CN, r, p);
            ASSERT_NE(row, nullptr);
            // Column 7 is checked rather than column 0, so a row that starts at the wrong element
            // is caught too.
            ASSERT_EQ(row[7], p * 10000 + r * 100 + 7);
        }
    EXPECT_EQ(rd.reads, 6);
    // A block stops at the end of its plane: the second read takes the 33 rows left and is not
    // filled up from the next plane.
    EXPECT_EQ(take_session_output(CN), "# Reading 67 lines \n# Reading 33 lines \n"
                                       "# Reading 67 lines \n# Reading 33 lines \n"
                                       "# Reading 67 lines \n# Reading 33 lines \n");
    // Back to an earlier row of another plane: refilled from that row.
    ASSERT_NE(rd.line<std::int32_t>(CN, 50, 0), nullptr);
    // The refill began at row 50 and the 50 rows left in the plane fit in 67, so row 99 is already
    // in the buffer and the count rises only from 6 to 7.
    EXPECT_EQ(rd.line<std::int32_t>(CN, 99, 0)[0], 9900);
    EXPECT_EQ(rd.reads, 7);
    // A plane within the default cap is one read of one plane.
    UMaths one;
    ASSERT_EQ(umaths_start(CN, 0, 0, 1, 100, 100, 1, h, &one, 1), 0);
    EXPECT_EQ(one.num_planes, 1);
    EXPECT_EQ(one.num_lines, 0);
}

TEST_F(UMathsTest, StartRefusesBadHandlesRegionsAndTypes) {
    UMaths rd;
    // No handle was opened in this test, so 19 must be turned down before anything is read.
    EXPECT_EQ(umaths_start(CN, 0, 0, 0, 1, 1, 1, 19, &rd, 0), -1);
    EXPECT_EQ(take_session_output(CN), "! Invalid unified handle\n");
    // The command prints two characters ahead of the handle number; they are skipped before the
    // conversion.
    const std::string out = ko_test::run_line(CN, "test open 8 4 2 short");
    const int h = std::stoi(out.substr(2));
    take_session_output(CN);
    EXPECT_EQ(umaths_start(CN, 0, 0, 0, 8, 4, 2, h, &rd, 0), -1);
    EXPECT_EQ(take_session_output(CN),
              "! Can only handle float or long and some double data for umaths\n");
    // The same handle and region that umaths_start has just refused for its 16-bit type are
    // accepted by umaths_start_any. The caller then has to ask for rows in the source's own
    // element type.
    EXPECT_EQ(umaths_start_any(CN, 0, 0, 0, 8, 4, 2, h, &rd, 1, 1), 0);
    ASSERT_NE(rd.line<std::uint16_t>(CN, 3, 1), nullptr);
    EXPECT_EQ(rd.line<std::uint16_t>(CN, 3, 1)[5], 5 + 2 * 3 + 3 * 1);
    // Corners far apart: the extents are formed in 64 bits.
    UMathsRegion wide{h, -2147483647 - 1, 0, 0, 2147483647, 3, 1};
    // The x extent is 2147483647 + 2147483648 + 1 = 4294967296, which would wrap to 0 in 32 bits
    // and could then pass for a region that fits. The message must show the full number.
    EXPECT_EQ(umaths_start_region(CN, wide, &rd, 0, 1), -1);
    EXPECT_EQ(take_session_output(CN),
              "! ERROR: Requested region (-2147483648, 0, 0) + (4294967296, 4, 2) does not fit in "
              "memory (8, 4, 2)\n");
    // The start column 5 lies inside the 8 columns, but 5 + 4 = 9 runs one past them, so start and
    // extent have to be checked together.
    EXPECT_EQ(umaths_start_any(CN, 5, 0, 0, 4, 4, 2, h, &rd, 0, 1), -1);
    EXPECT_EQ(take_session_output(CN), "! ERROR: Requested region (5, 0, 0) + (4, 4, 2) does not "
                                       "fit in memory (8, 4, 2)\n");
}

TEST_F(UMathsTest, WriterStacksPlanesInA2DModuleAndStopsAtItsEnd) {
    ModuleName m;
    void *mod = make_module<float>(m, 100, 40, 0, 1, {});
    ASSERT_TRUE(mod);
    // The view gives the offset of the first element in the module, from which the expected row
    // addresses below are worked out.
    auto view = ko::module::view_module(mod, m.name, nullptr);
    UMathsOutputSpec spec;
    spec.module = true;
    spec.name = m.name;
    spec.has_start_y = true;
    spec.start_y = 5;
    UMathsOutput out;
    // Three planes of 10 rows from row 5 fill rows 5 to 34 of the 40, so the start succeeds. A 2D
    // module takes the planes one below the other.
    ASSERT_EQ(umaths_start_output_spec(CN, spec, 100, 10, 3, &out, RW_WriteRead, 1, nullptr), 0);
    EXPECT_EQ(out.full_x, 100);
    EXPECT_EQ(out.full_y, 40);
    EXPECT_EQ(out.full_t, 1);
    // Plane p occupies rows 5 + 10 p onwards.
    EXPECT_EQ(out.row<float>(CN, 0, 0),
              reinterpret_cast<float *>(static_cast<std::byte *>(mod) + view->data_offset) +
                  5 * 100);
    EXPECT_EQ(out.row<float>(CN, 0, 1),
              reinterpret_cast<float *>(static_cast<std::byte *>(mod) + view->data_offset) +
                  15 * 100);
    EXPECT_EQ(out.row<float>(CN, 9, 2),
              reinterpret_cast<float *>(static_cast<std::byte *>(mod) + view->data_offset) +
                  34 * 100);
    take_session_output(CN);
    // A result taller than its module's rest: the row past the end is refused.
    EXPECT_EQ(out.row<float>(CN, 5, 3), nullptr);
    EXPECT_EQ(take_session_output(CN), "! Tried to write past end of image\n");
    // Being refused a row does not make closing the output fail; the null row pointer is what
    // tells the caller.
    EXPECT_EQ(umaths_stop_output(CN, &out), 0);

    UMathsOutput small;
    spec.start_y = 0;
    // 40 rows from row 0 fit exactly, so row 39 is the last one granted and row 40 the first
    // refused.
    ASSERT_EQ(umaths_start_output_spec(CN, spec, 100, 40, 1, &small, RW_Write, 1, nullptr), 0);
    EXPECT_NE(small.row<float>(CN, 39, 0), nullptr);
    EXPECT_EQ(small.row<float>(CN, 40, 0), nullptr);
    EXPECT_EQ(take_session_output(CN), "! Tried to write past end of image\n");
}

TEST_F(UMathsTest, WriterMakesMissingModulesAtResultSizePlusOffsets) {
    ModuleName flat, deep;
    UMathsOutputSpec spec;
    spec.module = true;
    spec.name = flat.name;
    spec.has_start_x = spec.has_start_y = true;
    spec.start_x = 2;
    spec.start_y = 3;
    {
        UMathsOutput out;
        // The new module is sized to hold the offsets as well as the result: 2 + 4 = 6 columns and
        // 3 + 5 = 8 rows. Output type 0 makes it a module of longs.
        ASSERT_EQ(umaths_start_output_spec(CN, spec, 4, 5, 1, &out, RW_Write, 0, nullptr), 0);
        EXPECT_EQ(take_session_output(CN),
                  "# Module '" + flat.name + "' not found, making it as 2D module\n");
        EXPECT_EQ(out.view.type, DATA_LONG);
        EXPECT_FALSE(out.view.three_d);
        EXPECT_EQ(out.view.nx, 6);
        EXPECT_EQ(out.view.ny, 8);
    }
    spec.name = deep.name;
    spec.has_start_t = true;
    spec.start_t = 1;
    {
        UMathsOutput out;
        // With a start t of 1 and two planes the module becomes 3D with 1 + 2 = 3 planes, and
        // output type 2 makes it doubles.
        ASSERT_EQ(umaths_start_output_spec(CN, spec, 4, 5, 2, &out, RW_Write, 2, nullptr), 0);
        EXPECT_EQ(take_session_output(CN),
                  "# Module '" + deep.name + "' not found, making it as 3D module\n");
        EXPECT_TRUE(out.view.three_d);
        EXPECT_EQ(out.view.type, DATA_DOUBLE);
        EXPECT_EQ(out.view.nt, 3);
        // Row 0 of plane 0 of the result is not the module's first element but the one at the
        // offsets, column 2, row 3, plane 1.
        EXPECT_EQ(reinterpret_cast<std::byte *>(out.row<double>(CN, 0, 0)),
                  out.held->bytes().at_offset(out.view.offset_of(2, 3, 1)));
    }
}

TEST_F(UMathsTest, WriterRefusals) {
    ModuleName m, two_d;
    ASSERT_TRUE(make_module<float>(two_d, 4, 4, 0, 1, {}));
    struct Case {
        UMathsOutputSpec spec;
        const char *suffix;
        RWMode mode;
        std::string out;
    };
    // Gives a spec that only names a module; a case that needs more changes the entry just pushed
    // through cases.back().
    auto spec = [](const std::string &name) {
        UMathsOutputSpec s;
        s.module = true;
        s.name = name;
        return s;
    };
    std::vector<Case> cases;
    cases.push_back({spec(m.name), nullptr, RW_Write, ""});
    cases.back().spec.detfile = true;
    cases.back().out = "! Only support module mode output at the moment\n";
    cases.push_back({spec(m.name), nullptr, RW_Write,
                     "! Output offset start-y must not be negative, not -1\n"});
    cases.back().spec.has_start_y = true;
    cases.back().spec.start_y = -1;
    // The suffix counts towards the length: 78 characters alone would fit in 81, but with the 6 of
    // _thres they make 84.
    cases.push_back(
        {spec(std::string(78, 'q')), "_thres", RW_Write,
         "! Module name '" + std::string(78, 'q') + "_thres' is longer than 81 characters\n"});
    // Reading before writing needs a module that exists, and m is only a name here, so this mode
    // refuses where plain writing would make the module.
    cases.push_back({spec(m.name), nullptr, RW_ReadWrite,
                     "! UMATHS OUTPUT, specified Read then write, but cannot link to module '" +
                         m.name + "'\n"});
    cases.push_back({spec(two_d.name), nullptr, RW_Write,
                     "! Module '" + two_d.name + "' is  only 2D, do not specify start t\n"});
    cases.back().spec.has_start_t = true;
    cases.back().spec.start_t = 1;
    cases.push_back({spec(two_d.name), nullptr, RW_Write,
                     "! Error, module '" + two_d.name +
                         "' exists but is too small (4,4)\n! Require at least (4, 6)\n"});
    for (const Case &c : cases) {
        UMathsOutput out;
        // Only the size case asks for three planes: 3 planes of 2 rows stack to the 6 rows its
        // message requires, against 4 in the module. The others use one plane, so that size is not
        // what stops them.
        const int nt = c.out.find("too small") != std::string::npos ? 3 : 1;
        EXPECT_EQ(umaths_start_output_spec(CN, c.spec, 4, 2, nt, &out, c.mode, 1, c.suffix), -1);
        EXPECT_EQ(take_session_output(CN), c.out);
        // A failed start must not keep hold of the module it looked at.
        EXPECT_FALSE(out.link);
    }
    // None of the refusals may leave a new module behind under the free name.
    EXPECT_FALSE(m.exists());
    UMathsOutput out;
    // The 4 x 4 result fits exactly, so the type is the only thing left to refuse: longs asked
    // for, floats in the module.
    EXPECT_EQ(umaths_start_output_spec(CN, spec(two_d.name), 4, 4, 1, &out, RW_Write, 0, nullptr),
              -1);
    EXPECT_EQ(take_session_output(CN),
              "! Error, module '" + two_d.name + "' exists but is wrong data type 3 not 1\n");
}

namespace {

// A source of 48-bit integers 2^40 + x (6 bytes each, little-endian).
int read_int48(int, void *to, int x, int, int, int dx, int dy, int dt) {
    auto *out = static_cast<std::uint8_t *>(to);
    // The value depends on the column alone; k % dx starts again at each row, so every row and
    // plane of a block is the same.
    for (int k = 0; k < dx * dy * dt; ++k) {
        const std::uint64_t v = (std::uint64_t{1} << 40) + static_cast<std::uint64_t>(x + k % dx);
        // Copies the low six bytes of the 64-bit value, which come first on a little-endian
        // machine. Elements are packed with no padding, so element k starts at byte 6 k.
        std::memcpy(out + 6 * k, &v, 6);
    }
    return 0;
}

} // namespace

TEST_F(UMathsTest, PeakAndFloodRead48BitIntegersAtTheirOwnSize) {
    const int h = unified_open(CN, 0, 3, 2, 1, UNIF_INT48, "int48", read_int48, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_GE(h, 0);
    FloodOptions f;
    f.quiet = true;
    const double big = 1099511627776.0; // 2^40
    // The two rows both hold 2^40, 2^40 + 1 and 2^40 + 2, and their mean is 2^40 + 1. A double
    // holds these integers exactly, so the comparison can be exact.
    EXPECT_EQ(umaths_measure_flood_region(CN, UMathsRegion{h, 0, 0, 0, 2, 1, 0}, f), big + 1);
    PeakOptions p;
    p.x = true;
    // Weighted by 2^40 + x at centres 0.5, 1.5, 2.5.
    const double want = ((big)*0.5 + (big + 1) * 1.5 + (big + 2) * 2.5) / (3 * big + 3);
    EXPECT_DOUBLE_EQ(umaths_measure_peak_region(CN, UMathsRegion{h, 0, 0, 0, 2, 0, 0}, p), want);
    unified_close(h);
}

TEST_F(UMathsTest, BuffersPassToOneReaderAtATimeAndServeTheirOwnData) {
    // Raw files: a source not in memory is read through the buffer.
    ko_test::TempDir dir;
    std::vector<float> va(4 * 3 * 2), vb(4 * 3 * 2);
    std::iota(va.begin(), va.end(), 0.0f);
    std::iota(vb.begin(), vb.end(), 100.0f);
    const auto open_raw = [&](const char *name, const std::vector<float> &v) {
        const std::string path = (dir.path() / name).string();
        // The stream is a temporary, closed at the end of this statement, so the whole file is on
        // disk before file_open looks at it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(v.data()),
                   static_cast<std::streamsize>(v.size() * sizeof(float)));
        // The three extents passed after the path are optional arguments, and their count has to
        // be set before the call.
        OptionalArgumentCount = 3;
        constexpr int raw_float = ko::lang::pt_qual_bit(file_open_args, "raw-float");
        return file_open(raw_float, CN, path.c_str(), 4, 3, 2);
    };
    const int ha = open_raw("a", va);
    const int hb = open_raw("b", vb);
    ASSERT_GE(ha, 0);
    ASSERT_GE(hb, 0);
    const UMathsRegion whole_a{ha, 0, 0, 0, 3, 2, 1}, whole_b{hb, 0, 0, 0, 3, 2, 1};
    {
        UMaths a;
        ASSERT_EQ(umaths_start_region(CN, whole_a, &a, 1, 0), 0);
        ASSERT_NE(a.line<float>(CN, 0, 0), nullptr);
        // A second reader alive at the same time has a buffer of its own.
        UMaths b;
        ASSERT_EQ(umaths_start_region(CN, whole_b, &b, 1, 0), 0);
        EXPECT_NE(b.ptr.bytes(), a.ptr.bytes());
        // Both rows are fetched before either is compared; if the readers shared memory, the
        // second fetch would overwrite the first row.
        const float *ra = a.line<float>(CN, 2, 1), *rb = b.line<float>(CN, 2, 1);
        ASSERT_NE(ra, nullptr);
        ASSERT_NE(rb, nullptr);
        // The last element of file a is 12 + 2 * 4 + 3 = 23, and b holds 100 more at each place.
        EXPECT_EQ(ra[3], 23.0f);
        EXPECT_EQ(rb[3], 123.0f);
    }
    // A later reader of the same size may be given memory used before; it
    // still serves its own handle's values.
    UMaths c;
    ASSERT_EQ(umaths_start_region(CN, whole_b, &c, 1, 0), 0);
    const float *rc = c.line<float>(CN, 0, 0);
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc[0], 100.0f);
    EXPECT_FALSE(c.in_place());
    take_session_output(CN);
    file_close(0, CN, ha);
    file_close(0, CN, hb);
}

TEST_F(UMathsTest, AModuleTruncatedWhileReadInPlaceEndsTheReadingWithAnError) {
    // 64 rows of 1024 floats (256 KiB): another process cuts the object to
    // its first page while the rows are handed out in place.
    ModuleName m;
    std::vector<float> v(1024 * 64, 1.0f);
    ASSERT_TRUE(make_module(m, 1024, 64, 1, 1, v));
    const int h = module_open(CN, m.c_str(), 1);
    ASSERT_GE(h, 0);
    {
        UMaths rd;
        ASSERT_EQ(umaths_start(CN, 0, 0, 0, 1024, 64, 1, h, &rd, 1), 0);
        // The test means nothing on a buffered copy, which the cut could not touch.
        ASSERT_TRUE(rd.in_place());
        const int fd = ::shm_open(m.object().c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        // The object shrinks but the mapping keeps its length. Touching a mapped page past the end
        // of its object normally raises SIGBUS, which would end the process if it were not dealt
        // with.
        ASSERT_EQ(::ftruncate(fd, 4096), 0);
        ::close(fd);
        double sum = 0;
        for (int r = 0; r < 64; ++r) {
            const float *row = rd.line<float>(CN, r, 0);
            ASSERT_NE(row, nullptr);
            // Every element is read, since the damage is met only when a page past the cut is
            // touched, not when line() hands out the pointer.
            for (int i = 0; i < 1024; ++i) sum += row[i];
        }
        // The rows past the cut read as zeros, and the reading fails.
        EXPECT_LT(sum, 1024.0 * 64);
        take_session_output(CN);
        // The rows came back non-null even past the cut, so finish() is where a caller learns that
        // the values cannot be used.
        EXPECT_FALSE(rd.finish(CN));
        EXPECT_NE(
            take_session_output(CN).find("! module '" + m.name + "' shrank while it was used"),
            std::string::npos);
    }
    // A command over the cut module is refused, and the server goes on.
    EXPECT_EQ(umaths_accumulate_region(CN, UMathsRegion{h, 0, 0, 0, 1023, 63, 0}), -1.0);
    EXPECT_NE(take_session_output(CN).find("! "), std::string::npos);
    module_close(CN, h);
}

TEST_F(UMathsTest, AResultWrittenIntoTheModuleReadIsFormedFromTheValuesBeforeIt) {
    // A + B written into A one column to the right: each element comes from
    // A as it was, never from a result written just before.
    ModuleName ma, mb;
    std::vector<float> va(8 * 3), vb(8 * 3, 0.5f);
    std::iota(va.begin(), va.end(), 1.0f);
    void *a = make_module(ma, 8, 3, 0, 1, va);
    ASSERT_TRUE(a);
    ASSERT_TRUE(make_module(mb, 8, 3, 0, 1, vb));
    const int ha = module_open(CN, ma.c_str(), 1), hb = module_open(CN, mb.c_str(), 1);
    ASSERT_GE(ha, 0);
    ASSERT_GE(hb, 0);
    BinOpOptions o;
    o.operations = 1 << BinAdd;
    o.out.module = true;
    o.out.name = ma.name;
    o.out.has_start_x = true;
    o.out.start_x = 1;
    // Columns 0 to 6 of all 3 rows. Shifted by one they land in columns 1 to 7; an eighth column
    // would not fit.
    const std::vector<int> args = {0, 0, 0, 6, 2, 0};
    ASSERT_EQ(umaths_binary_op(CN, ha, hb, args, o), 0) << take_session_output(CN);
    const auto got = module_values<float>(a);
    for (int r = 0; r < 3; ++r) {
        // Column 0 lies before the start x, so it must keep its old value.
        EXPECT_EQ(got[static_cast<std::size_t>(r * 8)], va[static_cast<std::size_t>(r * 8)]);
        // Row 0 starts as 1, 2, 3 and must become 1, 1.5, 2.5. If column 2 were formed from the
        // 1.5 just written, it would be 2.
        for (int i = 1; i < 8; ++i)
            EXPECT_EQ(got[static_cast<std::size_t>(r * 8 + i)],
                      va[static_cast<std::size_t>(r * 8 + i - 1)] + 0.5f)
                << i << "," << r;
    }
    module_close(CN, ha);
    module_close(CN, hb);
}

TEST_F(UMathsTest, ADestinationStaysMappedForTheNextCommandUntilItsNameIsRemoved) {
    ModuleName ma, q1, q2;
    std::vector<float> va(64 * 64, 2.0f);
    ASSERT_TRUE(make_module(ma, 64, 64, 0, 1, va));
    const int ha = module_open(CN, ma.c_str(), 1);
    ASSERT_GE(ha, 0);
    // Adds the module of 2s to itself, so each sum written is 4. No region is given in the
    // argument list.
    const auto add_into = [&](const ModuleName &q) {
        BinOpOptions o;
        o.operations = 1 << BinAdd;
        o.out.module = true;
        o.out.name = q.name;
        return umaths_binary_op(CN, ha, ha, {}, o);
    };
    ASSERT_EQ(add_into(q1), 0) << take_session_output(CN);
    // The command has ended; its destination is still mapped here.
    const char *n = q1.c_str();
    mh_com *head = nullptr;
    void *mod = nullptr;
    ASSERT_EQ(_os_link(&n, &head, &mod, nullptr, nullptr), 0);
    // The test gives its own link back and keeps only the address, so from here on mod is valid
    // only as long as the server still maps the module.
    munlink(head);
    EXPECT_GT(datamod_mod_size(mod), 0);
    EXPECT_EQ(module_values<float>(mod)[100], 4.0f);
    // Its name goes: the next command lets it go, so its memory is freed.
    ASSERT_EQ(::shm_unlink(q1.object().c_str()), 0);
    ASSERT_EQ(add_into(q2), 0) << take_session_output(CN);
    // A size of -1 means no module is mapped at that address any more. From here mod must not be
    // read through.
    EXPECT_EQ(datamod_mod_size(mod), -1);
    take_session_output(CN);
    module_close(CN, ha);
}
