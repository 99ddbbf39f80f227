#pragma once
// VKM header files: a small text file that lists the binary data files of
// one acquisition (SAXS detector, calibration channels, WAXS detector,
// frame times) with their sizes, byte order and detector types.  Headers
// are named xnn000.mdd from a per-letter sequence kept in the binary index
// "<dir>/<letter>INDEX.NDX", and each numbered header adds an entry to the
// run log "<dir>/<letter>INFO.LOG".  Files are written locally or on another
// machine by FTP.

#include "common/line_report.h"

#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Defaults of write-vkm-header, one set per process, zero at start.
struct vkm_header_defaults {
    int saxs_det;
    int saxs_disp;
    int waxs_det;
    int waxs_disp;
    int cal_chan;
    int cal_chan_disp;
    char title[82]; // extra title text, at most 80 characters
};
extern vkm_header_defaults vkm_defaults;

// The set-up summary of the PXR time frame generator (filled by its set-up
// commands; empty otherwise): its lines up to the first empty one go into
// each run log entry.
inline constexpr int PXR_SUMMARY_LINES = 12;
inline constexpr int PXR_SUMMARY_WIDTH = 100;
extern char pxr_summary[PXR_SUMMARY_LINES][PXR_SUMMARY_WIDTH + 1];

// The display type of a detector code from its top four bits (1:
// 0x10000000, 2: 0x30000000); nullopt for any other class.
std::optional<int> vkm_display_of(int code);

// '1'..'9' for January to September, 'A', 'B', 'C' for October to December.
char vkm_month_char(int month);

// True for a base name of the form xnn000.mdd (10 characters, a letter
// first, "000." at the fourth to seventh characters).
bool vkm_valid_header_name(std::string_view base);

// The data file name of a header name: first letter in upper case, sixth
// character `kind` ('1' SAXS, '2' calibration, '3' WAXS, '4' frame times).
std::string vkm_data_name(std::string_view header_name, char kind);

// The 8 bytes of an index file: the number in machine order, the month
// character, two-digit day, a zero byte.
std::array<char, 8> vkm_index_bytes(int seq, char month, int day);

// What one header describes.
struct VkmLayout {
    int frames = 0;
    int saxs_pixels = 0, saxs_rasters = 0;
    int waxs_pixels = 0, waxs_rasters = 0;
    int cal_channels = 0;
    bool intel = false;
    bool time_v1 = false;
    int saxs_code = 0, saxs_disp = 0;
    int waxs_code = 0, waxs_disp = 0;
    int cal_code = 0, cal_disp = 0;
};

// One data file named in a header: the variable suffix (".saxs", ".calib",
// ".waxs", ".time") and the file name.
struct VkmDataFile {
    std::string var_suffix;
    std::string name;
};

// The lines of a header (each ended by `eol`) and the data files it names.
std::vector<std::string> vkm_header_lines(const std::string &header_name, const VkmLayout &layout,
                                          const std::string &comment,
                                          const std::vector<std::string> &extra,
                                          const std::string &title, const std::tm &tm,
                                          const char *eol, std::vector<VkmDataFile> *files);

// The lines of one run log entry.
std::vector<std::string> vkm_log_lines(const std::string &header_name, const std::string &comment,
                                       const std::tm &tm, const char *eol);

// One request of write-vkm-header (qualifiers already decoded).
struct VkmRequest {
    std::string target; // header path, or with `first` the directory
    int frames = 0;
    std::string comment;
    std::optional<int> saxs_x, saxs_y, waxs_x, waxs_y;
    int calib = 0;
    bool query = false;
    std::string machine, user, password; // FTP when machine is set; password base64
    char first = 0;                      // letter, or 0
    bool over = false, intel = false, time_v1 = false;
    std::optional<int> saxs_det, waxs_det, cal_det;
    std::vector<std::string> extra; // the extra lines given, in order
    std::time_t now = 0;            // 0: the current time
};

struct VkmResult {
    std::optional<std::string> name; // the command's result
    std::vector<VkmDataFile> files;  // data files written into the header
};

// Writes one header (and with `first` the index and the run log); error
// lines go to `rep`.
VkmResult vkm_write_header(const ko::LineReport &rep, const VkmRequest &req);
