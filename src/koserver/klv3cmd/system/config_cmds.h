#pragma once
// The `kelvane3` commands that open and set up a system: configuration, the
// debug level, clocks, the run mode, scope threading, the settings check,
// the Kelvane3 Mini's diagnostic histogrammer and the card processors'
// debug levels.  Their signatures are shared with the table rows
// (klv3cmd/tree.cpp, the `dma` subtree) so that the handlers derive their
// qualifier bits from the very strings the parser reads.

inline constexpr char kKlv3ConfigArgs[] =
    "%d %d %d baseIP %s basePort %d baseMAC %s nchan %d no-create modname %s debug verbose "
    "no-udp no-init passive send-scalars send-hist-list send-hist-frames dummy3 dummy3m dummy4 "
    "= %d";
inline constexpr char kKlv3SetDebugArgs[] = "%d %d + %d = %d";
inline constexpr char kKlv3SetupClocksArgs[] =
    "%d %d xtal int ext fpga adc-cdcm61004 adc-lmk61e2 mp-cdcm61004 mp-lmk61e2 master no-dither "
    "stage1-only no-check tp-enb %d dis-over-temp shutdown0 shutdown123 shutdown4 shutdown5678 "
    "shutdown1 shutdown2 shutdown3 shutdown5 shutdown6 shutdown7 shutdown8 shutdown9 adc-del %d "
    "fpga-del %d ts-sync-run = %d";
inline constexpr char kKlv3SetRunModeArgs[] =
    "%d playback scope-mode no-scaler no-hist diag-hist circ-buffer = %d";
inline constexpr char kKlv3SetThreadingArgs[] = "%d scope = %d";
inline constexpr char kKlv3CheckSettingsArgs[] = "%d + %d = %d";
inline constexpr char kKlv3SetupDiagArgs[] = "%d on all = %d";
inline constexpr char kKlv3SetPpcDebugArgs[] = "%d %d ppc1 ppc2 quiet sparse normal verbose = %d";

int kelvane3_config(int quals, int cn, int ncards, int num_tf, int card_index);
int kelvane3_set_debug(int quals, int cn, int path, int level, int burst);
int kelvane3_setup_clocks(int quals, int cn, int path, int card);
int kelvane3_set_run_mode(int quals, int cn, int path);
int kelvane3_set_multi_threading(int quals, int cn, int path);
int kelvane3_check_settings(int quals, int cn, int path, int chan);
int kelvane3_setup_diag(int quals, int cn, int path);
int kelvane3_set_ppc_debuglevel(int quals, int cn, int path, int card);
