// The `file` command set: open and close local files as unified handles,
// then the VKM header and run index rows of the files library.

#include "koserver/files/file_tree.h"

#include "koserver/files/file_cmds.h"
#include "koserver/files/file_open_cmds.h"

// clang-format off
PARSE_TREE file_tree[] = {
    PT_COMMAND("open", "Open file for unified read", "File name/width (pixels)/height (pixels)/time frames (not detfile)/Open a det file/ascci file (1col or row== image row)/Raw 32 bit int file/Raw 32 bit float file/ASCII file vy format file col == image row/Convert ASCII into doubles", file_open_args, file_open),
    PT_COMMAND("close", "close the handle to this image", "file handle", "%d = %d", file_close),
    PT_COMMAND("write-vkm-header", "Write VKM header file", "Header file name or path with First letter/Number of time frames/Comment line/SAXS pixels/SAXS rasters/WAXS pixels/WAXS rasters/Calibration Channels/Query Current state of index file/FTP to machine/User ID/Password/Specify First letter (returns next seq number)/Variable to store file names/Overwrite existing files/Intel Byte Order/Override saxs detector type index/Override WAXS detector type index/Override Cal chan detector type/Write Version 1 (8 row) time File/Extra line 0 to add/Extra line 1 to add/Extra line 2 to add/Extra line 3 to add/Extra line 4 to add/Extra line 5 to add/Extra line 6 to add/Extra line 7 to add/Extra line 8 to add/Extra line 9 to add", kWriteVkmArgs, write_vkm_header),
    PT_COMMAND("vkm-default-saxs-det", "Set default SAXS detector type for write-vkm-header", "Specify integer code or/Unknown 1-d Position sensitive detector/Unknown 2-d PSD/None standard Delayline detector/Standard QM Delay line Quadrant/Standard QM Delayline area/ZAVEL1 area with 128x128 channels/zavel2 Quadrant with 128 channels/ZAVEL2 Area with 128x128 channels/Unknown QOV type detector/QOVSAXS with 512 channels", kSaxsDetArgs, vkm_default_saxs_det),
    PT_COMMAND("vkm-default-waxs-det", "Set default WAXS detector type for write-vkm-header", "Specify integer code or/Unknown 1-d Position sensitive detector/Unknown 2d PSD/None standard Delayline detector/Standard QM Delayline area/ZAVEL2 curved with 128 channels/ZAVEL2 Area with 128x128 channels/Unknown QOV type detector/ZEVUZOR with 512 channels", kWaxsDetArgs, vkm_default_waxs_det),
    PT_COMMAND("vkm-default-cal-chan", "Set default Calibration Channel detector type for write-vkm-header", "Specify integer code or/Unknown Calibration channel/MZ417 32 channel 24 bit scaler/MZ417 16 channel 32 bit/PXR2 time frame generator", kCalChanArgs, vkm_default_cal_chan),
    PT_COMMAND("vkm-default-saxs-serial", "Set default SAXS detector type serial number for write-vkm-header", "Serial number 0..255", kSerialArgs, vkm_default_saxs_serial),
    PT_COMMAND("vkm-default-waxs-serial", "Set default WAXS detector type serial number for write-vkm-header", "Serial number 0..255", kSerialArgs, vkm_default_waxs_serial),
    PT_COMMAND("vkm-title", "Set additonal title info for first title line", "Title Info", kTitleArgs, vkm_title),
    PT_COMMAND("get-next-index", "Get next file index from specified dir and update log file", "Dir name to index file/Comment line 1/Comment line 2/Comment line 3/Query Current state of index file/FTP to machine/User ID/Password/Variable to store index number/Set Index number (higher than current) for next file number/Create a comment of filename of form <index>_<file_suffix>/Add automatic status from wevq system name/Append comments to log file and return the CURRENT index/Set a file name prefix and store it with the index/Set Number of digits/Variable name to retrieve file prefix/Use global variable for any variable set./Variable to return FULL filename./Set the append flag if the value is != 0 (easier to use in loop)/Write script name in log file/Save script into specified directory/", kNextIndexArgs, get_next_index),
    PT_END,
};
// clang-format on
