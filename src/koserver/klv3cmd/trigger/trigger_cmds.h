#pragma once
// The change engines of the trigger-B and trigger-C records, the public
// face the calibration commands use: one setting of one channel (or of
// every channel, chan -1) changed by read, modify and write, each value held
// to its hardware field with a "# " line on session `cn`, every refusal
// answered with one "! " line.  `what` is a change code of
// klv3/card/kelvane3_trigger_rules.h; `otd_len` the over-threshold length measured
// with the current settings (0 or less when unknown); `dt2` the end of the
// CFD window of trigger-B code 20; `first_of_pair` is accepted and unused.
// Result 0, -1, or the library's code.
//
// Libraries do not include this header: the calibration handlers call the
// engines, or hand them to their library routines as functions.

int kelvane3_trigger_b_change(int cn, int path, int chan, int what, int value, int otd_len,
                              int dt2);
int kelvane3_trigger_c_change(int cn, int path, int chan, int what, int value, int otd_len,
                              int first_of_pair);
