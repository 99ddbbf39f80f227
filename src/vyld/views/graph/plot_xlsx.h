#pragma once
// A graph window as a spreadsheet workbook: the sheet "Data" holds the list
// of the window's curves, a row of column labels and every curve's
// (corrected) values in columns, with the x values of XY curves; one
// scatter chart on the same sheet redraws the curves from those columns
// with the window's title, axis names and ranges.
//
// GUI thread only.

struct WIN1D;

inline constexpr const char *XLSX_FILE = "test.xlsx";

// Writes the workbook `fname` (replacing it).  0 when it was written; 1 for
// a null window or when the workbook cannot be made or written; -1 when a
// frame-timing axis or the correction buffer cannot be had (no file then).
int write_plot_xlsx(WIN1D *wd, const char *fname);
