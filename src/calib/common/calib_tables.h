#pragma once
// Correction tables of the channels: the 18-bit word coding shared by the
// event tail, servo tail, event lead and crosstalk signature tables (131072
// standing for 1.0, limited to -131071..131071), the width-dependent rows,
// the geometry of a channel's tail and lead regions, and the writers of the
// table files ("%s_%02d.dat", raw host-order words) and register regions,
// each failure reported on session cn with the table's own line.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ko::calib {

// Register regions of the tables.
inline constexpr int kRegionEventTail = 5;
inline constexpr int kRegionServoTail = 9;
inline constexpr int kRegionEventLead = 10;
inline constexpr int kRegionWidthTime = 11;
inline constexpr int kRegionXtkMap = 12;
inline constexpr int kRegionXtkShape = 13;

inline constexpr std::int32_t kTableOne = 131072; // 1.0
inline constexpr std::int32_t kTableMax = 131071;

// A value (1.0 = 131072 already applied) as a table word: truncated toward
// zero, then limited to -131071..131071; an infinite value takes its
// limit, and a value that is not a number (0 / 0) is 0.
std::int32_t table_word(double scaled);
// The value of a word read back from a region: its low 18 bits, sign
// extended from bit 17.
std::int32_t table_read_back(std::uint32_t word);

// The 512-entry width-dependent row of a 1024-entry table: entries 0..255
// as they are, then the means of groups of 4 (integer, toward zero), the
// last entry 0.  `t` holds at least 1024 entries, `row` at least 512.
void width_row(std::span<const std::int32_t> t, std::span<std::int32_t> row);

// The geometry of region 5 (tail) or 10 (lead) of a channel: one table of
// 1024 entries (num_width 1) or 16 rows of 512.  False after a "! " line.
bool table_geometry(int cn, int path, int chan, int region, int &num_t, int &num_width);

// "%s_%02d.dat" (root, chan).
std::string table_file_name(const std::string &root, int chan);
// "%s_width_time_%02d.dat" (root, chan).
std::string width_time_file_name(const std::string &root, int chan);

// Writes the words to `file` (created or truncated), raw in host order:
// false after "! ERROR: Cannot open output file %s" or "! ERROR writing
// file %s".
bool write_words_file(int cn, const std::string &file, std::span<const std::uint32_t> words);
bool write_words_file(int cn, const std::string &file, std::span<const std::int32_t> words);

// Writes a channel's table into its region at offset 0: false after the
// region's line ("! Error writing event tail BRAM, chan %d : %s", ...).
bool write_table_region(int cn, int path, int chan, int region,
                        std::span<const std::int32_t> words);

} // namespace ko::calib
