#pragma once
// Gain calibration from peak fits, and the ADC clock phase scan.
//
// calc_gain turns the peak-fit result modules of the channels' spectra (x =
// channel, row 0 the peak position in bins, row 5 the energy calibration in
// bins per keV) into the gain that brings each channel to `target` bins per
// keV: with one module from its energy calibration, with two to ten (peaks
// of different energies) from a straight line of position against energy
// per channel.  Gains and offsets go to "kelvane3_gain_results<N>", the
// points and lines to "kelvane3_gain_fit<E>x<N>", and one
// "kelvane3 set-scaling" line per channel to the script `fname`.
//
// scan_adc_phase steps the ADC clock phase of every card over a full turn
// in 101 steps, histograms the ADC data at each step ("kelvane3 calib
// hist-scope <path> full-width") and keeps each channel's standard
// deviation (frame 0) and mean (frame 1) per step in
// "kelvane3_adc_phase101x<N>".  Refused on first-generation cards.
//
// Both print to session cn and return 0, or -1 after a line saying why.

#include <optional>
#include <span>
#include <string>

namespace ko::calib {

// The steps of the phase scan and the phase of step s in degrees
// (-180 .. +180).
inline constexpr int kPhaseSteps = 101;
inline double phase_of_step(int s) {
    return s * 360.0 / (kPhaseSteps - 1) - 180.0;
}

struct GainRange {
    std::optional<int> chan, first, last;
};

int calc_gain(int cn, int path, const std::string &fname, double target,
              std::span<const std::string> fit_modules, GainRange range, bool const_zero);

int scan_adc_phase(int cn, int path, std::optional<int> first, std::optional<int> last, int divide);

} // namespace ko::calib
