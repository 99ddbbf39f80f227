#pragma once
// The sub-server commands: `client` (open, check, list, redefine and close
// the links) and `send` (one command line to one named sub-server, its
// result returned or kept in a script variable), and the stepper motors of
// the motor sub-server (`motor`).

#include "lang/parse_tree.h"

extern PARSE_TREE clients_tree[];
extern PARSE_TREE send_tree[];
extern PARSE_TREE motor_tree[];

// Moves stepper motor `motor` (0..15) to the absolute position `posn` on the
// motor sub-server, watching for the operator's stop; the move's result, or
// -1 after an error line.
int motor_move_to(int quals, int cn, int motor, int posn);
