// binary-op through a real ko.server over TCP.

#include "maths_e2e.h"

#include <cmath>
#include <limits>

using namespace maths_e2e;

namespace {

// The size test comes first because the subtraction is unsigned: for a reply shorter than the tail
// it would wrap to a huge position and compare would throw. Only the end is compared, since report
// lines can precede the result.
bool ends_with(const std::string &reply, const std::string &tail) {
    return reply.size() >= tail.size() &&
           reply.compare(reply.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

// Runs the same addition with 0, 1, 2, 6, 9 and 12 region numbers, and checks both the regions the
// server reports and the pixels it writes.
TEST(MathsBinaryOpE2e, EachArgumentCountChoosesItsRegions) {
    Server s;
    ModuleName ma, mb;
    // A(x, y) = 10 y + x, B(x, y) = 100 (10 y + x) over 4 x 3.
    std::vector<float> a(12), b(12);
    for (int k = 0; k < 12; ++k) {
        // Each pixel value encodes its own position, so a region read from the wrong origin gives
        // wrong sums. For k = 6, x is 2 and y is 1: A holds 12 and B 1200.
        a[static_cast<std::size_t>(k)] = static_cast<float>(10 * (k / 4) + k % 4);
        b[static_cast<std::size_t>(k)] = 100 * a[static_cast<std::size_t>(k)];
    }
    const std::string ha = std::to_string(s.module<float>(ma, 4, 3, 0, "float", a));
    const std::string hb = std::to_string(s.module<float>(mb, 4, 3, 0, "float", b));
    const std::string ab = ha + " " + hb;
    auto A = [](int x, int y) { return static_cast<float>(10 * y + x); };
    // The expected size and origins are written out by hand, so the pixel check does not rely on
    // the server's own report.
    struct Case {
        std::string args;
        std::string report; // the two region lines
        int nx, ny;
        int ax, ay, bx, by; // origins of the regions of A and B
    };
    const std::vector<Case> cases = {
        {"", "(0, 0, 0) to (3, 2, 0)\n# With       Image B (0, 0, 0) to (3, 2, 0)", 4, 3, 0, 0, 0,
         0},
        {"2", "(0, 0, 0) to (3, 1, 0)\n# With       Image B (0, 0, 0) to (3, 1, 0)", 4, 2, 0, 0, 0,
         0},
        {"2 1", "(0, 1, 0) to (3, 2, 0)\n# With       Image B (0, 1, 0) to (3, 2, 0)", 4, 2, 0, 1,
         0, 1},
        {"3 0 0 1 2 0", "(1, 0, 0) to (3, 2, 0)\n# With       Image B (1, 0, 0) to (3, 2, 0)", 3, 3,
         1, 0, 1, 0},
        {"0 1 0 2 2 0 1 0 0", "(0, 1, 0) to (2, 2, 0)\n# With       Image B (1, 0, 0) to (3, 1, 0)",
         3, 2, 0, 1, 1, 0},
        {"0 0 0 1 0 0 2 2 0 3 2 0",
         "(0, 0, 0) to (1, 0, 0)\n# With       Image B (2, 2, 0) to (3, 2, 0)", 2, 1, 0, 0, 2, 2},
    };
    for (const Case &c : cases) {
        ModuleName dst;
        const std::string r =
            s.cmd("maths binary-op " + ab + " " + c.args + " add module " + dst.q());
        EXPECT_NE(r.find("# Processing Image A " + c.report + "\n"), std::string::npos) << r;
        ASSERT_TRUE(ends_with(r, "* 0\n")) << c.args << ": " << r;
        ModuleData d(dst.name);
        ASSERT_EQ(d.nx(), static_cast<std::uint32_t>(c.nx)) << c.args;
        ASSERT_EQ(d.ny(), static_cast<std::uint32_t>(c.ny)) << c.args;
        const auto got = d.get<float>();
        // Output indices count from 0 in the result, while the origins shift them into A and B. In
        // the nine-number case the first pixel is A(0, 1) + 100 A(1, 0) = 10 + 100 = 110.
        for (int y = 0; y < c.ny; ++y)
            for (int x = 0; x < c.nx; ++x)
                EXPECT_EQ(got[static_cast<std::size_t>(y * c.nx + x)],
                          A(c.ax + x, c.ay + y) + 100 * A(c.bx + x, c.by + y))
                    << c.args << " at " << x << "," << y;
    }
}

TEST(MathsBinaryOpE2e, RepeatedLineAndFrameOfB) {
    Server s;
    ModuleName ma, line, frames, frame;
    const std::string ha =
        std::to_string(s.module<float>(ma, 2, 3, 0, "float", {1, 2, 3, 4, 5, 6}));
    const std::string hl = std::to_string(s.module<float>(line, 2, 1, 0, "float", {10, 20}));
    ModuleName d1;
    const std::string r = s.cmd("maths binary-op " + ha + " " + hl + " mult module " + d1.q());
    EXPECT_NE(r.find("# Repeating line of image B\n"), std::string::npos) << r;
    // A's rows are (1, 2), (3, 4) and (5, 6), and each is multiplied by the single line (10, 20).
    EXPECT_EQ(ModuleData(d1.name).get<float>(), (std::vector<float>{10, 40, 30, 80, 50, 120}));
    // Eight frames of A, one of B: every frame of A with B's frame 0.
    std::vector<double> f(2 * 1 * 8);
    // Each value is its own index: frame k / 2, column k % 2.
    for (std::size_t k = 0; k < f.size(); ++k) f[k] = static_cast<double>(k);
    const std::string hf = std::to_string(s.module<double>(frames, 2, 1, 8, "double", f));
    // The opposite signs in the two columns show that B's columns stay aligned with A's. At k = 5
    // the result is 5 - (-1) = 6.
    const std::string h1 = std::to_string(s.module<std::int32_t>(frame, 2, 1, 0, "long", {1, -1}));
    ModuleName d2;
    // With a B of one frame t' of the eleven-argument form is ignored.
    const std::string r2 =
        s.cmd("maths binary-op " + hf + " " + h1 + " 0 0 0 1 0 7 0 0 5 sub module " + d2.q());
    EXPECT_NE(r2.find("# Repeating frames of image B\n"), std::string::npos) << r2;
    // The start frame 5 given for B lies outside its single frame, yet the line succeeds and all
    // eight frames of A come out.
    ModuleData dd(d2.name);
    EXPECT_TRUE(dd.three_d());
    const auto got = dd.get<float>();
    for (std::size_t k = 0; k < 16; ++k)
        EXPECT_EQ(got[k], static_cast<float>(f[k] - (k % 2 ? -1 : 1))) << k;
}

// Works on single-pixel modules, so each case checks one value for one pair of element types. The
// result is read as float whatever the operands are.
TEST(MathsBinaryOpE2e, OperationsOnEveryKindOfPair) {
    Server s;
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string op; // keywords after the operands
        std::string ta, tb;
        // A double holds each 32-bit integer exactly, so one field type serves the operands of all
        // three kinds.
        double a, b;
        float want;
    };
    // The integer sums and products pass the 32-bit range and must not wrap. Without a threshold,
    // div gives 0 for the divisors 1 and -2, while 2 divides normally. Threshold 0.0 switches that
    // test off, so 1 / 0 gives infinity and 4 / -2 gives -2. With threshold 0.5 and scale 2.0,
    // 0.75 passes and 3 x 2 / 0.75 = 8. A scale of 0.0 means no scaling, not a zero result.
    const std::vector<Case> cases = {
        {"add", "long", "long", 2000000000, 2000000000, 4e9f},
        {"sub", "long", "long", -2000000000, 2000000000, -4e9f},
        {"add scale 0.5", "long", "long", 3, 4, 3.5f},
        {"mult", "long", "long", 100000, 100000, 1e10f},
        {"add", "double", "double", 1.0, 1e-12, 1.0f},
        {"add", "long", "double", 2, 0.25, 2.25f},
        {"sub", "float", "long", 0.5, 2, -1.5f},
        {"mult scale 2.0", "double", "float", 3, 0.5, 3.0f},
        {"div", "float", "long", 7, 2, 3.5f},
        {"div", "float", "float", 7, 1, 0.0f},
        {"div", "float", "double", 7, -2, 0.0f},
        {"div threshold 0.0", "long", "float", 1, 0, inf},
        {"div threshold 0.0", "double", "long", 4, -2, -2.0f},
        {"div threshold 0.5 scale 2.0", "double", "double", 3, 0.75, 8.0f},
        {"div scale 0.0", "long", "long", 9, 3, 3.0f},
    };
    // The element type of the call has to agree with the type name sent along, hence one branch
    // per name. The result is the handle that the command line needs.
    auto put = [&](const ModuleName &m, const std::string &type, double v) {
        if (type == "long")
            return s.module<std::int32_t>(m, 1, 1, 0, type, {static_cast<std::int32_t>(v)});
        if (type == "float") return s.module<float>(m, 1, 1, 0, type, {static_cast<float>(v)});
        return s.module<double>(m, 1, 1, 0, type, {v});
    };
    for (const Case &c : cases) {
        ModuleName ma, mb, dst;
        const int ha = put(ma, c.ta, c.a), hb = put(mb, c.tb, c.b);
        const std::string r = s.cmd("maths binary-op " + std::to_string(ha) + " " +
                                    std::to_string(hb) + " " + c.op + " module " + dst.q());
        EXPECT_TRUE(ends_with(r, "* 0\n")) << c.op << ": " << r;
        EXPECT_EQ(ModuleData(dst.name).get<float>()[0], c.want)
            << c.op << " " << c.ta << " " << c.tb;
        // The operands are closed after each case so that open handles do not pile up in the one
        // server.
        s.cmd("module close " + std::to_string(ha));
        s.cmd("module close " + std::to_string(hb));
    }
    // This case stands apart from the table because NaN compares unequal to itself, so EXPECT_EQ
    // could not check it. A negative threshold also switches the test off, leaving 0 / 0.
    ModuleName za, zb, zd;
    const int ha = put(za, "float", 0), hb = put(zb, "float", 0);
    EXPECT_TRUE(ends_with(s.cmd("maths binary-op " + std::to_string(ha) + " " + std::to_string(hb) +
                                " div threshold -1.0 module " + zd.q()),
                          "* 0\n"));
    EXPECT_TRUE(std::isnan(ModuleData(zd.name).get<float>()[0]));
}

// Every refused line names the same output, so a single check at the end shows that none of them
// created it.
TEST(MathsBinaryOpE2e, RefusalsWithTheirNumbers) {
    Server s;
    ModuleName ma, mb, wide, frames, dst;
    // Pixel values play no part here; the shapes alone lead to the size refusals.
    const std::string ha = std::to_string(s.module<float>(ma, 4, 5, 0, "float", {}));
    const std::string hb = std::to_string(s.module<float>(mb, 4, 3, 0, "float", {}));
    const std::string hw = std::to_string(s.module<float>(wide, 5, 5, 0, "float", {}));
    const std::string ht = std::to_string(s.module<float>(frames, 4, 5, 3, "float", {}));
    const std::string usage =
        "! Acceptable numbers of optional Arguments are:\n"
        "! NONE          => Whole image A, repeat B if necessary\n"
        "! nt(ny)        => nt planes of A, or ny if A 2D\n"
        "! t1 t2         => planes t1 to t2 or lines t1 to t2\n"
        "! x1 y1 t1 x2 y2 t1 => Same Volume in A and B\n"
        "! x1 y1 t1 x2 y2 t1 x' y' t' =>\n"
        "!       Specific volume in A and different start point in B (may be same image)\n"
        "! x1 y1 t1 x2 y2 t1 x1' y1' t1' x2' y2' t2' =>\n"
        "!       Fully specified volumes in A and B\n"
        "! \n* -1\n";
    const std::string to = " module " + dst.q();
    struct Case {
        std::string line, tail;
    };
    const std::vector<Case> cases = {
        {ha + " " + hb + " add sub" + to,
         "! ERROR: Must specify one of add, sub, mult, div\n* -1\n"},
        {ha + " " + hb + to, "! ERROR: Must specify one of add, sub, mult, div\n* -1\n"},
        {ha + " 19 add" + to, "! Something wrong with unified handles\n* -1\n"},
        {ha + " " + hb + " 1 2 3 add" + to, usage},
        {ha + " " + hw + " add" + to, "! ERROR: Image widths are different (4 and 5)\n* -1\n"},
        {ha + " " + hb + " 5 add" + to,
         "! ERROR: Image number of lines are different (5 and 3)\n* -1\n"},
        {ht + " " + ht + " 0 0 0 3 4 2 0 0 0 3 4 1 add" + to,
         "! ERROR: Image number of frame are different (3 and 2)\n* -1\n"},
        {ha + " " + ha + " add detfile 'x'" + to,
         "! Only support module mode output at the moment\n* -1\n"},
        {ha + " " + hb + " -2147483648 add" + to,
         "! ERROR: Requested region (0, 0, 0) + (4, -2147483648, 1) does not fit in memory (4, 5, "
         "1)\n* -1\n"},
        {ha + " " + hb + " 0 0 0 3 9 0 add" + to, "! ERROR: Requested region (0, 0, 0) + (4, 10, "
                                                  "1) does not fit in memory (4, 5, 1)\n* -1\n"},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(ends_with(s.cmd("maths binary-op " + c.line), c.tail)) << c.line;
    EXPECT_FALSE(dst.exists());
}
