// Crosstalk maps: fixed layouts and the editing of the maps in region 12.

#include "calib/xtalk/xtk_map.h"

#include "calib/common/calib_common.h"
#include "calib/common/calib_tables.h"
#include "calib/common/channel_range.h"
#include "common/string_printf.h"
#include "datamod/module_rows.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <vector>

// clang-format off
const std::int8_t kelvane3_brask19_map[19][16] = {
    {-1, -1,  3,  4,  1, -1,  7,  8,  9,  5,  2, -1, -1, -1, -1, -1},
    {-1,  0,  4,  5,  2, -1,  3,  8,  9, 10,  6, -1, -1, -1, -1, -1},
    {-1,  1,  5,  6, -1, -1,  0,  4,  9, 10, 11, -1, -1, -1, -1, -1},
    {-1, -1,  7,  8,  4,  0, 12, 13,  9,  5,  1, -1, -1, -1, -1, -1},
    { 0,  3,  8,  9,  5,  1,  7, 12, 13, 14, 10,  6,  2, -1, -1, -1},
    { 1,  4,  9, 10,  6,  2,  0,  3,  8, 13, 14, 15, 11, -1, -1, -1},
    { 2,  5, 10, 11, -1, -1,  1,  4,  9, 14, 15, -1, -1, -1, -1, -1},
    {-1, -1, -1, 12,  8,  3, 16, 13,  9,  4,  0, -1, -1, -1, -1, -1},
    { 3,  7, 12, 13,  9,  4, 16, 17, 14, 10,  5,  1, -1, -1, -1, -1},
    { 4,  8, 13, 14, 10,  5,  1,  0,  3,  7, 12, 16, 17, 18, 15, 11},
    { 5,  9, 14, 15, 11,  6,  1,  4,  8, 13, 17, 18, -1, -1, -1, -1},
    { 6, 10, 15, -1, -1, -1,  2,  5,  9, 14, 18, -1, -1, -1, -1, -1},
    { 7, -1, -1, 16, 13,  8, 17, 14,  9,  4,  3, -1, -1, -1, -1, -1},
    { 8, 12, 16, 17, 14,  9, 18, 15, 10,  5,  1,  0, -1, -1, -1, -1},
    { 9, 13, 17, 18, 15, 10,  4,  8, 12, 16, 11,  6,  5, -1, -1, -1},
    {10, 14, 18, -1, -1, 11,  6,  5,  9, 13, 17, -1, -1, -1, -1, -1},
    {12, -1, -1, -1, 17, 13, 18, 14,  9,  8,  7, -1, -1, -1, -1, -1},
    {13, 16, -1, -1, 18, 14, 15, 10,  9,  8, 12, -1, -1, -1, -1, -1},
    {14, 17, -1, -1, -1, 15, 11, 10,  9, 13, 16, -1, -1, -1, -1, -1},
};
// clang-format on

namespace {

namespace fld = klv3::fields;
using klv3::card::Word;

// A map word of neighbour `k`, with both enables or none.
std::uint32_t map_word(int k, bool enables) {
    // With bits 0-3 for the number and bits 6 and 7 for the enables, neighbour 5 (SE) gives 0xC5,
    // or 0x05 without enables. Neighbour 0 (N) without enables gives 0, the same as a word that
    // was never filled.
    return fld::place(fld::kXtkMapNeb, k) | fld::place(fld::kXtkMapEnables, enables ? 3 : 0);
}
constexpr int kBrask19Rows = 19;

using MapRow = ko::datamod::ModuleRow<std::uint32_t>;

// Rows 0 .. min(num_chan, 19) - 1 from the hexagonal table (a map of at
// least 19 words a row); destinations beyond the table keep zero rows.
void fill_brask19(int cn, MOD_IMAGE *map, int num_chan, bool no_enables) {
    MapRow rows;
    if (!rows.load(map, 0, 0, DATA_LONG, -1).empty()) return;
    const std::int64_t nx = rows.shape().nx;
    // The smallest of the three bounds wins: 64 channels on a 64-row map fill 19 rows, 10 channels
    // fill 10. The list is in 64 bits because ny is.
    const int num_rows = static_cast<int>(std::min<std::int64_t>(
        {std::int64_t{num_chan}, std::int64_t{kBrask19Rows}, rows.shape().ny}));
    for (int d = 0; d < num_rows; ++d)
        for (int k = 0; k < 16; ++k) {
            // The table is turned round here: its column is the neighbour number and its entry the
            // source, while the map is indexed by source and holds the number. Row 0 has 3 in
            // column 2, so word 3 of map row 0 gets neighbour 2.
            const int s = kelvane3_brask19_map[d][k];
            if (s < 0) continue;
            if (s == d) sv_printf(cn, "! Coding error in Brask 19, src=dst=%d\n", d);
            // Sources go up to 18, so a row narrower than 19 words would spill into the next one;
            // callers must ensure the width.
            rows[d * nx + s] = map_word(k, !no_enables);
        }
    (void)rows.store();
}

} // namespace

int kelvane3_map_brask19(int cn, MOD_IMAGE *map, int num_chan, int no_enables) {
    // The null test comes first and the shape is read before its type and width are tested. A map
    // that fails a test is left untouched, and the result is 0 in that case too.
    ko::datamod::ModuleShape shape;
    if (map && ko::datamod::module_shape(map, shape).empty() && shape.data_type == DATA_LONG &&
        shape.nx >= 19)
        fill_brask19(cn, map, num_chan, no_enables);
    return 0;
}

namespace ko::calib {

// The index is the neighbour number written into the map words, so the order must agree with the
// legend, the direction masks and the maps already stored.
const std::array<Neighbour, 16> kNeighbours = {{
    {"N", -1, 0},
    {"E", 0, 1},
    {"S", 1, 0},
    {"W", 0, -1},
    {"NE", -1, 1},
    {"SE", 1, 1},
    {"SW", 1, -1},
    {"NW", -1, -1},
    {"NN", -2, 0},
    {"EE", 0, 2},
    {"SS", 2, 0},
    {"WW", 0, -2},
    {"NEE", -1, 2},
    {"SEE", 1, 2},
    {"SWW", 1, -2},
    {"NWW", -1, -2},
}};

void print_xtk_legend(int cn) {
    sv_printf(cn, "#               NN=8              \n");
    sv_printf(cn, "#  NWW=15 NW=7   N=0   NE=4 NEE=12\n");
    sv_printf(cn, "#   WW=11  W=3  Centre  E=1  EE=9 \n");
    sv_printf(cn, "#  SWW=14 Sw=6   S=2   SE=5 SEE=13\n");
    sv_printf(cn, "#               SS=10             \n");
}

int xtk_fixed_map(int cn, std::optional<int> path, std::optional<int> num_chan, bool no_enables,
                  unsigned layout_bits) {
    // The default channel count, the channels in one detector column, and the columns printed at
    // the end. Layouts with 0 rows must return before the grid code, which divides by rows.
    struct Shape {
        unsigned bit;
        int channels, rows, shown;
    };
    static constexpr Shape kShapes[] = {
        {XtkCan64Full, 64, 8, 8}, {XtkCan64Pb, 32, 4, 8}, {XtkBrask19, 19, 0, 0},
        {XtkOne2One, 10, 0, 0},   {XtkCan36, 36, 6, 6},
    };
    const Shape *shape = nullptr;
    // The comparison is for equality, not a bit test, so no bits or two bits together (1 + 4 = 5)
    // match nothing and are refused below.
    for (const Shape &s : kShapes)
        if (layout_bits == s.bit) shape = &s;
    if (!shape) {
        sv_printf(cn, "! ERROR: Please specify one and only one mapping layout\n");
        return -1;
    }
    int n = shape->channels;
    if (num_chan) {
        // A given count takes precedence over the path, which is then not read at all.
        n = *num_chan;
    } else if (path) {
        n = klv3_get_num_chan(*path);
        if (n < 0) {
            sv_printf(cn, "! ERROR: Cannot read number of channels: %s\n",
                      klv3_get_error_message());
            return -1;
        }
    }
    // A map row describes 256 sources.
    if (n > kXtkMapWords) {
        sv_printf(cn, "! ERROR: at most 256 channels in a crosstalk map, not %d\n", n);
        return -1;
    }
    if (n < 1) {
        sv_printf(cn, "! ERROR: at least 1 channel in a crosstalk map, not %d\n", n);
        return -1;
    }

    ko::module::ModuleSet links;
    MOD_IMAGE *map = links.make(cn, ko::string_printf("xtk_chan_map%d", n), kXtkMapWords, n,
                                "Src Chan", "Mapped Chan", 0);
    // The fills below write only words that have a neighbour; all others keep what this step
    // leaves, so it must come before the load.
    if (!map || !clear_or_stop(cn, map)) return -1;

    if (shape->bit == XtkBrask19) {
        fill_brask19(cn, map, n, no_enables);
        return 0;
    }
    // The map is filled in a copy and written back whole.
    MapRow words;
    if (const std::string why = words.load(map, 0, 0, DATA_LONG, -1); !why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    const std::int64_t nx = words.shape().nx, ny = words.shape().ny;
    std::uint32_t outside = 0; // where a word past a map changed meanwhile goes
    // Rows are destinations and columns are sources: with 256 words a row, source 5 of destination
    // 2 is at 2 * 256 + 5 = 517.
    auto word = [&](int src, int dst) -> std::uint32_t & {
        return src < nx && dst < ny ? words[dst * nx + src] : outside;
    };
    auto store = [&] {
        const std::string why = words.store();
        if (why.empty()) return 0;
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    };
    if (shape->bit == XtkOne2One) {
        // Here the source's own channel number serves as its neighbour number, not a compass
        // position: source 7 is number 7 for every destination but itself. The number has four
        // bits, hence sources 0 to 15 only.
        for (int s = 0; s <= 15 && s < n; ++s)
            for (int d = 0; d < n; ++d)
                if (d != s) word(s, d) = map_word(s, !no_enables);
        return store();
    }
    const int rows = shape->rows;
    for (int d = 0; d < n; ++d) {
        // Channels run down the columns. With 8 rows, channel 10 is row 2 of column 1; its north
        // neighbour is 9 and its east neighbour 18.
        const int r = d % rows, q = d / rows;
        for (int k = 0; k < 16; ++k) {
            const int sr = r + kNeighbours[static_cast<std::size_t>(k)].drow;
            const int sc = q + kNeighbours[static_cast<std::size_t>(k)].dcol;
            // Both row limits must be tested before the channel is computed, or a step off the
            // edge would land in another column: south of channel 7 would become 8, the top of the
            // next column. The right edge needs no test here, as east of channel 60 is 68, which
            // fails s < n when n is 64.
            if (sr < 0 || sr >= rows || sc < 0) continue;
            const int s = sc * rows + sr;
            if (s < n) word(s, d) = map_word(k, !no_enables);
        }
    }
    // The layout is printed only once the map is stored.
    if (store() < 0) return -1;
    for (int r = 0; r < rows; ++r) {
        std::string line = ko::string_printf("# Row %d :", r);
        for (int q = 0; q < shape->shown; ++q) {
            // With 4 rows, row 1 reads 1, 5, 9 and so on. Positions past the last channel are left
            // blank to keep the columns aligned, and columns beyond the shown count are not
            // printed.
            const int ch = r + q * rows;
            line += ch < n ? ko::string_printf(" %3d", ch) : std::string("    ");
        }
        sv_printf(cn, "%s\n", line.c_str());
    }
    print_xtk_legend(cn);
    return 0;
}

std::uint32_t xtk_direction_mask(unsigned given) {
    static constexpr std::uint32_t kMasks[18] = {0x000F, 0x0001, 0x0001, 0x0002, 0x0004, 0x0008,
                                                 0x0010, 0x0020, 0x0040, 0x0080, 0x0100, 0x0200,
                                                 0x0400, 0x0800, 0x1000, 0x2000, 0x4000, 0x8000};
    std::uint32_t mask = 0;
    for (int i = 0; i < 18; ++i)
        if (given & (1u << i)) mask |= kMasks[i];
    // All ones lets every neighbour number from 0 to 15 pass the bit tests, so an empty choice
    // means all directions. Otherwise the choices add up: n and e give 0x0003.
    return mask ? mask : 0xFFFFFFFFu;
}

namespace {

// The destinations first..last: false after the range line.
bool destinations(int cn, int path, XtkRange range, int &first, int &last) {
    const int n = klv3_get_num_chan(path);
    if (n < 1) {
        sv_printf(cn, "! ERROR: Cannot read num_chan from path %d, %s\n", path,
                  klv3_get_error_message());
        return false;
    }
    // chan is checked on its own; first and last override it and are
    // checked as resolved.
    const ChannelRange one{range.chan, std::nullopt, std::nullopt};
    if (!channel_range(cn, n, one, first, last)) return false;
    if (range.first) first = *range.first;
    if (range.last) last = *range.last;
    return check_first_last(cn, n, first, last, LastChanWording::Plain);
}

bool read_map(int cn, int path, int d, std::vector<Word> &w) {
    // The buffer is brought to a full row first, since the read fills 256 words through a bare
    // pointer; callers can reuse one vector for all destinations.
    w.assign(kXtkMapWords, Word());
    if (klv3::card::read_chan_words(path, d, kRegionXtkMap, 0, w.data(), kXtkMapWords) < 0) {
        sv_printf(cn, "! Error reading xtk map BRAM, dst %d : %s\n", d, klv3_get_error_message());
        return false;
    }
    return true;
}

bool write_map(int cn, int path, int d, const std::vector<Word> &w) {
    if (klv3::card::write_chan_words(path, d, kRegionXtkMap, 0, w.data(), kXtkMapWords) < 0) {
        sv_printf(cn, "! Error writing xtk map BRAM, dst %d : %s\n", d, klv3_get_error_message());
        return false;
    }
    return true;
}

// The words as a map file holds them.
std::vector<std::uint32_t> file_words(const std::vector<Word> &w) {
    std::vector<std::uint32_t> out;
    out.reserve(w.size());
    for (Word x : w) out.push_back(x.bits());
    return out;
}

// The neighbour of an enabled word is one the mask selects.
bool selected(Word w, std::uint32_t mask) {
    return fld::kXtkMapNebEnabled.get(w.bits()) != 0 &&
           (mask & (1u << fld::kXtkMapNeb.get(w.bits())));
}

} // namespace

// All arguments are checked before the first map is touched. Each destination is then read,
// edited, saved and written in turn, so a failure or stop midway leaves the earlier destinations
// already changed.
int xtk_mask_servo(int cn, int path, const std::string &root, XtkRange range, std::uint32_t mask,
                   int pre_samples, std::optional<int> uncond, std::optional<int> cond,
                   int pre_time, bool stretch) {
    int first, last;
    if (!destinations(cn, path, range, first, last)) return -1;
    if (uncond && cond) {
        sv_printf(cn, "! ERROR: Please specify at most one or cond or uncond\n");
        return -1;
    }
    print_xtk_legend(cn);
    // This tests whether a width was given, not its value: a width of 0 is refused below and does
    // not mean clearing.
    const bool setting = uncond || cond;
    // In 64 bits: the arguments are any integers the session gives.
    const long long delay = static_cast<long long>(pre_samples) + 46 - pre_time;
    const int width = uncond ? *uncond : cond ? *cond : 0;
    if (setting) {
        // The delay must fit its six bits. A pre_samples of 10 with a pre_time of 20 gives 36; 30
        // with 5 gives 71 and is refused. Clearing skips this test because it leaves the delay
        // field alone.
        if (delay < 0 || delay > 63) {
            sv_printf(cn,
                      "! ERROR: pre_samples=%d and pre_time=%d requires delay %lld, which is out "
                      "of range0...%d\n",
                      pre_samples, pre_time, delay, 63);
            return -1;
        }
        if (width < 1 || width > 63) {
            sv_printf(cn, "! ERROR: mask width should be in range1..%d, not %d\n", 63, width);
            return -1;
        }
        sv_printf(cn, "# Adding masking for mask %04X\n", mask);
    } else {
        sv_printf(cn, "# Clearing masking for mask %04X\n", mask);
    }
    // Setting: the mode (1 unconditional, 2 conditional), delay, width and
    // stretch replaced; clearing: the mode and stretch cleared, delay and
    // width kept.  Both checked above when setting.
    const auto masked = [&](Word x) {
        // Only the named field changes in each step, so the neighbour number and the enables
        // survive.
        x = klv3::card::set_in(x, fld::kXtkMapMaskMode, setting ? (uncond ? 1 : 2) : 0);
        x = klv3::card::set_in(x, fld::kXtkMapMaskStretch, setting && stretch ? 1 : 0);
        if (!setting) return x;
        x = klv3::card::set_in(x, fld::kXtkMapMaskDelay, delay);
        return klv3::card::set_in(x, fld::kXtkMapMaskWidth, width);
    };
    std::vector<Word> w;
    for (int d = first; d <= last; ++d) {
        // The stop is looked at between destinations, so it never separates the read of a map from
        // its write.
        if (stopped(cn)) return -1;
        if (!read_map(cn, path, d, w)) return -1;
        for (Word &x : w)
            if (selected(x, mask)) x = masked(x);
        // The file receives the edited words, and before the electronics do: if it cannot be
        // written, this destination's map stays as it was.
        if (!write_words_file(cn, ko::string_printf("%s_xtk_map%02d.dat", root.c_str(), d),
                              file_words(w)))
            return -1;
        if (!write_map(cn, path, d, w)) return -1;
    }
    return 0;
}

// The mask names the neighbours to keep: 0x000F leaves N, E, S and W enabled and disables the
// other active sources. Disabled words keep their number but no longer count as active, so a later
// call with a wider mask does not bring them back, and the servo masking passes over them.
int xtk_clear_enables(int cn, int path, XtkRange range, std::uint32_t mask) {
    int first, last;
    if (!destinations(cn, path, range, first, last)) return -1;
    print_xtk_legend(cn);
    sv_printf(cn, "# Clearing enables for mask %04X\n", mask);
    std::vector<Word> w;
    for (int d = first; d <= last; ++d) {
        if (!read_map(cn, path, d, w)) return -1;
        for (Word &x : w)
            if (fld::kXtkMapNebEnabled.get(x.bits()) != 0 &&
                !(mask & (1u << fld::kXtkMapNeb.get(x.bits()))))
                x = klv3::card::set_in(x, fld::kXtkMapEnables, 0);
        if (!write_map(cn, path, d, w)) return -1;
    }
    return 0;
}

} // namespace ko::calib
