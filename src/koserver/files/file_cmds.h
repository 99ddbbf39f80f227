#pragma once
// Handlers of the `file` command set for VKM header files and the run
// index.  The table `file_tree` itself is defined with the rows that open
// and close local files as unified handles (file_open_cmds.h),
// which come first; the rows of these handlers use the signatures below.

#include "lang/parse_tree.h"

#include <optional>
#include <string>

// Argument signatures of the rows; the handlers' qualifier bits are
// derived from them.
inline constexpr char kWriteVkmArgs[] =
    "%s %d + %s saxs-x %d saxs-y %d waxs-x %d waxs-y %d calib %d query on %s user %s password %s "
    "first %s var %s over intel saxs-det %d waxs-det %d cal-det %d time-v1 extra0 %s extra1 %s "
    "extra2 %s extra3 %s extra4 %s extra5 %s extra6 %s extra7 %s extra8 %s extra9 %s = %s";
inline constexpr char kSaxsDetArgs[] =
    "+%d psd-1d psd-2d delay-line-other delay-line-quad delay-line-area zavel1-area128x128 "
    "zavel2-quad128 zavel2-area128x128 qov-other qovsaxs512 = %d";
inline constexpr char kWaxsDetArgs[] =
    "+%d psd-1d psd-2d delay-line-other delay-line-area zavel2-curved128 zavel2-area128x128 "
    "qov-other zevuzor512 = %d";
inline constexpr char kCalChanArgs[] = "+%d unknown mz417-24 mz417-32 pxr2 = %d";
inline constexpr char kSerialArgs[] = "%d = %d";
inline constexpr char kTitleArgs[] = "%s = %d";
inline constexpr char kNextIndexArgs[] =
    "%s + %s %s %s query on %s user %s password %s var %s set %d file-suffix %s wevq %s append "
    "set-prefix %s set-digits %d get-prefix %s global get-fname %s append-if %d script-name "
    "save-script %s = %d";

std::optional<std::string> write_vkm_header(int quals, int cn, const char *target, int frames,
                                            const char *comment);
int vkm_default_saxs_det(int quals, int cn, int code);
int vkm_default_waxs_det(int quals, int cn, int code);
int vkm_default_cal_chan(int quals, int cn, int code);
int vkm_default_saxs_serial(int quals, int cn, int serial);
int vkm_default_waxs_serial(int quals, int cn, int serial);
int vkm_title(int quals, int cn, const char *title);
int get_next_index(int quals, int cn, const char *dir, const char *comment1, const char *comment2,
                   const char *comment3);

// The name of the script now running (its local "0"), or empty.
std::string running_script_name();
