// The reset- and glitch-detector requests checked beside their word
// builders, without a session: each refusal names the value out of its
// field's range, and an accepted request sets the fields the words take.

#include "klv3/card/kelvane3_chan_requests.h"

#include <gtest/gtest.h>

namespace {

using namespace klv3::card;

// The separation, threshold and data delay given here pass their checks, so the caller's raw time
// and detector kind alone decide the outcome: 3 fails only where the firmware has no detector, and
// 64 only for being one past the top of 0 to 63.
ResetDetRequest fixed_reset(int raw_time) {
    return {.sep = 2, .diff_thres = -5, .data_delay = 3, .fixed = raw_time};
}

TEST(ChannelRequests, ResetDetectorRefusals) {
    // The kind is the firmware's detector kind. Kind 0 has no detector, kind 1 has one without the
    // long hold-off, and kind 2 takes a long hold-off of 0 to 15.
    struct Case {
        ResetDetRequest r;
        int kind;
        const char *why;
    };
    // Each row breaks one rule in an otherwise acceptable request, so the text shows which check
    // fired. A long hold-off of 2 is refused on kind 1 for lack of support, while 16 on kind 2
    // gets past that check and fails on range. The texts are compared whole, spelling included.
    const Case cases[] = {
        {fixed_reset(3), 0,
         "ERROR: Attempt to enable reset detetcor when firmware does not have in enabled"},
        {{.sep = 2, .diff_thres = -5, .fixed = 3},
         1,
         "ERROR: If using reset detector, please specify all of separation and threshold for "
         "differential and data delay"},
        {{.sep = 17, .diff_thres = -5, .data_delay = 3, .fixed = 3},
         1,
         "ERROR: Expected differential separation in range 1..16, not 17"},
        {{.sep = 2, .diff_thres = 0, .data_delay = 3, .fixed = 3},
         1,
         "ERROR: Expected differential threshold to be in range -1 to -32768 not 0"},
        {{.sep = 2, .diff_thres = -5, .data_delay = 64, .fixed = 3},
         1,
         "ERROR: Expected data delay to be in range 0 to 63 not 64"},
        {{.sep = 2, .diff_thres = -5, .data_delay = 3, .diff = 4},
         1,
         "Please specify hold off time as well"},
        {{.sep = 2, .diff_thres = -5, .data_delay = 3, .fixed = 3, .hold_off = 4},
         1,
         "ERROR: Please specify 1 and only 1 reset detector mode flag"},
        {{.sep = 2, .diff_thres = -5, .data_delay = 3, .fixed = 3, .long_hold_off = 2},
         1,
         "ERROR: Request to setup reset detector long hold off, but firmware does not support "
         "it"},
        {{.sep = 2, .diff_thres = -5, .data_delay = 3, .fixed = 3, .long_hold_off = 16},
         2,
         "ERROR: Expected unscaled long hold off in range 0...15, not 16"},
        {fixed_reset(64), 1, "ERROR: Expected raw time to be in range 0 to 63, not 64"},
        {{.sep = 2, .diff_thres = -5, .data_delay = 3, .level = 65536, .hold_off = 4},
         1,
         "ERROR : Expected reset End Threshold in range 0..65535 not 65536"},
        {{.sep = 2, .diff_thres = -5, .data_delay = 3, .diff = -32769, .hold_off = 4},
         1,
         "ERROR : Expected reset End Diff Threshold in range -32768..32767 not -32769"},
    };
    for (const Case &c : cases) {
        ResetDet d;
        EXPECT_EQ(reset_det_settings(c.r, c.kind, d), c.why);
    }
}

TEST(ChannelRequests, ResetDetectorAccepted) {
    ResetDet d;
    // Values sit on the last number their ranges allow, such as separation 16, threshold -32768
    // and data delay 63, so a limit that is one too tight turns this into a refusal. An empty
    // string means accepted.
    ASSERT_EQ(reset_det_settings({.sep = 16,
                                  .diff_thres = -32768,
                                  .data_delay = 63,
                                  .sum4 = true,
                                  .level = 65535,
                                  .hold_off = 63,
                                  .long_hold_off = 15},
                                 2, d),
              "");
    // Giving a level selects mode 3. The level itself lands in end_thres, and the hold-off of 63
    // is carried in raw_time, the field that a fixed time would otherwise need.
    EXPECT_EQ(d.mode, 3);
    EXPECT_EQ(d.end_thres, 65535);
    EXPECT_EQ(d.raw_time, 63);
    EXPECT_EQ(d.long_hold_off, 15);
    // Kind 2 sets this flag, which makes reset_c_word put the long hold-off in the low 4 bits of
    // the end threshold.
    EXPECT_TRUE(d.long_hold_off_in_c);
    EXPECT_TRUE(d.sum4);
}

TEST(ChannelRequests, GlitchRefusals) {
    struct Case {
        GlitchRequest r;
        int kind;
        const char *why;
    };
    // The pre-time limit depends on the kind: 32 is already too large on kind 2, while kind 3
    // accepts up to 511. An empty request passes even on kind 0, because it asks for nothing the
    // firmware lacks.
    const Case cases[] = {
        {{.time = 3},
         0,
         "ERROR: Requesting glitch suppression, but firmware has no glitch detector"},
        // Without a detector only switching it off is taken.
        {{.re_trig = 5},
         0,
         "ERROR: Requesting glitch detector settings, but firmware has no glitch detector"},
        {{.pre_time = 3},
         0,
         "ERROR: Requesting glitch detector settings, but firmware has no glitch detector"},
        {{.bge_lookahead = true},
         0,
         "ERROR: Requesting glitch detector settings, but firmware has no glitch detector"},
        {{}, 0, ""},
        {{.time = 20},
         2,
         "Please specify both glitch time and threshold to enable glitch suppresion"},
        {{.time = 512, .thres = -3},
         2,
         "ERROR: Expected Glitch time in 12.5 ns cycles to be 0..511 not 512"},
        {{.time = 20, .thres = 3}, 2, "ERROR: Expected Glitch threshold to be negative, not 3"},
        {{.time = 20, .thres = -1024},
         2,
         "ERROR: Glitch threshold -1024 has greater magnitude than -1023"},
        {{.pre_time = 32}, 2, "ERROR: Expected reset time to be 0..31 not 32"},
        {{.pre_time = 512}, 3, "ERROR: Expected reset time to be 0..511 not 512"},
        {{.re_trig = 512}, 2, "ERROR: Expected hold off time in range 0 to 511 not 512"},
        {{.mask_bog = 64},
         2,
         "ERROR: Expected glitch stretch time near event time in range 0 to 63 not 64"},
        {{.bge_stretch = 3}, 2, "ERROR: Please specific mask-bog-event as well"},
        {{.mask_bog = 1, .bge_stretch = 32},
         2,
         "ERROR: Expected BGE event stretch time near event time in range 0 to 31 not 32"},
        {{.sep = 0}, 2, "ERROR: Expected differentail separation in range 1.. 16, not 0"},
    };
    for (const Case &c : cases) {
        Glitch g;
        // The third argument is the most negative threshold allowed. With -1023, a threshold of
        // -1024 is refused and -1023, used in the accepted case below, still passes.
        EXPECT_EQ(glitch_settings(c.r, c.kind, -1023, g), c.why);
    }
}

TEST(ChannelRequests, GlitchAccepted) {
    Glitch g;
    ASSERT_EQ(glitch_settings({.time = 511,
                               .thres = -1023,
                               .re_trig = 300,
                               .long_diff = true,
                               .sum2 = true,
                               .sum4 = true},
                              2, -1023, g),
              "");
    EXPECT_TRUE(g.enable);
    EXPECT_EQ(g.kind, 2);
    // The request holds re_trig as a number, and the settings split it in two: a flag that
    // retriggering is on, and the value 300 in hold_off.
    EXPECT_TRUE(g.re_trig);
    EXPECT_EQ(g.hold_off, 300);
    EXPECT_EQ(g.running_sum, 2); // sum 4 wins
    EXPECT_EQ(g.sep_code, 3);    // long-diff
    // A separation given overrides long-diff.
    ASSERT_EQ(glitch_settings({.sep = 16, .long_diff = true}, 2, -1023, g), "");
    // Separation 16 is stored as code 15, where long-diff alone gave 3. This request has neither
    // time nor threshold, which is accepted; only giving one without the other is refused.
    EXPECT_EQ(g.sep_code, 15);
}

} // namespace
