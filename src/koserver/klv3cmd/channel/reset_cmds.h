/*
 * Supplies the argument signatures of the channel commands and declares the functions that carry
 * them out. Each signature lists the keywords in order, and that order fixes the bit a keyword has
 * in quals and the index of its argument in Qualifier. The command sources derive both from these
 * same strings at compile time, so parser and handler agree as long as both use them. A handler
 * gets the keyword mask first, then cn for its messages, then path and chan.
 */
#pragma once
// The `kelvane3` commands of the reset, glitch, reset-crosstalk, servo and
// crosstalk-correction stages.  The signatures are shared with the rows.

inline constexpr char kKlv3SetResetCorrArgs[] =
    "%d %d %d delay %d req-thres %d extend %d tail-sub  binary swap from-local-file %s "
    "from-remote-file %s on %s user %s password %s from-module %s header %s zero  = %d";
inline constexpr char kKlv3SetResetDetArgs[] =
    "%d %d sep %d diff-thres %d data-delay %d sum2 sum4 fixed %d diff %d level %d hold-off %d "
    "long-hold-off %d = %d";
inline constexpr char kKlv3SetGlitchArgs[] =
    "%d %d glitch-time %d glitch-thres %d pre-time %d long-diff mask-glitch-event "
    "count-glitch-time re-trig %d mask-bog-event %d bge-stretch %d sum2 sum4 sep %d force-event "
    "global-edge global-level bge-extend short-padding bge-lookahead = %d";
inline constexpr char kKlv3SetGlitchStretchArgs[] = "%d %d + %d from-trig = %d";
// Keep c0 to c15 adjacent and in order: the handler turns them into a channel mask by position.
inline constexpr char kKlv3SetRstXtkArgs[] =
    "%d %d + %d edge pre-time %d c0 c1 c2 c3 c4 c5 c6 c7 c8 c9 c10 c11 c12 c13 c14 c15 = %d";
// Keep the ten keywords from fifo1-reset to sub-discard-late adjacent and in order, with
// discard-off ahead of them, since their bits are shifted out of quals as one group.
inline constexpr char kKlv3SetXtkCorrArgs[] =
    "%d %d + %d %d %d %d servo-delete coinc-w4 coinc-w6 coinc-w8 coinc-min-eng %d "
    "servo-delete-b servo-delete-c servo-max-delete %d disable-split servo-pre-time %d "
    "discard-off fifo1-reset fifo2-reset sub-discard sub-skip mid-discard noise-discard "
    "check-eng-top order-events mid-discard-late sub-discard-late delete-corrected servo-stretch "
    "%d extra-advance %d extra-stretch %d = %d";
inline constexpr char kKlv3SetServoArgs[] =
    "%d %d div-512 div-1k div-4k div-16k div-32k div-64k div-128k div-256k stretch %d pre-gap %d "
    "mask-glitch pwl-64 pwl-128 pwl-256 pwl-512 pwl-mon test err-limit %d  cal-x1 cal-x2 cal-x4 "
    "cal-x8 clear-on-upd acc-on-upd grad-limit %d glob-adj-size %d glob-adj-posn %d "
    "glob-adj-div %d adc-top4 glitch-as-reset stretch-time mask-glob-glitch = %d";
inline constexpr char kKlv3SetServo2Args[] =
    "%d %d restart-on-run otd-servo reset-stretch %d dither %d len-128 len-256 len-512 len-1024 "
    "short-4 short-8 short-16 short-32 short-64 short-128 short-256 reset-pre %d gr-pre-time %d "
    "gr-stretch %d = %d";

int kelvane3_set_reset_corr(int quals, int cn, int path, int chan, int stretch);
int kelvane3_set_reset_det(int quals, int cn, int path, int chan);
int kelvane3_set_glitch(int quals, int cn, int path, int chan);
int kelvane3_set_glitch_stretch(int quals, int cn, int path, int chan, int stretch);
int kelvane3_set_rst_xtk(int quals, int cn, int path, int chan, int stretch);
int kelvane3_set_xtk_corr(int quals, int cn, int path, int chan, int len, int pre_samples,
                          int min_eng, int max_delete);
int kelvane3_setup_servo(int quals, int cn, int path, int chan);
int kelvane3_setup_servo2(int quals, int cn, int path, int chan);
