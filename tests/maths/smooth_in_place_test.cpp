// smooth of a float row onto itself: the points of a block are worked out
// together from the points before the block, so the order of each sum is
// not the weights' order (how far the results may lie from that order's
// is checked with the other direction results); what must still hold is
// checked here: the same bits in every instruction set this processor
// runs, and a value reaching only the points that read it (directly or
// through points smoothed before).

#include "maths/kernels.h"
#include "maths/smooth.h"

#include "maths_fixture.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace maths_test;

namespace {

class SmoothInPlace : public ko_test::CommandFixture {
  protected:
    SmoothInPlace() : CommandFixture(CN) {}
    void TearDown() override {
        ko::maths::use_isa(nullptr);
        CommandFixture::TearDown();
    }
    // The row of a one-row float module after `smooth` of first..last
    // onto itself with width n.
    std::vector<float> smoothed(const std::vector<float> &row, int first, int last, int n) {
        ModuleName m;
        EXPECT_TRUE(make_module(m, static_cast<int>(row.size()), 1, 0, 1, row));
        EXPECT_EQ(run("maths smooth " + m.q() + " " + std::to_string(first) + " " +
                      std::to_string(last) + " 0 0 " + std::to_string(n)),
                  "* 0\n");
        const char *name = m.c_str();
        mh_com *head = nullptr;
        void *mod = nullptr;
        if (_os_link(&name, &head, &mod, nullptr, nullptr) != 0) return {};
        std::vector<float> v = module_values<float>(mod);
        munlink(head);
        return v;
    }
};

std::vector<float> signed_floats(std::size_t n) {
    std::vector<float> v(n);
    std::uint32_t k = 12345;
    for (float &f : v) {
        k = k * 1664525u + 1013904223u;
        f = std::ldexp(static_cast<float>(k >> 8) / 16777216.0f - 0.5f,
                       static_cast<int>(k % 24) - 12);
    }
    return v;
}

std::size_t differing_bits(const std::vector<float> &a, const std::vector<float> &b) {
    std::size_t d = a.size() != b.size() ? 1 : 0;
    for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k)
        d += std::bit_cast<std::uint32_t>(a[k]) != std::bit_cast<std::uint32_t>(b[k]);
    return d;
}

// Widths whose half is below, at and above the block of points worked out
// together, and stretches that end inside a block.
TEST_F(SmoothInPlace, EveryInstructionSetGivesTheSameBits) {
    const std::vector<float> row = signed_floats(5003);
    const std::vector<std::string> sets = ko::maths::isa_levels();
    for (int width : {2, 5, 21, 32, 33, 34, 101}) {
        for (int last : {5002, 4000 + width}) {
            SCOPED_TRACE("width " + std::to_string(width) + " last " + std::to_string(last));
            std::vector<float> first_set;
            for (const std::string &isa : sets) {
                ASSERT_TRUE(ko::maths::use_isa(isa.c_str()));
                const std::vector<float> got = smoothed(row, 3, last, width);
                if (first_set.empty())
                    first_set = got;
                else
                    EXPECT_EQ(differing_bits(got, first_set), 0u) << isa << " against " << sets[0];
            }
        }
    }
}

// An infinite value, and a not-a-number: the points before the first that
// reads it keep the bits they have without it; that point and every later
// one (they read points smoothed from it) are not finite.
TEST_F(SmoothInPlace, ANonFiniteValueReachesOnlyThePointsThatReadIt) {
    constexpr int kWidth = 21, kN = 2000;
    const int ahead = kWidth - kWidth / 2 - 1; // points of a window after its own
    const std::vector<float> row = signed_floats(kN);
    const std::vector<float> clean = smoothed(row, 0, kN - 1, kWidth);
    for (float bad :
         {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        for (int at : {700, 703, 711, 1000}) {
            SCOPED_TRACE("value " + std::to_string(bad) + " at " + std::to_string(at));
            std::vector<float> given = row;
            given[static_cast<std::size_t>(at)] = bad;
            const std::vector<float> got = smoothed(given, 0, kN - 1, kWidth);
            ASSERT_EQ(got.size(), clean.size());
            const int reached = at - ahead;
            std::size_t wrong = 0;
            for (int k = 0; k < kN; ++k) {
                const auto i = static_cast<std::size_t>(k);
                if (k < reached)
                    wrong += std::bit_cast<std::uint32_t>(got[i]) !=
                             std::bit_cast<std::uint32_t>(clean[i]);
                else
                    wrong += std::isfinite(got[i]);
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

} // namespace
