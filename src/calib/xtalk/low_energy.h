#pragma once
// Low-energy tail emulation: on scope captures, the events of each source
// channel are measured from the analogue samples around them, together with
// the signals their neighbouring channels show at the same time, to study
// how deleting events with a neighbour signal would clean the spectrum.
// Phase 0 finds each channel's main peak, phase 1 histograms the neighbour
// signals of low-energy and full-energy events, phase 2 the spectrum before
// and after deletion and the spectra summed with the neighbours' charge.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ko::calib {

// The neighbours of channel ch: 4 in the square 8 x 8 layout (N, E, S, W),
// 6 in the 19-element hexagonal one (NE, E, SE, SW, W, NW); -1 where there
// is none.  Returns the number of positions.
int low_energy_neighbours(int ch, bool hexagonal, std::array<int, 6> &out);

// The mean of samples [from, to) of a stream (every inc-th word).
double window_mean(const std::uint16_t *ana, int inc, int from, int to);

// The main peak of one "Raw 0" row (4096 bins): the bin with most counts
// among 100..4095 and the integer centroid over 0.95 .. 1.05 of it; no
// centroid when that window holds no counts.
struct MainPeak {
    int bin = 0;
    std::uint32_t count = 0;
    std::optional<int> centroid;
};
MainPeak find_main_peak_le(std::span<const std::uint32_t> raw0);

// The command `emulate-low-energy`.
struct EmulateLowEnergy {
    int num_pass = 1;
    double event_tolerance = 200.0;
    std::optional<int> src, first, last;
    std::optional<std::string> playback;
    std::optional<int> manual_thres;
    bool check_gr = false;
    bool brask19 = false;
    std::optional<int> scatter;
    bool scale = false;
};
// Prints to session cn; 0, or -1 after a "! " line.
int emulate_low_energy(int cn, int path, const EmulateLowEnergy &e);

} // namespace ko::calib
