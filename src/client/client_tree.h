#pragma once
// The sub-server commands: `client` (open, check, list, redefine and close
// the links) and `send` (one command line to one named sub-server, its
// result returned or kept in a script variable), and the stepper motors of
// the motor sub-server (`motor`).

#include "lang/parse_tree.h"

extern PARSE_TREE clients_tree[];
extern PARSE_TREE send_tree[];
extern PARSE_TREE motor_tree[];
