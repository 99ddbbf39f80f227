#pragma once
// The condition a scope search tests at each sample of one stream: a masked
// value window on the stream's samples, a state or edge of each of the
// stream's digital marks, and marks of up to three other streams at a time
// offset; and the run-length rule that reports the end of a run of matching
// (or failing) samples.  Pure functions over the captured words: no I/O.

#include <array>
#include <cstddef>
#include <cstdint>

namespace klv3::scope {

// The digital marks a search can test: bits 0..4 above a stream's base bit.
inline constexpr int kSearchBits = 5;
// The other streams a search can test besides its own.
inline constexpr int kSearchOthers = 3;

enum class BitTest { DontCare, MustBe0, MustBe1, Rise, Fall };

// The one-letter name of a test, as search listings print it.
const char *bit_test_name(BitTest test);

// Samples 0 .. num_t-1 of one stream, a sample's word every inc words.
struct StridedWords {
    const std::uint16_t *words = nullptr;
    std::ptrdiff_t inc = 1;
    std::uint16_t at(long t) const { return words[t * inc]; }
};

// Mark `other` of another stream, read at t + offset; skipped where that
// lies outside the capture.  Only MustBe0 and MustBe1 are tested.
struct OtherMark {
    BitTest test = BitTest::DontCare;
    int offset = 0;
    StridedWords dig;
    int bit = 0; // the stream's base bit plus the other's index
};

struct SearchCondition {
    // The masked sample must lie in min..max (unsigned) when value_test.
    bool value_test = false;
    unsigned mask = 0, min = 0, max = 0;
    std::array<BitTest, kSearchBits> bits{};
    std::array<OtherMark, kSearchOthers> others{};
};

// One stream's samples and marks: mark j of sample t is bit base_bit + j of
// dig.at(t).
struct SearchStream {
    StridedWords data, dig;
    int base_bit = 0;
    int num_t = 0;
};

// Whether sample t of the stream meets the condition; *masked gets the
// sample's value under the mask.  An edge test never matches at sample 0.
bool sample_matches(const SearchCondition &cond, const SearchStream &s, int t, unsigned *masked);

// Run-length reporting: a run is a stretch of samples whose match equals
// on_true.  A run is reported at the sample that ends it when it is at most
// min_time or at least max_time samples long (a zero bound is not used), or,
// when both are given and min_time > max_time, when its length lies in
// max_time..min_time.  The run in progress carries over from card to card.
class RunTimer {
  public:
    RunTimer(bool on_true, int min_time, int max_time)
        : on_true_(on_true), min_time_(min_time), max_time_(max_time) {}
    // Feeds one sample's match; true when it ends a run that is reported.
    bool ends_reported_run(bool match);

  private:
    bool on_true_;
    int min_time_, max_time_;
    long run_ = -1; // no run in progress
};

} // namespace klv3::scope
