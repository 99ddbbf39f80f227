#pragma once
// The `file` command set: VKM header files and the run index.  (The rows
// that open and close local files as unified handles come first in the
// table when they land.)

#include "lang/parse_tree.h"

#include <optional>
#include <string>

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

extern PARSE_TREE file_tree[];
