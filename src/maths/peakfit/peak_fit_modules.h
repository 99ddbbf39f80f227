#pragma once
// The modules of a peak fit as the fit sees them: the work module (a 3D
// float module of channels x 4 rows x 15 planes: rows "Data", "Seed",
// "Fit", "Residuals", plane p for solver pass p) and the result module (a
// 2D float module, one column per spectrum, one row per output).  Every
// access goes through the checked span calls of the module library, so a
// module shrunk by another process is an error, not a fault.  The fit's
// owner reserves the pages of both once, when it makes them (reserve());
// the rows and values of the fits are then copied in place under a guard,
// without a system call per row.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr int PEAK_FIT_WORK_ROWS = 4;
inline constexpr int PEAK_FIT_PASSES = 15;

namespace ko::maths {

// The shape of a headed module read from its header.
struct ModuleShape {
    int data_type = 0;
    int kind = 0; // 0 2D, 1 3D
    int num_x = 0, num_y = 0, num_t = 1;
    std::int64_t data_offset = 0;
};
// Empty, or the reason the module's header cannot be read.
std::string module_shape(const void *mod, ModuleShape &out);

// A float module's row (y, t) as an offset of its data.
std::int64_t float_row_offset(const ModuleShape &s, int y, int t);

// The work module of one fit.
struct PeakFitWork {
    void *mod = nullptr;
    ModuleShape shape;
    int num_x() const { return shape.num_x; }
    // Empty, or why `mod` is no work module.
    std::string attach(void *work_module);
    // Makes every page of the data exist (a full shared memory is an error
    // here rather than in the middle of a fit).
    std::string reserve() const;
    // Sets the data to zero in place, keeping its pages.
    std::string clear() const;
    std::string read_row(int plane, int row, std::span<float> to) const;
    std::string write_row(int plane, int row, std::span<const float> from) const;
};

// The result module of a fit.
struct PeakFitResult {
    void *mod = nullptr;
    ModuleShape shape;
    std::string attach(void *result_module);
    std::string reserve() const;
    std::string write(int column, int row, float value) const;
    // values[i] into row first_row + i of the column, under one guard.
    std::string write_column(int column, int first_row, std::span<const float> values) const;
};

} // namespace ko::maths
