#pragma once
// Peak fitting of X-ray fluorescence spectra: what is fitted.
//
// A constraint says how many peaks a spectrum holds, where they lie relative
// to the first (reference) peak, their relative heights, and which fit
// parameters each peak has of its own and which it shares.  The built-in
// element line tables are constraints; `peak_fit_constraint_options` builds
// the constraint of a command from its keywords.

#include <array>
#include <optional>
#include <string>

inline constexpr int PEAK_FIT_MAX_PEAKS = 10;

// Fit flags (PeakFitConstraint::fit_flags).
enum : int {
    PEAK_FIT_EACH_POSN = 1,           // own position per peak; else one energy scale g
    PEAK_FIT_EACH_HGT = 2,            // own height per unlinked peak; else one height scale h
    PEAK_FIT_EACH_SIGMA = 4,          // own Gaussian width per peak
    PEAK_FIT_EACH_LOR_WID = 8,        // own Lorentzian half width per peak
    PEAK_FIT_EACH_LOR_FRAC = 16,      // own Lorentzian fraction per peak
    PEAK_FIT_LOR_WID_FROM_SIGMA = 32, // (without 8) Lorentzian half width = 1.175 sigma
    PEAK_FIT_NO_LOR = 64,             // pure Gaussian peaks
    PEAK_FIT_NEUTRON_GAMMA = 128,     // two-peak neutron-gamma mode, 15 passes
    PEAK_FIT_SUM_NEIGHBOURS = 256,    // retry low-count points with neighbouring lines
};

// Peak flags (PeakFitSeed::peak_flags).
enum : int {
    PEAK_FLAG_LINK_HGT = 1,    // height = previous peak's height x rel_hgt / previous rel_hgt
    PEAK_FLAG_OVERLAP_HGT = 2, // overlaps the previous unlinked peak (lowers its seeded height)
};

// One peak of a constraint.
typedef struct peak_fit_seed_t {
    double rel_posn = 0.0; // line energy (keV); relative position in the neutron-gamma table
    double rel_hgt = 0.0;  // height relative to the first peak
    int peak_flags = 0;
} PeakFitSeed;

typedef struct peak_fit_start_t {
    int num_peaks = 0;     // 1 .. PEAK_FIT_MAX_PEAKS
    double lor_frac = 0.0; // 0.5 in every table; not read by the fit
    int fit_flags = 0;
    std::array<PeakFitSeed, PEAK_FIT_MAX_PEAKS> peak{};
} PeakFitConstraint;

// Outputs of a fit in the standard layout, one result row each.
inline constexpr int PEAK_FIT_NUM_OUTPUTS = 16;
// Outputs from this one on are about the solve, not the fitted peaks; the
// name table leaves them empty.
inline constexpr int PEAK_FIT_FIRST_EXTRA_OUTPUT = 12;

// Names of the fitted quantities, indexed by output bit; slots 12 .. 15 empty.
extern const char *const peak_fit_func_names[PEAK_FIT_NUM_OUTPUTS];

// One built-in line table.
struct PeakFitTable {
    const char *keyword; // its keyword in the command rows, or null
    const char *element; // its name for the `element` keyword
    const char *alias;   // a second name, or null
    PeakFitConstraint table;
};
// The element line tables: first the 17 of the keywords, in keyword order.
extern const std::array<PeakFitTable, 23> peak_fit_tables;

// Element keywords of the command rows (fe55 .. mg), in table order.
inline constexpr int PEAK_FIT_NUM_ELEMENT_KEYWORDS = 17;
// User peaks a command may give (peak0 .. peak7).
inline constexpr int PEAK_FIT_NUM_USER_PEAKS = 8;

// The constraint keywords of a command, as its handler decoded them.
struct PeakFitConstraintOptions {
    // peak0 .. peak7: line energies (keV) of user peaks.
    std::array<std::optional<double>, PEAK_FIT_NUM_USER_PEAKS> peak_kev{};
    // Bit k: element keyword k (the k-th entry of peak_fit_tables) was given.
    unsigned element_keywords = 0;
    std::optional<std::string> element; // element %s
    bool no_lor = false;
    bool by_top_sum = false;
};

// The constraint of a command from its keywords.  Empty after an error
// line on session cn.
std::optional<PeakFitConstraint> peak_fit_constraint_options(const PeakFitConstraintOptions &o,
                                                             int cn);
