// Correction tables: word coding, width-dependent rows, files and regions.

#include "calib/common/calib_tables.h"

#include "calib/common/calib_common.h"
#include "common/stdio_file.h"
#include "common/string_printf.h"
#include "common/user_file.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace ko::calib {

namespace {

// Table words are 18-bit two's complement in the electronics.
constexpr std::uint32_t kWordMask = 0x3FFFFu;
// Bit 17 is the sign bit of an 18-bit word, and subtracting the range of 2^18 turns a masked word
// that has it set into its negative value.
constexpr std::uint32_t kWordSign = 0x20000u;
constexpr std::int32_t kWordRange = 0x40000;
// A full table, and the width-dependent row made from it: its first
// entries as they are, the rest of the table at a quarter of the
// resolution (the mean of four), and a closing 0.
constexpr std::size_t kFullTable = 1024;
constexpr std::size_t kWidthRow = 512;
// The 256 entries after these hold the means, and 256 groups of four cover all 1024 entries of the
// full table.
constexpr std::size_t kKeptEntries = 256;

} // namespace

std::int32_t table_word(double scaled) {
    // This test has to come first: every comparison with NaN is false, so it would slip past both
    // limits into a conversion whose result is undefined.
    if (std::isnan(scaled)) return 0;
    // Limits first: a value beyond them (infinite included) never reaches
    // the conversion.
    if (scaled >= kTableMax) return kTableMax;
    if (scaled <= -kTableMax) return -kTableMax;
    // With 131072 as 1.0, 0.5 arrives as 65536 and stays so, while -0.9 becomes 0.
    return static_cast<std::int32_t>(std::trunc(scaled));
}

std::int32_t table_read_back(std::uint32_t word) {
    const std::uint32_t v = word & kWordMask;
    // For example 0x3FFFF gives 262143 - 262144 = -1, and 0x1FFFF stays 131071.
    return v & kWordSign ? static_cast<std::int32_t>(v) - kWordRange : static_cast<std::int32_t>(v);
}

void width_row(std::span<const std::int32_t> t, std::span<std::int32_t> row) {
    // Spans that are too short leave the row untouched, with no error line.
    if (t.size() < kFullTable || row.size() < kWidthRow) return;
    for (std::size_t i = 0; i < kKeptEntries; ++i) row[i] = t[i];
    // The means start again from entry 0, over the whole table.
    for (std::size_t k = 0; k < kWidthRow - kKeptEntries; ++k) {
        // The sum is taken in 64 bits because four 32-bit entries could overflow 32 bits.
        const std::int64_t s = std::int64_t{t[4 * k]} + t[4 * k + 1] + t[4 * k + 2] + t[4 * k + 3];
        // Division rounds toward zero, so a sum of -7 gives -1; an arithmetic shift would give -2.
        row[kKeptEntries + k] = static_cast<std::int32_t>(s / 4);
    }
    // This replaces the mean of entries 1020..1023, so it must follow the loop.
    row[kWidthRow - 1] = 0;
}

bool table_geometry(int cn, int path, int chan, int region, int &num_t, int &num_width) {
    // The single-table geometry is put in place before the query, so it stands wherever the call
    // leaves a value unchanged.
    num_t = 1024;
    num_width = 1;
    const int rc = klv3_has_lead_tail_corr_width(path, chan, region, &num_t, &num_width);
    if (rc < 0) {
        sv_printf(cn, "! ERROR: Cannot read table geometry of chan %d: %s\n", chan,
                  klv3_get_error_message());
        return false;
    }
    return true;
}

std::string table_file_name(const std::string &root, int chan) {
    return ko::string_printf("%s_%02d.dat", root.c_str(), chan);
}

std::string width_time_file_name(const std::string &root, int chan) {
    return ko::string_printf("%s_width_time_%02d.dat", root.c_str(), chan);
}

namespace {

// Both write_words_file overloads end here; data must hold n words of 4 bytes each.
bool write_raw(int cn, const std::string &file, const void *data, std::size_t n) {
    ko::replacement_file out(file.c_str());
    std::FILE *f = out.stream("wb");
    if (!f) {
        sv_printf(cn, "! ERROR: Cannot open output file %s: %s\n", file.c_str(), out.why().c_str());
        return false;
    }
    // The commit is tried only after all n words were accepted, and its result counts too, since
    // buffered data can still fail to reach the disk.
    if (std::fwrite(data, 4, n, f) != n || !out.commit()) {
        // errno is kept at once, because the calls that build the message may change it.
        const int e = errno;
        sv_printf(cn, "! ERROR writing file %s: %s\n", file.c_str(),
                  out.why().empty() ? ko::user_file_detail::reason(e) : out.why().c_str());
        return false;
    }
    return true;
}

const char *region_name(int region) {
    switch (region) {
    case kRegionEventTail:
        return "event tail BRAM";
    case kRegionServoTail:
        return "servo tail BRAM";
    case kRegionEventLead:
        return "event lead BRAM";
    default:
        // A null name makes write_table_region report the region by its number.
        return nullptr;
    }
}

} // namespace

bool write_words_file(int cn, const std::string &file, std::span<const std::uint32_t> words) {
    return write_raw(cn, file, words.data(), words.size());
}

bool write_words_file(int cn, const std::string &file, std::span<const std::int32_t> words) {
    return write_raw(cn, file, words.data(), words.size());
}

bool write_table_region(int cn, int path, int chan, int region,
                        std::span<const std::int32_t> words) {
    std::vector<std::uint32_t> w(words.size());
    // The bit patterns are copied unchanged, so -1 is passed on as 0xFFFFFFFF; table_read_back
    // drops the bits above 17 again.
    std::memcpy(w.data(), words.data(), 4 * words.size());
    if (klv3::card::write_chan_table(path, chan, region, 0, w.data(), static_cast<int>(w.size())) >=
        0)
        return true;
    if (region == kRegionWidthTime)
        sv_printf(cn, "! Error writing Width Time LUT chan %d : %s\n", chan,
                  klv3_get_error_message());
    else if (const char *name = region_name(region))
        sv_printf(cn, "! Error writing %s, chan %d : %s\n", name, chan, klv3_get_error_message());
    else
        sv_printf(cn, "! Error writing region %d, chan %d : %s\n", region, chan,
                  klv3_get_error_message());
    return false;
}

} // namespace ko::calib
