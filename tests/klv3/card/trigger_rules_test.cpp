// The change rules of the trigger records on records alone: each change
// against the record it must give and the clamp lines it prints.

#include "klv3/card/kelvane3_trigger_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using namespace klv3::card;

// The expected values of the B cases are worked out from these numbers, so changing one means
// redoing those cases: a CFD stop change of 100 reports 130 because event_time is 30. Fields not
// set here are zero, which leaves fast OTD and variable width off until a case turns them on.
Kelvane3_TriggerB base_b() {
    Kelvane3_TriggerB t{};
    t.arm_thres = 100;
    t.end_thres = 50;
    t.data_delay = 40;
    t.event_time = 30;
    t.over_thres_delay = 10;
    t.over_thres_stretch = 5;
    t.over_thres_trim = 5;
    return t;
}

TEST(TriggerBRules, ChangesAndTheirClamps) {
    // The offset of 3 is taken from the asked separation before it is stored, and 127 is the
    // largest stored value. So 10 is stored as 7, 0 would give -3 and becomes 0, and 200 would
    // give 197 and becomes 127.
    const TriggerBLimits limits{3, 127};
    const struct {
        const char *what;
        std::function<void(Kelvane3_TriggerB &)> before;
        // An otd_len of 0 stands for a length that is not known. dt2 is non-zero only in the CFD
        // window case, where it moves the end while value moves the start.
        int code, value, otd_len, dt2;
        std::function<void(Kelvane3_TriggerB &)> after; // on base_b() with `before`
        // Compared as a whole, so a case without text also demands that the call prints nothing.
        std::string lines;
    } cases[] = {
        {"separation below the offset", nullptr, TRIGB_SEP1, 0, 0, 0, [](auto &t) { t.sep1 = 0; },
         "# Limiting sep1=0 => separation of 3 for chan 2\n"},
        {"separation above the maximum", nullptr, TRIGB_SEP2, 200, 0, 0,
         [](auto &t) { t.sep2 = 127; }, "# Limiting max sepation to 127\n"},
        {"separation in range", nullptr, TRIGB_SEP1, 10, 0, 0, [](auto &t) { t.sep1 = 7; }, ""},
        {"threshold", [](auto &t) { t.enb_fast_otd = 1; }, TRIGB_FAST_END_THRES, 1023, 0, 0,
         [](auto &t) { t.fast_end_thres = 1023; }, ""},
        {"CFD start past the data delay",
         [](auto &t) {
             t.data_delay = 3;
             t.event_time = 10;
         },
         TRIGB_CFD_START, 5, 0, 0,
         [](auto &t) {
             // 3 - 5 = -2 is clamped to 0, but event_time still drops by the full 5, from 10 to 5,
             // and not by the 3 the delay could give.
             t.data_delay = 0;
             t.event_time = 5;
         },
         "# Data delay=-2 out of range on chan 2, limiting to 0\n"},
        {"CFD stop past the longest event", nullptr, TRIGB_CFD_STOP, 100, 0, 0,
         [](auto &t) { t.event_time = 127; },
         "# Event Time=130 out of range on chan 2, limiting to 127\n"},
        {"CFD start in variable-width mode",
         [](auto &t) {
             t.enb_variable_width = 1;
             t.variable_width_delay = 4;
         },
         TRIGB_CFD_START, 6, 0, 0,
         [](auto &t) {
             // In variable-width mode both delays move by 6 and event_time stays: 40 - 6 = 34
             // fits, while 4 - 6 = -2 is clamped to 0.
             t.data_delay = 34;
             t.variable_width_delay = 0;
         },
         "# Variable width delay=-2 out of range on chan 2, limiting to 0\n"},
        {"CFD length may be short", nullptr, TRIGB_CFD_WIDTH, 1, 0, 0,
         [](auto &t) { t.event_time = 1; }, ""},
        {"CFD window", nullptr, TRIGB_CFD_WINDOW, 5, 0, 8,
         [](auto &t) {
             // The start moves by 5 and the end by dt2 = 8, so the delay becomes 40 - 5 = 35 and
             // the length 30 - 5 + 8 = 33.
             t.data_delay = 35;
             t.event_time = 33;
         },
         ""},
        {"OTD stop, length unknown",
         [](auto &t) {
             t.over_thres_stretch = 10;
             t.over_thres_trim = 4;
             t.event_time = 60;
         },
         TRIGB_OTD_STOP, 2, 0, 0,
         [](auto &t) {
             // Stretch minus trim must grow by 2, from 10 - 4 = 6 to 12 - 4 = 8; here the stretch
             // takes the whole change.
             t.over_thres_stretch = 12;
             t.over_thres_trim = 4;
         },
         ""},
        {"OTD start moves the delay past its field", nullptr, TRIGB_OTD_START, 25, 0, 0,
         [](auto &t) {
             // 10 + 25 = 35 is clamped to 31, yet stretch minus trim falls by the full 25, from 5
             // - 5 = 0 to 6 - 31 = -25.
             t.over_thres_delay = 31;
             t.over_thres_stretch = 6;
             t.over_thres_trim = 31;
         },
         "# Over Threshold delay 35 is > 31 on chan 2, limiting to 31\n"},
        {"OTD stop with a known length longer than the event", nullptr, TRIGB_OTD_STOP, 0, 40, 0,
         [](auto &t) {
             // With a length of 40 against an event_time of 30 the stretch needed is 30 - 40 =
             // -10. It is replaced by 0 with a warning, and the call still succeeds.
             t.over_thres_stretch = 0;
             t.over_thres_trim = 0;
         },
         "# Warning Channel 2: Overthreshold stretch required to make OTD <= CFD is -10. "
         "Consider changing end thres to make OTD negate sooner\n"
         "# .... Chosing compromise OTD stretch = 0\n"},
        {"fast align beyond its field, on the OTD delay",
         [](auto &t) {
             t.enb_fast_otd = 1;
             t.fast_align = 3;
         },
         TRIGB_FAST_ALIGN, 20, 0, 0,
         [](auto &t) {
             // The value is the new setting, not a step. 20 is cut to 15, so the step really taken
             // is 15 - 3 = 12, and the OTD delay moves back by that much: 10 - 12 = -2, clamped to
             // 0.
             t.fast_align = 15;
             t.over_thres_delay = 0;
         },
         "# Warning: Adjusting fast align on channel 2: change 20 makes delay > 15, limiting to "
         "15\n"
         "# Adjusting fast-align: Over threshold delay=-2 on chan 2 is not possible, limiting to "
         "0\n"},
        {"fast align with the second differential, on the data delay",
         [](auto &t) {
             t.enb_fast_otd = 1;
             t.enb_fast_diff2 = 1;
             t.fast_align = 3;
         },
         TRIGB_FAST_ALIGN, 5, 0, 0,
         [](auto &t) {
             // With the second differential on, the step of 5 - 3 = 2 goes to data_delay, 40 + 2 =
             // 42, and the OTD delay keeps its 10.
             t.fast_align = 5;
             t.data_delay = 42;
         },
         ""},
        {"averaging and scaled end threshold as given", nullptr, TRIGB_END_DIV, 9, 0, 0,
         [](auto &t) { t.scaled_thres_mode = 9; }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Kelvane3_TriggerB t = base_b();
        if (c.before) c.before(t);
        // Copied after `before` and ahead of the call, so `after` has to name only the fields that
        // the change itself touches.
        Kelvane3_TriggerB want = t;
        c.after(want);
        std::string lines;
        ASSERT_EQ(trigger_b_apply(t, 2, c.code, c.value, c.otd_len, c.dt2, limits, lines), 0)
            << lines;
        EXPECT_EQ(lines, c.lines);
        // Comparing the whole record also catches a change to a field that the case does not
        // mention.
        EXPECT_EQ(std::memcmp(&t, &want, sizeof t), 0);
    }
}

TEST(TriggerBRules, RefusalsLeaveTheRecord) {
    // The fast cases are refused because base_b() leaves enb_fast_otd at 0; the same threshold
    // code passes above once that is set.
    const struct {
        int code, value;
        const char *line;
    } cases[] = {
        {TRIGB_ARM_THRES, 1024, "! Threshold 1024 for chan 1 is out of range 0..1023\n"},
        {TRIGB_REARM_THRES, -1, "! Threshold -1 for chan 1 is out of range 0..1023\n"},
        {TRIGB_FAST_ALIGN, 3,
         "! ERROR: Attempt to adjust fast align when dual differential it is not enabled\n"},
        {TRIGB_FAST_ARM_THRES, 3,
         "! ERROR: Attempt to set fast arm threshold when dual differential it is not enabled\n"},
        {TRIGB_FAST_END_THRES, 3,
         "! ERROR: Attempt to set fast end threshold when dual differential it is not enabled\n"},
        {TRIGB_VARIABLE_DELAY, 3,
         "! ERROR: K2_CHANGE_VARIABLE_DELAY not implememtned yet, use CHANGE_CFD STOP|START\n"},
        {17, 3, "! ERROR: Unknown triggerb change 17\n"},
        {0, 3, "! ERROR: Unknown triggerb change 0\n"},
    };
    for (const auto &c : cases) {
        Kelvane3_TriggerB t = base_b();
        std::string lines;
        // Default limits will do, as none of these codes is a separation change.
        EXPECT_EQ(trigger_b_apply(t, 1, c.code, c.value, 0, 0, {}, lines), -1);
        EXPECT_EQ(lines, c.line);
        const Kelvane3_TriggerB b = base_b();
        EXPECT_EQ(std::memcmp(&t, &b, sizeof t), 0) << c.code;
    }
}

TEST(TriggerCRules, ChangesClampsAndRefusals) {
    // The fields the rules change.
    struct Fields {
        // The defaults are the usual starting record, so {} in the table means stretch 5 and trim
        // 5, and an expected record names only what differs from that.
        int sep1 = 0, delay = 0, stretch = 5, trim = 5, min_width = 0;
        bool operator==(const Fields &) const = default;
    };
    // A stop change adds to stretch minus trim, a start change takes from it. Growth uses up the
    // trim first: 3 turns 5/5 into 5/2, and 10 gives 10/0. Shrinking raises the trim up to 15, so
    // a start change of 20 would need a stretch of -5, clamped to 0. When the delay is clamped, 30
    // + 4 to 31, the trim still moves by the full 4, to 9.
    const struct {
        // A minimum width is stored 2 lower and not below 0: 10 gives 8 and 1 gives 0. The range
        // check is on the asked value, so 128 is refused and the old width stays.
        int code, value;
        Fields before, after;
        std::string lines;
        // Left out by the cases that succeed, clamped ones included; a refusal gives -1.
        int rc = 0;
    } cases[] = {
        {TRIGC_OTD_STOP, 3, {}, {.stretch = 5, .trim = 2}, ""},
        {TRIGC_OTD_STOP, 10, {}, {.stretch = 10, .trim = 0}, ""},
        {TRIGC_OTD_START,
         4,
         {.delay = 30},
         {.delay = 31, .stretch = 5, .trim = 9},
         "# Trig-C over Threshold delay 34 is > 31 on chan 0, limiting to 31\n"},
        {TRIGC_OTD_START,
         20,
         {},
         {.delay = 20, .stretch = 0, .trim = 15},
         "# Trig-C over thresh stretch require -5 <0, on chan 0, limiting to 0\n"},
        {TRIGC_OTD_STOP,
         70,
         {},
         {.stretch = 63, .trim = 0},
         "# Trig-C over thresh stretch require 70 > 63, on chan 0, limiting to 63\n"},
        {TRIGC_OTD_START,
         -3,
         {.delay = 1},
         {.delay = 0, .stretch = 5, .trim = 2},
         "# Trig-C  over threshold delay=-2 on chan 0 is not possible, limiting to 0\n"},
        {TRIGC_SEP, 2, {}, {.sep1 = 0}, "# Limiting sep1=0 => separation of 3 for chan 0\n"},
        {TRIGC_SEP, 200, {}, {.sep1 = 127}, "# Limiting max sepation to 127\n"},
        {TRIGC_MIN_WIDTH, 10, {}, {.min_width = 8}, ""},
        {TRIGC_MIN_WIDTH, 1, {.min_width = 5}, {.min_width = 0}, ""},
        {TRIGC_MIN_WIDTH,
         128,
         {.min_width = 5},
         {.min_width = 5},
         "! ERROR: Expected Trigger-C minimum width in range 0..127, not 128\n",
         -1},
        {TRIGC_END_THRES, 1024, {}, {}, "! Threshold 1024 for chan 0 is out of range 0..1023\n", -1},
        {3, 1, {}, {}, "! ERROR: Unknown trigger-C change 3\n", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " value " << c.value);
        Kelvane3_TriggerC t{};
        t.sep1 = c.before.sep1;
        t.over_thres_servo_delay = c.before.delay;
        t.over_thres_servo_stretch = c.before.stretch;
        t.over_thres_servo_trim = c.before.trim;
        t.min_width = c.before.min_width;
        std::string lines;
        EXPECT_EQ(trigger_c_apply(t, 0, c.code, c.value, lines), c.rc);
        EXPECT_EQ(lines, c.lines);
        // A rule that starts to change another field needs it added to Fields, to the copying
        // above and here, or the comparison will not see it.
        const Fields got{t.sep1, t.over_thres_servo_delay, t.over_thres_servo_stretch,
                         t.over_thres_servo_trim, t.min_width};
        EXPECT_TRUE(got == c.after) << got.sep1 << " " << got.delay << " " << got.stretch << " "
                                    << got.trim << " " << got.min_width;
    }
}

} // namespace
