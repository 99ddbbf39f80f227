// binary-op into the module that A reads, with readers that hold only part
// of the region: every chunk is read before its lines are written.

#include "maths/binop.h"

#include "maths_fixture.h"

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
        const int h = module_open(0, CN, m.c_str(), 1);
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
        module_close(0, CN, h);
    }
}
