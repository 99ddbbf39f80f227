#pragma once
// Playback waveforms built from measured event shapes, trains of growing
// spacing and idealised high-rate events, and the height/separation
// analysis's rule: functions over plain data, one double per playback row,
// so that each pattern is testable without a session.  Levels: baseline
// 100.0, 100000.0 a reset start, a negative value a reset end.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace klv3::genmod {

enum class Pattern { ReferencePlusPilup, Calibrate, ThreeEvents, HeightSep };

struct Settings {
    Pattern type = Pattern::ReferencePlusPilup;
    bool same_width = false;
    int simple_min_sep = 0;
    bool calc_events = false;
    int nfine_calc = 1, nwid_calc = 1;
    double hs_max_scale = 1.0;
    int hs_num_sep = 1, hs_num_hgt = 100;
    double hs_vary_2nd = -1.0;
    int hs_nfine_sep = 1;
};

// An event-shape module: rows of num_x doubles, value num_x - 1 of a row
// its height.  Values past a row's end hold its last value.
struct ShapeTable {
    const double *data = nullptr;
    int num_x = 0, num_y = 0;
    double at(int row, long i) const {
        const long k = i < 0 ? 0 : i >= num_x ? num_x - 1 : i;
        return data[static_cast<std::size_t>(row) * std::size_t(num_x) + std::size_t(k)];
    }
    double height(int row) const { return at(row, num_x - 1); }
};

// The rows a generation uses and the window of an event.
struct Shapes {
    int num_width = 1;
    std::vector<int> used_row; // shape rows (variation numbers when calculated)
    int modal_row = 0;
    int max_used_width = 7;
    int event_posn = 0, pre = 25, post = 150;
};

// The shapes of a module: one row below 13 rows, else the usable widths
// (height above 0 and more than 100 events averaged).  False with the
// error line (and -1 to return) when none is usable or the module cannot
// serve; `info` collects the lines to print.
bool choose_shapes(const ShapeTable &t, Pattern type, Shapes &out, std::string &error,
                   std::vector<std::string> &info);
// The shapes of calculated events: nfine x nwid variations.
Shapes calculated_shapes(const Settings &s);

// The events of chunk `perm`.
struct Chunk {
    int nevents = 1;
    std::array<int, 4> sep{};
    std::array<int, 5> src_row{};
    std::array<double, 5> scale{1.0, 1.0, 1.0, 1.0, 1.0};
    int iscale = 0;
};
Chunk chunk_params(const Settings &s, const Shapes &sh, int perm, int num_perm_vary_2nd,
                   std::vector<std::string> &info, int base_separation);

// Rows per chunk and whether every chunk ends in a reset.
int base_separation(const Settings &s);
// The whole waveform of `generate-module` (w cleared, num_t rows).
void module_waveform(std::vector<double> &w, const Settings &s, const Shapes &sh,
                     const ShapeTable &t, int num_perm_vary_2nd, std::vector<std::string> &info);

// `generate-module-rate`: events of rows 40 .. ~160 along the memory.
void rate_waveform(std::vector<double> &w, const ShapeTable &t, int height_row);
// `generate-high-rate`: an event of 3 rising rows every `period` rows;
// `draw` is the platform's random().  Events and resets counted.
void high_rate_waveform(std::vector<double> &w, int period, const std::function<long()> &draw,
                        int &num_events, int &num_resets);

// A level as a playback word: above `top` 0xFFFF, below 0 0x0000, else its
// integer part.
std::uint16_t word_of(double v, double top);

} // namespace klv3::genmod

// The fractional index at which a run of `num` doubles `stride` apart first
// reaches `level`: 0.0 when it starts there (or num < 1), num + 10 when it
// never does, else i + (level - previous) / (value - previous).
double kelvane3_playback_analyse_find_rising(const double *srcp, double level, int num, int stride);
