// binary-op into the module that A reads, with readers that hold only part
// of the region: every chunk is read before its lines are written.  The
// line kernels over lines long enough for their vector loops, in every
// instruction set the processor runs.

#include "maths/binop.h"
#include "maths/kernels.h"

#include "maths_fixture.h"

#include <bit>
#include <cmath>

using namespace maths_test;

namespace {

class BinOpInPlace : public ko_test::CommandFixture {
  protected:
    BinOpInPlace() : CommandFixture(CN) {}
};

} // namespace

TEST_F(BinOpInPlace, ScalingAModuleOntoItselfAtAnyChunkSize) {
    // A 2D module of 16 x 9 and a 3D one of 4 x 3 x 6; caps of one row, a
    // few rows, one plane and a few planes.
    struct Case {
        int nx, ny, nt;
        std::int64_t cap_elems;
    };
    for (const Case &c : {Case{16, 9, 0, 16}, Case{16, 9, 0, 50}, Case{4, 3, 6, 12},
                          Case{4, 3, 6, 30}, Case{4, 3, 6, 7}}) {
        ModuleName m;
        const int n = c.nx * c.ny * (c.nt ? c.nt : 1);
        std::vector<float> v(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) v[static_cast<std::size_t>(k)] = static_cast<float>(k + 1);
        void *mod = make_module(m, c.nx, c.ny, c.nt, 1, v);
        ASSERT_TRUE(mod);
        const int h = module_open(CN, m.c_str(), 1);
        ASSERT_GE(h, 0);
        BinOpOptions o;
        o.operations = 1 << BinAdd; // A + A = 2 A, written over A
        o.out.module = true;
        o.out.name = m.name;
        o.max_bytes = c.cap_elems * 4;
        ASSERT_EQ(umaths_binary_op(CN, h, h, {}, o), 0) << ko_test::take_session_output(CN);
        const auto got = module_values<float>(mod);
        for (int k = 0; k < n; ++k)
            ASSERT_EQ(got[static_cast<std::size_t>(k)], 2.0f * static_cast<float>(k + 1))
                << c.nx << "x" << c.ny << "x" << c.nt << " cap " << c.cap_elems << " at " << k;
        module_close(CN, h);
    }
}

namespace {

// The element values of one operand as the kernels take them.
struct Operand {
    int code; // 0 long, 1 float, 2 double
    std::vector<std::int32_t> l;
    std::vector<float> f;
    std::vector<double> d;
    explicit Operand(int c) : code(c) {}
    void push(double v) {
        l.push_back(static_cast<std::int32_t>(v));
        f.push_back(static_cast<float>(v));
        d.push_back(v);
    }
    const void *data() const {
        return code == 0   ? static_cast<const void *>(l.data())
               : code == 1 ? static_cast<const void *>(f.data())
                           : static_cast<const void *>(d.data());
    }
    // The value exactly as stored.
    long double at(std::size_t k) const { return code == 0 ? l[k] : code == 1 ? f[k] : d[k]; }
};

} // namespace

TEST(BinOpKernels, LongLinesAgreeElementByElementWithTheOperationWorkedApart) {
    // 37 elements: whole vectors and a tail.  Integers near the ends of the
    // 32-bit range (their sum needs 33 bits), fractions, zeros and negative
    // divisors, divisors just above and at the threshold.
    const double av[] = {2000000000, -2000000000, 7, 0.5, -3,  1e-3,
                         12345678,   0,           9, -7,  1.5, 100000};
    const double bv[] = {2000000000, 2000000000, 2, 0.75, 0, -2, 0.5, 0, 1, 3, 0.25, 100000};
    for (int ca = 0; ca < 3; ++ca)
        for (int cb = 0; cb < 3; ++cb) {
            Operand a(ca), b(cb);
            for (int k = 0; k < 37; ++k) {
                // Integer kinds take only the whole numbers.
                const double x = av[k % 12], y = bv[(k * 5) % 12];
                a.push(ca == 0 ? std::trunc(x) : x);
                b.push(cb == 0 ? std::trunc(y) : y);
            }
            for (const std::string &isa : ko::maths::isa_levels())
                for (int op = BinAdd; op <= BinDiv; ++op)
                    for (const float scaling : {0.0f, 0.5f})
                        for (const float threshold : {0.0f, 0.5f}) {
                            std::vector<float> got(37, -1.0f);
                            ASSERT_TRUE(ko::maths::use_isa(isa.c_str()));
                            bin_line_kernel(static_cast<BinOp>(op), ca, cb, scaling, threshold)(
                                a.data(), b.data(), got.data(), 37, scaling, threshold);
                            for (std::size_t k = 0; k < 37; ++k) {
                                const long double x = a.at(k), y = b.at(k);
                                const float fx = static_cast<float>(x), fy = static_cast<float>(y);
                                float want = 0;
                                if (op == BinAdd || op == BinSub) {
                                    // Exact for two integers (then rounded once),
                                    // in double when either is double, else float.
                                    const long double r = op == BinAdd ? x + y : x - y;
                                    const double dx = static_cast<double>(x),
                                                 dy = static_cast<double>(y);
                                    const double rd = op == BinAdd ? dx + dy : dx - dy;
                                    const bool dbl = ca == 2 || cb == 2;
                                    if (ca == 0 && cb == 0)
                                        want = static_cast<float>(r);
                                    else if (dbl)
                                        want = static_cast<float>(rd);
                                    else
                                        want = op == BinAdd ? fx + fy : fx - fy;
                                    if (scaling != 0.0f)
                                        want = dbl ? static_cast<float>(rd * double{scaling})
                                                   : want * scaling;
                                } else if (op == BinMult) {
                                    want = fx * fy;
                                    if (scaling != 0.0f) want *= scaling;
                                } else {
                                    const float n = scaling != 0.0f ? fx * scaling : fx;
                                    want = threshold > 0.0f && !(fy > threshold) ? 0.0f : n / fy;
                                }
                                const bool same = std::isnan(want)
                                                      ? std::isnan(got[k])
                                                      : std::bit_cast<std::uint32_t>(want) ==
                                                            std::bit_cast<std::uint32_t>(got[k]);
                                ASSERT_TRUE(same)
                                    << isa << " op " << op << " types " << ca << cb << " scale "
                                    << scaling << " threshold " << threshold << " at " << k << ": "
                                    << got[k] << " not " << want;
                            }
                            ko::maths::use_isa(nullptr);
                        }
        }
}
