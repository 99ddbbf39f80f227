#!/usr/bin/env bash
# scripts/check-exact-numbers passes on the tree as it is, and fails, naming
# the file and line of each, once an export formats a floating value with
# printf or writes a spreadsheet number cell around write_number; a page
# setting marked as no data, and the program's own messages, pass.
set -euo pipefail
source "$(dirname "$0")/../support/check_fixture.sh"
check_fixture check-exact-numbers
expect_pass scripts/check-exact-numbers

around=(
    'static void own_value(FILE *f, double v) { fprintf(f, "%g\n", v); }'
    'static void own_precise(FILE *f, double v) { std::fprintf(f, "%.17e,%d\n", v, 1); }'
    'static int own_fd(int fd, double v) { return fdprintf(fd, "%10.3f ", v); }'
)
for file in src/vyld/output/write_raw_ascii.cpp src/vyld/output/write_det_tiff_gel.cpp; do
    plant_each "$file" "${around[@]}"
    expect_failure "floating values printed into the export in $file" scripts/check-exact-numbers
    restore "$file"
done
file=src/vyld/views/graph/hpgl_plot.cpp
plant_each "$file" 'static int own_point(double x) { return put("PA%f;\n", x); }'
expect_failure "a plot coordinate printed with printf" scripts/check-exact-numbers
restore "$file"

# Messages, integers, and a page setting marked as no data, pass.
plant src/vyld/output/write_raw_ascii.cpp no <<'CODE'
static void own_message(double v) { fprintf(stderr, "! cannot write %g\n", v); }
static void own_count(FILE *f, int n) { fprintf(f, "%d%%\n", n); }
static int own_size(double s) {
    // exact-numbers: not data (the character size)
    return put("SR%g;\n", s);
}
CODE
expect_pass scripts/check-exact-numbers

# A number cell written outside write_number.
file=src/vyld/output/write_raw_ascii.cpp
plant_each "$file" 'static void own_cell(lxw_worksheet *w, double v) { worksheet_write_number(w, 0, 0, v, nullptr); }'
expect "writes a number cell outside write_number"
expect_failure "a number cell outside write_number" scripts/check-exact-numbers
restore "$file"
plant src/vyld/views/graph/plot_xlsx.cpp no <<'CODE'
static void second_cell(lxw_worksheet *w, double v) { worksheet_write_number(w, 0, 0, v, nullptr); }
CODE
expect "calls worksheet_write_number 2 times; only write_number may"
expect_failure "a second number cell in the spreadsheet export" scripts/check-exact-numbers
echo "check-exact-numbers: passes on the tree, fails on each number exported around the formatter"
