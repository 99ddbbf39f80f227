// Element conversion and byte swapping: in-place conversion of buffers,
// range scaling into narrower integer types, refused pairs and swaps.

#include "unified/handles/unif_types.h"
#include "unified/read/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// A buffer of `in` values with room for as many of the wider `Out` type.
template <class In, class Out> std::vector<unsigned char> buffer_of(const std::vector<In> &in) {
    // The conversion runs in place, so the buffer is sized for the wider of the two types. Three
    // 32-bit values narrowed to bytes need 12 bytes, while 300 bytes widened to double need 2400,
    // although the input fills just the first 300.
    std::vector<unsigned char> buf(in.size() * std::max(sizeof(In), sizeof(Out)));
    std::memcpy(buf.data(), in.data(), in.size() * sizeof(In));
    return buf;
}

// Reads the result back as packed elements from the start of the buffer. After a narrowing
// conversion the bytes behind the first n elements are leftovers and are not looked at. Copying
// with memcpy avoids casting a byte pointer to T.
template <class T> std::vector<T> values_of(const std::vector<unsigned char> &buf, std::size_t n) {
    std::vector<T> out(n);
    std::memcpy(out.data(), buf.data(), n * sizeof(T));
    return out;
}

// Converts `in` from type `tin` to `tout`: scanned first when `scan`, else
// with the range given by `set` when that is non-null.
template <class In, class Out>
std::vector<Out> convert(const std::vector<In> &in, int tin, int tout, bool scan) {
    UnifConversion cv;
    auto buf = buffer_of<In, Out>(in);
    // The order is init, then the optional scan, then the conversion, all on the same object.
    // EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(convert_init(cv, tin, tout), 0);
    if (scan) {
        // In two pieces: the range must accumulate over calls.
        const std::size_t half = in.size() / 2;
        // For {1000, 1100, 1200} the first call sees 1000 alone and the second sees 1100 and 1200.
        // If the second call started a new range, the minimum 1000 would be lost and the expected
        // 0, 100, 200 could not come out.
        convert_scan(cv, buf.data(), half);
        // The buffer is addressed in bytes, so the element index is multiplied by the input size.
        // The second piece takes the odd element when the count is odd.
        convert_scan(cv, buf.data() + half * sizeof(In), in.size() - half);
    }
    EXPECT_EQ(convert_do(cv, buf.data(), in.size()), 0);
    return values_of<Out>(buf, in.size());
}

// The cases follow one rule: look at the range, and shift and divide just when the data does not
// fit the output. In the first case 1200 is above 255 but the span of 200 fits, so the offset is
// 1000 and the divisor 1.
TEST(ReadConvert, NarrowingIntegersScalesByTheRangeOfTheWholeRegion) {
    // Shifted to start at 0 and divided by the least whole number that fits.
    EXPECT_EQ(
        (convert<std::uint32_t, std::uint8_t>({1000, 1100, 1200}, UNIF_LONG, UNIF_BYTE, true)),
        (std::vector<std::uint8_t>{0, 100, 200}));
    // The span of 70000 is more than 65535, so the divisor is 2. 35 / 2 is cut to 17, and 70000 /
    // 2 is 35000.
    EXPECT_EQ((convert<std::uint32_t, std::uint16_t>({0, 35, 70000}, UNIF_LONG, UNIF_SHORT, true)),
              (std::vector<std::uint16_t>{0, 17, 35000}));
    // Data that already fits is not shifted, even far above 0.
    EXPECT_EQ((convert<std::uint32_t, std::uint16_t>({60000, 65535}, UNIF_LONG, UNIF_SHORT, true)),
              (std::vector<std::uint16_t>{60000, 65535}));
    // A constant region above the range: offset at the value, scale 1.
    EXPECT_EQ((convert<std::uint32_t, std::uint16_t>({70000, 70000}, UNIF_LONG, UNIF_SHORT, true)),
              (std::vector<std::uint16_t>{0, 0}));
    // The span is 511 - 256 = 255, which just fits a byte, so the values are shifted by 256 and
    // not divided. A divisor of 2 here would mean an off-by-one at the limit.
    EXPECT_EQ((convert<std::uint16_t, std::uint8_t>({256, 300, 511}, UNIF_SHORT, UNIF_BYTE, true)),
              (std::vector<std::uint8_t>{0, 44, 255}));
    // Without a range, narrowing keeps the low bits.
    EXPECT_EQ((convert<std::uint32_t, std::uint8_t>({0x1234, 7}, UNIF_LONG, UNIF_BYTE, false)),
              (std::vector<std::uint8_t>{0x34, 7}));
}

TEST(ReadConvert, FloatsNarrowLinearlyOntoTheOutputRange) {
    // Twice the largest 32-bit value, so the scale onto the output range is one half. The middle
    // value becomes 2147483647.5 and is truncated to 2147483647, while the top lands exactly on
    // 4294967295.
    const double big = 2.0 * 4294967295.0;
    EXPECT_EQ((convert<double, std::uint32_t>({0.0, big / 2, big}, UNIF_DOUBLE, UNIF_LONG, true)),
              (std::vector<std::uint32_t>{0, 2147483647, 4294967295u}));
    // Within range: truncated toward zero, not shifted.
    EXPECT_EQ(
        (convert<float, std::uint16_t>({10.9f, 2.5f, 60000.0f}, UNIF_FLOAT, UNIF_SHORT, true)),
        (std::vector<std::uint16_t>{10, 2, 60000}));
    // Without a scan: the low byte of the truncated value.
    EXPECT_EQ((convert<float, std::uint8_t>({300.7f}, UNIF_FLOAT, UNIF_BYTE, false)),
              (std::vector<std::uint8_t>{44}));
    // A constant region above the range becomes 0, not 0 / 0.
    EXPECT_EQ((convert<double, std::uint8_t>({1e6, 1e6}, UNIF_DOUBLE, UNIF_BYTE, true)),
              (std::vector<std::uint8_t>{0, 0}));
    // Values no integer holds get a defined result.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A plain C++ cast of NaN or 1e300 to an unsigned integer is undefined, so these values have
    // to be caught before the cast. NaN gives 0, and the value that is too large gives all bits
    // set.
    EXPECT_EQ((convert<double, std::uint32_t>({nan, 1e300}, UNIF_DOUBLE, UNIF_LONG, false)),
              (std::vector<std::uint32_t>{0, 0xFFFFFFFFu}));
    // Double to float is narrower in bytes but needs no scaling: the values are rounded to the
    // nearest float and keep their sign.
    EXPECT_EQ((convert<double, float>({0.1, -3.5}, UNIF_DOUBLE, UNIF_FLOAT, false)),
              (std::vector<float>{0.1f, -3.5f}));
}

TEST(ReadConvert, SetRangeStandsInForAScan) {
    UnifConversion cv;
    std::vector<std::uint32_t> in{1000, 1100, 1200};
    auto buf = buffer_of<std::uint32_t, std::uint32_t>(in);
    ASSERT_EQ(convert_init(cv, UNIF_LONG, UNIF_BYTE), 0);
    // Integer input takes its range from the first pair of limits, floating-point input from the
    // second pair. 1000 to 1200 gives the same offset and divisor as scanning the data would,
    // hence the same result as in the narrowing test.
    convert_set(cv, 1000, 1200, 0, 0);
    ASSERT_EQ(convert_do(cv, buf.data(), in.size()), 0);
    EXPECT_EQ(values_of<std::uint8_t>(buf, 3), (std::vector<std::uint8_t>{0, 100, 200}));

    std::vector<double> d{5e9, 6e9};
    auto dbuf = buffer_of<double, double>(d);
    ASSERT_EQ(convert_init(cv, UNIF_DOUBLE, UNIF_SHORT), 0);
    // With the limits in the floating-point pair, 5e9 maps to 0 and 6e9 to 65535. Both values lie
    // far above the output range, so without these limits the two ends could not come out this
    // way.
    convert_set(cv, 0, 0, 5e9, 6e9);
    ASSERT_EQ(convert_do(cv, dbuf.data(), d.size()), 0);
    EXPECT_EQ(values_of<std::uint16_t>(dbuf, 2), (std::vector<std::uint16_t>{0, 65535}));
}

TEST(ReadConvert, WideningKeepsEveryValueInPlace) {
    // Enough elements that a front-to-back loop would overwrite input.
    std::vector<std::uint8_t> bytes;
    // The cast wraps modulo 256, so i = 37 gives 259 - 256 = 3. The input therefore runs through
    // the whole byte range, including values above 127 that a signed reading would turn negative.
    for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
    // Writing the first double fills bytes 0 to 7, which still hold inputs 1 to 7, so the loop has
    // to run from the last element to the first.
    auto as_double = convert<std::uint8_t, double>(bytes, UNIF_BYTE, UNIF_DOUBLE, true);
    for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(as_double[i], bytes[i]) << i;

    EXPECT_EQ((convert<std::uint16_t, std::uint32_t>({1, 65535, 2}, UNIF_SHORT, UNIF_LONG, true)),
              (std::vector<std::uint32_t>{1, 65535, 2}));
    // 4000000000 is above the signed 32-bit maximum, so it must be read as unsigned. It is also
    // exactly representable as a float, which allows an exact comparison.
    EXPECT_EQ((convert<std::uint32_t, float>({4000000000u, 3}, UNIF_LONG, UNIF_FLOAT, true)),
              (std::vector<float>{4e9f, 3.0f}));
    // The expected value is the float 0.1f widened, not the double 0.1: the rounding to float
    // happened earlier and widening cannot undo it.
    EXPECT_EQ((convert<float, double>({0.1f, -2.0f}, UNIF_FLOAT, UNIF_DOUBLE, true)),
              (std::vector<double>{static_cast<double>(0.1f), -2.0}));
    EXPECT_EQ((convert<std::int64_t, double>({-5, 1ll << 40}, UNIF_INT64, UNIF_DOUBLE, true)),
              (std::vector<double>{-5.0, 1099511627776.0}));
    // Eight bytes shrink to four here, yet the scan must not lead to scaling, since the output is
    // floating point. The negative value also shows that the input is read as signed.
    EXPECT_EQ((convert<std::int64_t, float>({-5, 3}, UNIF_INT64, UNIF_FLOAT, true)),
              (std::vector<float>{-5.0f, 3.0f}));
}

TEST(ReadConvert, SamePairOrTypeZeroConvertsNothing) {
    UnifConversion cv;
    std::vector<std::uint32_t> in{70000, 1};
    for (auto [tin, tout] : {std::pair{UNIF_LONG, UNIF_LONG}, std::pair{UNIF_LONG, UNIF_NONE},
                             std::pair{UNIF_NONE, UNIF_SHORT}}) {
        auto buf = buffer_of<std::uint32_t, std::uint32_t>(in);
        EXPECT_EQ(convert_init(cv, tin, tout), 0);
        // The scan sees 70000, which does not fit 16 bits. It must still not cause any scaling in
        // the conversion that follows, not even for the pair whose output is UNIF_SHORT.
        convert_scan(cv, buf.data(), in.size());
        EXPECT_EQ(convert_do(cv, buf.data(), in.size()), 0);
        EXPECT_EQ(values_of<std::uint32_t>(buf, 2), in);
    }
}

TEST(ReadConvert, UnsupportedPairsAreRefusedAndLeaveTheDataAlone) {
    UnifConversion cv;
    struct Case {
        int in, out;
        const char *text;
    };
    // Two wordings are in use, \"not yet implemented\" and \"not supported\", and the exact text
    // for a pair is part of the behaviour tested. Not every widening is accepted: byte to short is
    // refused, although byte to double works.
    const Case cases[] = {
        {UNIF_INT48, UNIF_BYTE, "unifcvt: conversions between i4 and b are not yet implemented.\n"},
        {UNIF_INT48, UNIF_FLOAT,
         "unifcvt: conversions between i4 and f are not yet implemented.\n"},
        {UNIF_INT64, UNIF_LONG, "unifcvt: conversions between i6 and l are not yet implemented.\n"},
        {UNIF_DOUBLE, UNIF_INT48,
         "unifcvt: conversions between d and i4 are not yet implemented.\n"},
        {UNIF_DOUBLE, UNIF_INT64,
         "unifcvt: conversions between d and i6 are not yet implemented.\n"},
        {UNIF_BYTE, UNIF_SHORT, "unifcvt: conversions between b and s are not supported.\n"},
        {UNIF_LONG, UNIF_INT64, "unifcvt: conversions between l and i6 are not supported.\n"},
        {UNIF_INT48, UNIF_DOUBLE, "unifcvt: conversions between i4 and d are not supported.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(convert_supported(c.in, c.out));
        EXPECT_EQ(convert_refusal(c.in, c.out), c.text);
        // Four elements of eight bytes take 32 of these 64 bytes, so even a conversion that
        // wrongly went ahead would stay inside the buffer and show up as a changed pattern.
        std::vector<unsigned char> buf(64, 0xA5);
        const auto before = buf;
        // The refusal has to stay with the object: the scan and the conversion after it are still
        // called, and the conversion must answer -1 again. The same object goes through all the
        // cases, so nothing may carry over from one pair to the next.
        EXPECT_EQ(convert_init(cv, c.in, c.out), -1);
        convert_scan(cv, buf.data(), 4);
        EXPECT_EQ(convert_do(cv, buf.data(), 4), -1);
        EXPECT_EQ(buf, before);
    }
    EXPECT_EQ(convert_refusal(UNIF_LONG, UNIF_FLOAT), "");
    EXPECT_EQ(convert_init(cv, UNIF_LONG, 9), -1);
    EXPECT_FALSE(convert_refusal(UNIF_LONG, 9).empty());
}

TEST(ReadConvert, SwabReversesTheBytesOfEveryElement) {
    struct Case {
        int type;
        std::vector<unsigned char> in, out;
    };
    const Case cases[] = {
        {UNIF_BYTE, {1, 2, 3}, {1, 2, 3}},
        {UNIF_SHORT, {0x12, 0x34, 0x56, 0x78}, {0x34, 0x12, 0x78, 0x56}},
        {UNIF_LONG, {0x11, 0x22, 0x33, 0x44}, {0x44, 0x33, 0x22, 0x11}},
        {UNIF_FLOAT, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 3, 2, 1, 8, 7, 6, 5}},
        {UNIF_DOUBLE, {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
        {UNIF_INT64, {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        auto buf = c.in;
        // The swap counts elements, not bytes: four bytes of UNIF_SHORT are two elements, eight
        // bytes of UNIF_DOUBLE are one.
        const std::size_t n = c.in.size() / static_cast<std::size_t>(bytesizeof[c.type]);
        EXPECT_TRUE(convert_swab_supported(c.type));
        EXPECT_EQ(convert_swab(buf.data(), n, c.type), 0);
        EXPECT_EQ(buf, c.out);
    }
    // The 6-byte int48 has no big-endian form: refused, data unchanged.
    std::vector<unsigned char> i48{1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(convert_swab_supported(UNIF_INT48));
    // The message goes to stderr, not to a session, so the capture has to start before the call.
    testing::internal::CaptureStderr();
    EXPECT_EQ(convert_swab(i48.data(), 1, UNIF_INT48), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "i48 swab not supported\n");
    EXPECT_EQ(i48, (std::vector<unsigned char>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(convert_swab(i48.data(), 1, 12), -1);
}

} // namespace
