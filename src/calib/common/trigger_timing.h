#pragma once
// Building blocks of the trigger timing calculations on averaged events
// (rows of doubles): edge searches on a signal or a bit fraction, the
// three-point peak position, the straight-line fit run as a maths command
// line, and the re-alignment of a channel's fast (dual differential)
// trigger path with its slow one.  The trigger change engines live with the
// command sets: the routines here receive them as functions.

#include "datamod/mod_header.h"
#include "datamod/module_rows.h"
#include "klv3/card/kelvane3_chan_proc.h"

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace ko::calib {

// A trigger change engine: (session, path, chan, change code, value,
// over-threshold length, second value) -> 0, -1 or the library's code.
using TriggerChange = std::function<int(int, int, int, int, int, int, int)>;

// Change codes the timing calculations use.
inline constexpr int kTrigBOtdStart = 8;
inline constexpr int kTrigBOtdStop = 9;
inline constexpr int kTrigBFastAlign = 14;
inline constexpr int kTrigBCfdWidth = 16;
inline constexpr int kTrigBCfdWindow = 20;
inline constexpr int kTrigCOtdStart = 8;
inline constexpr int kTrigCOtdStop = 9;
inline constexpr int kTrigCMinWidth = 21;

// The first index from `from` on whose value is at or above `thres`; the
// row's size when there is none.
int first_at_or_above(std::span<const double> row, double thres, int from = 0);
// The first index whose value is strictly above `thres`; the size when none.
int first_above(std::span<const double> row, double thres, int from = 0);
// The last index, searched from the end down to 1, whose value is at or
// above `thres`; 0 when there is none.
int last_at_or_above(std::span<const double> row, double thres);
// The same with values strictly above `thres`.
int last_above(std::span<const double> row, double thres);

// The index of the largest value (the first wins); 0 when no value is
// above 0.
int peak_index(std::span<const double> row);
// The position of the peak at index i from the values u, v, w at i - 1, i,
// i + 1: i + (u - v) / (u - 2v + w), or i when the denominator is 0; 0 for
// i = 0 and size - 2 for i at or beyond size - 2.
double peak_position(std::span<const double> row, int i);

// A row of an averaged module (doubles), copied out of the module through
// the guard: its num_x samples, written back by store().
using AverageRow = ko::datamod::ModuleRow<double>;
// Row `row` of an averaged module; empty (false) when the module is gone,
// cut, not of doubles or has no such row.
AverageRow module_row(const MOD_IMAGE *mod, int row);
// module_row for a command: false after "! ERROR: <why>" on session cn.
bool read_average_row(int cn, const MOD_IMAGE *mod, int row, AverageRow &out);
// Writes a row copied by module_row back into its module: false after
// "! ERROR: <why>" on session cn.
bool write_average_row(int cn, const AverageRow &row);

// The line that fits a straight line to samples first..last of row `row`
// of module `name` and writes it, extended over the whole row, into row
// `fit_row`: "maths leastsqr-fit <name> <first> <last> <row> fit <fit_row>
// extrapolate", the name quoted by ko::typed_name.
std::string line_fit_line(std::string_view name, int first, int last, int row, int fit_row);
// Runs line_fit_line as if typed on session cn.  False after "! Error
// proceesing command '<line>' fitting to module".
bool run_line_fit(int cn, const std::string &name, int first, int last, int row, int fit_row);

} // namespace ko::calib

// The three-point peak position (ko::calib::peak_position) at `index` of row
// `row` of an averaged module.
double kelvane3_lin_interp_time(MOD_IMAGE *mod, int row, int index);

// Re-aligns channel `chan`'s fast trigger path with its slow path from the
// averaged event `ave` (row 0 the mean signal): the slow and fast
// differentials of the settings `t` go to rows 6 and 10, the fast align
// delay that puts the two peaks together is reported and, unless `check`,
// set through `change_b` (trigger-B code 14).  `*adjust` receives the
// change of the align delay (required - current).  Returns 0, -1 after "
// ! ERROR Reading trigger B hardware limits" (then `*adjust` is not
// written), or the engine's result.
int kelvane3_adjust_fast_align(int cn, int path, int chan, const Kelvane3_TriggerB &t,
                               MOD_IMAGE *ave, int check, int *adjust,
                               const ko::calib::TriggerChange &change_b);
