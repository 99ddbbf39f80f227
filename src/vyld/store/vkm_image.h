#pragma once
// VKM files as images: a small text header file lists binary data files of
// 32-bit floats with their shapes; each data file becomes a chain of frame
// images.  The images keep what they read until their windows are evicted.
//
// GUI thread only.

#include "vyld/store/image.h"

struct MainWin;

inline constexpr int VKM_MAX_DFILES = 100;
inline constexpr int VKM_NAME_LEN = 2048;

struct vkm_image {
    int num_x, num_y, num_t;
    int endian; // 1: little-endian data
    int ind5, ind6, ind7, ind8, ind9;
    int more; // 0: the last data file
    char name[VKM_NAME_LEN];
};

struct VKM_HEADER {
    char text1[82], text2[82];
    vkm_image dfile[VKM_MAX_DFILES];
    int num_dfile;
    // The data file whose name has "001", "002", "003" or "004" as its 4th
    // to 6th characters, or -1.
    int saxs_dfile, cal_dfile, waxs_dfile, time_dfile;
    float single_col_time[1024], col_time[1024];
};

// File menu "Open VKM file": -1 when cancelled, else vkm_open's result.
int vkm_open_command(MainWin *mwp);
// Opens the data files of the header that `name` belongs to (all of them
// for the header itself, else the one named); shows each when the low 16
// bits of `display` are positive (1: graphs).  0, or -1 after a message.
int vkm_open(const char *name, MainWin *mwp, int display);
// One data file: the first frame's image number, or -1.
int vkm_defimg(const char *full_name, int num_x, int num_y, int num_t, int intel_order);
// 0, or -1 after a message; the last two arguments are not used.
int read_vkm_header(const char *fname, VKM_HEADER *header, int del_last_cycle, int override_cycles);
