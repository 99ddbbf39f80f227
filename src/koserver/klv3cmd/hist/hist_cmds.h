#pragma once
// The histogram commands of the `kelvane3` tree (the `hist` subtree and
// `open-mca`) and the operations of the MCA data handles.

#include "lang/parse_tree.h"

// `kelvane3 hist`.
extern PARSE_TREE kelvane3_histogram_tree[];

// `kelvane3 open-mca`: the plain, dead-time corrected, diagnostic or
// calibration histograms of a system as a unified handle.
inline constexpr char kOpenMcaArgs[] = "%d diag dtc calib = %d";
int kelvane3_open_histogram(int quals, int cn, int path);
