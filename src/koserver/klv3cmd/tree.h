#pragma once
// The `kelvane3` command tree of ko.server and its one-file subtrees, each
// declared here and defined next to its handlers.

#include "lang/parse_tree.h"

// The root row `kelvane3` leads here; the subtrees of the folders below
// declare their tables in <folder>/<folder>_tree.h.
extern PARSE_TREE kelvane3_tree[];

// `kelvane3 dtc`: dead-time correction (dtc_cmds.cpp).
extern PARSE_TREE kelvane3_dtc_tree[];

// `kelvane3 cshare`: charge-sharing detection and trigger routing
// (cshare_cmds.cpp).
extern PARSE_TREE kelvane3_cshare_tree[];
// `kelvane3 net-opt`: interfaces, interrupts and CPUs of the network
// optimisation (net_opt_cmds.cpp).
extern PARSE_TREE kelvane3_net_opt_tree[];
// `kelvane3 adc-board` and `kelvane3 lmk61e2`: ADC board gains, offsets and
// terminations, and the LMK61E2 clock synthesiser
// (adc_board_cmds.cpp).
extern PARSE_TREE kelvane3_adc_board_tree[];
extern PARSE_TREE kelvane3_lmk61e2_tree[];
// `kelvane3 fan-cont` and `kelvane3 sys-log`: the cards' temperature
// controllers and fans, and the system monitor logger
// (fan_cmds.cpp).
extern PARSE_TREE kelvane3_fan_tree[];
extern PARSE_TREE kelvane3_sys_log_tree[];
// `kelvane3 ipxr`: the internal time frame generators
// (ipxr_cmds.cpp).
extern PARSE_TREE kelvane3_ipxr_tree[];
