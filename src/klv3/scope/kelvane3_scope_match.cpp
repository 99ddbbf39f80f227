// The per-sample test of a scope search and its run-length rule.

#include "klv3/scope/kelvane3_scope_match.h"

#include <cstddef>

namespace klv3::scope {

namespace {

// The value window is tested on the 16-bit samples.
constexpr unsigned kSampleMask = 0xFFFFu;

int mark(const StridedWords &dig, long t, int bit) {
    return (dig.at(t) >> bit) & 1;
}

} // namespace

const char *bit_test_name(BitTest test) {
    // The names are indexed by the enum value, so their order must follow BitTest: DontCare,
    // MustBe0, MustBe1, Rise, Fall.
    constexpr const char *kNames[] = {"X", "0", "1", "R", "F"};
    return kNames[static_cast<std::size_t>(test)];
}

bool sample_matches(const SearchCondition &cond, const SearchStream &s, int t, unsigned *masked) {
    const unsigned x = s.data.at(t);
    *masked = x & (cond.mask & kSampleMask);
    bool match = !cond.value_test || (*masked >= cond.min && *masked <= cond.max);
    for (int j = 0; j < kSearchBits && match; ++j) {
        const BitTest test = cond.bits[static_cast<std::size_t>(j)];
        if (test == BitTest::DontCare) continue;
        const int d = mark(s.dig, t, s.base_bit + j);
        if (test == BitTest::MustBe1)
            match = d == 1;
        else if (test == BitTest::MustBe0)
            match = d == 0;
        else if (t == 0) // an edge needs the sample before
            match = false;
        else if (test == BitTest::Rise)
            match = d == 1 && mark(s.dig, t - 1, s.base_bit + j) == 0;
        else
            match = d == 0 && mark(s.dig, t - 1, s.base_bit + j) == 1;
    }
    for (const OtherMark &o : cond.others) {
        if (!match) break;
        if (o.test == BitTest::DontCare) continue;
        const long at = static_cast<long>(t) + o.offset;
        // A mark whose time falls outside the capture cannot veto the sample: with offset -5,
        // sample 3 would need time -2, so that test counts as met.
        if (at < 0 || at >= s.num_t) continue;
        if ((o.test == BitTest::MustBe1) != (mark(o.dig, at, o.bit) == 1)) match = false;
    }
    return match;
}

bool RunTimer::ends_reported_run(bool match) {
    if (match == on_true_) {
        // The sample that starts a run sets the length to 1, so when the run ends run_ is the
        // number of samples in it.
        run_ = run_ < 0 ? 1 : run_ + 1;
        return false;
    }
    if (run_ < 0) return false;
    const long r = run_;
    run_ = -1;
    // Bounds given the wrong way round select the lengths between them.
    if (min_time_ && max_time_ && min_time_ > max_time_) return r >= max_time_ && r <= min_time_;
    // With min_time 3 and max_time 10, runs of 2 and of 12 samples are reported and a run of 5 is
    // not. A zero bound drops out of the test.
    return (min_time_ && r <= min_time_) || (max_time_ && r >= max_time_);
}

} // namespace klv3::scope
