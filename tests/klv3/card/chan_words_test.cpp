// The reset, glitch, crosstalk and servo words at the edges of their
// fields, built from decoded keyword records without a session.

#include "klv3/card/kelvane3_chan_words.h"

#include <gtest/gtest.h>

namespace {

using namespace klv3::card;

TEST(ChannelWords, ResetWords) {
    // A stretch of 1023 fills bits 0 to 9. The upper half reads 0xFFFF although no threshold is
    // given, so the default threshold gives the same bits as the 65535 tested below.
    EXPECT_EQ(reset_a_word({.stretch = 1023}), 0xFFFF03FFu);
    // Delay 15 and extend together fill bits 11 to 15, and threshold 0 leaves the upper half
    // clear.
    EXPECT_EQ(reset_a_word({.stretch = 0, .delay = 15, .req_thres = 0, .extend = true}), 0xF800u);
    EXPECT_EQ(reset_a_word({.stretch = 1, .req_thres = 65535}), 0xFFFF0001u);

    // Separation 16 is stored as 0; sum 4 wins over sum 2; the threshold's
    // bits 4-14.
    const ResetDet d{.sep = 16,
                     .data_delay = 63,
                     .sum2 = true,
                     .sum4 = true,
                     .diff_thres = -32768,
                     .raw_time = 63,
                     .mode = 3};
    // Neither the separation nor the threshold adds a term here: 16 becomes 0, and -32768 has only
    // bit 15 set, which lies outside the bits 4 to 14 that are kept.
    EXPECT_EQ(reset_b_word(d), 63u << 4 | 1u << 11 | 63u << 23 | 3u << 30);
    EXPECT_EQ(reset_b_word({.sep = 1, .diff_thres = -1, .mode = 1}), 1u | 0x7FFu << 12 | 1u << 30);
    // Thresholds -16 and -1 both give 0x7FF, since they differ only in the low four bits, which
    // the word drops.
    EXPECT_EQ(reset_b_word({.sep = 2, .sum2 = true, .diff_thres = -16, .mode = 2}),
              2u | 1u << 10 | 0x7FFu << 12 | 2u << 30);

    // Reset C keeps its low half; on detector kind 2 the long hold-off takes
    // the end threshold's low 4 bits.
    EXPECT_EQ(reset_c_word(0xABCD1234, {.end_thres = -2}), 0xFFFE1234u);
    // An end threshold of -2 is 0xFFFE in 16 bits. The long hold-off of 5 replaces its last hex
    // digit, giving 0xFFF5, and the low half 0x1234 is kept from the old word.
    EXPECT_EQ(
        reset_c_word(0xABCD1234, {.end_thres = -2, .long_hold_off = 5, .long_hold_off_in_c = true}),
        0xFFF51234u);
    EXPECT_EQ(reset_c_word(0, {.end_thres = 65535}), 0xFFFF0000u);
}

TEST(ChannelWords, GlitchWordsAndPreTimeCoding) {
    // On kind 3 a pre-time up to 63 is its own code, and from 64 on the code is 64 plus an eighth
    // of the time: 100 gives 64 + 12 = 76. The low five bits of the code go to bits 20-24 and the
    // upper two to bits 30-31, so 76 becomes 12 and 2.
    const struct {
        int kind, pre_time, code;
        std::uint32_t bits; // bits 20-24 and 30-31
    } pre[] = {
        {3, 100, 76, 12u << 20 | 2u << 30},
        {3, 63, 63, 31u << 20 | 1u << 30},
        {3, 64, 72, 8u << 20 | 2u << 30},
        {3, 511, 127, 31u << 20 | 3u << 30},
        {1, 31, 31, 31u << 20},
        {2, 0, 0, 0},
    };
    for (const auto &p : pre) {
        const int code = glitch_pre_time_code(p.kind, p.pre_time);
        EXPECT_EQ(code, p.code) << p.pre_time;
        // The starting word has the pre-time bits cleared, so the expected word is simply the old
        // one with the new bits added.
        EXPECT_EQ(glitch_a_with_pre_time(0x0F0FFFFF & ~(31u << 20), code),
                  (0x0F0FFFFF & ~(31u << 20)) | p.bits)
            << p.pre_time;
    }
    // Pre-time fields replaced, every other bit kept.
    EXPECT_EQ(glitch_a_with_pre_time(0xFFFFFFFF, 0), 0x3E0FFFFFu);

    // The threshold is 8 bits wide on kind 1, 10 on the others.
    EXPECT_EQ(glitch_a_word({.kind = 1, .enable = true, .time = 511, .thres = -255}),
              1u | 511u << 1 | 0x01u << 10);
    // In 10 bits -1023 is 0x001, just as -255 is 0x01 in 8 bits on kind 1.
    EXPECT_EQ(glitch_a_word({.kind = 2, .enable = true, .time = 1, .thres = -1023}),
              1u | 1u << 1 | 0x001u << 10);
    EXPECT_EQ(glitch_a_word({.kind = 3, .enable = true, .time = 0, .thres = -1}),
              1u | 0x3FFu << 10);
    // The five flags fill bits 25 to 29, between the two parts of the pre-time code.
    EXPECT_EQ(glitch_a_word({.kind = 3,
                             .mask_event = true,
                             .count_time = true,
                             .re_trig = true,
                             .global_edge = true,
                             .global_level = true}),
              0x1Fu << 25);
    EXPECT_EQ(glitch_b_word({.hold_off = 511,
                             .mask_bog = true,
                             .bog_stretch = 63,
                             .bge_stretch = 31,
                             .running_sum = 2,
                             .sep_code = 15,
                             .force_event = true,
                             .bge_extend = true,
                             .short_padding = true,
                             .bge_lookahead = true}),
              0x7FFFFFFFu & ~(1u << 9)); // running sum 2 is code 2
    // The stretch occupies bits 12 to 17: 5 leaves only bits 12 and 14 set there, and the rest of
    // the old word stays.
    EXPECT_EQ(glitch_b_with_stretch(0xFFFFFFFF, 5), 0xFFFC5FFFu);
    EXPECT_EQ(rst_xtk_word(0xFFFF, true, 511), 0xFFFFu | 3u << 16 | 511u << 18);
}

TEST(ChannelWords, ServoWords) {
    Servo s{.divide = 7, .stretch = 127, .pre_gap = 15, .pwl = 3, .err_limit = 255, .cal = 3};
    EXPECT_EQ(servo_a_word(s),
              7u | 127u << 3 | 3u << 10 | 15u << 12 | 255u << 16 | 3u << 27 | 1u << 29 | 1u << 31);
    // Turning pwl_mon on clears bit 31 of servo A, which was set in the word above.
    s.pwl_mon = true;
    EXPECT_EQ(servo_a_word(s) >> 31, 0u);
    // The stretch of 127 appears in servo C at the same position as in servo A. Bit 0 is set here
    // and goes out once test is on.
    EXPECT_EQ(servo_c_word(s), 1u | 127u << 3);
    s.test = true;
    EXPECT_EQ(servo_c_word(s), 127u << 3);

    const Servo g{.grad_limit = 65535,
                  .glob_adj = true,
                  .glob_size = 3,
                  .glob_posn = 511,
                  .glob_shift = 7,
                  .adc_top4 = true,
                  .glitch_as_reset = true,
                  .stretch_time = true};
    EXPECT_EQ(servo_b_word(g), 0xFFFFFFFFu);

    // Bi-linear chunks: bit 15, length code 16-17, count code 18-20.
    EXPECT_EQ(servo2_c_word(0, {.bilinear = true, .len_code = 1, .count_code = 1}) >> 15 & 0x3F,
              0b001011u);
    // Without chunks bit 15 clears and 16-20 stay; bits 21-31 are rewritten.
    EXPECT_EQ(servo2_c_word(0xFFFFFFFF, {}), 0xFFFFFFFFu & ~(1u << 15) & ~0xFFE00000u & ~6u);
    // The last two fields are three bits wide, so a pre-time of 31 and a stretch of 63 both end as
    // 7. Bits 15 to 20 stay clear because the old word is 0 and no chunks are asked for.
    EXPECT_EQ(servo2_c_word(0, {.reset_stretch = 511,
                                .dither = 5,
                                .reset_pre = 31,
                                .gr_pre_time = 31,
                                .gr_stretch = 63}),
              511u << 3 | 5u << 12 | 31u << 21 | 7u << 26 | 7u << 29);
}

} // namespace
