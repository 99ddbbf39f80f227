#pragma once
// The calibration rows of `kelvane3 playback`: sub-frame test data
// generated and checked, the random-access read checks and the library's
// generator.  Their signatures, shared by the table rows
// (playback_cmds.cpp) and the handlers.

inline constexpr char kPlaybackGenSubFramesArgs[] =
    "%d %d %s %s min-hgt %g max-hgt %g vary-hgt %g sine %g sub-frames %d ts-divide %d min-sep %d "
    "max-sep %d rand %g num-tf %d quantised fixed-ts %d sync-on-zero no-pileup cycles %d mod-rate "
    "%g reset-width %d = %d";
inline constexpr char kPlaybackCheckSubFramesArgs[] =
    "%d %d %s first-chan %d last-chan %d num-tf %d mca scalars = %d";
inline constexpr char kPlaybackCheckSfReadArgs[] = "%d num-tf %d = %d";
inline constexpr char kPlaybackGenLibArgs[] =
    "%d %d marker-chan %d marker-fixed %d fixed-num-sf %d divisor %d divisor-num-sf %d full-frame "
    "%d marker-width %d lin-height height %g period %d ff-chan %d ff-width %d front-porch %d "
    "back-porch %d first-fp %d num-frames %d reset-time %d omit-last-sync cal rise10 lin-rate "
    "tri-rate min-sep %d max-sep %d = %d";

int kelvane3_playback_generate_module_sf(int quals, int cn, int path, int card, const char *shape,
                                         const char *root);
int kelvane3_playback_check_module_sf(int quals, int cn, int path, int card, const char *root);
int kelvane3_pb_check_sf_scalar_read(int quals, int cn, int path);
int kelvane3_pb_check_sf_mca_read(int quals, int cn, int path);
int kelvane3_playback_gen_lib(int quals, int cn, int path, int card);
