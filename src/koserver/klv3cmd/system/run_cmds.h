#pragma once
// The `kelvane3` commands that run a system: the output format, the run
// start (with the scope data read back), the scope data read alone and the
// progress monitor.  Their signatures are shared with the table rows
// (klv3cmd/tree.cpp).

inline constexpr char kKlv3StartArgs[] = "%d + %d read pause no-set = %d";
inline constexpr char kKlv3ReadScopeDataArgs[] = "%d %d test = %d";
inline constexpr char kKlv3FormatRunArgs[] =
    "%d %d + %d aux1-none aux1-top aux1-bot aux1-pileup aux1-cshare %d nbits-aux4 nbits-aux6 "
    "nbits-aux8 nbits-aux10 nbits-aux12 nbits-aux14 nbits-aux16 pileup-reject  aux-width "
    "aux-rst-start-adc aux-neb-rst-adc aux-neb-rst-rst-start-adc aux-rst-and-time "
    "aux-neb-rst-time aux-neb-rst-timex8 good-grade %d sub-frames %d ts-divide %d list-mode %s  "
    "cshare-mark cshare-delete = %d";
inline constexpr char kKlv3CheckProgressArgs[] = "%d busy once num-t %d = %d";

int kelvane3_start(int quals, int cn, int path, int card);
int kelvane3_read_scope_data(int quals, int cn, int path, int card);
int kelvane3_format_run_simple(int quals, int cn, int path, int chan, int nbits_eng);
int kelvane3_check_progress(int quals, int cn, int path);
