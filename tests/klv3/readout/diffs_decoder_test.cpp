// The scope-difference decoder on datagrams built here as byte buffers,
// writing into streams of 2^26 samples (anonymous mappings: only the pages
// written take memory).

#include "klv3/readout/kelvane3_hist_diffs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <sys/mman.h>
#include <vector>

namespace {

using klv3::diffs::Decoder;
using klv3::diffs::kSamples;
using klv3::diffs::Streams;
using klv3::diffs::Who;
using Words = std::vector<std::uint64_t>;

constexpr std::uint64_t bit(int n) {
    return std::uint64_t{1} << n;
}
constexpr std::uint64_t kTrailer = bit(63) | bit(62);

// One stream of 2^26 samples.
class Stream {
  public:
    Stream() {
        void *p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) data_ = static_cast<std::uint16_t *>(p);
    }
    ~Stream() {
        if (data_) ::munmap(data_, kBytes);
    }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    std::uint16_t *get() const { return data_; }
    std::uint16_t operator[](std::uint32_t i) const { return data_[i]; }
    // Samples [from, from + n), wrapping at 2^26.
    std::vector<int> at(std::uint32_t from, int n) const {
        std::vector<int> v;
        for (int k = 0; k < n; ++k)
            v.push_back(data_[(from + static_cast<std::uint32_t>(k)) % kSamples]);
        return v;
    }

  private:
    static constexpr std::size_t kBytes = std::size_t{kSamples} * 2;
    std::uint16_t *data_ = nullptr;
};

std::uint64_t marker(std::uint32_t ts, std::uint32_t tf, std::uint32_t ce, bool first = false,
                     std::uint32_t chan = 0) {
    return bit(60) | (first ? bit(59) : 0) | std::uint64_t{chan & 15} << 55 |
           std::uint64_t{ce & 1} << 54 | std::uint64_t{tf & 0xFFFFFF} << 30 | (ts & 0x3FFFFFF);
}

// Codes packed six to a word from bit 0; the last word filled with 0.
Words fields(std::initializer_list<std::uint32_t> codes) {
    Words out;
    int k = 0;
    for (std::uint32_t c : codes) {
        if (k % 6 == 0) out.push_back(0);
        out.back() |= std::uint64_t{c & 0x3FF} << (10 * (k % 6));
        ++k;
    }
    return out;
}

// A datagram: the first marker word, the body and the trailer.
Words datagram(std::uint64_t first, const Words &body, std::uint64_t trailer = kTrailer) {
    Words w{first};
    w.insert(w.end(), body.begin(), body.end());
    w.push_back(trailer);
    return w;
}

class DiffsDecoder : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(diffs.get(), nullptr);
        ASSERT_NE(tf.get(), nullptr);
        ASSERT_NE(dig.get(), nullptr);
    }
    // Feeds one datagram (all its bytes, or the first `bytes`).
    bool feed(const Words &w, std::size_t bytes = 0, int chan_of_card = 0) {
        Who who{0, 0, chan_of_card, chan_of_card, 0};
        const Streams out{diffs.get(), tf.get(), dig.get(), chan_of_card == 0};
        return dec.datagram(w.data(), bytes ? bytes : w.size() * 8, who, out);
    }

    Stream diffs, tf, dig;
    Decoder dec;
};

// Each case: the body of one datagram whose first word puts the data
// timestamp at 1000, and the samples stored from there.
struct BodyCase {
    const char *what;
    Words body;
    std::vector<int> samples;
};

TEST_F(DiffsDecoder, CodesOfOneDatagramStoreTheirSamples) {
    const BodyCase cases[] = {
        {"an all-zero data word stores nothing", fields({0, 0, 0, 0, 0, 0}), {}},
        // A code above 3 not after 1..3 adds code - 128; the two codes 0
        // that follow still store the value (until three codes are 0).
        {"differences", fields({200, 130, 130, 0, 0, 0}), {0, 2, 4, 4, 4}},
        {"difference below zero wraps to 16 bits", fields({200, 100}), {0, 0xFFE4, 0xFFE4, 0xFFE4}},
        // The code and the high half store the old value, the low half
        // the absolute value (0x005 << 9) | 0x034.
        {"absolute value", fields({1, 0x205, 0x234, 0, 0, 0}), {0, 0, 2612, 2612, 2612}},
        // The high half must itself be above 3 to be read as one.
        {"absolute value then a difference",
         fields({3, 0x101, 0x100, 138}),
         {0, 0, 0x300, 0x30A, 0x30A, 0x30A}},
        {"a high half of 3 or less loads nothing", fields({1, 0x001, 0x100}), {0, 0, 0, 0, 0}},
        // Padding: the two words before the trailer (the last holding the
        // count) are not decoded, though they would store samples.
        {"padding of two words",
         {fields({200, 130})[0], fields({300, 300, 300})[0], 2},
         {0, 2, 2, 2}},
    };
    for (const BodyCase &c : cases) {
        SCOPED_TRACE(c.what);
        Decoder fresh;
        dec = fresh;
        const std::uint64_t trailer =
            std::string(c.what).find("padding") == 0 ? kTrailer | bit(61) : kTrailer;
        std::memset(diffs.get() + 990, 0xEE, 40);
        ASSERT_TRUE(feed(datagram(marker(1000, 5, 1, true), c.body, trailer)));
        EXPECT_EQ(dec.stored(), c.samples.size());
        EXPECT_EQ(dec.data_ts(), 1000 + c.samples.size());
        std::vector<int> expected = c.samples;
        expected.push_back(0xEEEE); // nothing beyond
        EXPECT_EQ(diffs.at(1000, static_cast<int>(expected.size())), expected);
        if (!c.samples.empty()) {
            EXPECT_EQ(tf[1000], 5);
            EXPECT_EQ(dig[1000], 1);
        }
    }
}

// The running value and the last two codes carry over to the next
// datagram, whose first word sets the timestamp.
TEST_F(DiffsDecoder, StateRunsOnAcrossDatagrams) {
    // The last code, 200, follows a 0: it stores without a difference.
    ASSERT_TRUE(feed(datagram(marker(10, 1, 1, true), fields({1, 0x205, 0x234, 0, 0, 200}))));
    EXPECT_EQ(diffs.at(10, 7), (std::vector<int>{0, 0, 2612, 2612, 2612, 2612, 0}));
    // 138 after the 200 of the datagram before adds 10.
    ASSERT_TRUE(feed(datagram(marker(500, 1, 1, true), fields({138}))));
    EXPECT_EQ(diffs.at(500, 4), (std::vector<int>{2622, 2622, 2622, 0}));
    EXPECT_EQ(dec.datagrams(), 2u);
}

// Datagrams without room for their first word and trailer, not made of
// whole words, or with more padding than words are dropped undecoded.
TEST_F(DiffsDecoder, MalformedDatagramsAreDroppedWithoutChangingState) {
    ASSERT_TRUE(feed(datagram(marker(100, 2, 1, true), fields({200, 130}))));
    const Words body = fields({200, 140, 140});
    struct Bad {
        const char *what;
        Words words;
        std::size_t bytes;
    } bad[] = {
        {"one word", {marker(300, 0, 0, true)}, 8},
        {"empty", {0}, 0},
        {"not whole words", datagram(marker(300, 0, 0, true), body), 20},
        {"padding beyond its words",
         datagram(marker(300, 0, 0, true), {body[0], 3}, kTrailer | bit(61)), 32},
        // Padding read from the first word itself (two-word datagram).
        {"padding count in the first word", {marker(300, 0, 0, true), kTrailer | bit(61)}, 16},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_FALSE(feed(b.words, b.bytes ? b.bytes : 1));
        EXPECT_EQ(dec.data_ts(), 104u);
        EXPECT_EQ(dec.stored(), 4u);
    }
    EXPECT_EQ(diffs[300], 0);
    // A padding count equal to the words it covers is whole padding.
    EXPECT_TRUE(feed(datagram(marker(300, 0, 0, true), {body[0], 2}, kTrailer | bit(61))));
    EXPECT_EQ(dec.stored(), 4u);
    EXPECT_EQ(dec.data_ts(), 300u);
}

// Channel 0 of a card: a marker behind the data timestamp re-labels the
// samples from its own timestamp on; one ahead waits for its sample.
TEST_F(DiffsDecoder, MarkersBehindAndAheadOfTheDataOnChannelZero) {
    Words body;
    for (int k = 0; k < 9; ++k) body.push_back(fields({130, 130, 130, 130, 130, 130})[0]);
    // 54 samples from 100: the data timestamp is 154.
    ASSERT_TRUE(feed(datagram(marker(100, 1, 0, true), body)));
    ASSERT_EQ(dec.data_ts(), 154u);
    EXPECT_EQ(tf.at(100, 3), (std::vector<int>{1, 1, 1}));
    // Behind: 100 .. 153 take frame 7 and count enable 1; ahead at 200:
    // frame 9, count enable 0 from sample 200 on.
    Words more{marker(100, 7, 1), marker(200, 9, 0)};
    for (int k = 0; k < 10; ++k) more.push_back(fields({130, 130, 130, 130, 130, 130})[0]);
    ASSERT_TRUE(feed(datagram(marker(154, 1, 0, true), more)));
    EXPECT_EQ(tf.at(98, 3), (std::vector<int>{0, 0, 7}));
    EXPECT_EQ(dig.at(98, 3), (std::vector<int>{0, 0, 1}));
    // The marker behind also becomes the current frame of what follows.
    EXPECT_EQ(tf.at(152, 4), (std::vector<int>{7, 7, 7, 7}));
    EXPECT_EQ(tf.at(198, 4), (std::vector<int>{7, 7, 9, 9}));
    EXPECT_EQ(dig.at(198, 4), (std::vector<int>{1, 1, 0, 0}));
}

// Markers behind the data, out of order within one datagram: each later
// one re-labels from its own timestamp up to the data, over what the
// earlier ones and the samples wrote.
TEST_F(DiffsDecoder, LaterMarkersBehindTheDataWinWhereTheyReach) {
    const std::uint64_t six = fields({130, 130, 130, 130, 130, 130})[0];
    // Samples 100..111, then a marker at 104; 112..117; markers at 102 and
    // 108; 118..123.
    ASSERT_TRUE(
        feed(datagram(marker(100, 1, 0, true), {six, six, marker(104, 2, 1), six, marker(102, 3, 0),
                                                marker(108, 4, 1), six})));
    ASSERT_EQ(dec.data_ts(), 124u);
    std::vector<int> frames{0, 1, 1}, counts{0, 0, 0};
    frames.insert(frames.end(), 6, 3), counts.insert(counts.end(), 6, 0);
    frames.insert(frames.end(), 16, 4), counts.insert(counts.end(), 16, 1);
    frames.push_back(0), counts.push_back(0);
    EXPECT_EQ(tf.at(99, 26), frames);
    EXPECT_EQ(dig.at(99, 26), counts);
    // Each entry the markers label is written once: 102..107 and 108..117.
    EXPECT_EQ(dec.relabelled(), 16u);
}

// A stream of frames of known lengths whose markers come ahead of their
// first sample (waiting for it) or behind it (re-labelling what was stored),
// also in the next datagram and several in one: every sample carries the
// frame and count enable it belongs to, and each sample a marker comes
// behind is re-labelled once.
TEST_F(DiffsDecoder, FramesOfASyntheticStreamCarryTheirLabels) {
    constexpr std::uint32_t kFrom = 5000;
    // Frame f holds lengths[f] samples; its marker comes lags[f] samples
    // after its first (negative: before it).
    const std::vector<int> lengths{700, 37, 260, 1300, 90, 5000, 44, 611, 2, 900, 1202};
    const std::vector<int> lags{0, -200, 17, 250, -10, 6, -900, -30, -3, 0, 1100};
    std::vector<std::uint32_t> starts;
    std::uint32_t total = 0;
    for (int n : lengths) starts.push_back(kFrom + total), total += static_cast<std::uint32_t>(n);
    const auto frame_of = [&](std::uint32_t t) {
        std::size_t f = 0;
        while (f + 1 < starts.size() && starts[f + 1] <= t) ++f;
        return static_cast<int>(f);
    };
    const auto tf_of = [](int f) { return 10 + f; };
    const auto ce_of = [](int f) { return f % 2; };

    // The words of the stream, six samples a data word, each marker placed
    // at the first word boundary at or past its sample; the number of
    // samples each marker behind its frame finds stored.
    Words words;
    std::vector<std::uint32_t> word_ts; // the data timestamp before each word
    std::uint64_t behind = 0;
    std::size_t next = 1;
    for (std::uint32_t t = kFrom; t < kFrom + total;) {
        while (next < starts.size() &&
               static_cast<std::int64_t>(t) >= std::int64_t{starts[next]} + lags[next]) {
            if (t > starts[next]) behind += t - starts[next];
            words.push_back(marker(starts[next], static_cast<std::uint32_t>(tf_of(next)),
                                   static_cast<std::uint32_t>(ce_of(next))));
            word_ts.push_back(t);
            ++next;
        }
        words.push_back(fields({130, 130, 130, 130, 130, 130})[0]);
        word_ts.push_back(t);
        t += 6;
    }
    ASSERT_EQ(total % 6, 0u);
    ASSERT_EQ(next, starts.size());
    // Datagrams of uneven sizes; each first word carries the frame of its
    // first sample, as the card labels it.
    const std::size_t sizes[] = {40, 7, 300, 1, 120, 513};
    for (std::size_t at = 0, k = 0; at < words.size(); ++k) {
        const std::size_t n = std::min(sizes[k % std::size(sizes)], words.size() - at);
        const std::uint32_t ts = word_ts[at];
        const int f = frame_of(ts);
        const Words body(words.begin() + static_cast<std::ptrdiff_t>(at),
                         words.begin() + static_cast<std::ptrdiff_t>(at + n));
        ASSERT_TRUE(feed(datagram(marker(ts, static_cast<std::uint32_t>(tf_of(f)),
                                         static_cast<std::uint32_t>(ce_of(f)), true),
                                  body)));
        at += n;
    }
    ASSERT_EQ(dec.data_ts(), kFrom + total);
    int wrong = 0;
    for (std::uint32_t t = kFrom; t < kFrom + total; ++t) {
        const int f = frame_of(t);
        if (tf[t] != tf_of(f) || dig[t] != ce_of(f)) {
            if (++wrong <= 5)
                ADD_FAILURE() << "sample " << t << ": frame " << tf[t] << " count " << dig[t]
                              << ", not " << tf_of(f) << " " << ce_of(f);
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(tf[kFrom - 1], 0);
    EXPECT_EQ(tf[kFrom + total], 0);
    EXPECT_GT(behind, 1000u);
    EXPECT_EQ(dec.relabelled(), behind);
}

// A datagram of many markers far behind the data (the card's timestamps
// broken) re-labels the samples within a datagram's reach of the data once,
// not a whole record per marker; the last marker's labels stand.
TEST_F(DiffsDecoder, MarkersFarBehindReLabelOnlyWithinReach) {
    using klv3::diffs::kRelabelReach;
    constexpr std::uint32_t kData = 0x3FFFF00;
    Words body;
    for (std::uint32_t k = 0; k < 1000; ++k) body.push_back(marker(k % 7, 1 + k % 2, k % 2));
    ASSERT_TRUE(feed(datagram(marker(kData, 0, 0, true), body)));
    // The last marker (k = 999): frame 2, count enable 1.
    EXPECT_EQ(dec.relabelled(), kRelabelReach);
    EXPECT_EQ(tf[kData - kRelabelReach - 1], 0);
    EXPECT_EQ(tf[kData], 0);
    int wrong = 0;
    for (std::uint32_t t = kData - kRelabelReach; t < kData; ++t)
        wrong += tf[t] != 2 || dig[t] != 1;
    EXPECT_EQ(wrong, 0);
    // Datagram after datagram, the work stays within each one's reach.
    for (int d = 0; d < 50; ++d) ASSERT_TRUE(feed(datagram(marker(kData, 0, 0, true), body)));
    EXPECT_EQ(dec.relabelled(), 51u * kRelabelReach);
}

// Markers across the wrap of the timestamp: samples from 0x3FFFFFE wrap
// to 0, and a marker at 0x3FFFFFF with the data timestamp at 2 is behind.
TEST_F(DiffsDecoder, TimestampsWrapAt26Bits) {
    ASSERT_TRUE(feed(datagram(marker(0x3FFFFFE, 3, 0, true), fields({200, 130, 130, 130}))));
    EXPECT_EQ(dec.data_ts(), 4u);
    EXPECT_EQ(diffs.at(0x3FFFFFE, 6), (std::vector<int>{0, 2, 4, 6, 6, 6}));
    ASSERT_TRUE(feed(datagram(marker(4, 3, 0, true), {marker(0x3FFFFFF, 4, 1)})));
    EXPECT_EQ(tf.at(0x3FFFFFE, 7), (std::vector<int>{3, 4, 4, 4, 4, 4, 0}));
    EXPECT_EQ(dig.at(0x3FFFFFE, 7), (std::vector<int>{0, 1, 1, 1, 1, 1, 0}));
}

// Any other channel ignores markers inside a datagram and never writes the
// time-frame and count-enable streams.
TEST_F(DiffsDecoder, OtherChannelsIgnoreInnerMarkersAndSharedStreams) {
    Words body{fields({200, 130, 130})[0], marker(0, 9, 1), fields({130})[0]};
    ASSERT_TRUE(feed(datagram(marker(50, 4, 1, true, 3), body), 0, 3));
    EXPECT_EQ(diffs.at(50, 8), (std::vector<int>{0, 2, 4, 4, 4, 4, 4, 4}));
    EXPECT_EQ(dec.data_ts(), 58u);
    for (std::uint32_t i = 0; i < 60; ++i) {
        EXPECT_EQ(tf[i], 0) << i;
        EXPECT_EQ(dig[i], 0) << i;
    }
}

} // namespace
